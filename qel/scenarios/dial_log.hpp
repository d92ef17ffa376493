#pragma once
// When a pump asked for each peer's address. The pump asks its resolver just before every dial
// of a peer it holds no connection to, so the asks show whether it dialled a peer at all, and
// the gaps between them bound how long each failed dial took.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/daemon/pump/peer_dial.hpp"

namespace qel::scenarios {

class DialLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Answers as `inner` does, noting the time of each ask first. The log may be read while the
  // pump runs.
  daemon::PeerAddrResolver recording(daemon::PeerAddrResolver inner) const;

  std::vector<Clock::time_point> asks(const std::string& node_id) const;
  std::size_t ask_count(const std::string& node_id) const { return asks(node_id).size(); }
  // The time between each ask for `node_id` and the next.
  std::vector<std::chrono::milliseconds> gaps(const std::string& node_id) const;

 private:
  struct Asks {
    Mutex mu;
    std::map<std::string, std::vector<Clock::time_point>> times GUARDED_BY(mu);
  };
  std::shared_ptr<Asks> asks_ = std::make_shared<Asks>();
};

// "a, b, c ms", or "none".
std::string describe_gaps(const std::vector<std::chrono::milliseconds>& gaps);

}  // namespace qel::scenarios
