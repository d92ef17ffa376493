#pragma once
// A daemon's inbound side as its assembly builds it: the route table of daemon_inbound_routes
// behind the dispatcher of a whole daemon (a loopback broker's, with a real QUIC network host),
// in a data home of its own (QEL_HOME). The peer (this node itself, as loopback streams arrive) is
// a member of subnet "home". Shells run as real detached processes: the shell host waits on a fake
// clock, and whatever is still running when the test ends is killed and reaped.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/assembly/daemon_routes.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/client/brain_event.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"
#include "qel/daemon/protocol/msg_session.hpp"
#include "qel/daemon/shell/shell_process.hpp"
#include "qel/daemon/shell/shellhost.hpp"
#include "qel/daemon/testing/host_test_home.hpp"
#include "qel/runtime/adapter_catalog.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/shellinfo.hpp"
#include "qel/store/subnet.hpp"
#include "testing/child_subreaper.hpp"
#include "testing/eventually.hpp"

namespace qel::daemon::testing {

class RoutedDaemon : public ::testing::Test {
 protected:
  RoutedDaemon() {
    store::SubnetStore subnets;
    EXPECT_TRUE(subnets.create("home").ok());
    EXPECT_TRUE(subnets.save(home_.data_home().subnet_path()).ok());
  }

  void SetUp() override { ASSERT_TRUE(subreaper_.ok()); }
  void TearDown() override {
    (void)daemon().stop_dispatch();
    end_broker_sessions();
    EXPECT_TRUE(test_support::end_children({}));
  }

  // The daemon's dispatcher with its whole route table, its loop on a thread of its own until
  // the test ends; with `run_loop` off it takes only the streams a test hands it.
  void start_dispatch(bool run_loop = true) {
    start_dispatch_with(
        daemon_inbound_routes({.logger = log_, .shells = shells_}, home_.data_home()), run_loop);
  }
  // The same with the routes the daemon builds for itself (`routes` none), its own shell host
  // among them.
  void start_dispatch_with(std::optional<InboundRoutes> routes, bool run_loop = true) {
    DaemonDispatch dispatch;
    dispatch.config.dirs = {home_.data_home().owlery_dir(), home() / "releases",
                            home() / "scratch"};
    dispatch.config.tick = std::chrono::milliseconds(5);
    dispatch.config.logger = log_;
    dispatch.routes = std::move(routes);
    dispatch.run_loop = run_loop;
    ASSERT_TRUE(daemon().start_dispatch(std::move(dispatch)).ok());
  }

  Daemon& daemon() { return home_.broker().daemon(); }
  InboundDispatcher& dispatcher() { return *daemon().dispatcher(); }

  const std::filesystem::path& home() const { return home_.home(); }
  std::string remote() const { return home_.remote(); }

  // An active adapter of kind shell registered in the home, with the given [shell] table.
  void adapter(const std::string& name, const std::string& shell_table) {
    home_.dir().write("adapters/" + name + "/record.toml",
                      "name = \"" + name +
                          "\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                          "registered_at_ms = 1\nactive = true\n");
    home_.dir().write("adapters/" + name + "/manifest.toml",
                      "[adapter]\nname = \"" + name +
                          "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0\"\n"
                          "[shell]\n" +
                          shell_table);
  }

  // A hosted session in the given rest state.
  void session(const std::string& name, const std::string& rest_state) {
    auto info = store::InfoJson::make(name, "t", 0, "s", "ready");
    info.rest_state = rest_state;
    std::filesystem::create_directories(store::session_dir(home_.data_home().owlery_dir(), name));
    ASSERT_TRUE(
        store::write_info(store::session_dir(home_.data_home().owlery_dir(), name), info).ok());
  }
  std::string rest_state(const std::string& name) {
    auto info = store::read_info(store::session_dir(home_.data_home().owlery_dir(), name));
    return info && info->rest_state ? *info->rest_state : "";
  }

  std::filesystem::path shell_dir(const std::string& owner, const std::string& shell) const {
    return store::shell_dir(home_.data_home().owlery_dir(), owner, shell);
  }
  // A shell record of `owner`, as registration leaves it.
  void shell(const std::string& owner, const std::string& name, const std::string& adapter,
             const std::string& status) {
    ASSERT_TRUE(store::write_shell_info(shell_dir(owner, name),
                                        store::ShellInfo{"Shell", owner, adapter, status, {}})
                    .ok());
  }
  std::string shell_status(const std::string& owner, const std::string& name) {
    auto record = store::read_shell_info(shell_dir(owner, name));
    return record ? record->status : "";
  }
  // A shell started by the host and bound: its record says "online".
  void online_shell(const std::string& owner, const std::string& name, const std::string& adapter) {
    shell(owner, name, adapter, "online");
    auto table = shell_table_for(runtime::list_adapters(home_.data_home().adapters_dir(), *log_),
                                 home_.data_home().adapters_dir(), adapter);
    ASSERT_TRUE(table) << adapter;
    auto pid = shells_->launch_shell(home_.data_home().owlery_dir(), owner, name, adapter, *table);
    ASSERT_TRUE(pid.ok()) << pid.error();
  }
  // The shell's recorded process while it runs.
  std::optional<uint32_t> running_shell(const std::string& owner, const std::string& name) {
    auto pid = read_pid_file(shell_dir(owner, name) / kShellPidFile, true);
    if (!pid || !recorded_process_alive(*pid)) return std::nullopt;
    return pid->pid;
  }

  // A session of the daemon's broker running `argv`, labelled with the endpoint `endpoint`.
  uint64_t broker_session(const std::vector<std::string>& argv, const std::string& endpoint) {
    SpawnReq request;
    request.program = argv.front();
    request.args.assign(argv.begin() + 1, argv.end());
    request.rows = 24;
    request.cols = 80;
    request.endpoint = endpoint;
    BrainConn link = home_.broker().connect();
    auto spawned = link.spawn(request);
    EXPECT_TRUE(spawned.ok()) << spawned.error().message;
    return spawned ? spawned->session_id : 0;
  }

  // Sends `bytes` on a new stream and finishes it; what the daemon answered, up to its finish.
  LoopbackPeer::Reply ask(const std::string& bytes) {
    return read_reply(home_.peer().open_with(bytes, true));
  }

  // What the daemon sent back on the stream, up to its finish. With `finish_after`, the peer
  // keeps its side open until the reply holds that text, then finishes it.
  LoopbackPeer::Reply read_reply(const LoopbackPeer::Pair& pair,
                                 const std::string& finish_after = "") {
    BrainConn& link = home_.peer().link();
    LoopbackPeer::Reply reply;
    if (!link.net_stream_subscribe(pair.peer_end, 0)) return {"", false, "subscribe"};
    bool finished = finish_after.empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto event = link.recv_until(deadline);
      if (!event) return {reply.bytes, false, event.error().message};
      if (auto* data = std::get_if<BrainStreamData>(&*event);
          data && data->stream_id == pair.peer_end) {
        reply.bytes.append(data->data.begin(), data->data.end());
      } else if (auto* eof = std::get_if<NetStreamEof>(&*event);
                 eof && eof->stream_id == pair.peer_end) {
        reply.ended = true;
        return reply;
      } else if (auto* error = std::get_if<ErrorEvent>(&*event)) {
        reply.error = error->message;
        return reply;
      }
      if (!finished && reply.bytes.find(finish_after) != std::string::npos) {
        home_.peer().send(pair, "", true);
        finished = true;
      }
    }
  }

  test_support::ScopedChildSubreaper subreaper_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  // The daemon keeps the dispatcher's registry, keyed to its own node (the peer's too).
  HostTestHome home_{RegistryHostOptions{.logger = log_}};
  FakeClock clock_;
  std::shared_ptr<ShellHost> shells_ = std::make_shared<ShellHost>(shell_host_config());

 private:
  ShellHost::Config shell_host_config() {
    ShellHost::Config c;
    // No hub listens here: clearing a closed shell's hub slots fails at once, which a close
    // ignores.
    c.socket_dir = (home() / "no-hubs").string();
    c.sockets = HomeSocketNames::for_hash("0000000000000000");
    c.ensure_daemon = [] { return IoStatus{}; };
    c.steady_now_ms = [this] { return clock_.now_ms(); };
    // Fake time, but a real pause too, so that a killed shell gets to end.
    c.sleep = [this](std::chrono::milliseconds d) {
      clock_.advance_ms(static_cast<uint64_t>(d.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    c.hub_io_bound = std::chrono::milliseconds(2000);
    c.logger = log_;
    return c;
  }
  // The broker's own sessions end before the children left to this process are reaped, so its
  // exit watchers see them end.
  void end_broker_sessions() {
    auto& table = *home_.broker().broker().sessions();
    {
      MutexLock lock(table.mu);
      for (auto& [id, entry] : table.entries) (void)entry->surface->kill();
    }
    EXPECT_TRUE(test_support::eventually([&] {
      MutexLock lock(table.mu);
      return table.entries.empty();
    }));
  }
};

}  // namespace qel::daemon::testing
