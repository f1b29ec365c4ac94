// hover_lock_tune identify: the vehicle model a recording (a bag or a CSV export) shows, written as a model
// document, and checked on a second recording.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/program_options.hpp>

#include <quarn_sim/csv_recording.h>
#include <quarn_sim/documents.h>
#include <quarn_sim/identification.h>
#include <quarn_sim/recording.h>
#include <quarn_sim/vehicle_model.h>
#include <quarn_xml/XmlParamDoc.h>
#include <quarn_xml/XmlParamMapper.h>

#include "subcommands.h"

namespace po = boost::program_options;

namespace quarn::sim
{
namespace
{

// "0.600 +- 0.0012": the estimate to the millimetre or millisecond, its deviation to two significant digits.
std::string withSigma(const Estimate& e)
{
  char text[64];
  if (std::isfinite(e.sigma))
  {
    // %.2g keeps two significant digits at any scale: a sigma of 0.001234 prints as 0.0012, one of
    // 12.3 as 12.
    std::snprintf(text, sizeof text, "%.3f +- %.2g", e.value, e.sigma);
  }
  else
  {
    // A NaN or infinite sigma is shown as a question mark, while the value is still printed.
    std::snprintf(text, sizeof text, "%.3f +- ? (not determined)", e.value);
  }
  return text;
}

// "the recorded velocity" or "the pose change over 1 s": what a validation compares.
const char* compared(const Validation& v)
{
  // The choice comes from the validation itself, so a recording without velocities reports pose
  // changes.
  return v.velocities ? "velocity" : "pose change over 1 s";
}

// Per axis, the share of the recording's motion a model explains, or why none is given.
std::string shares(const Validation& v)
{
  std::string line;
  for (int i = 0; i < 4; ++i)
  {
    char text[64];
    // explained is an optional fraction, printed times 100: 0.873 shows as 87.3 %; an empty one
    // marks an axis without set-points.
    if (v.axes[i].explained)
    {
      std::snprintf(text, sizeof text, "  %s %.1f %%", MODEL_AXES[i], 100 * *v.axes[i].explained);
    }
    else
    {
      std::snprintf(text, sizeof text, "  %s not commanded", MODEL_AXES[i]);
    }
    line += text;
  }
  return line;
}

void printRecording(const Recording& r)
{
  // Needs at least two navigation samples; readInput refuses any recording with fewer, and every
  // Recording printed here comes from it.
  const double span = r.navigation.back().t - r.navigation.front().t;
  // Equal navigation and command type names are what this function takes as a CSV recording, which
  // it prints as rows of one table rather than as two topics.
  const bool csv = r.navType == r.commandType;
  if (csv)
  {
    std::printf("%zu rows of %s (%s) over %.1f s\n", r.navigation.size(), r.navTopic.c_str(),
                r.hasVelocity ? "with velocities" : "poses only", span);
  }
  else
  {
    std::printf("%zu navigation messages (%s) on %s (%s, %s) and %zu set-points (%s) on %s over %.1f s\n",
                r.navigation.size(), r.navType.c_str(), r.navTopic.c_str(), r.stamped ? "stamped" : "record times",
                r.hasVelocity ? "with velocities" : "poses only", r.commands.size(), r.commandType.c_str(),
                r.commandTopic.c_str(), span);
  }
  // Printed only when the reader dropped something.
  if (r.nonFinite + r.outOfOrder > 0)
  {
    std::printf("skipped %zu %s with non-finite values and %zu navigation messages not later than the one before\n",
                r.nonFinite, csv ? "rows" : "messages", r.outOfOrder);
  }
}

void print(const Recording& r, const Identification& id, const Validation& self, const std::string& basePath)
{
  printRecording(r);
  std::printf("fitted to the %s\n\n", id.fromVelocities ? "recorded velocities and the pose changes over 1 s"
                                                        : "pose changes over 1 s (no velocities recorded)");
  std::printf("  %-5s %-28s %-28s %s\n", "axis", "time constant (s)", "command gain", "pose change explained");
  for (int i = 0; i < 4; ++i)
  {
    // Axes taken from the --base model were not fitted, so they have no deviation or explained
    // share to show, only the base document's values.
    if (id.fromBase[i])
    {
      std::printf("  %-5s %-28.3f %-28.3f (from %s: never commanded here)\n", MODEL_AXES[i], id.timeConstant[i].value,
                  id.commandGain[i].value, basePath.c_str());
      continue;
    }
    // The fixed 28-character columns keep the table aligned only while withSigma's text stays
    // within that width.
    std::printf("  %-5s %-28s %-28s %5.1f %%\n", MODEL_AXES[i], withSigma(id.timeConstant[i]).c_str(),
                withSigma(id.commandGain[i]).c_str(), 100 * id.explained[i]);
  }
  std::printf("  delay         %s s\n", withSigma(id.delay).c_str());
  std::printf("  current       x %s   y %s   z %s m/s\n", withSigma(id.current[0]).c_str(),
              withSigma(id.current[1]).c_str(), withSigma(id.current[2]).c_str());
  std::printf(
      "  max_velocity  %.2f %.2f %.2f %.2f (fitted clamp, at most gain times the largest set-point: a lower "
      "bound)\n",
      id.maxVelocity[0], id.maxVelocity[1], id.maxVelocity[2], id.maxVelocity[3]);
  std::printf("  nav_rate      %.1f Hz, nav_latency %.3f s%s\n", id.navRate, id.navLatency,
              r.stamped ? "" : " (no stamps: any latency is part of the delay)");
  std::printf("  nav_noise     %.3f m, %.3f m, %.3f rad; gust %.3f m/s over %.1f s (from the residuals)\n",
              id.navNoise[0], id.navNoise[1], id.navNoise[2], id.gust[0], id.gust[1]);
  std::printf("\nSimulated from its set-points alone, the model explains of this recording's %s:\n%s\n", compared(self),
              shares(self).c_str());
  if (!id.fromVelocities)
  {
    // Only for a poses-only fit: the largest absolute entry of delayCorrelation is printed, so
    // entries -0.93 and 0.40 give 0.93.
    double worst = 0;
    for (double c : id.delayCorrelation)
    {
      worst = std::max(worst, std::abs(c));
    }
    std::printf(
        "\nFrom poses alone the delay and the time constants trade off against each other (correlation "
        "up to %.2f): their sum is better known than either. Record the velocities for both.\n",
        worst);
  }
}

// Decimals each item of the model is written with: finer than its uncertainty, as a person would write it.
const std::pair<const char*, int> MODEL_DECIMALS[] = {
  { "time_constant", 3 }, { "command_gain", 3 }, { "delay", 3 },       { "max_velocity", 2 }, { "current", 3 },
  { "gust", 3 },          { "nav_rate", 2 },     { "nav_latency", 3 }, { "nav_noise", 4 }
};

// "+- 0.0012 0.0011 s": one standard deviation per estimate, "?" where the fit could not tell.
std::string deviations(const std::vector<Estimate>& estimates, const char* unit)
{
  std::string line = " One standard deviation of the fit: +-";
  for (const Estimate& e : estimates)
  {
    char text[32];
    // The format is chosen per estimate; with " ?" the extra sigma argument is ignored by
    // snprintf. Sigmas 0.00123 and NaN give " +- 0.0012 ?".
    std::snprintf(text, sizeof text, std::isfinite(e.sigma) ? " %.2g" : " ?", e.sigma);
    line += text;
  }
  return line + " " + unit + ". ";
}

// The model document of the estimates, each value rounded and each fitted one under a comment with its uncertainty.
quarn::xml::XmlParamDoc modelDocument(const Identification& id)
{
  // Serialises the fitted configuration through the same mapper that reads models, then reloads
  // the text as a generic document so that items can be edited and commented by path.
  quarn::xml::XmlParamMapper<quarn::sim::VehicleModelConfig> mapper("vehicle_model");
  quarn::sim::mapItems(mapper);
  mapper.data() = modelOf(id);
  quarn::xml::XmlParamDoc document;
  document.loadXmlString(mapper.getXmlString());
  const Eigen::VectorXd& gain = mapper.data().commandGain;
  // command_gain is put in explicitly, directly after time_constant, so the rounding loop and the
  // comment below find an item at that path.
  document.insertItemAfter("vehicle_model/time_constant", "command_gain", "vector",
                           numbersText({ gain.data(), gain.data() + gain.size() }));
  for (const auto& [name, decimals] : MODEL_DECIMALS)
  {
    const std::string path = std::string("vehicle_model/") + name;
    // Scalar items such as delay are read as a one-element vector, so one loop rounds both kinds;
    // every name in MODEL_DECIMALS must exist in the document.
    Eigen::VectorXd values = document.getType(path) == quarn::xml::XmlParamDoc::REAL_TYPE
                                 ? Eigen::VectorXd::Constant(1, document.getReal(path))
                                 : document.getVector(path);
    std::vector<double> rounded;
    for (double value : values)
    {
      // Each value gets its item's decimals from MODEL_DECIMALS, for example 3 for delay and 2 for
      // max_velocity, and is then written back as text.
      rounded.push_back(roundedTo(value, decimals));
    }
    document.setItemValue(path, numbersText(rounded));
  }
  const auto& tau = id.timeConstant;
  // Only time_constant, command_gain, delay and current get deviations; max_velocity gets a note,
  // and gust and the nav_ items get no comment.
  document.insertComment("vehicle_model/time_constant", deviations({ tau.begin(), tau.end() }, "s"));
  document.insertComment("vehicle_model/command_gain",
                         " Velocity per unit of set-point." +
                             deviations({ id.commandGain.begin(), id.commandGain.end() }, "(m/s, rad/s per unit)"));
  document.insertComment("vehicle_model/delay", deviations({ id.delay }, "s"));
  document.insertComment("vehicle_model/current", deviations({ id.current.begin(), id.current.end() }, "m/s"));
  document.insertComment("vehicle_model/max_velocity",
                         " Fitted clamp, at most the gain times the largest set-point seen: a lower bound. ");
  return document;
}

// The model document of the estimates, checked against the model's rules and written through the library's atomic
// replace.
void writeModel(const Identification& id, const std::string& path)
{
  // The document is parsed again by loadVehicleModel before saving, so estimates that the model's
  // rules reject stop here and no file is written.
  quarn::xml::XmlParamDoc document = modelDocument(id);
  try
  {
    quarn::sim::loadVehicleModel(document.getXmlString());
  }
  catch (const std::runtime_error& e)
  {
    throw InputError(std::string("the estimates break a rule of the model: ") + e.what());
  }
  try
  {
    document.saveToFile(path);
  }
  catch (const std::runtime_error& e)
  {
    throw InputError(std::string("cannot write ") + path + ": " + e.what());
  }
}

// What the command line asks for.
struct IdentifyCommand
{
  // The topic defaults live here, and identify passes them to default_value so the help shows
  // them.
  std::string input, output, navTopic = "navigator_data", commandTopic = "behavior_response";
  std::string basePath, otherPath, plotPath;
  CsvColumns columns;
  // Selects NED over REP 103 for both the CSV columns and the bag messages in readInput.
  bool zDown = false;
  // Seconds dropped from the start of every recording read, the --validate one included.
  double skip = 0;
};

// The recording at path, a CSV file or a bag, without its first skip seconds.
Recording readInput(const IdentifyCommand& c, const std::string& path)
{
  const quarn::dev::WorldConvention convention =
      c.zDown ? quarn::dev::WorldConvention::NED : quarn::dev::WorldConvention::REP103;
  // A copy, so the convention set here leaves the command's own columns unchanged.
  CsvColumns columns = c.columns;
  columns.convention = convention;
  // The suffix test ignores case, so data.CSV is read as CSV; any other name is read as a bag from
  // the two topics.
  Recording r = boost::algorithm::iends_with(path, ".csv")
                    ? readCsvRecording(path, columns)
                    : readRecording(path, c.navTopic, c.commandTopic, convention);
  // Samples earlier than start are erased: with the first sample at t = 100 and --skip 5, samples
  // before 105 go and one at exactly 105 stays.
  const double start = r.navigation.front().t + c.skip;
  r.navigation.erase(r.navigation.begin(), std::find_if(r.navigation.begin(), r.navigation.end(),
                                                        [&](const NavSample& s) { return s.t >= start; }));
  // Two samples are the fewest that give a span of time; printRecording and the fit both rely on
  // it.
  if (r.navigation.size() < 2)
  {
    throw RecordingError(path + ": fewer than two navigation samples after the first " + std::to_string(c.skip) + " s");
  }
  return r;
}

// One recording's series for the plot script.
Poco::JSON::Object::Ptr plotSeries(const std::string& name, const std::string& role, const Validation& v)
{
  // The fourth axis, yaw, is the only one in rad/s and rad.
  const char* units[] = { "m/s", "m/s", "m/s", "rad/s" };
  const char* changeUnits[] = { "m", "m", "m", "rad" };
  Poco::JSON::Array::Ptr axes = new Poco::JSON::Array;
  for (int i = 0; i < 4; ++i)
  {
    const Validation::Axis& a = v.axes[i];
    // Object(true) keeps insertion order, so the keys appear in the JSON in the order they are
    // set.
    Poco::JSON::Object::Ptr axis = new Poco::JSON::Object(true);
    axis->set("axis", MODEL_AXES[i]);
    axis->set("quantity", compared(v));
    axis->set("unit", v.velocities ? units[i] : changeUnits[i]);
    // An axis that was never commanded gets an empty Var, which the JSON output writes as null.
    axis->set("explained", a.explained ? Poco::Dynamic::Var(*a.explained) : Poco::Dynamic::Var());
    Poco::JSON::Array::Ptr t = new Poco::JSON::Array, recorded = new Poco::JSON::Array,
                           simulated = new Poco::JSON::Array;
    // recorded and simulated are indexed with t's length, so all three series are taken to be the
    // same length.
    for (std::size_t n = 0; n < a.t.size(); ++n)
    {
      t->add(a.t[n]);
      recorded->add(a.recorded[n]);
      simulated->add(a.simulated[n]);
    }
    axis->set("t", t);
    axis->set("recorded", recorded);
    axis->set("simulated", simulated);
    axes->add(axis);
  }
  Poco::JSON::Object::Ptr recording = new Poco::JSON::Object(true);
  recording->set("name", name);
  recording->set("role", role);
  recording->set("axes", axes);
  return recording;
}

// Identifies, prints, writes the model; then validates and plots as asked.
void run(const IdentifyCommand& c)
{
  // The recording is read first, so a bad recording fails before the base model is read or
  // anything is fitted.
  const Recording recording = readInput(c, c.input);
  std::optional<VehicleModelConfig> base;
  if (!c.basePath.empty())
  {
    base = readModelFile(c.basePath);
  }
  const auto started = std::chrono::steady_clock::now();
  // The base model is passed as a pointer, null without --base; only the fit itself is timed.
  const Identification id = identifyModel(recording, base ? &*base : nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // Validation uses this unrounded model, while the written document holds its values rounded by
  // MODEL_DECIMALS.
  const VehicleModelConfig model = modelOf(id);
  const Validation self = validateModel(model, recording);
  print(recording, id, self, c.basePath);
  std::printf("(fitted in %.2f s)\n", took.count());
  // Written before the --validate recording is read, so an error in that recording still leaves
  // the model file while the exit status is 2.
  writeModel(id, c.output);
  std::printf("\nWrote %s\n", c.output.c_str());
  // Plot data is collected even without --plot; the fitted recording always comes first in the
  // array.
  Poco::JSON::Array::Ptr recordings = new Poco::JSON::Array;
  recordings->add(plotSeries(c.input, "fitted on", self));
  if (!c.otherPath.empty())
  {
    const Recording other = readInput(c, c.otherPath);
    const Validation check = validateModel(model, other);
    std::printf("\n");
    printRecording(other);
    std::printf("Simulated from its set-points alone, the model explains of its %s:\n%s\n", compared(check),
                shares(check).c_str());
    recordings->add(plotSeries(c.otherPath, "validated on", check));
  }
  if (!c.plotPath.empty())
  {
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object(true);
    data->set("recordings", recordings);
    // plot returns false when no temporary file could be made or the script failed; either way the
    // model has already been written.
    if (!plot("plot_identification.py", data, c.plotPath))
    {
      throw std::runtime_error("the plot " + c.plotPath + " could not be drawn");
    }
    std::printf("Wrote %s\n", c.plotPath.c_str());
  }
}

}  // namespace

int identify(int argc, char** argv)
{
  IdentifyCommand c;
  // The CSV column options are strings turned into lists after parsing; velocity has no default,
  // so without --velocity-columns the columns' velocity stays unset.
  std::string time = "t", pose = "x,y,z,yaw", velocity, command = "cmd_x,cmd_y,cmd_z,cmd_yaw";
  po::options_description named("Options");
  named.add_options()("help,h", "show this help and exit")("output,o", po::value(&c.output), "model document to write")(
      "nav-topic", po::value(&c.navTopic)->default_value(c.navTopic),
      "bag: topic of quarn_common/NavigationData or nav_msgs/Odometry")(
      "cmd-topic", po::value(&c.commandTopic)->default_value(c.commandTopic),
      "bag: topic of BhResponse, Twist or TwistStamped")(
      "z-down", po::bool_switch(&c.zDown),
      "Odometry, its twists and CSV columns are NED (z down, body y to starboard), not REP 103")(
      "time-column", po::value(&time)->default_value(time), "CSV: time (s)")(
      "pose-columns", po::value(&pose)->default_value(pose), "CSV: x, y, z (m), yaw (rad)")(
      "velocity-columns", po::value(&velocity), "CSV: body x, y, z velocity (m/s), yaw rate (rad/s); optional")(
      "cmd-columns", po::value(&command)->default_value(command), "CSV: set-points x, y, z, yaw")(
      "skip", po::value(&c.skip)->default_value(0.0), "leave the first SECONDS of each recording out")(
      "base", po::value(&c.basePath), "model document for the axes the recording never commands")(
      "validate", po::value(&c.otherPath), "second recording, in the same format, to check the model on")(
      "plot", po::value(&c.plotPath), "PNG of recorded against simulated motion per axis, both recordings");
  // The positional RECORDING goes through this hidden option, so it stays out of the printed
  // option list.
  po::options_description hidden;
  hidden.add_options()("input", po::value(&c.input));

  const auto usage = [&](std::ostream& out) {
    out << "Usage: hover_lock_tune identify RECORDING -o MODEL.xml [options]\n\n"
           "Fits the vehicle model to a recording of the vehicle moving: its navigation data and the set-points\n"
           "it received, from a bag or from a CSV file (RECORDING ending in .csv) with a header naming the\n"
           "columns. Topics match with or without a namespace when only one fits. Uses the recorded velocities\n"
           "when there are any, the poses alone otherwise. Prints each estimate with its uncertainty and writes\n"
           "MODEL.xml. With --validate, prints the share of the second recording's motion the model explains\n"
           "when simulated from that recording's set-points alone. Exit status 0 when it wrote the model, 1 for\n"
           "a wrong command line, 2 (and no model) when a recording cannot be read, lacks a topic or a column,\n"
           "or never moves an axis that no --base model gives.\n\n"
        << named;
  };
  // A value means parseCommandLine has already settled the exit status; none means go on.
  if (const std::optional<int> stop = parseCommandLine(argc, argv, "identify", named, hidden, { "input" }, usage))
  {
    return *stop;
  }
  try
  {
    // columnList throws invalid_argument for a list it refuses, which is reported as a
    // command-line error with status 1.
    c.columns.time = time;
    c.columns.pose = columnList(pose);
    c.columns.command = columnList(command);
    if (!velocity.empty())
    {
      c.columns.velocity = columnList(velocity);
    }
  }
  catch (const std::invalid_argument& e)
  {
    std::cerr << "hover_lock_tune identify: " << e.what() << "\n\n";
    usage(std::cerr);
    return 1;
  }
  // Checked here because neither option is marked as required.
  if (c.input.empty() || c.output.empty())
  {
    std::cerr << "hover_lock_tune identify: needs RECORDING and -o MODEL.xml\n\n";
    usage(std::cerr);
    return 1;
  }
  try
  {
    run(c);
  }
  catch (const NotExcited& e)
  {
    std::cerr << "hover_lock_tune identify: " << e.what()
              << ": give --base MODEL.xml to take it from a model, or record the vehicle moving on every axis\n";
    return 2;
  }
  catch (const std::runtime_error& e)
  {
    std::cerr << "hover_lock_tune identify: " << e.what() << "\n";
    return 2;
  }
  return 0;
}

}  // namespace quarn::sim
