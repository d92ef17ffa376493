#pragma once
// What this process holds right now: its threads and its open descriptors, for tests that
// check a component leaves nothing behind once it is stopped.

#include <dirent.h>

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

inline int thread_count() {
  return proc_entries("/proc/self/task");
}

inline int open_fd_count() {
  return proc_entries("/proc/self/fd") - 1;  // the directory's own descriptor
}

}  // namespace qel::test_support
