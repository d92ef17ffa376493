#pragma once
// The pump's notification step: each peer of a subnet gets every notification row of that
// subnet, dismissed ones included, oldest first, as one feed on a fresh stream. The receiver
// merges, and merging only moves a row forward, so sending the whole subnet every period is safe.

#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_step.hpp"
#include "qel/store/notif.hpp"

namespace qel::daemon {

// One "row" record line per row of the subnet, in created_ms then notif_id order; the error is
// "notif list: <store error>".
Result<std::string, std::string> build_notif_feed(store::NotifStore& store,
                                                  std::string_view subnet);

class NotifStep final : public PumpStep {
 public:
  NotifStep(const PumpPaths& paths, const PumpSchedule& schedule)
      : notifs_db_(paths.notifs_db), period_(schedule.notif_period) {}

  std::chrono::milliseconds period() const override { return period_; }
  bool forced_now() override { return false; }
  void prepare(const PumpPass&) override {}
  // Opens the store afresh for every peer; a subnet without rows sends nothing.
  IoStatus run_for_peer(PumpPeerLink& link, const std::string& subnet, const std::string& peer,
                        const PumpPass& pass) override;

 private:
  const std::filesystem::path notifs_db_;
  const std::chrono::milliseconds period_;
};

}  // namespace qel::daemon
