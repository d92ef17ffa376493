// The serving side against a puller of the test's making over loopback QUIC: what it offers to
// whom, which requests it ignores, the artifact's chunks on the wire, and status answers.
#include "qel/daemon/release/tests/propagation_fixture.hpp"

namespace qel::daemon::release_test {
namespace {

// The puller's side written out by hand: it sends `requests` (the last one with finish when
// asked) and reads every record the server sends until the server ends the stream.
class ServeRelease : public Propagation {
 protected:
  // Both sides of one run: the records in order of arrival, and the server's own outcome as text.
  // A test needs both, since a refusal and an up-to-date answer can look alike on the wire.
  struct Exchange {
    std::vector<UpdRecord> received;
    std::string served;
  };

  // With `reply_to`, each received record may trigger further requests, for steps that must wait
  // for an answer, such as a fetch after an offer. Such callers leave `finish_after` false,
  // because the sending side has to stay open for the reply.
  Exchange exchange(const std::vector<UpdRecord>& requests, bool finish_after = false,
                    std::function<std::vector<UpdRecord>(const UpdRecord&)> reply_to = {}) {
    auto served = serve_next();
    Dialled d = dial(20s);
    Exchange result;
    auto opened = d.link.net_stream_open(d.conn, next_op_++);
    if (!opened) throw std::runtime_error(opened.error().message);
    auto stream = InboundStream::open(d.link, opened->stream_id);
    if (!stream) throw std::runtime_error(stream.error().message);
    std::string lines;
    // All requests go out as one text, so their order is fixed and the finish follows directly
    // behind the last of them.
    for (const auto& r : requests) lines += net::encode_ndjson_line(r);
    EXPECT_TRUE(stream->send_text(lines, finish_after).ok());
    for (;;) {
      auto record = stream->next_record<UpdRecord>();
      if (!record) throw std::runtime_error(record.error().message);
      // An empty record is the server's end of stream and the only normal way out of this loop; a
      // read error throws instead.
      if (!*record) break;
      result.received.push_back(**record);
      if (reply_to) {
        for (const auto& r : reply_to(**record)) EXPECT_TRUE(stream->send_record(r, true).ok());
      }
    }
    (void)stream->finish();
    // The outcome is collected only after the stream has been read to its end, because the server
    // is still busy with the exchange before that.
    result.served = text_of(served.get());
    return result;
  }

  // Comparing encoded lines checks every encoded field at once and makes a mismatch readable. No
  // records give an empty string.
  static std::string lines_of(const std::vector<UpdRecord>& records) {
    std::string out;
    for (const auto& r : records) out += net::encode_ndjson_line(r);
    return out;
  }
};

UpdRecord query(std::string id, uint64_t version, std::string channel = "stable") {
  return UpdRecord{UpdRecord::Query{std::move(id), version, std::move(channel)}};
}

// The stranger asks from version 0, below the staged 5, so only the missing membership explains
// the answer. On the wire it equals the one for the same version; just the server's outcome,
// "Refused", differs.
TEST_F(ServeRelease, OffersOnlyANewerReleaseOnTheAskersChannelToAMember) {
  stage_on_server(5, "five");
  // Built from the staged record, so this has to come after the staging.
  const std::string offer = lines_of({UpdRecord{UpdRecord::Offer{
      "q", server_cache().staged()->metadata_json(), server_cache().staged()->signature_hex()}}});
  struct Case {
    const char* name;
    bool member;
    UpdRecord query;
    std::string sent;
    std::string served;
  } cases[] = {
      {"stranger", false, query("q", 0), lines_of({UpdRecord{UpdRecord::UpToDate{"q"}}}),
       "Refused"},
      {"same version", true, query("q", 5), lines_of({UpdRecord{UpdRecord::UpToDate{"q"}}}),
       "UpToDate"},
      {"channel in another case", true, query("q", 0, "Stable"),
       lines_of({UpdRecord{UpdRecord::UpToDate{"q"}}}), "UpToDate"},
      // Offered, never fetched: the puller ends the stream.
      {"older version", true, query("q", 4), offer, "Detached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty roster; otherwise a member admitted for one case would still
    // count in the next.
    roster_ = {};
    if (c.member) admit_puller();
    Exchange e = exchange({c.query}, true);
    EXPECT_EQ(lines_of(e.received), c.sent);
    EXPECT_EQ(e.served, c.served);
  }
}

// "early" arrives before there is an offer, and both "other" requests arrive after the offer for
// "q". None of them gets a chunk or an error: the offer stays the only record, and the finished
// stream ends the exchange as "Detached".
TEST_F(ServeRelease, FetchesWithoutAMatchingOfferAreIgnored) {
  admit_puller();
  stage_on_server(5, "five");
  Exchange e = exchange(
      {UpdRecord{UpdRecord::Fetch{"early"}}, query("q", 1), UpdRecord{UpdRecord::Fetch{"other"}},
       UpdRecord{UpdRecord::FetchArtifact{"other", "p"}}},
      true);
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UpdRecord::Offer>(e.received[0].value));
  EXPECT_EQ(e.served, "Detached");
}

// The sizes sit on the chunk boundary: 0 bytes give no chunk at all, 65536 give exactly one, and
// 65537 give a full one plus a single byte at offset 65536.
TEST_F(ServeRelease, ArtifactsGoInChunksOfAtMost65536Bytes) {
  admit_puller();
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, size_t>> chunks;  // offset, length
  } cases[] = {
      {0, {}},
      {65536, {{0, 65536}}},
      {65537, {{0, 65536}, {65536, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The versions become 1, 65537 and 65538, so each case stages a newer release than the last,
    // and even the empty artifact is newer than the 0 in the query.
    stage_on_server(1 + c.size, std::string(c.size, 'z'));
    Exchange e = exchange({query("q", 0)}, false, [](const UpdRecord& r) {
      if (std::holds_alternative<UpdRecord::Offer>(r.value))
        return std::vector<UpdRecord>{UpdRecord{UpdRecord::Fetch{"q"}}};
      return std::vector<UpdRecord>{};
    });
    std::vector<std::pair<uint64_t, size_t>> chunks;
    // Stays empty when no Done arrives, so the comparison below fails even for the artifact of
    // size 0.
    std::optional<uint64_t> total;
    for (const auto& r : e.received) {
      // The length is taken after decoding: the limit applies to raw bytes, while 65536 of them
      // take 87384 base64 characters on the wire.
      if (auto* ch = std::get_if<UpdRecord::Chunk>(&r.value))
        chunks.emplace_back(ch->offset, b64_decode(ch->data_b64)->size());
      if (auto* d = std::get_if<UpdRecord::Done>(&r.value)) total = d->total;
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(total, c.size);
    EXPECT_EQ(e.served, "Served { bytes: " + std::to_string(c.size) + " }");
  }
}

// The offer still goes out in both cases; the failure shows only when the fetch makes the server
// open the file. The asker then gets an Err as the second and last record.
TEST_F(ServeRelease, AnUnreadableArtifactIsReportedToTheAsker) {
  admit_puller();
  // After a set is staged there is no single artifact any more.
  const UpdateSetMetadata m = signer_.set_metadata("p", "set", 3);
  ASSERT_TRUE(server_cache().stage_set(signer_.update_set(m), {{"p", {'s'}}}).ok());
  struct Case {
    const char* name;
    UpdRecord fetch;
    std::string sent_prefix;
  } cases[] = {
      {"single fetch", UpdRecord{UpdRecord::Fetch{"q"}}, "artifact unreadable: open "},
      {"platform without a file", UpdRecord{UpdRecord::FetchArtifact{"q", "../other"}},
       "artifact for platform ../other unreadable: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = exchange({query("q", 0)}, false, [&](const UpdRecord& r) {
      if (std::holds_alternative<UpdRecord::Offer>(r.value)) return std::vector<UpdRecord>{c.fetch};
      return std::vector<UpdRecord>{};
    });
    ASSERT_EQ(e.received.size(), 2u);
    auto* err = std::get_if<UpdRecord::Err>(&e.received[1].value);
    ASSERT_NE(err, nullptr);
    // `rfind` from position 0 is a starts-with test: 0 on a match, npos otherwise. The text after
    // "open " is left unchecked.
    EXPECT_EQ(err->message.rfind(c.sent_prefix, 0), 0u) << err->message;
    EXPECT_EQ(e.served.rfind("Failed(\"open ", 0), 0u) << e.served;
  }
}

// The same server state is asked about twice, first by a stranger and then by a member, so the
// roster alone accounts for the difference. The stranger gets just the kind and its own id back.
TEST_F(ServeRelease, StatusAnswersTellMembersOnly) {
  ASSERT_TRUE(server_cache().record_outcome("staged").ok());
  stage_on_server(6, "six");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server is asked.
  std::ofstream(server_cache().dir() / "applied.json") << R"({"version":4})";
  fs::create_directories(server_home() / "identity");
  std::ofstream(server_home() / "identity" / "release-keys.json") << R"({"channel":"beta"})";

  Exchange stranger = exchange({UpdRecord{UpdRecord::StatusQuery{"s"}}});
  EXPECT_EQ(lines_of(stranger.received), "{\"kind\":\"status\",\"upd_id\":\"s\"}\n");
  EXPECT_EQ(stranger.served, "Refused");

  admit_puller();
  Exchange member = exchange({UpdRecord{UpdRecord::StatusQuery{"s"}}});
  // The literal also pins the order of the fields. Channel and applied version come from the two
  // files written above.
  EXPECT_EQ(lines_of(member.received),
            "{\"kind\":\"status\",\"upd_id\":\"s\",\"channel\":\"beta\",\"staged_version\":6,"
            "\"applied_version\":4,\"last_outcome\":\"staged\"}\n");
  EXPECT_EQ(member.served, "StatusServed");
}

}  // namespace
}  // namespace qel::daemon::release_test
