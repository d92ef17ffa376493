// Signed lines, op arguments, link tokens and hub requests.

#include "qel/daemon/shell/shellchan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/daemon/shell/hubs.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/daemon/shell/tests/shell_test_support.hpp"
#include "qel/identity/event.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using runtime::manifest::Shell;
using runtime::manifest::ShellCapability;
using shell_test::read_text;

// The table the op tests share: one op with two names, one with none, and one that declares the
// same name twice. Ops go in as open, close, dup, yet the unknown-op message lists them as close,
// dup, open, so the message order does not follow insertion.
Shell table_with_ops() {
  Shell table;
  table.spawn = "shell {id}";
  table.capabilities["open"] = ShellCapability{{"path", "mode"}, {}, {}};
  table.capabilities["close"] = ShellCapability{{}, {}, {}};
  table.capabilities["dup"] = ShellCapability{{"a", "b", "a"}, {}, {}};
  return table;
}

TEST(ShellOpArgs, Table) {
  const Shell table = table_with_ops();
  struct Case {
    std::string op;
    std::vector<std::string> args;
    std::string result;  // the compact JSON, or the error text
  };
  // Arguments pair with the declared names by position. One argument for `open` fills `path` and
  // leaves `mode` out of the JSON altogether, neither empty nor null, while one argument too many
  // is an error.
  const std::vector<Case> cases = {
      {"open", {"/tmp/x", "rw"}, R"({"path":"/tmp/x","mode":"rw"})"},
      {"open", {"/tmp/x"}, R"({"path":"/tmp/x"})"},
      {"open", {}, "{}"},
      {"close", {}, "{}"},
      {"open", {"\"q\"\n", "{}"}, R"({"path":"\"q\"\n","mode":"{}"})"},
      // A name declared twice keeps its first place and its later value.
      {"dup", {"1", "2", "3"}, R"({"a":"3","b":"2"})"},
      {"open", {"a", "b", "c"}, "op 'open' takes at most 2 arg(s) [path, mode], got 3"},
      {"close", {"x"}, "op 'close' takes at most 0 arg(s) [], got 1"},
      {"delete", {}, "unknown op 'delete' — the shell's vocabulary is [close, dup, open]"},
  };
  for (const auto& c : cases) {
    auto result = shell_op_args(table, c.op, c.args);
    std::string got = result.ok() ? json::to_text(*result) : result.error();
    EXPECT_EQ(got, c.result) << c.op;
  }
  EXPECT_EQ(shell_op_args(Shell{}, "x", {}).error(),
            "unknown op 'x' — the shell's vocabulary is []");
}

// The expected proof is rebuilt here from the hash primitives, so a change to the key derivation
// or to what the proof covers fails the test.
TEST(SignedLines, EventsAndTheirProofs) {
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::string event = shell_close_event("ow<n>er", "bye & \"now\"\n</EVENT>");
  // Markup in the body and attributes is escaped in the rendered event, and the proof covers
  // exactly that text.
  EXPECT_EQ(event.rfind("<EVENT type=\"shell_close\" from=\"", 0), 0u) << event;
  // `</EVENT>` is 8 characters long and find returns the first match, so a match at size minus 8
  // means the closing tag at the end is the only one. The one in the body has to be escaped for
  // that.
  EXPECT_EQ(event.find("</EVENT>"), event.size() - 8) << event;
  // The body holds a newline, and a raw one would break the proof and event, which travel as one
  // line, into two.
  EXPECT_EQ(event.find('\n'), std::string::npos);

  const std::string line = shell_close_proof(link_key(token), event);
  const Sha256Digest key = sha256(token);
  // The key is the digest of the token's text as it stands, not of the bytes its hex digits spell.
  // The 256-bit MAC gives 64 hex digits, then come one space and the event.
  const std::string mac = to_hex(hmac_sha256(key, bytes_of(event)));
  EXPECT_EQ(line, mac + " " + event);
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(link_key(token), key);

  // The JSON from shell_op_args becomes the event body. Going through escape_body in the expected
  // text pins that the body is escaped, not how.
  const std::string command =
      shell_command_event("alice", "open", *shell_op_args(table_with_ops(), "open", {"a", "b"}));
  EXPECT_EQ(command, "<EVENT type=\"shell_command\" from=\"alice\" op=\"open\">" +
                         identity::escape_body(R"({"path":"a","mode":"b"})") + "</EVENT>");
  EXPECT_EQ(drive_event("alice", "mouse", "x<y"),
            "<EVENT type=\"drive\" from=\"alice\" drive-type=\"mouse\">" +
                identity::escape_body("x<y") + "</EVENT>");
  EXPECT_EQ(shell_endpoint("alice", "term"), "alice/shells/term");
}

TEST(LinkToken, FreshSecretParkedPrivately) {
  test_support::ScratchDir scratch;
  const auto dir = scratch.path() / "shell";
  std::filesystem::create_directory(dir);
  // The directory starts out open to others, so the 0700 check further down shows that parking
  // tightened it.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));

  const std::string token = new_link_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(is_lower_hex(token));
  EXPECT_NE(new_link_token(), token);

  ASSERT_TRUE(park_link_token(dir, token).ok());
  // The file holds the bare token, with no newline after it.
  EXPECT_EQ(read_text(dir / kLinkTokenFile), token);
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat((dir / kLinkTokenFile).c_str(), &file), 0);
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  // The mask drops the file type bits from st_mode and leaves only the permissions.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  EXPECT_EQ(read_link_token(dir), token);
  // Blanks around the token are trimmed on reading. A file with nothing but blanks counts as no
  // token, not as an empty one, and so does a missing directory.
  scratch.write("shell/link.token", "  " + token + "\n");
  EXPECT_EQ(read_link_token(dir), token);
  scratch.write("shell/link.token", " \n");
  EXPECT_FALSE(read_link_token(dir));
  EXPECT_FALSE(read_link_token(scratch.path() / "missing"));

  EXPECT_TRUE(link_tokens_equal(token, token));
  std::string other = token;
  // Changes only the last character, always to a different one, so a comparison that stops early
  // would miss it.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(link_tokens_equal(token, other));
  // A 31-character prefix of the token must not match: the length counts too.
  EXPECT_FALSE(link_tokens_equal(token, token.substr(0, 31)));
}

// The token file is only ever the one this daemon parked: anything else under its name (a link,
// a second name of a file, a FIFO, a file far larger than a token) is no token, and reading it
// does not wait.
TEST(LinkToken, OnlyAParkedFileIsAToken) {
  using namespace std::chrono_literals;
  test_support::ScratchDir scratch;
  const auto dir = scratch.path() / "shell";
  const auto file = dir / kLinkTokenFile;
  const std::string token = new_link_token();
  // The target holds a well-formed token, so refusing the links to it can only come from the kind
  // of file found, not from its content.
  const auto elsewhere = scratch.write("elsewhere/link.token", token);
  const struct {
    const char* what;
    std::function<void()> plant;
  } plants[] = {
      {"a link to a token", [&] { std::filesystem::create_symlink(elsewhere, file); }},
      // Whoever made it reads every token parked through it.
      {"a second name of a token file",
       [&] { std::filesystem::create_hard_link(elsewhere, file); }},
      {"a token file with a second name elsewhere",
       [&] {
         scratch.write("shell/link.token", token);
         std::filesystem::create_hard_link(file, scratch.path() / "elsewhere" / "spy");
       }},
      {"a token drowned in blanks",
       [&] { scratch.write("shell/link.token", token + std::string(64 * 1024, ' ')); }},
      {"a directory", [&] { std::filesystem::create_directory(file); }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    // Each plant needs the name free. remove_all deletes a symlink itself and not its target, so
    // the file in `elsewhere` is still there for the next row.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    plant.plant();
    EXPECT_FALSE(read_link_token(dir));
  }

  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  // A plain open of a FIFO for reading blocks until a writer comes, hence the time limit on the
  // read.
  test_support::PlantedFifo fifo(file);
  // Starts with a value, so that finding it empty afterwards proves the read finished and returned
  // no token.
  std::optional<std::string> read = "unset";
  EXPECT_TRUE(test_support::returns_within(
      1s, [&] { read = read_link_token(dir); }, [&] { fifo.release_waiters(); }));
  EXPECT_FALSE(read);
}

TEST(ShellSpool, SignedLinesQueueWithAnEmptySender) {
  test_support::ScratchDir scratch;
  const auto owlery = scratch.path() / "owlery";
  const auto dir = store::shell_dir(owlery, "alice", "term");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(spool_to_shell(owlery, "alice", "term", "mac <EVENT type=\"x\"></EVENT>").ok());
  auto rows = store::spool_pending(dir);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "");
  // The body is stored byte for byte. The proof covers the exact text, so any change on the way
  // would spoil it.
  EXPECT_EQ((*rows)[0].body, "mac <EVENT type=\"x\"></EVENT>");
  // A shell can poll for this marker to learn that a line is waiting, as the script in
  // shellhost_test.cpp does.
  EXPECT_TRUE(std::filesystem::exists(dir / ".has-messages"));

  // A regular file where the owlery should be makes every path below it impossible, even for root,
  // which a permission bit would not.
  scratch.write("file-not-dir", "");
  auto failed = spool_to_shell(scratch.path() / "file-not-dir", "alice", "term", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("spool: ", 0), 0u) << failed.error();
}

TEST(Hubs, OneHelloAndOneRequestPerConnection) {
  test_support::ScratchDir scratch;
  const std::string dir = (scratch.path() / "sock").string();
  shell_test::RecordingHub hub(dir, "drive.sock");
  ASSERT_TRUE(hub.ok());
  const HubSocket socket{dir, "drive.sock"};
  ASSERT_TRUE(
      drive_hub_write(socket, "alice", "term", "tok", "<EVENT type=\"drive\">x</EVENT>").ok());
  ASSERT_TRUE(drive_hub_clear(socket, "alice", "term").ok());
  ASSERT_TRUE(tunnel_hub_clear(socket, "alice", "term").ok());
  // Three requests with two frames each make six. The hub reads one connection to its end before
  // accepting the next, so the order of the frames is fixed.
  auto frames = hub.await(6);
  ASSERT_EQ(frames.size(), 6u);
  const std::vector<std::string> kinds = {"hello",       "drive_write", "hello",
                                          "drive_clear", "hello",       "tunnel_clear"};
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(frames[i].kind, kinds[i]);
  EXPECT_EQ(json::to_text(frames[0].payload), R"({"protocol_version":1,"role":"brain"})");
  EXPECT_EQ(
      json::to_text(frames[1].payload),
      R"({"owner":"alice","shell_id":"term","token":"tok","frame":"<EVENT type=\"drive\">x</EVENT>"})");
  // Only the write carries a token; a clear names just the owner and the shell.
  EXPECT_EQ(json::to_text(frames[3].payload), R"({"owner":"alice","shell_id":"term"})");
  EXPECT_EQ(json::to_text(frames[5].payload), R"({"owner":"alice","shell_id":"term"})");

  // Nobody serving: the connect error comes back.
  auto unserved = drive_hub_clear({dir, "nobody.sock"}, "alice", "term");
  ASSERT_FALSE(unserved.ok());
  EXPECT_EQ(unserved.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace qel::daemon
