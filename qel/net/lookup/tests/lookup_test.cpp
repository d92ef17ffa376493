// Finding a peer by node id alone: the machine-local directory and the LAN messages.

#include "qel/net/lookup/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/scratch_dir.hpp"
#include "qel/net/testing/quic_test_support.hpp"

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
  EXPECT_TRUE(fs::is_empty(dir));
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
