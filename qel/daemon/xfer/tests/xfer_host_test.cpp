// The file transfer host over real broker streams: fetches and pushes of every size that
// matters, chunks out of order, resumed pushes, refused paths, links out of the root (symbolic
// or hard), paths too deep, chunks past the push's total or far ahead of what arrived, and
// refusals by the hosts' gate.

#include "qel/daemon/xfer/xfer_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "qel/base/base64.hpp"
#include "qel/base/crypto.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"
#include "qel/daemon/testing/host_test_home.hpp"
#include "qel/daemon/xfer/transfer_path.hpp"
#include "qel/daemon/xfer/waiting_chunks.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/xfer.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/xfer.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::XferRecord;

constexpr size_t kChunk = 65536;

std::string line(const XferRecord& r) {
  return net::encode_ndjson_line(r);
}
std::string fetch(const std::string& path, const std::string& id = "x1") {
  return line(XferRecord{net::XferFetch{path, id, "ep"}});
}
std::string push(const std::string& path, uint64_t total, const std::string& id = "x1") {
  return line(XferRecord{net::XferPush{path, total, id, "ep"}});
}
std::string chunk(uint64_t offset, std::string_view bytes, const std::string& id = "x1") {
  return line(XferRecord{net::XferChunk{id, offset, b64_encode(bytes)}});
}
std::string done(uint64_t total, const std::string& id = "x1") {
  return line(XferRecord{net::XferDone{id, total}});
}

// Bytes that differ from offset to offset, so a misplaced chunk shows.
std::string pattern(size_t size, uint32_t seed = 7) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out(fs::exists(path) ? fs::file_size(path) : 0, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

class XferHostTest : public ::testing::TestWithParam<platform::BeneathResolve> {
 protected:
  fs::path root() const { return home_.data_home().transfers_dir(); }
  fs::path progress_dir() const { return home_.home() / "scratch" / "xfer-progress"; }
  XferPlaces places() const { return {root(), progress_dir(), GetParam()}; }

  // One stream: the peer's end on a link of its own, and the host serving the inbound end on
  // another thread, as the dispatcher would (it finishes the stream after the host).
  struct Exchange {
    std::unique_ptr<BrainConn> link;
    std::optional<InboundStream> peer;
    std::future<IoResult<XferOutcome>> host;

    void send(std::string_view bytes, bool finish = false) {
      ASSERT_TRUE(peer->send_text(bytes, finish).ok());
    }
    // Every record the host sent, up to its finish.
    std::vector<XferRecord> replies() {
      std::vector<XferRecord> out;
      for (;;) {
        auto record = peer->next_record<XferRecord>();
        if (!record || !*record) return out;
        out.push_back(std::move(**record));
      }
    }
    std::string outcome() {
      auto result = host.get();
      return result.ok() ? result->debug_form() : "error: " + result.error().message;
    }
  };
  // The host reads the stream as the peer writes it: what nobody reads yet is bounded, so a
  // peer that wrote more than that before any reader came would wait.
  Exchange start(std::string_view first, bool finish = false, std::string endpoint = "ep") {
    auto pair = home_.peer().open();
    Exchange x;
    x.link = std::make_unique<BrainConn>(home_.broker().connect());
    x.peer.emplace(InboundStream::deferred(*x.link, pair.peer_end));
    x.host = std::async(
        std::launch::async, [this, id = pair.inbound, endpoint]() -> IoResult<XferOutcome> {
          BrainConn link = home_.broker().connect();
          InboundStream stream = QEL_TRY(InboundStream::open(link, id));
          auto outcome = serve_xfer(stream, endpoint, home_.remote(), home_.data_home(), places());
          (void)stream.finish();
          return outcome;
        });
    home_.peer().send(pair, first, finish);
    home_.peer().sync();
    return x;
  }
  // The whole exchange for requests sent at once, finished.
  std::pair<std::string, std::vector<XferRecord>> exchange(const std::string& requests) {
    Exchange x = start(requests, true);
    auto replies = x.replies();
    return {x.outcome(), replies};
  }

  store::XferProgress progress(const std::string& id, store::XferDirection direction) {
    auto text = read_file(store::xfer_progress_path(progress_dir(), id, direction));
    return json::from_text<store::XferProgress>(text).value_or(store::XferProgress{});
  }

  daemon::testing::HostTestHome home_;
};

std::string kind_of(const XferRecord& r) {
  static const char* names[] = {"fetch", "push", "chunk", "done", "err"};
  return names[r.value.index()];
}

TEST_P(XferHostTest, RefusedPathsAreAnsweredWithErr) {
  fs::create_directories(root());
  for (const std::string path : {"a/../b", "C:\\x", "\\x", "/x", "", "."}) {
    SCOPED_TRACE(path);
    const std::string text = resolve_transfer_path(path).error();
    for (const std::string& request : {fetch(path), push(path, 1)}) {
      auto [outcome, replies] = exchange(request);
      EXPECT_EQ(outcome, DebugTuple("Failed").item(text).finish());
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0], (XferRecord{net::XferErr{"x1", text}}));
    }
  }
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_P(XferHostTest, DotComponentsResolveBeneathTheRoot) {
  home_.dir().write("transfers/a/b", "abc");
  auto [outcome, replies] = exchange(fetch("./a/./b"));
  EXPECT_EQ(outcome, "Sent { bytes: 3 }");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (XferRecord{net::XferChunk{"x1", 0, b64_encode("abc")}}));
  EXPECT_EQ(replies[1], (XferRecord{net::XferDone{"x1", 3}}));
}

TEST_P(XferHostTest, LinksInsideTheRootNeverLeadOutOfIt) {
  home_.dir().write("outside/secret.txt", "secret");
  fs::create_directories(root() / "sub");
  fs::create_symlink(home_.home() / "outside" / "secret.txt", root() / "file-link");
  fs::create_symlink(home_.home() / "outside", root() / "dir-link");
  fs::create_symlink(root() / "dir-link", root() / "chain");  // a link to a link out
  fs::create_symlink(root() / "file-link", root() / "sub" / "chain-file");
  for (const std::string path :
       {"file-link", "dir-link/secret.txt", "chain/secret.txt", "sub/chain-file"}) {
    SCOPED_TRACE(path);
    auto [outcome, replies] = exchange(fetch(path));
    EXPECT_EQ(outcome.rfind("Failed(\"open " + path + ": ", 0), 0u) << outcome;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(kind_of(replies[0]), "err");
  }
  // A push through a linked directory opens nothing; one over a link replaces the link itself.
  for (const std::string path : {"dir-link/secret.txt", "chain/secret.txt"}) {
    SCOPED_TRACE(path);
    auto [outcome, replies] = exchange(push(path, 3) + chunk(0, "bad") + done(3));
    EXPECT_EQ(outcome.rfind("Failed(\"open " + path + ": ", 0), 0u) << outcome;
  }
  EXPECT_EQ(exchange(push("file-link", 3) + chunk(0, "new") + done(3)).first,
            "Received { bytes: 3 }");
  EXPECT_FALSE(fs::is_symlink(root() / "file-link"));
  EXPECT_EQ(read_file(root() / "file-link"), "new");
  EXPECT_EQ(read_file(home_.home() / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.home() / "outside"), {}), 1);
}

TEST_P(XferHostTest, ZeroByteFetchAndPush) {
  home_.dir().write("transfers/empty", "");
  auto [fetched, replies] = exchange(fetch("empty"));
  EXPECT_EQ(fetched, "Sent { bytes: 0 }");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (XferRecord{net::XferDone{"x1", 0}}));

  auto [pushed, confirm] = exchange(push("new/empty", 0, "p0") + done(0, "p0"));
  EXPECT_EQ(pushed, "Received { bytes: 0 }");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0], (XferRecord{net::XferDone{"p0", 0}}));
  EXPECT_TRUE(fs::is_regular_file(root() / "new" / "empty"));
  EXPECT_EQ(fs::file_size(root() / "new" / "empty"), 0u);
  EXPECT_FALSE(fs::exists(root() / "new" / "empty.p0.part"));
  EXPECT_EQ(progress("p0", store::XferDirection::Recv),
            (store::XferProgress{"p0", "new/empty", 0, 0, "done"}));
}

// Large files once, through openat2 where the kernel has it: the walk serves every other test.
class XferBigFile : public XferHostTest {};

TEST_P(XferBigFile, A100MiBFileIsFetchedAndPushedInChunks) {
  const size_t size = 100u << 20;
  const std::string content = pattern(size);
  home_.dir().write("transfers/big.bin", content);

  Exchange x = start(fetch("big.bin", "big"), true);
  Sha256Stream received;
  uint64_t next = 0;
  size_t chunks = 0;
  std::optional<uint64_t> total;
  for (const XferRecord& r : x.replies()) {
    if (auto* c = std::get_if<net::XferChunk>(&r.value)) {
      ASSERT_EQ(c->offset, next);
      auto bytes = b64_decode(c->data_b64).value();
      ASSERT_LE(bytes.size(), kChunk);
      received.update(bytes);
      next += bytes.size();
      ++chunks;
    } else if (auto* d = std::get_if<net::XferDone>(&r.value)) {
      total = d->total;
    }
  }
  EXPECT_EQ(x.outcome(), "Sent { bytes: " + std::to_string(size) + " }");
  EXPECT_EQ(total, size);
  EXPECT_EQ(chunks, size / kChunk);
  EXPECT_EQ(received.finish(), sha256(content));
  EXPECT_EQ(progress("big", store::XferDirection::Send),
            (store::XferProgress{"big", "big.bin", size, size, "done"}));

  Exchange p = start(push("copy/big.bin", size, "up"));
  for (size_t offset = 0; offset < size; offset += kChunk)
    p.send(chunk(offset, std::string_view(content).substr(offset, kChunk), "up"));
  p.send(done(size, "up"), true);
  auto replies = p.replies();
  EXPECT_EQ(p.outcome(), "Received { bytes: " + std::to_string(size) + " }");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (XferRecord{net::XferDone{"up", size}}));
  EXPECT_EQ(sha256(read_file(root() / "copy" / "big.bin")), sha256(content));
}

TEST_P(XferHostTest, ChunksLandByOffsetWhateverTheirOrder) {
  const std::string content = pattern(3 * kChunk + 100);
  std::string requests = push("o.bin", content.size());
  for (size_t offset : {2 * kChunk, size_t{0}, 3 * kChunk, kChunk})
    requests += chunk(offset, std::string_view(content).substr(offset, kChunk));
  requests += chunk(kChunk, std::string_view(content).substr(kChunk, kChunk));  // a repeat
  auto [outcome, replies] = exchange(requests + done(content.size()));
  EXPECT_EQ(outcome, "Received { bytes: " + std::to_string(content.size()) + " }");
  EXPECT_EQ(read_file(root() / "o.bin"), content);
}

TEST_P(XferHostTest, AnInterruptedPushResumesUnderItsIdOnALaterStream) {
  const std::string content = pattern(2 * kChunk);
  const std::string first_half = chunk(0, std::string_view(content).substr(0, kChunk), "id/1");
  const std::string second_half = chunk(kChunk, std::string_view(content).substr(kChunk), "id/1");

  // The first stream breaks off after one chunk: the ".part" file stays.
  EXPECT_EQ(exchange(push("r/f.bin", content.size(), "id/1") + first_half).first, "Detached");
  const fs::path part = root() / "r" / "f.bin.id_1.part";
  EXPECT_EQ(fs::file_size(part), kChunk);
  EXPECT_EQ(progress("id/1", store::XferDirection::Recv).state, "active");

  // A done before the missing chunk arrived fails and keeps the ".part" file.
  auto early = exchange(push("r/f.bin", content.size(), "id/1") + done(content.size(), "id/1"));
  EXPECT_EQ(early.first, "error: incomplete transfer id/1: temp holds neither " +
                             std::to_string(content.size()) + " bytes nor a committed final");
  EXPECT_TRUE(fs::exists(part));

  // Only the missing chunk, then done.
  auto resumed = exchange(push("r/f.bin", content.size(), "id/1") + second_half +
                          done(content.size(), "id/1"));
  EXPECT_EQ(resumed.first, "Received { bytes: " + std::to_string(content.size()) + " }");
  EXPECT_EQ(read_file(root() / "r" / "f.bin"), content);
  EXPECT_FALSE(fs::exists(part));
  // This stream wrote only the second half.
  EXPECT_EQ(progress("id/1", store::XferDirection::Recv),
            (store::XferProgress{"id/1", "r/f.bin", content.size(), content.size(), "done"}));

  // A repeated done for the committed transfer is accepted; its empty ".part" goes.
  auto again = exchange(push("r/f.bin", content.size(), "id/1") + done(content.size(), "id/1"));
  EXPECT_EQ(again.first, "Received { bytes: " + std::to_string(content.size()) + " }");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_file(root() / "r" / "f.bin"), content);
}

TEST_P(XferHostTest, AChunkPastThePushsTotalIsRefusedBeforeAnythingIsWritten) {
  const struct {
    uint64_t offset;
    size_t size;
  } cases[] = {{10, 1}, {1ull << 40, 4}, {UINT64_MAX - 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto [outcome, replies] =
        exchange(push("s.bin", 10) + chunk(0, "0123456789") + chunk(c.offset, pattern(c.size)));
    EXPECT_EQ(outcome.rfind("Failed(\"refused chunk at offset " + std::to_string(c.offset), 0), 0u)
        << outcome;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(kind_of(replies[0]), "err");
    EXPECT_EQ(fs::file_size(root() / "s.bin.x1.part"), 10u);
  }
  // A push that announces more than a transfer may hold is refused at once.
  auto [outcome, replies] = exchange(push("huge.bin", net::kMaxTransferBytes + 1));
  EXPECT_EQ(outcome.rfind("Failed(\"total of ", 0), 0u) << outcome;
  EXPECT_FALSE(fs::exists(root() / "huge.bin.x1.part"));
}

// A file is only ever as long as the bytes that arrived for it: a chunk beyond them waits in
// memory (a short way at most) and never leaves a hole that would read back as zeros nobody sent.
TEST_P(XferHostTest, AFileGrowsOnlyAsItsBytesArrive) {
  const uint64_t most = net::kMaxTransferBytes;
  const struct {
    std::string name;
    std::string requests;
    std::string outcome;  // or its beginning, for an error
  } cases[] = {
      // One byte at the end of the largest total would be a 4 GiB file of nothing.
      {"one byte at the far end", push("far.bin", most) + chunk(most - 1, "x") + done(most),
       "Failed(\"refused chunk at offset " + std::to_string(most - 1)},
      {"a chunk past the window",
       push("far.bin", 3 * kMaxWaitingBytes) + chunk(kMaxWaitingBytes, "x") +
           done(3 * kMaxWaitingBytes),
       "Failed(\"refused chunk at offset " + std::to_string(kMaxWaitingBytes)},
      // Within the window it waits, and the gap before it is never filled.
      {"a hole before the last chunk", push("far.bin", 10) + chunk(5, "56789") + done(10),
       "error: incomplete transfer x1: temp holds neither 10 bytes nor a committed final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [outcome, replies] = exchange(c.requests);
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
    EXPECT_FALSE(fs::exists(root() / "far.bin"));
    const fs::path part = root() / "far.bin.x1.part";
    EXPECT_TRUE(fs::exists(part) && fs::file_size(part) == 0);
    fs::remove(root() / "far.bin");
    fs::remove(part);
  }

  // What waited when the stream ended is gone with it; a later stream cannot commit over the gap.
  EXPECT_EQ(exchange(push("gap.bin", 10) + chunk(0, "01") + chunk(5, "56789")).first, "Detached");
  EXPECT_EQ(read_file(root() / "gap.bin.x1.part"), "01");
  auto resumed = exchange(push("gap.bin", 10) + chunk(2, "234") + done(10));
  EXPECT_EQ(resumed.first,
            "error: incomplete transfer x1: temp holds neither 10 bytes nor a committed final");
  EXPECT_EQ(read_file(root() / "gap.bin.x1.part"), "01234");
  EXPECT_EQ(exchange(push("gap.bin", 10) + chunk(5, "56789") + done(10)).first,
            "Received { bytes: 10 }");
  EXPECT_EQ(read_file(root() / "gap.bin"), "0123456789");
}

// Chunks that wait for earlier ones are bounded in memory, however they overlap.
TEST_P(XferHostTest, ChunksWaitingForEarlierOnesAreBounded) {
  const uint64_t total = 2 * kMaxWaitingBytes;
  const std::string content = pattern(total);
  auto slice = [&](uint64_t offset, uint64_t size = kChunk) {
    return chunk(offset, std::string_view(content).substr(offset, size));
  };
  // Chunks up to the window's end wait, then the gap is filled: everything lands.
  std::string requests = push("w.bin", total);
  for (uint64_t offset = kChunk; offset < kMaxWaitingBytes; offset += kChunk)
    requests += slice(offset);
  requests += slice(0);
  for (uint64_t offset = kMaxWaitingBytes; offset < total; offset += kChunk)
    requests += slice(offset);
  EXPECT_EQ(exchange(requests + done(total)).first,
            "Received { bytes: " + std::to_string(total) + " }");
  EXPECT_EQ(read_file(root() / "w.bin"), content);

  // Overlapping chunks at every byte of the window would hold far more than it in memory.
  requests = push("o.bin", total);
  for (uint64_t offset = 1; offset < kMaxWaitingBytes / kChunk + 2; ++offset)
    requests += slice(offset);
  auto [outcome, replies] = exchange(requests + slice(0) + done(total));
  EXPECT_EQ(outcome.rfind("Failed(\"refused chunk at offset ", 0), 0u) << outcome;
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(kind_of(replies[0]), "err");
  EXPECT_EQ(fs::file_size(root() / "o.bin.x1.part"), 0u);
}

// A file hard-linked into the root is the same file as the one outside it: it is neither sent
// nor received into. The final file is not checked: the commit replaces its name, and the file
// it named, with its other links, is left as it was.
TEST_P(XferHostTest, HardLinkedFilesAreNeitherReadNorWrittenThrough) {
  const fs::path outside = home_.home() / "outside";
  home_.dir().write("outside/secret.txt", "secret");
  home_.dir().write("outside/victim.txt", "victim");
  home_.dir().write("outside/kept.txt", "kept");
  fs::create_directories(root());
  fs::create_hard_link(outside / "secret.txt", root() / "shared.txt");
  fs::create_hard_link(outside / "victim.txt", root() / "v.txt.x1.part");
  fs::create_hard_link(outside / "kept.txt", root() / "k.txt");

  auto [pushed, answer] = exchange(push("v.txt", 3) + chunk(0, "new") + done(3));
  EXPECT_EQ(read_file(outside / "victim.txt"), "victim");
  EXPECT_EQ(pushed, R"(Failed("open v.txt: v.txt.x1.part has 2 hard links"))");
  EXPECT_FALSE(fs::exists(root() / "v.txt"));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(kind_of(answer[0]), "err");

  auto [fetched, sent] = exchange(fetch("shared.txt"));
  EXPECT_EQ(fetched, R"(Failed("open shared.txt: file has 2 hard links"))");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (XferRecord{net::XferErr{"x1", "open shared.txt: file has 2 hard links"}}));

  EXPECT_EQ(exchange(push("k.txt", 3) + chunk(0, "new") + done(3)).first, "Received { bytes: 3 }");
  EXPECT_EQ(read_file(root() / "k.txt"), "new");
  EXPECT_EQ(fs::hard_link_count(root() / "k.txt"), 1u);
  EXPECT_EQ(read_file(outside / "kept.txt"), "kept");
}

TEST_P(XferHostTest, PathsDeeperThanTheBoundAreRefused) {
  auto deep = [](size_t depth) {
    std::string path;
    for (size_t i = 1; i < depth; ++i) path += "d/";
    return path + "f";
  };
  const size_t limit = kMaxTransferPathDepth;
  EXPECT_EQ(exchange(push(deep(limit), 1) + chunk(0, "f") + done(1)).first,
            "Received { bytes: 1 }");
  fs::path deepest = root();
  for (size_t i = 1; i < limit; ++i) deepest /= "d";
  EXPECT_EQ(read_file(deepest / "f"), "f");

  for (const size_t depth : {limit + 1, size_t{3000}}) {
    SCOPED_TRACE(depth);
    const std::string text =
        "refused path " + deep(depth) + ": more than " + std::to_string(limit) + " components";
    for (const std::string& request : {fetch(deep(depth)), push(deep(depth), 1)}) {
      auto [outcome, replies] = exchange(request + chunk(0, "f") + done(1));
      EXPECT_EQ(outcome, DebugTuple("Failed").item(text).finish());
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0], (XferRecord{net::XferErr{"x1", text}}));
    }
  }
  EXPECT_FALSE(fs::exists(deepest / "d"));
}

TEST_P(XferHostTest, ChunksOfNoPushAreIgnoredAndBadBase64EndsTheHost) {
  auto [ignored, none] = exchange(chunk(0, "abc") + done(3) + push("i.bin", 3) +
                                  chunk(0, "zzz", "other") + chunk(0, "abc") + done(3));
  EXPECT_EQ(ignored, "Received { bytes: 3 }");
  EXPECT_EQ(read_file(root() / "i.bin"), "abc");

  auto bad = exchange(push("b.bin", 3) + line(XferRecord{net::XferChunk{"x1", 0, "not base64!"}}));
  EXPECT_EQ(bad.first.rfind("error: bad chunk data", 0), 0u) << bad.first;
  EXPECT_TRUE(bad.second.empty());
}

TEST_P(XferHostTest, ThePeersErrEndsTheTransferWithoutAnAnswer) {
  auto [outcome, replies] =
      exchange(push("e.bin", 3) + line(XferRecord{net::XferErr{"other", "disk full"}}));
  EXPECT_EQ(outcome, R"(Failed("disk full"))");
  EXPECT_TRUE(replies.empty());
}

TEST_P(XferHostTest, MissingFilesAndFilesThatAreNoRegularFileFail) {
  fs::create_directories(root() / "dir");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  for (const std::string path : {"missing", "dir", "fifo"}) {
    SCOPED_TRACE(path);
    auto [outcome, replies] = exchange(fetch(path));
    EXPECT_EQ(outcome.rfind("Failed(\"open " + path + ": ", 0), 0u) << outcome;
  }
}

TEST_P(XferHostTest, TheGateRefusesWithAnEmptyFinish) {
  home_.dir().write("transfers/f", "f");
  home_.dir().write("identity/trust/access.json", R"({"entries":[{"endpoint":"ep","nodes":[]}]})");
  for (const std::string& request : {fetch("f"), push("g", 1)}) {
    auto [outcome, replies] = exchange(request);
    EXPECT_EQ(outcome, "Refused");
    EXPECT_TRUE(replies.empty());
  }
  fs::remove(home_.data_home().access_path());
  home_.admit_remote(false);
  EXPECT_EQ(exchange(fetch("f")).first, "Refused");
  EXPECT_FALSE(fs::exists(root() / "g.x1.part"));
}

INSTANTIATE_TEST_SUITE_P(Resolve, XferHostTest,
                         ::testing::Values(platform::BeneathResolve::Auto,
                                           platform::BeneathResolve::Walk),
                         [](const auto& info) {
                           return info.param == platform::BeneathResolve::Auto ? "Auto" : "Walk";
                         });

INSTANTIATE_TEST_SUITE_P(Resolve, XferBigFile, ::testing::Values(platform::BeneathResolve::Auto),
                         [](const auto&) { return std::string("Auto"); });

TEST(XferRoute, TheDispatcherRefusesAStreamThatNamesNoEndpoint) {
  daemon::testing::HostTestHome home;
  DaemonDispatch dispatch;
  dispatch.routes.emplace().set(InboundRoute::Xfer, xfer_handler());
  dispatch.config.dirs = {home.home() / "owlery", home.home() / "releases",
                          home.home() / "scratch"};
  dispatch.config.tick = 5ms;
  dispatch.config.logger = std::make_shared<MemoryLogger>();
  dispatch.run_loop = false;  // each stream is handed over here, for its outcome
  ASSERT_TRUE(home.broker().daemon().start_dispatch(std::move(dispatch)).ok());
  InboundDispatcher& dispatcher = *home.broker().daemon().dispatcher();
  for (const std::string& first :
       {line(XferRecord{net::XferFetch{"f", "x", ""}}),
        std::string(R"({"kind":"fetch","path":"f","xfer_id":"x","endpoint":7})") + "\n",
        std::string(R"({"kind":"push","path":"f","xfer_id":"x","total":1})") + "\n"}) {
    auto pair = home.peer().open_with(first);
    EXPECT_EQ(dispatcher.handle_inbound_stream(pair.inbound, home.remote()).debug_form(),
              R"(Served("xfer refused: no endpoint named"))");
  }
  home.dir().write("transfers/f", "abc");
  auto pair = home.peer().open_with(fetch("f"));
  EXPECT_EQ(dispatcher.handle_inbound_stream(pair.inbound, home.remote()).debug_form(),
            R"(Served("Sent { bytes: 3 }"))");
  EXPECT_TRUE(fs::exists(home.home() / "scratch" / "xfer-progress" / "x1.send.json"));
}

}  // namespace
}  // namespace qel::daemon
