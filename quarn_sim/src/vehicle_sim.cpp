// Simulated vehicle for trying hover_lock without hardware: publishes navigation data (and, with a target,
// pixel corrections) at the model's navigation rate and moves as the behaviour responses command.
//
// Private parameters:
//   ~vehicle_model    text of a vehicle model document (quarn_sim/config/vehicle_default.xml); default the ideal
//                     vehicle: follows at once, still water, 20 Hz exact navigation
//   ~vehicle_model_file  the file ~vehicle_model was read from, named when the model is refused; default none
//   ~initial_pose     [x, y, z, yaw] (m, rad), default [0, 0, 0, 0]
//   ~seed             seed of the gusts, the navigation noise and the camera noise, default 1
//   ~target           [x, y, z] world position of a visual target; when set, pixel corrections are published,
//                     by the camera of the model document (camera_rate, camera_latency, camera_noise) or, without
//                     one, exact after every navigation message
//   ~duration         length of the run (s of simulated time) after which the node shuts down, default 0 (run
//                     until stopped)
//   ~trajectory_file  CSV file receiving, per navigation message, its time, the true pose, the set-point in force
//                     and the latest set-point received before the next event (in lockstep the answer to that
//                     message), default none
//   ~odometry         true: speak as most ROS vehicles do, through vehicle_bridge: nav_msgs/Odometry on "odom"
//                     instead of navigation data, geometry_msgs/Twist on "cmd_vel" instead of behaviour responses;
//                     default false
//   ~world_convention with ~odometry: the frames of the odometry and twist, rep103 (default) or ned
//   ~publish_clock    publish the simulated time on "/clock", default the value of /use_sim_time; a controller
//                     on /use_sim_time then times its steps by it
//   ~real_time_factor simulated seconds per wall-clock second, > 0, default 1
//   ~lockstep         true: publish the clock, and let it move on past a message the controller answers (each
//                     navigation message; each correction, with a target) only once the answer has come, so a run
//                     gives the same responses however fast the machine runs it; ~real_time_factor is then not
//                     used. Default false
//   ~lockstep_timeout wall-clock seconds to wait for an answer in lockstep, default 1; a missed answer is counted,
//                     and the run fails when the controller has gone or missed LOCKSTEP_GIVE_UP answers in a row
//
// Simulated time runs from 0 at the start of the run: navigation messages at k / nav_rate, camera views at
// k / camera_rate, delivered camera_latency later. With the clock published it stands one navigation period
// before the run's start while vehicle_sim waits for its controller, so a controller whose steps are timed by it
// measures one navigation period to its first step.
//
// The run starts once a controller is connected both ways: "navigator_data" (and "pixel_correction", with a
// target) has a subscriber and "behavior_response" a publisher. The controller thus sees the whole run, including
// the one correction of type -1 that opens a servoing run. After a restart of the master the node registers its
// topics again. The exit status is 0 after a run of ~duration (or a stop), 1 after a failed one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <geometry_msgs/Twist.h>
#include <nav_msgs/Odometry.h>
#include <ros/callback_queue.h>
#include <ros/package.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <quarn_common/BhResponse.h>
#include <quarn_common/NavigationData.h>
#include <quarn_common/VisualServoingData.h>
#include <quarn_dev/master_watch.h>

#include <quarn_dev/item_hints.h>
#include <quarn_dev/vehicle_bridge_core.h>
#include <quarn_sim/campaign.h>
#include <quarn_sim/command.h>
#include <quarn_sim/vehicle_model.h>

using quarn::dev::WorldConvention;
using quarn::sim::Pose;
using quarn::sim::VehicleModel;
using quarn::sim::VehicleModelConfig;
using quarn_common::BhResponse;
using quarn_common::NavigationData;
using quarn_common::VisualServoingData;

namespace
{

double steadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads an optional private list of exactly `size` numbers into `values`, which keeps its content when the
// parameter is not set; false (and a FATAL line) when it is set to anything else.
bool readList(const ros::NodeHandle& pnh, const std::string& name, size_t size, std::vector<double>& values)
{
  if (!pnh.hasParam(name))
  {
    return true;
  }
  std::vector<double> read;
  if (!pnh.getParam(name, read) || read.size() != size)
  {
    ROS_FATAL("Parameter ~%s must be a list of %zu numbers", name.c_str(), size);
    return false;
  }
  values = read;
  return true;
}

// The items of the default model document, as examples for a refused one; none when it cannot be read.
std::vector<quarn::dev::DocumentItem> defaultModelItems()
{
  std::ifstream in(ros::package::getPath("quarn_sim") + "/config/vehicle_default.xml");
  std::stringstream text;
  text << in.rdbuf();
  return quarn::dev::itemsOf(text.str());
}

// The model document of ~vehicle_model, or the ideal vehicle without it; none (and a FATAL line naming the
// broken item, the file of ~vehicle_model_file and a sound element) when the parameter holds no acceptable
// document.
std::optional<VehicleModelConfig> readVehicleModel(const ros::NodeHandle& pnh)
{
  if (!pnh.hasParam("vehicle_model"))
  {
    return quarn::sim::idealVehicle();
  }
  std::string text;
  if (!pnh.getParam("vehicle_model", text))
  {
    ROS_FATAL("Parameter ~vehicle_model must hold the text of a vehicle model document (textfile= in a launch file)");
    return std::nullopt;
  }
  try
  {
    return quarn::sim::loadVehicleModel(text);
  }
  catch (const std::runtime_error& e)
  {
    const std::string file = pnh.param("vehicle_model_file", std::string());
    const std::string source = file.empty() ? "in ~vehicle_model" : file + " (in ~vehicle_model)";
    ROS_FATAL("Vehicle model %s refused: %s%s", source.c_str(), e.what(),
              quarn::dev::itemHints(e.what(), text, defaultModelItems()).c_str());
    return std::nullopt;
  }
}

// How the run's time relates to the wall clock.
struct Timing
{
  bool publishClock = false;   ///< publish the simulated time on /clock
  double realTimeFactor = 1;   ///< simulated seconds per wall-clock second, unless in lockstep
  bool lockstep = false;       ///< wait for each answer before the clock moves on
  double lockstepTimeout = 1;  ///< wall-clock seconds to wait for an answer
};

// Where the published clock stands while vehicle_sim waits for its controller.
const ros::Time CLOCK_START(1.0);
// Simulated seconds between two clock messages between events, unless in lockstep.
constexpr double CLOCK_PERIOD = 0.01;
// Wall-clock seconds a lockstep run gives the controller to take a message it does not answer.
constexpr double LOCKSTEP_SETTLE = 0.01;
// Answers missed in a row after which a lockstep run fails.
constexpr unsigned LOCKSTEP_GIVE_UP = 3;

class Simulator
{
public:
  Simulator(ros::NodeHandle& nh, const VehicleModel& model, std::optional<std::array<double, 3>> target,
            double duration, const std::string& trajectoryFile, unsigned seed, const Timing& timing,
            std::optional<WorldConvention> odometry)
    : model_(model),
      target_(target),
      duration_(duration),
      timing_(timing),
      camera_(model.model(), seed),
      odometry_(odometry)
  {
    if (odometry_)
    {
      navigationPub_ = nh.advertise<nav_msgs::Odometry>("odom", 1);
      responseSub_ = nh.subscribe("cmd_vel", 1, &Simulator::onTwist, this);
    }
    else
    {
      navigationPub_ = nh.advertise<NavigationData>("navigator_data", 1);
      responseSub_ = nh.subscribe("behavior_response", 1, &Simulator::onResponse, this);
    }
    if (target_)
    {
      correctionPub_ = nh.advertise<VisualServoingData>("pixel_correction", 1);
    }
    if (timing_.publishClock)
    {
      // Latched: a controller that comes later learns the time at once.
      clockPub_ = nh.advertise<rosgraph_msgs::Clock>("/clock", 1, true);
    }
    if (!trajectoryFile.empty())
    {
      trajectory_.open(trajectoryFile);
      // Every digit, so that a run read back is judged as it ran.
      trajectory_.precision(17);
      trajectory_ << "t,x,y,z,yaw,cmd_x,cmd_y,cmd_z,cmd_yaw,sent_x,sent_y,sent_z,sent_yaw\n";
    }
  }

  bool trajectoryOk() const { return !trajectory_.is_open() || trajectory_.good(); }

  // Runs until ~duration is reached or ROS shuts down; the exit status.
  int run()
  {
    const int status = events();
    finishRow();
    return status;
  }

private:
  // The run's events, as run() says.
  int events()
  {
    const double navPeriod = 1.0 / model_.model().navRate;
    publishClock(CLOCK_START);
    while (ros::ok() && !controllerConnected())
    {
      callbacks(0.01);
    }
    if (!ros::ok())
    {
      return 0;
    }
    rosStart_ = timing_.publishClock ? CLOCK_START + ros::Duration(navPeriod) : ros::Time::now();
    // The clock stands at the run's time -navPeriod; paced, it ticks from there to the first event.
    now_ = -navPeriod;
    wallStart_ = steadySeconds() + navPeriod / timing_.realTimeFactor;
    started_ = true;
    ROS_INFO("Run started");
    for (;;)
    {
      finishRow();
      const double t = nextEvent();
      if (duration_ > 0 && t > duration_ + 1e-9)
      {
        break;
      }
      if (!timing_.lockstep)
      {
        paceTo(t);
      }
      if (!ros::ok())
      {
        return 0;
      }
      now_ = t;
      if (!timing_.lockstep)
      {
        publishClock(rosStart_ + ros::Duration(t));
      }
      const unsigned answersBefore = answers_;
      const Published published = perform(t);
      if (timing_.lockstep && published == ANSWERED && !awaitAnswer(answersBefore))
      {
        return 1;
      }
      if (timing_.lockstep && published == UNANSWERED && target_)
      {
        // A message the controller keeps without answering (navigation in mode 0, the correction that opens
        // servoing) must reach it before the correction it goes with, which comes on another connection.
        callbacks(LOCKSTEP_SETTLE);
      }
    }
    ROS_INFO("Run finished after %.1f s (%.1f s of wall-clock time)", now_, steadySeconds() - wallStart_);
    if (timing_.lockstep)
    {
      ROS_INFO("Lockstep: %u answers, %u missed", answers_, missed_);
    }
    return 0;
  }

  bool controllerConnected() const
  {
    return navigationPub_.getNumSubscribers() > 0 && responseSub_.getNumPublishers() > 0 &&
           (!target_ || correctionPub_.getNumSubscribers() > 0);
  }

  // Handles the callbacks that come within seconds (wall clock).
  static void callbacks(double seconds)
  {
    ros::getGlobalCallbackQueue()->callAvailable(ros::WallDuration(std::max(seconds, 0.0)));
  }

  // Wall-clock time (steady, s) at which the run reaches t.
  double wallOf(double t) const { return wallStart_ + t / timing_.realTimeFactor; }

  // Waits for the wall clock to reach the run's time t, handling callbacks, and publishes the clock every
  // CLOCK_PERIOD meanwhile, so that what is timed on receipt (a recorder on /use_sim_time) is timed closely.
  void paceTo(double t)
  {
    for (double tick = std::min(t, now_ + CLOCK_PERIOD); ros::ok(); tick = std::min(t, tick + CLOCK_PERIOD))
    {
      while (ros::ok() && wallOf(tick) > steadySeconds())
      {
        callbacks(wallOf(tick) - steadySeconds());
      }
      if (tick >= t)
      {
        return;
      }
      publishClock(rosStart_ + ros::Duration(tick));
    }
  }

  void publishClock(const ros::Time& time)
  {
    if (timing_.publishClock)
    {
      rosgraph_msgs::Clock clock;
      clock.clock = time;
      clockPub_.publish(clock);
    }
  }

  // In lockstep the clock moves on only with a message the controller answers: a step timed by it then sees the
  // clock of its own message or of the previous one it answered, never of one in between, and waits for its own.
  void clockForAnswer()
  {
    if (timing_.lockstep)
    {
      publishClock(rosStart_ + ros::Duration(now_));
    }
  }

  // Time of the next event: a navigation message or, with a target, a view of the camera or its delivery.
  double nextEvent() const
  {
    const double navigation = static_cast<double>(navigations_) / model_.model().navRate;
    return target_ ? std::min({ navigation, camera_.nextSeen(), camera_.nextDue() }) : navigation;
  }

  // What an event published.
  enum Published
  {
    NOTHING,
    UNANSWERED,  ///< a message the controller takes without answering
    ANSWERED,    ///< a message the controller answers
  };

  // The event at t; at equal times navigation comes first, then the camera sees, then it delivers (as in the
  // campaign).
  Published perform(double t)
  {
    model_.advance(t);
    if (static_cast<double>(navigations_) / model_.model().navRate == t)
    {
      ++navigations_;
      if (!target_)
      {
        clockForAnswer();
      }
      publishNavigation(t);
      record(t);
      return target_ ? UNANSWERED : ANSWERED;
    }
    if (camera_.nextSeen() == t)
    {
      const auto& p = *target_;
      camera_.see(t, quarn::sim::offsetInVehicleFrame(model_.pose(), p[0], p[1], p[2]));
      return NOTHING;
    }
    return publishCorrection(camera_.deliver()) ? ANSWERED : UNANSWERED;
  }

  // Waits for an answer beyond the first `before`; false when the run has failed.
  bool awaitAnswer(unsigned before)
  {
    const double deadline = steadySeconds() + timing_.lockstepTimeout;
    while (ros::ok() && answers_ == before && steadySeconds() < deadline)
    {
      callbacks(deadline - steadySeconds());
    }
    if (answers_ != before || !ros::ok())
    {
      missedInARow_ = 0;
      return true;
    }
    ++missed_;
    if (responseSub_.getNumPublishers() == 0 || ++missedInARow_ >= LOCKSTEP_GIVE_UP)
    {
      ROS_ERROR("Run failed at %.3f s: the controller stopped answering (%u answers missed, %u in a row)", now_,
                missed_, missedInARow_);
      return false;
    }
    ROS_WARN("No answer within %.3f s at %.3f s, going on (%u answers missed)", timing_.lockstepTimeout, now_, missed_);
    return true;
  }

  // In lockstep a set-point takes effect from the time of the message it answers; otherwise from the time the
  // wall clock says, never before the latest event.
  void onResponse(const BhResponse& response)
  {
    if (!started_)
    {
      return;
    }
    ++answers_;
    sent_ = quarn::sim::toCommand(response).velocity;
    const double t = timing_.lockstep ? now_ : (steadySeconds() - wallStart_) * timing_.realTimeFactor;
    model_.command(quarn::sim::toCommand(response), std::max(t, now_));
  }

  // A twist sets every component, as a response with all flags set would.
  void onTwist(const geometry_msgs::Twist& twist) { onResponse(quarn::dev::toResponse(twist, *odometry_)); }

  void publishNavigation(double t)
  {
    const quarn::sim::NavigationSample sample = model_.navigationAt(t);
    NavigationData msg;
    msg.header.stamp = rosStart_ + ros::Duration(sample.stamp);
    msg.pose[0] = sample.pose.x;
    msg.pose[1] = sample.pose.y;
    msg.pose[2] = sample.pose.z;
    msg.pose[5] = sample.pose.yaw;
    msg.velocity[0] = sample.velocity.x;
    msg.velocity[1] = sample.velocity.y;
    msg.velocity[2] = sample.velocity.z;
    msg.velocity[5] = sample.velocity.yaw;
    if (odometry_)
    {
      msg.header.frame_id = "odom";
      navigationPub_.publish(quarn::dev::toOdometry(msg, *odometry_, "base_link"));
      return;
    }
    navigationPub_.publish(msg);
  }

  // The first correction of a run arms the capture of depth and heading references; later ones carry the view.
  // Whether the controller answers it.
  bool publishCorrection(const quarn::sim::detail::Frame& frame)
  {
    VisualServoingData msg;
    msg.correction.orientation.w = 1.0;
    const bool opening = !servoing_;
    servoing_ = true;
    if (opening)
    {
      msg.type = -1;
    }
    else
    {
      clockForAnswer();
      msg.correction.position.x = frame.x;
      msg.correction.position.y = frame.y;
      msg.correction.position.z = (*target_)[2] - model_.pose().z;
    }
    correctionPub_.publish(msg);
    return !opening;
  }

  // Starts the trajectory's row of the navigation message at t; finishRow ends it.
  void record(double t)
  {
    if (!trajectory_.is_open())
    {
      return;
    }
    const Pose& p = model_.pose();
    const auto& v = model_.inForce();
    trajectory_ << t << ',' << p.x << ',' << p.y << ',' << p.z << ',' << p.yaw << ',' << v.x << ',' << v.y << ',' << v.z
                << ',' << v.yaw;
    rowOpen_ = true;
  }

  // Ends the open row with the set-point received last.
  void finishRow()
  {
    if (rowOpen_)
    {
      trajectory_ << ',' << sent_.x << ',' << sent_.y << ',' << sent_.z << ',' << sent_.yaw << std::endl;
      rowOpen_ = false;
    }
  }

  VehicleModel model_;
  std::optional<std::array<double, 3>> target_;
  double duration_;
  Timing timing_;
  std::ofstream trajectory_;
  ros::Publisher navigationPub_, correctionPub_, clockPub_;
  ros::Subscriber responseSub_;
  bool started_ = false, servoing_ = false, rowOpen_ = false;
  quarn::sim::Velocity sent_;
  double wallStart_ = 0, now_ = 0;
  ros::Time rosStart_;
  long navigations_ = 0;
  quarn::sim::detail::CameraFeed camera_;
  unsigned answers_ = 0, missed_ = 0, missedInARow_ = 0;
  std::optional<WorldConvention> odometry_;
};

// The timing parameters; none (and a FATAL line) when one is out of range.
std::optional<Timing> readTiming(const ros::NodeHandle& pnh)
{
  Timing timing;
  bool simTime = false;
  ros::param::get("/use_sim_time", simTime);
  timing.lockstep = pnh.param("lockstep", false);
  timing.publishClock = pnh.param("publish_clock", simTime) || timing.lockstep;
  timing.realTimeFactor = pnh.param("real_time_factor", 1.0);
  timing.lockstepTimeout = pnh.param("lockstep_timeout", 1.0);
  if (!(timing.realTimeFactor > 0) || !std::isfinite(timing.realTimeFactor))
  {
    ROS_FATAL("Parameter ~real_time_factor must be a finite number > 0, got %g", timing.realTimeFactor);
    return std::nullopt;
  }
  if (!(timing.lockstepTimeout > 0) || !std::isfinite(timing.lockstepTimeout))
  {
    ROS_FATAL("Parameter ~lockstep_timeout must be a finite number > 0 (s), got %g", timing.lockstepTimeout);
    return std::nullopt;
  }
  return timing;
}

}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "vehicle_sim");
  ros::NodeHandle nh, pnh("~");

  const std::optional<VehicleModelConfig> vehicle = readVehicleModel(pnh);
  if (!vehicle)
  {
    return 1;
  }
  for (const char* replaced : { "rate", "current", "velocity_noise" })
  {
    if (pnh.hasParam(replaced))
    {
      ROS_WARN("Parameter ~%s is ignored: ~vehicle_model sets it", replaced);
    }
  }
  std::vector<double> initial{ 0, 0, 0, 0 }, target;
  if (!readList(pnh, "initial_pose", 4, initial) || !readList(pnh, "target", 3, target))
  {
    return 1;
  }
  const auto seed = static_cast<unsigned>(pnh.param("seed", 1));
  const VehicleModel model(*vehicle, { initial[0], initial[1], initial[2], initial[3] }, seed);
  std::optional<std::array<double, 3>> targetPosition;
  if (!target.empty())
  {
    targetPosition = std::array<double, 3>{ target[0], target[1], target[2] };
  }
  const std::string trajectoryFile = pnh.param("trajectory_file", std::string());

  std::optional<WorldConvention> odometry;
  if (pnh.param("odometry", false))
  {
    const std::string convention = pnh.param("world_convention", std::string("rep103"));
    odometry = quarn::dev::worldConventionNamed(convention);
    if (!odometry)
    {
      ROS_FATAL("Parameter ~world_convention must be rep103 or ned, got '%s'", convention.c_str());
      return 1;
    }
  }
  const std::optional<Timing> timing = readTiming(pnh);
  if (!timing)
  {
    return 1;
  }
  Simulator sim(nh, model, targetPosition, pnh.param("duration", 0.0), trajectoryFile, seed, *timing, odometry);
  if (!sim.trajectoryOk())
  {
    ROS_FATAL("Cannot write %s", trajectoryFile.c_str());
    return 1;
  }
  int status = 0;
  {
    // Stopped before ROS shuts down, so that no check finds the node gone and registers it again.
    const quarn::dev::MasterWatch masterWatch;
    status = sim.run();
  }
  ros::shutdown();
  return status;
}
