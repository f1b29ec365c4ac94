#pragma once

// The rules on the real items of a model document, shared by the vehicle, its thrusters and its camera.

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>

namespace quarn::sim::detail
{

// One rule on a real item of a model document.
struct RealRule
{
  const char* item;
  double value;
  bool kept;
  const char* rule;
};

// "<item> must <rule>, got <value>" for the first rule broken or value not finite; empty when none is.
template <std::size_t N>
std::string brokenReal(const RealRule (&rules)[N])
{
  for (const RealRule& r : rules)
  {
    if (!r.kept || !std::isfinite(r.value))
    {
      std::ostringstream got;
      got << r.value;
      return std::string(r.item) + " must " + r.rule + ", got " + got.str();
    }
  }
  return std::string();
}

}  // namespace quarn::sim::detail
