// Vehicles whose velocity follows the set-point with a gain: the model applies it, identification recovers it
// from hover_lock's recordings and from the formats teams keep, and a model is checked on a second recording.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <rosbag/bag.h>

#include <quarn_dev/vehicle_bridge_core.h>
#include <quarn_sim/csv_recording.h>
#include <quarn_sim/identification.h>
#include <quarn_sim/recording.h>
#include <quarn_sim/vehicle_model.h>
#include <quarn_sim_test/closed_loop.h>

using quarn::sim::Identification;
using quarn::sim::Recording;
using quarn::sim::VehicleModelConfig;
using quarn_sim_test::closedLoop;

namespace
{

// The default vehicle with a gain per axis that is not 1.
VehicleModelConfig gainedVehicle()
{
  VehicleModelConfig m = quarn_sim_test::defaultVehicle();
  // Each axis gets its own gain, and none is 1, so a fit that swapped axes, shared one gain or
  // ignored the gain would miss; the order is x, y, depth, yaw.
  m.commandGain = Eigen::Vector4d(0.5, 2, 1.5, 4);
  return m;
}

// With zero time constant and delay the vehicle reaches its set-point at once, and a maximum
// velocity of 1 on every axis makes the clamp easy to reach; documentWithGain swaps the GAIN line
// for a command_gain item or for nothing.
const char* const DOCUMENT = R"(<vehicle_model>
  <time_constant type="vector" value="0 0 0 0"/>
  <delay type="real" value="0"/>
  <max_velocity type="vector" value="1 1 1 1"/>
  <current type="vector" value="0 0 0"/>
  <gust type="vector" value="0 1"/>
  <nav_rate type="real" value="20"/>
  <nav_latency type="real" value="0"/>
  <nav_noise type="vector" value="0 0 0"/>
  GAIN
</vehicle_model>)";

VehicleModelConfig documentWithGain(const std::string& gainItem)
{
  std::string text = DOCUMENT;
  // The text always holds GAIN, so find never returns npos here; an empty gainItem leaves a
  // document with no command_gain item.
  text.replace(text.find("GAIN"), 4, gainItem);
  return quarn::sim::loadVehicleModel(text);
}

// Body velocity after 0.1 s of the set-point command on a vehicle that follows at once.
quarn::sim::Velocity followed(const VehicleModelConfig& model, const quarn::sim::Velocity& command)
{
  quarn::sim::VehicleModel vehicle(model, {}, 1);
  // All four axes are marked active, so each component of the command reaches the model.
  vehicle.command({ command, { true, true, true, true } }, 0);
  vehicle.advance(0.1);
  return vehicle.velocity();
}

// Each axis is command times gain, then clamped: x 0.25 × 2 = 0.5, y 0.5 × 0.5 = 0.25, z -0.75 × 1
// = -0.75. Gains that are powers of two give exact products, which is why EXPECT_EQ is used rather
// than a tolerance.
TEST(CommandGain, ScalesTheSetPointBeforeTheClamp)
{
  const VehicleModelConfig model = documentWithGain(R"(<command_gain type="vector" value="2 0.5 1 4"/>)");
  const quarn::sim::Velocity v = followed(model, { 0.25, 0.5, -0.75, 0.5 });
  EXPECT_EQ(v.x, 0.5);
  EXPECT_EQ(v.y, 0.25);
  EXPECT_EQ(v.z, -0.75);
  EXPECT_EQ(v.yaw, 1.0);  // 2 asked, clamped to 1
}

TEST(CommandGain, AbsentMeansOneAndNonPositiveIsRefusedByName)
{
  // With no item, the gain is 1 on every axis, so such a document behaves as it would without
  // gains.
  EXPECT_EQ(documentWithGain("").commandGain, Eigen::VectorXd(Eigen::Vector4d::Ones()));
  // A zero, a negative value and a vector of three numbers must each be rejected.
  for (const char* value : { "1 0 1 1", "1 1 -2 1", "1 1 1" })
  {
    try
    {
      documentWithGain(std::string(R"(<command_gain type="vector" value=")") + value + "\"/>");
      ADD_FAILURE() << value;
    }
    catch (const std::runtime_error& e)
    {
      // rfind with position 0 only checks that the message starts with this text, so the code may
      // add detail after it.
      EXPECT_EQ(std::string(e.what()).rfind("command_gain must hold 4 finite numbers, each > 0", 0), 0u) << e.what();
    }
  }
}

TEST(CommandGain, IdentificationRecoversEachGainAndStillTheLagDelayAndCurrent)
{
  const VehicleModelConfig model = gainedVehicle();
  const Identification id = quarn::sim::identifyModel(closedLoop(model, 60, true, 3));
  for (int i = 0; i < 4; ++i)
  {
    // Gains must come within 2% of their true value and time constants within 15%, both relative
    // to the true value; delay and current below are checked with absolute tolerances.
    EXPECT_NEAR(model.commandGain[i], id.commandGain[i].value, 0.02 * model.commandGain[i]) << "axis " << i;
    EXPECT_NEAR(model.timeConstant[i], id.timeConstant[i].value, 0.15 * model.timeConstant[i]) << "axis " << i;
  }
  EXPECT_NEAR(model.delay, id.delay.value, 0.05);
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(model.current[i], id.current[i].value, 0.03) << "axis " << i;
  }
}

TEST(CommandGain, SetPointsAgainstTheMotionAreRefusedNotFitted)
{
  Recording r = closedLoop(gainedVehicle(), 20, true, 3);
  for (quarn::sim::CommandSample& c : r.commands)
  {
    // Negating only the depth command puts it against the motion it produced, and identification
    // must raise an error naming that axis rather than fit a negative gain.
    c.value[2] = -c.value[2];
  }
  try
  {
    quarn::sim::identifyModel(r);
    FAIL() << "no error";
  }
  catch (const quarn::sim::IdentificationError& e)
  {
    EXPECT_EQ(std::string("command and motion of depth have opposite signs: check the axis convention or the "
                          "command's sign"),
              e.what());
  }
}

TEST(CommandGain, AnAxisNeverCommandedComesFromTheBase)
{
  Recording r = closedLoop(gainedVehicle(), 30, true, 3);
  for (quarn::sim::CommandSample& c : r.commands)
  {
    // With yaw never active the recording says nothing about that axis, so its values can only
    // come from base.
    c.active[3] = false;
  }
  VehicleModelConfig base = gainedVehicle();
  // 0.7 and 3 differ from gainedVehicle's yaw values, so matching them proves they were copied
  // from base and not fitted.
  base.timeConstant[3] = 0.7;
  base.commandGain[3] = 3;
  const Identification id = quarn::sim::identifyModel(r, &base);
  EXPECT_EQ(id.fromBase, (std::array<bool, 4>{ false, false, false, true }));
  EXPECT_EQ(id.timeConstant[3].value, 0.7);
  EXPECT_EQ(id.commandGain[3].value, 3.0);
  EXPECT_EQ(id.maxVelocity[3], 1.0);
  // The commanded axes are still fitted from the data, as the sway gain of 2 shows.
  EXPECT_NEAR(id.commandGain[1].value, 2.0, 0.04);
}

TEST(Validation, TheTrueModelExplainsASecondRecordingAndAWrongGainLess)
{
  const VehicleModelConfig model = gainedVehicle();
  Recording other = closedLoop(model, 30, true, 7);
  for (quarn::sim::CommandSample& c : other.commands)
  {
    // Yaw is left out here as well, so its explained value must be empty while the other three
    // axes are scored.
    c.active[3] = false;
  }
  const quarn::sim::Validation right = quarn::sim::validateModel(model, other);
  VehicleModelConfig wrong = model;
  // Surge gain 1 instead of 0.5 doubles the predicted surge, and it must lose more than 0.1 of
  // explained fraction against the true model.
  wrong.commandGain[0] = 1;
  const quarn::sim::Validation off = quarn::sim::validateModel(wrong, other);
  EXPECT_TRUE(right.velocities);
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_GT(*right.axes[i].explained, 0.95) << "axis " << i;
  }
  EXPECT_LT(*off.axes[0].explained, *right.axes[0].explained - 0.1);
  EXPECT_FALSE(right.axes[3].explained);
  // The comparison series for an axis holds one point per navigation sample.
  EXPECT_EQ(right.axes[0].t.size(), other.navigation.size());
}

// A file in a fresh directory, removed with it.
class TempFile
{
public:
  // The process id and name keep concurrent test processes and separate uses from sharing a
  // directory.
  explicit TempFile(const std::string& name)
    : dir_(std::filesystem::temp_directory_path() / ("quarn_gain_" + std::to_string(::getpid()) + "_" + name))
  {
    std::filesystem::create_directories(dir_);
  }
  // remove_all deletes the directory and every file in it when the object goes out of scope, so
  // the files do not outlast the test.
  ~TempFile() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
  std::filesystem::path dir_;
};

// r as a REP 103 source would log it (z up), a set-point with each sample.
void writeCsv(const Recording& r, const std::string& path)
{
  std::ofstream out(path);
  // The columns are read back by name through CsvColumns in the formats test.
  out << "time,px,py,pz,heading,u,v,w,r,surge,sway,heave,turn\n";
  char line[512];
  for (std::size_t n = 0; n < r.navigation.size(); ++n)
  {
    const auto& s = r.navigation[n];
    const auto& c = r.commands[n].value;
    // %.17g writes enough digits for every double to read back to the same value; z of position,
    // velocity and command is negated to give z up. Every navigation sample n needs a command at
    // index n.
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n",
                  s.t, s.pose[0], s.pose[1], -s.pose[2], s.pose[3], s.velocity[0], s.velocity[1], -s.velocity[2],
                  s.velocity[3], c[0], c[1], -c[2], c[3]);
    out << line;
  }
}

// r as a REP 103 vehicle's bag: Odometry on "odom" and Twist set-points on "cmd_vel", both at the sample times.
void writeOdometryBag(const Recording& r, const std::string& path)
{
  rosbag::Bag bag(path, rosbag::bagmode::Write);
  quarn::dev::CommandShaping shaping;
  for (std::size_t n = 0; n < r.navigation.size(); ++n)
  {
    const auto& s = r.navigation[n];
    quarn_common::NavigationData nav;
    // Roll and pitch are zero; the heading goes in the yaw slot, and toOdometry applies the REP103
    // convention itself, so z is not negated here.
    nav.pose = { s.pose[0], s.pose[1], s.pose[2], 0, 0, s.pose[3] };
    nav.velocity = { s.velocity[0], s.velocity[1], s.velocity[2], 0, 0, s.velocity[3] };
    // Stamps start 1000 s after the epoch.
    const ros::Time at(1000.0 + s.t);
    bag.write("odom", at, quarn::dev::toOdometry(nav, quarn::dev::WorldConvention::REP103, "base_link"));
    quarn_common::BhResponse response;
    const auto& c = r.commands[n].value;
    response.twist.linear.x = c[0];
    response.twist.linear.y = c[1];
    response.twist.linear.z = c[2];
    response.twist.angular.z = c[3];
    // Activation levels enable x, y, z and yaw and leave roll and pitch off, matching the four
    // commanded axes.
    response.activationLevels = { 1, 1, 1, 0, 0, 1 };
    bag.write("cmd_vel", at, *quarn::dev::toTwist(response, quarn::dev::WorldConvention::REP103, shaping));
  }
}

TEST(RecordingFormats, TheSameModelComesOutOfACsvFileAndAnOdometryBagOfTheSameRun)
{
  // One set-point with each navigation sample, at its time, as a CSV row holds them.
  Recording run = closedLoop(gainedVehicle(), 30, true, 3);
  // Both lists end up the same length, so writeCsv and writeOdometryBag can index navigation and
  // commands by the same n.
  run.commands.resize(run.navigation.size() - 1);
  run.navigation.resize(run.commands.size());
  for (std::size_t n = 0; n < run.commands.size(); ++n)
  {
    // Moving each navigation time onto its command time puts both in one row with one time column,
    // as the CSV holds them.
    run.navigation[n].t = run.commands[n].t;
  }
  TempFile dir("formats");
  writeCsv(run, dir.path("run.csv"));
  writeOdometryBag(run, dir.path("run.bag"));
  quarn::sim::CsvColumns columns;
  columns.time = "time";
  columns.pose = { "px", "py", "pz", "heading" };
  columns.velocity = { "u", "v", "w", "r" };
  columns.command = { "surge", "sway", "heave", "turn" };
  const Recording csv = quarn::sim::readCsvRecording(dir.path("run.csv"), columns);
  const Recording bag = quarn::sim::readRecording(dir.path("run.bag"), "odom", "cmd_vel");
  EXPECT_EQ(bag.navType, "nav_msgs/Odometry");
  // The bag keeps times to the nanosecond and turns the heading into a quaternion and back.
  constexpr double SAME_DATA = 1e-9;
  // ASSERT rather than EXPECT stops the test before the loop indexes past the shorter recording.
  ASSERT_EQ(csv.navigation.size(), bag.navigation.size());
  ASSERT_EQ(csv.commands.size(), bag.commands.size());
  for (std::size_t n = 0; n < csv.navigation.size(); ++n)
  {
    EXPECT_NEAR(csv.navigation[n].t, bag.navigation[n].t, SAME_DATA) << n;
    EXPECT_NEAR(csv.commands[n].t, bag.commands[n].t, SAME_DATA) << n;
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_NEAR(csv.navigation[n].pose[i], bag.navigation[n].pose[i], SAME_DATA) << n << ", " << i;
      EXPECT_NEAR(csv.navigation[n].velocity[i], bag.navigation[n].velocity[i], SAME_DATA) << n << ", " << i;
      EXPECT_NEAR(csv.commands[n].value[i], bag.commands[n].value[i], SAME_DATA) << n << ", " << i;
    }
  }
  // Once the two readers give the same data to 1e-9, identification on each must give the same
  // model to a relative 1e-6.
  const VehicleModelConfig fromCsv = quarn::sim::modelOf(quarn::sim::identifyModel(csv));
  const VehicleModelConfig fromBag = quarn::sim::modelOf(quarn::sim::identifyModel(bag));
  constexpr double SAME_FIT = 1e-6;  // relative
  for (int i = 0; i < 4; ++i)
  {
    EXPECT_NEAR(fromCsv.commandGain[i], fromBag.commandGain[i], SAME_FIT * fromCsv.commandGain[i]) << "axis " << i;
    EXPECT_NEAR(fromCsv.timeConstant[i], fromBag.timeConstant[i], SAME_FIT * fromCsv.timeConstant[i]) << "axis " << i;
    EXPECT_NEAR(fromCsv.maxVelocity[i], fromBag.maxVelocity[i], SAME_FIT * fromCsv.maxVelocity[i]) << "axis " << i;
  }
  EXPECT_NEAR(fromCsv.delay, fromBag.delay, SAME_FIT);
}

}  // namespace
