/*
 * Records the time of each address ask per node id under a mutex shared with the resolver it hands
 * out, and reads those times back as copies or as millisecond gaps.
 */
#include "qel/scenarios/dial_log.hpp"

namespace qel::scenarios {

daemon::PeerAddrResolver DialLog::recording(daemon::PeerAddrResolver inner) const {
  // Holding the shared state rather than `this` lets the resolver outlive the DialLog.
  return [asks = asks_, inner = std::move(inner)](const std::string& node_id) {
    {
      MutexLock lock(asks->mu);
      asks->times[node_id].push_back(Clock::now());
    }
    // Called with the lock released, so a slow resolver does not hold up readers.
    return inner(node_id);
  };
}

std::vector<DialLog::Clock::time_point> DialLog::asks(const std::string& node_id) const {
  MutexLock lock(asks_->mu);
  auto it = asks_->times.find(node_id);
  if (it == asks_->times.end()) return {};
  return it->second;
}

std::vector<std::chrono::milliseconds> DialLog::gaps(const std::string& node_id) const {
  const std::vector<Clock::time_point> times = asks(node_id);
  std::vector<std::chrono::milliseconds> gaps;
  // Asks at 0, 100 and 250 ms give 100 and 150; fewer than two asks give no gaps.
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
  }
  return gaps;
}

std::string describe_gaps(const std::vector<std::chrono::milliseconds>& gaps) {
  if (gaps.empty()) return "none";
  std::string text;
  for (const auto& gap : gaps) {
    if (!text.empty()) text += ", ";
    text += std::to_string(gap.count());
  }
  return text + " ms";
}

}  // namespace qel::scenarios
