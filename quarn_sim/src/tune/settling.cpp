// hover_lock_tune settling: the settling rule of every score, as JSON, and what it makes of a run traced elsewhere,
// for tools that judge runs of their own (the demo judges the real node's runs by it).
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/program_options.hpp>

#include <quarn_sim/campaign.h>

#include "subcommands.h"

namespace po = boost::program_options;

namespace quarn::sim
{

namespace
{

// The metrics of the trace text: one step a line, "t, error x, y, depth, heading, set-point x, y, z, yaw", times
// rising; the run lasts up to the last step. InputError naming path and the line that is not nine numbers.
RunResult traceMetrics(const std::string& text, const std::string& path)
{
  std::vector<TracePoint> steps;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number)
  {
    std::istringstream fields(line);
    TracePoint step{};
    char comma = ',';
    fields >> step.t;
    for (double* value : { &step.error[0], &step.error[1], &step.error[2], &step.error[3], &step.command[0],
                           &step.command[1], &step.command[2], &step.command[3] })
    {
      fields >> comma >> *value;
    }
    if (!fields || comma != ',' || !(fields >> std::ws).eof())
    {
      throw InputError(path + " line " + std::to_string(number) + ": needs t and eight numbers, comma separated");
    }
    steps.push_back(step);
  }
  RunMetrics metrics(steps.empty() ? 0.0 : steps.back().t);
  for (const TracePoint& step : steps)
  {
    metrics.add(step.t, step.error, step.command);
  }
  return metrics.result();
}

Poco::JSON::Object::Ptr traceJson(const RunResult& r)
{
  Poco::JSON::Object::Ptr run = new Poco::JSON::Object(true);
  run->set("settled", r.settled);
  run->set("settling_time", orNull(r.settled ? std::optional<double>(r.settlingTime) : std::nullopt));
  run->set("settling_time_per_axis", perAxis(r.axisSettlingTime));
  run->set("reversals_per_second", r.reversalsPerSecond);
  run->set("reversals_per_second_per_axis", perAxis(r.axisReversalsPerSecond));
  return run;
}

}  // namespace

int settling(int argc, char** argv)
{
  std::string tracePath;
  po::options_description named("Options");
  named.add_options()("help,h", "print this help")("trace", po::value(&tracePath), "also judge the run traced in FILE");
  const auto usage = [&](std::ostream& out) {
    out << "Usage: hover_lock_tune settling [--trace FILE]\n\n"
           "Prints the settling rule of the scores as JSON: \"tolerance\", the largest error per axis (x, y and\n"
           "depth in m, heading in rad), and \"hold\", how long (s) every axis must then stay within it up to the\n"
           "end of a run. With --trace also \"run\": whether the run traced in FILE settled and when, each axis's\n"
           "settling time alone, and the set-point reversals per second, all four axes and each. FILE holds one\n"
           "step a line: t, the error of x, y, depth and heading, the set-point of x, y, z and yaw, comma separated;\n"
           "the run ends at its last step. Exit status 2 when FILE cannot be read or a line is not nine numbers.\n\n"
        << named;
  };
  if (const std::optional<int> status = parseCommandLine(argc, argv, "settling", named, {}, {}, usage))
  {
    return *status;
  }
  Poco::JSON::Array::Ptr tolerance = new Poco::JSON::Array;
  for (const double t : TOLERANCE)
  {
    tolerance->add(t);
  }
  Poco::JSON::Object rule(true);
  rule.set("tolerance", tolerance);
  rule.set("hold", HOLD);
  if (!tracePath.empty())
  {
    try
    {
      rule.set("run", traceJson(traceMetrics(readTextFile(tracePath), tracePath)));
    }
    catch (const InputError& e)
    {
      std::cerr << "hover_lock_tune settling: " << e.what() << "\n";
      return 2;
    }
  }
  rule.stringify(std::cout);
  std::cout << "\n";
  return 0;
}

}  // namespace quarn::sim
