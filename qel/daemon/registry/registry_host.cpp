/*
 * Merges rows and labels sent by peers into in-memory registries, drops the rows of nodes that
 * fell silent or changed keys, and mirrors the result to disk. A batch from a peer passes through
 * membership checks and the registries' epoch comparison under the registries lock, then the
 * sender is noted as heard, then everything is persisted. The time a peer was heard later decides
 * whether its rows are evicted. Map changes run inside critical(), while persist() and
 * note_heard() take their own locks and so must be called with none held.
 */
#include "qel/daemon/registry/registry_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>

#include "qel/base/debug_quote.hpp"
#include "qel/base/json.hpp"
#include "qel/base/read_file.hpp"
#include "qel/platform/private_dirs.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

FeedApplyOutcome from_upsert(net::UpsertOutcome outcome) {
  switch (outcome) {
    case net::UpsertOutcome::Inserted:
      return FeedApplyOutcome::Inserted;
    case net::UpsertOutcome::Updated:
      return FeedApplyOutcome::Updated;
    case net::UpsertOutcome::Stale:
      return FeedApplyOutcome::Stale;
    case net::UpsertOutcome::Skipped:
      break;
  }
  return FeedApplyOutcome::Skipped;
}

// The node's row under the endpoint id, if it has one.
std::optional<net::Status> held_status(const net::SubnetRegistry& registry,
                                       const std::string& endpoint_id, const std::string& node) {
  // The first row of that node decides; no value means it has no row under this endpoint id.
  for (const net::Instance& row : registry.rows_for(endpoint_id))
    if (row.node == node) return row.status;
  return std::nullopt;
}

}  // namespace

RegistryHost::RegistryHost(std::string node_id, store::EpochCounter epoch, fs::path registry_dir,
                           store::DataHome home, RegistryHostOptions options)
    : node_id_(std::move(node_id)),
      registry_dir_(std::move(registry_dir)),
      home_(std::move(home)),
      node_label_(std::move(options.node_label)),
      machine_id_(std::move(options.machine_id)),
      logger_(or_stderr(std::move(options.logger))),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      rename_sleep_(std::move(options.rename_sleep)),
      epoch_(std::move(epoch)) {}

// ---- critical sections ---------------------------------------------------------------------

void RegistryHost::stop_process(const char* what, const char* cause) noexcept {
  // Writing the line can throw as well, and this function is noexcept; the exception is swallowed
  // so that the abort below is what ends the process.
  try {
    logger_->line(std::string("REGISTRY_FATAL: ") + what + " failed half-way (" + cause +
                  "); stopping rather than keep a half-changed registry");
  } catch (...) {
  }
  std::abort();
}

void RegistryHost::note_heard(const std::string& sender) {
  const uint64_t now = clock_->now_ms();
  MutexLock lock(heard_mu_);
  critical("noting a heard peer", [&]() REQUIRES(heard_mu_) { heard_[sender] = now; });
}

// ---- rows and labels from peers ------------------------------------------------------------

std::pair<std::vector<FeedApplyOutcome>, std::vector<std::string>>
RegistryHost::apply_updates_noting_shifts(const std::string& sender,
                                          const std::vector<net::RegistryUpdate>& updates,
                                          const RegistryMembership& membership) {
  std::vector<FeedApplyOutcome> outcomes;
  std::vector<std::string> shifted;
  bool changed = false;
  {
    MutexLock lock(registries_mu_);
    critical("applying registry rows", [&]() REQUIRES(registries_mu_) {
      outcomes.reserve(updates.size());
      for (const net::RegistryUpdate& u : updates) {
        // Both checks come before the map is indexed, because indexing creates a missing registry:
        // a refused record must not leave an empty one behind.
        if (!membership.has_subnet(u.subnet)) {
          outcomes.push_back(FeedApplyOutcome::Skipped);
          continue;
        }
        if (!membership.roster.is_active_member(u.subnet, sender)) {
          outcomes.push_back(FeedApplyOutcome::NotMember);
          continue;
        }
        // Even a stale record proves the sender is alive.
        changed = true;
        net::SubnetRegistry& registry = registries_[u.subnet];
        // Has to be read before the upsert, which replaces the row and its old status.
        const auto previous = held_status(registry, u.endpoint_id, u.instance.node);
        const FeedApplyOutcome outcome =
            from_upsert(registry.upsert_if_newer(u.endpoint_id, u.instance));
        // Reports a node taking over an endpoint id. A row going from another status to Active
        // under a greater epoch counts; Active to Active does not, nor does a first row, which is
        // Inserted. This node's own rows are left out, and an id that shifts twice in one batch is
        // listed once.
        if (outcome == FeedApplyOutcome::Updated && u.instance.status == net::Status::Active &&
            previous != net::Status::Active && u.instance.node != node_id_ &&
            std::find(shifted.begin(), shifted.end(), u.endpoint_id) == shifted.end())
          shifted.push_back(u.endpoint_id);
        outcomes.push_back(outcome);
      }
    });
  }
  // Done after the block has released the registries lock, since the heard lock comes first in the
  // lock order and must not be taken inside it.
  if (changed) note_heard(sender);
  persist();
  return {std::move(outcomes), std::move(shifted)};
}

std::vector<FeedApplyOutcome> RegistryHost::apply_updates(
    const std::string& sender, const std::vector<net::RegistryUpdate>& updates,
    const RegistryMembership& membership) {
  return apply_updates_noting_shifts(sender, updates, membership).first;
}

std::vector<FeedApplyOutcome> RegistryHost::apply_label_updates(
    const std::string& sender, const std::vector<net::NodeLabelUpdate>& labels,
    const RegistryMembership& membership) {
  std::vector<FeedApplyOutcome> outcomes;
  bool changed = false;
  {
    MutexLock lock(registries_mu_);
    critical("applying node labels", [&]() REQUIRES(registries_mu_) {
      outcomes.reserve(labels.size());
      for (const net::NodeLabelUpdate& l : labels) {
        if (!membership.has_subnet(l.subnet)) {
          outcomes.push_back(FeedApplyOutcome::Skipped);
          continue;
        }
        if (!membership.roster.is_active_member(l.subnet, sender)) {
          outcomes.push_back(FeedApplyOutcome::NotMember);
          continue;
        }
        // Set before the epoch comparison, so a sender whose labels are all stale still counts as
        // heard.
        changed = true;
        outcomes.push_back(
            from_upsert(registries_[l.subnet].set_label_if_newer(l.node, l.label, l.epoch)));
      }
    });
  }
  if (changed) note_heard(sender);
  persist();
  return outcomes;
}

// ---- eviction ------------------------------------------------------------------------------

size_t RegistryHost::evict_silent_nodes(std::chrono::milliseconds window) {
  return evict_silent_at(window, clock_->now_ms());
}

size_t RegistryHost::evict_silent_at(std::chrono::milliseconds window, uint64_t now_ms) {
  // A negative window becomes 0; cast directly, it would turn into a huge one and nobody would
  // ever be silent.
  const uint64_t window_ms = window.count() < 0 ? 0 : static_cast<uint64_t>(window.count());
  size_t total = 0;
  {
    // Both locks are needed at once, because the predicate reads the heard times while rows are
    // being removed; heard is taken first, as the lock order demands.
    MutexLock heard_lock(heard_mu_);
    MutexLock registries_lock(registries_mu_);
    critical("evicting silent nodes", [&]() REQUIRES(heard_mu_, registries_mu_) {
      // With a window of 1000 ms and a node heard at 5000, the node stays at 6000 and is silent at
      // 6001. A node with no entry is silent at once, and this node is exempt because it is not
      // expected to hear itself.
      auto silent = [&](const std::string& node) REQUIRES(heard_mu_) {
        if (node == node_id_) return false;
        auto it = heard_.find(node);
        if (it == heard_.end()) return true;
        // A heard time later than now_ms, as after the clock was set back, gives 0 instead of
        // wrapping round to a huge age.
        const uint64_t since = now_ms > it->second ? now_ms - it->second : 0;
        return since > window_ms;
      };
      for (auto& [subnet, registry] : registries_) {
        // Only rows go; the subnet's entry stays in the map, so the persist below rewrites its
        // file without them.
        const size_t n = registry.remove_rows_where(silent);
        if (n == 0) continue;
        total += n;
        logger_->line("REGISTRY_EVICT:" + line_safe(subnet) + ": " + std::to_string(n) +
                      " row(s) from silent node(s)");
      }
    });
  }
  // Both locks are released by now, as persist() takes them itself.
  if (total > 0) persist();
  return total;
}

size_t RegistryHost::apply_repair_evictions() {
  const fs::path file = registry_dir_ / kRepairEvictFile;
  auto text = read_whole_file(file);
  // No file is the normal case and means no key is waiting.
  if (!text) return 0;
  ::unlink(file.c_str());
  // The file was unlinked just before, so malformed or empty content is consumed as well and not
  // read again by the next call.
  auto keys = json::from_text<std::set<std::string>>(*text);
  if (!keys || keys->empty()) return 0;

  {
    // The heard times and the rows are changed in two separate sections, so this method holds only
    // one lock at a time.
    MutexLock lock(heard_mu_);
    critical("forgetting superseded keys", [&]() REQUIRES(heard_mu_) {
      for (const std::string& key : *keys) heard_.erase(key);
    });
  }
  size_t total = 0;
  {
    MutexLock lock(registries_mu_);
    critical("evicting superseded keys", [&]() REQUIRES(registries_mu_) {
      for (auto& [subnet, registry] : registries_) {
        const size_t n = registry.remove_rows_where(
            [&](const std::string& node) { return keys->count(node) > 0; });
        if (n == 0) continue;
        total += n;
        logger_->line("REPAIR_EVICT:" + line_safe(subnet) + ": " + std::to_string(n) +
                      " superseded row(s)");
      }
    });
  }
  if (total > 0) persist();
  return total;
}

// ---- reading -------------------------------------------------------------------------------

std::vector<net::Instance> RegistryHost::instance(const std::string& subnet,
                                                  const std::string& endpoint_id) const {
  MutexLock lock(registries_mu_);
  auto it = registries_.find(subnet);
  if (it == registries_.end()) return {};
  // The rows are copied out while the lock is held, so the caller's result does not depend on
  // later changes to the registry.
  auto rows = it->second.rows_for(endpoint_id);
  return {rows.begin(), rows.end()};
}

std::vector<net::Instance> RegistryHost::instances_of(const std::string& endpoint_id) const {
  MutexLock lock(registries_mu_);
  std::vector<net::Instance> out;
  for (const auto& [subnet, registry] : registries_) {
    auto rows = registry.rows_for(endpoint_id);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

std::optional<net::SubnetRegistry> RegistryHost::snapshot(const std::string& subnet) const {
  MutexLock lock(registries_mu_);
  auto it = registries_.find(subnet);
  // An unknown subnet gives no value, which differs from a known subnet whose registry has no
  // rows.
  if (it == registries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, uint64_t> RegistryHost::heard() const {
  MutexLock lock(heard_mu_);
  return heard_;
}

// ---- files ---------------------------------------------------------------------------------

void RegistryHost::persist() {
  {
    MutexLock lock(registries_mu_);
    // Leaves the whole method, so heard.meta is not written either; the same holds when the
    // directory cannot be created.
    if (registries_.empty()) return;
    if (!platform::create_private_dirs(registry_dir_)) return;
    // The lock stays held across the writes, so two concurrent calls cannot put an older state of
    // a registry over a newer one. The price is that rename pauses also hold up whoever waits for
    // the registries.
    for (const auto& [subnet, registry] : registries_) {
      auto path = registry_file_path(registry_dir_, subnet);
      // A subnet whose name cannot be a file name lives in memory only, and the others are still
      // written.
      if (!path) continue;
      (void)write_json_atomic(*path, json::to_text(registry, json::Style::Pretty), rename_sleep_);
    }
  }
  // Taken only after the registries lock is gone; nesting it there would reverse the order
  // evict_silent_at() uses and could deadlock.
  MutexLock lock(heard_mu_);
  if (heard_.empty()) return;
  (void)write_json_atomic(registry_dir_ / kHeardFile, json::to_text(heard_, json::Style::Pretty),
                          rename_sleep_);
}

}  // namespace qel::daemon
