// Finding a peer by node id alone: the machine-local directory and the LAN messages.

#include "qel/net/lookup/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "qel/net/testing/quic_test_support.hpp"
#include "testing/released_together.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::net {
namespace {

namespace fs = std::filesystem;

NetAddr addr_of(uint16_t port) {
  return NetAddr{node_id_from_seed(testing::random_seed()), {SocketAddr::v4_loopback(port)}};
}

TEST(LocalDirectory, RegistrationIsFoundUntilItGoes) {
  test_support::ScratchDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  NetAddr a = addr_of(4000);
  {
    auto reg = LocalRegistration::create(dir, a);
    ASSERT_TRUE(reg.ok()) << reg.error().message;
    EXPECT_EQ(lookup_local(dir, a.id), a.ip_addrs());
    EXPECT_TRUE(lookup_local(dir, addr_of(1).id).empty());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(lookup_local(dir, a.id).empty());
  // The last registration to go takes the folder with it.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(dir.parent_path()));
}

TEST(LocalDirectory, FilesOfDeadProcessesAreRemovedAndOpenDirsRefused) {
  test_support::ScratchDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  NetAddr a = addr_of(4001);
  auto reg = LocalRegistration::create(dir, a);
  ASSERT_TRUE(reg.ok());
  // A file left by a process that is gone (pid 0x7ffffffe never runs here).
  fs::path stale = dir / (node_id_hex(a.id) + "-2147483646-00.addr");
  fs::copy_file((*reg)->file(), stale);
  EXPECT_EQ(lookup_local(dir, a.id).size(), 1u);
  EXPECT_FALSE(fs::exists(stale));
  // A directory others may write to is not trusted.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_write);
  EXPECT_TRUE(lookup_local(dir, a.id).empty());
}

// The endpoint files in a folder, by name.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// Daemons that were killed (an interrupted run) never removed their files; the next daemon to
// register reclaims every one of them, whatever node id it names, and only those.
TEST(LocalDirectory, RegistrationReclaimsTheFilesOfEndedProcesses) {
  test_support::ScratchDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  NetAddr earlier = addr_of(4002);
  auto before = LocalRegistration::create(dir, earlier);
  ASSERT_TRUE(before.ok()) << before.error().message;

  test_support::ReleasedTogether killed(3, [&dir]() -> char {
    auto reg = LocalRegistration::create(dir, addr_of(4003));
    if (!reg.ok()) return 'E';
    (void)reg->release();  // never removed: the process ends without clean-up
    return 'R';
  });
  ASSERT_EQ(killed.round(), "RRR");
  killed.end();
  ASSERT_EQ(files_in(dir).size(), 4u);

  NetAddr next = addr_of(4004);
  auto reg = LocalRegistration::create(dir, next);
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_EQ(files_in(dir),
            (std::set<std::string>{(*before)->file().filename(), (*reg)->file().filename()}));
}

// A lookup reclaims the files of ended processes whatever node id it asks for, and a file that
// names a running process which is not the one that wrote it (its pid was given again) too.
TEST(LocalDirectory, LookupsReclaimFilesOfEveryEndedWriter) {
  test_support::ScratchDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  NetAddr a = addr_of(4005);
  NetAddr b = addr_of(4006);
  auto reg = LocalRegistration::create(dir, a);
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  const std::vector<fs::path> stale = {
      // Another node id, a process that is gone (pid 0x7ffffffe never runs here).
      dir / (node_id_hex(b.id) + "-2147483646-00.addr"),
      dir / (node_id_hex(b.id) + "-2147483646-01.tmp"),
      // This process's pid, in a file it never wrote: an earlier holder of the pid wrote it.
      dir / (node_id_hex(a.id) + "-" + std::to_string(::getpid()) + "-02.addr"),
  };
  for (const auto& path : stale) fs::copy_file((*reg)->file(), path);
  // Not an endpoint file: never touched.
  const fs::path other = dir / "notes.txt";
  fs::copy_file((*reg)->file(), other);

  EXPECT_EQ(lookup_local(dir, a.id).size(), 1u);
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists((*reg)->file()));
  EXPECT_TRUE(fs::exists(other));
}

// Daemons coming and going all the time, with lookups in between: a registration never fails
// because the last file of another went and took the folder with it at that moment.
TEST(LocalDirectory, RegistrationsComingAndGoingTogetherAllSucceed) {
  test_support::ScratchDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  constexpr int kThreads = 4;
  constexpr int kCycles = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      NetAddr own = addr_of(static_cast<uint16_t>(4100 + t));
      for (int i = 0; i < kCycles; ++i) {
        auto reg = LocalRegistration::create(dir, own);
        if (!reg.ok() || lookup_local(dir, own.id) != own.ip_addrs()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(LanMessages, RoundTripAndRefuseMalformed) {
  LanMessage announce{LanMessage::Kind::Announce,
                      node_id_from_seed(testing::random_seed()),
                      {SocketAddr::v4_loopback(9), *SocketAddr::parse("[fe80::1%3]:7")}};
  auto bytes = encode_lan_message(announce);
  auto back = decode_lan_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, announce.id);
  EXPECT_EQ(back->addrs, announce.addrs);
  LanMessage query{LanMessage::Kind::Query, announce.id, {}};
  EXPECT_TRUE(decode_lan_message(encode_lan_message(query)));

  auto truncated = bytes;
  truncated.pop_back();
  auto extra = bytes;
  extra.push_back(0);
  auto bad_magic = bytes;
  bad_magic[0] = 'X';
  auto bad_kind = bytes;
  bad_kind[5] = 'Z';
  auto too_many = bytes;
  too_many[38] = 200;
  for (const auto& bad : {truncated, extra, bad_magic, bad_kind, too_many, std::vector<uint8_t>{}})
    EXPECT_FALSE(decode_lan_message(bad));
}

TEST(LanAnnounce, LoopbackBindingsAreNeverAnnounced) {
  EXPECT_TRUE(lan_announce_addrs({SocketAddr::v4_loopback(5), SocketAddr::v6_loopback(5)}).empty());
  SocketAddr any;  // 0.0.0.0:77
  any.port = 77;
  for (const auto& a : lan_announce_addrs({any})) {
    EXPECT_FALSE(a.is_loopback());
    EXPECT_EQ(a.port, 77);
  }
}

TEST(EndpointLookup, AnIdAloneReachesALiveEndpointOnThisMachine) {
  auto server = testing::loopback_endpoint();
  auto client = testing::loopback_endpoint();
  auto conn =
      client->connect(NetAddr{server->id(), {}}, std::string(kAlpnNet), testing::generous());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ((*conn)->remote_id(), server->id());
  NodeId gone = server->id();
  server.reset();
  auto again = client->connect(NetAddr{gone, {}}, std::string(kAlpnNet), testing::generous());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(),
            "connect failed: no direct address known for node " + node_id_hex(gone));
}

}  // namespace
}  // namespace qel::net
