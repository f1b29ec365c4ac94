#ifndef QUARN_SIM_IDENTIFICATION_H
#define QUARN_SIM_IDENTIFICATION_H

// Identification of a vehicle model from a recording: the model's own equations of the per-axis lag behind the
// delayed, clamped set-points, fitted to the recorded velocities, and the water current to the pose changes
// (output error, nonlinear least squares); noise, gust and rates from what the fit leaves over.

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include <quarn_sim/recording.h>
#include <quarn_sim/vehicle_model.h>

namespace quarn::sim
{

/// An estimate with its standard deviation (same unit); the deviation is infinite when the data cannot tell.
struct Estimate
{
  double value = 0;
  double sigma = std::numeric_limits<double>::infinity();
};

/// Every item of a vehicle model as a recording shows it, with the fit's uncertainties.
///
///   Identification id = identifyModel(readRecording("dive.bag", "navigator_data", "behavior_response"));
///   double tauX = id.timeConstant[0].value;
struct Identification
{
  std::array<Estimate, 4> timeConstant;      ///< s: body x, y, world z, yaw rate
  Estimate delay;                            ///< s: set-point to effect
  std::array<Estimate, 3> current;           ///< m/s, world frame
  std::array<double, 4> delayCorrelation{};  ///< correlation of each time constant with the delay (-1 .. 1)
  std::array<double, 4> maxVelocity{};       ///< m/s, rad/s: fitted clamp, at most the largest set-point: a lower bound
  std::array<double, 3> navNoise{};          ///< m (x and y), m (depth), rad (heading): white noise on the poses
  std::array<double, 2> gust{ 0, 1 };        ///< m/s and s: Gauss-Markov sigma and correlation time of the current
  double navRate = 0;                        ///< Hz: from the median interval between navigation messages
  double navLatency = 0;                     ///< s: median of record time minus stamp, 0 without stamps
  std::array<double, 4> explained{};  ///< share (0..1) of the variance of the pose changes over WINDOW the fit explains
  bool fromVelocities = false;        ///< the recorded velocities took part; else poses alone
};

/// Axes a recording never moves: they cannot be identified.
struct NotExcited : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

/// Names of the four axes in output and messages.
constexpr std::array<const char*, 4> MODEL_AXES{ "x", "y", "z", "yaw" };

/// Fits the model to the recording. Throws NotExcited naming the axes whose set-points never change by a tenth.
Identification identifyModel(const Recording& recording);

/// The model document of the estimates.
quarn::sim::VehicleModelConfig modelOf(const Identification& id);
}  // namespace quarn::sim

#endif  // QUARN_SIM_IDENTIFICATION_H
