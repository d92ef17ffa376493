#pragma once
// Two daemons on loopback QUIC, each a broker with its own network host and data home: the
// puller pulls context branches from the server over a real connection. The server is either
// the real one (its inbound dispatcher with the Sync route) or a script of the test's making;
// the puller is either the real one or a raw exchange of records.
//
// Every git child of the process is logged: a wrapper named git comes first on PATH.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "qel/base/base64.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/sync/sync_pull.hpp"
#include "qel/daemon/sync/sync_route.hpp"
#include "qel/daemon/sync/sync_serve.hpp"
#include "qel/daemon/testing/await_inbound.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/net/records/sync.hpp"
#include "qel/store/syncmerge.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::sync_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::SyncRecord;

inline std::string text_of(const IoResult<SyncServeOutcome>& r) {
  return r.ok() ? r->debug_form() : "error: " + r.error().message;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A directory first on PATH whose git logs its arguments, one line per child, then runs the
// real git. Commits get fixed dates, so the same work gives the same objects and bundles.
class GitSpy {
 public:
  explicit GitSpy(const fs::path& dir)
      : dir_(dir), log_(dir / "git.log"), path_("PATH", install(dir_, log_)) {}
  // Git children started so far.
  size_t count() const {
    std::ifstream in(log_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  // Writes the logging git into `dir`; returns PATH with `dir` first.
  static std::string install(const fs::path& dir, const fs::path& log) {
    fs::create_directories(dir);
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    std::string real;
    for (size_t at = 0; real.empty() && at <= old_path.size();) {
      size_t colon = old_path.find(':', at);
      if (colon == std::string::npos) colon = old_path.size();
      const fs::path candidate = fs::path(old_path.substr(at, colon - at)) / "git";
      if (colon > at && ::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
      at = colon + 1;
    }
    put_file(dir / "git",
             "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(dir / "git", fs::perms::owner_all);
    return dir.string() + ":" + old_path;
  }

  fs::path dir_;
  fs::path log_;
  test_support::ScopedEnv path_;
  test_support::ScopedEnv author_date_{"GIT_AUTHOR_DATE", "1700000000 +0000"};
  test_support::ScopedEnv committer_date_{"GIT_COMMITTER_DATE", "1700000000 +0000"};
};

class SyncPair : public ::testing::Test {
 protected:
  static constexpr const char* kSubnet = "home";

  SyncPair() {
    fs::create_directories(server_home() / "identity");
    // The puller is an active member; its agent "shared" syncs into the subnet.
    store::SubnetStore subnets;
    EXPECT_TRUE(subnets.create(kSubnet).ok());
    EXPECT_TRUE(subnets.save(server_files().membership.subnets).ok());
    roster_.put_member(kSubnet, puller_.node_id(), "puller", "m", std::nullopt, "0", 1);
    save_roster();
    store::VisibilityStore visibility;
    visibility.set_sync_list("shared", {kSubnet});
    EXPECT_TRUE(visibility.save(server_files().membership.visibility).ok());
  }
  ~SyncPair() override { stop_dispatcher(); }

  fs::path server_home() const { return dir_.path() / "server"; }
  fs::path puller_home() const { return dir_.path() / "puller"; }
  fs::path scratch() const { return puller_home() / "scratch"; }
  fs::path server_scratch() const { return server_home() / "scratch"; }
  SyncRouteFiles server_files() const { return sync_route_files(server_home()); }
  void save_roster() { ASSERT_TRUE(roster_.save(server_files().membership.roster).ok()); }

  static store::ContextStore open_store(const fs::path& root) {
    auto store = store::ContextStore::open(root);
    if (!store) throw std::runtime_error(store.error().message);
    // Commits and fetches would otherwise start a maintenance process each.
    std::ofstream(root / ".seed.git" / "config", std::ios::app)
        << "[maintenance]\n\tauto = false\n[gc]\n\tauto = 0\n";
    return std::move(*store);
  }
  store::ContextStore& server_store() {
    if (!server_store_) server_store_.emplace(open_store(server_files().context_root));
    return *server_store_;
  }
  store::ContextStore& puller_store() {
    if (!puller_store_) puller_store_.emplace(open_store(puller_home() / "tracked"));
    return *puller_store_;
  }

  // Writes the files (an empty text removes one) in the branch's worktree and commits them.
  static std::string commit(const store::ContextStore& s, const std::string& branch,
                            const std::map<std::string, std::string>& files) {
    const fs::path wt = store::context_branch_worktree(s.root(), branch).value();
    EXPECT_TRUE(s.branches().ensure_worktree(branch, wt).ok());
    for (const auto& [path, text] : files) {
      if (text.empty())
        fs::remove(wt / path);
      else
        put_file(wt / path, text);
    }
    EXPECT_TRUE(s.branches().commit_worktree(wt, {}, "edit").ok());
    return s.branches().branch_tip(branch).value().value_or("");
  }
  static std::string tip(const store::ContextStore& s, const std::string& branch) {
    return s.branches().branch_tip(branch).value().value_or("");
  }

  // ---- the server's side --------------------------------------------------------------------

  void start_dispatcher() {
    DaemonDispatch dispatch;
    dispatch.routes.emplace().set(InboundRoute::Sync, sync_route(server_files()));
    dispatch.config.dirs = {server_home() / "owlery", server_home() / "releases", server_scratch()};
    dispatch.config.tick = 5ms;
    dispatch.config.logger = dispatch_log_;
    dispatch.config.roster = server_files().membership.roster;
    ASSERT_TRUE(server_.daemon().start_dispatch(std::move(dispatch)).ok());
  }
  void stop_dispatcher() { (void)server_.daemon().stop_dispatch(); }

  // A stream that the puller's daemon opened, as the server's broker lists it.
  IoResult<uint64_t> await_inbound(BrainConn& link) {
    return testing::await_inbound(link, puller_.node_id(), seen_);
  }

  // A server of the test's making: it reads the request and then does what `script` says.
  using Script = std::function<IoStatus(InboundStream&, const SyncRecord::Request&)>;
  std::future<IoStatus> fake_server(Script script) {
    return std::async(std::launch::async, [this, script]() -> IoStatus {
      BrainConn link = server_.connect();
      const uint64_t id = QEL_TRY(await_inbound(link));
      InboundStream stream = QEL_TRY(InboundStream::open(link, id));
      auto request = QEL_TRY(stream.next_record<SyncRecord>());
      if (!request || !std::holds_alternative<SyncRecord::Request>(request->value))
        return Err{IoError::make(IoKind::InvalidData, "no request")};
      return script(stream, std::get<SyncRecord::Request>(request->value));
    });
  }

  // ---- the puller's side --------------------------------------------------------------------

  uint64_t dial() {
    auto link = connect_broker_with_reader(puller_.socket(), 20s);
    if (!link) throw std::runtime_error(link.error().message);
    auto dialled = link->net_dial(server_.host().addr_json(), next_op_++);
    if (!dialled) throw std::runtime_error(dialled.error().message);
    return dialled->conn_id;
  }

  // The connection is dialled on a link of its own, so that a short read timeout given here
  // bounds only what the pull waits for.
  IoResult<SyncPullReport> pull(const std::vector<std::string>& refs,
                                std::chrono::milliseconds read_timeout = 20s) {
    const uint64_t conn = dial();
    auto link = connect_broker_with_reader(puller_.socket(), read_timeout);
    if (!link) return Err{std::move(link).error()};
    return pull_sync(*link, conn, refs, next_op_++, puller_store(), scratch());
  }

  // Sends one request line on a fresh stream and reads every record of the answer.
  std::vector<SyncRecord> exchange(const SyncRecord::Request& request) {
    const uint64_t conn = dial();
    BrainConn link = puller_.connect();
    auto opened = link.net_stream_open(conn, next_op_++);
    if (!opened) throw std::runtime_error(opened.error().message);
    InboundStream stream = InboundStream::open(link, opened->stream_id).value();
    EXPECT_TRUE(stream.send_record(SyncRecord{request}, true).ok());
    std::vector<SyncRecord> records;
    for (;;) {
      auto record = stream.next_record<SyncRecord>(std::chrono::steady_clock::now() + 20s);
      if (!record) throw std::runtime_error(record.error().message);
      if (!*record) return records;
      records.push_back(std::move(**record));
    }
  }

  static bool is_empty_dir(const fs::path& dir) {
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  test_support::ScratchDir dir_;
  GitSpy git_{dir_.path() / "spy"};
  testing::LoopbackBroker server_{server_home()};
  testing::LoopbackBroker puller_{puller_home()};
  store::RosterStore roster_;  // the server's
  std::optional<store::ContextStore> server_store_;
  std::optional<store::ContextStore> puller_store_;
  std::shared_ptr<MemoryLogger> dispatch_log_ = std::make_shared<MemoryLogger>();
  std::set<uint64_t> seen_;           // streams already handed out
  std::atomic<uint64_t> next_op_{1};  // exchanges may run on several threads at once
};

}  // namespace qel::daemon::sync_test
