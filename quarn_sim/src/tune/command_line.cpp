/*
 * Command-line plumbing shared by the hover_lock_tune subcommands. parseCommandLine parses the
 * named, hidden and positional options and tells the caller whether to stop and with which status.
 * addCampaignOptions and usableCampaign declare and check the campaign settings.
 */
#include <iostream>

#include "subcommands.h"

namespace po = boost::program_options;

namespace quarn::sim
{

// Returns 1 after printing the error and usage to stderr, 0 after printing usage to stdout for
// --help, and nullopt when the subcommand should go on. A parse error wins over --help, because
// help is looked at only after notify succeeds.
std::optional<int> parseCommandLine(int argc, char** argv, const std::string& name,
                                    const po::options_description& named, const po::options_description& hidden,
                                    const std::vector<std::string>& positional,
                                    const std::function<void(std::ostream&)>& usage)
{
  po::options_description all;
  all.add(named).add(hidden);
  po::positional_options_description positions;
  for (const std::string& option : positional)
  {
    // Each positional name takes exactly one token, in list order.
    positions.add(option.c_str(), 1);
  }
  po::variables_map vm;
  try
  {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positions).run(), vm);
    po::notify(vm);
  }
  catch (const po::error& e)
  {
    std::cerr << "hover_lock_tune " << name << ": " << e.what() << "\n\n";
    usage(std::cerr);
    return 1;
  }
  if (vm.count("help"))
  {
    usage(std::cout);
    return 0;
  }
  return std::nullopt;
}

void addCampaignOptions(po::options_description& named, CampaignOptions& campaign)
{
  // The defaults shown are the fields' current values, so the caller sets defaults in campaign
  // before calling this.
  named.add_options()("runs", po::value(&campaign.runs)->default_value(campaign.runs),
                      "number of runs; run i takes condition i mod 256 of the standard set")(
      "first", po::value(&campaign.first)->default_value(campaign.first), "start at this run of the standard set")(
      "duration", po::value(&campaign.duration)->default_value(campaign.duration), "simulated seconds per run")(
      "seed", po::value(&campaign.seed)->default_value(campaign.seed), "noise seed of run 0; run i has seed + i")(
      "threads", po::value(&campaign.threads)->default_value(campaign.threads), "threads the runs are spread over");
}

bool usableCampaign(const CampaignOptions& campaign)
{
  // The seed is not checked, and a NaN duration fails the duration > 0 test.
  return campaign.runs >= 1 && campaign.first >= 0 && campaign.duration > 0 && campaign.threads >= 1;
}

}  // namespace quarn::sim
