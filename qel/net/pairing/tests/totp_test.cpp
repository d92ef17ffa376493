// Pairing codes, steps and the ceremony clock's SNTP correction.

#include "qel/net/pairing/totp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "qel/base/logger.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/testing/loopback_sntp.hpp"

namespace qel::net {
namespace {

// Checks the pairing code arithmetic against known values, then the clock side: parsing a time
// reply, choosing servers, clamping the corrected time, caching the offset and adding it to the
// wall clock. The NtpClockCache and CeremonyClock tests that pass lambdas control both the query
// and the steady time, so they need neither network nor sleeping. The others ask real sockets on
// loopback servers that run ahead by a given number of seconds. The key is 20 characters long, so
// it also serves as a pairing seed.
const std::string kRfcKey = "12345678901234567890";

std::span<const uint8_t> key_bytes() {
  return {reinterpret_cast<const uint8_t*>(kRfcKey.data()), kRfcKey.size()};
}

TEST(Hotp, ReproducesRfc4226AppendixD) {
  const uint32_t expected[] = {755224, 287082, 359152, 969429, 338314,
                               254676, 287922, 162583, 399871, 520489};
  // Ten counters with one key exercise the truncation with different MACs, and the streamed
  // counter tells which entry failed.
  for (uint64_t counter = 0; counter < 10; ++counter)
    EXPECT_EQ(hotp(key_bytes(), counter, 6), expected[counter]) << counter;
}

TEST(PairingCode, IsAlwaysSixDigitsWithLeadingZeros) {
  std::array<uint8_t, kTotpSeedLen> seed{};
  // The copy fills the array exactly, since the key and kTotpSeedLen are both 20 bytes; a longer
  // key would write past the end.
  std::copy(kRfcKey.begin(), kRfcKey.end(), seed.begin());
  // Records that at least one code needed padding. Without it the length check could pass on
  // values that already have six digits.
  bool saw_small = false;
  for (uint64_t step = 0; step < 2000; ++step) {
    std::string code = pairing_code(seed, step);
    ASSERT_EQ(code.size(), 6u);
    uint32_t value = hotp(seed, step, 6);
    // std::stoul reads base 10 by default, so leading zeros don't turn the code into octal and the
    // number compares directly with hotp.
    EXPECT_EQ(std::stoul(code), value);
    if (value < 100000) saw_small = true;
  }
  EXPECT_TRUE(saw_small);
  // Ties the string form to the first entry of the HOTP table: same key, counter 0.
  EXPECT_EQ(pairing_code(seed, 0), "755224");
}

TEST(TotpStep, SplitsSecondsIntoThirtySecondSteps) {
  struct Case {
    uint64_t secs, step, into;
  } cases[] = {{0, 0, 0}, {29, 0, 29}, {30, 1, 0}, {59, 1, 29}, {60, 2, 0}};
  // The pairs sit on both sides of a boundary: second 29 is the last of step 0, and second 30
  // starts step 1 with 0 seconds elapsed.
  for (auto c : cases) {
    EXPECT_EQ(totp_step(c.secs).step, c.step) << c.secs;
    EXPECT_EQ(totp_step(c.secs).secs_into_step, c.into) << c.secs;
  }
}

TEST(StepWindow, AcceptsNeighboursOnly) {
  struct Case {
    uint64_t a, b;
    bool in;
  } cases[] = {{7, 8, true},  {8, 7, true},  {7, 7, true},          {0, 1, true},
               {7, 9, false}, {9, 7, false}, {0, UINT64_MAX, false}};
  // The last case catches a wrapping subtraction: in unsigned arithmetic 0 - UINT64_MAX is 1,
  // which would look like a neighbouring step.
  for (auto c : cases) EXPECT_EQ(step_in_window(c.a, c.b), c.in) << c.a << " " << c.b;
}

using testing::LoopbackSntp;
std::vector<uint8_t> reply_with_seconds(uint32_t ntp_secs, size_t len) {
  return testing::sntp_reply_with_seconds(ntp_secs, len);
}

TEST(SntpReply, ReadsTransmitSecondsOnly) {
  // The transmit seconds take bytes 40 to 43 of an SNTP packet, so 43 bytes cut off the last one
  // and 44 are just enough.
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds(0xE0000000u, 43)));
  EXPECT_EQ(parse_sntp_reply(reply_with_seconds(0xE0000000u, 44)),
            uint64_t{0xE0000000u} - kNtpEraOffset);
  // These seconds equal the offset between the NTP and Unix epochs, so the result is a present
  // value of 0, which must stay distinct from no answer.
  EXPECT_EQ(parse_sntp_reply(reply_with_seconds(2208988800u, 48)), 0u);
  // A kiss-of-death reply carries no time.
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds(0, 48)));
}

TEST(NtpServers, VariableOverridesDefaultsExactly) {
  EXPECT_TRUE(ntp_servers(std::string("off")).empty());
  // Only the exact lower-case word switches the servers off. Another case or a leading space is
  // kept unchanged as the one server name.
  EXPECT_EQ(ntp_servers(std::string("OFF")), std::vector<std::string>{"OFF"});
  EXPECT_EQ(ntp_servers(std::string(" off")), std::vector<std::string>{" off"});
  EXPECT_EQ(ntp_servers(std::string("")), std::vector<std::string>{""});
  auto defaults = ntp_servers(std::nullopt);
  ASSERT_EQ(defaults.size(), 2u);
  for (const auto& s : defaults) EXPECT_TRUE(s.ends_with(":123")) << s;
}

TEST(NtpServers, TheVariableIsTakenFromSettingsWhenItIsUtf8) {
  using platform::ProcessSettings;
  EXPECT_EQ(ntp_server_variable(ProcessSettings::from_entries({"QEL_NTP_SERVER=off"})), "off");
  EXPECT_EQ(ntp_server_variable(ProcessSettings::from_entries({})), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, so the variable is treated as if it were not set.
  EXPECT_EQ(ntp_server_variable(ProcessSettings::from_entries({"QEL_NTP_SERVER=\xff"})),
            std::nullopt);
}

TEST(CorrectedSecs, ClampsToTheU64Range) {
  EXPECT_EQ(corrected_secs(100, 42), 142u);
  EXPECT_EQ(corrected_secs(100, -42), 58u);
  EXPECT_EQ(corrected_secs(10, -42), 0u);
  // INT64_MIN has no positive counterpart in int64_t, so this input catches an implementation that
  // simply negates the offset before subtracting.
  EXPECT_EQ(corrected_secs(10, INT64_MIN), 0u);
  // Plain addition would wrap round to 3 here; the result has to stay at the maximum instead.
  EXPECT_EQ(corrected_secs(UINT64_MAX - 1, 5), UINT64_MAX);
}

// State that the cache's lambdas capture by reference, so a test can change the answer or move
// time between calls. It must outlive the cache that uses it.
struct FakeNtp {
  int queries = 0;
  std::optional<int64_t> answer;
  std::chrono::steady_clock::time_point now{};
};

TEST(NtpClockCache, RefreshesAtMostEveryNineHundredSeconds) {
  FakeNtp fake;
  fake.answer = 42;
  auto log = std::make_shared<MemoryLogger>();
  // The comma operator counts the call first and then returns the current answer, so queries also
  // includes refreshes that fail.
  NtpClockCache cache([&] { return ++fake.queries, fake.answer; }, [&] { return fake.now; }, log);
  EXPECT_EQ(cache.offset(), 42);
  // One second short of the 900-second limit, the cached value is still used; the next added
  // second reaches the limit and triggers the second query.
  fake.now += std::chrono::seconds(899);
  EXPECT_EQ(cache.offset(), 42);
  EXPECT_EQ(fake.queries, 1);
  fake.now += std::chrono::seconds(1);
  fake.answer.reset();  // a failed refresh forgets the good offset
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(fake.queries, 2);
  // A single line is expected after three calls: neither the cached read nor the failed refresh
  // adds one.
  EXPECT_EQ(log->lines(),
            std::vector<std::string>{"NTP_TOTP_OFFSET: ceremony clock corrected by 42s (system "
                                     "clock skewed; OS clock untouched)"});
}

TEST(CeremonyClock, AddsTheOffsetToTheWallClock) {
  FakeClock wall(1'000'000'500);
  auto log = std::make_shared<MemoryLogger>();
  NtpClockCache cache([] { return std::optional<int64_t>(-42); },
                      [] { return std::chrono::steady_clock::time_point{}; }, log);
  CeremonyClock clock(wall, cache);
  // The wall clock was set in milliseconds: 1,000,000,500 becomes 1,000,000 whole seconds, and the
  // offset brings it to 999,958.
  EXPECT_EQ(clock.now(), 1'000'000u - 42u);
  EXPECT_TRUE(log->contains("corrected by -42s"));
}

TEST(Sntp, MeasuresTheOffsetOfALoopbackServer) {
  LoopbackSntp server(42);
  auto offset = query_ntp_offset({server.server()});
  ASSERT_TRUE(offset);
  // The reply's second may tick over between the two clock reads.
  EXPECT_GE(*offset, 41);
  EXPECT_LE(*offset, 42);
  EXPECT_EQ(server.first_byte(), 0x23);
}

TEST(Sntp, SendsNothingWhenOff) {
  LoopbackSntp server(42);
  // The word "off" gives an empty server list, so the query has no offset to return; the cache
  // below turns the same situation into a correction of 0.
  EXPECT_FALSE(query_ntp_offset(ntp_servers(std::string("off"))));
  NtpClockCache cache(std::vector<std::string>{}, std::make_shared<NullLogger>());
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(server.requests(), 0);
}

TEST(NtpClockCache, AsksItsOwnServersOnly) {
  LoopbackSntp ahead(42);
  LoopbackSntp unused(7);
  auto log = std::make_shared<MemoryLogger>();
  NtpClockCache asks(std::vector<std::string>{ahead.server()}, log);
  NtpClockCache silent(std::vector<std::string>{}, std::make_shared<NullLogger>());
  EXPECT_GE(asks.offset(), 41);
  // The zero shows that the offset found by the first cache is not shared with another instance.
  EXPECT_EQ(silent.offset(), 0);
  EXPECT_EQ(ahead.requests(), 1);
  EXPECT_EQ(unused.requests(), 0);
  EXPECT_TRUE(log->contains("NTP_TOTP_OFFSET: ceremony clock corrected by"));
}

TEST(Sntp, MalformedServerGivesNoTime) {
  // The first name has no port and the second has a port but no host; both must end as "no time"
  // and not as a crash.
  EXPECT_FALSE(sntp_query("missing-port", std::chrono::milliseconds(200)));
  EXPECT_FALSE(sntp_query(":123", std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace qel::net
