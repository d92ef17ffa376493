// The shell-link host over a real broker stream: every row of the action table, hostile owners,
// the access rule, approvals, and replies that never carry a link token.

#include "qel/daemon/linkhost/linkhost.hpp"

#include <gtest/gtest.h>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/daemon/linkhost/link_actions.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/daemon/shell/shellchan.hpp"
#include "qel/daemon/shell/tests/shell_test_support.hpp"
#include "qel/daemon/testing/host_test_home.hpp"
#include "qel/identity/event.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/node_secret.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::ShellLinkRecord;
using store::ShellInfo;

// Known in advance, so a test can tell whether a launch has replaced it.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Gives each test a home of its own with five registered shell adapters. A test writes shell
// records straight to disk, builds a request line and passes it to serve, which returns the
// outcome and the peer's reply side by side.
class LinkHostTest : public ::testing::Test {
 protected:
  LinkHostTest() {
    fs::create_directories(hub_dir());
    fs::permissions(hub_dir(), fs::perms::owner_all);
    // Open needs no approval, wipe always does, and deploy needs a grant of class "prod". Error
    // texts list the capabilities sorted, as [deploy, open, wipe], but the drive types in the
    // order given here.
    adapter("term", R"(spawn = "true"
command_receipt = "relay"
[shell.capabilities.open]
args = ["path"]
[shell.capabilities.wipe]
require_approval = "always"
[shell.capabilities.deploy]
args = ["target"]
require_approval = "remembered"
class_key = "prod"
[shell.drive]
types = ["screen", "keys"]
)");
    // With persistent set, a command to the offline shell also launches it; term lacks the key and
    // only spools.
    adapter("persist", "spawn = \"true\"\npersistent = true\n[shell.capabilities.open]\n");
    adapter("typed", "spawn = \"true\"\ncommand_receipt = \"stdin\"\n[shell.capabilities.open]\n");
    adapter("web", "spawn = \"true\"\ncommand_receipt = \"http\"\n[shell.capabilities.open]\n");
    // A spawn whose program is the token itself: its launch error would quote it.
    adapter("leaky", "spawn = \"{link_token}\"\n");
  }

  fs::path hub_dir() const { return home_.home() / "hubs"; }
  fs::path owlery() const { return home_.data_home().owlery_dir(); }
  fs::path dir(const std::string& name, const std::string& owner = "alice") const {
    return store::shell_dir(owlery(), owner, name);
  }

  // Writes the two files an adapter needs here: the record that makes it active and the manifest
  // with its vocabulary. The given text lands directly under [shell], so its plain keys must come
  // before any table header of its own.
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
  // No process is started: the status is only what the record says, so "online" needs no running
  // shell. Without a token the shell counts as never launched.
  void shell(const std::string& name, const std::string& adapter, const std::string& status,
             std::optional<std::string> alias = std::nullopt, bool token = true) {
    ASSERT_TRUE(store::write_shell_info(
                    dir(name), ShellInfo{"Shell", "alice", adapter, status, std::move(alias)})
                    .ok());
    if (token) {
      ASSERT_TRUE(park_link_token(dir(name), kToken).ok());
    }
  }

  // Cuts the host off from the real daemon and clock: ensuring the daemon just succeeds, time
  // stands at 0 and sleeping returns at once.
  ShellHost host() {
    ShellHost::Config c;
    c.socket_dir = hub_dir().string();
    c.sockets = HomeSocketNames::for_hash("0000000000000000");
    // No test listens on this name, so typing into a stdin shell cannot be delivered. The drive
    // name below is the one the recording hub opens.
    c.sockets.broker = "no-broker.sock";
    c.sockets.drive = "drive.sock";
    c.sockets.tunnel = "tunnel.sock";
    c.ensure_daemon = [] { return IoStatus{}; };
    c.steady_now_ms = [] { return uint64_t{0}; };
    c.sleep = [](std::chrono::milliseconds) {};
    c.ack_deadline = std::chrono::milliseconds(2000);
    c.hub_io_bound = std::chrono::milliseconds(2000);
    c.logger = std::make_shared<NullLogger>();
    return ShellHost(std::move(c));
  }

  static std::string request(const std::string& owner, const std::string& ref,
                             const std::string& action, std::vector<std::string> args = {}) {
    return net::encode_ndjson_line(
        ShellLinkRecord{net::ShellLinkRequest{owner, ref, action, std::move(args), "op-9"}});
  }
  struct Served {
    std::string outcome;  // the LinkOutcome's debug form, or the error
    std::string reply;    // what the peer got: "outcome|detail", or "" for none
  };
  // Runs one stream against the home and pairs what the host returned with what the peer read. The
  // ShellHost is new for each call, so one call affects the next only through what it left outside
  // that object, such as tokens and spooled commands on disk.
  Served serve(const std::string& bytes) {
    ShellHost shells = host();
    auto outcome = home_.serve(bytes, true, [&](InboundStream& s) {
      return serve_shell_link(s, home_.remote(), owlery(), home_.data_home(), shells);
    });
    auto got = home_.reply();
    EXPECT_TRUE(got.ended);
    std::string reply;
    if (!got.bytes.empty()) {
      auto record = net::read_ndjson_line<ShellLinkRecord>(
          std::string_view(got.bytes).substr(0, got.bytes.size() - 1));
      const auto& r = std::get<net::ShellLinkReply>(record.value().value);
      reply = r.outcome + "|" + r.detail;
    }
    return {outcome.ok() ? outcome->debug_form() : "error: " + outcome.error().message, reply};
  }
  // Bodies of the commands waiting for a shell; a spool that cannot be read gives an empty list,
  // as an empty one does.
  std::vector<std::string> spooled(const std::string& name) {
    std::vector<std::string> out;
    const auto pending = store::spool_pending(dir(name));
    if (pending)
      for (const auto& m : *pending) out.push_back(m.body);
    return out;
  }

  daemon::testing::HostTestHome home_;
};

// The rows share one home and run in order. The first relinks term, which swaps its token but
// leaves its status offline, so the later rows still find it offline and the command spooled by
// alias is signed with the new token.
TEST_F(LinkHostTest, ActionTable) {
  shell("term", "term", "offline", "t-alias");
  shell("live", "term", "online");
  shell("gone", "unregistered", "offline");
  shell("web", "web", "offline");
  shell("fresh", "term", "offline", std::nullopt, false);  // never launched: no token
  const std::string needs =
      "op needs approval on the shell's node (shell-act:wipe); approve "
      "there, then re-drive";
  // Each row checks two views of one result. A BadRequest reaches the peer as "fail", as do
  // failures other than a missing shell, sent as "no_shell" with no detail, and a missing
  // approval, sent as "needs_approval".
  const struct {
    const char* what;
    std::string request;
    std::string outcome;
    std::string reply;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {"relink an offline shell", request("alice", "term", "relink"), "Ok(\"relinked term pid=*",
       "ok|relinked term pid=*"},
      {"relink an online one", request("alice", "live", "relink"), R"x(Ok("already online"))x",
       "ok|already online"},
      {"relink no shell", request("alice", "nope", "relink"), R"x(Failed("no shell"))x",
       "no_shell|"},
      {"relink a shell whose adapter went", request("alice", "gone", "relink"),
       R"x(Failed("adapter unregistered is not registered/active"))x",
       "fail|adapter unregistered is not registered/active"},
      {"cmd without an op", request("alice", "term", "cmd"),
       R"x(BadRequest("cmd action needs <op> [args…]"))x", "fail|cmd action needs <op> [args…]"},
      {"cmd spooled, by alias", request("alice", "t-alias", "cmd", {"open", "/x"}),
       R"x(Ok("spooled op=open at term"))x", "ok|spooled op=open at term"},
      {"cmd to no shell", request("alice", "nope", "cmd", {"open"}), R"x(Failed("no shell"))x",
       "no_shell|"},
      {"cmd an op that always needs approval", request("alice", "term", "cmd", {"wipe"}),
       "Failed(\"" + needs + "\")", "needs_approval|" + needs},
      {"cmd an unknown op", request("alice", "term", "cmd", {"format"}),
       "Failed(\"unknown op 'format' — the shell's vocabulary is [deploy, open, wipe]\")",
       "fail|unknown op 'format' — the shell's vocabulary is [deploy, open, wipe]"},
      {"cmd to an http shell", request("alice", "web", "cmd", {"open"}),
       R"x(Failed("command_receipt=http is not implemented yet"))x",
       "fail|command_receipt=http is not implemented yet"},
      {"cmd to a shell never launched", request("alice", "fresh", "cmd", {"open"}),
       R"x(Failed("no link token parked (never launched)"))x",
       "fail|no link token parked (never launched)"},
      {"drive without a type", request("alice", "live", "drive"),
       R"x(BadRequest("drive action needs <drive-type> <payload>"))x",
       "fail|drive action needs <drive-type> <payload>"},
      {"drive an offline shell", request("alice", "term", "drive", {"screen", "a", "b"}),
       "Ok(\"dropped term type=screen (shell offline — drive never spools or wakes)\")",
       "ok|dropped term type=screen (shell offline — drive never spools or wakes)"},
      {"drive a type the shell does not know, offline too",
       request("alice", "term", "drive", {"smell"}),
       "Failed(\"unknown drive-type 'smell' — the shell's drive vocabulary is [screen, keys]\")",
       "fail|unknown drive-type 'smell' — the shell's drive vocabulary is [screen, keys]"},
      {"drive no shell", request("alice", "nope", "drive", {"screen"}), R"x(Failed("no shell"))x",
       "no_shell|"},
      {"an unknown action", request("alice", "term", "wake"),
       R"x(BadRequest("unknown shell-link action \"wake\" (op op-9)"))x",
       "fail|unknown shell-link action \"wake\" (op op-9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served got = serve(c.request);
    // A trailing '*' compares only the text before it, since a pid differs from run to run:
    // "ok|relinked term pid=*" accepts "ok|relinked term pid=41". The rfind from position 0 can
    // match only at the start.
    auto matches = [](const std::string& value, const std::string& want) {
      if (!want.empty() && want.back() == '*')
        return value.rfind(want.substr(0, want.size() - 1), 0) == 0;
      return value == want;
    };
    EXPECT_TRUE(matches(got.outcome, c.outcome)) << got.outcome;
    EXPECT_TRUE(matches(got.reply, c.reply)) << got.reply;
  }
  // A relink leaves the record as it was and parks a new token...
  EXPECT_EQ(store::read_shell_info(dir("term"))->status, "offline");
  const std::string parked = read_link_token(dir("term")).value_or("");
  EXPECT_NE(parked, kToken);
  // ... which signs the one command spooled since.
  const std::string event =
      shell_command_event("alice", "open", json::parse(R"x({"path":"/x"})x").value());
  // The argument "/x" takes the name path from the manifest's args list. Just one entry also shows
  // that the refused wipe, the unknown op and the drives left nothing in the spool.
  EXPECT_EQ(spooled("term"), std::vector<std::string>{shell_close_proof(link_key(parked), event)});
  EXPECT_TRUE(spooled("live").empty());
}

TEST_F(LinkHostTest, RememberedApprovalsNeedAGrantForThisNodeOwnerAndClass) {
  shell("term", "term", "offline");
  // A grant names the node by its public key in hex. The secret is created in this home on first
  // use, and the host must find the same one.
  const std::string node =
      to_hex(store::load_or_create_node_secret_at(home_.data_home().node_secret_path())
                 .value()
                 .public_key());
  auto deploy = [&] { return serve(request("alice", "term", "cmd", {"deploy", "prod-1"})).reply; };
  const std::string needs =
      "needs_approval|op needs approval on the shell's node "
      "(shell-act:deploy); approve there, then re-drive";
  EXPECT_EQ(deploy(), needs);
  auto grants = [&](const std::string& rows) {
    home_.dir().write("identity/trust/grants.json", "{\"rows\":[" + rows + "]}");
  };
  auto grant = [&](const std::string& agent, const std::string& who, const char* qualifier) {
    std::string row =
        R"x({"capability":"shell-act:deploy","agent":")x" + agent + R"x(","node":")x" + who + "\"";
    if (qualifier) row += R"x(,"qualifier":")x" + std::string(qualifier) + "\"";
    return row + "}";
  };
  // Each row misses by one field: another agent, another node, no class, and class "dev" where the
  // manifest says "prod".
  grants(grant("bob", node, "prod") + "," + grant("alice", std::string(64, 'f'), "prod") + "," +
         grant("alice", node, nullptr) + "," + grant("alice", node, "dev"));
  EXPECT_EQ(deploy(), needs);  // no row matches all four
  grants(grant("alice", node, "prod"));
  EXPECT_EQ(deploy(), "ok|spooled op=deploy at term");
  // "always" is never granted.
  grants(R"x({"capability":"shell-act:wipe","agent":"alice","node":")x" + node + "\"}");
  EXPECT_EQ(serve(request("alice", "term", "cmd", {"wipe"})).reply.rfind("needs_approval|", 0), 0u);
}

TEST_F(LinkHostTest, CommandsWakePersistentShellsAndTypeIntoStdinShells) {
  shell("p", "persist", "offline");
  shell("s", "typed", "offline");
  auto woke = serve(request("alice", "p", "cmd", {"open"}));
  EXPECT_EQ(woke.reply.rfind("ok|spooled op=open at p; woke binary pid=", 0), 0u) << woke.reply;
  // No broker answers this home's socket: the line stays pending and the reply says so.
  auto typed = serve(request("alice", "s", "cmd", {"open"}));
  EXPECT_EQ(typed.reply.rfind("ok|spooled op=open at s; stdin pending: ", 0), 0u) << typed.reply;
  EXPECT_EQ(spooled("s").size(), 1u);
}

// Follows a drive to the hub socket, since for an online shell the proof is the frame the hub got,
// not just the reply.
TEST_F(LinkHostTest, ALiveDriveReachesTheHubSlotWithItsFrame) {
  shell("live", "term", "online");
  shell_test::RecordingHub hub(hub_dir().string(), "drive.sock");
  ASSERT_TRUE(hub.ok());
  EXPECT_EQ(serve(request("alice", "live", "drive", {"screen", "two", "words"})).reply,
            "ok|drove live type=screen (live slot, latest-wins)");
  EXPECT_EQ(serve(request("alice", "live", "drive", {"keys"})).reply,
            "ok|drove live type=keys (live slot, latest-wins)");
  auto frames = hub.await(4);  // each request: a hello, then the drive frame
  std::vector<std::string> written;
  for (const auto& f : frames) {
    if (f.kind != "drive_write") continue;
    EXPECT_EQ(f.payload.find("token")->as_string(), kToken);
    written.push_back(f.payload.find("frame")->as_string());
  }
  // Arguments after the type are joined with one space, so "two" and "words" become "two words";
  // with none the payload is empty.
  EXPECT_EQ(written, (std::vector<std::string>{drive_event("alice", "screen", "two words"),
                                               drive_event("alice", "keys", "")}));
}

// Each hostile owner must get the same answer as a shell that does not exist, so the reply does
// not show that the name was odd.
TEST_F(LinkHostTest, HostileOwnersNameNoShell) {
  // A shell record where a careless join of "../bob" would find one.
  ASSERT_TRUE(store::write_shell_info(store::shell_dir(home_.home(), "bob", "term"),
                                      ShellInfo{"Shell", "bob", "term", "online", std::nullopt})
                  .ok());
  ASSERT_TRUE(park_link_token(store::shell_dir(home_.home(), "bob", "term"), kToken).ok());
  for (const std::string owner : {"../bob", "..", ".", "", "a/b", "/abs"}) {
    SCOPED_TRACE(owner);
    for (const std::string action : {"relink", "cmd", "drive"}) {
      // The one argument serves as op for cmd and as type for drive, so neither can fail merely
      // because it is missing.
      const auto got = serve(request(owner, "term", action, {"screen"}));
      EXPECT_EQ(got.reply, "no_shell|");
    }
  }
  const auto pending = store::spool_pending(store::shell_dir(home_.home(), "bob", "term"));
  EXPECT_TRUE(!pending || pending->empty());
}

// Two separate grounds for refusal are tried, an access entry that lists no node and a remote that
// is not admitted.
TEST_F(LinkHostTest, TheGateRefusesWithoutAReply) {
  shell("term", "term", "offline");
  home_.dir().write("identity/trust/access.json",
                    R"x({"entries":[{"endpoint":"alice","nodes":[]}]})x");
  EXPECT_EQ(serve(request("alice", "term", "cmd", {"open"})).outcome, "Refused");
  EXPECT_EQ(serve(request("alice", "term", "cmd", {"open"})).reply, "");
  // Without the access file the second refusal can come only from the remote's admission.
  fs::remove(home_.data_home().access_path());
  home_.admit_remote(false);
  EXPECT_EQ(serve(request("alice", "term", "relink")).outcome, "Refused");
  // A served cmd would have left a spooled entry and a served relink a new token.
  EXPECT_TRUE(spooled("term").empty());
  EXPECT_EQ(read_link_token(dir("term")), kToken);  // nothing was launched
}

TEST_F(LinkHostTest, OnlyTheFirstRequestIsServedAndAnEmptyStreamIsABadRequest) {
  shell("term", "term", "offline");
  // Both lines reach the stream in one go, and the replies to them would read alike, so the spool
  // count below tells that only one ran.
  const auto got = serve(request("alice", "term", "cmd", {"open", "1"}) +
                         request("alice", "term", "cmd", {"open", "2"}));
  EXPECT_EQ(got.reply, "ok|spooled op=open at term");
  EXPECT_EQ(spooled("term").size(), 1u);
  // A line that does not parse as a request is passed over, so the stream ends with none read and
  // the peer gets no reply.
  const auto empty = serve("not a request\n");
  EXPECT_EQ(empty.outcome, R"x(BadRequest("stream ended before a request"))x");
  EXPECT_EQ(empty.reply, "");
}

// The adapter puts the token in the place of the program name, so the launch fails with an error
// that quotes it. That token is parked by this very relink, so the host must read it again after
// the action.
TEST_F(LinkHostTest, RepliesNeverCarryTheLinkToken) {
  shell("leak", "leaky", "offline");
  const auto got = serve(request("alice", "leak", "relink"));
  const std::string parked = *read_link_token(dir("leak"));  // the launch parked a new one
  EXPECT_EQ(got.reply.rfind("fail|launch: ", 0), 0u) << got.reply;
  EXPECT_EQ(got.reply.find(parked), std::string::npos) << got.reply;
  EXPECT_EQ(got.outcome.find(parked), std::string::npos) << got.outcome;
  // The marker proves that the token was in the text and was replaced, not merely absent.
  EXPECT_NE(got.reply.find("[link token]"), std::string::npos) << got.reply;
}

}  // namespace
}  // namespace qel::daemon
