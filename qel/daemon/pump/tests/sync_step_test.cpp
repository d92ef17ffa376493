// The pump's sync step: what it asks a peer for, what it leaves alone, the conflict lines of
// the standard sink, a peer that takes the request and never answers, and a git call that
// outlives its time-out.
#include "qel/daemon/pump/sync_step.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "qel/base/read_file.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/pump/tests/two_daemons.hpp"
#include "qel/daemon/sync/sync_route.hpp"
#include "qel/daemon/testing/one_peer_pump.hpp"
#include "qel/store/contextstore.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/provenance.hpp"

namespace qel::daemon::pump_test {
namespace {

PumpSchedule every(std::chrono::milliseconds period) {
  PumpSchedule s;
  s.registry_period = s.notif_period = s.sync_period = s.update_period = period;
  s.registry_evict_after = 300s;
  return s;
}

void commit_mind(const fs::path& root, const std::string& agent, const std::string& text) {
  auto context = store::ContextStore::open(root);
  ASSERT_TRUE(context.ok()) << context.error().message;
  auto file = context->agent_context_path(agent);
  ASSERT_TRUE(file.ok()) << file.error().message;
  std::ofstream(*file)
      << "<!-- qel:source=llm qel:routed_at_ms=1000 qel:node=t qel:vector=t:1 -->\n"
      << text;
  auto commit = context->commit_agent(agent, "seed");
  ASSERT_TRUE(commit.ok()) << commit.error().message;
}

// The git that PATH names now, before a stand-in is put in front of it; empty when none.
fs::path git_on_path() {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const size_t colon = std::min(dirs.find(':'), dirs.size());
    const fs::path git = fs::path(dirs.substr(0, colon)) / "git";
    if (colon > 0 && ::access(git.c_str(), X_OK) == 0) return git;
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return {};
}

std::optional<uint64_t> heartbeat_ms(const fs::path& file) {
  auto beat = read_whole_file(file);
  if (!beat.ok() || beat->empty()) return std::nullopt;
  return std::stoull(*beat);
}

// A row of `endpoint` on `node` in subnet "s", as heard from `node`.
void registry_row(RegistryHost& host, const std::string& node, const std::string& endpoint) {
  net::Instance row;
  row.node = node;
  row.epoch = 1;
  RegistryMembership membership;
  membership.subnets = {"s"};
  membership.roster.upsert({node, "s", "", "", std::nullopt, "", 1});
  (void)host.apply_updates(node, {{"s", endpoint, row}}, membership);
}

class SyncStepTest : public TwoDaemons {
 protected:
  void serve_sync() {
    InboundRoutes routes;
    routes.set(InboundRoute::Sync,
               sync_route(SyncRouteFiles{b_home() / "tracked",
                                         MembershipFiles::in(b_home() / "identity")}));
    start_dispatcher(std::move(routes));
  }
  PumpSteps sync_step() {
    PumpSteps steps;
    steps.push_back(std::make_unique<SyncStep>(a_registry(), a_paths(), every(100ms),
                                               stderr_conflict_sink(log_)));
    return steps;
  }
  bool a_has(const std::string& branch) {
    auto context = store::ContextStore::open(a_paths().context);
    if (!context) return false;
    auto tip = context->branches().branch_tip(branch);
    return tip.ok() && tip->has_value();
  }
};

TEST_F(SyncStepTest, AnAgentKnownOnlyFromTheRegistryIsPulledFromThePeer) {
  membership("mind");
  commit_mind(b_home() / "tracked", "mind", "a mind worth following");
  registry_row(*a_registry(), b_.node_id(), "mind");
  serve_sync();
  start_pump(sync_step());
  EXPECT_TRUE(eventually([&] { return a_has("a-mind"); }));
  EXPECT_TRUE(stop_pump().ok());
  for (const auto& line : log_->lines())
    EXPECT_EQ(line.find("PUMP_PEER_FAIL"), std::string::npos) << line;
  // Every pull took an operation id of its own, on disk.
  auto ops = read_whole_file(a_paths().pump_ops);
  ASSERT_TRUE(ops.ok());
  EXPECT_GE(std::stoull(*ops), 1u);
}

TEST_F(SyncStepTest, APeerThatTakesTheRequestAndNeverAnswersIsThatPeersFailureOnly) {
  membership("mind");
  registry_row(*a_registry(), b_.node_id(), "mind");
  // B's sync host reads the request and then says nothing, until the test ends.
  std::atomic<int> requests{0};
  InboundRoutes routes;
  routes.set(InboundRoute::Sync, [this, &requests](InboundCall& call) {
    ++requests;
    test_over_.wait(false);
    return refuse_stream(call, "test over");
  });
  start_dispatcher(std::move(routes));

  PumpOptions options;
  // The peer's time to answer between two records. It also bounds every answer of A's own
  // broker, whose missing answer ends the pump: a dial over loopback QUIC on a loaded machine
  // must fit in it, so it is not made short.
  options.read_timeout = 3s;
  options.heartbeat_every = 100ms;
  start_pump(sync_step(), options);
  std::optional<std::string> first_beat;
  EXPECT_TRUE(eventually(
      [&] {
        if (!first_beat) {
          auto beat = read_whole_file(a_paths().heartbeat);
          if (beat.ok()) first_beat = *beat;
        }
        return requests >= 2;
      },
      60s));
  // The heartbeat went on while the peer stalled.
  EXPECT_TRUE(eventually([&] {
    auto beat = read_whole_file(a_paths().heartbeat);
    return first_beat && beat.ok() && std::stoull(*beat) > std::stoull(*first_beat);
  }));
  EXPECT_TRUE(eventually([&] { return log_->contains("PUMP_PEER_FAIL:" + b_.node_id() + ":"); }));
  // The stalled peer's connection was dropped: the next pass dialled a new one.
  BrainConn a = a_.connect();
  auto status = a.net_status();
  ASSERT_TRUE(status.ok());
  EXPECT_GE(status->conn_count, 2u);
  // And the pump itself never ended.
  EXPECT_TRUE(stop_pump().ok());
}

TEST_F(SyncStepTest, AGitCallThatOutlivesItsTimeOutIsThatPeersFailureAndThePumpGoesOn) {
  membership("mind");
  commit_mind(b_home() / "tracked", "mind", "a mind worth following");
  registry_row(*a_registry(), b_.node_id(), "mind");
  // A git first on PATH whose first fetch hangs until the runner's time-out kills it; every
  // other call goes to the real git.
  const fs::path git = git_on_path();
  ASSERT_FALSE(git.empty());
  const fs::path bin = dir_.path() / "bin";
  const fs::path stalled = dir_.path() / "fetch-stalled";
  fs::create_directories(bin);
  std::ofstream(bin / "git") << "#!/bin/sh\n"
                             << "for arg in \"$@\"; do\n"
                             << "  if [ \"$arg\" = fetch ] && mkdir '" << stalled.string()
                             << "' 2>/dev/null; then exec sleep 60; fi\n"
                             << "done\n"
                             << "exec '" << git.string() << "' \"$@\"\n";
  ASSERT_EQ(::chmod((bin / "git").c_str(), 0755), 0);
  test_support::ScopedEnv path("PATH", bin.string() + ":" + ::getenv("PATH"));
  store::ScopedGitTimeout git_timeout(1s);

  serve_sync();
  PumpOptions options;
  options.heartbeat_every = 100ms;
  start_pump(sync_step(), options);
  // The runner names a call by its first argument, here the "-C" before the repository.
  const std::string fail = "PUMP_PEER_FAIL:" + b_.node_id() + ":git -C timed out after 1s";
  ASSERT_TRUE(eventually([&] { return log_->contains(fail); }));
  EXPECT_TRUE(fs::exists(stalled)) << "the fetch was the call that timed out";
  const auto failed_at = std::chrono::steady_clock::now();
  const std::optional<uint64_t> beat_at_fail = heartbeat_ms(a_paths().heartbeat);
  ASSERT_TRUE(beat_at_fail);
  // The heartbeat goes on, and a later pass visits the peer again and brings its branch.
  std::optional<uint64_t> later_beat;
  EXPECT_TRUE(eventually([&] {
    later_beat = heartbeat_ms(a_paths().heartbeat);
    return later_beat && *later_beat > *beat_at_fail;
  }));
  const auto advanced_after = std::chrono::steady_clock::now() - failed_at;
  EXPECT_TRUE(eventually([&] { return a_has("a-mind"); }));
  const auto pulled_after = std::chrono::steady_clock::now() - failed_at;
  EXPECT_TRUE(stop_pump().ok());
  // No git runs any more once PATH and the time-out are put back.
  (void)b_.daemon().stop_dispatch();
  const auto lines = log_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), fail), 1);
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "[ measured ] " << fail << "; heartbeat " << *beat_at_fail << " -> "
            << later_beat.value_or(0) << " seen " << ms(advanced_after)
            << " ms after the failure; branch pulled by a later pass " << ms(pulled_after)
            << " ms after it; the pump ended only when stopped\n";
}

// The rest against a fake network: what the request asks for is all that matters.
class SyncRequestTest : public testing::OnePeerPumpTest {
 protected:
  SyncRequestTest() {
    paths_.context = dir_.path() / "context";
    paths_.visibility = dir_.path() / "visibility.json";
    paths_.sync_pull_now = dir_.path() / "sync-pull-now";
  }

  // One pass; the request lines the peer was sent, once `count` requests have gone.
  std::vector<std::string> pass(size_t count = 0) {
    PumpSteps steps;
    steps.push_back(
        std::make_unique<SyncStep>(registry_, paths_, every(1000ms), stderr_conflict_sink(log_)));
    PumpOptions options;
    options.read_timeout = 2s;
    EXPECT_TRUE(one_pass(std::move(steps), options).ok());
    std::vector<std::string> sent;
    for (const auto& s : broker_.net().sent_when(count)) sent.push_back(s.bytes);
    return sent;
  }
};

TEST_F(SyncRequestTest, NothingToAskSendsNothingAndUsesNoOperationId) {
  EXPECT_TRUE(pass().empty());
  EXPECT_FALSE(fs::exists(paths_.pump_ops));
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST_F(SyncRequestTest, RegistryAgentsAreAskedOnceAndOnlyWhenTheyMayTravel) {
  store::VisibilityStore v;
  v.set_sync_list("held", {"s"});
  v.set_sync_list("known", {"s"});
  ASSERT_TRUE(v.save(paths_.visibility).ok());
  commit_mind(paths_.context, "held", "mine");
  registry_row(*registry_, kPeer, "held");     // already a local ref: asked once
  registry_row(*registry_, kPeer, "known");    // asked for, without a tip
  registry_row(*registry_, kPeer, "private");  // in no sync list: never asked
  const auto sent = pass(1);
  ASSERT_EQ(sent.size(), 1u);
  auto request = json::parse(sent[0].substr(0, sent[0].find('\n')));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->find("sync_id")->as_string(), "pull-1");
  const auto& refs = request->find("refs")->as_array();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].as_string(), "a-held");
  EXPECT_EQ(refs[1].as_string(), "a-known");
  EXPECT_NE(request->find("have_tips")->find("a-held"), nullptr);
  EXPECT_EQ(request->find("have_tips")->find("a-known"), nullptr);
  // The fake peer answers nothing: a failure of that peer.
  EXPECT_TRUE(log_->contains("PUMP_PEER_FAIL:" + kPeer + ":"));
}

TEST(SyncConflictSink, OneLinePerConflictingPathNamingItsBranch) {
  auto log = std::make_shared<MemoryLogger>();
  SyncPullReport report;
  store::MergeOutcome quiet;
  quiet.branch = "a-quiet";
  store::MergeOutcome two;
  two.branch = "a-mind";
  two.conflicts = {"live-context.md", "notes/plan.md"};
  report.merged = {quiet, two};
  stderr_conflict_sink(log)("peer1", report);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"SYNC_CONFLICT:peer1:a-mind:live-context.md",
                                                    "SYNC_CONFLICT:peer1:a-mind:notes/plan.md"}));
}

}  // namespace
}  // namespace qel::daemon::pump_test
