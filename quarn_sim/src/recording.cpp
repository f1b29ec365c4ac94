/*
 * Reads a rosbag recording into a Recording of navigation samples and set-point samples taken from
 * two topics. readRecording opens the bag, and findTopics resolves the requested names against the
 * bag's topics through matchTopic and checks their message types. readMessages then walks both
 * topics in record order and hands each message to addNavigation or addCommand, which count
 * unusable messages in nonFinite instead of storing them. Last, timeNavigation picks the time base
 * and drops out-of-order samples. findTopics must fill navType before addCommand reads it.
 */
#include <quarn_sim/recording.h>

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>
#include <geometry_msgs/Twist.h>
#include <geometry_msgs/TwistStamped.h>
#include <nav_msgs/Odometry.h>
#include <rosbag/bag.h>
#include <rosbag/exceptions.h>
#include <rosbag/view.h>

#include <quarn_common/BhResponse.h>
#include <quarn_common/NavigationData.h>
#include <quarn_dev/statistics.h>

namespace quarn::sim
{

namespace
{

// Strips one slash only: "/a" gives "a", "//a" gives "/a".
std::string withoutLeadingSlash(const std::string& name)
{
  return name.empty() || name[0] != '/' ? name : name.substr(1);
}

bool allFinite(const std::array<double, 4>& values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Keeps entries 0, 1, 2 and 5 of the six, the same choice that addCommand makes for activation
// flags and commands.
std::array<double, 4> navigationAxes(const boost::array<double, 6>& entries)
{
  return { entries[0], entries[1], entries[2], entries[5] };
}

// Stamps further than this from the record times come from another clock (s).
constexpr double MAX_STAMP_LAG = 2.0;

// Navigation times from stamps when every message has one on the recorder's clock, else from record times;
// then samples not later than the one before are dropped.
void timeNavigation(Recording& r)
{
  // A zero lag counts as unstamped, so a single unstamped sample turns stamping off for the whole
  // recording. The median keeps a few odd lags from deciding: lags 0.01, 0.02 and 5.0 give 0.02,
  // which is in range.
  std::vector<double> lags;
  bool allStamped = !r.navigation.empty();
  for (const NavSample& s : r.navigation)
  {
    allStamped = allStamped && s.recordLag != 0;
    lags.push_back(s.recordLag);
  }
  const double medianLag = allStamped ? quarn::dev::median(lags) : 0.0;
  r.stamped = allStamped && medianLag >= -0.05 && medianLag <= MAX_STAMP_LAG;
  std::vector<NavSample> kept;
  for (NavSample s : r.navigation)
  {
    if (r.stamped)
    {
      // Moves t from record time to stamp time on the same origin: t 10.0 with lag 0.03 becomes
      // 9.97.
      s.t -= s.recordLag;
    }
    else
    {
      // Zeroed so unstamped samples carry no lag that was not applied.
      s.recordLag = 0;
    }
    // Compares with the last kept sample, not the last seen one, and equal times are dropped too.
    if (!kept.empty() && s.t <= kept.back().t)
    {
      ++r.outOfOrder;
      continue;
    }
    kept.push_back(s);
  }
  r.navigation = std::move(kept);
}

}  // namespace

// An exact match, ignoring leading slashes, wins at once. Otherwise wanted must end a topic right
// after a '/': "odom" fits "/robot/odom" but not "/robot/xodom". Exactly one fit is returned, and
// anything else throws.
std::string matchTopic(const std::vector<std::string>& topics, const std::string& wanted)
{
  const std::string name = withoutLeadingSlash(wanted);
  std::vector<std::string> fits;
  for (const std::string& topic : topics)
  {
    const std::string bare = withoutLeadingSlash(topic);
    if (bare == name)
    {
      return topic;
    }
    // The size test keeps the index of the '/' check in range.
    if (bare.size() > name.size() && bare.compare(bare.size() - name.size(), name.size(), name) == 0 &&
        bare[bare.size() - name.size() - 1] == '/')
    {
      fits.push_back(topic);
    }
  }
  if (fits.size() == 1)
  {
    return fits.front();
  }
  std::string list;
  // With no fits, the error lists every topic of the bag instead.
  for (const std::string& topic : fits.empty() ? topics : fits)
  {
    list += (list.empty() ? "" : ", ") + topic;
  }
  if (fits.empty())
  {
    throw RecordingError("no topic " + wanted + " in the bag (topics: " + (list.empty() ? "none" : list) + ")");
  }
  throw RecordingError("several topics fit " + wanted + " (" + list + "): name one in full");
}

namespace
{

// The types of set-point the bag may carry.
enum class CommandKind
{
  response,
  twist,
  stampedTwist
};

// Names r's topics after the bag's and checks their types; returns the kind of set-point.
CommandKind findTopics(const rosbag::Bag& bag, const std::string& navTopic, const std::string& commandTopic,
                       Recording& r)
{
  // A topic can have several connections, so names are collected once each.
  rosbag::View all(bag);
  std::vector<std::string> topics;
  for (const rosbag::ConnectionInfo* c : all.getConnections())
  {
    if (std::find(topics.begin(), topics.end(), c->topic) == topics.end())
    {
      topics.push_back(c->topic);
    }
  }
  r.navTopic = matchTopic(topics, navTopic);
  r.commandTopic = matchTopic(topics, commandTopic);
  // With several connections on a topic, the last one's type wins. If both names resolve to one
  // topic, the else-if leaves commandType empty and the command check throws.
  for (const rosbag::ConnectionInfo* c : all.getConnections())
  {
    if (c->topic == r.navTopic)
    {
      r.navType = c->datatype;
    }
    else if (c->topic == r.commandTopic)
    {
      r.commandType = c->datatype;
    }
  }
  if (r.navType != ros::message_traits::datatype<quarn_common::NavigationData>() &&
      r.navType != ros::message_traits::datatype<nav_msgs::Odometry>())
  {
    throw RecordingError("topic " + r.navTopic + " carries " + r.navType +
                         ", not quarn_common/NavigationData or nav_msgs/Odometry");
  }
  if (r.commandType == ros::message_traits::datatype<quarn_common::BhResponse>())
  {
    return CommandKind::response;
  }
  if (r.commandType == ros::message_traits::datatype<geometry_msgs::Twist>())
  {
    return CommandKind::twist;
  }
  if (r.commandType == ros::message_traits::datatype<geometry_msgs::TwistStamped>())
  {
    return CommandKind::stampedTwist;
  }
  throw RecordingError("topic " + r.commandTopic + " carries " + r.commandType +
                       ", not quarn_common/BhResponse, geometry_msgs/Twist or geometry_msgs/TwistStamped");
}

// The navigation message m as hover_lock's: odometry turned from the axes of convention; none for odometry that
// cannot be used.
quarn_common::NavigationData::ConstPtr navigationOf(const rosbag::MessageInstance& m,
                                                    quarn::dev::WorldConvention convention)
{
  // Odometry is tried first, then NavigationData; a failed instantiate gives null, which
  // addNavigation counts.
  const auto odometry = m.instantiate<nav_msgs::Odometry>();
  if (!odometry)
  {
    return m.instantiate<quarn_common::NavigationData>();
  }
  // Faulted odometry becomes null, so it is counted under nonFinite.
  if (quarn::dev::odometryFault(*odometry, "") != quarn::dev::OdometryFault::NONE)
  {
    return nullptr;
  }
  const auto nav = boost::make_shared<quarn_common::NavigationData>();
  quarn::dev::toNavigation(*odometry, convention, *nav);
  return nav;
}

// Adds the navigation message m, recorded t seconds after the origin, to r unless a value is not finite.
void addNavigation(const rosbag::MessageInstance& m, double t, quarn::dev::WorldConvention convention, Recording& r)
{
  const auto nav = navigationOf(m, convention);
  if (!nav)
  {
    ++r.nonFinite;
    return;
  }
  NavSample s;
  s.t = t;
  s.pose = navigationAxes(nav->pose);
  s.velocity = navigationAxes(nav->velocity);
  // The lag is record time minus header stamp: recorded at 12.50 and stamped 12.45 gives 0.05. A
  // zero stamp gives 0, which timeNavigation reads as unstamped.
  s.recordLag = nav->header.stamp.isZero() ? 0.0 : (m.getTime() - nav->header.stamp).toSec();
  if (!allFinite(s.pose) || !allFinite(s.velocity))
  {
    ++r.nonFinite;
    return;
  }
  // Becomes true once any stored sample has a nonzero velocity component, and it never resets.
  r.hasVelocity = r.hasVelocity || s.velocity != std::array<double, 4>{};
  r.navigation.push_back(s);
}

// Adds the set-point m of kind, recorded t seconds after the origin, to r unless a value is not finite. Twists
// carry no flags: every component is active; beside odometry they are in its axes.
void addCommand(const rosbag::MessageInstance& m, CommandKind kind, double t, quarn::dev::WorldConvention convention,
                Recording& r)
{
  CommandSample c;
  c.t = t;
  c.active = { true, true, true, true };
  geometry_msgs::Twist command;
  if (kind == CommandKind::response)
  {
    const auto bh = m.instantiate<quarn_common::BhResponse>();
    command = bh->twist;
    const auto& flags = bh->activationLevels;
    // The flags are taken from the same four entries as navigationAxes.
    c.active = { flags[0] != 0, flags[1] != 0, flags[2] != 0, flags[5] != 0 };
  }
  else
  {
    command = kind == CommandKind::twist ? *m.instantiate<geometry_msgs::Twist>()
                                         : m.instantiate<geometry_msgs::TwistStamped>()->twist;
    // Twists are converted only beside odometry, so commands end up in the same axes as the
    // navigation converted by toNavigation.
    if (r.navType == ros::message_traits::datatype<nav_msgs::Odometry>())
    {
      command = quarn::dev::toResponse(command, convention).twist;
    }
  }
  c.value = { command.linear.x, command.linear.y, command.linear.z, command.angular.z };
  if (!allFinite(c.value))
  {
    ++r.nonFinite;
    return;
  }
  r.commands.push_back(c);
}

// Reads the messages of r's two topics, timed from the first of them.
void readMessages(const rosbag::Bag& bag, CommandKind kind, quarn::dev::WorldConvention convention, Recording& r)
{
  rosbag::View view(bag, rosbag::TopicQuery(std::vector<std::string>{ r.navTopic, r.commandTopic }));
  // The origin is the earliest message of either topic, so both sample lists share one time base.
  const ros::Time origin = view.getBeginTime();
  for (const rosbag::MessageInstance& m : view)
  {
    const double t = (m.getTime() - origin).toSec();
    if (m.getTopic() == r.navTopic)
    {
      addNavigation(m, t, convention, r);
    }
    else
    {
      // The view holds only the two topics, so every message that is not navigation is a
      // set-point.
      addCommand(m, kind, t, convention, r);
    }
  }
}

}  // namespace

Recording readRecording(const std::string& path, const std::string& navTopic, const std::string& commandTopic,
                        quarn::dev::WorldConvention convention)
{
  Recording r;
  try
  {
    rosbag::Bag bag(path, rosbag::bagmode::Read);
    // findTopics fills the names and types that readMessages filters and converts by.
    readMessages(bag, findTopics(bag, navTopic, commandTopic, r), convention, r);
  }
  catch (const rosbag::BagUnindexedException&)
  {
    // This catch precedes ros::Exception because the unindexed error is the more specific one.
    throw RecordingError(path + " has no index (was the recording cut short?); 'rosbag reindex' may recover it");
  }
  catch (const ros::Exception& e)
  {
    throw RecordingError("cannot read " + path + " (missing, truncated or not a bag?): " + e.what());
  }
  // Timing runs after reading because the median needs every lag.
  timeNavigation(r);
  // Checked after out-of-order samples are dropped, so a bag can fail here despite holding many
  // messages.
  if (r.navigation.size() < 2)
  {
    throw RecordingError("fewer than two usable navigation messages on " + r.navTopic);
  }
  if (r.commands.empty())
  {
    throw RecordingError("no usable set-point on " + r.commandTopic);
  }
  return r;
}

}  // namespace quarn::sim
