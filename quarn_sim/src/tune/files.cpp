/*
 * Reads the tool's input documents and writes its JSON and plot outputs. readTextFile is the one
 * reader under both parsers, and readModelFile and readConfigFile report every refusal as an
 * InputError that names the path. plot hands its data to writeJson through a temporary file, runs
 * a Python script from the quarn_sim package on it, then removes the file.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <ros/package.h>

#include "subcommands.h"

namespace quarn::sim
{

std::string readTextFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  // Fails when the file cannot be opened and also when nothing is copied: inserting a buffer that
  // yields no characters sets failbit on text, so an empty file is refused too.
  if (!(in && text << in.rdbuf()))
  {
    throw InputError("cannot read " + path);
  }
  return text.str();
}

quarn::sim::VehicleModelConfig readModelFile(const std::string& path)
{
  try
  {
    return quarn::sim::loadVehicleModel(readTextFile(path));
  }
  catch (const InputError&)
  {
    // Caught first so that a read failure keeps its own message instead of being wrapped as a
    // refusal.
    throw;
  }
  catch (const std::runtime_error& e)
  {
    throw InputError("vehicle model " + path + " refused: " + e.what());
  }
}

quarn::dev::DeviceConfig readConfigFile(const std::string& path)
{
  const std::string text = readTextFile(path);
  quarn::xml::XmlParamMapper<quarn::dev::DeviceConfig> mapper;
  quarn::dev::mapItems(mapper);
  try
  {
    // Three checks run in order: the XML parse, the completeness check on the mapped data, then
    // the axis options read again from the raw text.
    mapper.loadXmlString(text);
  }
  catch (const std::runtime_error& e)
  {
    throw InputError("configuration " + path + " refused: " + e.what());
  }
  const std::string shortfall = quarn::dev::configShortfall(mapper.data());
  if (!shortfall.empty())
  {
    throw InputError("configuration " + path + " refused: " + shortfall);
  }
  const std::string refused = quarn::dev::readAxisOptions(text, mapper.data().axes);
  if (!refused.empty())
  {
    throw InputError("configuration " + path + " refused: " + refused);
  }
  return mapper.data();
}

void writeJson(const std::string& path, const Poco::JSON::Object::Ptr& object)
{
  std::ofstream out(path);
  object->stringify(out, 1);
  out << "\n";
  if (!out)
  {
    throw std::runtime_error("cannot write " + path);
  }
}

bool plot(const std::string& scriptName, const Poco::JSON::Object::Ptr& data, const std::string& png)
{
  const std::string package = ros::package::getPath("quarn_sim");
  if (package.empty())
  {
    throw std::runtime_error(
        "cannot find the package quarn_sim for its plot script: source the workspace's setup.bash");
  }
  std::string script = package + "/scripts/" + scriptName;
  char dataPath[] = "/tmp/hover_lock_tune_plot_XXXXXX";
  // mkstemp fills in the XXXXXX in place, so dataPath holds the real name afterwards; the
  // descriptor is closed because writeJson reopens the path by name.
  const int fd = mkstemp(dataPath);
  if (fd < 0)
  {
    return false;
  }
  close(fd);
  writeJson(dataPath, data);
  std::string python = "/usr/bin/python3", target = png;
  char* args[] = { python.data(), script.data(), dataPath, target.data(), nullptr };
  pid_t child = 0;
  int status = 1;
  // True only if the spawn works, the wait returns this child, and the child exits normally with
  // status 0; the short-circuit leaves status unread otherwise.
  const bool ran = posix_spawn(&child, args[0], nullptr, nullptr, args, environ) == 0 &&
                   waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::remove(dataPath);
  return ran;
}

}  // namespace quarn::sim
