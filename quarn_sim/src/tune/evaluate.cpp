// hover_lock_tune evaluate: the scenario campaign of a configuration on a vehicle model, as a table, a JSON file
// and a plot.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/program_options.hpp>

#include <quarn_sim/campaign.h>

#include "real_node.h"
#include "subcommands.h"

namespace po = boost::program_options;

namespace quarn::sim
{

// An empty optional becomes an empty Var, which Poco's JSON writer emits as null.
Poco::Dynamic::Var orNull(const std::optional<double>& value)
{
  return value ? Poco::Dynamic::Var(*value) : Poco::Dynamic::Var();
}

Poco::JSON::Object::Ptr perAxis(const Axes& values)
{
  // Passing true keeps insertion order, so the keys come out in AXIS_NAMES order.
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object(true);
  for (int i = 0; i < 4; ++i)
  {
    // NaN cannot be held in JSON, so it is written as null; for example, {0.1, NaN, 0.2, 0.05}
    // gives a null second axis.
    object->set(AXIS_NAMES[i], orNull(std::isnan(values[i]) ? std::nullopt : std::optional<double>(values[i])));
  }
  return object;
}

namespace
{

// The units are in axis order and are shared by the table and the plot data; the fourth axis is
// yaw, an angle.
const char* const AXIS_UNITS[] = { "m", "m", "m", "rad" };

Poco::JSON::Object::Ptr thrusterJson(const ThrusterUse& use)
{
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object(true);
  Poco::JSON::Array::Ptr mean = new Poco::JSON::Array;
  // One array entry per thruster, in thruster order.
  for (double thrust : use.meanThrust)
  {
    mean->add(thrust);
  }
  object->set("mean_abs_thrust", mean);
  object->set("saturated_share", use.saturatedShare);
  object->set("reversals_per_second", use.reversalsPerSecond);
  return object;
}

// Optional and NaN fields are written as null rather than left out; only "thrusters" is omitted,
// and only when the run carries no thruster use.
Poco::JSON::Object::Ptr runJson(const RunResult& r)
{
  Poco::JSON::Object::Ptr run = new Poco::JSON::Object(true);
  const Scenario& s = r.scenario;
  run->set("run", s.run);
  run->set("start_offset", perAxis({ s.dx, s.dy, s.dz, s.dyaw }));
  run->set("current", s.current);
  run->set("seed", s.seed);
  run->set("settled", r.settled);
  // Unsettled runs get a null settling_time, whatever settlingTime holds.
  run->set("settling_time", orNull(r.settled ? std::optional<double>(r.settlingTime) : std::nullopt));
  run->set("rms", perAxis(r.rms));
  run->set("final_error", perAxis(r.finalError));
  run->set("largest_command", perAxis(r.largestCommand));
  run->set("reversals_per_second", r.reversalsPerSecond);
  if (r.thrusters)
  {
    run->set("thrusters", thrusterJson(*r.thrusters));
  }
  run->set("variation_per_second", perAxis(r.variationPerSecond));
  run->set("largest_command_settled", perAxis(r.settledCommand));
  run->set("overshoot", perAxis(r.overshoot));
  run->set("overshoot_share", perAxis(r.overshootShare));
  run->set("settling_floor",
           orNull(std::isnan(r.settlingFloor) ? std::nullopt : std::optional<double>(r.settlingFloor)));
  return run;
}

Poco::JSON::Object::Ptr summaryJson(const Summary& s)
{
  Poco::JSON::Object::Ptr summary = new Poco::JSON::Object(true);
  summary->set("runs", s.runs);
  summary->set("settled", s.settled);
  // An absent percentile is written as null.
  summary->set("settling_p50", orNull(s.settlingP50));
  summary->set("settling_p95", orNull(s.settlingP95));
  summary->set("rms", perAxis(s.rmsMedian));
  if (s.thrusters)
  {
    summary->set("thrusters", thrusterJson(*s.thrusters));
  }
  summary->set("reversals_p50", s.reversalsMedian);
  summary->set("variation_p50", perAxis(s.variationMedian));
  summary->set("largest_command_settled_p50", perAxis(s.settledCommandMedian));
  summary->set("overshoot_p50", perAxis(s.overshootP50));
  summary->set("overshoot_p95", perAxis(s.overshootP95));
  summary->set("overshoot_share_p50", perAxis(s.overshootShareP50));
  summary->set("overshoot_share_p95", perAxis(s.overshootShareP95));
  summary->set("settling_floor_p50", orNull(s.floorP50));
  summary->set("settling_to_floor_p50", orNull(s.floorRatioP50));
  return summary;
}

// Gives one decimal and " s", for example 12.34 as "12.3 s", or "-" when absent.
std::string seconds(const std::optional<double>& value)
{
  std::ostringstream text;
  if (value)
  {
    text << std::fixed << std::setprecision(1) << *value << " s";
  }
  else
  {
    text << "-";
  }
  return text.str();
}

// Overshoot per axis as "0.12 m (4 %)"; "-" where no run counts.
std::string overshootText(double value, double share, const char* unit)
{
  std::ostringstream text;
  if (std::isnan(value))
  {
    text << "-";
  }
  else
  {
    text << std::fixed << std::setprecision(2) << value << " " << unit << " (" << std::setprecision(0) << 100 * share
         << " %)";
  }
  return text.str();
}

void printOvershoot(std::ostream& out, const Summary& s)
{
  // The minimum offsets quoted are those of the first axis (metres) and the fourth (radians).
  out << "  overshoot past the target, median / 95th percentile (runs starting at least " << OVERSHOOT_MIN_OFFSET[0]
      << " m or " << OVERSHOOT_MIN_OFFSET[3] << " rad off on the axis)\n   ";
  for (int i = 0; i < 4; ++i)
  {
    out << "  " << AXIS_NAMES[i] << " " << overshootText(s.overshootP50[i], s.overshootShareP50[i], AXIS_UNITS[i])
        << " / " << overshootText(s.overshootP95[i], s.overshootShareP95[i], AXIS_UNITS[i]);
  }
  out << "\n  settling floor     median " << seconds(s.floorP50)
      << " (full command until the lag lets the vehicle stop within the tolerance)";
  // The ratio line is printed only when the summary has one; std::fixed is still set by
  // printTable, so setprecision(1) means one decimal.
  if (s.floorRatioP50)
  {
    out << "; settling takes " << std::setprecision(1) << *s.floorRatioP50 << " times the floor (median)";
  }
  out << "\n";
}

// Stream flags persist across lines: std::fixed from the RMS line stays on, and each setprecision
// holds until the next. The variation values therefore print with the two decimals set for
// reversals, both with and without the thruster block.
void printTable(std::ostream& out, const std::vector<RunResult>& runs, const Summary& s)
{
  out << "  settled            " << s.settled << " / " << s.runs << " runs (every axis within " << POSITION_TOLERANCE
      << " m and " << HEADING_TOLERANCE << " rad, held " << HOLD << " s)\n";
  out << "  settling time      median " << seconds(s.settlingP50) << ", 95th percentile " << seconds(s.settlingP95)
      << "\n";
  out << "  RMS error (median, last " << RMS_WINDOW << " s)" << std::fixed;
  for (int i = 0; i < 4; ++i)
  {
    out << "   " << AXIS_NAMES[i] << " " << std::setprecision(3) << s.rmsMedian[i] << " " << AXIS_UNITS[i];
  }
  out << "\n  command reversals  " << std::setprecision(2) << s.reversalsMedian << " per second (median)\n";
  if (s.thrusters)
  {
    out << "  thrusters (mean over the runs)\n    mean |thrust|    " << std::setprecision(1);
    for (int j = 0; j < THRUSTERS; ++j)
    {
      out << (j ? " " : "") << s.thrusters->meanThrust[j];
    }
    out << " N (thrusters 1 to 8; 5 to 8 vertical)\n    saturated        " << 100 * s.thrusters->saturatedShare
        << " % of the steps\n    thrust reversals " << std::setprecision(2) << s.thrusters->reversalsPerSecond
        << " per second\n";
  }
  out << "  command variation (median, sum of |change| per second)";
  for (int i = 0; i < 4; ++i)
  {
    out << "   " << AXIS_NAMES[i] << " " << s.variationMedian[i];
  }
  out << "\n  largest command once settled (median of settled runs)";
  for (int i = 0; i < 4; ++i)
  {
    out << "   " << AXIS_NAMES[i] << " " << std::setprecision(1) << s.settledCommandMedian[i];
  }
  out << "\n";
  printOvershoot(out, s);
  int shown = 0;
  // At most five unsettled runs are listed, in run order; the header is printed only before the
  // first, while shown is still 0.
  for (std::size_t i = 0; i < runs.size() && shown < 5; ++i)
  {
    if (!runs[i].settled)
    {
      const Scenario& c = runs[i].scenario;
      out << (shown++ ? "" : "  not settled, e.g.:\n") << "    run " << c.run << ": start offset "
          << std::setprecision(2) << c.dx << ", " << c.dy << ", " << c.dz << " m, " << c.dyaw << " rad, "
          << (c.current ? "with" : "without") << " current, seed " << c.seed << "\n";
    }
  }
}

// The settling times and, per axis, the trace of the run with the largest RMS error, for the plot script.
Poco::JSON::Object::Ptr plotData(const quarn::dev::DeviceConfig& config, const quarn::sim::VehicleModelConfig& model,
                                 const std::vector<RunResult>& runs, double duration)
{
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object(true);
  Poco::JSON::Array::Ptr settling = new Poco::JSON::Array;
  // settling_times holds only the settled runs, while "runs" gives the total count.
  for (const RunResult& r : runs)
  {
    if (r.settled)
    {
      settling->add(r.settlingTime);
    }
  }
  data->set("settling_times", settling);
  data->set("runs", static_cast<int>(runs.size()));
  data->set("rms_window", RMS_WINDOW);
  Poco::JSON::Array::Ptr worst = new Poco::JSON::Array;
  for (int axis = 0; axis < 4; ++axis)
  {
    // A strict > keeps the earliest run on ties; index starts at 0, so runs must hold at least one
    // run.
    std::size_t index = 0;
    for (std::size_t i = 1; i < runs.size(); ++i)
    {
      index = runs[i].rms[axis] > runs[index].rms[axis] ? i : index;
    }
    std::vector<TracePoint> trace;
    // The chosen run's scenario is simulated again to record its trace, so the plot costs up to
    // four extra runs.
    runScenario(config, model, runs[index].scenario, duration, &trace);
    Poco::JSON::Array::Ptr t = new Poco::JSON::Array, error = new Poco::JSON::Array, command = new Poco::JSON::Array;
    for (const TracePoint& p : trace)
    {
      t->add(p.t);
      error->add(p.error[axis]);
      command->add(p.command[axis]);
    }
    Poco::JSON::Object::Ptr w = new Poco::JSON::Object(true);
    w->set("axis", AXIS_NAMES[axis]);
    w->set("unit", AXIS_UNITS[axis]);
    // The tolerance is in the axis's own unit: heading tolerance for yaw and position tolerance
    // for the others.
    w->set("tolerance", axis == 3 ? HEADING_TOLERANCE : POSITION_TOLERANCE);
    w->set("run", runs[index].scenario.run);
    w->set("rms", runs[index].rms[axis]);
    w->set("t", t);
    w->set("error", error);
    w->set("command", command);
    worst->add(w);
  }
  data->set("worst", worst);
  return data;
}

/// What the command line asks for.
struct EvaluateCommand
{
  CampaignOptions options;
  // An empty jsonPath or plotPath means that output is not written.
  std::string modelPath, configPath, jsonPath, plotPath;
  bool realNode = false;
  std::string hoverLock, vehicleSim;  ///< binaries of --real-node; empty: beside this tool's
};

// The path of a binary of the workspace beside this tool (in bin/, the nodes in lib/PACKAGE/).
std::string besideThisTool(const std::string& relative)
{
  // Resolves the running executable through /proc/self/exe, goes up out of its bin directory and
  // normalises the result. For example, W/bin/hover_lock_tune with "lib/quarn_dev/hover_lock"
  // gives W/lib/quarn_dev/hover_lock.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / relative).lexically_normal();
}

// Fills command from the command line; the status to exit with when evaluate is to stop here.
std::optional<int> parseEvaluateCommand(int argc, char** argv, EvaluateCommand& command)
{
  CampaignOptions& options = command.options;
  po::options_description named("Options");
  named.add_options()("help,h", "show this help and exit");
  addCampaignOptions(named, options);
  named.add_options()("json", po::value(&command.jsonPath), "write every run and a summary to FILE")(
      "plot", po::value(&command.plotPath),
      "draw the settling-time distribution and the worst run per axis to FILE.png")(
      "real-node", po::bool_switch(&command.realNode),
      "mode 1: run the scenarios through the built hover_lock and vehicle_sim in lockstep, each pair on a private "
      "master, and compare each run with the in-process one")(
      "hover-lock", po::value(&command.hoverLock), "hover_lock binary of --real-node (default: the workspace's)")(
      "vehicle-sim", po::value(&command.vehicleSim), "vehicle_sim binary of --real-node (default: the workspace's)");
  po::options_description hidden;
  // model and config are hidden, so they appear in usage only as MODEL.xml and CONFIG.xml and not
  // in the option list.
  hidden.add_options()("model", po::value(&command.modelPath))("config", po::value(&command.configPath));

  const auto usage = [&](std::ostream& out) {
    out << "Usage: hover_lock_tune evaluate MODEL.xml CONFIG.xml [options]\n\n"
           "Runs the configuration CONFIG.xml (hover_lock's own arithmetic, in-process) against the vehicle model\n"
           "MODEL.xml over the standard scenario set of its mode (1 or 0) and prints how many runs settled, the\n"
           "settling times, the RMS errors, the command reversals, each axis's command variation per second and\n"
           "its largest command once settled (on a thruster-driven model also the thrusters' use), the overshoot\n"
           "past the target per axis, and the settling floor: the soonest the vehicle could settle at full command\n"
           "(computed per axis from the model's lags, delay and set-point limits). With --real-node the runs go\n"
           "through the built hover_lock and vehicle_sim on simulated time instead, and each is compared with its\n"
           "in-process run. Exit status 0 when it ran, 1 for a wrong command line, 2 when a document cannot be\n"
           "read or is refused, 3 when a run through the real node failed.\n\n"
        << named;
  };
  // The status from parseCommandLine is passed through as is: 1 for a bad command line and 0 after
  // --help.
  if (const std::optional<int> stop =
          parseCommandLine(argc, argv, "evaluate", named, hidden, { "model", "config" }, usage))
  {
    return stop;
  }
  // The defaults are filled even without --real-node; only evaluateRealNode uses them.
  if (command.hoverLock.empty())
  {
    command.hoverLock = besideThisTool("lib/quarn_dev/hover_lock");
  }
  if (command.vehicleSim.empty())
  {
    command.vehicleSim = besideThisTool("lib/quarn_sim/vehicle_sim");
  }
  // Checked after parsing, because missing positional arguments are not a parse error.
  if (command.modelPath.empty() || command.configPath.empty() || !usableCampaign(options))
  {
    std::cerr << "hover_lock_tune evaluate: needs MODEL.xml and CONFIG.xml, at least one run, a positive duration"
                 " and at least one thread\n\n";
    usage(std::cerr);
    return 1;
  }
  return std::nullopt;
}

// The configuration at path, which the campaign can score; InputError otherwise.
quarn::dev::DeviceConfig readScoredConfig(const std::string& path)
{
  const quarn::dev::DeviceConfig config = readConfigFile(path);
  // Any mode other than 0 or 1 is refused as an InputError, which evaluate turns into exit status
  // 2.
  if (config.mode != 0 && config.mode != 1)
  {
    throw InputError("configuration " + path + " has mode " + std::to_string(config.mode) +
                     ": the campaign scores modes 1 (navigation-driven) and 0 (visual servoing)");
  }
  return config;
}

// The campaign, timed, and its table on stdout.
std::vector<RunResult> runAndPrint(const EvaluateCommand& command, const quarn::dev::DeviceConfig& config,
                                   const quarn::sim::VehicleModelConfig& model)
{
  const CampaignOptions& options = command.options;
  // steady_clock keeps wall-clock adjustments out of the reported duration.
  const auto started = std::chrono::steady_clock::now();
  const std::vector<RunResult> runs = runCampaign(config, model, options);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "hover_lock_tune evaluate: " << command.configPath << " on " << command.modelPath << "\n"
            << "  " << options.runs << " runs of " << options.duration << " s (seed " << options.seed << ") in "
            << std::fixed << std::setprecision(2) << elapsed << " s on " << options.threads
            << (options.threads == 1 ? " thread\n" : " threads\n") << std::defaultfloat;
  // summarise is computed here for the table and again in runsDocument for the JSON.
  printTable(std::cout, runs, summarise(runs));
  return runs;
}

// Every run and the summary as a JSON document.
Poco::JSON::Object::Ptr runsDocument(const EvaluateCommand& command, const std::vector<RunResult>& runs)
{
  Poco::JSON::Object::Ptr document = new Poco::JSON::Object(true);
  document->set("model", command.modelPath);
  document->set("config", command.configPath);
  document->set("duration", command.options.duration);
  Poco::JSON::Array::Ptr all = new Poco::JSON::Array;
  for (const RunResult& r : runs)
  {
    all->add(runJson(r));
  }
  document->set("runs", all);
  document->set("summary", summaryJson(summarise(runs)));
  return document;
}

// The JSON file and the plot the command line asks for.
void writeOutputs(const EvaluateCommand& command, const quarn::dev::DeviceConfig& config,
                  const quarn::sim::VehicleModelConfig& model, const std::vector<RunResult>& runs)
{
  if (!command.jsonPath.empty())
  {
    writeJson(command.jsonPath, runsDocument(command, runs));
    std::cout << "Wrote " << command.jsonPath << "\n";
  }
  if (!command.plotPath.empty())
  {
    // A false return from plot becomes a runtime_error, which evaluate reports with status 1.
    if (!plot("plot_campaign.py", plotData(config, model, runs, command.options.duration), command.plotPath))
    {
      throw std::runtime_error("the plot " + command.plotPath + " could not be drawn");
    }
    std::cout << "Wrote " << command.plotPath << "\n";
  }
}

// --real-node: the runs through the real binaries with the campaign's table and JSON, and per run the difference
// from the in-process run of the same scenario. Exit status 3 when a run failed.
int evaluateRealNode(const EvaluateCommand& command, const quarn::dev::DeviceConfig& config,
                     const quarn::sim::VehicleModelConfig& model)
{
  const CampaignOptions& options = command.options;
  // The binary paths travel with the raw text of both documents, not with the parsed structs.
  const RealNodeOptions realNode{ command.hoverLock, command.vehicleSim, readTextFile(command.configPath),
                                  readTextFile(command.modelPath) };
  const auto started = std::chrono::steady_clock::now();
  // Gives one optional per run, in run order; an empty one marks a run that failed.
  const std::vector<std::optional<RunResult>> real = runRealNode(realNode, config, options);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // This uses the same options, so index i in real and inProcess is the same scenario; a failed
  // run is therefore named by its in-process scenario.
  const std::vector<RunResult> inProcess = runCampaign(config, model, options);
  std::vector<RunResult> completed;
  std::vector<int> failed;
  for (std::size_t i = 0; i < real.size(); ++i)
  {
    if (real[i])
    {
      completed.push_back(*real[i]);
    }
    else
    {
      failed.push_back(inProcess[i].scenario.run);
    }
  }
  std::cout << "hover_lock_tune evaluate --real-node: " << command.configPath << " on " << command.modelPath << "\n"
            << "  " << options.runs << " runs of " << options.duration << " s (seed " << options.seed << ") through "
            << command.hoverLock << " in lockstep in " << std::fixed << std::setprecision(2) << elapsed << " s, "
            << options.threads << " at a time\n"
            << std::defaultfloat;
  // The table and summary cover only the real-node runs that completed.
  printTable(std::cout, completed, summarise(completed));

  // A run agrees when both settle within one navigation period of each other, or neither settles.
  const double period = 1.0 / model.navRate;
  // The document lists completed runs in the same order, so k counts only the non-failed runs to
  // find the JSON object that belongs to real[i].
  Poco::JSON::Object::Ptr document = runsDocument(command, completed);
  Poco::JSON::Array::Ptr runsJson = document->getArray("runs");
  int agreeing = 0, settledInProcess = 0;
  double largest = 0;
  std::ostringstream differing;
  std::size_t k = 0;
  for (std::size_t i = 0; i < real.size(); ++i)
  {
    const RunResult& in = inProcess[i];
    settledInProcess += in.settled;
    if (!real[i])
    {
      continue;
    }
    const RunResult& r = *real[i];
    // difference is NaN unless both runs settled.
    const double difference = r.settled && in.settled ? r.settlingTime - in.settlingTime : NAN;
    // !(|d| > period + 1e-9) holds for NaN, so two unsettled runs agree. When both settle, a gap
    // of up to one period plus a rounding allowance agrees; for example, at a 10 Hz navigation
    // rate, 10.4 s and 10.5 s agree.
    const bool agrees = r.settled == in.settled && !(std::abs(difference) > period + 1e-9);
    agreeing += agrees;
    // The largest difference is taken only over runs where both settled.
    largest = std::isnan(difference) ? largest : std::max(largest, std::abs(difference));
    if (!agrees)
    {
      differing << "    run " << r.scenario.run << ": real node "
                << seconds(r.settled ? std::optional(r.settlingTime) : std::nullopt) << ", in-process "
                << seconds(in.settled ? std::optional(in.settlingTime) : std::nullopt) << "\n";
    }
    Poco::JSON::Object::Ptr run = runsJson->getObject(static_cast<unsigned>(k++));
    run->set("in_process_settled", in.settled);
    run->set("in_process_settling_time", orNull(in.settled ? std::optional(in.settlingTime) : std::nullopt));
    run->set("settling_difference", orNull(std::isnan(difference) ? std::nullopt : std::optional(difference)));
  }
  // The in-process count covers every run, including those that failed on the real node, while
  // agreement is counted out of the completed runs only.
  std::cout << "  in-process campaign settled " << settledInProcess << " / " << options.runs << " runs; " << agreeing
            << " of " << completed.size() << " runs agree on settling within one navigation period (" << period
            << " s), largest difference " << std::setprecision(3) << largest << " s\n"
            << differing.str();
  Poco::JSON::Array::Ptr failedJson = new Poco::JSON::Array;
  for (int run : failed)
  {
    failedJson->add(run);
    std::cout << "  run " << run << " failed: a node ended early or the run did not finish\n";
  }
  document->set("failed_runs", failedJson);
  document->set("in_process_settled", settledInProcess);
  document->set("agreeing_runs", agreeing);
  if (!command.jsonPath.empty())
  {
    writeJson(command.jsonPath, document);
    std::cout << "Wrote " << command.jsonPath << "\n";
  }
  // The JSON is written even when runs failed, and failures still give status 3.
  return failed.empty() ? 0 : 3;
}

}  // namespace

// Parses the command line, reads both documents, then takes either the real-node path or the
// in-process campaign, mapping each failure to its own exit status.
int evaluate(int argc, char** argv)
{
  EvaluateCommand command;
  if (const std::optional<int> stop = parseEvaluateCommand(argc, argv, command))
  {
    return *stop;
  }
  quarn::sim::VehicleModelConfig model;
  quarn::dev::DeviceConfig config;
  // Both documents are read before any run, so a bad document ends with status 2 and nothing
  // simulated.
  try
  {
    model = readModelFile(command.modelPath);
    config = readScoredConfig(command.configPath);
  }
  catch (const InputError& e)
  {
    std::cerr << "hover_lock_tune evaluate: " << e.what() << "\n";
    return 2;
  }
  try
  {
    if (command.realNode)
    {
      // A mode-0 configuration passes readScoredConfig but is refused here with status 1.
      if (config.mode != 1)
      {
        std::cerr << "hover_lock_tune evaluate: --real-node runs the standard set of mode 1, " << command.configPath
                  << " has mode " << config.mode << "\n";
        return 1;
      }
      return evaluateRealNode(command, config, model);
    }
  }
  catch (const std::runtime_error& e)
  {
    std::cerr << "hover_lock_tune evaluate: " << e.what() << "\n";
    return 1;
  }
  // The table is printed before any output file is written, so a failing write still leaves the
  // table on stdout.
  const std::vector<RunResult> runs = runAndPrint(command, config, model);
  try
  {
    writeOutputs(command, config, model, runs);
  }
  catch (const std::runtime_error& e)
  {
    std::cerr << "hover_lock_tune evaluate: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quarn::sim
