#pragma once
// Frames built in one buffer that a connection keeps from frame to frame, each written with a
// single write. A busy connection then allocates nothing per frame, and records are written
// into the frame as JSON text directly, without a json::Value standing in between.

#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

class FrameWriter {
 public:
  // As write_frame.
  IoStatus write(const platform::LocalStream& stream, const Envelope& envelope);

  // Byte for byte the frame of Envelope::make(kind, to_payload(record)), written as write_frame
  // would write it.
  template <class T>
  IoStatus write_record(const platform::LocalStream& stream, std::string_view kind,
                        const T& record) {
    begin(kind);
    json::Writer w(frame_);
    json::write(w, record);
    return finish(stream);
  }

 private:
  // The header's place and the Envelope up to its payload.
  void begin(std::string_view kind);
  // Closes the Envelope, fills in the header and writes the frame.
  IoStatus finish(const platform::LocalStream& stream);

  std::string frame_;
};

}  // namespace qel::daemon
