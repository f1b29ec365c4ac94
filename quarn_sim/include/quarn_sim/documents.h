#pragma once

// Values written into documents as a person would write them, so that a tool can change the values of a user's
// document and leave the rest of it (item order, comments, layout) as it was.
//
//   quarn::xml::XmlParamDoc doc;
//   doc.loadXmlFile("my_config.xml");
//   doc.setItemValue("hover_lock/pid_config_x", quarn::sim::numbersText({ 2.46, 0.31, 0.5 }));  // "2.46 0.31 0.5"
//   doc.saveToFile("tuned.xml");

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Core>

#include <quarn_xml/XmlParamDoc.h>

namespace quarn::sim
{

using quarn::xml::numberText;

/// values as a vector item's value text: numberText of each, separated by one space.
inline std::string numbersText(const std::vector<double>& values)
{
  return quarn::xml::numbersText(
      Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size())));
}

/// value rounded to decimals places (0 to 15): the double nearest to the rounded decimal, so numberText shows it
/// with at most that many decimals.
inline double roundedTo(double value, int decimals)
{
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace quarn::sim
