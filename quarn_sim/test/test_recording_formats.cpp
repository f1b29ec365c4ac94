// Recordings in the formats teams keep: CSV exports with named columns.

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <quarn_sim/csv_recording.h>

using quarn::sim::CsvColumns;
using quarn::sim::parseCsvRecording;
using quarn::sim::Recording;
using quarn::sim::RecordingError;

namespace
{

constexpr double TOLERANCE = 1e-12;

// The name "run.csv" is the prefix every error message starts with.
Recording parse(const std::string& text, const CsvColumns& columns = {})
{
  std::istringstream in(text);
  return parseCsvRecording(in, "run.csv", columns);
}

std::string errorOf(const std::string& text, const CsvColumns& columns = {})
{
  try
  {
    parse(text, columns);
  }
  catch (const RecordingError& e)
  {
    return e.what();
  }
  return "no error";
}

// Nine columns: time, four pose axes and four set-point axes.
const char* const HEADER = "t,x,y,z,yaw,cmd_x,cmd_y,cmd_z,cmd_yaw\n";

TEST(CsvRecording, ReadsRowsFromTheFirstTimeInTheModelsAxes)
{
  CsvColumns columns;
  // A leading minus negates a column: cmd_yaw -0.125 reads as 0.125.
  columns.command = { "cmd_x", "cmd_y", "cmd_z", "-cmd_yaw" };
  // The "# exported" line is skipped before the header. Times count from the first row, so 10.75 -
  // 10.5 gives 0.25. Yaw 3.5 wraps to 3.5 - 2π, about -2.78.
  const Recording r = parse(std::string("# exported\n") + HEADER +
                                "10.5, 1, 2, -3, 3.5, 0.25, 0, 0.5, -0.125\n"
                                "10.75, 1.5, 2, -3.25, 0, 0, 0, 0, 0\n",
                            columns);
  ASSERT_EQ(r.navigation.size(), 2u);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.navigation[1].t, 0.25);
  EXPECT_EQ(r.commands[1].t, 0.25);
  // z up in the file: depth 3 and an upward set-point a negative one; the heading wrapped.
  EXPECT_EQ(r.navigation[0].pose[2], 3.0);
  EXPECT_NEAR(r.navigation[0].pose[3], 3.5 - 2 * M_PI, TOLERANCE);
  EXPECT_EQ(r.commands[0].value, (std::array<double, 4>{ 0.25, 0, -0.5, 0.125 }));
  EXPECT_FALSE(r.hasVelocity);
}

TEST(CsvRecording, TurnsANedSourceAsTheBridgeDoes)
{
  CsvColumns columns;
  columns.velocity = { "u", "v", "w", "r" };
  // From NED, the y and yaw values are negated in poses, velocities and set-points alike, while z
  // keeps its sign: pose y 1 becomes -1, and velocity w stays -0.125.
  columns.convention = quarn::dev::WorldConvention::NED;
  const Recording r = parse(
      "t,x,y,z,yaw,u,v,w,r,cmd_x,cmd_y,cmd_z,cmd_yaw\n"
      "0,1,1,2,0.5,0.5,0.25,-0.125,1,0.25,0.5,0.75,1\n"
      "1,0,0,2,0,0,0,0,0,0,0,0,0\n",
      columns);
  EXPECT_TRUE(r.hasVelocity);
  EXPECT_EQ(r.navigation[0].pose, (std::array<double, 4>{ 1, -1, 2, -0.5 }));
  EXPECT_EQ(r.navigation[0].velocity, (std::array<double, 4>{ 0.5, -0.25, -0.125, -1 }));
  EXPECT_EQ(r.commands[0].value, (std::array<double, 4>{ 0.25, -0.5, 0.75, -1 }));
}

TEST(CsvRecording, SkipsAndCountsRowsWithNonFiniteOrEmptyValues)
{
  // NaN, an empty field and inf each drop their row and count once, leaving rows 0 and 4 usable.
  const Recording r = parse(std::string(HEADER) +
                            "0,0,0,0,0,0,0,0,0\n"
                            "1,nan,0,0,0,0,0,0,0\n"
                            "2,0,0,0,0,,0,0,0\n"
                            "3,0,0,0,0,inf,0,0,0\n"
                            "4,0,0,0,0,0,0,0,0\n");
  EXPECT_EQ(r.navigation.size(), 2u);
  EXPECT_EQ(r.nonFinite, 3u);
}

TEST(CsvRecording, RefusesBadInputWithOneLineSayingWhatAndWhere)
{
  CsvColumns withVelocity;
  withVelocity.velocity = { "u", "v", "w", "r" };
  const std::string row = "0,0,0,0,0,0,0,0,0\n";
  const struct
  {
    std::string text;
    CsvColumns columns;
    std::string message;
  } cases[] = {
    { "t,x,y,z,cmd_x,cmd_y,cmd_z,cmd_yaw\n",
      {},
      "run.csv: no column 'yaw' in the header (columns: t, x, y, z, "
      "cmd_x, cmd_y, cmd_z, cmd_yaw)" },
    { HEADER + row, withVelocity, "run.csv: no column 'u' in the header" },
    { HEADER + row + "1,0,0,0,0,0,0,0,0\n0.5,0,0,0,0,0,0,0,0\n",
      {},
      "run.csv line 4: time 0.5 s is not after 1 s of the row before" },
    { HEADER + row + "0,0,0,0,0,0,0,0,0\n", {}, "run.csv line 3: time 0 s is not after 0 s of the row before" },
    { HEADER + row + "1,0,0,0,deg,0,0,0,0\n", {}, "run.csv line 3: 'deg' in column yaw is not a number" },
    { HEADER + row + "1,0,0,0,0,0\n", {}, "run.csv line 3: 6 fields where the header has 9" },
    { HEADER + row + "1,nan,0,0,0,0,0,0,0\n",
      {},
      "run.csv: 1 usable rows (1 with non-finite or empty values): at least 2 needed" },
    { "", {}, "run.csv: no header line naming the columns" },
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(errorOf(c.text, c.columns).rfind(c.message, 0), 0u) << errorOf(c.text, c.columns);
  }
}

TEST(CsvRecording, ColumnListWantsFourNames)
{
  EXPECT_EQ(quarn::sim::columnList("c5, c6,-c3,c4"), (std::array<std::string, 4>{ "c5", "c6", "-c3", "c4" }));
  // Refused are three names, an empty name, five names and a minus with no name after it.
  for (const char* bad : { "a,b,c", "a,b,,d", "a,b,c,d,e", "a,b,c,-" })
  {
    EXPECT_THROW(quarn::sim::columnList(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
