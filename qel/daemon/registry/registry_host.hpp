#pragma once
// The daemon's copy of every subnet registry it knows, shared by handle between the pump (its
// own rows, snapshots, epochs), the dispatcher's stream threads (rows and labels heard from
// peers) and whoever assembles the daemon. It merges what peers send, remembers when each peer
// was last heard, evicts the rows of silent nodes and of superseded keys, writes every registry
// to its directory, and hands out the epochs of this node's own rows.
//
// It never reads its registry files back: a new host starts empty. The files serve other
// readers (notification surfacing, the pairing host's rekey repair).
//
// Three locks, always taken in this order: heard, registries, epoch. A change to the maps that
// fails half-way (an exception inside a critical section) stops the process rather than leave a
// half-changed registry behind.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/registry/feed_apply_outcome.hpp"
#include "qel/daemon/registry/registry_files.hpp"
#include "qel/daemon/registry/registry_membership.hpp"
#include "qel/net/records/registry.hpp"
#include "qel/net/records/replicate.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/epoch.hpp"

namespace qel::daemon {

struct RegistryHostOptions {
  // This machine's label and id, stamped into every local row; the label is also advertised
  // as this node's label.
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  LoggerPtr logger;                    // standard error when none
  std::shared_ptr<const Clock> clock;  // the wall clock when none
  RenameSleep rename_sleep;            // real sleeps when none
};

class RegistryHost {
 public:
  // The node's own rows are made from the stores of `home`.
  RegistryHost(std::string node_id, store::EpochCounter epoch, std::filesystem::path registry_dir,
               store::DataHome home, RegistryHostOptions options = {});
  RegistryHost(const RegistryHost&) = delete;
  RegistryHost& operator=(const RegistryHost&) = delete;

  const std::string& node_id() const { return node_id_; }
  const std::filesystem::path& registry_dir() const { return registry_dir_; }
  const store::DataHome& home() const { return home_; }
  const std::optional<std::string>& node_label() const { return node_label_; }
  const std::optional<std::string>& machine_id() const { return machine_id_; }

  // Runs `action` on the epoch counter with its lock held.
  template <class Action>
  decltype(auto) with_epoch_store(Action&& action) {
    MutexLock lock(epoch_mu_);
    return action(epoch_);
  }

  // ---- rows and labels from peers -----------------------------------------------------------
  // A record counts only when its subnet is one of this node's and the sender is an active
  // member of it; then its epoch must be strictly newer. The sender is noted as heard when any
  // record passed the two checks (a stale one too). Every call persists, changed or not.

  // The outcomes in record order, and the endpoint ids that just became active on another
  // node: an update replaced that node's row, the new row is Active and the old one was not.
  std::pair<std::vector<FeedApplyOutcome>, std::vector<std::string>> apply_updates_noting_shifts(
      const std::string& sender, const std::vector<net::RegistryUpdate>& updates,
      const RegistryMembership& membership);
  std::vector<FeedApplyOutcome> apply_updates(const std::string& sender,
                                              const std::vector<net::RegistryUpdate>& updates,
                                              const RegistryMembership& membership);
  std::vector<FeedApplyOutcome> apply_label_updates(const std::string& sender,
                                                    const std::vector<net::NodeLabelUpdate>& labels,
                                                    const RegistryMembership& membership);

  // ---- eviction -----------------------------------------------------------------------------

  // Removes the rows of every node other than this one that was never heard, or was last heard
  // more than `window` before now (exactly `window` ago is not silent). One "REGISTRY_EVICT:"
  // line per subnet that lost rows; persists when any went. Returns the rows removed.
  size_t evict_silent_nodes(std::chrono::milliseconds window);
  size_t evict_silent_at(std::chrono::milliseconds window, uint64_t now_ms);

  // Consumes "repair-evict.meta" (old keys of rekeyed machines; deleted even when nothing
  // matched): forgets when they were heard and removes their rows, one "REPAIR_EVICT:" line per
  // subnet that lost rows. Returns the rows removed.
  size_t apply_repair_evictions();

  // ---- reading ------------------------------------------------------------------------------

  std::vector<net::Instance> instance(const std::string& subnet,
                                      const std::string& endpoint_id) const;
  // The rows of the endpoint id in every subnet, subnets in ascending name order.
  std::vector<net::Instance> instances_of(const std::string& endpoint_id) const;
  std::optional<net::SubnetRegistry> snapshot(const std::string& subnet) const;
  // When each node was last heard (Unix ms).
  std::map<std::string, uint64_t> heard() const;

  // ---- this node's own rows ----------------------------------------------------------------

  // The registry round (registry_round.cpp): rebuilds this node's rows of every session in
  // `sessions_dir` in every subnet of the data home's subnet store (hidden ones left out, names
  // another node holds reported as collisions), advertises rows of deleted sessions Offline
  // once, and this node's label; then persists. The records to send to the subnets' peers, in
  // that order. The subnet and visibility stores, daemon.json and the adapters are those of the
  // host's data home; only the sessions come from the directory given. Never fails.
  std::vector<net::RegistryFeedRecord> refresh_local_rows(
      const std::filesystem::path& sessions_dir);

  // Writes every subnet registry to "<subnet>.json" (subnets whose names are no safe file name
  // have no file), then heard.meta. Writes nothing while no subnet is known. Write failures are
  // skipped: the next call rewrites everything.
  void persist();

 private:
  using Registries = std::map<std::string, net::SubnetRegistry, std::less<>>;

  // Runs a change to the maps; an exception part-way through stops the process. Unchecked: the
  // change runs under its caller's locks, which the analysis cannot follow into this template;
  // each change states them (REQUIRES) and is checked where it is written.
  template <class F>
  decltype(auto) critical(const char* what, F&& change) noexcept NO_THREAD_SAFETY_ANALYSIS {
    try {
      return change();
    } catch (const std::exception& e) {
      stop_process(what, e.what());
    } catch (...) {
      stop_process(what, "unknown exception");
    }
  }
  [[noreturn]] void stop_process(const char* what, const char* cause) noexcept;
  void note_heard(const std::string& sender);

  const std::string node_id_;
  const std::filesystem::path registry_dir_;
  const store::DataHome home_;
  const std::optional<std::string> node_label_;
  const std::optional<std::string> machine_id_;
  const LoggerPtr logger_;
  const std::shared_ptr<const Clock> clock_;
  const RenameSleep rename_sleep_;

  mutable Mutex heard_mu_;
  std::map<std::string, uint64_t> heard_ GUARDED_BY(heard_mu_);
  mutable Mutex registries_mu_;
  Registries registries_ GUARDED_BY(registries_mu_);
  Mutex epoch_mu_;
  store::EpochCounter epoch_ GUARDED_BY(epoch_mu_);
};

// Parts of a machine's introduction when it pairs again under a new key.
struct RekeyIntro {
  std::string label;
  std::string machine_id;
};

struct RekeyNote {
  std::string label;
  std::string machine_id;
  std::string old_key;
  std::string new_key;
  bool operator==(const RekeyNote&) const = default;
};

// Called when a machine pairs into `subnet` with `new_key` and introduces itself: the rows in
// "<dir>/<subnet>.json" that carry the same label and machine id under another key are that
// machine's old key. Each old key is tombstoned in `roster` (the caller saves it), reported with
// a "MACHINE_REKEYED:" line, removed from the registry file, and added to repair-evict.meta so
// that a running host drops its rows at its next repair eviction. Works on the files, not on a
// host; a missing or malformed registry file (or a subnet name that is no safe file name) means
// nothing to do.
std::vector<RekeyNote> supersede_rekeyed_rows(store::RosterStore& roster, const std::string& subnet,
                                              const std::string& new_key, const RekeyIntro& intro,
                                              const std::filesystem::path& dir, Logger& logger,
                                              uint64_t now_ms);

}  // namespace qel::daemon
