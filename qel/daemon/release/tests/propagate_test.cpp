// Release propagation between two real daemons over loopback QUIC: the serving and pulling sides
// against each other, and each against a peer of the test's making that breaks the protocol.
#include "qel/daemon/release/tests/propagation_fixture.hpp"
#include "qel/net/records/chunks.hpp"

namespace qel::daemon::release_test {
namespace {

// Runs whole pulls and compares both ends: what the puller reports and what the server's future
// says it did. A test prepares the server's stage and the roster, starts the serving side in the
// background, pulls, and then collects the server's result. After a failure the puller must have
// nothing staged and no scratch file left. Where a real server would behave too well, a script
// answers the query instead, with records that are well signed but wrongly placed, cut short or
// never finished.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  // The second term shifts each block of 256 bytes against the one before: byte 0 is 0 and byte
  // 256 is 1. A plain repeating pattern would hide a block written in its neighbour's place.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + i / 256);
  return bytes;
}

TEST_F(Propagation, AMemberPullsChecksTwiceAndStages) {
  admit_puller();
  for (size_t size : {size_t{0}, size_t{65536}, size_t{65537}, size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string artifact = pattern(size);
    // The puller keeps its cache through the loop and takes nothing that is not newer, so the
    // versions must rise. They do with the sizes: 10, 65546, 65547 and 300011.
    const uint64_t version = 10 + size;
    stage_on_server(version, artifact);
    // The server has to be running before pull(), which blocks until the exchange ends. Its result
    // is collected afterwards.
    auto served = serve_next();
    auto pulled = pull();
    EXPECT_EQ(text_of(pulled),
              "Staged(CompatCheck { brain_ipc_version: 1, broker_resource_abi: 1, class: "
              "BrainOnly })");
    EXPECT_EQ(text_of(served.get()), "Served { bytes: " + std::to_string(size) + " }");
    ASSERT_TRUE(puller_cache().staged());
    EXPECT_EQ(puller_cache().staged_version(), version);
    // The metadata must arrive as the same text, or the signature stored with it would no longer
    // fit.
    EXPECT_EQ(puller_cache().staged()->metadata_json(), server_cache().staged()->metadata_json());
    auto staged_bytes = puller_cache().read_artifact();
    ASSERT_TRUE(staged_bytes.ok());
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 300001 bytes twice.
    EXPECT_TRUE(std::string(staged_bytes->begin(), staged_bytes->end()) == artifact);
    EXPECT_TRUE(scratch_is_empty());
  }
}

TEST_F(Propagation, ATamperedArtifactIsFetchedAndThenRejected) {
  // The offer verifies, so it is fetched; the second check, with the bytes, refuses it.
  admit_puller();
  const std::string signed_bytes = "the real release";
  const SignedRelease release = signer_.release(signer_.metadata(signed_bytes, 3));
  // Staging accepts bytes that do not match the signed digest, which is how the server comes to
  // hold a bad artifact. Both texts are 16 bytes long, so the length gives nothing away and the
  // digest has to catch it.
  ASSERT_TRUE(server_cache().stage(release, span_of(std::string("the fake release"))).ok());
  auto served = serve_next();
  EXPECT_EQ(text_of(pull()), "Rejected(\"artifact digest mismatch: signed " +
                                 sha256_hex(signed_bytes) + ", actual " +
                                 sha256_hex("the fake release") + "\")");
  // The server counts the artifact as served once it is sent. It does not learn that the puller
  // rejected it.
  EXPECT_EQ(text_of(served.get()), "Served { bytes: 16 }");
  EXPECT_FALSE(puller_cache().staged());
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(Propagation, OffersThatFailTheFirstCheckAreNeverFetched) {
  admit_puller();
  struct Case {
    const char* name;
    // Staging and trust are functions because the cases share one server: each must be staged just
    // before its own pull, replacing the case before it.
    std::function<void()> stage;
    std::function<ReleaseTrust()> trust;
    std::string pulled;
  };
  const std::string artifact = "bytes";
  const Case cases[] = {
      {"unknown key id", [&] { stage_on_server(2, artifact); },
       [] { return ReleaseTrust{.now_ms = kNowMs}; },
       "Rejected(\"unknown signing key id test-signer\")"},
      {"update set lacking this platform",
       [&] {
         // The set is properly signed and newer, so the missing entry for this platform is the one
         // thing left to refuse it for.
         ASSERT_TRUE(server_cache()
                         .stage_set(signer_.update_set(signer_.set_metadata(
                                        "x86_64-pc-windows-msvc", artifact, 2)),
                                    {{"x86_64-pc-windows-msvc", {'b'}}})
                         .ok());
       },
       [&] { return trust(); }, "Rejected(\"no artifact for platform x86_64-unknown-linux-gnu\")"},
      {"expired",
       [&] {
         ReleaseMetadata m = signer_.metadata(artifact, 2);
         // One millisecond past its expiry is enough: 1800000000000 is greater than 1799999999999.
         m.expires_at_ms = kNowMs - 1;
         ASSERT_TRUE(server_cache().stage(signer_.release(m), span_of(artifact)).ok());
       },
       [&] { return trust(); },
       "Rejected(\"release metadata expired (1800000000000 > 1799999999999)\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stage();
    auto served = serve_next();
    EXPECT_EQ(text_of(pull(20s, c.trust())), c.pulled);
    // The puller finished its side without a fetch: the server saw the stream end.
    EXPECT_EQ(text_of(served.get()), "Detached");
    // This also keeps the cases independent. All offer version 2, and a puller that had staged one
    // would be told it is up to date in the next.
    EXPECT_FALSE(puller_cache().staged());
  }
}

TEST_F(Propagation, AnUpdateSetIsPulledForThisPlatformOnly) {
  admit_puller();
  const std::string mine = pattern(70000), theirs = "windows bytes";
  UpdateSetMetadata m = signer_.set_metadata(current_platform(), mine, 4);
  // Its digest and bytes are good as well, so nothing but the platform keeps this artifact from
  // being sent.
  m.artifacts["x86_64-pc-windows-msvc"] = UpdateArtifactMetadata{sha256_hex(theirs), 1, 2, {}};
  m.artifacts[std::string(current_platform())].broker_resource_abi = 2;
  ASSERT_TRUE(server_cache()
                  .stage_set(signer_.update_set(m),
                             {{std::string(current_platform()), {mine.begin(), mine.end()}},
                              {"x86_64-pc-windows-msvc", {theirs.begin(), theirs.end()}}})
                  .ok());
  auto served = serve_next();
  // An ABI of 2 makes the release BrokerBreaking, and it is staged nevertheless: the class is
  // recorded for later and does not stop a pull.
  EXPECT_EQ(text_of(pull()),
            "Staged(CompatCheck { brain_ipc_version: 1, broker_resource_abi: 2, class: "
            "BrokerBreaking })");
  // 70000 is the length of this platform's artifact alone; the 13 Windows bytes are not counted
  // in.
  EXPECT_EQ(text_of(served.get()), "Served { bytes: 70000 }");
  ASSERT_TRUE(puller_cache().staged());
  EXPECT_TRUE(puller_cache().staged()->is_set());
  EXPECT_FALSE(fs::exists(puller_cache().platform_artifact_path("x86_64-pc-windows-msvc")));
  auto staged_bytes = puller_cache().read_staged_artifact(current_platform());
  ASSERT_TRUE(staged_bytes.ok());
  EXPECT_TRUE(std::string(staged_bytes->begin(), staged_bytes->end()) == mine);
}

TEST_F(Propagation, NonMembersAndUpToDateAskersGetNothing) {
  stage_on_server(7, "seven");
  struct Case {
    const char* name;
    bool member;
    std::optional<uint64_t> applied_on_puller;
    std::optional<uint64_t> staged_on_puller;
    std::string served;
  } cases[] = {
      {"not in the roster", false, std::nullopt, std::nullopt, "Refused"},
      // No downgrade: once 8 is applied, an older signed release is not even offered.
      {"applied a newer one", true, 8, std::nullopt, "UpToDate"},
      {"applied the same one", true, 7, std::nullopt, "UpToDate"},
      // The caller asked with version 0; the release staged on the pinned channel counts.
      {"staged the same one", true, std::nullopt, 7, "UpToDate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Membership and the puller's cache are reset for each case. A leftover applied.json or staged
    // release would raise the version asked with and turn a later case into UpToDate for the wrong
    // reason.
    roster_ = {};
    fs::remove_all(puller_cache().dir());
    if (c.member) admit_puller();
    if (c.applied_on_puller) {
      // The directory was removed with the cache above and has to exist before the stream can
      // create the file in it.
      fs::create_directories(puller_cache().dir());
      std::ofstream(puller_cache().dir() / "applied.json")
          << "{\"version\":" << *c.applied_on_puller << "}";
    }
    if (c.staged_on_puller) {
      const std::string bytes = "staged here";
      ASSERT_TRUE(
          puller_cache()
              .stage(signer_.release(signer_.metadata(bytes, *c.staged_on_puller)), span_of(bytes))
              .ok());
    }
    auto served = serve_next();
    // A stranger gets the same answer as an up-to-date member. The refusal shows in the server's
    // outcome alone.
    EXPECT_EQ(text_of(pull()), "UpToDate");
    EXPECT_EQ(text_of(served.get()), c.served);
    // The pull must leave the stage as it was: empty in the first three cases, 7 in the last.
    EXPECT_EQ(puller_cache().staged_version(), c.staged_on_puller);
  }
}

TEST_F(Propagation, AnOlderReleaseOfferedAfterOneWasAppliedIsRefused) {
  // A server that offers whatever the puller holds still cannot bring back an older release.
  fs::create_directories(puller_cache().dir());
  std::ofstream(puller_cache().dir() / "applied.json") << R"({"version":9})";
  // Correctly signed by a trusted key, so the version is the sole reason to refuse it. The puller
  // compares the offer's 4 with its own 9 and does not rely on the server having done so.
  const SignedRelease old = signer_.release(signer_.metadata("old", 4));
  uint64_t asked = 0;
  auto server = fake_server([&](InboundStream& s, const UpdRecord::Query& q) -> IoStatus {
    asked = q.current_version;
    return s.send_record(
        UpdRecord{UpdRecord::Offer{q.upd_id, old.metadata_json, old.signature_hex}});
  });
  EXPECT_EQ(text_of(pull()),
            "Rejected(\"rollback rejected: candidate 4 not greater than current 9\")");
  EXPECT_TRUE(server.get().ok());
  // Written by the script on the server's side, so it is read after server.get() has waited for
  // that to end. It shows that the applied version was sent in the query.
  EXPECT_EQ(asked, 9u);
}

// A server that offers a good release for `artifact` and, once fetched, sends `lines`.
class HostileServer : public Propagation {
 protected:
  // The script runs after this function has returned. It therefore copies lines and finish, and
  // reaches the release through a member that lives as long as the fixture.
  std::future<IoStatus> answer_fetch_with(
      const std::string& artifact,
      std::function<std::vector<std::string>(const std::string&)> lines, bool finish = true) {
    release_ = signer_.release(signer_.metadata(artifact, 2));
    return fake_server([this, lines, finish](InboundStream& s,
                                             const UpdRecord::Query& q) -> IoStatus {
      QEL_TRY(s.send_record(
          UpdRecord{UpdRecord::Offer{q.upd_id, release_.metadata_json, release_.signature_hex}}));
      // The script waits for the fetch, so the bad chunks arrive while the puller is expecting
      // chunks. If the stream ends or another record comes, the script fails, and the test sees
      // that through the future.
      auto fetch = QEL_TRY(s.next_record<UpdRecord>());
      if (!fetch || !std::holds_alternative<UpdRecord::Fetch>(fetch->value))
        return Err{IoError::make(IoKind::InvalidData, "no fetch")};
      std::string all;
      for (const auto& line : lines(q.upd_id)) all += line;
      return s.send_text(all, finish);
    });
  }
  // The offset is sent as given, with no check against the bytes, so a case can claim a place that
  // the data does not have.
  static std::string chunk(const std::string& id, uint64_t offset, const std::string& bytes) {
    return net::encode_ndjson_line(UpdRecord{UpdRecord::Chunk{id, offset, b64_encode(bytes)}});
  }
  static std::string done(const std::string& id, uint64_t total) {
    return net::encode_ndjson_line(UpdRecord{UpdRecord::Done{id, total}});
  }

  SignedRelease release_;
};

TEST_F(HostileServer, BadChunksStageNothing) {
  const std::string artifact = "0123456789";
  using Lines = std::function<std::vector<std::string>(const std::string&)>;
  struct Case {
    const char* name;
    Lines lines;
    std::string error;
  } cases[] = {
      {"offset past the cap",
       [&](const std::string& id) {
         // Starting exactly at the cap is already too far, since one byte there would end at
         // 1073741825.
         return std::vector<std::string>{chunk(id, net::kMaxArtifactBytes, "x"), done(id, 1)};
       },
       "error: chunk at offset 1073741824 reaches past the limit of 1073741824 bytes"},
      {"offset wrapping around",
       [&](const std::string& id) {
         // Offset plus length wraps to 0 in 64 bits, so a limit check on the plain sum would let
         // this chunk through.
         return std::vector<std::string>{chunk(id, UINT64_MAX, "x"), done(id, 1)};
       },
       "error: chunk at offset 18446744073709551615 reaches past the limit of 1073741824 bytes"},
      {"overlapping",
       [&](const std::string& id) {
         // Laid over each other the two chunks give the right ten bytes, and the total is right
         // too. The second is refused because it starts at 3 when 5 bytes are in.
         return std::vector<std::string>{chunk(id, 0, "01234"), chunk(id, 3, "3456789"),
                                         done(id, 10)};
       },
       "error: chunk at offset 3 overlaps the 5 bytes received"},
      {"leaving a gap",
       [&](const std::string& id) {
         // Both halves are present but in the wrong order. Chunks are not held back and sorted:
         // the first must start at 0.
         return std::vector<std::string>{chunk(id, 5, "56789"), chunk(id, 0, "01234"),
                                         done(id, 10)};
       },
       "error: chunk at offset 5 leaves a gap after the 0 bytes received"},
      {"total larger than received",
       [&](const std::string& id) {
         // The bytes are complete and would match the signed digest; the wrong total alone fails
         // the pull.
         return std::vector<std::string>{chunk(id, 0, artifact), done(id, 11)};
       },
       "error: done total 11 differs from the 10 bytes received"},
      {"total smaller than received",
       [&](const std::string& id) {
         return std::vector<std::string>{chunk(id, 0, artifact), done(id, 9)};
       },
       "error: done total 9 differs from the 10 bytes received"},
      {"bad base64",
       [&](const std::string& id) {
         // Symbol 33 in the error is the character code of "!". The pull ends at this chunk,
         // before the total is looked at.
         return std::vector<std::string>{
             net::encode_ndjson_line(UpdRecord{UpdRecord::Chunk{id, 0, "!!!!"}}), done(id, 0)};
       },
       "error: bad chunk data: Invalid symbol 33, offset 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = answer_fetch_with(artifact, c.lines);
    auto pulled = pull();
    EXPECT_EQ(text_of(pulled), c.error);
    if (!pulled.ok()) {
      EXPECT_EQ(pulled.error().kind, IoKind::InvalidData);
    }
    // The script itself must have succeeded, or the error above could come from a server that
    // broke off early.
    EXPECT_TRUE(server.get().ok());
    EXPECT_FALSE(puller_cache().staged());
    EXPECT_TRUE(scratch_is_empty());
  }
}

TEST_F(HostileServer, ProtocolFaultsAreThePeersFailuresNeverTimeOuts) {
  using Script = Propagation::Script;
  const SignedRelease good = signer_.release(signer_.metadata("abc", 2));
  auto offer = [&](const std::string& id) {
    return UpdRecord{UpdRecord::Offer{id, good.metadata_json, good.signature_hex}};
  };
  struct Case {
    const char* name;
    Script script;
    std::string error;
  } cases[] = {
      {"done before any offer",
       [&](InboundStream& s, const UpdRecord::Query& q) {
         // The chunk ahead of the offer raises no error of its own; the pull fails at the Done
         // that follows it.
         return s.send_text(chunk(q.upd_id, 0, "abc") + done(q.upd_id, 3), true);
       },
       "error: peer sent Done before any Offer"},
      {"an err record",
       [&](InboundStream& s, const UpdRecord::Query& q) {
         return s.send_record(UpdRecord{UpdRecord::Err{q.upd_id, "disk on fire"}}, true);
       },
       "error: peer failed: disk on fire"},
      {"closed after the offer",
       [&](InboundStream& s, const UpdRecord::Query& q) {
         return s.send_record(offer(q.upd_id), true);
       },
       "error: peer closed mid-pull (re-query to recover)"},
      {"answers for another pull are ignored",
       [&](InboundStream& s, const UpdRecord::Query&) {
         // If the id were not compared, the UpToDate would end the pull as a success. Both records
         // are passed over, and what remains is a stream that closed without an answer.
         return s.send_text(net::encode_ndjson_line(offer("upd-7")) +
                                net::encode_ndjson_line(UpdRecord{UpdRecord::UpToDate{"upd-7"}}),
                            true);
       },
       "error: peer closed mid-pull (re-query to recover)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = fake_server(c.script);
    auto pulled = pull();
    EXPECT_EQ(text_of(pulled), c.error);
    if (!pulled.ok()) {
      // Other, where broken chunk data gives InvalidData: a caller can tell a peer that gave up
      // from one that sent bad bytes.
      EXPECT_EQ(pulled.error().kind, IoKind::Other);
    }
    EXPECT_TRUE(server.get().ok());
    EXPECT_FALSE(puller_cache().staged());
    EXPECT_TRUE(scratch_is_empty());
  }
}

TEST_F(HostileServer, AStalledPeerIsAnOrdinaryFailure) {
  // The server reads the query, starts the artifact and then says nothing more.
  std::promise<void> release_server;
  const SignedRelease offered = signer_.release(signer_.metadata("abcdef", 2));
  auto server = fake_server([&](InboundStream& s, const UpdRecord::Query& q) -> IoStatus {
    QEL_TRY(s.send_record(
        UpdRecord{UpdRecord::Offer{q.upd_id, offered.metadata_json, offered.signature_hex}}));
    (void)QEL_TRY(s.next_record<UpdRecord>());
    // Three of the six bytes go out and the stream stays open, so the puller sees neither an end
    // nor an error, just silence.
    QEL_TRY(s.send_text(chunk(q.upd_id, 0, "abc"), false));
    release_server.get_future().wait();
    return {};
  });
  // The read timeout also bounds the puller's own broker answering the stream's opening: kept
  // long enough for a loaded machine, it is still what ends the pull of a stalled peer.
  auto pulled = pull(3s);
  // Released after the pull has returned, so the silence lasts through its whole wait. It must
  // also come before the ASSERT, which can leave the test, and before server.get(), which would
  // otherwise wait forever.
  release_server.set_value();
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().kind, IoKind::Other);
  // Finding the text at position 0 makes this a prefix check, as the rest of the message varies
  // with the stream.
  EXPECT_EQ(pulled.error().message.rfind("peer stalled: nothing on release stream ", 0), 0u)
      << pulled.error().message;
  EXPECT_TRUE(server.get().ok());
  // The three bytes already written must be gone as well.
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
}  // namespace qel::daemon::release_test
