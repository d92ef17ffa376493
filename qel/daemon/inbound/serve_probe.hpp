#pragma once
// The serve probe: a peer asks whether this daemon serves a subnet, that is whether the subnet
// is in its subnet store and not detached. One request, one reply line, and the stream is
// finished. The answer is the same for every asker, so no access rule applies.

#include <string>
#include <string_view>
#include <variant>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

struct ServeProbeOutcome {
  struct Answered {
    std::string subnet;
    bool serving = false;
  };
  struct BadRequest {
    std::string text;  // "stream ended before a request"
  };
  std::variant<Answered, BadRequest> value;

  // Answered { subnet: "home", serving: true } or BadRequest("…").
  std::string debug_form() const;
};

// Names match exactly. Unreadable stores count as empty.
bool is_serving_subnet(const store::DataHome& home, std::string_view subnet);

// Reads the first request, answers it with the reply record and finishes the stream. A stream
// that ends first is finished empty: BadRequest. Link and send failures are the error.
IoResult<ServeProbeOutcome> serve_probe(InboundStream& stream, const store::DataHome& home);

// The dispatcher's handler of the serve-probe route.
InboundHandler serve_probe_handler();

}  // namespace qel::daemon
