#pragma once

// The scenario campaign through the real binaries: hover_lock against vehicle_sim in lockstep on simulated time.

#include <optional>
#include <string>
#include <vector>

#include <quarn_sim/campaign.h>

namespace quarn::sim
{

/// The binaries and the documents of a campaign through the real node.
struct RealNodeOptions
{
  std::string hoverLock, vehicleSim;  ///< paths of the hover_lock and vehicle_sim executables
  std::string configText, modelText;  ///< the configuration and vehicle model documents
};

/// options.runs runs of the standard set from options.first on, each through hover_lock against vehicle_sim in
/// lockstep on a private master, options.threads pairs at a time; in run order, none for a run that failed (a
/// node ended early, or the run did not finish within its duration plus a minute). Judged as the campaign judges
/// its runs, from vehicle_sim's trajectory at each navigation message. Throws std::runtime_error when a master
/// cannot be started.
std::vector<std::optional<RunResult>> runRealNode(const RealNodeOptions& realNode,
                                                  const quarn::dev::DeviceConfig& config,
                                                  const CampaignOptions& options);

}  // namespace quarn::sim
