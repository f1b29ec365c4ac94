#ifndef QUARN_SCOPE_GUARD_RAILS_H
#define QUARN_SCOPE_GUARD_RAILS_H

// Changes an operator may not have meant, held back by hover_lock_scope until they are confirmed: a gain, limit or
// filter that changes sign or by more than a factor of three from the running value, a number outside the sane
// range of its item, a desired position moved by more than 10 m. The node itself accepts all of them (mode 0's
// conventions use negative gains); these rails are the scope's.
//
//   std::vector<std::string> why = confirmationReasons({ { "pid_config_x", { -5, 0.3, 0.6 } } },
//                                                      { { "pid_config_x", { 2.24, 0.302, 0.6 } } });
//   // { "pid_config_x kp changes sign: 2.24 to -5" }

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quarn
{
namespace scope
{

/// A gain, limit or filter changing by more than this factor (up or down) needs a confirmation.
constexpr double CONFIRM_FACTOR = 3.0;
/// A desired x, y or z moving by more than this (m) needs a confirmation.
constexpr double CONFIRM_POSE_STEP = 10.0;

/// Item name -> numbers: the values a node runs, or those an apply asks for.
using ItemValues = std::map<std::string, std::vector<double>>;

/// What an operator may set one number of an item to without a confirmation.
struct NumberRule
{
  const char* name;   ///< the number's name in the operator's words ("kp", "output limit", "z")
  double low, high;   ///< sane range
  bool relative;      ///< sign changes and changes by more than CONFIRM_FACTOR need a confirmation
  bool positionStep;  ///< moves by more than CONFIRM_POSE_STEP need a confirmation
  const char* unit;   ///< unit of the range, for the reason's text ("" for none)
};

/// The rules of each number of an item, by item name; empty for an item without rules.
inline std::vector<NumberRule> numberRules(const std::string& item)
{
  const auto startsWith = [&](const char* prefix) { return item.rfind(prefix, 0) == 0; };
  // Gains above 10 saturate the output of 1 m/s at errors of centimetres.
  if (startsWith("pid_config_"))
    return { { "kp", -10, 10, true, false, "" },
             { "ki", -10, 10, true, false, "" },
             { "kd", -10, 10, true, false, "" } };
  if (startsWith("pid_limits_"))
    return { { "output limit", 0, 5, true, false, "" }, { "integral limit", 0, 100, true, false, "" } };
  if (startsWith("pid_filter_"))
    return { { "filter", 0, 5, true, false, " s" } };
  // Depth is positive down; a yaw outside (-pi, pi] is most likely typed in degrees.
  if (item == "desired_pose")
    return { { "x", -1000, 1000, false, true, " m" },
             { "y", -1000, 1000, false, true, " m" },
             { "z", 0, 1000, false, true, " m" },
             { "entry 3", -INFINITY, INFINITY, false, false, "" },
             { "entry 4", -INFINITY, INFINITY, false, false, "" },
             { "yaw", -M_PI, M_PI, false, false, " rad" } };
  return {};
}

/// "%g" of value.
inline std::string numberText(double value)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

/// Why setting a number under rule from running to requested needs a confirmation; empty when it does not.
/// hasRunning false: nothing runs there yet, only the range counts.
inline std::string confirmationReason(const NumberRule& rule, bool hasRunning, double running, double requested)
{
  const std::string change = hasRunning ? numberText(running) + " to " + numberText(requested) : "";
  if (requested < rule.low || requested > rule.high)
    return std::string(rule.name) + " " + numberText(requested) + rule.unit + " is outside " + numberText(rule.low) +
           " to " + numberText(rule.high) + rule.unit;
  if (!hasRunning || requested == running)
    return "";
  // A term switched on or off is neither a sign change nor a factor.
  if (rule.relative && running != 0 && requested != 0)
  {
    if ((running < 0) != (requested < 0))
      return std::string(rule.name) + " changes sign: " + change;
    const double factor = std::abs(requested / running);
    if (factor > CONFIRM_FACTOR || factor < 1 / CONFIRM_FACTOR)
      return std::string(rule.name) + " changes by more than a factor of " + numberText(CONFIRM_FACTOR) + ": " + change;
  }
  if (rule.positionStep && std::abs(requested - running) > CONFIRM_POSE_STEP)
    return std::string(rule.name) + " moves by more than " + numberText(CONFIRM_POSE_STEP) + rule.unit + ": " + change;
  return "";
}

/// Every reason why edits need a confirmation against the running values, each prefixed with its item's name;
/// empty when they need none. A number the running values lack is checked against its range only.
inline std::vector<std::string> confirmationReasons(const ItemValues& edits, const ItemValues& running)
{
  std::vector<std::string> reasons;
  for (const auto& [item, numbers] : edits)
  {
    const std::vector<NumberRule> rules = numberRules(item);
    const auto now = running.find(item);
    for (std::size_t i = 0; i < numbers.size() && i < rules.size(); ++i)
    {
      const bool hasRunning = now != running.end() && i < now->second.size();
      const std::string reason =
          confirmationReason(rules[i], hasRunning, hasRunning ? now->second[i] : 0.0, numbers[i]);
      if (!reason.empty())
        reasons.push_back(item + " " + reason);
    }
  }
  return reasons;
}

}  // namespace scope
}  // namespace quarn

#endif  // QUARN_SCOPE_GUARD_RAILS_H
