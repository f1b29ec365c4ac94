/*
 * Simulates a vehicle driven by eight thrusters on four axes, in the order surge, sway, heave and
 * yaw. It also maps the vehicle's XML items, checks and scales its configuration, and averages
 * thruster use over runs. Each call to step runs the same pipeline. First, demand forms a per-axis
 * force from set-point drag plus a PI term on the velocity error. Next, allocate splits that force
 * over the thrusters and shrinks every thrust by one common factor to stay within limits. Then a
 * first-order lag smooths the thrust, bodyForce turns it back into axis forces, and an explicit
 * Euler step updates the velocity. The integrals, lagged thrusts and use counters persist between
 * steps, and use() reports their averages over every step so far.
 */
#include <quarn_sim/thruster_vehicle.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <Eigen/LU>

#include "model_rules.h"

namespace quarn::sim
{

void mapThrusterItems(quarn::xml::XmlParamMapper<ThrusterVehicleConfig>& mapper)
{
  mapper.mapItem("mass", &ThrusterVehicleConfig::mass);
  mapper.mapItem("displaced_volume", &ThrusterVehicleConfig::displacedVolume);
  mapper.mapItem("water_density", &ThrusterVehicleConfig::waterDensity);
  mapper.mapItem("gravity", &ThrusterVehicleConfig::gravity);
  mapper.mapItem("yaw_inertia", &ThrusterVehicleConfig::yawInertia);
  mapper.mapItem("added_mass", &ThrusterVehicleConfig::addedMass);
  mapper.mapItem("linear_damping", &ThrusterVehicleConfig::linearDamping);
  mapper.mapItem("quadratic_damping", &ThrusterVehicleConfig::quadraticDamping);
  mapper.mapItem("thruster_angle", &ThrusterVehicleConfig::thrusterAngle);
  mapper.mapItem("yaw_arm", &ThrusterVehicleConfig::yawArm);
  mapper.mapItem("forward_thrust", &ThrusterVehicleConfig::forwardThrust);
  mapper.mapItem("reverse_thrust", &ThrusterVehicleConfig::reverseThrust);
  mapper.mapItem("thruster_time_constant", &ThrusterVehicleConfig::thrusterTimeConstant);
  mapper.mapItem("velocity_kp", &ThrusterVehicleConfig::velocityKp);
  mapper.mapItem("velocity_ki", &ThrusterVehicleConfig::velocityKi);
}

namespace
{

// True only when v has exactly four entries, each finite and passing rule; the size is checked
// first, so a shorter vector is refused before any entry is read.
bool fourFinite(const Eigen::VectorXd& v, bool (*rule)(double))
{
  return v.size() == 4 && std::all_of(v.data(), v.data() + 4, [rule](double x) { return std::isfinite(x) && rule(x); });
}

}  // namespace

// Returns the first broken rule as a message, or an empty string when every rule holds; the scalar
// rules are all checked before any per-axis vector.
std::string thrusterFault(const ThrusterVehicleConfig& vehicle)
{
  const auto positive = [](double x) { return x > 0; };
  const auto nonNegative = [](double x) { return x >= 0; };
  // Each row holds the item name, its value, whether its rule holds and the rule's text; since
  // every comparison with NaN is false, a NaN fails every row here. The angle must lie strictly
  // inside (0, pi/2) and the arm must be positive, or the sway or yaw row of layout_ becomes all
  // zeros and the matrix inverted in the constructor is singular.
  const detail::RealRule reals[] = {
    { "mass", vehicle.mass, positive(vehicle.mass), "be > 0 (kg)" },
    { "displaced_volume", vehicle.displacedVolume, nonNegative(vehicle.displacedVolume), "be >= 0 (m^3)" },
    { "water_density", vehicle.waterDensity, positive(vehicle.waterDensity), "be > 0 (kg/m^3)" },
    { "gravity", vehicle.gravity, positive(vehicle.gravity), "be > 0 (m/s^2)" },
    { "yaw_inertia", vehicle.yawInertia, positive(vehicle.yawInertia), "be > 0 (kg m^2)" },
    { "thruster_angle", vehicle.thrusterAngle, vehicle.thrusterAngle > 0 && vehicle.thrusterAngle < M_PI / 2,
      "be > 0 and < pi/2 (rad) so that the horizontal thrusters reach both surge and sway" },
    { "yaw_arm", vehicle.yawArm, positive(vehicle.yawArm), "be > 0 (m) so that the thrusters can turn the vehicle" },
    { "forward_thrust", vehicle.forwardThrust, positive(vehicle.forwardThrust),
      "be > 0 (N): a thruster must be able to push" },
    { "reverse_thrust", vehicle.reverseThrust, positive(vehicle.reverseThrust),
      "be > 0 (N): a thruster must be able to push back" },
    { "thruster_time_constant", vehicle.thrusterTimeConstant, nonNegative(vehicle.thrusterTimeConstant),
      "be >= 0 (s)" },
  };
  const std::string broken = detail::brokenReal(reals);
  if (!broken.empty())
  {
    return broken;
  }
  // The reference avoids copying the vector; each row lives only for this call.
  struct VectorRule
  {
    const char* item;
    const Eigen::VectorXd& value;
  };
  const VectorRule vectors[] = {
    { "added_mass", vehicle.addedMass },
    { "linear_damping", vehicle.linearDamping },
    { "quadratic_damping", vehicle.quadraticDamping },
    { "velocity_kp", vehicle.velocityKp },
    { "velocity_ki", vehicle.velocityKi },
  };
  for (const VectorRule& v : vectors)
  {
    // NaN and infinity fail through isfinite in fourFinite, and negative entries fail this rule.
    if (!fourFinite(v.value, [](double x) { return x >= 0; }))
    {
      std::ostringstream got;
      // The value read is echoed in the message, so a vector of the wrong length shows how many
      // entries it had.
      got << v.value.transpose();
      return std::string(v.item) + " must hold 4 finite numbers, each >= 0 (surge, sway, heave, yaw), got \"" +
             got.str() + "\"";
    }
  }
  return std::string();
}

// Scales the mass-like and damping terms by one factor while keeping density, gravity, thruster
// geometry, limits and gains. For example, with scale 2, mass 10 kg becomes 20 kg and displaced
// volume 0.009 m^3 becomes 0.018 m^3, so the net weight (mass - rho*V)*g doubles as well.
ThrusterVehicleConfig scaledThrusterVehicle(const ThrusterVehicleConfig& vehicle, double scale)
{
  ThrusterVehicleConfig scaled = vehicle;
  scaled.mass *= scale;
  scaled.displacedVolume *= scale;
  scaled.yawInertia *= scale;
  scaled.addedMass *= scale;
  scaled.linearDamping *= scale;
  scaled.quadraticDamping *= scale;
  return scaled;
}

// Each run's values are divided by runs.size() before being summed; with no runs the loop never
// runs, so nothing is divided and a default-constructed ThrusterUse is returned.
ThrusterUse averageUse(const std::vector<ThrusterUse>& runs)
{
  ThrusterUse mean;
  for (const ThrusterUse& run : runs)
  {
    for (int j = 0; j < THRUSTERS; ++j)
    {
      mean.meanThrust[j] += run.meanThrust[j] / static_cast<double>(runs.size());
    }
    mean.saturatedShare += run.saturatedShare / static_cast<double>(runs.size());
    mean.reversalsPerSecond += run.reversalsPerSecond / static_cast<double>(runs.size());
  }
  return mean;
}

ThrusterVehicle::ThrusterVehicle(const ThrusterVehicleConfig& vehicle) : vehicle_(vehicle)
{
  const double c = std::cos(vehicle.thrusterAngle), s = std::sin(vehicle.thrusterAngle), a = vehicle.yawArm;
  // Columns: the force and moment of one newton of each thruster. The horizontal ones are mounted alternately,
  // so that a pure surge, sway or yaw runs two of them forward and two in reverse; likewise the vertical ones.
  layout_ << c, c, -c, -c, 0, 0, 0, 0,  //
      -s, s, -s, s, 0, 0, 0, 0,         //
      0, 0, 0, 0, -1, 1, 1, -1,         //
      -a, a, a, -a, 0, 0, 0, 0;
  // The rows of layout_ are mutually orthogonal, so layout_ * layout_^T is diag(4c^2, 4s^2, 4,
  // 4a^2). allocation_ is therefore the minimum-norm inverse that reproduces a requested force
  // exactly. For example, at 45 degrees a 100 N surge force asks 100/(4*0.707), about 35.4 N, of
  // each horizontal thruster.
  allocation_ = layout_.transpose() * (layout_ * layout_.transpose()).inverse();
  // Surge, sway and heave resist with the vehicle's mass and yaw with its yaw inertia; each axis
  // then adds its own added mass.
  const double masses[4] = { vehicle.mass, vehicle.mass, vehicle.mass, vehicle.yawInertia };
  for (int i = 0; i < 4; ++i)
  {
    inertia_[i] = masses[i] + vehicle.addedMass[i];
  }
  // A positive net weight means the vehicle is heavier than the water it displaces. For example,
  // with 10 kg, 1000 kg/m^3, 0.009 m^3 and 9.81 m/s^2 it is (10 - 9) * 9.81 = 9.81 N, applied
  // along +heave in step.
  netWeight_ = (vehicle.mass - vehicle.waterDensity * vehicle.displacedVolume) * vehicle.gravity;
}

// The force is the drag at the set point plus Kp times the velocity error plus the stored
// integral. For example, with set point 0.5, v 0.3, linear damping 10, quadratic damping 20, Kp 40
// and integral 0, this gives 5 + 5 + 8 = 18 N.
std::array<double, 4> ThrusterVehicle::demand(const double (&v)[4], const double (&setPoint)[4]) const
{
  std::array<double, 4> force;
  for (int i = 0; i < 4; ++i)
  {
    const double u = setPoint[i];
    const double drag = vehicle_.linearDamping[i] * u + vehicle_.quadraticDamping[i] * u * std::abs(u);
    force[i] = drag + vehicle_.velocityKp[i] * (u - v[i]) + integral_[i];
  }
  return force;
}

// Each thruster is checked against its forward limit when pushing and its reverse limit otherwise,
// and scale becomes the smallest limit/|wanted| ratio, capped at 1. Scaling all thrusts alike
// keeps the direction of the force. For example, wanting 60 N against a 40 N limit gives scale
// 2/3. The 1e-300 floor keeps an idle thruster from dividing by zero.
std::array<double, THRUSTERS> ThrusterVehicle::allocate(const std::array<double, 4>& force, double& scale) const
{
  const Eigen::Matrix<double, THRUSTERS, 1> wanted = allocation_ * Eigen::Map<const Eigen::Vector4d>(force.data());
  scale = 1;
  for (int j = 0; j < THRUSTERS; ++j)
  {
    const double limit = wanted[j] >= 0 ? vehicle_.forwardThrust : vehicle_.reverseThrust;
    scale = std::min(scale, limit / std::max(std::abs(wanted[j]), 1e-300));
  }
  std::array<double, THRUSTERS> thrust;
  for (int j = 0; j < THRUSTERS; ++j)
  {
    thrust[j] = wanted[j] * scale;
  }
  return thrust;
}

std::array<double, 4> ThrusterVehicle::bodyForce(const std::array<double, THRUSTERS>& thrust) const
{
  std::array<double, 4> force;
  Eigen::Map<Eigen::Vector4d>(force.data()) =
      layout_ * Eigen::Map<const Eigen::Matrix<double, THRUSTERS, 1>>(thrust.data());
  return force;
}

void ThrusterVehicle::step(double (&v)[4], const double (&setPoint)[4], double dt)
{
  double scale = 1;
  // demand uses the integrals as they stood before this step's update below.
  const std::array<double, THRUSTERS> wanted = allocate(demand(v, setPoint), scale);
  // The integrals hold still while the thrusters are at their limit: no wind-up.
  if (scale >= 1)
  {
    for (int i = 0; i < 4; ++i)
    {
      integral_[i] += vehicle_.velocityKi[i] * (setPoint[i] - v[i]) * dt;
    }
  }
  // keep is the fraction of the gap to the wanted thrust that remains after dt. For example, dt
  // 0.1 s and T 0.2 s give exp(-0.5), about 0.61. A time constant of zero gives keep 0, so the
  // thrust jumps straight to wanted.
  const double keep = vehicle_.thrusterTimeConstant > 0 ? std::exp(-dt / vehicle_.thrusterTimeConstant) : 0.0;
  for (int j = 0; j < THRUSTERS; ++j)
  {
    thrust_[j] = wanted[j] + (thrust_[j] - wanted[j]) * keep;
    // The lagged thrust, not the wanted one, is summed here for the mean in use().
    absSum_[j] += std::abs(thrust_[j]);
    // A zero wanted thrust neither counts as a reversal nor overwrites the last sign, so 10, 0,
    // -10 counts exactly one reversal.
    if (wanted[j] != 0)
    {
      reversals_ += lastSign_[j] * wanted[j] < 0;
      lastSign_[j] = wanted[j];
    }
  }
  // saturated_ counts the steps in which allocate had to shrink the thrusts.
  saturated_ += scale < 1;
  ++steps_;
  elapsed_ += dt;

  const std::array<double, 4> tau = bodyForce(thrust_);
  const double m11 = inertia_[0], m22 = inertia_[1];
  // These Coriolis terms couple surge, sway and yaw through the surge and sway inertias; heave has
  // none.
  const double coriolis[4] = { -m22 * v[1] * v[3], m11 * v[0] * v[3], 0, (m22 - m11) * v[0] * v[1] };
  const double weight[4] = { 0, 0, netWeight_, 0 };
  double next[4];
  for (int i = 0; i < 4; ++i)
  {
    const double drag = vehicle_.linearDamping[i] * v[i] + vehicle_.quadraticDamping[i] * v[i] * std::abs(v[i]);
    // Explicit Euler: the new velocity is v + (tau - Coriolis - drag + weight) / inertia * dt,
    // with drag taken at the current velocity.
    next[i] = v[i] + (tau[i] - coriolis[i] - drag + weight[i]) / inertia_[i] * dt;
  }
  // v is overwritten only after all four axes are computed, so every axis uses the old velocities
  // in its Coriolis term.
  std::copy(next, next + 4, v);
}

ThrusterUse ThrusterVehicle::use() const
{
  ThrusterUse use;
  // The step count is floored at 1 to avoid dividing by zero before the first step, and the rate
  // is 0 while no time has elapsed.
  const double steps = static_cast<double>(std::max<std::int64_t>(steps_, 1));
  for (int j = 0; j < THRUSTERS; ++j)
  {
    use.meanThrust[j] = absSum_[j] / steps;
  }
  use.saturatedShare = static_cast<double>(saturated_) / steps;
  use.reversalsPerSecond = elapsed_ > 0 ? static_cast<double>(reversals_) / elapsed_ : 0;
  return use;
}

}  // namespace quarn::sim
