/*
 * Builds, checks and runs a four-axis vehicle model (x, y, z, yaw). loadVehicleModel reads the
 * kind first, maps only the items that kind uses, then adds command_gain, thruster items and the
 * camera, and refuses the model with the first message modelFault finds. VehicleModel moves in
 * fixed STEP steps: each step takes the set-point due after the command delay, updates the
 * velocities by first-order lags or by the thrusters, adds current and gust drift and integrates
 * the pose. It keeps just enough past states for navigationAt to report the pose latencySteps_
 * steps old, with noise, so advance(time) must come before navigationAt(time).
 */
#include <quarn_sim/vehicle_model.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <quarn_dev/axis_options.h>

#include "model_rules.h"

namespace quarn::sim
{

// Items shared by both kinds; a thruster-driven model maps only these, leaving time_constant,
// delay and max_velocity unmapped.
void mapWaterAndNavigationItems(quarn::xml::XmlParamMapper<VehicleModelConfig>& mapper)
{
  mapper.mapItem("current", &VehicleModelConfig::current);
  mapper.mapItem("gust", &VehicleModelConfig::gust);
  mapper.mapItem("nav_rate", &VehicleModelConfig::navRate);
  mapper.mapItem("nav_latency", &VehicleModelConfig::navLatency);
  mapper.mapItem("nav_noise", &VehicleModelConfig::navNoise);
}

void mapItems(quarn::xml::XmlParamMapper<VehicleModelConfig>& mapper)
{
  mapper.mapItem("time_constant", &VehicleModelConfig::timeConstant);
  mapper.mapItem("delay", &VehicleModelConfig::delay);
  mapper.mapItem("max_velocity", &VehicleModelConfig::maxVelocity);
  mapWaterAndNavigationItems(mapper);
}

namespace
{

// Numbers separated by single spaces, for fault messages; e.g. (1, 1, 0, 1) gives "1 1 0 1".
std::string listed(const Eigen::VectorXd& v)
{
  std::ostringstream text;
  for (Eigen::Index i = 0; i < v.size(); ++i)
  {
    text << (i ? " " : "") << v[i];
  }
  return text.str();
}

// Whether v holds `size` finite numbers, each keeping rule.
template <typename Rule>
bool holds(const Eigen::VectorXd& v, Eigen::Index size, Rule rule)
{
  // A wrong length fails before any element is read, so rule never sees an index outside v.
  if (v.size() != size)
  {
    return false;
  }
  for (Eigen::Index i = 0; i < size; ++i)
  {
    if (!std::isfinite(v[i]) || !rule(i, v[i]))
    {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns an empty string for an acceptable model, otherwise the message of the first broken item:
// kind, then the vectors in table order, then delay, nav_rate and nav_latency, then the thrusters
// of a thruster-driven vehicle.
std::string modelFault(const VehicleModelConfig& model)
{
  if (model.kind != FIRST_ORDER_KIND && !model.thrusterDriven())
  {
    return std::string("kind must be \"") + FIRST_ORDER_KIND + "\" or \"" + THRUSTER_KIND + "\", got \"" + model.kind +
           "\"";
  }
  const auto any = [](Eigen::Index, double) { return true; };
  const auto nonNegative = [](Eigen::Index, double value) { return value >= 0; };
  const auto positive = [](Eigen::Index, double value) { return value > 0; };
  // gust is (sigma, correlation time): sigma 0 means no gust, but the correlation time must be
  // positive since it feeds lagDecay in the constructor.
  const auto gust = [](Eigen::Index i, double value) { return i == 0 ? value >= 0 : value > 0; };
  struct VectorRule
  {
    const char* item;
    const Eigen::VectorXd& value;
    bool firstOrderOnly;  // a thruster-driven vehicle has no such item
    bool kept;
    const char* rule;
  };
  const VectorRule vectors[] = {
    { "time_constant", model.timeConstant, true, holds(model.timeConstant, 4, nonNegative),
      "hold 4 finite numbers, each >= 0 (s)" },
    { "max_velocity", model.maxVelocity, true, holds(model.maxVelocity, 4, positive),
      "hold 4 finite numbers, each > 0 (m/s, m/s, m/s, rad/s)" },
    { "command_gain", model.commandGain, false, holds(model.commandGain, 4, positive),
      "hold 4 finite numbers, each > 0 (velocity per unit of set-point)" },
    { "current", model.current, false, holds(model.current, 3, any), "hold 3 finite numbers (m/s)" },
    { "gust", model.gust, false, holds(model.gust, 2, gust),
      "hold 2 finite numbers: sigma >= 0 (m/s) and correlation time > 0 (s)" },
    { "nav_noise", model.navNoise, false, holds(model.navNoise, 3, nonNegative),
      "hold 3 finite numbers, each >= 0 (m, m, rad)" },
  };
  for (const VectorRule& v : vectors)
  {
    // Items marked firstOrderOnly are skipped for a thruster-driven vehicle; e.g. max_velocity (1,
    // 1, 0, 1) on a first-order one yields "max_velocity must hold 4 finite numbers, each > 0
    // (...), got "1 1 0 1"".
    if (!v.kept && !(v.firstOrderOnly && model.thrusterDriven()))
    {
      return std::string(v.item) + " must " + v.rule + ", got \"" + listed(v.value) + "\"";
    }
  }
  const detail::RealRule reals[] = {
    { "delay", model.delay, model.delay >= 0, "be finite and >= 0 (s)" },
    { "nav_rate", model.navRate, model.navRate > 0 && model.navRate <= 1000, "be > 0 and <= 1000 (Hz)" },
    { "nav_latency", model.navLatency, model.navLatency >= 0, "be finite and >= 0 (s)" },
  };
  const std::string broken = detail::brokenReal(reals);
  if (!broken.empty())
  {
    return broken;
  }
  return model.thrusterDriven() ? thrusterFault(model.thrusters) : std::string();
}

VehicleModelConfig loadVehicleModel(const std::string& xmlText)
{
  quarn::xml::XmlParamDoc doc;
  doc.loadXmlString(xmlText);
  const std::string kindPath = doc.getRootTagName() + "/kind";
  VehicleModelConfig model;
  // Without a kind item the model is first-order.
  model.kind = doc.itemExists(kindPath) ? doc.getString(kindPath) : FIRST_ORDER_KIND;
  if (model.kind != FIRST_ORDER_KIND && !model.thrusterDriven())
  {
    throw std::runtime_error(modelFault(model));  // before the items, which depend on the kind
  }
  // Kept aside because mapper.data() below replaces the whole model, kind included.
  const std::string kind = model.kind;
  quarn::xml::XmlParamMapper<VehicleModelConfig> mapper;
  if (kind == THRUSTER_KIND)
  {
    mapWaterAndNavigationItems(mapper);
  }
  else
  {
    mapItems(mapper);
  }
  mapper.loadXmlString(xmlText);
  model = mapper.data();
  model.kind = kind;
  const std::string gainPath = doc.getRootTagName() + "/command_gain";
  // command_gain is read for both kinds; when absent it is (1, 1, 1, 1), so set-points pass
  // unscaled.
  model.commandGain =
      quarn::dev::hasElement(doc, gainPath) ? doc.getVector(gainPath) : Eigen::VectorXd(Eigen::Vector4d::Ones());
  if (kind == THRUSTER_KIND)
  {
    quarn::xml::XmlParamMapper<ThrusterVehicleConfig> thrusterMapper;
    mapThrusterItems(thrusterMapper);
    thrusterMapper.loadXmlString(xmlText);
    model.thrusters = thrusterMapper.data();
  }
  // Checked only once every item is in, since the rules depend on the kind and the thrusters; the
  // camera is read after the check.
  const std::string fault = modelFault(model);
  if (!fault.empty())
  {
    throw std::runtime_error(fault);
  }
  model.camera = readCamera(xmlText);
  return model;
}

VehicleModelConfig idealVehicle()
{
  // Follows at once (zero time constants), with a velocity limit of 1e6, no current, no gust and
  // exact navigation at 20 Hz; gust (0, 1) keeps the positive correlation time modelFault
  // requires.
  VehicleModelConfig model;
  model.timeConstant = Eigen::Vector4d::Zero();
  model.delay = 0;
  model.maxVelocity = Eigen::Vector4d::Constant(1e6);
  model.current = Eigen::Vector3d::Zero();
  model.gust = Eigen::Vector2d(0, 1);
  model.navRate = 20;
  model.navLatency = 0;
  model.navNoise = Eigen::Vector3d::Zero();
  return model;
}

// The configuration is checked before any other member uses it; the noise generator gets a seed
// different from the gust's, and latencySteps_ rounds down with a small margin so a latency of a
// whole number of steps is not lost to rounding error in the division.
VehicleModel::VehicleModel(const VehicleModelConfig& model, const Pose& start, unsigned seed)
  : model_(checked(model)),
    gustRandom_(seed),
    noiseRandom_(seed ^ 0x9e3779b9u),
    latencySteps_(static_cast<std::int64_t>(std::floor(model.navLatency / STEP + 1e-9)))
{
  // The first state is step 0 at the start pose with a value-initialized velocity; navigationAt
  // returns it for any time before the latency has passed.
  history_.push_back({ 0, start, {} });
  if (model_.thrusterDriven())
  {
    thrusters_.emplace(model_.thrusters);
  }
  // Decays are needed only by first-order steps.
  for (int i = 0; i < 4 && !thrusters_; ++i)
  {
    decay_[i] = lagDecay(model_.timeConstant[i], STEP);
  }
  gustDecay_ = lagDecay(model_.gust[1], STEP);
  // The gust starts from its stationary distribution: a run does not begin in calm water.
  for (double& g : gust_)
  {
    g = model_.gust[0] * gustNormal_(gustRandom_);
  }
}

// Throws invalid_argument, not the runtime_error of loadVehicleModel, and returns its argument so
// it can initialize model_.
const VehicleModelConfig& VehicleModel::checked(const VehicleModelConfig& model)
{
  // The vectors are indexed without checks on every step.
  const std::string fault = modelFault(model);
  if (!fault.empty())
  {
    throw std::invalid_argument(fault);
  }
  return model;
}

void VehicleModel::advance(double time)
{
  // A time a rounding error short of a step boundary still reaches it.
  const auto target = static_cast<std::int64_t>(std::floor(time / STEP + 1e-6));
  // A time at or before the current step does nothing: the model never goes back.
  while (steps_ < target)
  {
    step();
  }
}

Velocity VehicleModel::setPointAt(double time)
{
  // Times within a microsecond count as equal: commands given at a navigation time k / rate take effect on the
  // step that starts then, not one step later.
  constexpr double SAME = 1e-6;
  // pending_ is consumed from the front, so commands must be queued in time order; the last one
  // due becomes latest_.
  while (!pending_.empty() && pending_.front().time + model_.delay <= time + SAME)
  {
    latest_ = pending_.front();
    pending_.pop_front();
  }
  // A command older than COMMAND_TIMEOUT, once delayed, counts as lost and every axis falls to 0.
  const bool fresh = time - model_.delay - latest_.time <= COMMAND_TIMEOUT + SAME;
  const Velocity& v = latest_.command.velocity;
  const double components[4] = { v.x, v.y, v.z, v.yaw };
  double u[4];
  for (int i = 0; i < 4; ++i)
  {
    const bool given = fresh && latest_.command.active[i];
    const double asked = model_.commandGain[i] * components[i];
    // Inactive or stale axes get 0; the gain applies to both kinds, but only the first-order model
    // is limited by maxVelocity, e.g. gain 2 on 0.6 with a maximum of 1 asks 1.2 and gets
    // saturate(1.2, 1).
    u[i] = !given ? 0.0 : thrusters_ ? asked : quarn::algebra::saturate(asked, model_.maxVelocity[i]);
  }
  return { u[0], u[1], u[2], u[3] };
}

void VehicleModel::step()
{
  // The set-point is taken at the start of the step and kept in inForce_.
  inForce_ = setPointAt(time());
  const State& now = history_.back();
  const double u[4] = { inForce_.x, inForce_.y, inForce_.z, inForce_.yaw };
  const double before[4] = { now.velocity.x, now.velocity.y, now.velocity.z, now.velocity.yaw };
  double v[4] = { before[0], before[1], before[2], before[3] };
  if (thrusters_)
  {
    thrusters_->step(v, u, STEP);
  }
  for (int i = 0; i < 4 && !thrusters_; ++i)
  {
    v[i] = firstOrderStep(before[i], u[i], decay_[i]);
  }
  double drift[3];
  for (int i = 0; i < 3; ++i)
  {
    // With sigma 0 the gust stays at the 0 the constructor set and nothing is drawn from
    // gustRandom_.
    if (model_.gust[0] > 0)
    {
      gust_[i] = gustStep(gust_[i], model_.gust[0], gustDecay_, gustNormal_(gustRandom_));
    }
    drift[i] = model_.current[i] + gust_[i];
  }
  Pose p = now.pose;
  stepPose(p.x, p.y, p.z, p.yaw, v, drift, STEP);
  ++steps_;
  history_.push_back({ steps_, p, { v[0], v[1], v[2], v[3] } });
  // Keeps the states from steps_ - latencySteps_ on, the oldest navigationAt can ask for after
  // advance; e.g. latencySteps_ 2 at step 10 keeps steps 8, 9 and 10.
  while (history_.front().step < steps_ - latencySteps_)
  {
    history_.pop_front();
  }
}

NavigationSample VehicleModel::navigationAt(double time)
{
  const auto published = static_cast<std::int64_t>(std::floor(time / STEP + 1e-6));
  const std::int64_t wanted = published - latencySteps_;
  auto state = history_.begin();
  // Stops at the last kept state not after wanted; for wanted below the first kept step it stays
  // at the front.
  while (std::next(state) != history_.end() && std::next(state)->step <= wanted)
  {
    ++state;
  }
  // A zero sigma adds exactly 0 and draws nothing from noiseRandom_.
  const auto noise = [this](double sigma) { return sigma > 0 ? sigma * noiseNormal_(noiseRandom_) : 0.0; };
  NavigationSample sample;
  sample.stamp = static_cast<double>(wanted) * STEP;  // before 0 the vehicle rested at the start pose
  sample.pose.x = state->pose.x + noise(model_.navNoise[0]);
  // x and y share the first sigma, z takes the second and yaw the third.
  sample.pose.y = state->pose.y + noise(model_.navNoise[0]);
  sample.pose.z = state->pose.z + noise(model_.navNoise[1]);
  sample.pose.yaw = quarn::algebra::normalizeAngle(state->pose.yaw + noise(model_.navNoise[2]));
  sample.velocity = state->velocity;
  return sample;
}

}  // namespace quarn::sim
