// The output event's hand-built frame against the record it stands for.
#include "qel/daemon/protocol/output_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/msg_events.hpp"

namespace qel::daemon {
namespace {

// Includes a zero byte, a byte over 0x7f, a newline and a quote, which a JSON string could not
// carry raw.
const std::vector<uint8_t> kBytes{'h', 'i', 0, 0xff, '\n', '"'};

// The empty case matters as well, since a frame built by hand must still get its length prefix and
// quotes right around no data.
TEST(OutputFrame, IsByteForByteTheFrameOfTheEnvelope) {
  EXPECT_EQ(*output_frame(7, 42, kBytes), *make_frame(output_event_envelope(7, 42, kBytes)));
  EXPECT_EQ(*output_frame(0, 0, {}), *make_frame(output_event_envelope(0, 0, {})));
}

// Reads one payload through both types; the view's text is compared with the owned record's, which
// was itself checked against b64_encode.
TEST(OutputFrame, TheEnvelopeReadsBackAsTheOwnedRecordAndTheView) {
  const Envelope envelope = output_event_envelope(7, 42, kBytes);
  EXPECT_EQ(envelope.kind, OutputEvent::kind);
  auto owned = read_payload<OutputEvent>(envelope.payload);
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(*owned, (OutputEvent{7, 42, b64_encode(kBytes)}));
  auto view = read_payload<OutputEventView>(envelope.payload);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->session_id, 7u);
  EXPECT_EQ(view->seq, 42u);
  EXPECT_EQ(view->data_b64, owned->data_b64);
}

}  // namespace
}  // namespace qel::daemon
