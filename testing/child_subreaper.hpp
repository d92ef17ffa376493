#pragma once
// This process made the subreaper of its descendants for as long as a test or fixture lives, so
// that orphans re-parent to it and the test can see how they ended; then put back as it was.
// Left on, a later test of the same binary would adopt the orphans of a group it kills and find
// children it never started.

#include <sys/prctl.h>

namespace qel::test_support {

class ScopedChildSubreaper {
 public:
  ScopedChildSubreaper() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_);
    ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ScopedChildSubreaper(const ScopedChildSubreaper&) = delete;
  ScopedChildSubreaper& operator=(const ScopedChildSubreaper&) = delete;
  ~ScopedChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, was_); }

  // Whether this process is the subreaper now.
  bool ok() const { return ok_; }

 private:
  int was_ = 0;
  bool ok_ = false;
};

}  // namespace qel::test_support
