// Arbitrary first lines and follow-up lines, as a peer would send them on an inbound stream:
// the dispatcher's classifier takes the first, and every host's request reading takes the rest
// (records of its family, and the names, paths, ids, offsets and arguments in them that become
// paths, events or chunk writes). Nothing may crash, and what a host would accept must stay
// inside the directory it is meant for.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/base64.hpp"
#include "qel/base/debug_quote.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/inbound/inbound_route.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/wan_feed.hpp"
#include "qel/daemon/lifecycle/resting.hpp"
#include "qel/daemon/shell/shellchan.hpp"
#include "qel/daemon/xfer/transfer_path.hpp"
#include "qel/daemon/xfer/xfer_receive.hpp"
#include "qel/identity/event.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/rest.hpp"
#include "qel/net/records/serve_probe.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/net/records/wan.hpp"
#include "qel/net/records/xfer.hpp"
#include "qel/platform/beneath.hpp"
#include "qel/store/session_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qel::daemon::InboundRoute;

// Ends in abort() and not assert(), so a broken rule stops the fuzzer even in a build with NDEBUG,
// and the input that caused it is reported as a crash.
void require(bool holds) {
  if (!holds) std::abort();
}

// `path` lies beneath `base`: no component of what was added climbs out.
void require_beneath(const fs::path& base, const fs::path& path) {
  // The comparison is on the text of the paths alone, so neither has to exist on disk.
  const std::string b = base.string();
  const std::string p = path.string();
  // The size test comes first because p[b.size()] is read last. The slash is needed as well as the
  // prefix: against "/owlery", the path "/owlery2/x" shares all seven characters but has '2' where
  // the separator must be. The base itself fails too, having nothing added.
  require(p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/');
  for (const auto& part : fs::path(p.substr(b.size() + 1)))
    require(part != ".." && part != "." && !part.empty());
}

const fs::path kBase = "/owlery";

// A refused name is a good outcome for any input; only an accepted one has to give a path under
// the base.
void session_name(std::string_view name) {
  if (qel::store::check_session_name(name).ok()) {
    require_beneath(kBase, qel::store::nest_path(kBase, name));
  }
}

void wan(const qel::net::WanMessage& m) {
  session_name(m.target);
  // Without attestation, a body that still parses as an event must not come out as a "user-msg",
  // whatever kind the peer wrote; one that no longer parses is fine. With attestation the body
  // must come back byte for byte.
  const std::string downgraded = qel::daemon::downgrade_unattested(m.body, false);
  if (auto event = qel::identity::parse_event(downgraded)) require(event->kind != "user-msg");
  require(qel::daemon::downgrade_unattested(m.body, true) == m.body);
  // The one registry row is filled from the message's own fields, so the lookup runs on strings
  // the peer chose.
  qel::net::Instance row;
  row.node = m.from;
  row.endpoint_type = m.op_id;
  (void)qel::daemon::attest_sender_node({row}, m.target);
}

void rest(const qel::net::RestRecord& r) {
  if (auto* request = std::get_if<qel::net::RestRequest>(&r.value)) {
    (void)qel::daemon::parse_rest_event(request->event);
    session_name(request->endpoint);
  }
}

void attach(const qel::net::AttachRecord& r) {
  if (auto* input = std::get_if<qel::net::AttachInput>(&r.value)) {
    (void)qel::b64_decode(input->data_b64);
  }
}

void transfer_path(std::string_view text, std::string_view xfer_id) {
  auto path = qel::daemon::resolve_transfer_path(text);
  if (!path) return;
  // Each component is checked before it is joined, because operator/= with an absolute path
  // replaces what is on the left: "/owlery" / "/etc" is "/etc".
  fs::path joined = kBase;
  for (const auto& dir : path->dirs) {
    require(qel::platform::is_plain_component(dir));
    joined /= dir;
  }
  require(qel::platform::is_plain_component(path->leaf));
  require_beneath(kBase, joined / path->leaf);
  // The id comes from the peer as well, so the part file's name is checked apart from the leaf: a
  // slash would move the file to another directory, and a NUL would cut the name short in a C
  // call.
  const std::string part = qel::daemon::part_file_name(path->leaf, xfer_id);
  require(part.find('/') == std::string::npos && part.find('\0') == std::string::npos);
}

void xfer(const qel::net::XferRecord& r) {
  if (auto* fetch = std::get_if<qel::net::XferFetch>(&r.value)) {
    transfer_path(fetch->path, fetch->xfer_id);
  } else if (auto* push = std::get_if<qel::net::XferPush>(&r.value)) {
    transfer_path(push->path, push->xfer_id);
    (void)qel::net::check_total(push->total, qel::net::kMaxTransferBytes);
  } else if (auto* chunk = std::get_if<qel::net::XferChunk>(&r.value)) {
    auto bytes = qel::b64_decode(chunk->data_b64);
    if (!bytes) return;
    // Derived from the offset so that inputs reach both sides of the bound: offset 10 gives total
    // 12, leaving room for 2 bytes, 14 gives exactly 14, and 20 gives 17, already past the end.
    // Halving first keeps the sum from overflowing.
    const uint64_t total = chunk->offset / 2 + 7;  // a push's total of some size
    if (qel::net::check_chunk_bounds(chunk->offset, bytes->size(), total).ok())
      require(chunk->offset <= total && bytes->size() <= total - chunk->offset);
  }
}

const qel::runtime::manifest::Shell& shell_table() {
  // Built once and shared by all inputs. "open" takes two distinct arguments, while "dup" names
  // the same one twice, to exercise the argument reader on a repeated name.
  static const qel::runtime::manifest::Shell table = [] {
    qel::runtime::manifest::Shell t;
    t.capabilities["open"] = qel::runtime::manifest::ShellCapability{{"path", "mode"}, {}, {}};
    t.capabilities["dup"] = qel::runtime::manifest::ShellCapability{{"a", "a"}, {}, {}};
    return t;
  }();
  return table;
}

void shell_link(const qel::net::ShellLinkRecord& r) {
  auto* request = std::get_if<qel::net::ShellLinkRequest>(&r.value);
  if (!request) return;
  // The shell's directory is nested in the owner's, so it is checked only once the owner has
  // passed as a single component.
  if (qel::store::is_single_component(request->owner)) {
    require_beneath(kBase, qel::store::shells_dir(kBase, request->owner));
    if (qel::store::is_single_component(request->shell_ref))
      require_beneath(kBase, qel::store::shell_dir(kBase, request->owner, request->shell_ref));
  }
  (void)qel::debug_quote(request->action);
  // front() and begin() + 1 below need at least one argument; the first is the operation, the rest
  // are its values.
  if (!request->args.empty()) {
    const std::vector<std::string> rest(request->args.begin() + 1, request->args.end());
    auto args = qel::daemon::shell_op_args(shell_table(), request->args.front(), rest);
    if (args) {
      // Owner and arguments are peer text, so quotes or markup in them must not change the event's
      // kind or its sender once it is parsed back.
      const std::string event =
          qel::daemon::shell_command_event(request->owner, request->args.front(), *args);
      auto parsed = qel::identity::parse_event(event);
      require(parsed && parsed->kind == "shell_command");
      require(parsed->from() == request->owner);
    }
    // Outside the check on `args`, so it also runs for operations the table doesn't know.
    const std::string drive =
        qel::daemon::drive_event(request->owner, request->args.front(), request->op_id);
    require(qel::identity::parse_event(drive).has_value());
  }
}

// The follow-up bytes, cut where the input says, through one family's line decoder.
template <class T, class Check>
void follow_up(std::string_view bytes, size_t cut, Check check) {
  // One buffer serves both calls, so a line split by the cut is finished by the second: "ab\ncd\n"
  // cut at 4 gives "ab" first, then "cd" from the held "c" and the rest.
  qel::net::NdjsonLineBuffer buffer;
  for (const T& r : qel::net::decode_ndjson_lines<T>(buffer, bytes.substr(0, cut))) check(r);
  for (const T& r : qel::net::decode_ndjson_lines<T>(buffer, bytes.substr(cut))) check(r);
  // However long an unfinished line grows, the buffer may not hold more than the limit.
  require(buffer.pending().size() <= qel::net::kMaxLineBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // With no newline, find() gives npos and substr(0, npos) takes the whole input as the first
  // line, leaving the tail empty.
  const size_t newline = bytes.find('\n');
  const std::string_view first = bytes.substr(0, newline);
  const std::string_view tail =
      newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
  // The input's first byte picks the cut, from 0 to size inclusive, so either half may be empty:
  // '{' is 123, which in 100 bytes cuts at 123 % 101 = 22. Empty input has no byte to read.
  const size_t cut = size ? data[0] % (size + 1) : 0;

  // Stays Unknown when the first line isn't JSON, so the name lookup below runs for every input.
  InboundRoute route = InboundRoute::Unknown;
  if (auto line = qel::json::parse(first)) {
    route = qel::daemon::classify_inbound(*line);
    if (auto endpoint = qel::daemon::xfer_endpoint(*line)) require(!endpoint->empty());
  }
  (void)qel::daemon::inbound_route_name(route);

  // The whole stream, first line included, as each host reads it from its start.
  follow_up<qel::net::WanMessage>(bytes, cut, wan);
  follow_up<qel::net::RestRecord>(bytes, cut, rest);
  // No check follows a record of this family; only its decoding and the buffer's limit are tested.
  follow_up<qel::net::ServeProbeRecord>(bytes, cut, [](const auto&) {});
  follow_up<qel::net::AttachRecord>(bytes, cut, attach);
  follow_up<qel::net::XferRecord>(bytes, cut, xfer);
  follow_up<qel::net::ShellLinkRecord>(bytes, cut, shell_link);
  // Raw texts as names and paths too, not only the ones that came inside records.
  transfer_path(first, tail);
  session_name(first);
  return 0;
}
