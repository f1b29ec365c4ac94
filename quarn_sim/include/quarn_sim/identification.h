#ifndef QUARN_SIM_IDENTIFICATION_H
#define QUARN_SIM_IDENTIFICATION_H

// Identification of a vehicle model from a recording: the model's own equations of the per-axis lag behind the
// delayed, clamped set-points, fitted to the recorded velocities, and the water current to the pose changes
// (output error, nonlinear least squares); noise, gust and rates from what the fit leaves over.

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
  std::array<Estimate, 4> commandGain;       ///< velocity per unit of set-point
  Estimate delay;                            ///< s: set-point to effect
  std::array<Estimate, 3> current;           ///< m/s, world frame
  std::array<double, 4> delayCorrelation{};  ///< correlation of each time constant with the delay (-1 .. 1)
  std::array<double, 4>
      maxVelocity{};  ///< m/s, rad/s: fitted clamp, at most gain times the largest set-point: a lower bound
  std::array<double, 3> navNoise{};    ///< m (x and y), m (depth), rad (heading): white noise on the poses
  std::array<double, 2> gust{ 0, 1 };  ///< m/s and s: Gauss-Markov sigma and correlation time of the current
  double navRate = 0;                  ///< Hz: from the median interval between navigation messages
  double navLatency = 0;               ///< s: median of record time minus stamp, 0 without stamps
  std::array<double, 4> explained{};  ///< share (0..1) of the variance of the pose changes over WINDOW the fit explains
  bool fromVelocities = false;        ///< the recorded velocities took part; else poses alone
  std::array<bool, 4> fromBase{};     ///< lag, gain and clamp of the axis are the base model's: never commanded
};

/// A recording the model cannot be fitted to; the text says why.
struct IdentificationError : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

/// Axes a recording never moves: they cannot be identified.
struct NotExcited : IdentificationError
{
  using IdentificationError::IdentificationError;
};

/// Names of the four axes in output and messages.
constexpr std::array<const char*, 4> MODEL_AXES{ "x", "y", "z", "yaw" };

/// Fits the model to the recording. The lag, gain and clamp of an axis whose set-points never change by a tenth
/// are base's; without a base, throws NotExcited naming such axes. Throws IdentificationError when the set-points
/// of an axis and its motion have opposite signs.
Identification identifyModel(const Recording& recording, const VehicleModelConfig* base = nullptr);

/// What a model makes of a recording, simulated from its set-points alone (and its first velocity).
struct Validation
{
  /// One axis: the recorded and simulated velocity at each navigation time, or, without velocities, the pose
  /// change over each window of 1 s.
  struct Axis
  {
    std::vector<double> t, recorded, simulated;
    /// Share (at most 1) of the variance of the recorded series that the simulated one explains; none where the
    /// set-points never move the axis.
    std::optional<double> explained;
  };
  std::array<Axis, 4> axes;
  bool velocities = false;  ///< the series are velocities (else pose changes)
};

/// The model of kind first order simulated along recording.
Validation validateModel(const VehicleModelConfig& model, const Recording& recording);

/// The model document of the estimates.
quarn::sim::VehicleModelConfig modelOf(const Identification& id);
}  // namespace quarn::sim

#endif  // QUARN_SIM_IDENTIFICATION_H
