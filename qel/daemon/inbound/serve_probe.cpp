/*
 * Answers a probe from the stores as they stand at that moment, keeping nothing between probes.
 * The handler runs serve_probe, which reads the request, looks the subnet up through
 * is_serving_subnet and sends the result; DispatchOutcome::from turns its result into the
 * dispatcher's outcome.
 */
#include "qel/daemon/inbound/serve_probe.hpp"

#include "qel/base/debug_form.hpp"
#include "qel/daemon/inbound/host_request.hpp"
#include "qel/net/records/serve_probe.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {

std::string ServeProbeOutcome::debug_form() const {
  if (auto* answered = std::get_if<Answered>(&value))
    return DebugStruct("Answered")
        .field("subnet", answered->subnet)
        .field("serving", answered->serving)
        .finish();
  return DebugTuple("BadRequest").item(std::get<BadRequest>(value).text).finish();
}

bool is_serving_subnet(const store::DataHome& home, std::string_view subnet) {
  // Both stores are loaded again on each call, so a change on disk counts for the next probe. An
  // unlisted subnet is answered before the attachment file is touched.
  if (!store::SubnetStore::load(home.subnet_path()).get(subnet)) return false;
  return !store::AttachmentStore::load(home.attachment_path()).is_detached(subnet);
}

IoResult<ServeProbeOutcome> serve_probe(InboundStream& stream, const store::DataHome& home) {
  auto request = QEL_TRY(read_request_record<net::ServeProbeRecord>(stream));
  if (!request)
    return ServeProbeOutcome{ServeProbeOutcome::BadRequest{std::string(kStreamEndedBeforeRequest)}};
  const bool serving = is_serving_subnet(home, request->serve_probe);
  QEL_TRY(stream.send_record(net::ServeProbeRecord{net::ServeProbeReply{serving}}, true));
  // The name is moved out last, as the lookup above still reads it.
  return ServeProbeOutcome{ServeProbeOutcome::Answered{std::move(request->serve_probe), serving}};
}

InboundHandler serve_probe_handler() {
  return
      [](InboundCall& call) { return DispatchOutcome::from(serve_probe(call.stream, call.home)); };
}

}  // namespace qel::daemon
