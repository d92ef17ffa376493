// Arbitrary bytes as a peer's stream, for every record family: nothing may crash, and anything
// that reads must write back as one line that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/notif.hpp"
#include "qel/net/records/registry.hpp"
#include "qel/net/records/replicate.hpp"
#include "qel/net/records/rest.hpp"
#include "qel/net/records/serve_probe.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/net/records/sync.hpp"
#include "qel/net/records/update.hpp"
#include "qel/net/records/wan.hpp"
#include "qel/net/records/xfer.hpp"

namespace {

template <class T>
void check_rewrites(const T& record) {
  std::string line = qel::net::encode_ndjson_line(record);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  auto again = qel::net::read_ndjson_line<T>(line);
  if (!again.ok() || !(*again == record)) std::abort();
}

template <class T>
void one_family(std::string_view bytes, size_t cut) {
  // The whole input as one line, then as a stream cut in two at `cut`.
  auto direct = qel::net::read_ndjson_line<T>(bytes);
  if (direct.ok()) check_rewrites(*direct);

  qel::net::NdjsonLineBuffer buffer;
  auto first = qel::net::decode_ndjson_lines<T>(buffer, bytes.substr(0, cut));
  auto second = qel::net::decode_ndjson_lines<T>(buffer, bytes.substr(cut));
  for (const T& r : first) check_rewrites(r);
  for (const T& r : second) check_rewrites(r);
  if (buffer.pending().size() > qel::net::kMaxLineBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t cut = size ? data[0] % (size + 1) : 0;
  one_family<qel::net::AttachRecord>(bytes, cut);
  one_family<qel::net::UpdRecord>(bytes, cut);
  one_family<qel::net::SyncRecord>(bytes, cut);
  one_family<qel::net::WanMessage>(bytes, cut);
  one_family<qel::net::XferRecord>(bytes, cut);
  one_family<qel::net::NotifRecord>(bytes, cut);
  one_family<qel::net::RestRecord>(bytes, cut);
  one_family<qel::net::ServeProbeRecord>(bytes, cut);
  one_family<qel::net::ShellLinkRecord>(bytes, cut);
  one_family<qel::net::RegistryFeedRecord>(bytes, cut);
  one_family<qel::net::SubnetRegistry>(bytes, cut);
  return 0;
}
