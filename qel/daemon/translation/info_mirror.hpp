#pragma once
// The fields of a session's info.json that mirror the broker's live state: who drives the
// session, how many viewers follow it, and whether its input queue refuses input. Failures are
// the mirror's own business; the broker never waits on them or reports them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/store/data_home.hpp"

namespace qel::daemon {

class InfoMirror {
 public:
  virtual ~InfoMirror() = default;
  virtual void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) = 0;
  virtual void set_viewer_count(std::string_view endpoint, uint32_t count) = 0;
  virtual void set_input_backpressure(std::string_view endpoint, bool on) = 0;
};

// Passes on only endpoints that are valid endpoint ids, so a name holding "/" or ".." never
// turns into a path outside the session directories; other endpoints (and the empty one) are
// not mirrored at all.
std::shared_ptr<InfoMirror> checked_info_mirror(std::shared_ptr<InfoMirror> inner);

// Writes the session's info.json in `home`.
std::shared_ptr<InfoMirror> store_info_mirror(store::DataHome home);

}  // namespace qel::daemon
