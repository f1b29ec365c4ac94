// vehicle_bridge: lets hover_lock hold a vehicle that speaks nav_msgs/Odometry and geometry_msgs/Twist. Each
// odometry message becomes navigation data, each behaviour response a velocity set-point, both converted in the
// callback and published at once (vehicle_bridge_core.h holds the conversions). A set-point that is not renewed
// within ~command_timeout is followed by one zero set-point, so the vehicle never keeps driving on a stale one.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <diagnostic_updater/diagnostic_updater.h>
#include <geometry_msgs/Twist.h>
#include <geometry_msgs/TwistStamped.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>

#include <quarn_common/BhResponse.h>
#include <quarn_common/NavigationData.h>
#include <quarn_dev/master_watch.h>
#include <quarn_dev/vehicle_bridge_core.h>

using quarn::dev::OdometryFault;
using quarn::dev::WorldConvention;

namespace
{

// Seconds between two warnings about dropped messages of one kind.
constexpr double WARN_PERIOD = 5.0;
// The stale set-point is looked for this many times per timeout.
constexpr double CHECKS_PER_TIMEOUT = 20.0;

struct Settings
{
  WorldConvention convention = WorldConvention::REP103;
  std::string worldFrame;
  bool stamped = false;
  double commandTimeout = 0.5;
  quarn::dev::CommandShaping shaping;
};

// Messages seen and dropped since start-up, for /diagnostics.
struct Counts
{
  unsigned long odometry = 0, badQuaternion = 0, notFinite = 0, wrongFrame = 0;
  unsigned long responses = 0, badResponses = 0, staleStops = 0;

  unsigned long dropped() const { return badQuaternion + notFinite + wrongFrame + badResponses; }
};

// Reads the optional private list name of six numbers into values; false (and a FATAL line) when it is set to
// anything else.
bool readSix(const ros::NodeHandle& pnh, const std::string& name, quarn::dev::Twist6& values)
{
  if (!pnh.hasParam(name))
  {
    return true;
  }
  std::vector<double> read;
  if (!pnh.getParam(name, read) || read.size() != values.size())
  {
    ROS_FATAL("Parameter ~%s must be a list of 6 numbers (linear x, y, z, angular x, y, z)", name.c_str());
    return false;
  }
  std::copy(read.begin(), read.end(), values.begin());
  return true;
}

// The private parameters; none (after a FATAL line) when one of them cannot be used.
std::optional<Settings> readSettings(const ros::NodeHandle& pnh)
{
  Settings settings;
  const std::string conventionName = pnh.param("world_convention", std::string("rep103"));
  const std::optional<WorldConvention> convention = quarn::dev::worldConventionNamed(conventionName);
  if (!convention)
  {
    ROS_FATAL("Parameter ~world_convention must be rep103 or ned, got '%s'", conventionName.c_str());
    return std::nullopt;
  }
  settings.convention = *convention;
  pnh.param("world_frame", settings.worldFrame, std::string());
  pnh.param("stamped", settings.stamped, false);
  pnh.param("command_timeout", settings.commandTimeout, 0.5);
  if (!(settings.commandTimeout > 0) || !std::isfinite(settings.commandTimeout))
  {
    ROS_FATAL("Parameter ~command_timeout must be a positive number of seconds, got %g", settings.commandTimeout);
    return std::nullopt;
  }
  if (!readSix(pnh, "scale", settings.shaping.scale) || !readSix(pnh, "limit", settings.shaping.limit))
  {
    return std::nullopt;
  }
  const std::string fault = quarn::dev::shapingFault(settings.shaping);
  if (!fault.empty())
  {
    ROS_FATAL("%s", fault.c_str());
    return std::nullopt;
  }
  return settings;
}

class Bridge
{
public:
  Bridge(ros::NodeHandle& nh, const Settings& settings) : settings_(settings)
  {
    navigationPub_ = nh.advertise<quarn_common::NavigationData>("navigator_data", 1);
    commandPub_ = settings.stamped ? nh.advertise<geometry_msgs::TwistStamped>("cmd_vel", 1)
                                   : nh.advertise<geometry_msgs::Twist>("cmd_vel", 1);
    // Latency is what a bridge costs: no Nagle delay on either input.
    const ros::TransportHints noDelay = ros::TransportHints().tcpNoDelay();
    odometrySub_ = nh.subscribe("odom", 1, &Bridge::onOdometry, this, noDelay);
    responseSub_ = nh.subscribe("behavior_response", 1, &Bridge::onResponse, this, noDelay);
    staleCheck_ =
        nh.createSteadyTimer(ros::WallDuration(settings.commandTimeout / CHECKS_PER_TIMEOUT), &Bridge::onCheck, this);
    diagnostics_.setHardwareID(ros::this_node::getName());
    diagnostics_.add("vehicle_bridge", this, &Bridge::report);
  }

private:
  void onOdometry(const nav_msgs::Odometry::ConstPtr& odometry)
  {
    ++counts_.odometry;
    switch (quarn::dev::odometryFault(*odometry, settings_.worldFrame))
    {
      case OdometryFault::NONE:
        break;
      case OdometryFault::QUATERNION:
        ++counts_.badQuaternion;
        ROS_WARN_THROTTLE(WARN_PERIOD,
                          "Dropping odometry: the orientation is not a finite unit quaternion (%lu so far)",
                          counts_.badQuaternion);
        return;
      case OdometryFault::NOT_FINITE:
        ++counts_.notFinite;
        ROS_WARN_THROTTLE(WARN_PERIOD, "Dropping odometry: the position or a velocity is not finite (%lu so far)",
                          counts_.notFinite);
        return;
      case OdometryFault::FRAME:
        ++counts_.wrongFrame;
        ROS_WARN_THROTTLE(WARN_PERIOD, "Dropping odometry: frame '%s' is not ~world_frame '%s' (%lu so far)",
                          odometry->header.frame_id.c_str(), settings_.worldFrame.c_str(), counts_.wrongFrame);
        return;
    }
    quarn::dev::toNavigation(*odometry, settings_.convention, navigation_);
    navigationPub_.publish(navigation_);
    bodyFrame_ = odometry->child_frame_id;
  }

  void onResponse(const quarn_common::BhResponse& response)
  {
    ++counts_.responses;
    const std::optional<geometry_msgs::Twist> twist =
        quarn::dev::toTwist(response, settings_.convention, settings_.shaping);
    if (!twist)
    {
      // Better stopped now than driving on until the timeout.
      ++counts_.badResponses;
      ROS_WARN_THROTTLE(WARN_PERIOD,
                        "Behaviour response with a set-point that is not finite: sent a zero command "
                        "instead (%lu so far)",
                        counts_.badResponses);
      sendStop();
      return;
    }
    publishCommand(*twist);
    lastCommand_ = ros::SteadyTime::now();
    commanding_ = true;
  }

  void onCheck(const ros::SteadyTimerEvent&)
  {
    if (commanding_ && (ros::SteadyTime::now() - lastCommand_).toSec() >= settings_.commandTimeout)
    {
      ++counts_.staleStops;
      ROS_WARN("No behaviour response for %.2f s: sent a zero command", settings_.commandTimeout);
      sendStop();
    }
    diagnostics_.update();
  }

  void sendStop()
  {
    publishCommand(geometry_msgs::Twist());
    commanding_ = false;
  }

  void publishCommand(const geometry_msgs::Twist& twist)
  {
    if (!settings_.stamped)
    {
      commandPub_.publish(twist);
      return;
    }
    stampedCommand_.header.stamp = ros::Time::now();
    stampedCommand_.header.frame_id = bodyFrame_;
    stampedCommand_.twist = twist;
    commandPub_.publish(stampedCommand_);
  }

  void report(diagnostic_updater::DiagnosticStatusWrapper& status)
  {
    if (counts_.dropped() > droppedAtLastReport_)
    {
      status.summaryf(diagnostic_msgs::DiagnosticStatus::WARN, "%lu messages dropped since the last report",
                      counts_.dropped() - droppedAtLastReport_);
    }
    else
    {
      status.summary(diagnostic_msgs::DiagnosticStatus::OK, "Passing messages on");
    }
    droppedAtLastReport_ = counts_.dropped();
    status.add("Odometry messages", counts_.odometry);
    status.add("Dropped: orientation not a unit quaternion", counts_.badQuaternion);
    status.add("Dropped: position or velocity not finite", counts_.notFinite);
    status.add("Dropped: frame not ~world_frame", counts_.wrongFrame);
    status.add("Behaviour responses", counts_.responses);
    status.add("Responses not finite, sent as zero", counts_.badResponses);
    status.add("Zero commands after a stale set-point", counts_.staleStops);
  }

  Settings settings_;
  ros::Publisher navigationPub_, commandPub_;
  ros::Subscriber odometrySub_, responseSub_;
  ros::SteadyTimer staleCheck_;
  diagnostic_updater::Updater diagnostics_;
  Counts counts_;
  unsigned long droppedAtLastReport_ = 0;
  // Reused for every message, so the callbacks allocate nothing but what roscpp does to send.
  quarn_common::NavigationData navigation_;
  geometry_msgs::TwistStamped stampedCommand_;
  std::string bodyFrame_;
  ros::SteadyTime lastCommand_;
  bool commanding_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "vehicle_bridge");
  ros::NodeHandle nh;
  const std::optional<Settings> settings = readSettings(ros::NodeHandle("~"));
  if (!settings)
  {
    return 1;
  }
  Bridge bridge(nh, *settings);
  const quarn::dev::MasterWatch masterWatch;
  ros::spin();
  return 0;
}
