#pragma once

// The scenario campaign: hover_lock's own arithmetic (pose error, four controllers, rounding to tenths) against
// the vehicle model, run in-process over a set of starting conditions, with per-run metrics and a summary.
//
//   quarn::sim::CampaignOptions options;                        // 256 runs of 60 s, seed 1, 2 threads
//   auto runs = quarn::sim::runCampaign(config, model, options);
//   quarn::sim::Summary summary = quarn::sim::summarise(runs);

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <quarn_dev/hover_lock_core.h>

#include <quarn_sim/vehicle_model.h>

namespace quarn::sim
{

/// A run counts as settled once every axis stays within these for HOLD seconds up to its end.
constexpr double POSITION_TOLERANCE = 0.1;  // m
constexpr double HEADING_TOLERANCE = 0.05;  // rad
constexpr double HOLD = 5.0;                // s
/// RMS errors are taken over the last this many seconds of a run (the whole run when shorter).
constexpr double RMS_WINDOW = 20.0;  // s
/// Conditions of the standard set: 16 horizontal offsets x 4 heading offsets x current on/off x 2 depth offsets.
constexpr int STANDARD_CONDITIONS = 256;
/// Conditions of the mode 0 set: 16 target positions x current on/off; the set repeats them with new seeds.
constexpr int SERVOING_CONDITIONS = 32;
/// Where every mode 0 run starts: x, y (m), depth 2 m, heading 0.
inline const Pose SERVOING_START{ 0.0, 0.0, 2.0, 0.0 };

/// Axes of the errors and commands: x, y, depth (m), heading (rad).
using Axes = std::array<double, 4>;
/// The tolerance of each axis.
constexpr Axes TOLERANCE{ POSITION_TOLERANCE, POSITION_TOLERANCE, POSITION_TOLERANCE, HEADING_TOLERANCE };
/// Overshoot counts on an axis of a run that starts at least this far off on it (m, m, m, rad).
constexpr Axes OVERSHOOT_MIN_OFFSET{ 0.5, 0.5, 0.5, 0.3 };

/// Starting condition of one run: offsets from the configuration's desired pose, current on or off, noise seed.
struct Scenario
{
  int run = 0;                              ///< index in the standard set
  double dx = 0, dy = 0, dz = 0, dyaw = 0;  ///< start minus target: world x, y, z (m) and heading (rad)
  bool current = true;                      ///< whether the model's mean current flows (gusts always do)
  unsigned seed = 1;                        ///< seed of the gusts and the navigation noise
};

/// What a run shows.
struct RunResult
{
  Scenario scenario;
  bool settled = false;
  double settlingTime = NAN;      ///< s: last time an axis was outside its tolerance (0: never was); NaN unless settled
  Axes rms{};                     ///< RMS of the true error per axis over the last RMS_WINDOW seconds
  Axes finalError{};              ///< true pose minus target at the end (heading wrapped)
  Axes largestCommand{};          ///< largest |published set-point| per axis (m/s, rad/s)
  double reversalsPerSecond = 0;  ///< sign changes of the published set-points, all four axes, per second
  std::optional<ThrusterUse> thrusters;  ///< what the thrusters did, on a vehicle of kind "thrusters"
  Axes variationPerSecond{};  ///< sum of |change| of the published set-point per axis over the duration (1/s)
  /// Largest |published set-point| per axis once settled (after the last step outside the tolerances); NaN unless
  /// settled.
  Axes settledCommand{ NAN, NAN, NAN, NAN };
  /// Per axis, the settling time of that axis alone (the run settles at the latest of them); NaN unless it settled.
  Axes axisSettlingTime{ NAN, NAN, NAN, NAN };
  Axes axisReversalsPerSecond{};  ///< reversalsPerSecond of each axis alone
  /// Per axis, the largest excursion past the target against the start offset's sign, after the error first
  /// changed sign (m, rad; 0 when it never did); NaN on an axis the run starts less than OVERSHOOT_MIN_OFFSET off.
  Axes overshoot{ NAN, NAN, NAN, NAN };
  Axes overshootShare{ NAN, NAN, NAN, NAN };  ///< overshoot as a share of the start offset on the axis
  double settlingFloor = NAN;  ///< s: the soonest the vehicle could settle from this start (settlingFloor)
};

/// One navigation step of a run: its time, the true error and the published set-point per axis.
struct TracePoint
{
  double t;
  Axes error, command;
};

/// The metrics of a run from its steps, whatever ran it: the campaign, or a recorded run of the real node.
class RunMetrics
{
public:
  /// For a run of duration seconds.
  explicit RunMetrics(double duration) : duration_(duration) {}

  /// One step at t (s): true error and published set-point per axis.
  void add(double t, const Axes& error, const Axes& command);

  /// The metrics of the steps so far (scenario left default).
  RunResult result() const;

private:
  double duration_;
  RunResult result_;
  double lastOutside_ = -1;
  Axes squares_{}, lastSign_{}, variation_{}, sinceOutside_{}, axisReversals_{};
  Axes axisLastOutside_{ -1, -1, -1, -1 };
  std::optional<Axes> lastCommand_;
  int inWindow_ = 0, reversals_ = 0;
  std::optional<Axes> start_;
  Axes past_{};
};

/// Size and seed of a campaign.
struct CampaignOptions
{
  int runs = STANDARD_CONDITIONS;  ///< number of runs
  int first = 0;                   ///< run i takes run first + i of the standard set
  double duration = 60.0;          ///< simulated seconds per run
  unsigned seed = 1;               ///< noise seed of the standard set's run 0 (run i: seed + i)
  int threads = 2;                 ///< runs are spread over this many threads
};

/// Medians and percentiles over a campaign.
struct Summary
{
  int runs = 0, settled = 0;
  std::optional<double> settlingP50, settlingP95;  ///< s; none when fewer runs settled than the percentile needs
  Axes rmsMedian{};                                ///< median over the runs of the RMS per axis
  double reversalsMedian = 0;                      ///< median reversals per second
  std::optional<ThrusterUse> thrusters;            ///< mean over the runs of what the thrusters did, if any
  Axes variationMedian{};                          ///< median over the runs of the command variation per second
  Axes settledCommandMedian{};  ///< median over the settled runs of the largest command once settled; NaN if none
  /// Median and 95th percentile over the runs where it counts of the overshoot per axis (m, rad) and of its share
  /// of the start offset; NaN where no run counts.
  Axes overshootP50{}, overshootP95{}, overshootShareP50{}, overshootShareP95{};
  std::optional<double> floorP50;  ///< s: median settling floor; none when the model has none
  /// Median over the runs of settling time over settling floor, unsettled runs last; none when fewer runs settled
  /// than the median needs or the model has no floor.
  std::optional<double> floorRatioP50;
};

/// Run i of the standard set (see the README): horizontal offset 1 m or 3 m in one of 8 directions (fastest
/// changing), heading offset +1, -1, +3 or -3 rad, current on then off, depth offset +1 then -1 m (slowest).
Scenario standardScenario(int i, unsigned seed);

/// Run i of the mode 0 set: a visual target 1 m or 3 m from SERVOING_START in one of 8 directions (fastest
/// changing; dx, dy hold start minus target), current on then off, seed + i; past 32 the conditions repeat.
Scenario servoingScenario(int i, unsigned seed);

/// One run of duration seconds of hover_lock in mode 0 against the vehicle of model from SERVOING_START: the
/// model's camera (exact, at every navigation message, without camera items) sends the target's offset, the node
/// steps on each correction after the first, which arms the capture of depth and heading from navigation.
/// The error is the target's offset from the true pose and the depth and heading off the captured references.
RunResult runServoingScenario(const quarn::dev::DeviceConfig& config, const VehicleModelConfig& model,
                              const Scenario& scenario, double duration, std::vector<TracePoint>* trace = nullptr);

/// One run of duration seconds of hover_lock configured by config against the vehicle of model; each step's point
/// goes to trace when given. Mode 0 runs runServoingScenario; any other mode is stepped as mode 1, at the model's
/// navigation rate.
RunResult runScenario(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                      const Scenario& scenario, double duration, std::vector<TracePoint>* trace = nullptr);

/// options.runs runs of the standard set (the mode 0 set for a mode 0 config) from options.first on, spread over
/// options.threads threads; results in run order, the same whatever the number of threads.
std::vector<RunResult> runCampaign(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                                   const CampaignOptions& options);

/// Seconds until a first-order axis at rest, distance away, is within tolerance of it for good at best: full command
/// (limit) from the start until the last moment that lets it coast to rest within tolerance past the target, the
/// command taking effect delay seconds after it is given, the velocity following it with timeConstant (0: at once).
/// 0 when distance is within tolerance already.
double axisSettlingFloor(double distance, double tolerance, double limit, double timeConstant, double delay);

/// The settling floor of scenario on model under config, computed: the latest of the four axes' axisSettlingFloor,
/// each on its own, without current or gusts, with the smaller of the controller's output limit and the model's
/// largest set-point as its command; the horizontal offset is taken along the target heading's axes (the start
/// heading's in mode 0, which holds it). NaN on a thruster-driven model, whose limits are on thrust.
double settlingFloor(const quarn::dev::DeviceConfig& config, const VehicleModelConfig& model, const Scenario& scenario);

/// Calls job(i) for every i in [0, count), spread over threads threads (the caller's among them); each i once.
void inParallel(int count, int threads, const std::function<void(int)>& job);

/// Counts, settling percentiles (nearest rank, unsettled runs last) and medians of the runs.
Summary summarise(const std::vector<RunResult>& runs);

}  // namespace quarn::sim

#include <quarn_sim/servoing.h>
