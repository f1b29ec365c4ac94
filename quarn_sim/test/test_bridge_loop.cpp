// hover_lock holding vehicle_sim through vehicle_bridge, as started by hover_lock_odometry.launch, against the
// same scenario without the bridge.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <quarn_algebra.h>
#include <quarn_dev/master_watch.h>
#include <quarn_sim/campaign.h>
#include <quarn_sim/vehicle_model.h>

#include <quarn_test/ros_test_harness.h>

static ::testing::Environment* const rosEnvironment =
    ::testing::AddGlobalTestEnvironment(new quarn_test::RosEnvironment("bridge_loop_test"));

namespace
{

constexpr double RATE = 20.0;     // Hz of the simulated navigation
constexpr double DURATION = 7.0;  // s of each run: settled within 1.1 s, then held for 5

// Proportional gains only, so the steps do not depend on how the wall clock times them, and high enough that the
// vehicle crosses into the tolerances at a quarter of the remaining error per step: a wall-clock jitter of a
// millisecond moves the crossing by a fraction of a millimetre, far less than one step.
const char* const CONFIG =
    "<hover_lock>\n"
    "  <mode type=\"integer\" value=\"1\"/>\n"
    "  <desired_pose type=\"vector\" value=\"0 0 2 0 0 0\"/>\n"
    "  <pid_config_x type=\"vector\" value=\"5 0 0\"/>\n"
    "  <pid_config_y type=\"vector\" value=\"5 0 0\"/>\n"
    "  <pid_config_z type=\"vector\" value=\"5 0 0\"/>\n"
    "  <pid_config_yaw type=\"vector\" value=\"5 0 0\"/>\n"
    "</hover_lock>\n";

// The ideal vehicle (follows at once, exact navigation, still water) reporting at RATE.
std::string idealVehicle()
{
  quarn::xml::XmlParamMapper<quarn::sim::VehicleModelConfig> mapper("vehicle_model");
  quarn::sim::mapItems(mapper);
  mapper.data() = quarn::sim::idealVehicle();
  mapper.data().navRate = RATE;
  return mapper.getXmlString();
}

// Whether node's subscription of topic is connected to a publisher, by the node's own bus information.
bool subscribed(const std::string& node, const std::string& topic)
{
  XmlRpc::XmlRpcValue request, response, uri;
  request[0] = ros::this_node::getName();
  request[1] = node;
  std::string host;
  uint32_t port = 0;
  if (!ros::master::execute("lookupNode", request, response, uri, false) ||
      !ros::network::splitURI(static_cast<std::string&>(uri), host, port))
  {
    return false;
  }
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue caller, busInfo;
  caller[0] = ros::this_node::getName();
  return client.execute("getBusInfo", caller, busInfo) && busInfo.getType() == XmlRpc::XmlRpcValue::TypeArray &&
         busInfo.size() == 3 && !quarn::dev::connectedPublishers(busInfo[2], topic).empty();
}

// vehicle_sim from (1, -1, 2.5, 0.5) with extra arguments, run to its end; judged by the campaign's rule from its
// trajectory file (true pose, timed from the start of the run).
quarn::sim::RunResult simulate(const std::string& ns, const std::vector<std::string>& extra)
{
  const std::string trajectory = ::testing::TempDir() + "bridge_loop_" + std::to_string(getpid()) + ".csv";
  ros::param::set(ns + "/vehicle_sim/initial_pose", std::vector<double>{ 1, -1, 2.5, 0.5 });
  ros::param::set(ns + "/vehicle_sim/vehicle_model", idealVehicle());
  ros::param::set(ns + "/vehicle_sim/duration", DURATION);
  ros::param::set(ns + "/vehicle_sim/trajectory_file", trajectory);
  std::vector<std::string> argv{ VEHICLE_SIM_BINARY, "__ns:=" + ns };
  argv.insert(argv.end(), extra.begin(), extra.end());
  quarn_test::ChildProcess sim = quarn_test::startProcess(argv);
  const auto end = sim.waitExit(DURATION + 3 * quarn_test::TIMEOUT);
  EXPECT_TRUE(end && end->code == 0) << (end ? end->describe() : "still running") << "\n" << sim.output();

  // Columns t, x, y, z, yaw, then the set-point in force.
  std::ifstream csv(trajectory);
  std::string line;
  std::getline(csv, line);
  quarn::sim::RunMetrics metrics(DURATION);
  while (std::getline(csv, line))
  {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream text(line);
    double t = 0, x = 0, y = 0, z = 0, yaw = 0;
    text >> t >> x >> y >> z >> yaw;
    metrics.add(t, { x, y, z - 2, quarn::algebra::normalizeAngle(yaw) }, {});
  }
  std::remove(trajectory.c_str());
  return metrics.result();
}

}  // namespace

// The same scenario settles as fast through the bridge as without it, to within one navigation period.
TEST(BridgeLoop, HoldsAVehicleThatSpeaksOdometryAndTwistAsItHoldsOneThatSpeaksNavigationData)
{
  const std::string ns = quarn_test::testNamespace();
  ros::NodeHandle direct(ns + "/direct"), bridged(ns + "/bridged");

  ros::param::set(direct.getNamespace() + "/hover_lock_config", CONFIG);
  quarn_test::ChildProcess node = quarn_test::startProcess({ HOVER_LOCK_BINARY, "__ns:=" + direct.getNamespace() });
  const quarn::sim::RunResult without = simulate(direct.getNamespace(), {});
  node.stop();

  const std::string config = ::testing::TempDir() + "bridge_loop_" + std::to_string(getpid()) + ".xml";
  std::ofstream(config) << CONFIG;
  quarn_test::ChildProcess launch =
      quarn_test::startProcess({ "roslaunch", "quarn_dev", "hover_lock_odometry.launch", "config:=" + config },
                               { { "ROS_NAMESPACE", bridged.getNamespace() },
                                 { "ROS_PACKAGE_PATH", QUARN_SIM_SOURCE_DIR "/.." },
                                 { "CMAKE_PREFIX_PATH", QUARN_DEVEL_PREFIX } });
  // roslaunch takes a while to come up; the run starts once the chain is connected.
  const std::string bridgedNs = bridged.getNamespace();
  ASSERT_TRUE(quarn_test::waitUntil(
      [&] {
        return subscribed(bridgedNs + "/hover_lock", bridgedNs + "/navigator_data") &&
               subscribed(bridgedNs + "/vehicle_bridge", bridgedNs + "/behavior_response");
      },
      60.0))
      << launch.output();
  const quarn::sim::RunResult through = simulate(bridgedNs, { "_odometry:=true" });
  launch.stop();
  std::remove(config.c_str());

  std::cout << "settling time: " << without.settlingTime << " s without the bridge, " << through.settlingTime
            << " s through it" << std::endl;
  ASSERT_TRUE(without.settled);
  ASSERT_TRUE(through.settled) << launch.output();
  EXPECT_NEAR(without.settlingTime, through.settlingTime, 1.0 / RATE);
}
