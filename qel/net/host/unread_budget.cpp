#include "qel/net/host/unread_budget.hpp"

#include <algorithm>
#include <utility>

namespace qel::net {

bool UnreadBudget::has_room() const {
  MutexLock lock(mu_);
  return used_ < limit_;
}

size_t UnreadBudget::used() const {
  MutexLock lock(mu_);
  return used_;
}

void UnreadBudget::take(size_t n) {
  MutexLock lock(mu_);
  used_ += n;
}

UnreadBudget::Resumes UnreadBudget::give_back(size_t n) {
  Resumes resumes;
  MutexLock lock(mu_);
  used_ -= std::min(n, used_);
  if (used_ >= limit_) return resumes;
  for (auto& [key, resume] : waiting_) resumes.push_back(std::move(resume));
  waiting_.clear();
  return resumes;
}

void UnreadBudget::when_room(uint64_t key, std::function<void()> resume) {
  {
    MutexLock lock(mu_);
    if (used_ >= limit_) {
      waiting_[key] = std::move(resume);
      return;
    }
  }
  resume();
}

}  // namespace qel::net
