// The real vehicle_bridge binary on a private master: its wiring, the zero command after a stale set-point and
// the messages it refuses.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>

#include <quarn_common/BhResponse.h>
#include <quarn_common/NavigationData.h>
#include <quarn_test/ros_test_harness.h>

using diagnostic_msgs::DiagnosticArray;
using geometry_msgs::TwistStamped;
using quarn_common::BhResponse;
using quarn_common::NavigationData;

// gtest owns the environment and runs its SetUp before the first test.
static ::testing::Environment* const rosEnvironment =
    ::testing::AddGlobalTestEnvironment(new quarn_test::RosEnvironment("vehicle_bridge_test"));

namespace
{

// The same 0.3 appears as "0.30 s" in the warning that SendsOneZeroCommandWhenTheResponsesGoStale
// expects.
constexpr double TIMEOUT = 0.3;  // s, the bridge's ~command_timeout here
// This is also the slack allowed between the timeout and the zero command.
constexpr double PERIOD = 0.05;  // s between two responses, as from a 20 Hz navigation
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// The bridge under test, in the test's namespace, with stamped commands and frame "odom" expected.
class VehicleBridge : public ::testing::Test
{
protected:
  // Waiting for both publishers to gain a subscriber and both inboxes to see a publisher keeps a
  // test's first messages from being lost while the connections are still being set up. Each
  // failure prints the bridge's output.
  void SetUp() override
  {
    bridge_.emplace(quarn_test::startProcess({ VEHICLE_BRIDGE_BINARY, "__ns:=" + ns_, "_stamped:=true",
                                               "_command_timeout:=" + std::to_string(TIMEOUT), "_world_frame:=odom",
                                               "_diagnostic_period:=0.1" }));
    ASSERT_TRUE(quarn_test::waitForSubscribers(odometry_)) << bridge_->output();
    ASSERT_TRUE(quarn_test::waitForSubscribers(responses_)) << bridge_->output();
    ASSERT_TRUE(navigation_.waitForPublisher()) << bridge_->output();
    ASSERT_TRUE(commands_.waitForPublisher()) << bridge_->output();
  }

  // Position z is minus the depth because REP 103's z points up; w = 1 is the identity rotation.
  // Frame "odom" matches _world_frame, so the bridge accepts it.
  static nav_msgs::Odometry odometry(double depth)
  {
    nav_msgs::Odometry m;
    m.header.frame_id = "odom";
    m.child_frame_id = "base_link";
    m.pose.pose.position.z = -depth;
    m.pose.pose.orientation.w = 1;
    return m;
  }

  // The flags activate linear x, y and z and angular z, so x and z reach the command.
  static BhResponse response(double x, double z)
  {
    BhResponse r;
    r.twist.linear.x = x;
    r.twist.linear.z = z;
    r.activationLevels = { 1, 1, 1, 0, 0, 1 };
    r.priority = 10;
    return r;
  }

  // Members are initialised in declaration order: ns_ must come before nh_, and nh_ before the
  // publishers and inboxes that use it. bridge_ stays empty until SetUp starts the process.
  const std::string ns_ = quarn_test::testNamespace();
  ros::NodeHandle nh_{ ns_ };
  ros::Publisher odometry_ = nh_.advertise<nav_msgs::Odometry>("odom", 10);
  ros::Publisher responses_ = nh_.advertise<BhResponse>("behavior_response", 10);
  quarn_test::Inbox<NavigationData> navigation_{ nh_, "navigator_data" };
  quarn_test::Inbox<TwistStamped> commands_{ nh_, "cmd_vel" };
  std::optional<quarn_test::ChildProcess> bridge_;
};

// Checks for exact zero, with no tolerance.
bool isZero(const geometry_msgs::Twist& t)
{
  return t.linear.x == 0 && t.linear.y == 0 && t.linear.z == 0 && t.angular.x == 0 && t.angular.y == 0 &&
         t.angular.z == 0;
}

// The value of key in the latest status of node among the diagnostics; empty when there is none yet.
std::string latestValue(const quarn_test::Inbox<DiagnosticArray>& diagnostics, const std::string& node,
                        const std::string& key)
{
  // Walks from the newest array to the oldest, so the first match found is the latest value.
  for (auto array = diagnostics.messages().rbegin(); array != diagnostics.messages().rend(); ++array)
  {
    for (const diagnostic_msgs::DiagnosticStatus& status : array->status)
    {
      for (const diagnostic_msgs::KeyValue& value : status.values)
      {
        // The node's full name is matched against hardware_id.
        if (status.hardware_id == node && value.key == key)
        {
          return value.value;
        }
      }
    }
  }
  return std::string();
}

}  // namespace

TEST_F(VehicleBridge, PassesOdometryOnAsNavigationAndResponsesOnAsStampedTwistsInTheBodyFrame)
{
  // The published z is -2.5, which must come back as depth 2.5.
  odometry_.publish(odometry(2.5));
  ASSERT_TRUE(navigation_.waitForCount(1)) << bridge_->output();
  EXPECT_EQ(2.5, navigation_.last().pose[2]);
  EXPECT_EQ("odom", navigation_.last().header.frame_id);

  responses_.publish(response(0.5, 0.25));
  ASSERT_TRUE(commands_.waitForCount(1)) << bridge_->output();
  EXPECT_EQ(0.5, commands_.last().twist.linear.x);
  // The response's z of 0.25 comes out as -0.25, the sign flip REP103 gives linear z.
  EXPECT_EQ(-0.25, commands_.last().twist.linear.z);
  // The expected frame has the same name as the child frame of the odometry sent before.
  EXPECT_EQ("base_link", commands_.last().header.frame_id);
}

// When the responses stop, one zero command follows within the timeout and one period, and nothing after it.
TEST_F(VehicleBridge, SendsOneZeroCommandWhenTheResponsesGoStale)
{
  ros::Time lastSent;
  // Ten responses PERIOD apart, each answered by one command. lastSent ends up at the time of the
  // last response.
  for (int i = 0; i < 10; ++i)
  {
    responses_.publish(response(0.5, 0.25));
    lastSent = ros::Time::now();
    quarn_test::spinFor(PERIOD);
  }
  // Ten commands answer the responses; the eleventh, at index 10, must be the zero command.
  ASSERT_TRUE(commands_.waitForCount(11)) << bridge_->output();
  const TwistStamped& stop = commands_.messages()[10];
  EXPECT_TRUE(isZero(stop.twist));
  // The delay runs from the last response to the zero command's stamp.
  const double stale = (stop.header.stamp - lastSent).toSec();
  EXPECT_GE(stale, TIMEOUT);
  EXPECT_LE(stale, TIMEOUT + PERIOD);
  // No further command may come within three timeouts.
  EXPECT_TRUE(commands_.staysAt(11, 3 * TIMEOUT));
  EXPECT_EQ(1u, quarn_test::countOf(bridge_->output(), "WARN]")) << bridge_->output();
  EXPECT_NE(std::string::npos, bridge_->output().find("No behaviour response for 0.30 s: sent a zero command"))
      << bridge_->output();
}

// Refused odometry is counted in /diagnostics, warned about once per kind (throttled), and never passed on; a
// set-point that is not finite becomes a zero command at once.
TEST_F(VehicleBridge, RefusesBrokenOdometryAndStopsOnANonFiniteSetPoint)
{
  // A global handle, so that "/diagnostics" resolves outside the test namespace.
  ros::NodeHandle global;
  quarn_test::Inbox<DiagnosticArray> diagnostics(global, "/diagnostics");
  ASSERT_TRUE(diagnostics.waitForPublisher()) << bridge_->output();
  const std::string node = ns_ + "/vehicle_bridge";

  nav_msgs::Odometry notUnit = odometry(1), nanOrientation = odometry(1), nanPosition = odometry(1),
                     infiniteTwist = odometry(1), otherFrame = odometry(1);
  notUnit.pose.pose.orientation.w = 1.02;
  nanOrientation.pose.pose.orientation.z = NAN_VALUE;
  nanPosition.pose.pose.position.x = NAN_VALUE;
  infiniteTwist.twist.twist.angular.z = std::numeric_limits<double>::infinity();
  otherFrame.header.frame_id = "map";
  struct Case
  {
    const nav_msgs::Odometry& message;
    std::string counter, count;
  };
  // Counts add up per kind: the NaN orientation is counted as not a unit quaternion, so that
  // counter reaches "2".
  const Case cases[] = {
    { notUnit, "Dropped: orientation not a unit quaternion", "1" },
    { nanOrientation, "Dropped: orientation not a unit quaternion", "2" },
    { nanPosition, "Dropped: position or velocity not finite", "1" },
    { infiniteTwist, "Dropped: position or velocity not finite", "2" },
    { otherFrame, "Dropped: frame not ~world_frame", "1" },
  };
  for (const Case& c : cases)
  {
    odometry_.publish(c.message);
    // Each case waits for its count before the next is published, so the counts arrive in order.
    EXPECT_TRUE(quarn_test::waitUntil([&] { return latestValue(diagnostics, node, c.counter) == c.count; }))
        << c.counter << " " << c.count << "\n"
        << bridge_->output();
  }
  // None of the five messages may reach navigator_data.
  EXPECT_EQ(0u, navigation_.size());
  const std::string output = bridge_->output();
  // Two messages fall under each of the first two kinds, yet each kind is warned about once.
  EXPECT_EQ(1u, quarn_test::countOf(output, "Dropping odometry: the orientation")) << output;
  EXPECT_EQ(1u, quarn_test::countOf(output, "Dropping odometry: the position")) << output;
  EXPECT_EQ(1u, quarn_test::countOf(output, "Dropping odometry: frame 'map' is not ~world_frame 'odom'")) << output;

  // The NaN is at linear x, which is active, so the response is sent as a zero command.
  responses_.publish(response(NAN_VALUE, 0.25));
  ASSERT_TRUE(commands_.waitForCount(1)) << bridge_->output();
  EXPECT_TRUE(isZero(commands_.last().twist));
  EXPECT_TRUE(quarn_test::waitUntil([&] {
    return latestValue(diagnostics, node, "Responses not finite, sent as zero") == "1";
  })) << bridge_->output();
}
