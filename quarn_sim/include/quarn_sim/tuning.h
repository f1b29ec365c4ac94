#pragma once

// Offline tuning of hover_lock's twelve gains and four derivative filters on a vehicle model: a bounded
// derivative-free search under constraints (NLopt's COBYLA, then AUGLAG) over a robust campaign cost, and the check
// that decides which gains are written.
//
// Cost of one run, errors e_i normalised by their tolerances (0.1 m, 0.05 rad), D the run's length:
//   (1/D) sum_t (t/D) sum_i |e_i(t)| / tol_i dt          time-weighted absolute error: late errors weigh most
//   + SETTLING_WEIGHT * settling time / D, or UNSETTLED_PENALTY   slow or never settling
// The runs are a spread of scenarios of the standard set of the configuration's mode, as long as the campaign's, on the
// model and on the model with its time constants and delay scaled by 0.7 and 1.3. The search minimises the worst of the
// three models' mean run cost, each relative to the base gains' on that model: no variant pays for another's gain, so
// that the gains hold on a vehicle a little off its identification. A thruster-driven model's variants scale its masses
// and damping instead. A mode 0 configuration has its x and y tuned alone (searchedCoordinates). The search holds the
// gains to two constraints:
//   command reversals per second (four axes together) on the model <= TuneOptions::maxReversals: the search holds
//   the mean over its runs to it, which moves smoothly with the gains where the median of a dozen runs jumps; the
//   check holds the campaign's median run to it
//   runs settled >= the base's, on the model and on each variant
// Chattering set-points wear thrusters whatever they buy, so smoothness is a limit rather than a price.
//
// The search sees a sample of the campaign only. chooseGains checks its gains on the whole campaign and backs off
// toward the base until they meet both constraints there.
//
//   TuneOptions options;                                  // 12 scenarios of 60 s per model, 160 evaluations
//   TuneResult result = tuneGains(base, model, options);
//   Choice choice = chooseGains(base, result.gains, model, CampaignOptions(), options.maxReversals);
//   quarn::dev::DeviceConfig tuned = withGains(base, choice.gains);

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <quarn_dev/hover_lock_core.h>
#include <quarn_sim/campaign.h>
#include <quarn_sim/vehicle_model.h>

namespace quarn::sim
{

/// What the search tunes: proportional, integral and derivative gain of x, y, z and yaw, in that order, then the
/// time constant (s) of the derivative filter of x, y, z and yaw (0: unfiltered).
using Gains = std::array<double, 16>;
/// Index in Gains of the first derivative filter's time constant.
constexpr std::size_t FILTERS = 12;

/// Weight of a settled run's settling time over its length: what the campaign's median settling time scores.
constexpr double SETTLING_WEIGHT = 2.0;
/// Cost of a run that does not settle, above any settled run's settling term.
constexpr double UNSETTLED_PENALTY = 4.0;
/// Scales of the time constants and delay the search also scores on.
constexpr std::array<double, 3> MODEL_SCALES{ 1.0, 0.7, 1.3 };
/// "on the model", or "with lags x0.7" for the variant k of MODEL_SCALES.
std::string variantName(std::size_t k);
/// Search bounds: proportional gains (searched on a log scale), integral and derivative gains, derivative filter
/// time constants (s): a filter much slower than the vehicle's lag would leave it undamped.
constexpr double KP_MIN = 0.1, KP_MAX = 10.0, KI_MAX = 1.0, KD_MAX = 1.0, FILTER_MAX = 1.0;

/// Size of the search.
struct TuneOptions
{
  int scenarios = 12;     ///< scenarios of the standard set per model, spread over it
  double duration = 60;   ///< simulated seconds per search run
  unsigned seed = 1;      ///< noise seed of the search campaign
  int evaluations = 160;  ///< cost evaluations the search may spend
  int threads = 2;        ///< runs are spread over this many threads
  /// Median command reversals per second (four axes together) on the model the gains may cause, > 0.
  double maxReversals = 3;
  /// Called after every evaluation with its number and the best cost so far.
  std::function<void(int, double)> progress;
};

/// Outcome of a search.
struct TuneResult
{
  Gains gains{};                  ///< the best gains that met both constraints; the nearest to them when none did
  double baseCost = 0, cost = 0;  ///< search cost of the starting (1) and the found gains
  int evaluations = 0;            ///< evaluations the search spent
  /// The constraints no searched gains met, in words; empty when some gains met both.
  std::vector<std::string> unmet;
};

/// The gains and derivative filters of a configuration (extra entries of a gain vector are ignored).
Gains gainsOf(const quarn::dev::DeviceConfig& config);

/// config with gains in place of its first three entries per axis and its derivative filters; mode, desired pose,
/// limits and extra entries kept.
quarn::dev::DeviceConfig withGains(const quarn::dev::DeviceConfig& config, const Gains& gains);

/// Indices into Gains the search moves for a configuration of mode: all of them; in mode 0 those of x and y alone,
/// since servoing holds depth and heading at the references it took (with gains of mode 0's opposite sign, which
/// the search leaves as they are).
std::vector<std::size_t> searchedCoordinates(int mode);

/// model with its time constants and its delay multiplied by scale; a thruster-driven model with its masses and
/// damping multiplied instead (scaledThrusterVehicle).
quarn::sim::VehicleModelConfig scaledModel(const quarn::sim::VehicleModelConfig& model, double scale);

/// Cost of one run traced by runScenario (see the top of this header).
double runCost(const RunResult& run, const std::vector<TracePoint>& trace, double duration);

/// Mean run cost over the search scenarios on the model and on each variant, in MODEL_SCALES order.
using ModelCosts = std::array<double, MODEL_SCALES.size()>;

/// What the search sees of one configuration, over its scenarios on the model and each variant.
struct SearchScores
{
  ModelCosts costs{};                              ///< mean run cost, in MODEL_SCALES order
  std::array<int, MODEL_SCALES.size()> settled{};  ///< runs settled, in MODEL_SCALES order
  double reversals = 0;                            ///< mean reversals per second on the model itself
};

/// config's gains scored over the search scenarios on model and on each of its variants.
SearchScores searchScores(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                          const TuneOptions& options);

/// Mean run cost of config's gains over the search scenarios on model and on each of its variants.
inline ModelCosts searchCost(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                             const TuneOptions& options)
{
  return searchScores(config, model, options).costs;
}

/// Searches the gains of config (mode 1) that minimise the search cost on model under the reversal and settling
/// constraints, starting from config's own (clipped into the search bounds); config's own stand when nothing
/// beats them. Deterministic for given options.
TuneResult tuneGains(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                     const TuneOptions& options);

/// The campaign's summaries of one configuration on the model and on its variants, in MODEL_SCALES order.
using VariantScores = std::array<Summary, MODEL_SCALES.size()>;

/// Shares of the way from the base to the searched gains checked in turn, the searched gains themselves first.
constexpr std::array<double, 4> BACK_OFF_SHARES{ 1.0, 0.75, 0.5, 0.25 };

/// One candidate checked against the base.
struct Check
{
  double share = 0;       ///< of the way from the base to the searched gains, in the search's unit coordinates
  Gains gains{};          ///< the candidate
  VariantScores scores;   ///< its campaign on the model and each variant; none (0 runs) after the first that fell short
  bool passed = false;    ///< met the reversal limit and settled at least as many runs as the base everywhere
  std::string shortfall;  ///< what it fell short on, in words; empty when it passed
};

/// The gains to write and the checks that chose them.
struct Choice
{
  Gains gains{};              ///< the first passing candidate's, or the base's when none passed
  VariantScores baseScores;   ///< the base's campaign on the model and on each variant
  std::vector<Check> checks;  ///< in the order checked; only the last may have passed
  bool kept = true;           ///< no candidate passed: gains are the base's own
  /// Empty when the gains meet both constraints; else what the base itself falls short on (kept: none passed).
  std::string shortfall;
};

/// config's campaign on model and on each of its variants.
VariantScores scoreVariants(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                            const CampaignOptions& campaign);

/// Gains share of the way from base to searched in the search's unit coordinates (the base clipped into bounds);
/// what the search left as it was stays as in base.
Gains blendGains(const Gains& base, const Gains& searched, double share);

/// The searched gains, or the first of their blends toward config's (BACK_OFF_SHARES), that settle at least as
/// many of the campaign's runs as config's own on model and on each variant and whose median reversals per second
/// on the model are at most maxReversals, each rounded by roundedGains; config's own when none does. The search sees a
/// sample of the campaign only, so its gains may fall short on the whole.
Choice chooseGains(const quarn::dev::DeviceConfig& config, const Gains& searched,
                   const quarn::sim::VehicleModelConfig& model, const CampaignOptions& campaign,
                   double maxReversals = INFINITY);

/// gains rounded to digits significant digits, as a document shows them.
Gains roundedGains(const Gains& gains, int digits = 3);

namespace tuning
{

/// Search coordinates in [0, 1] of gains, and back.
std::vector<double> toUnit(const Gains& gains);
Gains fromUnit(const std::vector<double>& x);

}  // namespace tuning

}  // namespace quarn::sim
