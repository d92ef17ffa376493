#include "qel/platform/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/platform/owned_fd.hpp"
#include "qel/platform/process_info.hpp"

namespace qel::platform {
namespace {

// Walks repeat while new members keep appearing; a tree that still grows after this many
// walks is killed as far as it was found.
constexpr int kMaxWalks = 64;

struct Member {
  OwnedFd pidfd;  // invalid where the kernel gave none: then signalled by pid
  uint64_t start_ticks = 0;
  bool stopped = false;
};

bool still_running(pid_t pid, uint64_t start_ticks) {
  auto now = read_process_info(pid);
  return now && now->start_ticks == start_ticks && !now->is_zombie();
}

// The process identified by `info`, held by a pidfd where the kernel gives one; none when that
// process is gone (the pid may already name another process: its start time then differs).
std::optional<Member> open_identified(const ProcessInfo& info, const SignalCalls& calls) {
  Member member;
  member.start_ticks = info.start_ticks;
  auto pidfd = open_pidfd(info.pid, calls);
  if (pidfd) {
    member.pidfd = std::move(*pidfd);
  } else if (pidfd.error() == ESRCH) {
    return std::nullopt;
  }
  if (!still_running(info.pid, info.start_ticks)) return std::nullopt;
  return member;
}

// Counts the members that could not be signalled and keeps the first reason.
struct Misses {
  size_t count = 0;
  std::optional<IoError> first;

  void add(IoError error) {
    ++count;
    if (!first) first = std::move(error);
  }
};

IoStatus signal_member(pid_t pid, const Member& member, int sig, const SignalCalls& calls) {
  // By pid, the identity is checked again first: a member that is not stopped yet may have
  // ended and its pid gone to another process.
  if (!member.pidfd && !still_running(pid, member.start_ticks)) return {};
  return send_signal(member.pidfd, pid, sig, calls);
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

IoStatus kill_process_tree(pid_t root_pid, const SignalCalls& calls) {
  if (auto root = read_process_info(root_pid)) return kill_process_tree(*root, calls);
  return {};
}

IoStatus kill_process_tree(const ProcessInfo& root, const SignalCalls& calls) {
  if (root.is_zombie()) return {};

  // Members stay stopped, so their children keep them as parents and the walk finds them again.
  // One that refused the stop is kept too, so that it is neither asked again nor counted twice.
  std::map<pid_t, Member> members;
  Misses misses;
  for (int round = 0; round < kMaxWalks; ++round) {
    bool found_new = false;
    for (const auto& [pid, info] : walk(root)) {
      auto it = members.find(pid);
      if (it != members.end() && it->second.start_ticks == info.start_ticks) continue;
      auto member = open_identified(info, calls);
      if (!member) continue;
      auto stopped = signal_member(pid, *member, SIGSTOP, calls);
      member->stopped = stopped.ok();
      if (!stopped) misses.add(std::move(stopped).error());
      members.insert_or_assign(pid, std::move(*member));
      found_new = true;
    }
    if (!found_new) break;
  }
  for (auto& [pid, member] : members) {
    if (!member.stopped) continue;
    if (auto killed = signal_member(pid, member, SIGKILL, calls); !killed) {
      misses.add(std::move(killed).error());
    }
  }
  if (!misses.first) return {};
  return Err{IoError::make(misses.first->kind,
                           "kill process tree of pid " + std::to_string(root.pid) + ": " +
                               std::to_string(misses.count) + " process(es) not signalled, " +
                               misses.first->message)};
}

}  // namespace qel::platform
