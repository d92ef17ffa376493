// The join across two network namespaces joined by a veth pair: the member runs as a child
// process inside one namespace, the joiner in the other finds it by the subnet's name through
// the meet and LAN lookup. Needs root; skipped where namespaces cannot be made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qel/net/pairing/pairhost.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/platform/run_to_completion.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"

namespace qel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

// Plays both sides of one pairing from a single test binary. The parent test builds the
// namespaces, runs itself again inside the far one with a filter that picks the member test, and
// joins from a thread moved into the near one. The two processes talk through files in the far
// temporary directory: the member writes "ready" once it is serving, and the parent writes "stop"
// when the join is over. Both sides use the same fixed clock and seed, so the joiner's code is one
// the member can check.
constexpr uint64_t kNow = 1'700'000'010;
const std::array<uint8_t, 20> kSeed = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

bool run(std::vector<std::string> argv) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  auto done = platform::run_to_completion(spec, std::nullopt, 20s);
  return done.ok() && done->status.success();
}

// The names carry the process id so that parallel runs do not collide. `made` turns true only if
// every command succeeded; the destructor deletes both names in either case and ignores failures.
struct Namespaces {
  std::string near = "qelpa" + std::to_string(::getpid());
  std::string far = "qelpb" + std::to_string(::getpid());
  bool made = false;
  Namespaces() {
    if (::geteuid() != 0 || !run({"ip", "netns", "add", near})) return;
    std::string va = "qva" + std::to_string(::getpid()), vb = "qvb" + std::to_string(::getpid());
    // The order matters: moving a link to another namespace drops its addresses and takes it down,
    // so addresses and "up" come after the move. The chain stops at the first command that fails.
    made = run({"ip", "netns", "add", far}) &&
           run({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}) &&
           run({"ip", "link", "set", va, "netns", near}) &&
           run({"ip", "link", "set", vb, "netns", far}) &&
           run({"ip", "-n", near, "addr", "add", "10.213.7.1/24", "dev", va}) &&
           run({"ip", "-n", far, "addr", "add", "10.213.7.2/24", "dev", vb}) &&
           run({"ip", "-n", near, "link", "set", va, "up"}) &&
           run({"ip", "-n", far, "link", "set", vb, "up"}) &&
           run({"ip", "-n", near, "link", "set", "lo", "up"}) &&
           run({"ip", "-n", far, "link", "set", "lo", "up"});
  }
  ~Namespaces() {
    run({"ip", "netns", "del", near});
    run({"ip", "netns", "del", far});
  }
};

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / ("qel-netns-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path / "identity");
    fs::create_directories(path / "run");
    // The XDG convention wants a runtime directory that only its owner can enter.
    fs::permissions(path / "run", fs::perms::owner_all);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The member, started by the test below inside the far namespace.
TEST(PairNetns, DISABLED_FarSideMember) {
  // Running all disabled tests by hand also reaches this body, so the variable, not the test name,
  // decides whether it serves.
  const char* home = std::getenv("QEL_TEST_NETNS_MEMBER");
  if (!home) GTEST_SKIP() << "only run as the far side of PairNetns";
  PairingHome h{fs::path(home) / "identity"};
  // Only the home directory is handed to the host settings, not this store, so the seed has to be
  // saved before anything starts serving.
  store::SubnetStore subnets;
  (void)subnets.add_with_seed("lan", kSeed, 2);
  ASSERT_TRUE(subnets.save(h.subnets()).ok());
  NetHostConfig config;
  config.secret_key = testing::random_seed();
  config.bind_mode = kBindDefault;
  config.lan_lookup_off = false;
  PairingHostSettings settings;
  settings.home = h;
  settings.now = [] { return kNow; };
  auto lock = std::make_shared<PairingLock>();
  // The node id must come from the same key the host runs with, and it is taken before `config` is
  // moved away below.
  config.pairing_responder =
      make_pairing_responder(node_id_from_seed(config.secret_key), lock, settings);
  auto host = NetHost::start(std::move(config));
  ASSERT_TRUE(host.ok());
  auto meet =
      MeetHost::start((*host)->endpoint(),
                      MeetHostSettings{h, [] { return kNow; }, nullptr,
                                       MeetBindSettings{RelayDefault{}, false, kBindDefault, 0}});
  std::ofstream(fs::path(home) / "ready") << "1";
  // Serves until the test is done with it.
  (void)test_support::eventually([&] { return fs::exists(fs::path(home) / "stop"); }, 30s);
}

TEST(PairNetns, JoinsAcrossNamespacesThroughLanLookup) {
  Namespaces ns;
  if (!ns.made) GTEST_SKIP() << "cannot create network namespaces here (needs root and ip)";
  TempDir far("far"), near("near");

  platform::ProcessSpec spec;
  // The link is resolved here because inside the child `/proc/self/exe` would name `ip` itself.
  spec.argv = {"ip",
               "netns",
               "exec",
               ns.far,
               fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=PairNetns.DISABLED_FarSideMember",
               "--gtest_also_run_disabled_tests"};
  spec.set_env("QEL_TEST_NETNS_MEMBER", far.path.string());
  // Network namespaces separate sockets but not files. With a runtime directory for each side, the
  // two processes share no runtime files there.
  spec.set_env("XDG_RUNTIME_DIR", (far.path / "run").string());
  spec.stdout_mode = platform::StdioMode::Inherit;
  spec.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(far.path / "ready"); }));

  // The joiner lives in the near namespace: its sockets are made on a thread moved there.
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (near.path / "run").c_str());
  // Starts as a failure, so an early return from the thread below is reported as a failed join.
  Result<std::string, PairJoinFailure> joined = Err{PairJoinFailure{}};
  // `setns` moves only the calling thread, and a socket stays in the namespace it was created in.
  // The host is therefore started after the move, and the test's main thread stays where it was.
  std::thread joiner([&] {
    int fd = ::open(("/run/netns/" + ns.near).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    NetHostConfig config;
    config.secret_key = testing::random_seed();
    config.bind_mode = kBindDefault;
    config.lan_lookup_off = false;
    auto host = NetHost::start(std::move(config));
    if (!host.ok()) return;
    JoinSettings s;
    s.home = PairingHome{near.path / "identity"};
    s.now = [] { return kNow; };
    s.lookup_budget = 10s;
    s.lookup_pause = 100ms;
    s.meet.probe = 3s;
    // No address of the member is passed, only the subnet name and the code for the shared clock's
    // step.
    joined = pair_join((*host)->endpoint(), "lan", pairing_code(kSeed, totp_step(kNow).step),
                       std::nullopt, s);
  });
  joiner.join();
  // Written before the assertions, because a failing ASSERT returns from the test and would leave
  // the member waiting out its 30 seconds.
  std::ofstream(far.path / "stop") << "1";
  (void)child->kill_group(5s);

  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  // Reads the joiner's file back from disk: the joiner was never given the seed itself, so finding
  // it there shows that the pairing delivered and stored it.
  auto subnets = store::SubnetStore::load(near.path / "identity" / "subnet.json");
  ASSERT_NE(subnets.get("lan"), nullptr);
  EXPECT_EQ(subnets.get("lan")->seed_bytes(), kSeed);
}

}  // namespace
}  // namespace qel::net
