// Reading recordings from bags, hostile ones included, and identifying a vehicle model from them.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <ceres/jet.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <rosbag/bag.h>

#include <quarn_sim/identification.h>
#include <quarn_sim/recording.h>
#include <quarn_sim/vehicle_model.h>
#include <quarn_sim_test/closed_loop.h>

using quarn::sim::Identification;
using quarn::sim::readRecording;
using quarn::sim::Recording;
using quarn::sim::RecordingError;
using quarn_sim_test::closedLoop;
using quarn_sim_test::defaultVehicle;

namespace
{

// A bag file in a fresh directory, removed with it.
class TempBag
{
public:
  // Each instance gets its own directory, named from the process id and a counter that every
  // construction increments, so several TempBags in one process never share a file.
  TempBag()
    : dir_(std::filesystem::temp_directory_path() /
           ("quarn_bag_" + std::to_string(::getpid()) + "_" + std::to_string(count_++)))
  {
    // The directory exists before any write, but the bag file itself does not until write is
    // called; the "missing file" case relies on that.
    std::filesystem::create_directories(dir_);
  }
  // Removing the whole directory also removes the bag when a test fails by throwing, since the
  // destructor still runs.
  ~TempBag() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "test.bag").string(); }

  // Writes a bag through write(bag).
  void write(const std::function<void(rosbag::Bag&)>& fill) const
  {
    // The bag is closed when `bag` leaves scope, so the file is complete when write returns; the
    // truncated case resizes it only after that.
    rosbag::Bag bag(path(), rosbag::bagmode::Write);
    fill(bag);
  }

private:
  // Shared by every TempBag and never reset, so names stay unique across all tests in the process.
  static inline int count_ = 0;
  std::filesystem::path dir_;
};

// Times are offset by 1000 s, so a real stamp is never the zero time that navigation uses for "no
// stamp"; for example, at(0.15) is 1000.15 s.
ros::Time at(double t)
{
  return ros::Time(1000.0 + t);
}

// A negative stamp leaves the header at the zero time, which the reader treats as unstamped (see
// the Twist test, where t comes from record times). Only the first pose and velocity entries are
// set; the rest keep their defaults.
quarn_common::NavigationData navigation(double stamp, double x, double vx = 0)
{
  quarn_common::NavigationData m;
  m.header.stamp = stamp >= 0 ? at(stamp) : ros::Time();
  m.pose[0] = x;
  m.velocity[0] = vx;
  return m;
}

// The yaw rate is fixed at -0.3 and reads back as command value[3]; only the first activation
// level varies with xActive.
quarn_common::BhResponse response(double x, bool xActive)
{
  quarn_common::BhResponse m;
  m.twist.linear.x = x;
  m.twist.angular.z = -0.3;
  m.activationLevels = { xActive, 1, 1, 0, 0, 1 };
  return m;
}

// Ten navigation messages 0.1 s apart, stamped 0.05 s before they are recorded, and a set-point with each.
void writeHold(rosbag::Bag& bag, const std::string& ns = "")
{
  for (int k = 0; k < 10; ++k)
  {
    // Message k is stamped 0.1k and recorded 0.05 s later, so each recordLag is 0.05; x grows by
    // 0.01 per message, giving 0.09 at k = 9. The set-point is recorded 0.01 s after its
    // navigation message.
    bag.write(ns + "/navigator_data", at(0.1 * k + 0.05), navigation(0.1 * k, 0.01 * k, 0.1));
    bag.write(ns + "/behavior_response", at(0.1 * k + 0.06), response(0.2, true));
  }
}

// One twice as slow as the default vehicle, with a longer delay, a tighter depth clamp and another current.
quarn::sim::VehicleModelConfig slowVehicle()
{
  // Starting from the default means only the fields set below differ between the two vehicles.
  quarn::sim::VehicleModelConfig m = defaultVehicle();
  m.timeConstant = Eigen::Vector4d(1.2, 1.0, 0.8, 0.5);
  m.delay = 0.25;
  m.maxVelocity[2] = 0.4;
  m.current = Eigen::Vector3d(-0.1, 0.15, 0.02);
  m.navRate = 20;
  m.navLatency = 0.05;
  return m;
}

// Only RecordingError is caught; any other exception escapes and fails the test instead of being
// read as a message.
std::string errorOf(const std::function<void()>& action)
{
  try
  {
    action();
  }
  catch (const RecordingError& e)
  {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(Recording, TopicsMatchWithOrWithoutANamespaceWhenOnlyOneFits)
{
  using quarn::sim::matchTopic;
  EXPECT_EQ("/auv/navigator_data", matchTopic({ "/auv/navigator_data", "/auv/other" }, "navigator_data"));
  EXPECT_EQ("/navigator_data", matchTopic({ "/navigator_data", "/auv/navigator_data" }, "navigator_data"));
  EXPECT_EQ("/auv/navigator_data", matchTopic({ "/auv/navigator_data" }, "/auv/navigator_data"));
  // Two namespaces both ending in the short name make the match ambiguous, and a mere suffix such
  // as /my_navigator_data does not count as a match.
  EXPECT_NE(std::string::npos, errorOf([] {
                                 matchTopic({ "/a/navigator_data", "/b/navigator_data" }, "navigator_data");
                               }).find("several topics fit navigator_data"));
  EXPECT_NE(std::string::npos, errorOf([] {
                                 matchTopic({ "/my_navigator_data" }, "navigator_data");
                               }).find("no topic navigator_data in the bag (topics: /my_navigator_data)"));
}

TEST(Recording, ReadsStampedNavigationAndFlaggedSetPoints)
{
  TempBag bag;
  bag.write([](rosbag::Bag& b) { writeHold(b, "/auv"); });
  // The record clock origin is the first record time, 1000.05 s: navigation 0 is stamped 1000.0,
  // so t = -0.05 and its lag is 0.05. The first set-point is recorded at 1000.06, giving t = 0.01.
  const Recording r = readRecording(bag.path(), "navigator_data", "behavior_response");
  EXPECT_EQ("/auv/navigator_data", r.navTopic);
  EXPECT_EQ("quarn_common/BhResponse", r.commandType);
  ASSERT_EQ(10u, r.navigation.size());
  ASSERT_EQ(10u, r.commands.size());
  EXPECT_TRUE(r.stamped);
  EXPECT_TRUE(r.hasVelocity);
  // Times from the stamps, on the record clock whose origin is the first message recorded.
  EXPECT_NEAR(-0.05, r.navigation[0].t, 1e-6);
  EXPECT_NEAR(0.05, r.navigation[0].recordLag, 1e-6);
  EXPECT_NEAR(0.01, r.commands[0].t, 1e-6);
  EXPECT_NEAR(0.09, r.navigation[9].pose[0], 1e-12);
  const std::array<bool, 4> flags{ true, true, true, true };
  EXPECT_EQ(flags, r.commands[0].active);
  EXPECT_EQ(-0.3, r.commands[0].value[3]);
}

TEST(Recording, TwistSetPointsAreToldApartByTypeAndAlwaysActive)
{
  for (const bool stamped : { false, true })
  {
    TempBag bag;
    bag.write([stamped](rosbag::Bag& b) {
      for (int k = 0; k < 5; ++k)
      {
        // A stamp of -1 leaves every header empty, so times fall back to record times: message 2
        // is recorded at 1000.2, and the origin of 1000.0 gives t = 0.2.
        b.write("/navigator_data", at(0.1 * k), navigation(-1, 0.1 * k));
        geometry_msgs::TwistStamped command;
        command.twist.linear.z = 0.4;
        if (stamped)
        {
          b.write("/cmd", at(0.1 * k), command);
        }
        else
        {
          b.write("/cmd", at(0.1 * k), command.twist);
        }
      }
    });
    const Recording r = readRecording(bag.path(), "navigator_data", "cmd");
    EXPECT_EQ(stamped ? "geometry_msgs/TwistStamped" : "geometry_msgs/Twist", r.commandType);
    ASSERT_EQ(5u, r.commands.size());
    EXPECT_EQ(0.4, r.commands[2].value[2]);
    const std::array<bool, 4> all{ true, true, true, true };
    EXPECT_EQ(all, r.commands[2].active);
    // No stamps: record times, no latency, no velocities.
    EXPECT_FALSE(r.stamped);
    EXPECT_FALSE(r.hasVelocity);
    EXPECT_NEAR(0.2, r.navigation[2].t, 1e-6);
  }
}

TEST(Recording, NonFiniteMessagesAndAClockThatGoesBackAreSkippedAndCounted)
{
  TempBag bag;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bag.write([nan](rosbag::Bag& b) {
    writeHold(b);
    b.write("/navigator_data", at(1.05), navigation(1.0, nan));
    b.write("/navigator_data", at(1.15), navigation(1.1, 0.1, std::numeric_limits<double>::infinity()));
    // Stamped before the message recorded ahead of it.
    b.write("/navigator_data", at(1.25), navigation(0.5, 0.2));
    b.write("/behavior_response", at(1.3), response(nan, true));
    b.write("/navigator_data", at(1.35), navigation(1.3, 0.3));
  });
  const Recording r = readRecording(bag.path(), "navigator_data", "behavior_response");
  // The NaN pose, the infinite velocity and the NaN set-point make three non-finite messages; the
  // one stamped 0.5 after 0.9 is the one out of order. Navigation keeps 10 + 1 (the message at
  // 1.3), and the 10 set-points from writeHold remain.
  EXPECT_EQ(3u, r.nonFinite);
  EXPECT_EQ(1u, r.outOfOrder);
  ASSERT_EQ(11u, r.navigation.size());
  EXPECT_EQ(0.3, r.navigation.back().pose[0]);
  EXPECT_EQ(10u, r.commands.size());
}

TEST(Recording, AClosedLoopWrittenToABagReadsBackAsItWas)
{
  const Recording written = closedLoop(defaultVehicle(), 20, true, 3);
  TempBag bag;
  quarn_sim_test::writeBag(written, bag.path());
  const Recording read = readRecording(bag.path(), "navigator_data", "behavior_response");
  ASSERT_EQ(written.navigation.size(), read.navigation.size());
  ASSERT_EQ(written.commands.size(), read.commands.size());
  EXPECT_TRUE(read.stamped);
  EXPECT_TRUE(read.hasVelocity);
  // The read times sit on the bag's record clock, so they differ from the written ones by one
  // constant shift; it is taken from the first sample and removed before comparing.
  const double origin = read.navigation.front().t - written.navigation.front().t;
  // Only the first and last samples are compared, which catches both an offset and a drift.
  for (std::size_t k : { std::size_t{ 0 }, written.navigation.size() - 1 })
  {
    EXPECT_NEAR(written.navigation[k].t, read.navigation[k].t - origin, 1e-6) << k;
    EXPECT_NEAR(written.navigation[k].recordLag, read.navigation[k].recordLag, 1e-6) << k;
    EXPECT_EQ(written.navigation[k].pose, read.navigation[k].pose) << k;
    EXPECT_EQ(written.navigation[k].velocity, read.navigation[k].velocity) << k;
    EXPECT_EQ(written.commands[k].value, read.commands[k].value) << k;
  }
}

TEST(Recording, BagsThatCannotServeGiveAMessage)
{
  struct Case
  {
    const char* name;
    std::function<void(const TempBag&)> make;
    const char* message;
  };
  // Each case builds its file in a fresh TempBag and must yield a RecordingError whose text
  // contains the expected fragment.
  const Case cases[] = {
    { "empty", [](const TempBag& bag) { bag.write([](rosbag::Bag&) {}); }, "no topic navigator_data in the bag" },
    { "no set-points",
      [](const TempBag& bag) {
        bag.write([](rosbag::Bag& b) { b.write("/navigator_data", at(0), navigation(0, 0)); });
      },
      "no topic behavior_response" },
    { "wrong type",
      [](const TempBag& bag) {
        bag.write([](rosbag::Bag& b) {
          // The navigation topic carries set-point messages, so reading must fail on the type
          // check rather than while decoding.
          b.write("/navigator_data", at(0), response(0, true));
          b.write("/behavior_response", at(0), response(0, true));
        });
      },
      "topic /navigator_data carries quarn_common/BhResponse, not quarn_common/NavigationData" },
    { "all poses NaN",
      [](const TempBag& bag) {
        bag.write([](rosbag::Bag& b) {
          for (int k = 0; k < 5; ++k)
          {
            b.write("/navigator_data", at(k), navigation(k, std::nan("")));
            b.write("/behavior_response", at(k), response(0.1, true));
          }
        });
      },
      "fewer than two usable navigation messages on /navigator_data" },
    { "truncated",
      [](const TempBag& bag) {
        bag.write([](rosbag::Bag& b) { writeHold(b); });
        // Halving the size cuts the file mid-record after the bag was closed.
        std::filesystem::resize_file(bag.path(), std::filesystem::file_size(bag.path()) / 2);
      },
      "cannot read" },
    { "not a bag", [](const TempBag& bag) { std::ofstream(bag.path()) << "<hover_lock/>\n"; }, "cannot read" },
    { "missing file", [](const TempBag&) {}, "cannot read" },
  };
  for (const Case& c : cases)
  {
    TempBag bag;
    c.make(bag);
    const std::string message = errorOf([&] { readRecording(bag.path(), "navigator_data", "behavior_response"); });
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.name << ": " << message;
  }
}

TEST(Identification, VelocitiesPinTheDynamicsAndPosesTheCurrentOfTwoVehicles)
{
  for (const auto& model : { defaultVehicle(), slowVehicle() })
  {
    // With velocities recorded, the fit must report fromVelocities and land within 15 % on time
    // constants, 5 % on maximum velocities and 0.05 s on the delay.
    const Identification id = quarn::sim::identifyModel(closedLoop(model, 60, true, 3));
    const std::string vehicle = "vehicle with delay " + std::to_string(model.delay);
    EXPECT_TRUE(id.fromVelocities);
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_NEAR(model.timeConstant[i], id.timeConstant[i].value, 0.15 * model.timeConstant[i])
          << vehicle << ", axis " << i;
      EXPECT_NEAR(model.maxVelocity[i], id.maxVelocity[i], 0.05 * model.maxVelocity[i]) << vehicle << ", axis " << i;
    }
    EXPECT_NEAR(model.delay, id.delay.value, 0.05) << vehicle;
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_NEAR(model.current[i], id.current[i].value, 0.03) << vehicle << ", axis " << i;
      // An honest uncertainty: the truth lies within three deviations.
      EXPECT_NEAR(model.current[i], id.current[i].value, 3 * id.current[i].sigma) << vehicle << ", axis " << i;
    }
    EXPECT_NEAR(model.navRate, id.navRate, 0.01 * model.navRate) << vehicle;
    EXPECT_NEAR(model.navLatency, id.navLatency, 0.002) << vehicle;
    EXPECT_NEAR(model.navNoise[0], id.navNoise[0], 0.3 * model.navNoise[0]) << vehicle;
    EXPECT_NEAR(model.navNoise[2], id.navNoise[2], 0.3 * model.navNoise[2]) << vehicle;
    EXPECT_NEAR(model.gust[0], id.gust[0], 0.5 * model.gust[0]) << vehicle;
    // The written model is one the simulator accepts.
    EXPECT_EQ("", quarn::sim::modelFault(quarn::sim::modelOf(id))) << vehicle;
  }
}

TEST(Identification, PosesAloneReportTheTradeOffBetweenDelayAndLagInsteadOfAFalsePrecision)
{
  // Gusts drift for seconds: residuals of neighbouring windows are alike, and taken as independent they claimed
  // time constants and delays three or more deviations off on some of these recordings.
  for (const auto& model : { defaultVehicle(), slowVehicle() })
  {
    // The fit with velocities gives a reference delay spread; a poses-only fit must report at
    // least five times that spread.
    const Identification withVelocities = quarn::sim::identifyModel(closedLoop(model, 60, true, 3));
    for (unsigned seed = 1; seed <= 8; ++seed)
    {
      // Eight seeds, because a single recording could hide a spread that is wrong.
      const Identification id = quarn::sim::identifyModel(closedLoop(model, 60, false, seed));
      const std::string run = "vehicle with delay " + std::to_string(model.delay) + ", seed " + std::to_string(seed);
      EXPECT_FALSE(id.fromVelocities);
      EXPECT_GT(id.delay.sigma, 5 * withVelocities.delay.sigma) << run;
      for (int i = 0; i < 4; ++i)
      {
        // Within what the fit itself claims, and their sum close where the set-points moved the axis far (depth
        // moves a metre only, and its time constant is the least known).
        EXPECT_NEAR(model.timeConstant[i], id.timeConstant[i].value, 3 * id.timeConstant[i].sigma)
            << run << ", axis " << i;
        // Depth is left out of the sum check. For the slow vehicle on axis 0 the sum is 1.2 + 0.25
        // = 1.45, so the band is ±0.3625.
        if (i != 2)
        {
          EXPECT_NEAR(model.timeConstant[i] + model.delay, id.timeConstant[i].value + id.delay.value,
                      0.25 * (model.timeConstant[i] + model.delay))
              << run << ", axis " << i;
        }
      }
      EXPECT_NEAR(model.delay, id.delay.value, 3 * id.delay.sigma) << run;
    }
  }
}

TEST(Identification, AnAxisThatNeverMovesIsRefusedByName)
{
  Recording r = closedLoop(defaultVehicle(), 20, true, 3);
  // Clearing the yaw flag on every set-point leaves that axis without excitation, whatever the
  // values.
  for (quarn::sim::CommandSample& c : r.commands)
  {
    c.active[3] = false;
  }
  try
  {
    quarn::sim::identifyModel(r);
    // Reached only if identifyModel returns; another exception type escapes the catch and fails
    // the test.
    FAIL() << "no error";
  }
  catch (const quarn::sim::NotExcited& e)
  {
    EXPECT_EQ(std::string("the set-points never move axis yaw"), e.what());
  }
}

// The fit runs the model's equations on automatic-differentiation numbers: the clamp and the angle wrapping give
// the values they give on doubles, and pass on the slope the fit follows (none where the clamp binds).
TEST(ModelEquationsOnJets, ClampAndWrappingKeepValueAndSlope)
{
  using Jet = ceres::Jet<double, 1>;
  const Jet limit(1.0);
  // Inside the limit the value passes through with slope 1. Below -1 it is clamped to -1 with
  // slope 0, so the fit gets no gradient through a binding clamp.
  EXPECT_EQ(0.3, quarn::algebra::saturate(Jet(0.3, 0), limit).a);
  EXPECT_EQ(1.0, quarn::algebra::saturate(Jet(0.3, 0), limit).v[0]);
  EXPECT_EQ(-1.0, quarn::algebra::saturate(Jet(-1.5, 0), limit).a);
  EXPECT_EQ(0.0, quarn::algebra::saturate(Jet(-1.5, 0), limit).v[0]);
  // The angles cover both sides of ±π and more than a full turn (7.0). Wrapping only adds
  // multiples of 2π, so the slope stays 1 in every case.
  for (const double angle : { 0.5, 3.5, -3.5, M_PI, -M_PI, 7.0 })
  {
    const Jet wrapped = quarn::algebra::normalizeAngle(Jet(angle, 0));
    EXPECT_EQ(quarn::algebra::normalizeAngle(angle), wrapped.a) << angle;
    EXPECT_EQ(1.0, wrapped.v[0]) << angle;
  }
}
