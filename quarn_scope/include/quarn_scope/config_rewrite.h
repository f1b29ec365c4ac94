#ifndef QUARN_SCOPE_CONFIG_REWRITE_H
#define QUARN_SCOPE_CONFIG_REWRITE_H

// The configuration text as the gain editor changes and shows it: new values written into the operator's own
// document, whose comments, item order and other items stay as they are.
//
//   std::string text = rewriteConfig(current, { { "pid_config_x", { 2.0, 0.3, 0.5 } } });
//   // <pid_config_x type="vector" value="2 0.3 0.5"/>, everything else unchanged
//   std::string json = configJson(text, configValues(text));   // {"mode":1,"pid_config_x":[2,0.3,0.5],...}

#include <cstdio>
#include <stdexcept>
#include <string>

#include <quarn_scope/guard_rails.h>
#include <quarn_scope/request_checks.h>
#include <quarn_xml/XmlParamDoc.h>

namespace quarn
{
namespace scope
{

/// text with the items of edits set to their new numbers: a real item to its one number, any other as a vector.
/// Throws std::runtime_error naming the item when the text does not parse, lacks one of the items, or holds it as
/// another type.
inline std::string rewriteConfig(const std::string& text, const ConfigEdits& edits)
{
  quarn::xml::XmlParamDoc doc;
  doc.loadXmlString(text);
  const std::string root = doc.getRootTagName();
  for (const auto& [name, numbers] : edits)
  {
    const std::string path = root + "/" + name;
    try
    {
      if (doc.getType(path) == quarn::xml::XmlParamDoc::REAL_TYPE && numbers.size() == 1)
        doc.setItemValue(path, quarn::xml::numberText(numbers[0]));
      else
        doc.setVector(path, Eigen::Map<const Eigen::VectorXd>(numbers.data(), numbers.size()));
    }
    catch (const std::runtime_error& e)
    {
      throw std::runtime_error("cannot set " + name + " in the configuration: " + e.what());
    }
  }
  return doc.getXmlString();
}

/// JSON number text of a double, null when it is not finite (JSON has no nan or inf).
inline std::string jsonNumber(double value)
{
  if (!std::isfinite(value))
    return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

/// JSON array text of the first n numbers of values.
template <typename Numbers>
std::string jsonArray(const Numbers& values, std::size_t n)
{
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i)
    text += (i == 0 ? "" : ",") + jsonNumber(values[i]);
  return text + "]";
}

/// The editable items of a configuration text by name; items the text lacks or that do not read are left out,
/// and a text that does not parse gives none.
inline ItemValues configValues(const std::string& text)
{
  ItemValues values;
  quarn::xml::XmlParamDoc doc;
  try
  {
    doc.loadXmlString(text);
  }
  catch (const std::runtime_error&)
  {
    return values;
  }
  const std::string root = doc.getRootTagName();
  for (const auto& item : editableItems())
  {
    try
    {
      const std::string path = root + "/" + item.first;
      if (doc.getType(path) == quarn::xml::XmlParamDoc::REAL_TYPE)
        values[item.first] = { doc.getReal(path) };
      else
      {
        const Eigen::VectorXd numbers = doc.getVector(path);
        values[item.first].assign(numbers.data(), numbers.data() + numbers.size());
      }
    }
    catch (const std::runtime_error&)
    {}
  }
  return values;
}

/// The editable items the node runs with text: those of configValues, and the optional per-axis bounds and
/// derivative filters the text lacks at the defaults the node then runs; none for a text that does not parse.
inline ItemValues runningValues(const std::string& text)
{
  ItemValues values = configValues(text);
  if (values.empty())
    return values;
  const quarn::dev::AxisOptions defaults;
  for (const char* axis : quarn::dev::AXIS_SUFFIXES)
  {
    values.try_emplace(std::string("pid_limits_") + axis,
                       std::vector<double>{ defaults.outputLimit, defaults.integralLimit });
    values.try_emplace(std::string("pid_filter_") + axis, std::vector<double>{ defaults.derivativeFilter });
  }
  return values;
}

/// The mode of a configuration text and values as one JSON object, e.g. {"mode":1,"pid_config_x":[2,0.3,0.5],...};
/// the mode is left out when the text has none, so the page shows what there is.
inline std::string configJson(const std::string& text, const ItemValues& values)
{
  std::string json;
  try
  {
    quarn::xml::XmlParamDoc doc;
    doc.loadXmlString(text);
    json += ",\"mode\":" + std::to_string(doc.getInteger(doc.getRootTagName() + "/mode"));
  }
  catch (const std::runtime_error&)
  {}
  for (const auto& [name, numbers] : values)
    json += ",\"" + name + "\":" + jsonArray(numbers, numbers.size());
  return "{" + (json.empty() ? json : json.substr(1)) + "}";
}

}  // namespace scope
}  // namespace quarn

#endif  // QUARN_SCOPE_CONFIG_REWRITE_H
