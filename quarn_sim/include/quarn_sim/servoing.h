#pragma once

// The camera of a mode 0 run in the campaign, which servoes hover_lock onto a visual target from its corrections.
// Included by campaign.h; use that.

#include <cmath>
#include <deque>

#include <quarn_sim/campaign.h>

namespace quarn::sim
{
namespace detail
{

/// One view of the camera: the target's offset in the vehicle frame with the camera's noise.
struct Frame
{
  double due;   ///< s: when the view is delivered
  double x, y;  ///< m: the target ahead and to the left of the vehicle
};

/// The camera of a mode 0 run: it sees the target at k / rate seconds (k = 0, 1, ...) and delivers each view,
/// with white noise of sigma noise on x and y, latency seconds later, in the order seen.
///
///   CameraFeed camera(model, seed);
///   if (camera.nextSeen() == t) camera.see(t, offset);   // t: the simulated time now
///   if (camera.nextDue() == t) Frame frame = camera.deliver();
class CameraFeed
{
public:
  /// The camera of model, noise drawn from a generator seeded from seed; without camera items in model it is
  /// exact and sees at every navigation message.
  CameraFeed(const VehicleModelConfig& model, unsigned seed)
    : camera_(model.camera.value_or(CameraConfig{ model.navRate, 0.0, 0.0 })), noise_(camera_, seed)
  {}

  /// Time of the next view (s).
  double nextSeen() const { return static_cast<double>(seen_) / camera_.rate; }
  /// Time the oldest view not yet delivered is due (s); INFINITY when none waits.
  double nextDue() const { return frames_.empty() ? INFINITY : frames_.front().due; }
  /// The time step the node sees between two corrections, in whole milliseconds.
  long periodMs() const { return static_cast<long>(std::floor(1000.0 / camera_.rate)); }

  /// Sees the target at offset at t (s), the time of the next view.
  void see(double t, const Offset& offset)
  {
    frames_.push_back({ t + camera_.latency, offset.x + noise_(), offset.y + noise_() });
    ++seen_;
  }

  /// Hands over the oldest view not yet delivered; one must wait.
  Frame deliver()
  {
    const Frame frame = frames_.front();
    frames_.pop_front();
    return frame;
  }

private:
  CameraConfig camera_;
  CameraNoise noise_;
  std::deque<Frame> frames_;  // seen, not yet delivered
  long seen_ = 0;
};

}  // namespace detail
}  // namespace quarn::sim
