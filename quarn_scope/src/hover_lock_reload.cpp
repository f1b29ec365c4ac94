// hover_lock_reload: gives a running hover_lock the configuration document of a file.
//
//   hover_lock_reload CONFIG_FILE [NODE]
//
// Sets "hover_lock_config" (relative: the namespace this runs in, e.g. ROS_NAMESPACE) to the file's text and calls
// NODE/reload (NODE default "hover_lock"). When the node refuses the text, or does not answer, the parameter gets
// its previous text back. Prints one line on stderr saying what happened and the node's answer on stdout (which
// hover_lock_reload.launch keeps as a parameter). Exit status 0 when the node runs the new text, 1 otherwise.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <quarn_scope/reload_call.h>
#include <ros/ros.h>

namespace
{

// How long the node's ~reload may take to appear, for a reload started together with the node.
const ros::Duration SERVICE_WAIT(10.0);

}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "hover_lock_reload", ros::init_options::AnonymousName | ros::init_options::NoRosout);
  if (argc < 2 || argc > 3)
  {
    std::fprintf(stderr, "usage: hover_lock_reload CONFIG_FILE [NODE]\n");
    return 2;
  }
  const std::string file = argv[1];
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf()))
  {
    std::fprintf(stderr, "hover_lock_reload: cannot read %s\n", file.c_str());
    return 1;
  }
  // Without a master every call below would wait for one.
  if (!ros::master::check())
  {
    std::fprintf(stderr, "hover_lock_reload: no ROS master at %s\n", ros::master::getURI().c_str());
    return 1;
  }
  const std::string service = ros::names::resolve(argc > 2 ? argv[2] : "hover_lock") + "/reload";
  if (!ros::service::waitForService(service, SERVICE_WAIT))
  {
    std::fprintf(stderr, "hover_lock_reload: %s did not appear within %.0f s: is hover_lock running here?\n",
                 service.c_str(), SERVICE_WAIT.toSec());
    return 1;
  }
  const std::string param = ros::names::resolve("hover_lock_config");
  std::string previous;
  const bool previousSet = ros::param::get(param, previous);
  const quarn::scope::ReloadAnswer answer = quarn::scope::reloadWith(param, previous, text.str(), service, previousSet);
  if (answer.success)
    std::fprintf(stderr, "hover_lock runs %s: %s\n", file.c_str(), answer.message.c_str());
  else if (answer.answered)
    std::fprintf(stderr, "hover_lock refused %s: %s (%s keeps the text hover_lock runs)\n", file.c_str(),
                 answer.message.c_str(), param.c_str());
  else
    std::fprintf(stderr, "hover_lock_reload: %s did not answer (%s keeps its previous text)\n", service.c_str(),
                 param.c_str());
  std::printf("%s", answer.message.c_str());
  return answer.success ? 0 : 1;
}
