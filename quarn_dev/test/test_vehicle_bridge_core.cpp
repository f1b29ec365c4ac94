/*
 * Unit tests for the bridge's conversion functions, which need no ROS master. toNavigation turns
 * nav_msgs::Odometry into NavigationData under the REP103 or NED world convention, and toOdometry
 * goes back. odometryFault sorts out odometry that must not be passed on. toTwist turns a
 * BhResponse into a twist by masking it with the activation levels, scaling it and then limiting
 * it. The helpers in the anonymous namespace build the inputs and hold no state, so the tests can
 * run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_dev/vehicle_bridge_core.h>

using quarn::dev::CommandShaping;
using quarn::dev::OdometryFault;
using quarn::dev::WorldConvention;
using quarn_common::BhResponse;
using quarn_common::NavigationData;

namespace
{

// Angles that pass through a quaternion and atan2 agree to a few ulps of pi.
constexpr double ANGLE_TOLERANCE = 1e-12;
// Both values feed non-finite numbers to the fault checks and to toTwist.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Builds a pure rotation about z: x and y stay zero and z, w hold sin and cos of half the yaw, so
// the norm is 1 for any finite yaw; yaw 0 gives (0, 0, 0, 1). Position and twist keep their zero
// defaults.
nav_msgs::Odometry odometryWithYaw(double yaw)
{
  nav_msgs::Odometry odometry;
  odometry.pose.pose.orientation.z = std::sin(yaw / 2);
  odometry.pose.pose.orientation.w = std::cos(yaw / 2);
  return odometry;
}

// Converts into a default-constructed NavigationData, so any field toNavigation leaves alone reads
// as its default.
NavigationData converted(const nav_msgs::Odometry& odometry, WorldConvention convention)
{
  NavigationData navigation;
  quarn::dev::toNavigation(odometry, convention, navigation);
  return navigation;
}

// The six values and the six flags share one order: linear x, y, z, then angular x, y, z.
BhResponse response(const quarn::dev::Twist6& value, const BhResponse::_activationLevels_type& flags)
{
  BhResponse r;
  r.twist = quarn::dev::twistFrom(value);
  r.activationLevels = flags;
  return r;
}

}  // namespace

TEST(VehicleBridgeCore, Rep103OdometryBecomesDepthDownWithTheHeaderKept)
{
  nav_msgs::Odometry odometry = odometryWithYaw(0);
  odometry.header.stamp = ros::Time(12, 345);
  odometry.header.frame_id = "odom";
  odometry.pose.pose.position.x = 1.5;
  odometry.pose.pose.position.y = -2.25;
  odometry.pose.pose.position.z = -3.0;  // 3 m below the surface
  odometry.twist.twist = quarn::dev::twistFrom({ 0.5, 0.25, -0.125, 0.0625, -0.75, 0.375 });

  // REP 103's z points up, so the position z of -3 becomes depth 3 and the linear z of -0.125
  // becomes 0.125; with yaw 0 all three angles are zero.
  const NavigationData navigation = converted(odometry, WorldConvention::REP103);
  EXPECT_EQ(ros::Time(12, 345), navigation.header.stamp);
  EXPECT_EQ("odom", navigation.header.frame_id);
  EXPECT_EQ((NavigationData::_pose_type{ 1.5, -2.25, 3.0, 0, 0, 0 }), navigation.pose);
  EXPECT_EQ((NavigationData::_velocity_type{ 0.5, 0.25, 0.125, 0.0625, -0.75, 0.375 }), navigation.velocity);
}

// REP 103's yaw is the node's heading: counter-clockwise from x, in (-pi, pi], also next to the cut at +-pi.
TEST(VehicleBridgeCore, HeadingIsTheYawOfTheQuaternionInEveryQuadrantAndNextToPi)
{
  // The cases cover one angle in each quadrant, both quarter turns, zero, and yaws 1e-9 inside the
  // cut at +-pi.
  const double cases[] = { 0.5, 2.0, -2.0, -0.5, M_PI / 2, -M_PI / 2, M_PI - 1e-9, -M_PI + 1e-9, 0.0 };
  for (double yaw : cases)
  {
    EXPECT_NEAR(yaw, converted(odometryWithYaw(yaw), WorldConvention::REP103).pose[5], ANGLE_TOLERANCE) << yaw;
  }
  // Half a turn either way is the same heading; it comes out as +-pi, never beyond.
  EXPECT_NEAR(M_PI, std::abs(converted(odometryWithYaw(M_PI), WorldConvention::REP103).pose[5]), ANGLE_TOLERANCE);
}

TEST(VehicleBridgeCore, RollAndPitchComeFromTheQuaternionWithRep103Signs)
{
  nav_msgs::Odometry odometry;
  tf2::Quaternion q;
  // setRPY takes roll, pitch and yaw in that order, so pose[3], pose[4] and pose[5] must give them
  // back.
  q.setRPY(0.1, -0.2, 2.5);
  odometry.pose.pose.orientation.x = q.x();
  odometry.pose.pose.orientation.y = q.y();
  odometry.pose.pose.orientation.z = q.z();
  odometry.pose.pose.orientation.w = q.w();
  const NavigationData navigation = converted(odometry, WorldConvention::REP103);
  EXPECT_NEAR(0.1, navigation.pose[3], ANGLE_TOLERANCE);
  EXPECT_NEAR(-0.2, navigation.pose[4], ANGLE_TOLERANCE);
  EXPECT_NEAR(2.5, navigation.pose[5], ANGLE_TOLERANCE);
}

// A NED source turned half about x: y, the heading, pitch and the rates about y and z change sign, depth stays.
TEST(VehicleBridgeCore, NedOdometryIsTurnedHalfAboutX)
{
  nav_msgs::Odometry odometry;
  tf2::Quaternion q;
  q.setRPY(0.05, 0.1, M_PI / 2);  // heading east, nose up, starboard down
  odometry.pose.pose.orientation.x = q.x();
  odometry.pose.pose.orientation.y = q.y();
  odometry.pose.pose.orientation.z = q.z();
  odometry.pose.pose.orientation.w = q.w();
  odometry.pose.pose.position.x = 1;
  odometry.pose.pose.position.y = 2;
  odometry.pose.pose.position.z = 3;
  odometry.twist.twist = quarn::dev::twistFrom({ 1, 0.5, 0.25, 0.125, 0.0625, 0.75 });

  // Under NED the position z of 3 already points down, so it stays depth 3. East at pi/2 reads as
  // -pi/2.
  const NavigationData navigation = converted(odometry, WorldConvention::NED);
  EXPECT_EQ(1, navigation.pose[0]);
  EXPECT_EQ(-2, navigation.pose[1]);
  EXPECT_EQ(3, navigation.pose[2]);
  EXPECT_NEAR(0.05, navigation.pose[3], ANGLE_TOLERANCE);
  EXPECT_NEAR(-0.1, navigation.pose[4], ANGLE_TOLERANCE);
  EXPECT_NEAR(-M_PI / 2, navigation.pose[5], ANGLE_TOLERANCE);
  // Linear z is 0.25 on both sides, since NED's z already points down; only y and the rates about
  // y and z flip.
  EXPECT_EQ((NavigationData::_velocity_type{ 1, -0.5, 0.25, 0.125, -0.0625, -0.75 }), navigation.velocity);
}

// What a simulated vehicle publishes with toOdometry reads back as the same navigation, in either convention.
TEST(VehicleBridgeCore, ToOdometryIsTheReverseOfToNavigation)
{
  // Two yaws lie 1e-9 inside +-pi, so the round trip is checked next to the cut. Every depth is
  // non-negative.
  const NavigationData::_pose_type poses[] = { { 1, -2, 3, 0, 0, 0.5 },
                                               { -4, 5, 0.5, 0.1, -0.2, M_PI - 1e-9 },
                                               { 0, 0, 2, 0, 0, -M_PI + 1e-9 },
                                               { 3, 3, 1, -0.3, 0.2, -2.0 } };
  for (WorldConvention convention : { WorldConvention::REP103, WorldConvention::NED })
  {
    for (const auto& pose : poses)
    {
      NavigationData original;
      original.header.stamp = ros::Time(7, 8);
      original.pose = pose;
      original.velocity = { 0.5, -0.25, 0.125, 0.0625, 0.03125, -1.5 };
      // Each pose goes out through toOdometry and comes back through toNavigation under the same
      // convention. "base_link" is the frame name toOdometry takes as its third argument.
      const NavigationData back = converted(quarn::dev::toOdometry(original, convention, "base_link"), convention);
      EXPECT_EQ(original.header.stamp, back.header.stamp);
      // Velocity must match exactly, while the angles in pose pass through a quaternion and get
      // ANGLE_TOLERANCE.
      EXPECT_EQ(original.velocity, back.velocity);
      for (int i = 0; i < 6; ++i)
      {
        // The pointer difference gives the index of the pose in poses.
        EXPECT_NEAR(pose[i], back.pose[i], ANGLE_TOLERANCE) << "entry " << i << " of pose " << &pose - poses;
      }
    }
  }
}

TEST(VehicleBridgeCore, OdometryWithABrokenQuaternionNonFiniteValuesOrAnotherFrameIsRefused)
{
  // Each case applies change to a unit-quaternion odometry in frame "odom", then checks it against
  // worldFrame.
  struct Case
  {
    const char* what;
    void (*change)(nav_msgs::Odometry&);
    const char* worldFrame;
    OdometryFault fault;
  };
  // With x, y and z at zero, w is the whole norm. 0.991 and 1.009 pass and 0.989 and 1.011 fail,
  // so the accepted band lies within 0.01 of 1. A NaN or infinite component of the quaternion
  // gives QUATERNION, not NOT_FINITE.
  const Case cases[] = {
    { "sound", [](nav_msgs::Odometry&) {}, "", OdometryFault::NONE },
    { "norm 1.009", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.w = 1.009; }, "", OdometryFault::NONE },
    { "norm 0.991", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.w = 0.991; }, "", OdometryFault::NONE },
    { "norm 1.011", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.w = 1.011; }, "", OdometryFault::QUATERNION },
    { "norm 0.989", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.w = 0.989; }, "", OdometryFault::QUATERNION },
    { "all zero", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.w = 0; }, "", OdometryFault::QUATERNION },
    { "NaN x", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.x = NAN_VALUE; }, "", OdometryFault::QUATERNION },
    { "infinite z", [](nav_msgs::Odometry& o) { o.pose.pose.orientation.z = INF; }, "", OdometryFault::QUATERNION },
    { "NaN position", [](nav_msgs::Odometry& o) { o.pose.pose.position.y = NAN_VALUE; }, "",
      OdometryFault::NOT_FINITE },
    { "infinite velocity", [](nav_msgs::Odometry& o) { o.twist.twist.linear.z = -INF; }, "",
      OdometryFault::NOT_FINITE },
    { "NaN yaw rate", [](nav_msgs::Odometry& o) { o.twist.twist.angular.z = NAN_VALUE; }, "",
      OdometryFault::NOT_FINITE },
    { "other frame", [](nav_msgs::Odometry&) {}, "map", OdometryFault::FRAME },
    { "same frame", [](nav_msgs::Odometry&) {}, "odom", OdometryFault::NONE },
  };
  for (const Case& c : cases)
  {
    // Each case starts from the same message, so exactly one field differs from it.
    nav_msgs::Odometry odometry = odometryWithYaw(0);
    odometry.header.frame_id = "odom";
    c.change(odometry);
    EXPECT_EQ(c.fault, quarn::dev::odometryFault(odometry, c.worldFrame)) << c.what;
  }
}

TEST(VehicleBridgeCore, InactiveComponentsAreZeroAndActiveOnesTurnIntoTheSourceFrame)
{
  // Flags 0 at angular x and y mean those come out 0 whatever the values. Under REP103 only linear
  // z flips (0.75 becomes -0.75); under NED linear y and angular z flip instead.
  const BhResponse r = response({ 0.5, -0.25, 0.75, 0.125, -0.375, 0.25 }, { 1, 1, 1, 0, 0, 1 });
  EXPECT_EQ((quarn::dev::Twist6{ 0.5, -0.25, -0.75, 0, 0, 0.25 }),
            quarn::dev::twistComponents(*quarn::dev::toTwist(r, WorldConvention::REP103, CommandShaping())));
  EXPECT_EQ((quarn::dev::Twist6{ 0.5, 0.25, 0.75, 0, 0, -0.25 }),
            quarn::dev::twistComponents(*quarn::dev::toTwist(r, WorldConvention::NED, CommandShaping())));
  // With every flag at 0 the result is all zeros, although the values are not.
  const BhResponse stopped = response({ 0.5, -0.25, 0.75, 0.125, -0.375, 0.25 }, { 0, 0, 0, 0, 0, 0 });
  EXPECT_EQ((quarn::dev::Twist6{}),
            quarn::dev::twistComponents(*quarn::dev::toTwist(stopped, WorldConvention::REP103, CommandShaping())));
}

TEST(VehicleBridgeCore, SetPointsAreScaledThenLimitedInTheSourceFrame)
{
  CommandShaping shaping;
  // The scale is applied first, then the magnitude is capped at the limit. x: 1 * 2 = 2, capped to
  // 1.5. y: -0.5 * 2 = -1, capped to -0.25 with its sign kept. Angular z: -1 * 0.5 = -0.5, under
  // an infinite limit.
  shaping.scale = { 2, 2, 2, 1, 1, 0.5 };
  shaping.limit = { 1.5, 0.25, 0.5, INF, INF, INF };
  const BhResponse r = response({ 1, -0.5, 0.5, 0, 0, -1 }, { 1, 1, 1, 0, 0, 1 });
  // z: 0.5 down is -0.5 in REP 103, scaled to -1, limited to -0.5.
  EXPECT_EQ((quarn::dev::Twist6{ 1.5, -0.25, -0.5, 0, 0, -0.5 }),
            quarn::dev::twistComponents(*quarn::dev::toTwist(r, WorldConvention::REP103, shaping)));
}

// Nothing that is not finite reaches the vehicle, not even clamped to a limit; an inactive component is not read.
TEST(VehicleBridgeCore, ASetPointThatIsNotFiniteIsRefusedWhereItIsActive)
{
  // limited caps every component at 1. huge scales x by 1e300, so a large finite input overflows.
  CommandShaping limited;
  limited.limit = { 1, 1, 1, 1, 1, 1 };
  CommandShaping huge;
  huge.scale = { 1e300, 1, 1, 1, 1, 1 };
  // An empty result means the response is refused; the tests that pass dereference it.
  EXPECT_FALSE(quarn::dev::toTwist(response({ NAN_VALUE, 0, 0, 0, 0, 0 }, { 1, 1, 1, 0, 0, 1 }),
                                   WorldConvention::REP103, CommandShaping()));
  EXPECT_FALSE(
      quarn::dev::toTwist(response({ 0, 0, 0, 0, 0, INF }, { 1, 1, 1, 0, 0, 1 }), WorldConvention::REP103, limited));
  // 1e10 * 1e300 overflows to infinity after scaling, so a finite input is refused too.
  EXPECT_FALSE(
      quarn::dev::toTwist(response({ 1e10, 0, 0, 0, 0, 0 }, { 1, 1, 1, 0, 0, 1 }), WorldConvention::NED, huge));
  // The NaN sits at angular x, whose flag is 0, so it is never read and the response is accepted.
  EXPECT_TRUE(
      quarn::dev::toTwist(response({ 0, 0, 0, NAN_VALUE, 0, 0 }, { 1, 1, 1, 0, 0, 1 }), WorldConvention::NED, limited));
}
