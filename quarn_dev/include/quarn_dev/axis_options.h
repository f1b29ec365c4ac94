#ifndef QUARN_DEV_AXIS_OPTIONS_H
#define QUARN_DEV_AXIS_OPTIONS_H

// Optional items of hover_lock's configuration document beyond the six: per controller, the bounds of its output
// and of its error integral, a low-pass filter on its derivative and an anti-windup method for its integral. A
// document without them runs the controllers exactly as before.
//
//   <pid_limits_x type="vector" value="0.5 2.0"/>             <!-- output within +-0.5 m/s, integral +-2 m s -->
//   <pid_filter_x type="real" value="0.3"/>                   <!-- derivative through a 0.3 s first-order lag -->
//   <pid_antiwindup_x type="string" value="conditional"/>     <!-- no integral growth into a clamped output -->

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include <quarn_pid.h>
#include <quarn_xml/XmlParamDoc.h>

namespace quarn
{
namespace dev
{

/// Bounds and derivative filter of one controller beyond its gains; the defaults are CPid's own.
struct AxisOptions
{
  double outputLimit = 1.0;       ///< output clamped to +- this (m/s; rad/s for yaw); > 0 and finite
  double integralLimit = 10.0;    ///< error integral clamped to +- this (m s; rad s for yaw); > 0 and finite
  double derivativeFilter = 0.0;  ///< time constant (s) of the derivative's low-pass filter; >= 0, finite; 0 off
  pid::CPid::AntiWindup antiWindup = pid::CPid::AntiWindup::NONE;  ///< how the error integral is kept from winding up
};

/// Options of the four controllers: x, y, z, yaw.
using AxisOptionSet = std::array<AxisOptions, 4>;

/// Item name suffixes of the four controllers, in the order of AxisOptionSet.
inline const std::array<const char*, 4> AXIS_SUFFIXES = { "x", "y", "z", "yaw" };

/// An anti-windup method by the name the configuration gives it.
struct AntiWindupName
{
  const char* name;
  pid::CPid::AntiWindup method;
};

/// The anti-windup methods known to the configuration, the default first.
inline const std::array<AntiWindupName, 2> ANTI_WINDUP_NAMES = {
  { { "none", pid::CPid::AntiWindup::NONE }, { "conditional", pid::CPid::AntiWindup::CONDITIONAL } }
};

/// The configuration's name of method.
inline const char* antiWindupName(pid::CPid::AntiWindup method)
{
  const auto* known = std::find_if(ANTI_WINDUP_NAMES.begin(), ANTI_WINDUP_NAMES.end(),
                                   [method](const AntiWindupName& entry) { return entry.method == method; });
  return known->name;
}

/// Largest time step of a controller (s): CPid's default, which the options leave as it is.
constexpr double MAX_CONTROL_PERIOD = 4.0;

/// Whether an element, sound item or not, lies at xmlPath of doc: what tells an optional item from an absent one.
inline bool hasElement(const quarn::xml::XmlParamDoc& doc, const std::string& xmlPath)
{
  try
  {
    return !doc.getSiblingSections(xmlPath).empty();
  }
  catch (const std::runtime_error&)
  {
    return false;
  }
}

/// Reads the optional items "pid_limits_<axis>" (vector: output limit, integral limit), "pid_filter_<axis>"
/// (real, s) and "pid_antiwindup_<axis>" (string: a name of ANTI_WINDUP_NAMES) under the root of doc into options; an
/// absent item keeps its defaults. Empty when every present item is sound, otherwise the first refused item's name,
/// what it must hold with an example, and what it held.
inline std::string readAxisOptions(const quarn::xml::XmlParamDoc& doc, AxisOptionSet& options);

/// The same from the text of a document, which must parse (throws std::runtime_error otherwise).
inline std::string readAxisOptions(const std::string& xmlText, AxisOptionSet& options)
{
  quarn::xml::XmlParamDoc doc;
  doc.loadXmlString(xmlText);
  return readAxisOptions(doc, options);
}

/// Sets controller's output and integral bounds, its derivative filter and its anti-windup method from options;
/// gains and state stay.
inline void applyAxisOptions(pid::CPid& controller, const AxisOptions& options)
{
  controller.config(-options.integralLimit, options.integralLimit, -options.outputLimit, options.outputLimit,
                    MAX_CONTROL_PERIOD);
  controller.setDerivativeFilter(options.derivativeFilter);
  controller.setAntiWindup(options.antiWindup);
}

// ---------------------------------------------------------------------------------------------------------------

namespace detail
{

// "name must hold ..., e.g. <example>; got ..." for a refused optional item.
inline std::string refusedOption(const std::string& name, const std::string& rule, const std::string& type,
                                 const char* example, const std::string& got)
{
  return name + " must hold " + rule + ", e.g. <" + name + " type=\"" + type + "\" value=\"" + example + "\"/>; " + got;
}

inline std::string numbersText(const Eigen::VectorXd& values)
{
  std::ostringstream text;
  for (Eigen::Index i = 0; i < values.size(); ++i)
  {
    text << (i ? " " : "") << values[i];
  }
  return "got \"" + text.str() + "\"";
}

// Reads the anti-windup method named by the string item name at xmlPath into method; empty, or why it is refused.
inline std::string readAntiWindup(const quarn::xml::XmlParamDoc& doc, const std::string& xmlPath,
                                  const std::string& name, pid::CPid::AntiWindup& method)
{
  std::string rule = "an anti-windup method:";
  for (const AntiWindupName& known : ANTI_WINDUP_NAMES)
  {
    rule += std::string(known.method == ANTI_WINDUP_NAMES[0].method ? " " : " or ") + known.name;
  }
  std::string value;
  try
  {
    value = doc.getString(xmlPath);
  }
  catch (const std::runtime_error& e)
  {
    return refusedOption(name, rule, quarn::xml::XmlParamDoc::STRING_TYPE, "conditional", e.what());
  }
  const auto* known = std::find_if(ANTI_WINDUP_NAMES.begin(), ANTI_WINDUP_NAMES.end(),
                                   [&value](const AntiWindupName& entry) { return value == entry.name; });
  if (known == ANTI_WINDUP_NAMES.end())
  {
    return refusedOption(name, rule, quarn::xml::XmlParamDoc::STRING_TYPE, "conditional", "got \"" + value + "\"");
  }
  method = known->method;
  return std::string();
}

}  // namespace detail

inline std::string readAxisOptions(const quarn::xml::XmlParamDoc& doc, AxisOptionSet& options)
{
  using quarn::xml::XmlParamDoc;
  const std::string root = doc.getRootTagName() + "/";
  for (std::size_t axis = 0; axis < options.size(); ++axis)
  {
    AxisOptions& option = options[axis];
    const std::string limits = std::string("pid_limits_") + AXIS_SUFFIXES[axis];
    const char* const limitsRule = "two positive finite numbers, the output limit and the error integral limit";
    // An element of that name that is not a sound item is refused, never passed over as absent.
    if (hasElement(doc, root + limits))
    {
      Eigen::VectorXd values;
      try
      {
        values = doc.getVector(root + limits);
      }
      catch (const std::runtime_error& e)
      {
        return detail::refusedOption(limits, limitsRule, XmlParamDoc::VECTOR_TYPE, "1.0 10.0", e.what());
      }
      if (values.size() != 2 || !(values.array() > 0.0).all() || !values.allFinite())
      {
        return detail::refusedOption(limits, limitsRule, XmlParamDoc::VECTOR_TYPE, "1.0 10.0",
                                     detail::numbersText(values));
      }
      option.outputLimit = values[0];
      option.integralLimit = values[1];
    }
    const std::string filter = std::string("pid_filter_") + AXIS_SUFFIXES[axis];
    const char* const filterRule = "the derivative filter's time constant in s, finite and >= 0 (0: no filter)";
    if (hasElement(doc, root + filter))
    {
      double value = 0.0;
      try
      {
        value = doc.getReal(root + filter);
      }
      catch (const std::runtime_error& e)
      {
        return detail::refusedOption(filter, filterRule, XmlParamDoc::REAL_TYPE, "0.2", e.what());
      }
      if (!(value >= 0.0) || !std::isfinite(value))
      {
        return detail::refusedOption(filter, filterRule, XmlParamDoc::REAL_TYPE, "0.2",
                                     detail::numbersText(Eigen::VectorXd::Constant(1, value)));
      }
      option.derivativeFilter = value;
    }
    const std::string antiWindup = std::string("pid_antiwindup_") + AXIS_SUFFIXES[axis];
    if (hasElement(doc, root + antiWindup))
    {
      const std::string refused = detail::readAntiWindup(doc, root + antiWindup, antiWindup, option.antiWindup);
      if (!refused.empty())
      {
        return refused;
      }
    }
  }
  return std::string();
}

}  // namespace dev
}  // namespace quarn

#endif  // QUARN_DEV_AXIS_OPTIONS_H
