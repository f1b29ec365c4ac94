#pragma once

// A vehicle's recording from a CSV export: one row per sample with a header that names the columns.
//
//   t,x,y,z,yaw,cmd_x,cmd_y,cmd_z,cmd_yaw
//   0.0,0.0,0.0,-1.2,0.1,0.25,0,0,0
//   0.2,0.01,0.0,-1.2,0.1,0.25,0,0,0
//
// Poses, velocities and set-points are in the source's axes, REP 103 (z up, body y to the left) or NED (z down,
// body y to starboard), turned into hover_lock's as vehicle_bridge turns them; each set-point is held from its
// row's time. A column name with a leading '-' reads the column negated.
//
//   CsvColumns columns;
//   columns.command = { "c5", "c6", "c3", "c4" };
//   Recording r = readCsvRecording("run.csv", columns);

#include <array>
#include <istream>
#include <string>

#include <quarn_dev/vehicle_bridge_core.h>
#include <quarn_sim/recording.h>

namespace quarn::sim
{

/// Which columns hold what; velocities are optional (empty names: none).
struct CsvColumns
{
  std::string time = "t";                                                      ///< s
  std::array<std::string, 4> pose{ "x", "y", "z", "yaw" };                     ///< m, m, m, rad
  std::array<std::string, 4> velocity{};                                       ///< body x, y, world z, yaw rate
  std::array<std::string, 4> command{ "cmd_x", "cmd_y", "cmd_z", "cmd_yaw" };  ///< set-points x, y, z, yaw rate
  quarn::dev::WorldConvention convention = quarn::dev::WorldConvention::REP103;
};

/// Four column names from "a,b,c,d"; std::invalid_argument when there are not four non-empty ones.
std::array<std::string, 4> columnList(const std::string& text);

/// Reads the recording of the CSV text in `in`, named `name` in messages. Rows with a non-finite or empty value
/// are skipped and counted in nonFinite. Throws RecordingError with one line that says what and where: a column
/// missing from the header (named), a row whose time does not move forward or that holds text that is not a
/// number (its line), fewer than two usable rows.
Recording parseCsvRecording(std::istream& in, const std::string& name, const CsvColumns& columns);

/// parseCsvRecording of the file at path.
Recording readCsvRecording(const std::string& path, const CsvColumns& columns);

}  // namespace quarn::sim
