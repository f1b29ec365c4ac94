/*
 * Parses a comma-separated recording into navigation and command samples. parseCsvRecording skips
 * blank and '#' lines, hands the first remaining line to Reader::header and every later line to
 * Reader::row. The header step resolves each configured column name to an index and a sign; row
 * reads those cells, drops rows with empty or non-finite values, makes time relative to the first
 * kept row and converts signs to the axis convention. Times must rise strictly, and at least two
 * kept rows are required.
 */
#include <quarn_sim/csv_recording.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <quarn_algebra.h>

namespace quarn::sim
{
namespace
{

std::string trimmed(const std::string& text)
{
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
  {
    return "";
  }
  // Strips blanks and carriage returns before removing quotes, so '  "t" \r' becomes t; a lone '"'
  // is kept as it is.
  std::string field = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  // Spreadsheets quote header names.
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
  {
    field = field.substr(1, field.size() - 2);
  }
  return field;
}

bool allFinite(const std::array<double, 4>& values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

std::vector<std::string> fields(const std::string& line)
{
  std::vector<std::string> out;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ','))
  {
    out.push_back(trimmed(field));
  }
  // getline yields nothing after a trailing comma, so "a,b," would give two fields; the empty
  // third field is added here so the count matches the header.
  if (!line.empty() && line.back() == ',')
  {
    out.emplace_back();
  }
  return out;
}

// A column of the file, read negated when its name had a leading '-'.
struct Column
{
  std::size_t index = 0;
  double sign = 1;
};

// header must run before row, because row indexes cells through the columns header resolved;
// columns_ is held by reference, so the CsvColumns must outlive the Reader.
class Reader
{
public:
  Reader(const std::string& name, const CsvColumns& columns) : name_(name), columns_(columns) {}

  void header(const std::string& line);
  // Adds the row at lineNumber to r.
  void row(const std::string& line, std::size_t lineNumber, Recording& r);

private:
  Column find(const std::string& option) const;
  double value(const std::vector<std::string>& cells, const Column& column, std::size_t lineNumber) const;

  std::string name_;
  const CsvColumns& columns_;
  std::vector<std::string> header_;
  Column time_;
  std::array<Column, 4> pose_, command_;
  std::optional<std::array<Column, 4>> velocity_;
  // last_ is the time of the previous kept row, for the ordering check; origin_ is the first kept
  // time, subtracted from every row.
  std::optional<double> origin_, last_;
};

Column Reader::find(const std::string& option) const
{
  // A name such as "-vx" looks up column vx and reads it with sign -1.
  const bool negated = !option.empty() && option[0] == '-';
  const std::string wanted = negated ? option.substr(1) : option;
  for (std::size_t i = 0; i < header_.size(); ++i)
  {
    if (header_[i] == wanted)
    {
      return { i, negated ? -1.0 : 1.0 };
    }
  }
  std::string list;
  for (const std::string& h : header_)
  {
    list += (list.empty() ? "" : ", ") + h;
  }
  // The error lists every header column to help correct a misspelled option.
  throw RecordingError(name_ + ": no column '" + wanted + "' in the header (columns: " + list + ")");
}

void Reader::header(const std::string& line)
{
  header_ = fields(line);
  time_ = find(columns_.time);
  // Velocity columns are optional: they are looked up only when the first velocity name is given.
  const bool withVelocity = !columns_.velocity[0].empty();
  if (withVelocity)
  {
    velocity_.emplace();
  }
  for (int i = 0; i < 4; ++i)
  {
    pose_[i] = find(columns_.pose[i]);
    command_[i] = find(columns_.command[i]);
    if (withVelocity)
    {
      (*velocity_)[i] = find(columns_.velocity[i]);
    }
  }
}

double Reader::value(const std::vector<std::string>& cells, const Column& column, std::size_t lineNumber) const
{
  // The index is in range because row has already checked that the cell count equals the header's.
  const std::string& text = cells[column.index];
  if (text.empty())
  {
    // An empty cell becomes NaN, so the row is counted as non-finite rather than rejected as
    // malformed.
    return std::numeric_limits<double>::quiet_NaN();
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Trailing text such as "1.5m" is rejected; a cell like "nan" parses and is later dropped as
  // non-finite.
  if (*end != '\0')
  {
    throw RecordingError(name_ + " line " + std::to_string(lineNumber) + ": '" + text + "' in column " +
                         header_[column.index] + " is not a number");
  }
  return column.sign * v;
}

void Reader::row(const std::string& line, std::size_t lineNumber, Recording& r)
{
  const std::vector<std::string> cells = fields(line);
  if (cells.size() != header_.size())
  {
    throw RecordingError(name_ + " line " + std::to_string(lineNumber) + ": " + std::to_string(cells.size()) +
                         " fields where the header has " + std::to_string(header_.size()));
  }
  const auto read = [&](const std::array<Column, 4>& c) {
    return std::array<double, 4>{ value(cells, c[0], lineNumber), value(cells, c[1], lineNumber),
                                  value(cells, c[2], lineNumber), value(cells, c[3], lineNumber) };
  };
  const double t = value(cells, time_, lineNumber);
  NavSample s;
  s.pose = read(pose_);
  if (velocity_)
  {
    s.velocity = read(*velocity_);
  }
  CommandSample c;
  c.value = read(command_);
  c.active = { true, true, true, true };
  // Dropped rows return before last_ and origin_ change, so they never take part in the ordering
  // check or the time origin.
  if (!std::isfinite(t) || !allFinite(s.pose) || !allFinite(s.velocity) || !allFinite(c.value))
  {
    ++r.nonFinite;
    return;
  }
  // Equal times are rejected as well as decreasing ones.
  if (last_ && t <= *last_)
  {
    std::ostringstream text;
    text << name_ << " line " << lineNumber << ": time " << t << " s is not after " << *last_ << " s of the row before";
    throw RecordingError(text.str());
  }
  last_ = t;
  if (!origin_)
  {
    origin_ = t;
  }
  // For kept times 100.2 and 100.3 s, the samples get 0 and 0.1 s.
  s.t = c.t = t - *origin_;
  // Into hover_lock's axes: the signs of the position for x, y, z, those of the twist for the heading (a
  // rotation about z) and for velocities and set-points alike.
  const quarn::dev::AxisSigns& signs = quarn::dev::axisSigns(columns_.convention);
  for (int i = 0; i < 4; ++i)
  {
    const double twistSign = signs.twist[i == 3 ? 5 : i];
    s.pose[i] *= i == 3 ? twistSign : signs.position[i];
    s.velocity[i] *= twistSign;
    c.value[i] *= twistSign;
  }
  // Wraps the heading again after its sign may have flipped.
  s.pose[3] = quarn::algebra::normalizeAngle(s.pose[3]);
  // Stays true once any kept row has a nonzero velocity.
  r.hasVelocity = r.hasVelocity || s.velocity != std::array<double, 4>{};
  r.navigation.push_back(s);
  r.commands.push_back(c);
}

}  // namespace

std::array<std::string, 4> columnList(const std::string& text)
{
  const std::vector<std::string> names = fields(text);
  // Rejects "vx,vy,,r" (empty field) and a bare "-", which would name no column after the sign is
  // removed.
  if (names.size() != 4 ||
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.empty() || n == "-"; }))
  {
    throw std::invalid_argument("'" + text + "' does not name four columns, separated by commas");
  }
  return { names[0], names[1], names[2], names[3] };
}

Recording parseCsvRecording(std::istream& in, const std::string& name, const CsvColumns& columns)
{
  Recording r;
  r.navTopic = r.commandTopic = name;
  r.navType = r.commandType = "CSV columns";
  Reader reader(name, columns);
  bool headerRead = false;
  std::string line;
  // Every physical line is counted, skipped ones included, so messages give the line number in the
  // file.
  for (std::size_t lineNumber = 1; std::getline(in, line); ++lineNumber)
  {
    const std::string content = trimmed(line);
    if (content.empty() || content[0] == '#')
    {
      continue;
    }
    if (!headerRead)
    {
      reader.header(line);
      headerRead = true;
      continue;
    }
    reader.row(line, lineNumber, r);
  }
  if (!headerRead)
  {
    throw RecordingError(name + ": no header line naming the columns");
  }
  // The message also reports how many rows were dropped, to explain why too few were kept.
  if (r.navigation.size() < 2)
  {
    throw RecordingError(name + ": " + std::to_string(r.navigation.size()) + " usable rows (" +
                         std::to_string(r.nonFinite) + " with non-finite or empty values): at least 2 needed");
  }
  return r;
}

Recording readCsvRecording(const std::string& path, const CsvColumns& columns)
{
  std::ifstream in(path);
  if (!in)
  {
    throw RecordingError("cannot read " + path);
  }
  // The path serves as the name in every error message and as both topic names.
  return parseCsvRecording(in, path, columns);
}

}  // namespace quarn::sim
