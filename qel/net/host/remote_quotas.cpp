/*
 * Counts what each remote holds and refuses what would pass a quota. Admission hands out a Charge,
 * budgets() turns it into the unread budgets to count against, and the release call of the same
 * kind takes it back, once. The membership test runs before the lock is taken, and its answer
 * travels in the Charge, so a release lowers the pool that admission raised even if the remote's
 * standing has changed since.
 */
#include "qel/net/host/remote_quotas.hpp"

namespace qel::net {

RemoteQuotas::RemoteQuotas(NetQuotas quotas, std::string self, MemberTest is_member)
    : quotas_(quotas),
      self_(std::move(self)),
      is_member_(std::move(is_member)),
      host_unread_(std::make_shared<UnreadBudget>(quotas_.host.unread_bytes)),
      strangers_unread_(std::make_shared<UnreadBudget>(quotas_.strangers.unread_bytes)) {}

bool RemoteQuotas::is_stranger(std::string_view remote) const {
  if (remote == self_ || !is_member_) return false;
  return !is_member_(remote);
}

RemoteQuotas::Entry& RemoteQuotas::entry_locked(const std::string& remote, bool stranger) {
  Entry& e = remotes_[remote];
  // A remote whose standing changes while charges are out gets a second budget beside the first.
  auto& unread = e.unread[stranger ? 1 : 0];
  if (!unread) unread = std::make_shared<UnreadBudget>(quota_of(stranger).unread_bytes);
  return e;
}

std::optional<RemoteQuotas::Charge> RemoteQuotas::admit_locked(const std::string& remote,
                                                               bool stranger, size_t Entry::*count,
                                                               size_t RemoteQuota::*share,
                                                               size_t& pool) {
  // Looked up without inserting, so a refused newcomer leaves no entry behind that no release
  // would erase.
  auto it = remotes_.find(remote);
  const size_t held = it == remotes_.end() ? 0 : it->second.*count;
  // With a stranger's default share of 2 connections, the third is refused at held 2, even if the
  // strangers' pool has room.
  if (held >= quota_of(stranger).*share) return std::nullopt;
  if (stranger && pool >= quotas_.strangers.*share) return std::nullopt;
  Entry& e = entry_locked(remote, stranger);
  ++(e.*count);
  ++e.holders;
  if (stranger) ++pool;
  return Charge{remote, stranger, true};
}

std::optional<RemoteQuotas::Charge> RemoteQuotas::admit_stream(const std::string& remote,
                                                               size_t table_rows) {
  if (table_rows >= quotas_.host.streams) return std::nullopt;
  if (remote == self_) return local_stream(remote);
  const bool stranger = is_stranger(remote);
  MutexLock lock(mu_);
  return admit_locked(remote, stranger, &Entry::streams, &RemoteQuota::streams, stranger_streams_);
}

RemoteQuotas::Charge RemoteQuotas::local_stream(const std::string& remote) {
  const bool stranger = is_stranger(remote);
  MutexLock lock(mu_);
  // Keeps the entry alive so that budgets() finds it, though no stream count rises.
  ++entry_locked(remote, stranger).holders;
  return Charge{remote, stranger, false};
}

std::optional<RemoteQuotas::Charge> RemoteQuotas::admit_connection(const std::string& remote) {
  const bool stranger = is_stranger(remote);
  MutexLock lock(mu_);
  if (connections_ >= quotas_.host.connections) return std::nullopt;
  auto charge = admit_locked(remote, stranger, &Entry::connections, &RemoteQuota::connections,
                             stranger_connections_);
  if (charge) ++connections_;
  return charge;
}

void RemoteQuotas::release_locked(const Charge& charge, size_t Entry::*count, size_t& pool) {
  auto it = remotes_.find(charge.remote);
  // An uncounted charge raised only holders, so only holders comes down.
  if (charge.counted) {
    if (it != remotes_.end()) --(it->second.*count);
    if (charge.stranger) --pool;
  }
  // The last charge out erases the entry, so the map does not grow with every key seen; streams
  // sharing its budget keep that alive themselves.
  if (it != remotes_.end() && --it->second.holders == 0) remotes_.erase(it);
}

void RemoteQuotas::release_stream(const Charge& charge) {
  MutexLock lock(mu_);
  release_locked(charge, &Entry::streams, stranger_streams_);
}

void RemoteQuotas::release_connection(const Charge& charge) {
  MutexLock lock(mu_);
  if (charge.counted) --connections_;
  release_locked(charge, &Entry::connections, stranger_connections_);
}

RemoteQuotas::Budgets RemoteQuotas::budgets(const Charge& charge) {
  Budgets out;
  {
    MutexLock lock(mu_);
    auto it = remotes_.find(charge.remote);
    // Call this while the charge is out: only then are the entry and this slot sure to exist.
    if (it != remotes_.end()) out.push_back(it->second.unread[charge.stranger ? 1 : 0]);
  }
  if (charge.stranger) out.push_back(strangers_unread_);
  out.push_back(host_unread_);
  return out;
}

RemoteQuotas::Use RemoteQuotas::use_of(std::string_view remote) const {
  MutexLock lock(mu_);
  auto it = remotes_.find(remote);
  if (it == remotes_.end()) return {};
  size_t unread = 0;
  // A slot stays null until the remote is charged in that standing.
  for (const auto& budget : it->second.unread)
    if (budget) unread += budget->used();
  return {it->second.streams, it->second.connections, unread};
}

RemoteQuotas::Use RemoteQuotas::strangers() const {
  MutexLock lock(mu_);
  return {stranger_streams_, stranger_connections_, strangers_unread_->used()};
}

size_t RemoteQuotas::connections() const {
  MutexLock lock(mu_);
  return connections_;
}

}  // namespace qel::net
