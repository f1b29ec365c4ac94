#include <quarn_sim/tuning.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <optional>
#include <sstream>

#include <nlopt.hpp>

namespace quarn::sim
{

std::string variantName(std::size_t k)
{
  std::ostringstream text;
  text << "with lags x" << MODEL_SCALES[k];
  return MODEL_SCALES[k] == 1.0 ? "on the model" : text.str();
}

std::vector<std::size_t> searchedCoordinates(int mode)
{
  if (mode == 0)
  {
    return { 0, 1, 2, 3, 4, 5, FILTERS, FILTERS + 1 };
  }
  std::vector<std::size_t> all(std::tuple_size_v<Gains>);
  std::iota(all.begin(), all.end(), 0);
  return all;
}

Gains roundedGains(const Gains& gains, int digits)
{
  Gains rounded;
  for (std::size_t k = 0; k < gains.size(); ++k)
  {
    const double scale = gains[k] == 0 ? 1 : std::pow(10.0, digits - 1 - std::floor(std::log10(std::abs(gains[k]))));
    rounded[k] = std::round(gains[k] * scale) / scale;
  }
  return rounded;
}

namespace tuning
{

namespace
{
/// value with precision decimals.
std::string fixed(double value, int precision)
{
  std::ostringstream text;
  text << std::fixed << std::setprecision(precision) << value;
  return text.str();
}

}  // namespace

std::vector<double> toUnit(const Gains& gains)
{
  std::vector<double> x(gains.size());
  for (int axis = 0; axis < 4; ++axis)
  {
    const double* g = &gains[3 * axis];
    x[3 * axis] = std::log(std::clamp(g[0], KP_MIN, KP_MAX) / KP_MIN) / std::log(KP_MAX / KP_MIN);
    x[3 * axis + 1] = std::clamp(g[1] / KI_MAX, 0.0, 1.0);
    x[3 * axis + 2] = std::clamp(g[2] / KD_MAX, 0.0, 1.0);
    x[FILTERS + axis] = std::clamp(gains[FILTERS + axis] / FILTER_MAX, 0.0, 1.0);
  }
  return x;
}

Gains fromUnit(const std::vector<double>& x)
{
  Gains gains;
  for (int axis = 0; axis < 4; ++axis)
  {
    gains[3 * axis] = KP_MIN * std::pow(KP_MAX / KP_MIN, x[3 * axis]);
    gains[3 * axis + 1] = KI_MAX * x[3 * axis + 1];
    gains[3 * axis + 2] = KD_MAX * x[3 * axis + 2];
    gains[FILTERS + axis] = FILTER_MAX * x[FILTERS + axis];
  }
  return gains;
}

namespace
{

/// Scenario k of count, spread over the standard set of mode: the strides 97 and 13 are prime to 256 and 32 and
/// walk every factor (direction, radius, heading, current, depth) through its values.
Scenario spreadScenario(int k, unsigned seed, int mode)
{
  if (mode == 0)
  {
    return servoingScenario((13 * k) % SERVOING_CONDITIONS, seed + static_cast<unsigned>(k));
  }
  return standardScenario((97 * k) % STANDARD_CONDITIONS, seed + static_cast<unsigned>(k));
}

}  // namespace

}  // namespace tuning

Gains gainsOf(const quarn::dev::DeviceConfig& config)
{
  Gains gains;
  const Eigen::VectorXd* axes[] = { &config.pidConfigX, &config.pidConfigY, &config.pidConfigZ, &config.pidConfigYaw };
  for (int axis = 0; axis < 4; ++axis)
  {
    for (int k = 0; k < 3; ++k)
    {
      gains[3 * axis + k] = (*axes[axis])[k];
    }
    gains[FILTERS + axis] = config.axes[axis].derivativeFilter;
  }
  return gains;
}

quarn::dev::DeviceConfig withGains(const quarn::dev::DeviceConfig& config, const Gains& gains)
{
  quarn::dev::DeviceConfig result = config;
  Eigen::VectorXd* axes[] = { &result.pidConfigX, &result.pidConfigY, &result.pidConfigZ, &result.pidConfigYaw };
  for (int axis = 0; axis < 4; ++axis)
  {
    for (int k = 0; k < 3; ++k)
    {
      (*axes[axis])[k] = gains[3 * axis + k];
    }
    result.axes[axis].derivativeFilter = gains[FILTERS + axis];
  }
  return result;
}

quarn::sim::VehicleModelConfig scaledModel(const quarn::sim::VehicleModelConfig& model, double scale)
{
  quarn::sim::VehicleModelConfig scaled = model;
  scaled.timeConstant *= scale;
  scaled.delay *= scale;
  scaled.thrusters = scaledThrusterVehicle(model.thrusters, scale);
  return scaled;
}

double runCost(const RunResult& run, const std::vector<TracePoint>& trace, double duration)
{
  const Axes tolerance{ POSITION_TOLERANCE, POSITION_TOLERANCE, POSITION_TOLERANCE, HEADING_TOLERANCE };
  double weighted = 0;
  for (std::size_t k = 1; k < trace.size(); ++k)
  {
    const double dt = trace[k].t - trace[k - 1].t;
    for (int i = 0; i < 4; ++i)
    {
      weighted += trace[k].t / duration * std::abs(trace[k].error[i]) / tolerance[i] * dt;
    }
  }
  return weighted / duration + (run.settled ? SETTLING_WEIGHT * run.settlingTime / duration : UNSETTLED_PENALTY);
}

SearchScores searchScores(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                          const TuneOptions& options)
{
  std::vector<quarn::sim::VehicleModelConfig> models;
  for (double scale : MODEL_SCALES)
  {
    models.push_back(scaledModel(model, scale));
  }
  const int jobs = options.scenarios * static_cast<int>(models.size());
  std::vector<double> costs(static_cast<std::size_t>(jobs));
  std::vector<RunResult> runs(static_cast<std::size_t>(jobs));
  inParallel(jobs, options.threads, [&](int j) {
    std::vector<TracePoint> trace;
    runs[j] =
        runScenario(config, models[j / options.scenarios],
                    tuning::spreadScenario(j % options.scenarios, options.seed, config.mode), options.duration, &trace);
    costs[j] = runCost(runs[j], trace, options.duration);
  });
  // Summed in job order, so the cost does not depend on the number of threads.
  SearchScores scores;
  for (int j = 0; j < jobs; ++j)
  {
    const int k = j / options.scenarios;
    scores.costs[k] += costs[j] / options.scenarios;
    scores.settled[k] += runs[j].settled;
    if (k == 0)
    {
      scores.reversals += runs[j].reversalsPerSecond / options.scenarios;
    }
  }
  return scores;
}

namespace tuning
{
namespace
{

/// One point of the search: its gains, cost and how far it is from each constraint (<= 0 where met, in shares of
/// the limit: reversals over the limit, settled runs short of the base's over the scenarios).
struct Point
{
  Gains gains{};
  double cost = 0;
  std::array<double, 1 + MODEL_SCALES.size()> excess{};  ///< reversals, then settled runs per model

  bool meetsReversals() const { return excess[0] <= 0; }
  bool meetsSettling() const { return *std::max_element(excess.begin() + 1, excess.end()) <= 0; }
  double worstExcess() const { return *std::max_element(excess.begin(), excess.end()); }
  /// Sum of the shortfalls: unlike the worst, it shows a step that trades one constraint for another.
  double totalShortfall() const
  {
    double total = 0;
    for (double e : excess)
    {
      total += std::max(e, 0.0);
    }
    return total;
  }
};

/// The state of a search: scores each point once, since NLopt asks for the objective and the constraints of a
/// point in separate calls, and keeps the best point that meets both constraints. The optimiser sees the unit
/// coordinates of the searched entries alone (searchedCoordinates); the others stay the base's.
class Search
{
public:
  Search(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
         const TuneOptions& options)
    : config_(config),
      model_(model),
      options_(options),
      base_(searchScores(config, model, options)),
      baseGains_(gainsOf(config)),
      searched_(searchedCoordinates(config.mode))
  {}

  /// Number of coordinates the optimiser moves.
  unsigned dimension() const { return static_cast<unsigned>(searched_.size()); }

  /// The optimiser's coordinates of the base's gains, clipped into the search bounds.
  std::vector<double> start() const
  {
    const std::vector<double> all = toUnit(baseGains_);
    std::vector<double> unit;
    for (std::size_t k : searched_)
    {
      unit.push_back(all[k]);
    }
    return unit;
  }

  /// The point at the optimiser's coordinates unit, scored on first sight.
  const Point& at(const std::vector<double>& unit)
  {
    if (unit != lastUnit_)
    {
      lastUnit_ = unit;
      last_ = score(gainsAt(unit));
      keep(last_);
      ++evaluations_;
      if (options_.progress)
      {
        options_.progress(evaluations_, best_ ? best_->cost : NAN);
      }
    }
    return last_;
  }

  /// The best point that met both constraints, or the nearest to them with the constraints no point met.
  TuneResult result() const
  {
    TuneResult result;
    result.baseCost = 1;
    result.evaluations = evaluations_;
    const Point& chosen = best_ ? *best_ : nearest_;
    result.gains = chosen.gains;
    result.cost = chosen.cost;
    if (!metReversals_)
    {
      result.unmet.push_back("reversals per second on the model at most " + fixed(options_.maxReversals, 2));
    }
    if (!metSettling_)
    {
      result.unmet.push_back("as many settled runs as the base on the model and both variants");
    }
    if (metReversals_ && metSettling_ && !best_)
    {
      result.unmet.push_back("both limits at once");
    }
    return result;
  }

private:
  Gains gainsAt(const std::vector<double>& unit) const
  {
    std::vector<double> all = toUnit(baseGains_);
    for (std::size_t i = 0; i < searched_.size(); ++i)
    {
      all[searched_[i]] = unit[i];
    }
    Gains gains = fromUnit(all);
    for (std::size_t k = 0; k < gains.size(); ++k)
    {
      const bool searched = std::find(searched_.begin(), searched_.end(), k) != searched_.end();
      gains[k] = searched ? gains[k] : baseGains_[k];
    }
    return gains;
  }

  Point score(const Gains& gains) const
  {
    const SearchScores scores = searchScores(withGains(config_, gains), model_, options_);
    Point point{ gains, 0, {} };
    point.excess[0] = (scores.reversals - options_.maxReversals) / options_.maxReversals;
    for (std::size_t k = 0; k < MODEL_SCALES.size(); ++k)
    {
      point.cost = std::max(point.cost, scores.costs[k] / base_.costs[k]);
      point.excess[k + 1] = static_cast<double>(base_.settled[k] - scores.settled[k]) / options_.scenarios;
    }
    return point;
  }

  void keep(const Point& point)
  {
    metReversals_ = metReversals_ || point.meetsReversals();
    metSettling_ = metSettling_ || point.meetsSettling();
    if (point.worstExcess() <= 0 && (!best_ || point.cost < best_->cost))
    {
      best_ = point;
    }
    if (evaluations_ == 0 || point.worstExcess() < nearest_.worstExcess())
    {
      nearest_ = point;
    }
  }

  const quarn::dev::DeviceConfig& config_;
  const quarn::sim::VehicleModelConfig& model_;
  const TuneOptions& options_;
  SearchScores base_;
  Gains baseGains_;
  std::vector<std::size_t> searched_;
  std::vector<double> lastUnit_;
  Point last_, nearest_;
  std::optional<Point> best_;
  bool metReversals_ = false, metSettling_ = false;
  int evaluations_ = 0;
};

/// A bounded NLopt optimiser in the search's unit coordinates, spending at most evaluations.
nlopt::opt unitOptimiser(nlopt::algorithm algorithm, unsigned dimension, int evaluations)
{
  nlopt::opt optimiser(algorithm, dimension);
  optimiser.set_lower_bounds(std::vector<double>(dimension, 0.0));
  optimiser.set_upper_bounds(std::vector<double>(dimension, 1.0));
  optimiser.set_maxeval(std::max(evaluations, 1));
  optimiser.set_xtol_abs(1e-3);
  return optimiser;
}

/// Runs optimiser from x, which it leaves at the best point it found.
void optimiseFrom(nlopt::opt& optimiser, std::vector<double>& x)
{
  double found = 0;
  try
  {
    optimiser.optimize(x, found);
  }
  catch (const nlopt::roundoff_limited&)
  {
    // The best point so far stands.
  }
}

/// Moves x to gains that meet both constraints, spending at most half the search's evaluations: from gains that
/// break them, the trade-off between cost and limits would spend them all before the limits are met.
void reachLimits(Search& search, std::vector<double>& x, int evaluations)
{
  // COBYLA's first model takes n + 1 points where BOBYQA's takes 2n + 1.
  nlopt::opt optimiser = unitOptimiser(nlopt::LN_COBYLA, search.dimension(), evaluations / 2);
  optimiser.set_initial_step(0.1);
  optimiser.set_stopval(0);
  optimiser.set_min_objective([](const std::vector<double>& unit, std::vector<double>&,
                                 void* data) { return static_cast<Search*>(data)->at(unit).totalShortfall(); },
                              &search);
  optimiseFrom(optimiser, x);
}

}  // namespace

}  // namespace tuning

TuneResult tuneGains(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                     const TuneOptions& options)
{
  tuning::Search search(config, model, options);
  std::vector<double> x = search.start();
  if (search.at(x).worstExcess() > 0)
  {
    tuning::reachLimits(search, x, options.evaluations);
  }
  nlopt::opt local(nlopt::LN_BOBYQA, search.dimension());
  local.set_initial_step(0.1);
  // Loose inner tolerances: the multipliers, which hold the search to the limits, update more often.
  local.set_xtol_abs(1e-2);
  local.set_ftol_rel(1e-2);
  nlopt::opt optimiser =
      tuning::unitOptimiser(nlopt::AUGLAG, search.dimension(), options.evaluations - search.result().evaluations);
  optimiser.set_local_optimizer(local);
  optimiser.set_min_objective([](const std::vector<double>& unit, std::vector<double>&,
                                 void* data) { return static_cast<tuning::Search*>(data)->at(unit).cost; },
                              &search);
  const auto constraints = [](unsigned m, double* excess, unsigned n, const double* unit, double*, void* data) {
    const tuning::Point& point = static_cast<tuning::Search*>(data)->at(std::vector<double>(unit, unit + n));
    std::copy(point.excess.begin(), point.excess.begin() + m, excess);
  };
  optimiser.add_inequality_mconstraint(constraints, &search, std::vector<double>(1 + MODEL_SCALES.size(), 0.0));
  if (search.result().evaluations < options.evaluations)
  {
    tuning::optimiseFrom(optimiser, x);
  }
  return search.result();
}

VariantScores scoreVariants(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                            const CampaignOptions& campaign)
{
  VariantScores scores;
  for (std::size_t k = 0; k < MODEL_SCALES.size(); ++k)
  {
    scores[k] = summarise(runCampaign(config, scaledModel(model, MODEL_SCALES[k]), campaign));
  }
  return scores;
}

Gains blendGains(const Gains& base, const Gains& searched, double share)
{
  std::vector<double> x = tuning::toUnit(base);
  const std::vector<double> to = tuning::toUnit(searched);
  for (std::size_t k = 0; k < x.size(); ++k)
  {
    x[k] += share * (to[k] - x[k]);
  }
  Gains blend = tuning::fromUnit(x);
  for (std::size_t k = 0; k < blend.size(); ++k)
  {
    blend[k] = searched[k] == base[k] ? base[k] : blend[k];
  }
  return blend;
}

namespace tuning
{
namespace
{

/// What scores, the campaign on the model or variant k, falls short on against the base's and the reversal limit;
/// empty when nothing.
std::string shortfallOf(std::size_t k, const Summary& scores, const Summary& base, double maxReversals)
{
  if (k == 0 && scores.reversalsMedian > maxReversals)
  {
    return "median " + fixed(scores.reversalsMedian, 2) + " reversals per second on the model, above " +
           fixed(maxReversals, 2);
  }
  if (scores.settled < base.settled)
  {
    return "settles " + std::to_string(scores.settled) + " runs " + variantName(k) + " against the base's " +
           std::to_string(base.settled);
  }
  return "";
}

}  // namespace

}  // namespace tuning

Choice chooseGains(const quarn::dev::DeviceConfig& config, const Gains& searched,
                   const quarn::sim::VehicleModelConfig& model, const CampaignOptions& campaign, double maxReversals)
{
  Choice choice;
  choice.gains = gainsOf(config);
  choice.baseScores = scoreVariants(config, model, campaign);
  for (double share : BACK_OFF_SHARES)
  {
    // Checked as the document will show them.
    Check check{ share, roundedGains(blendGains(choice.gains, searched, share)), {}, true, "" };
    // A candidate is out at its first shortfall: the other campaigns would not change that.
    for (std::size_t k = 0; k < MODEL_SCALES.size() && check.passed; ++k)
    {
      check.scores[k] =
          summarise(runCampaign(withGains(config, check.gains), scaledModel(model, MODEL_SCALES[k]), campaign));
      check.shortfall = tuning::shortfallOf(k, check.scores[k], choice.baseScores[k], maxReversals);
      check.passed = check.shortfall.empty();
    }
    choice.checks.push_back(check);
    if (check.passed)
    {
      choice.gains = check.gains;
      choice.kept = false;
      return choice;
    }
  }
  choice.shortfall = tuning::shortfallOf(0, choice.baseScores[0], choice.baseScores[0], maxReversals);
  return choice;
}

}  // namespace quarn::sim
