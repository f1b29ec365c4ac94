#ifndef QUARN_SIM_RECORDING_H
#define QUARN_SIM_RECORDING_H

// A vehicle's navigation data and the set-points it received, read from a ROS bag for identification: hover_lock's
// own messages, or nav_msgs/Odometry with twists in the vehicle's axes, turned into hover_lock's as vehicle_bridge
// turns them.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarn_dev/vehicle_bridge_core.h>

namespace quarn::sim
{

/// One navigation message: pose (x, y, z in m, yaw in rad) and body velocity (m/s, rad/s) at time t.
struct NavSample
{
  double t = 0;                      ///< s since the recording's origin: the stamp when stamps are set
  std::array<double, 4> pose{};      ///< x, y, z, yaw
  std::array<double, 4> velocity{};  ///< body x, y, world z, yaw rate; zeros when the bag carries none
  double recordLag = 0;              ///< s: record time minus stamp (0 without stamps)
};

/// One set-point as the vehicle received it: components x, y, z, yaw and their activation flags.
struct CommandSample
{
  double t = 0;  ///< s since the recording's origin (record time)
  std::array<double, 4> value{};
  std::array<bool, 4> active{};
};

/// Navigation and set-points of one bag, in time order.
///
///   Recording r = readRecording("dive.bag", "navigator_data", "behavior_response");
///   double span = r.navigation.back().t - r.navigation.front().t;
struct Recording
{
  std::vector<NavSample> navigation;
  std::vector<CommandSample> commands;
  std::string navTopic, commandTopic, navType, commandType;  ///< topics and message types as found in the bag
  bool hasVelocity = false;                                  ///< some navigation message carries a non-zero velocity
  bool stamped = false;                                      ///< navigation times are header stamps (else record times)
  std::size_t nonFinite = 0;                                 ///< messages skipped for a non-finite value
  std::size_t outOfOrder = 0;  ///< navigation messages skipped for a time not after the previous one
};

/// A bag that cannot serve: unreadable, a topic missing or of the wrong type, or too little data.
struct RecordingError : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

/// The one topic of topics that is wanted, with or without a namespace prefix ("/auv/navigator_data" fits
/// "navigator_data"); an exact match wins. Throws RecordingError when none or several fit.
std::string matchTopic(const std::vector<std::string>& topics, const std::string& wanted);

/// Reads navigation (quarn_common/NavigationData or nav_msgs/Odometry) and set-points (quarn_common/BhResponse,
/// geometry_msgs/Twist or TwistStamped), each told apart by type, from the bag at path. Odometry and the twists
/// that come with it are in the axes of convention; hover_lock's own messages and twists are in hover_lock's.
/// Throws RecordingError with a message for the user.
Recording readRecording(const std::string& path, const std::string& navTopic, const std::string& commandTopic,
                        quarn::dev::WorldConvention convention = quarn::dev::WorldConvention::REP103);
}  // namespace quarn::sim

#endif  // QUARN_SIM_RECORDING_H
