#pragma once
// What this process holds right now: its threads and its open descriptors, for tests that
// check a component leaves nothing behind once it is stopped.

#include <dirent.h>

#include <thread>

namespace qel::test_support {

// Entries of a /proc directory, not counting "." and "..".
inline int proc_entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// ThreadSanitizer's runtime starts a thread of its own with the process's first thread; one
// thread started and joined before the first count has it there already, so that counts taken
// before and after a component's threads compare alike in every build.
inline void settle_runtime_threads() {
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
}

inline int thread_count() {
  settle_runtime_threads();
  return proc_entries("/proc/self/task");
}

inline int open_fd_count() {
  return proc_entries("/proc/self/fd") - 1;  // the directory's own descriptor
}

}  // namespace qel::test_support
