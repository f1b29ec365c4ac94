#include <quarn_sim/campaign.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include <quarn_dev/statistics.h>
#include <quarn_sim/command.h>

namespace quarn::sim
{

namespace
{

// The water of model for scenario: without the mean current when the scenario has none.
VehicleModelConfig inWater(const VehicleModelConfig& model, const Scenario& scenario)
{
  VehicleModelConfig water = model;
  if (!scenario.current)
  {
    water.current.setZero();
  }
  return water;
}

// The pose a navigation message carries to the node: no roll or pitch.
quarn::dev::NavigationPose navigationPose(const NavigationSample& sample)
{
  return { sample.pose.x, sample.pose.y, sample.pose.z, 0, 0, sample.pose.yaw };
}

// One control step at t as the node takes it, with a time step of periodMs: a step with a response commands the
// vehicle, one without leaves it on the set-point it had (command, kept between steps). The step's true error and
// the set-point published go to metrics and trace.
void stepAndRecord(const quarn::dev::ControlStep& controlStep, const Axes& measure, long periodMs, double t,
                   const Axes& error, VehicleModel& vehicle, Command& command, RunMetrics& metrics,
                   std::vector<TracePoint>* trace)
{
  const quarn::dev::StepResult step = controlStep(measure, periodMs);
  if (step.status == quarn::dev::StepResult::STEPPED)
  {
    command = toCommand(step.response);
    vehicle.command(command, t);
  }
  const Axes published{ command.velocity.x, command.velocity.y, command.velocity.z, command.velocity.yaw };
  metrics.add(t, error, published);
  if (trace)
  {
    trace->push_back({ t, error, published });
  }
}

// What a run of scenario came to: its metrics, and on a thruster-driven vehicle what the thrusters did.
RunResult resultOf(const RunMetrics& metrics, const Scenario& scenario, const VehicleModel& vehicle)
{
  RunResult result = metrics.result();
  result.scenario = scenario;
  if (vehicle.thrusters())
  {
    result.thrusters = vehicle.thrusters()->use();
  }
  return result;
}

/// The depth and heading references of a mode 0 run, captured as the node captures them: the first correction
/// arms the capture and steps nothing, a later one takes depth and heading from the latest navigation message,
/// once they are within single precision.
struct References
{
  bool armed = false;
  std::optional<quarn::dev::ServoingReferences> captured;

  /// Takes a correction with navigation the latest message; whether the node steps on it.
  bool take(const quarn::dev::NavigationPose& navigation)
  {
    if (!armed)
    {
      armed = true;
      return false;
    }
    if (!captured)
    {
      captured = quarn::dev::captureReferences(navigation[2], navigation[5]);
    }
    return captured.has_value();
  }
};

/// hover_lock's side of a mode 0 run: the latest navigation message, the references and the four controllers
/// stepped on each correction with a time step of the camera's period. Not copyable: its control step points at
/// its own controllers.
///
///   ServoingNode node(config, targetX, targetY, targetZ, camera.periodMs());
///   node.navigate(vehicle.navigationAt(t));                  // on each navigation message
///   node.correct(camera.deliver(), t, vehicle, metrics, trace);  // on each correction
class ServoingNode
{
public:
  /// The node configured by config, servoing onto the target at x, y, z (m, world).
  ServoingNode(const quarn::dev::DeviceConfig& config, double x, double y, double z, long periodMs)
    : targetX_(x), targetY_(y), targetZ_(z), periodMs_(periodMs), controlStep_(pids_)
  {
    controlStep_.init(config);
  }
  ServoingNode(const ServoingNode&) = delete;
  ServoingNode& operator=(const ServoingNode&) = delete;

  /// The target's offset from pose in the vehicle frame.
  Offset target(const Pose& pose) const { return offsetInVehicleFrame(pose, targetX_, targetY_, targetZ_); }

  /// Takes the navigation message of sample.
  void navigate(const NavigationSample& sample) { navigation_ = navigationPose(sample); }

  /// Steps on the correction frame delivered at t (s), commanding vehicle; the step goes to metrics and trace.
  void correct(const detail::Frame& frame, double t, VehicleModel& vehicle, RunMetrics& metrics,
               std::vector<TracePoint>* trace);

private:
  double targetX_, targetY_, targetZ_;
  long periodMs_;
  std::array<pid::CPid, 4> pids_;
  const quarn::dev::ControlStep controlStep_;
  quarn::dev::NavigationPose navigation_{};
  References references_;
  Command command_{};  // the set-point published last
};

void ServoingNode::correct(const detail::Frame& frame, double t, VehicleModel& vehicle, RunMetrics& metrics,
                           std::vector<TracePoint>* trace)
{
  if (!references_.take(navigation_))
  {
    return;
  }
  const Pose& p = vehicle.pose();
  const Offset truth = target(p);
  const double depth = references_.captured->depth, heading = references_.captured->heading;
  const Axes error{ truth.x, truth.y, p.z - depth, quarn::algebra::normalizeAngle(p.yaw - heading) };
  // The node's own step: the heading difference is not wrapped.
  stepAndRecord(controlStep_, { frame.x, frame.y, depth - navigation_[2], heading - navigation_[5] }, periodMs_, t,
                error, vehicle, command_, metrics, trace);
}

// Median and 95th percentile of the values that are not NaN into p50 and p95; NaN for none.
void percentiles(std::vector<double> values, double& p50, double& p95)
{
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  std::sort(values.begin(), values.end());
  p50 = values.empty() ? NAN : quarn::dev::median(values);
  p95 = values.empty() ? NAN : quarn::dev::percentile(values, 0.95);
}

// The overshoot figures of summary from runs.
void summariseOvershoot(const std::vector<RunResult>& runs, Summary& summary)
{
  for (int i = 0; i < 4; ++i)
  {
    std::vector<double> overshoot, share;
    for (const RunResult& r : runs)
    {
      overshoot.push_back(r.overshoot[i]);
      share.push_back(r.overshootShare[i]);
    }
    percentiles(overshoot, summary.overshootP50[i], summary.overshootP95[i]);
    percentiles(share, summary.overshootShareP50[i], summary.overshootShareP95[i]);
  }
}

// The settling floor figures of summary from runs.
void summariseFloor(const std::vector<RunResult>& runs, Summary& summary)
{
  std::vector<double> floors, ratios;
  for (const RunResult& r : runs)
  {
    if (r.settlingFloor > 0)
    {
      floors.push_back(r.settlingFloor);
      ratios.push_back(r.settled ? r.settlingTime / r.settlingFloor : INFINITY);
    }
  }
  if (floors.empty())
  {
    return;
  }
  summary.floorP50 = quarn::dev::median(floors);
  const double ratio = quarn::dev::median(ratios);
  summary.floorRatioP50 = std::isfinite(ratio) ? std::optional<double>(ratio) : std::nullopt;
}

}  // namespace

Scenario standardScenario(int i, unsigned seed)
{
  const int c = i % STANDARD_CONDITIONS;
  const double direction = (c % 8) * M_PI / 4, radius = (c / 8) % 2 ? 3.0 : 1.0;
  const double headings[] = { 1.0, -1.0, 3.0, -3.0 };
  Scenario s;
  s.run = i;
  s.dx = radius * std::cos(direction);
  s.dy = radius * std::sin(direction);
  s.dyaw = headings[(c / 16) % 4];
  s.current = (c / 64) % 2 == 0;
  s.dz = (c / 128) % 2 ? -1.0 : 1.0;
  s.seed = seed + static_cast<unsigned>(i);
  return s;
}

RunResult runScenario(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                      const Scenario& scenario, double duration, std::vector<TracePoint>* trace)
{
  if (config.mode == 0)
  {
    return runServoingScenario(config, model, scenario, duration, trace);
  }
  const Eigen::VectorXd& target = config.desiredPose;
  const quarn::sim::Pose start{ target[0] + scenario.dx, target[1] + scenario.dy, target[2] + scenario.dz,
                                quarn::algebra::normalizeAngle(target[5] + scenario.dyaw) };
  quarn::sim::VehicleModel vehicle(inWater(model, scenario), start, scenario.seed);

  std::array<pid::CPid, 4> pids;
  const quarn::dev::ControlStep controlStep(pids);
  controlStep.init(config);
  // The node's clock-driven step sees the time between two navigation messages in whole milliseconds.
  const long periodMs = static_cast<long>(std::floor(1000.0 / model.navRate));
  const auto steps = static_cast<long>(std::floor(duration * model.navRate + 1e-9));

  RunMetrics metrics(duration);
  quarn::sim::Command command{};
  for (long k = 0; k <= steps; ++k)
  {
    const double t = static_cast<double>(k) / model.navRate;
    vehicle.advance(t);
    const quarn::sim::Pose& p = vehicle.pose();
    const Axes error{ p.x - target[0], p.y - target[1], p.z - target[2],
                      quarn::algebra::normalizeAngle(p.yaw - target[5]) };

    const Eigen::Vector4d measure = quarn::dev::computeErrorPosition(navigationPose(vehicle.navigationAt(t)), target);
    stepAndRecord(controlStep, { measure[0], measure[1], measure[2], measure[3] }, periodMs, t, error, vehicle, command,
                  metrics, trace);
  }
  return resultOf(metrics, scenario, vehicle);
}

void RunMetrics::add(double t, const Axes& error, const Axes& command)
{
  bool outside = false;
  const bool counted = t > duration_ - RMS_WINDOW;
  inWindow_ += counted;
  for (int i = 0; i < 4; ++i)
  {
    const bool axisOutside = std::abs(error[i]) >= TOLERANCE[i];
    outside = outside || axisOutside;
    axisLastOutside_[i] = axisOutside ? t : axisLastOutside_[i];
    squares_[i] += counted ? error[i] * error[i] : 0;
    result_.largestCommand[i] = std::max(result_.largestCommand[i], std::abs(command[i]));
    variation_[i] += lastCommand_ ? std::abs(command[i] - (*lastCommand_)[i]) : 0;
    if (command[i] != 0)
    {
      const bool reversed = lastSign_[i] * command[i] < 0;
      reversals_ += reversed;
      axisReversals_[i] += reversed;
      lastSign_[i] = command[i];
    }
  }
  lastOutside_ = outside ? t : lastOutside_;
  for (int i = 0; i < 4; ++i)
  {
    sinceOutside_[i] = outside ? 0 : std::max(sinceOutside_[i], std::abs(command[i]));
  }
  lastCommand_ = command;
  result_.finalError = error;
  start_ = start_ ? start_ : error;
  for (int i = 0; i < 4; ++i)
  {
    past_[i] = std::max(past_[i], std::copysign(1.0, (*start_)[i]) * -error[i]);
  }
}

RunResult RunMetrics::result() const
{
  RunResult r = result_;
  for (int i = 0; i < 4; ++i)
  {
    r.rms[i] = std::sqrt(squares_[i] / std::max(inWindow_, 1));
  }
  const auto settlingTime = [this](double lastOutside) {
    const double settling = std::max(lastOutside, 0.0);
    return duration_ - settling >= HOLD ? settling : NAN;
  };
  r.settlingTime = settlingTime(lastOutside_);
  r.settled = !std::isnan(r.settlingTime);
  r.reversalsPerSecond = duration_ > 0 ? reversals_ / duration_ : 0;
  for (int i = 0; i < 4; ++i)
  {
    r.variationPerSecond[i] = duration_ > 0 ? variation_[i] / duration_ : 0;
    r.settledCommand[i] = r.settled ? sinceOutside_[i] : NAN;
    r.axisSettlingTime[i] = settlingTime(axisLastOutside_[i]);
    r.axisReversalsPerSecond[i] = duration_ > 0 ? axisReversals_[i] / duration_ : 0;
    const double offset = start_ ? std::abs((*start_)[i]) : 0.0;
    if (offset >= OVERSHOOT_MIN_OFFSET[i])
    {
      r.overshoot[i] = past_[i];
      r.overshootShare[i] = past_[i] / offset;
    }
  }
  return r;
}

double axisSettlingFloor(double distance, double tolerance, double limit, double timeConstant, double delay)
{
  const double d = std::abs(distance);
  if (d < tolerance)
  {
    return 0.0;
  }
  const double tau = timeConstant;
  // At full command the axis covers limit * (t - tau * (1 - exp(-t / tau))) in t seconds after the delay, and a
  // command taken away after t seconds still carries it limit * tau * (1 - exp(-t / tau)) further: it comes to rest
  // limit * t from where it began. Coming to rest at the far edge of the tolerance is the fastest way in.
  const double cut = (d + tolerance) / limit;
  const auto covered = [&](double t) { return tau > 0 ? limit * (t - tau * -std::expm1(-t / tau)) : limit * t; };
  const double entry = d - tolerance;
  if (covered(cut) >= entry)
  {
    // Within the tolerance before the command is cut: the first time covered reaches the near edge.
    double low = 0.0, high = cut;
    for (int i = 0; i < 60; ++i)
    {
      const double mid = 0.5 * (low + high);
      (covered(mid) < entry ? low : high) = mid;
    }
    return delay + high;
  }
  // Coasting: the gap to the rest point, 2 * tolerance at the near edge, shrinks by exp(-t / tau) from the cut.
  const double speed = limit * -std::expm1(-cut / tau);
  return delay + cut + tau * std::log(speed * tau / (2 * tolerance));
}

double settlingFloor(const quarn::dev::DeviceConfig& config, const VehicleModelConfig& model, const Scenario& scenario)
{
  if (model.thrusterDriven())
  {
    return NAN;
  }
  const double heading = config.mode == 0 ? SERVOING_START.yaw : config.desiredPose[5];
  const double c = std::cos(heading), s = std::sin(heading);
  const Axes offset{ c * scenario.dx + s * scenario.dy, -s * scenario.dx + c * scenario.dy, scenario.dz,
                     quarn::algebra::normalizeAngle(scenario.dyaw) };
  double latest = 0.0;
  for (int i = 0; i < 4; ++i)
  {
    const double limit = std::min(quarn::dev::tenth(config.axes[i].outputLimit), model.maxVelocity[i]);
    latest = std::max(latest, axisSettlingFloor(offset[i], TOLERANCE[i], limit, model.timeConstant[i], model.delay));
  }
  return latest;
}

void inParallel(int count, int threads, const std::function<void(int)>& job)
{
  std::atomic<int> next{ 0 };
  const auto work = [&] {
    for (int i = next++; i < count; i = next++)
    {
      job(i);
    }
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t)
  {
    others.emplace_back(work);
  }
  work();
  for (std::thread& thread : others)
  {
    thread.join();
  }
}

std::vector<RunResult> runCampaign(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                                   const CampaignOptions& options)
{
  std::vector<RunResult> results(static_cast<std::size_t>(std::max(options.runs, 0)));
  inParallel(options.runs, options.threads, [&](int i) {
    const int run = options.first + i;
    const Scenario scenario =
        config.mode == 0 ? servoingScenario(run, options.seed) : standardScenario(run, options.seed);
    results[i] = runScenario(config, model, scenario, options.duration);
    results[i].settlingFloor = settlingFloor(config, model, scenario);
  });
  return results;
}

Summary summarise(const std::vector<RunResult>& runs)
{
  Summary summary;
  summary.runs = static_cast<int>(runs.size());
  std::vector<double> settling;
  std::vector<double> rms[4], variation[4], settledCommand[4], reversals;
  std::vector<ThrusterUse> thrusters;
  for (const RunResult& r : runs)
  {
    if (r.thrusters)
    {
      thrusters.push_back(*r.thrusters);
    }
    if (r.settled)
    {
      settling.push_back(r.settlingTime);
    }
    for (int i = 0; i < 4; ++i)
    {
      rms[i].push_back(r.rms[i]);
      variation[i].push_back(r.variationPerSecond[i]);
      if (r.settled)
      {
        settledCommand[i].push_back(r.settledCommand[i]);
      }
    }
    reversals.push_back(r.reversalsPerSecond);
  }
  summary.settled = static_cast<int>(settling.size());
  std::sort(settling.begin(), settling.end());
  const auto percentile = [&](double share) -> std::optional<double> {
    const std::size_t rank = quarn::dev::nearestRank(runs.size(), share);
    if (rank == 0 || rank > settling.size())
    {
      return std::nullopt;
    }
    return settling[rank - 1];
  };
  summary.settlingP50 = percentile(0.5);
  summary.settlingP95 = percentile(0.95);
  for (int i = 0; i < 4; ++i)
  {
    summary.rmsMedian[i] = quarn::dev::median(rms[i]);
    summary.variationMedian[i] = quarn::dev::median(variation[i]);
    summary.settledCommandMedian[i] = quarn::dev::median(settledCommand[i]);
  }
  summary.reversalsMedian = quarn::dev::median(reversals);
  summariseOvershoot(runs, summary);
  summariseFloor(runs, summary);
  if (!thrusters.empty())
  {
    summary.thrusters = averageUse(thrusters);
  }
  return summary;
}

Scenario servoingScenario(int i, unsigned seed)
{
  const int c = i % SERVOING_CONDITIONS;
  const double direction = (c % 8) * M_PI / 4, radius = (c / 8) % 2 ? 3.0 : 1.0;
  Scenario s;
  s.run = i;
  s.dx = -radius * std::cos(direction);
  s.dy = -radius * std::sin(direction);
  s.current = (c / 16) % 2 == 0;
  s.seed = seed + static_cast<unsigned>(i);
  return s;
}

RunResult runServoingScenario(const quarn::dev::DeviceConfig& config, const VehicleModelConfig& model,
                              const Scenario& scenario, double duration, std::vector<TracePoint>* trace)
{
  const Pose& start = SERVOING_START;
  VehicleModel vehicle(inWater(model, scenario), start, scenario.seed);
  detail::CameraFeed camera(model, scenario.seed);
  ServoingNode node(config, start.x - scenario.dx, start.y - scenario.dy, start.z, camera.periodMs());
  RunMetrics metrics(duration);
  long navK = 0;
  // Events in time order; at equal times navigation comes first, then the camera sees, then it delivers.
  for (;;)
  {
    const double navT = static_cast<double>(navK) / model.navRate;
    const double seeT = camera.nextSeen();
    const double t = std::min({ navT, seeT, camera.nextDue() });
    if (t > duration + 1e-9)
    {
      break;
    }
    vehicle.advance(t);
    if (navT == t)
    {
      node.navigate(vehicle.navigationAt(t));
      ++navK;
    }
    else if (seeT == t)
    {
      camera.see(t, node.target(vehicle.pose()));
    }
    else  // t is the least of the three exactly: neither navT nor seeT, so a view is due now
    {
      node.correct(camera.deliver(), t, vehicle, metrics, trace);
    }
  }
  return resultOf(metrics, scenario, vehicle);
}

}  // namespace quarn::sim
