// hover_lock_tune tune: the gains that hold a vehicle model best, searched offline under a smoothness limit and
// written into a copy of the base configuration, with the campaign's scores of the base and the tuned gains side by
// side.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/program_options.hpp>

#include <quarn_sim/campaign.h>
#include <quarn_sim/documents.h>
#include <quarn_sim/tuning.h>
#include <quarn_xml/XmlParamDoc.h>

#include "subcommands.h"

namespace po = boost::program_options;

namespace quarn::sim
{
namespace
{

// Formats value in fixed point with precision decimals and appends unit, e.g. text(1.23456, 2, "
// s") gives "1.23 s".
std::string text(double value, int precision, const char* unit = "")
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(precision) << value << unit;
  return out.str();
}

// An empty value prints as "-"; any other prints with one decimal and " s".
std::string seconds(const std::optional<double>& value)
{
  return value ? text(*value, 1, " s") : "-";
}

// Gains hold three entries per axis in the order p, i, d, so axis 1 reads entries 3, 4 and 5, each
// with three decimals.
std::string gainText(const Gains& gains, int axis)
{
  return text(gains[3 * axis], 3) + " " + text(gains[3 * axis + 1], 3) + " " + text(gains[3 * axis + 2], 3);
}

// The name column is padded to 26 characters and the base column to 22, so the tuned column lines
// up. std::left stays set on std::cout, while setw applies only to the next output.
void row(const std::string& name, const std::string& base, const std::string& tuned)
{
  std::cout << "  " << std::left << std::setw(26) << name << std::setw(22) << base << tuned << "\n";
}

// Lists "settled / runs (variant)" per variant. The loop stops at the first variant with no runs,
// so a check that stopped at an earlier shortfall lists only the variants it ran.
std::string settledText(const VariantScores& scores)
{
  std::string line;
  for (std::size_t k = 0; k < scores.size() && scores[k].runs > 0; ++k)
  {
    line += (k ? ", " : "") + std::to_string(scores[k].settled) + " / " + std::to_string(scores[k].runs) + " (" +
            variantName(k) + ")";
  }
  return line;
}

// What the written gains had to pass: the reversal limit on the model, and settle at least as many runs as the
// base on the model and each variant.
void printChecks(const Choice& choice)
{
  std::cout << "  base settles       " << settledText(choice.baseScores) << ", "
            << text(choice.baseScores[0].reversalsMedian, 2) << " reversals per second\n";
  for (const Check& check : choice.checks)
  {
    // A share of exactly 1.0 is the searched gains unblended; smaller shares are back-offs toward
    // the base. A failing check prints its shortfall text instead of ": passes".
    std::cout << "  " << std::left << std::setw(19)
              << (check.share == 1.0 ? "searched gains" : "back-off " + text(check.share, 2))
              << settledText(check.scores) << (check.passed ? ": passes" : ": " + check.shortfall) << "\n";
  }
}

std::string perAxisText(const Axes& values, int precision)
{
  std::string line;
  // A NaN entry, meaning that axis has no value, prints as "-" rather than "nan".
  for (int i = 0; i < 4; ++i)
  {
    line += (i ? " " : "") + (std::isnan(values[i]) ? std::string("-") : text(values[i], precision));
  }
  return line;
}

// The campaign's scores of the base and the written gains side by side, on the model and on each variant.
void printScores(const VariantScores& base, const VariantScores& tuned)
{
  const char* const axes[] = { "x", "y", "depth", "heading" };
  const char* const units[] = { " m", " m", " m", " rad" };
  // Prints one block per variant, starting with the model itself, where base and tuned share the
  // same index k.
  for (std::size_t k = 0; k < base.size(); ++k)
  {
    const Summary& b = base[k];
    const Summary& t = tuned[k];
    std::cout << "\n";
    row(variantName(k), "BASE", "TUNED");
    row("settled", std::to_string(b.settled) + " / " + std::to_string(b.runs),
        std::to_string(t.settled) + " / " + std::to_string(t.runs));
    row("settling time, median", seconds(b.settlingP50), seconds(t.settlingP50));
    row("settling time, 95th pct", seconds(b.settlingP95), seconds(t.settlingP95));
    for (int i = 0; i < 4; ++i)
    {
      row(std::string("RMS error, median ") + axes[i], text(b.rmsMedian[i], 3, units[i]),
          text(t.rmsMedian[i], 3, units[i]));
    }
    row("reversals per second", text(b.reversalsMedian, 2), text(t.reversalsMedian, 2));
    row("variation /s x y z yaw", perAxisText(b.variationMedian, 2), perAxisText(t.variationMedian, 2));
    row("settled command x y z yaw", perAxisText(b.settledCommandMedian, 1), perAxisText(t.settledCommandMedian, 1));
  }
}

/// What the command line asks for.
struct TuneCommand
{
  TuneOptions search;
  CampaignOptions campaign;
  std::string modelPath, basePath, output;
};

// Fills command from the command line; the status to exit with when tune is to stop here.
std::optional<int> parseTuneCommand(int argc, char** argv, TuneCommand& command)
{
  // The options bind straight into command, so parsing fills it in place. The defaults shown in
  // the help are the TuneOptions defaults.
  TuneOptions& search = command.search;
  CampaignOptions& campaign = command.campaign;
  po::options_description named("Options");
  named.add_options()("help,h", "show this help and exit")("config", po::value(&command.basePath),
                                                           "base configuration")("output,o", po::value(&command.output),
                                                                                 "tuned configuration to write")(
      "max-reversals", po::value(&search.maxReversals)->default_value(search.maxReversals),
      "median command reversals per second (four axes together) the gains may cause on the model, > 0")(
      "evaluations", po::value(&search.evaluations)->default_value(search.evaluations), "cost evaluations")(
      "scenarios", po::value(&search.scenarios)->default_value(search.scenarios), "search scenarios per model")(
      "search-duration", po::value(&search.duration)->default_value(search.duration), "seconds per search run");
  // Adds the shared campaign options, which size the checking campaign rather than the search.
  addCampaignOptions(named, campaign);
  po::options_description hidden;
  // MODEL.xml is hidden, so it is filled only through the "model" positional entry passed to
  // parseCommandLine.
  hidden.add_options()("model", po::value(&command.modelPath));

  const auto usage = [&](std::ostream& out) {
    out << "Usage: hover_lock_tune tune MODEL.xml --config BASE.xml -o TUNED.xml [options]\n\n"
           "Searches the twelve gains (proportional, integral, derivative of x, y, z, yaw) and the four derivative\n"
           "filter time constants that hold the vehicle of MODEL.xml best over a spread of the campaign's scenarios\n"
           "of BASE's mode (in mode 0 those of x and y alone), on the model and on the model with its time\n"
           "constants and delay 30% smaller and larger (NLopt COBYLA and AUGLAG, deterministic for a seed), under two\n"
           "constraints: at most --max-reversals command reversals per second on the model (median run), and as\n"
           "many settled runs as the base on the model and each variant. Checks the gains on the whole campaign,\n"
           "backing off toward the base until they meet both (the base's own gains when none do). Writes\n"
           "TUNED.xml: a copy of BASE.xml (comments and layout kept; a new filter item goes after its axis's gains)\n"
           "with the new values and a comment on what they were tuned on. Prints the campaign's\n"
           "scores of BASE and TUNED side by side.\n"
           "--runs, --first and --duration size the campaign that checks and scores the gains; --seed and --threads\n"
           "serve the search too.\n"
           "Exit status 0 when it wrote TUNED.xml, 1 for a wrong command line, 2 when a document cannot be\n"
           "read or written, 3 (and no TUNED.xml) when no gains meet the constraints, naming the one not met.\n\n"
        << named;
  };
  if (const std::optional<int> stop = parseCommandLine(argc, argv, "tune", named, hidden, { "model" }, usage))
  {
    // Returns the optional unchanged: 0 after --help, 1 after a wrong command line.
    return stop;
  }
  // Rejects any zero or negative size. Written as !(x > 0 && isfinite(x)), the reversal test also
  // refuses NaN and infinity, which a plain x <= 0 would let through.
  if (command.modelPath.empty() || command.basePath.empty() || command.output.empty() || search.evaluations < 1 ||
      search.scenarios < 1 || search.duration <= 0 || !usableCampaign(campaign) ||
      !(search.maxReversals > 0 && std::isfinite(search.maxReversals)))
  {
    std::cerr << "hover_lock_tune tune: needs MODEL.xml, --config BASE.xml and -o TUNED.xml, positive sizes and a"
                 " positive --max-reversals\n\n";
    usage(std::cerr);
    return 1;
  }
  // The search takes its seed and thread count from the campaign options, so one --seed and one
  // --threads serve both, and a seed gives the same search every time.
  search.seed = campaign.seed;
  search.threads = campaign.threads;
  return std::nullopt;
}

// Only modes 0 and 1 can be tuned; the InputError makes tune exit with status 2 before any search
// runs.
void requireTunableMode(const quarn::dev::DeviceConfig& base, const std::string& path)
{
  if (base.mode != 0 && base.mode != 1)
  {
    throw InputError("configuration " + path + " has mode " + std::to_string(base.mode) +
                     ": tuning serves modes 1 and 0");
  }
}

// The search, with its progress on stderr (every evaluation on a terminal, every 20th in a log).
TuneResult runSearch(const quarn::dev::DeviceConfig& base, const quarn::sim::VehicleModelConfig& model,
                     TuneCommand& command)
{
  TuneOptions& search = command.search;
  // On a terminal each evaluation overwrites one line with "\r"; in a log every 20th evaluation
  // and the last one get a line each.
  const bool interactive = isatty(STDERR_FILENO);
  // The callback captures search by reference. That works because command outlives tuneGains,
  // which is the only caller of progress.
  search.progress = [&](int evaluation, double best) {
    if (interactive || evaluation % 20 == 0 || evaluation == search.evaluations)
    {
      // Search passes NaN as best until some point meets both constraints, so NaN prints as the
      // "limits not met yet" note.
      std::cerr << (interactive ? "\r" : "") << "  search: evaluation " << evaluation << " / " << search.evaluations
                << ", best cost " << (std::isnan(best) ? std::string("- (limits not met yet)") : text(best, 4))
                << (interactive ? "" : "\n") << std::flush;
    }
  };
  const auto started = std::chrono::steady_clock::now();
  const TuneResult result = tuneGains(base, model, search);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Ends the overwritten progress line on a terminal; in a log each line already ended with "\n".
  std::cerr << (interactive ? "\n" : "");
  // Costs are shares of the base's cost (Search::result sets baseCost to 1), so the line reads
  // e.g. "1.0000 -> 0.8123". A searched cost above 1 is worse than the base.
  std::cout << "hover_lock_tune tune: " << command.basePath << " on " << command.modelPath << "\n  search cost "
            << text(result.baseCost, 4) << " -> " << text(result.cost, 4) << " in " << result.evaluations
            << " evaluations, " << text(elapsed, 1, " s") << "\n";
  for (const std::string& unmet : result.unmet)
  {
    std::cout << "  no searched gains met: " << unmet << "\n";
  }
  std::cout << "\n";
  return result;
}

// The checks on the whole campaign and the scores of the base and the gains they chose.
Choice runChecks(const quarn::dev::DeviceConfig& base, const TuneResult& result,
                 const quarn::sim::VehicleModelConfig& model, const TuneCommand& command)
{
  std::cout << "Checks on the campaign of " << command.campaign.runs << " runs of " << command.campaign.duration
            << " s (at most " << text(command.search.maxReversals, 2) << " reversals per second on the model):\n";
  // chooseGains tries the searched gains first, then blends them back toward the base, and stops
  // at the first candidate that passes.
  const Choice choice = chooseGains(base, result.gains, model, command.campaign, command.search.maxReversals);
  printChecks(choice);
  // When the base is kept, the tuned column repeats the base's scores. Otherwise the last check is
  // the one that passed, since chooseGains returns at the first pass.
  printScores(choice.baseScores, choice.kept ? choice.baseScores : choice.checks.back().scores);
  return choice;
}

void printGains(const quarn::dev::DeviceConfig& base, const quarn::dev::DeviceConfig& tuned)
{
  std::cout << "\n";
  const char* const axes[] = { "x", "y", "z", "yaw" };
  for (int axis = 0; axis < 4; ++axis)
  {
    // Prints the p, i and d gains of both configurations, one row per axis.
    row(std::string("gains ") + axes[axis] + " (p i d)", gainText(gainsOf(base), axis), gainText(gainsOf(tuned), axis));
  }
  // The four derivative filter time constants sit at entries FILTERS to FILTERS + 3 of Gains, one
  // per axis.
  const auto filters = [](const quarn::dev::DeviceConfig& config) {
    const Gains gains = gainsOf(config);
    return perAxisText({ gains[FILTERS], gains[FILTERS + 1], gains[FILTERS + 2], gains[FILTERS + 3] }, 2);
  };
  row("filters x y z yaw (s)", filters(base), filters(tuned));
}

// What the written gains were tuned on, for the comment above them.
std::string provenance(const TuneCommand& command, const Choice& choice)
{
  // The figures in the comment come from the model's own campaign (index 0). When the base was
  // kept, its scores stand in for the tuned ones.
  const Summary& base = choice.baseScores[0];
  const Summary& tuned = choice.kept ? base : choice.checks.back().scores[0];
  std::string line = " Gains " + std::string(choice.kept ? "kept" : "tuned") + " by hover_lock_tune on " +
                     command.modelPath + " (seed " + std::to_string(command.search.seed) + "), limits: at most " +
                     text(command.search.maxReversals, 2) +
                     " command reversals per second and as many settled runs as the base on the model and with its"
                     " lags x0.7 and x1.3.\n       On " +
                     std::to_string(tuned.runs) + " runs of " + text(command.campaign.duration, 0) +
                     " s on the model: " + std::to_string(tuned.settled) + " settled, median settling time " +
                     seconds(tuned.settlingP50) + ", " + text(tuned.reversalsMedian, 2) +
                     " reversals per second (base: " + std::to_string(base.settled) + ", " + seconds(base.settlingP50) +
                     ", " + text(base.reversalsMedian, 2) + "). ";
  // A comment may not hold "--", which a path can.
  for (std::string::size_type at = line.find("--"); at != std::string::npos; at = line.find("--", at))
  {
    // The search resumes at the same position, so longer runs of dashes are split too: "---"
    // becomes "- --" and then "- - -".
    line.replace(at, 2, "- -");
  }
  return line;
}

// The derivative filters tuned into document: an item the base has changes its value, a new one goes after its
// axis's gains.
void writeFilters(quarn::xml::XmlParamDoc& document, const std::string& root, const quarn::dev::DeviceConfig& base,
                  const quarn::dev::DeviceConfig& tuned)
{
  for (int axis = 0; axis < 4; ++axis)
  {
    const double value = tuned.axes[axis].derivativeFilter;
    // An unchanged filter is skipped, so its item keeps the base's text, and an axis without the
    // item gets none added.
    if (value == base.axes[axis].derivativeFilter)
    {
      continue;
    }
    const std::string suffix = quarn::dev::AXIS_SUFFIXES[axis];
    if (quarn::dev::hasElement(document, root + "pid_filter_" + suffix))
    {
      document.setItemValue(root + "pid_filter_" + suffix, numberText(value));
    }
    else
    {
      // A filter item the base lacks is inserted after that axis's pid_config_ item, keeping an
      // axis's items together in the document.
      document.insertItemAfter(root + "pid_config_" + suffix, "pid_filter_" + suffix,
                               quarn::xml::XmlParamDoc::REAL_TYPE, numberText(value));
    }
  }
}

// A copy of the base document with the items tuned changes, and the comment above the gains.
void writeTuned(const TuneCommand& command, const quarn::dev::DeviceConfig& base, const quarn::dev::DeviceConfig& tuned,
                const std::string& comment)
{
  try
  {
    quarn::xml::XmlParamDoc document;
    document.loadXmlString(readTextFile(command.basePath));
    const std::string root = document.getRootTagName() + "/";
    // Only configuration items bound to an Eigen::VectorXd member are compared and rewritten, and
    // only when their values differ from the base's. The filters live in axes[] and are written
    // separately below.
    for (const quarn::dev::ConfigItem& item : quarn::dev::CONFIG_ITEMS)
    {
      const auto* member = std::get_if<Eigen::VectorXd quarn::dev::DeviceConfig::*>(&item.member);
      if (member && tuned.*(*member) != base.*(*member))
      {
        const Eigen::VectorXd& values = tuned.*(*member);
        document.setItemValue(root + item.name, numbersText({ values.data(), values.data() + values.size() }));
      }
    }
    writeFilters(document, root, base, tuned);
    // The provenance comment goes above the first configuration item, which places it above the
    // gains.
    document.insertComment(root + quarn::dev::CONFIG_ITEMS[0].name, comment);
    document.saveToFile(command.output);
  }
  catch (const std::runtime_error& e)
  {
    // Every std::runtime_error from loading, editing or saving becomes an InputError naming the
    // output, which tune turns into exit status 2. InputError derives from std::runtime_error, so
    // an unreadable base is reported this way too.
    throw InputError(std::string("cannot write ") + command.output + ": " + e.what());
  }
}

}  // namespace

int tune(int argc, char** argv)
{
  TuneCommand command;
  if (const std::optional<int> stop = parseTuneCommand(argc, argv, command))
  {
    return *stop;
  }
  try
  {
    // The documents are read and the mode checked before the search, so a bad input stops the tool
    // before any simulation runs.
    const quarn::sim::VehicleModelConfig model = readModelFile(command.modelPath);
    const quarn::dev::DeviceConfig base = readConfigFile(command.basePath);
    requireTunableMode(base, command.basePath);
    const TuneResult result = runSearch(base, model, command);
    const Choice choice = runChecks(base, result, model, command);
    // When the base is kept, choice.gains are the base's own, so tuned equals base and printGains
    // shows both columns alike.
    const quarn::dev::DeviceConfig tuned = withGains(base, choice.gains);
    printGains(base, tuned);
    // shortfall is set only when no candidate passed. It then holds the base's own reversal
    // shortfall, since the base always settles as many runs as itself. When the base meets the
    // reversal limit, it is written back unchanged with kept set.
    if (!choice.shortfall.empty())
    {
      std::cout << "\nNo gains meet the limits: the base's own fall short, " << choice.shortfall
                << ". Wrote nothing.\n";
      return 3;
    }
    // Writing comes last, so status 3 and every failure before this point leave no TUNED.xml
    // behind.
    writeTuned(command, base, tuned, provenance(command, choice));
    std::cout << (choice.kept ? "\nNo candidate meets the limits where the base does: wrote the base gains to "
                              : "\nWrote ")
              << command.output << "\n";
  }
  catch (const InputError& e)
  {
    std::cerr << "hover_lock_tune tune: " << e.what() << "\n";
    return 2;
  }
  // Reached only after TUNED.xml was written, whether with tuned gains or with the base's own.
  return 0;
}

}  // namespace quarn::sim
