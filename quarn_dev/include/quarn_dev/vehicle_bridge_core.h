#ifndef QUARN_DEV_VEHICLE_BRIDGE_CORE_H
#define QUARN_DEV_VEHICLE_BRIDGE_CORE_H

// Conversions of vehicle_bridge between the messages most ROS vehicles speak (nav_msgs/Odometry in,
// geometry_msgs/Twist out) and hover_lock's own (NavigationData in, BhResponse out), kept free of ROS plumbing.
//
// hover_lock's convention: x and y are the horizontal axes of the vehicle's world frame, z is depth (positive
// down), yaw is the heading counter-clockwise from x seen from above (as REP 103's yaw), roll and pitch are
// REP 103's (roll positive with the starboard side down, pitch positive with the nose down). Body velocities:
// x ahead, y to the left, z down, then the rates about body x and y and the yaw rate (counter-clockwise). The
// body is taken as level, as a vehicle with passive roll and pitch stability is: velocities and set-points keep
// their components, only their signs change.
//
// A REP 103 source (z up, body x ahead, y left, z up) differs from that in the sign of z only; a NED source (z
// down, body x ahead, y to starboard, z down) is first turned half about its x axis into a frame REP 103 allows
// (x north, y west, z up). Each turn is its own inverse, so the same signs turn commands back.

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include <geometry_msgs/Twist.h>
#include <nav_msgs/Odometry.h>
#include <tf2/LinearMath/Matrix3x3.h>
#include <tf2/LinearMath/Quaternion.h>

#include <quarn_common/BhResponse.h>
#include <quarn_common/NavigationData.h>

namespace quarn
{
namespace dev
{

/// How the source of the odometry lays out its world and body frames.
enum class WorldConvention
{
  REP103,  ///< z up; body x ahead, y left, z up
  NED,     ///< z down; body x ahead, y to starboard, z down
};

/// The convention named "rep103" (also "enu") or "ned"; none for any other name.
inline std::optional<WorldConvention> worldConventionNamed(const std::string& name)
{
  if (name == "rep103" || name == "enu")
  {
    return WorldConvention::REP103;
  }
  if (name == "ned")
  {
    return WorldConvention::NED;
  }
  return std::nullopt;
}

/// A twist as six components: linear x, y, z, angular x, y, z (the order of BhResponse's activation flags).
using Twist6 = std::array<double, 6>;

/// Per axis, the sign that turns a source's frame into hover_lock's (and back).
struct AxisSigns
{
  std::array<double, 3> position;    ///< x, y, z
  std::array<double, 3> quaternion;  ///< x, y, z of the orientation, into REP 103's (w keeps its sign)
  Twist6 twist;                      ///< linear x, y, z, angular x, y, z
};

inline const AxisSigns& axisSigns(WorldConvention convention)
{
  static const AxisSigns rep103{ { 1, 1, -1 }, { 1, 1, 1 }, { 1, 1, -1, 1, 1, 1 } };
  static const AxisSigns ned{ { 1, -1, 1 }, { 1, -1, -1 }, { 1, -1, 1, 1, -1, -1 } };
  return convention == WorldConvention::NED ? ned : rep103;
}

/// Largest distance of an orientation's norm from 1 that is still taken as a rotation.
constexpr double QUATERNION_NORM_TOLERANCE = 0.01;

/// Why an odometry message is not passed on.
enum class OdometryFault
{
  NONE,        ///< usable
  QUATERNION,  ///< the orientation is not finite, or its norm is off 1 by more than QUATERNION_NORM_TOLERANCE
  NOT_FINITE,  ///< the position or a velocity is not finite
  FRAME,       ///< the header's frame is not the expected world frame
};

inline bool allFinite(std::initializer_list<double> values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

/// Why odometry cannot be used; worldFrame empty accepts any frame.
inline OdometryFault odometryFault(const nav_msgs::Odometry& odometry, const std::string& worldFrame)
{
  const geometry_msgs::Quaternion& q = odometry.pose.pose.orientation;
  if (!allFinite({ q.x, q.y, q.z, q.w }) ||
      std::abs(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) - 1.0) > QUATERNION_NORM_TOLERANCE)
  {
    return OdometryFault::QUATERNION;
  }
  const geometry_msgs::Point& p = odometry.pose.pose.position;
  const geometry_msgs::Twist& t = odometry.twist.twist;
  if (!allFinite({ p.x, p.y, p.z, t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z }))
  {
    return OdometryFault::NOT_FINITE;
  }
  if (!worldFrame.empty() && odometry.header.frame_id != worldFrame)
  {
    return OdometryFault::FRAME;
  }
  return OdometryFault::NONE;
}

inline Twist6 twistComponents(const geometry_msgs::Twist& twist)
{
  return { twist.linear.x, twist.linear.y, twist.linear.z, twist.angular.x, twist.angular.y, twist.angular.z };
}

inline geometry_msgs::Twist twistFrom(const Twist6& c)
{
  geometry_msgs::Twist twist;
  twist.linear.x = c[0];
  twist.linear.y = c[1];
  twist.linear.z = c[2];
  twist.angular.x = c[3];
  twist.angular.y = c[4];
  twist.angular.z = c[5];
  return twist;
}

/// Fills navigation from usable odometry (odometryFault NONE): the header as it is, the pose (x, y, depth, roll,
/// pitch, yaw) and the body velocities in hover_lock's convention; the other fields are left as they are.
inline void toNavigation(const nav_msgs::Odometry& odometry, WorldConvention convention,
                         quarn_common::NavigationData& navigation)
{
  const AxisSigns& signs = axisSigns(convention);
  const geometry_msgs::Point& p = odometry.pose.pose.position;
  const geometry_msgs::Quaternion& q = odometry.pose.pose.orientation;
  double roll = 0, pitch = 0, yaw = 0;
  tf2::Matrix3x3(tf2::Quaternion(signs.quaternion[0] * q.x, signs.quaternion[1] * q.y, signs.quaternion[2] * q.z, q.w))
      .getRPY(roll, pitch, yaw);
  navigation.header = odometry.header;
  navigation.pose = { signs.position[0] * p.x, signs.position[1] * p.y, signs.position[2] * p.z, roll, pitch, yaw };
  const Twist6 velocity = twistComponents(odometry.twist.twist);
  for (std::size_t i = 0; i < velocity.size(); ++i)
  {
    navigation.velocity[i] = signs.twist[i] * velocity[i];
  }
}

/// The odometry that toNavigation turns into navigation's header, pose and velocity: the source's side of a
/// simulated vehicle. The body frame is childFrame.
inline nav_msgs::Odometry toOdometry(const quarn_common::NavigationData& navigation, WorldConvention convention,
                                     const std::string& childFrame)
{
  const AxisSigns& signs = axisSigns(convention);
  nav_msgs::Odometry odometry;
  odometry.header = navigation.header;
  odometry.child_frame_id = childFrame;
  const auto& pose = navigation.pose;
  odometry.pose.pose.position.x = signs.position[0] * pose[0];
  odometry.pose.pose.position.y = signs.position[1] * pose[1];
  odometry.pose.pose.position.z = signs.position[2] * pose[2];
  tf2::Quaternion q;
  q.setRPY(pose[3], pose[4], pose[5]);
  odometry.pose.pose.orientation.x = signs.quaternion[0] * q.x();
  odometry.pose.pose.orientation.y = signs.quaternion[1] * q.y();
  odometry.pose.pose.orientation.z = signs.quaternion[2] * q.z();
  odometry.pose.pose.orientation.w = q.w();
  Twist6 velocity;
  for (std::size_t i = 0; i < velocity.size(); ++i)
  {
    velocity[i] = signs.twist[i] * navigation.velocity[i];
  }
  odometry.twist.twist = twistFrom(velocity);
  return odometry;
}

/// What the vehicle's side makes of a set-point, per component in its own frame: first multiplied by scale,
/// then clamped to +- limit.
struct CommandShaping
{
  Twist6 scale{ 1, 1, 1, 1, 1, 1 };
  Twist6 limit{ std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity() };
};

/// Empty when every scale is finite and every limit positive (infinite: no limit); otherwise what is wrong.
inline std::string shapingFault(const CommandShaping& shaping)
{
  for (std::size_t i = 0; i < shaping.scale.size(); ++i)
  {
    if (!std::isfinite(shaping.scale[i]))
    {
      return "every ~scale must be finite";
    }
    if (!(shaping.limit[i] > 0))
    {
      return "every ~limit must be positive";
    }
  }
  return std::string();
}

/// The vehicle's set-point for response in the source's convention: a component whose activation flag is 0 is
/// 0; the others are turned into the source's frame and shaped. Empty when an active component is not finite,
/// before or after its scale.
inline std::optional<geometry_msgs::Twist> toTwist(const quarn_common::BhResponse& response, WorldConvention convention,
                                                   const CommandShaping& shaping)
{
  const AxisSigns& signs = axisSigns(convention);
  const Twist6 value = twistComponents(response.twist);
  Twist6 out{};
  for (std::size_t i = 0; i < out.size(); ++i)
  {
    if (response.activationLevels[i] == 0)
    {
      continue;
    }
    // A limit would turn an infinite set-point into a full one: refuse it before.
    const double shaped = signs.twist[i] * value[i] * shaping.scale[i];
    if (!std::isfinite(shaped))
    {
      return std::nullopt;
    }
    out[i] = std::clamp(shaped, -shaping.limit[i], shaping.limit[i]);
  }
  return twistFrom(out);
}

/// The set-point a vehicle's twist asks for, as a response of hover_lock's with every component in force: the
/// vehicle's side of toTwist without shaping.
inline quarn_common::BhResponse toResponse(const geometry_msgs::Twist& twist, WorldConvention convention)
{
  const AxisSigns& signs = axisSigns(convention);
  Twist6 value = twistComponents(twist);
  for (std::size_t i = 0; i < value.size(); ++i)
  {
    value[i] *= signs.twist[i];
  }
  quarn_common::BhResponse response;
  response.twist = twistFrom(value);
  response.activationLevels = { 1, 1, 1, 1, 1, 1 };
  return response;
}

}  // namespace dev
}  // namespace quarn

#endif  // QUARN_DEV_VEHICLE_BRIDGE_CORE_H
