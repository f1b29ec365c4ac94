// hover_lock_tune evaluate --real-node: the standard scenarios through the built hover_lock and vehicle_sim in
// lockstep, each pair on a private ROS master of its own.
#include "real_node.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <quarn_xml/XmlParamDoc.h>

// The process environment, which each Child merges with its own variables.
extern char** environ;

namespace quarn::sim
{
namespace
{

// Monotonic seconds, unaffected by changes to the wall clock, used for every deadline in this
// file.
double steadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A child process in a process group of its own, output to a log file; stopped by its pid.
class Child
{
public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& log)
  {
    // An entry without '=' gets an empty value; the map keeps one value per name, so an entry in
    // env replaces the inherited one, and children receive the variables sorted by name.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
      const std::string text(*entry);
      const std::size_t eq = text.find('=');
      merged[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
    }
    for (const auto& [name, value] : env)
    {
      merged[name] = value;
    }
    // argp and envp point into these strings, so the vectors must live until posix_spawnp returns.
    std::vector<std::string> envStrings, args = argv;
    for (const auto& [name, value] : merged)
    {
      envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> argp, envp;
    for (std::string& a : args)
    {
      argp.push_back(a.data());
    }
    for (std::string& e : envStrings)
    {
      envp.push_back(e.data());
    }
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child in order: stdout to the truncated log, stderr duplicated
    // onto it, stdin from /dev/null, so a node neither prints to the terminal nor reads from it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group whose id equals its pid, which is what
    // lets stop signal -pid.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawnp searches PATH, so argv[0] may be a bare name such as rosmaster; a nonzero
    // return means no child exists, and the destructor does not run because the constructor
    // throws.
    const int failed = posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
    {
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Stops a child that is still running whenever its owner leaves scope, an exception included.
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // Waits (bounded, s) for the child to end; its exit status, or none while it runs.
  std::optional<int> waitExit(double timeout)
  {
    // Polls every 2 ms with WNOHANG; a timeout of 0 checks once. The status is cached once reaped,
    // because a pid can be waited for only once.
    const double deadline = steadySeconds() + timeout;
    while (!status_)
    {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_)
      {
        // A death by signal is encoded as 128 plus the signal, so SIGKILL (9) reports 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
      else if (steadySeconds() >= deadline)
      {
        break;
      }
      else
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return status_;
  }

  // SIGINT, then SIGKILL to the child's group after a bound.
  void stop()
  {
    if (status_)
    {
      return;
    }
    // SIGINT goes to the child alone; only if it has not ended after 5 s does SIGKILL go to its
    // whole group.
    kill(pid_, SIGINT);
    if (!waitExit(5.0))
    {
      kill(-pid_, SIGKILL);
      waitExit(5.0);
    }
  }

private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

int freeTcpPort()
{
  // With sin_port left at 0, bind lets the kernel pick a free port, which getsockname reads back;
  // the socket is closed at once, so the port is only known to be free at that moment, which the
  // retries in Worker allow for.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok)
  {
    throw std::runtime_error("no free TCP port");
  }
  return ntohs(address.sin_port);
}

// The model document text with the mean current of a scenario without one set to zero.
std::string modelInWater(const std::string& modelText, const Scenario& scenario)
{
  // Scenarios with a current keep the model as given; the others run with the model's mean current
  // zeroed.
  if (scenario.current)
  {
    return modelText;
  }
  quarn::xml::XmlParamDoc doc;
  doc.loadXmlString(modelText);
  doc.setVector(doc.getRootTagName() + "/current", Eigen::Vector3d::Zero());
  return doc.getXmlString();
}

// One worker's private master and the runs it takes one after another.
class Worker
{
public:
  Worker(const RealNodeOptions& options, const std::string& dir) : options_(options), dir_(dir)
  {
    // Another process may take the free port first, which ends that master: then another port.
    for (int attempt = 0; attempt < 3 && !master_; ++attempt)
    {
      startMaster(freeTcpPort());
    }
    if (!master_)
    {
      throw std::runtime_error("rosmaster did not come up");
    }
  }

  // The run of scenario; none when it failed (a node ended early or the run did not finish in time).
  std::optional<RunResult> run(const quarn::dev::DeviceConfig& config, const Scenario& scenario, double duration)
  {
    // desiredPose is read at indices 0, 1 and 2 for position and 5 for yaw, so it needs at least
    // six entries; the start pose is the target offset by the scenario, with yaw wrapped.
    const Eigen::VectorXd& target = config.desiredPose;
    const std::string trajectory = dir_ + "/run_" + std::to_string(scenario.run) + ".csv";
    XmlRpc::XmlRpcValue pose;
    pose[0] = target[0] + scenario.dx;
    pose[1] = target[1] + scenario.dy;
    pose[2] = target[2] + scenario.dz;
    pose[3] = quarn::algebra::normalizeAngle(target[5] + scenario.dyaw);
    // Set on the private master before either node starts; a failed setParam abandons the run
    // before any node exists.
    const std::pair<std::string, XmlRpc::XmlRpcValue> params[] = {
      { "/use_sim_time", XmlRpc::XmlRpcValue(true) },
      { "/hover_lock_config", XmlRpc::XmlRpcValue(options_.configText) },
      { "/vehicle_sim/vehicle_model", XmlRpc::XmlRpcValue(modelInWater(options_.modelText, scenario)) },
      { "/vehicle_sim/initial_pose", pose },
      { "/vehicle_sim/seed", XmlRpc::XmlRpcValue(static_cast<int>(scenario.seed)) },
      { "/vehicle_sim/duration", XmlRpc::XmlRpcValue(duration) },
      { "/vehicle_sim/trajectory_file", XmlRpc::XmlRpcValue(trajectory) },
      { "/vehicle_sim/lockstep", XmlRpc::XmlRpcValue(true) },
    };
    for (const auto& [name, value] : params)
    {
      XmlRpc::XmlRpcValue args, result;
      args[0] = name;
      args[1] = value;
      if (!call("setParam", args, result))
      {
        return std::nullopt;
      }
    }
    const std::string log = dir_ + "/run_" + std::to_string(scenario.run);
    // hover_lock starts before vehicle_sim; on every return below the destructors stop them in
    // reverse order, vehicle_sim first.
    Child node({ options_.hoverLock }, env_, log + "_hover_lock.log");
    Child sim({ options_.vehicleSim }, env_, log + "_vehicle_sim.log");
    // Lockstep runs far faster than real time; a run slower than that has hung.
    const std::optional<int> simEnd = sim.waitExit(duration + 60.0);
    // A zero timeout only looks; hover_lock must still be running, since a node that ended early
    // fails the run.
    const bool nodeAlive = !node.waitExit(0.0);
    // A run counts only when vehicle_sim exited with status 0 within the deadline and hover_lock
    // was still up at that moment.
    if (!simEnd || *simEnd != 0 || !nodeAlive)
    {
      return std::nullopt;
    }
    node.stop();
    std::optional<RunResult> result = judged(trajectory, target, duration);
    if (result)
    {
      result->scenario = scenario;
      // The trajectory is deleted only for a judged run; a refused one keeps its CSV in the
      // worker's directory.
      std::filesystem::remove(trajectory);
    }
    return result;
  }

private:
  // Starts a master on port; master_ holds it once it answers.
  void startMaster(int port)
  {
    port_ = port;
    // Every child of this worker talks to this master only, over loopback; ROS_IP is given empty
    // so the merged environment drops any inherited value, and ROS_HOME and the logs go into the
    // worker's directory.
    env_ = { { "ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(port_) + "/" },
             { "ROS_HOSTNAME", "127.0.0.1" },
             { "ROS_IP", "" },
             { "ROS_HOME", dir_ },
             { "ROS_LOG_DIR", dir_ + "/log" } };
    master_.emplace(std::vector<std::string>{ "rosmaster", "--core", "-p", std::to_string(port_) }, env_,
                    dir_ + "/rosmaster.log");
    // The master gets up to 30 s to answer; the loop gives up earlier if the master process exits.
    const double deadline = steadySeconds() + 30.0;
    // Answering means our master answering, not another process that had the port.
    XmlRpc::XmlRpcValue pid;
    // The ROS master's getPid reply is [code, message, pid], so index 2 is compared with the
    // spawned process's pid.
    while (!call("getPid", XmlRpc::XmlRpcValue(), pid) || static_cast<int>(pid[2]) != master_->pid())
    {
      if (steadySeconds() > deadline || master_->waitExit(0.0))
      {
        master_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Prepends the caller id that every master API call takes first; true only for a reply array
  // whose status code is 1, the master's success code.
  bool call(const std::string& method, XmlRpc::XmlRpcValue args, XmlRpc::XmlRpcValue& result)
  {
    XmlRpc::XmlRpcValue request;
    request[0] = "/hover_lock_tune";
    // args.valid() is false for a default-constructed value, so getPid is sent with the caller id
    // alone.
    for (int i = 0; args.valid() && i < args.size(); ++i)
    {
      request[i + 1] = args[i];
    }
    XmlRpc::XmlRpcClient client("127.0.0.1", port_, "/");
    return client.execute(method.c_str(), request, result) && !client.isFault() &&
           result.getType() == XmlRpc::XmlRpcValue::TypeArray && static_cast<int>(result[0]) == 1;
  }

  // The metrics of vehicle_sim's trajectory at path, holding target, as the campaign takes them; none when the
  // run is not complete.
  static std::optional<RunResult> judged(const std::string& path, const Eigen::VectorXd& target, double duration)
  {
    std::ifstream csv(path);
    std::string line;
    // The first line is the CSV header and is skipped.
    std::getline(csv, line);
    RunMetrics metrics(duration);
    // Stays -1 for a file that cannot be opened or has no data rows, which the check at the end
    // refuses.
    double last = -1;
    while (std::getline(csv, line))
    {
      // Commas become spaces so that >> reads thirteen numbers per row in this order; a short or
      // non-numeric row refuses the whole trajectory.
      std::replace(line.begin(), line.end(), ',', ' ');
      std::istringstream text(line);
      double t, x, y, z, yaw, inForce[4];
      Axes sent;
      text >> t >> x >> y >> z >> yaw >> inForce[0] >> inForce[1] >> inForce[2] >> inForce[3] >> sent[0] >> sent[1] >>
          sent[2] >> sent[3];
      if (!text)
      {
        return std::nullopt;
      }
      // Each row adds the error from the target, with yaw wrapped, together with the set-points
      // sent.
      metrics.add(t, { x - target[0], y - target[1], z - target[2], quarn::algebra::normalizeAngle(yaw - target[5]) },
                  sent);
      last = t;
    }
    // A trajectory whose last row comes more than 1e-6 s before duration did not finish and is
    // refused.
    if (last < duration - 1e-6)
    {
      return std::nullopt;
    }
    return metrics.result();
  }

  // A reference, so the RealNodeOptions given to the constructor must outlive the Worker.
  const RealNodeOptions& options_;
  std::string dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  // Empty until startMaster sees its own master answer; the constructor throws if it is still
  // empty after three ports.
  std::optional<Child> master_;
};

}  // namespace

std::vector<std::optional<RunResult>> runRealNode(const RealNodeOptions& realNode,
                                                  const quarn::dev::DeviceConfig& config,
                                                  const CampaignOptions& options)
{
  // mkdtemp fills in the XXXXXX in place, naming a new directory that all workers share.
  char pattern[] = "/tmp/hover_lock_tune_real_XXXXXX";
  if (mkdtemp(pattern) == nullptr)
  {
    throw std::runtime_error("cannot make a scratch directory");
  }
  const std::string scratch = pattern;
  // One slot per run, written by index, so the workers touch distinct elements without a lock.
  std::vector<std::optional<RunResult>> results(static_cast<std::size_t>(options.runs));
  // Hands out run indices; each worker takes the next one until all options.runs are claimed.
  std::atomic<int> next{ 0 };
  // One message per worker, empty when it succeeded, read once inParallel has returned.
  std::vector<std::string> errors(static_cast<std::size_t>(options.threads));
  inParallel(options.threads, options.threads, [&](int worker) {
    try
    {
      const std::string dir = scratch + "/worker_" + std::to_string(worker);
      std::filesystem::create_directories(dir);
      Worker pair(realNode, dir);
      // Scenario numbers are options.first plus the index, so results[i] holds scenario first + i.
      for (int i = next++; i < options.runs; i = next++)
      {
        results[i] = pair.run(config, standardScenario(options.first + i, options.seed), options.duration);
      }
    }
    catch (const std::exception& e)
    {
      // An exception ends only this worker's loop; the other workers take the runs left, and
      // afterwards the lowest-numbered worker's error is thrown with the scratch path.
      errors[worker] = e.what();
    }
  });
  for (const std::string& error : errors)
  {
    if (!error.empty())
    {
      throw std::runtime_error(error + " (logs in " + scratch + ")");
    }
  }
  // The logs of failed runs stay for a post-mortem.
  if (std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }))
  {
    std::filesystem::remove_all(scratch);
  }
  return results;
}

}  // namespace quarn::sim
