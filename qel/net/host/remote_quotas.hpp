#pragma once
// The network host's count of what each remote holds against its quotas (NetQuotas): the streams
// it opened that the table keeps, its registered connections, and the unread data of its
// streams, which a budget per remote, one for all strangers and one for the host bound. Each
// stream or connection takes a Charge when it is let in and gives it back when it goes.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/net/host/net_quotas.hpp"
#include "qel/net/host/unread_budget.hpp"

namespace qel::net {

class RemoteQuotas {
 public:
  // What one stream or connection counts against: its remote's entry, and whether that remote
  // was a stranger when it was let in (a stranger that becomes a member keeps its earlier
  // charges in the strangers' pool until they go).
  struct Charge {
    std::string remote;
    bool stranger = false;
    bool counted = false;  // counts against the quotas (a peer's stream or connection)
  };
  using Budgets = std::vector<std::shared_ptr<UnreadBudget>>;

  // `self`: this node's id, whose own streams (the loopback connection's) are never refused.
  // Without a member test every remote counts as a member.
  RemoteQuotas(NetQuotas quotas, std::string self, MemberTest is_member);
  RemoteQuotas(const RemoteQuotas&) = delete;
  RemoteQuotas& operator=(const RemoteQuotas&) = delete;

  const NetQuotas& quotas() const { return quotas_; }
  bool is_stranger(std::string_view remote) const;

  // A stream the peer opened, while the table holds `table_rows`: none when the table, the
  // remote's share or the strangers' pool is full.
  std::optional<Charge> admit_stream(const std::string& remote, size_t table_rows);
  // A stream this node opened (or a loopback stream): never refused, counted for its budgets.
  Charge local_stream(const std::string& remote);
  // A connection a peer opened: none when the host, the remote or the strangers' pool holds all
  // the connections it may.
  std::optional<Charge> admit_connection(const std::string& remote);
  void release_stream(const Charge& charge);
  void release_connection(const Charge& charge);

  // The budgets a stream of the charge counts its unread data against.
  Budgets budgets(const Charge& charge);
  // What the host's streams keep unread.
  size_t unread() const { return host_unread_->used(); }

  struct Use {
    size_t streams = 0;
    size_t connections = 0;
    size_t unread = 0;
  };
  // What one remote, or all strangers together, holds now.
  Use use_of(std::string_view remote) const;
  Use strangers() const;
  size_t connections() const;

 private:
  struct Entry {
    size_t streams = 0;      // counted streams
    size_t connections = 0;  // counted connections
    size_t holders = 0;      // charges of any kind: the entry stays while one is out
    // Its streams' unread data, apart for what it sent as a stranger and as a member.
    std::shared_ptr<UnreadBudget> unread[2];
  };
  const RemoteQuota& quota_of(bool stranger) const {
    return stranger ? quotas_.per_stranger : quotas_.per_member;
  }
  Entry& entry_locked(const std::string& remote, bool stranger) REQUIRES(mu_);
  // One more stream or connection (`count` of the entry, `share` of a quota) for the remote,
  // unless its share or, for a stranger, the strangers' `pool` is full.
  std::optional<Charge> admit_locked(const std::string& remote, bool stranger, size_t Entry::*count,
                                     size_t RemoteQuota::*share, size_t& pool) REQUIRES(mu_);
  void release_locked(const Charge& charge, size_t Entry::*count, size_t& pool) REQUIRES(mu_);

  const NetQuotas quotas_;
  const std::string self_;
  const MemberTest is_member_;
  const std::shared_ptr<UnreadBudget> host_unread_;
  const std::shared_ptr<UnreadBudget> strangers_unread_;
  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> remotes_ GUARDED_BY(mu_);
  size_t stranger_streams_ GUARDED_BY(mu_) = 0;
  size_t stranger_connections_ GUARDED_BY(mu_) = 0;
  size_t connections_ GUARDED_BY(mu_) = 0;
};

}  // namespace qel::net
