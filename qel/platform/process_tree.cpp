#include "qel/platform/process_tree.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "qel/platform/owned_fd.hpp"
#include "qel/platform/process_info.hpp"

namespace qel::platform {
namespace {

// Walks repeat while new members keep appearing; a tree that still grows after this many
// walks is killed as far as it was found.
constexpr int kMaxWalks = 64;

struct Member {
  OwnedFd pidfd;
  uint64_t start_ticks = 0;
};

// A pidfd for the process identified by `info`, or an invalid one when that process is gone
// (the pid may already name another process: its start time then differs).
OwnedFd open_identified(const ProcessInfo& info) {
  long fd = ::syscall(SYS_pidfd_open, info.pid, 0);
  if (fd < 0) return OwnedFd();
  OwnedFd pidfd(static_cast<int>(fd));
  auto now = read_process_info(info.pid);
  if (!now || now->start_ticks != info.start_ticks) return OwnedFd();
  return pidfd;
}

void send(const OwnedFd& pidfd, int sig) {
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
}

// The processes of the tree as they are now, by pid.
std::map<pid_t, ProcessInfo> walk(const ProcessInfo& root) {
  const bool leads_group = root.group == root.pid;
  const bool leads_session = root.session == root.pid;
  const pid_t self = ::getpid();
  std::vector<ProcessInfo> all = list_processes();
  std::map<pid_t, ProcessInfo> tree;
  // The root's number names another process now: the root's group and session are gone with it
  // (their ids could not have been handed out again otherwise), and the new process's own
  // group or session must not be taken for them.
  for (const auto& p : all) {
    if (p.pid == root.pid && p.start_ticks != root.start_ticks) return tree;
  }
  for (const auto& p : all) {
    if (p.pid == self) continue;
    if ((p.pid == root.pid && p.start_ticks == root.start_ticks) ||
        (leads_group && p.group == root.pid) || (leads_session && p.session == root.pid)) {
      tree.emplace(p.pid, p);
    }
  }
  // Descendants by parent, to a fixed point.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid != self && tree.count(p.pid) == 0 && tree.count(p.parent) != 0) {
        tree.emplace(p.pid, p);
        grew = true;
      }
    }
  }
  return tree;
}

}  // namespace

void kill_process_tree(pid_t root_pid) {
  if (auto root = read_process_info(root_pid)) kill_process_tree(*root);
}

void kill_process_tree(const ProcessInfo& root_info) {
  if (root_info.is_zombie()) return;
  const ProcessInfo* root = &root_info;

  // Members stay stopped, so their children keep them as parents and the walk finds them again.
  std::map<pid_t, Member> stopped;
  for (int round = 0; round < kMaxWalks; ++round) {
    bool found_new = false;
    for (const auto& [pid, info] : walk(*root)) {
      auto it = stopped.find(pid);
      if (it != stopped.end() && it->second.start_ticks == info.start_ticks) continue;
      OwnedFd pidfd = open_identified(info);
      if (!pidfd) continue;
      send(pidfd, SIGSTOP);
      stopped[pid] = Member{std::move(pidfd), info.start_ticks};
      found_new = true;
    }
    if (!found_new) break;
  }
  for (auto& [pid, member] : stopped) send(member.pidfd, SIGKILL);
}

}  // namespace qel::platform
