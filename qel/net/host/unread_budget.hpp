#pragma once
// How much a group of streams (one connection's, or all of a host's) may keep of what peers sent
// and no reader has taken yet. A stream whose group is full stops reading from the network, so
// its peer waits on QUIC flow control instead of the daemon holding what nobody reads; it reads
// again once another stream of the group has had its bytes taken or dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "qel/base/mutex.hpp"

namespace qel::net {

class UnreadBudget {
 public:
  using Resumes = std::vector<std::function<void()>>;

  explicit UnreadBudget(size_t limit) : limit_(limit) {}
  UnreadBudget(const UnreadBudget&) = delete;
  UnreadBudget& operator=(const UnreadBudget&) = delete;

  bool has_room() const;
  size_t used() const;
  void take(size_t n);
  // Gives `n` back. When that made room, returns the resumes waiting for it, to be called with no
  // lock held.
  [[nodiscard]] Resumes give_back(size_t n);
  // `resume` is called once the group has room: at once when it has, else by the give_back that
  // makes it. One resume is kept per key; a later one for the same key replaces it.
  void when_room(uint64_t key, std::function<void()> resume);

 private:
  const size_t limit_;
  mutable Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> waiting_ GUARDED_BY(mu_);
};

}  // namespace qel::net
