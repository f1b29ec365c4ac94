#pragma once

// A thruster-driven rigid body in four degrees of freedom (surge, sway, heave, yaw; roll and pitch held by the
// vehicle's own stability), with the vehicle's own velocity controller between a set-point and its thrusters.
//
// Law, in the body frame (z along the world z axis, positive down) with v the velocity through the water:
//   M dv/dt + C(v) v + D(v) v - (W - B) e_z = tau,   tau = L f
// M = diag(m + X_udot, m + Y_vdot, m + Z_wdot, Izz + N_rdot); C(v) v = (-m22 v r, m11 u r, 0, (m22 - m11) u v);
// D(v) = linear + quadratic |v| per axis; W - B the weight less the buoyancy; L the layout of eight thrusters
// (four horizontal vectored at an angle, four vertical). The controller is a PI on each axis's velocity with
// feed-forward of the modelled drag at the set-point; its force is allocated to the thrusters by the least-squares
// inverse of L and scaled down as a whole when a thruster would pass its limit (forward or reverse); each thruster
// follows its demand with a first-order lag.
//
//   ThrusterVehicle vehicle(loadVehicleModel(text).thrusters);  // text: a document of kind "thrusters"
//   double v[4] = { 0, 0, 0, 0 };
//   const double setPoint[4] = { 0.5, 0, 0, 0 };
//   vehicle.step(v, setPoint, 0.001);                      // v is the velocity 1 ms later

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include <quarn_xml/XmlParamMapper.h>

namespace quarn::sim
{

/// Number of thrusters: 0 to 3 horizontal, 4 to 7 vertical.
constexpr int THRUSTERS = 8;

/// The items of a document of kind "thrusters" that describe the vehicle itself. 4-vectors in the order surge,
/// sway, heave, yaw.
struct ThrusterVehicleConfig
{
  double mass = 0;                   ///< "mass" > 0 (kg)
  double displacedVolume = 0;        ///< "displaced_volume" >= 0 (m^3)
  double waterDensity = 0;           ///< "water_density" > 0 (kg/m^3)
  double gravity = 0;                ///< "gravity" > 0 (m/s^2)
  double yawInertia = 0;             ///< "yaw_inertia" > 0 (kg m^2)
  Eigen::VectorXd addedMass;         ///< "added_mass", 4 values >= 0 (kg, kg, kg, kg m^2)
  Eigen::VectorXd linearDamping;     ///< "linear_damping", 4 values >= 0 (N s/m; N m s/rad for yaw)
  Eigen::VectorXd quadraticDamping;  ///< "quadratic_damping", 4 values >= 0 (N s^2/m^2; N m s^2/rad^2 for yaw)
  double thrusterAngle = 0;          ///< "thruster_angle" in (0, pi/2) (rad): horizontal thrusters off the x axis
  double yawArm = 0;                 ///< "yaw_arm" > 0 (m): yaw moment of a horizontal thruster per newton
  double forwardThrust = 0;          ///< "forward_thrust" > 0 (N): most a thruster pushes forward
  double reverseThrust = 0;          ///< "reverse_thrust" > 0 (N): most a thruster pushes in reverse
  double thrusterTimeConstant = 0;   ///< "thruster_time_constant" >= 0 (s): first-order lag of a thruster
  Eigen::VectorXd velocityKp;        ///< "velocity_kp", 4 values >= 0 (N per m/s; N m per rad/s for yaw)
  Eigen::VectorXd velocityKi;        ///< "velocity_ki", 4 values >= 0 (N per m; N m per rad for yaw)
};

/// Registers the items of ThrusterVehicleConfig on mapper.
void mapThrusterItems(quarn::xml::XmlParamMapper<ThrusterVehicleConfig>& mapper);

/// Empty when vehicle keeps every rule of its items; otherwise "<item> must ..., got ..." for the first broken one.
std::string thrusterFault(const ThrusterVehicleConfig& vehicle);

/// The same vehicle with its masses, inertia and displaced volume (so its net buoyancy in proportion) and its
/// damping multiplied by scale.
ThrusterVehicleConfig scaledThrusterVehicle(const ThrusterVehicleConfig& vehicle, double scale);

/// What the thrusters did over a run.
struct ThrusterUse
{
  std::array<double, THRUSTERS> meanThrust{};  ///< mean |thrust| of each thruster (N)
  double saturatedShare = 0;                   ///< share of steps on which the demand was scaled down, in [0, 1]
  double reversalsPerSecond = 0;               ///< sign changes of the thrusters' demands, all eight, per second
};

/// The mean of each figure over the runs (all zero for none).
ThrusterUse averageUse(const std::vector<ThrusterUse>& runs);

/// The vehicle of a ThrusterVehicleConfig and its velocity controller; see the law at the top of this file.
class ThrusterVehicle
{
public:
  /// Thrusters idle, controller integrals zero. vehicle must keep thrusterFault's rules.
  explicit ThrusterVehicle(const ThrusterVehicleConfig& vehicle);

  /// Advances the velocity v (body frame, through the water; m/s, rad/s) by dt seconds under the set-point
  /// setPoint (same units).
  void step(double (&v)[4], const double (&setPoint)[4], double dt);

  /// Body force and moment (N, N, N, N m) the controller asks for at velocity v under setPoint, before allocation.
  std::array<double, 4> demand(const double (&v)[4], const double (&setPoint)[4]) const;
  /// Thrust of each thruster (N) for a body force and moment, scaled down as a whole so that none passes its limit;
  /// the factor applied (1 when none had to be) goes to scale.
  std::array<double, THRUSTERS> allocate(const std::array<double, 4>& force, double& scale) const;
  /// Body force and moment (N, N, N, N m) of the thrusts.
  std::array<double, 4> bodyForce(const std::array<double, THRUSTERS>& thrust) const;

  /// The thrust each thruster gives now (N).
  const std::array<double, THRUSTERS>& thrust() const { return thrust_; }
  /// What the thrusters did since construction.
  ThrusterUse use() const;

private:
  ThrusterVehicleConfig vehicle_;
  Eigen::Matrix<double, 4, THRUSTERS> layout_;
  Eigen::Matrix<double, THRUSTERS, 4> allocation_;
  double inertia_[4];
  double netWeight_;
  std::array<double, THRUSTERS> thrust_{}, lastSign_{}, absSum_{};
  double integral_[4] = { 0, 0, 0, 0 };
  std::int64_t steps_ = 0, saturated_ = 0, reversals_ = 0;
  double elapsed_ = 0;
};
}  // namespace quarn::sim
