/*
 * Reads a model document's optional camera items, looked up under its root tag. A document with
 * none of the three items has no camera. One with only some of them throws, naming the first
 * missing item. Otherwise the three are read as reals and checked against their ranges.
 */
#include <quarn_sim/camera.h>

#include <array>
#include <stdexcept>

#include <quarn_dev/axis_options.h>
#include <quarn_xml/XmlParamDoc.h>

#include "model_rules.h"

namespace quarn::sim
{

std::optional<CameraConfig> readCamera(const std::string& xmlText)
{
  quarn::xml::XmlParamDoc doc;
  doc.loadXmlString(xmlText);
  const std::string root = doc.getRootTagName() + "/";
  const std::array<const char*, 3> names = { "camera_rate", "camera_latency", "camera_noise" };
  int present = 0;
  for (const char* name : names)
  {
    present += quarn::dev::hasElement(doc, root + name) ? 1 : 0;
  }
  // Absent altogether is allowed and means no camera, so this comes before the all-or-nothing
  // check.
  if (present == 0)
  {
    return std::nullopt;
  }
  for (const char* name : names)
  {
    if (!quarn::dev::hasElement(doc, root + name))
    {
      throw std::runtime_error(std::string(name) +
                               " is missing: a simulated camera needs camera_rate, camera_latency and camera_noise");
    }
  }
  CameraConfig camera;
  camera.rate = doc.getReal(root + names[0]);
  camera.latency = doc.getReal(root + names[1]);
  camera.noise = doc.getReal(root + names[2]);
  // Each rule pairs an item and its value with whether it holds and the wording of the
  // requirement; a non-empty result from brokenReal becomes the exception's text.
  const detail::RealRule rules[] = {
    { names[0], camera.rate, camera.rate > 0 && camera.rate <= 1000, "be > 0 and <= 1000 (Hz)" },
    { names[1], camera.latency, camera.latency >= 0, "be finite and >= 0 (s)" },
    { names[2], camera.noise, camera.noise >= 0, "be finite and >= 0 (m)" },
  };
  const std::string broken = detail::brokenReal(rules);
  if (!broken.empty())
  {
    throw std::runtime_error(broken);
  }
  return camera;
}

}  // namespace quarn::sim
