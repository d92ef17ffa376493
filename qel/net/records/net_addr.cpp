/*
 * Converts a peer's dialling address to and from JSON and brings it into one normal form. Text is
 * parsed to a JSON value, the TransportAddr codec reads each entry by its kind, and the finished
 * record is sorted and stripped of duplicates. Writing normalizes too, so the same set of
 * addresses gives the same output whatever order it was held in. Addresses about to be dialled
 * pass a count check first.
 */
#include "qel/net/records/net_addr.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "qel/base/hex.hpp"

namespace qel::net {
namespace {

// A URL as the WHATWG serialiser writes one of the forms relays use: scheme and host
// lower-cased, and "/" as the path when none was given.
std::optional<std::string> normalize_url(std::string_view text) {
  // Requires a non-empty scheme, which also makes the look at scheme[0] below valid.
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(sep + 3);
  // The host piece runs to the first of these characters, so a port stays part of it.
  size_t end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, end));
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A tail without a leading slash gains one: an empty tail becomes "/" and "?a=1" becomes
  // "/?a=1". Its letter case is kept, as paths and queries can be case-sensitive.
  std::string tail = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (tail.empty() || tail[0] != '/') tail = "/" + tail;
  return scheme + "://" + host + tail;
}

}  // namespace

// Sorting must come first, since std::unique drops only neighbouring equals. Variants compare by
// alternative before value, which puts relays ahead of IPs and IPs ahead of custom addresses.
void NetAddr::normalize() {
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

std::vector<SocketAddr> NetAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<SocketAddr>(&a)) out.push_back(*ip);
  return out;
}

// Writes to out only once the id has been read, so a failure leaves it as it was.
json::ReadStatus NodeIdHexCodec::read(const json::Value& v, NodeId& out, const json::ReadOptions&) {
  if (!v.is_string()) return Err{json::custom("invalid type: `id` expects a string")};
  auto node = node_id_from_hex(v.as_string());
  if (!node) return Err{json::custom("invalid node id")};
  out = *node;
  return {};
}

// Takes the address by value, so sorting leaves the caller's list alone.
std::string net_addr_to_json(NetAddr addr) {
  addr.normalize();
  return json::to_text(addr, json::Style::Compact);
}

json::Value net_addr_to_value(NetAddr addr) {
  addr.normalize();
  return json::to_value(addr);
}

// Relay URLs are already in normal form by the time duplicates are removed, so two spellings that
// differ only in host case end up as one entry.
Result<NetAddr, std::string> net_addr_from_value(const json::Value& value) {
  auto addr = json::from_value<NetAddr>(value);
  if (!addr) return Err{std::move(addr).error().message};
  addr->normalize();
  return std::move(*addr);
}

Result<NetAddr, std::string> dial_addr_from_value(const json::Value& value) {
  // The record may come as a map or, like every record, as the list of its fields.
  const json::Value* addrs = value.is_object() ? value.find("addrs")
                             : value.is_array() && value.as_array().size() > 1
                                 ? &value.as_array()[1]
                                 : nullptr;
  // Counts raw entries, before duplicates go: 16 pass, while 17 copies of one address are refused.
  // A missing or misshapen list falls through to the full read, which reports it. Index 1 above is
  // the place of "addrs" in the NetAddr schema and must follow it.
  if (addrs && addrs->is_array() && addrs->as_array().size() > kMaxDialAddrs)
    return Err{"too many addresses: " + std::to_string(addrs->as_array().size()) + " (at most " +
               std::to_string(kMaxDialAddrs) + ")"};
  return net_addr_from_value(value);
}

Result<NetAddr, std::string> net_addr_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return Err{std::move(value).error().message};
  return net_addr_from_value(*value);
}

}  // namespace qel::net

namespace qel::json {

ReadStatus Codec<qel::net::TransportAddr, void>::read(const Value& v, qel::net::TransportAddr& out,
                                                      const ReadOptions&) {
  using namespace qel::net;
  // The single member's name is the kind, so an empty map or one with two members is ambiguous and
  // refused.
  if (!v.is_object() || v.as_object().size() != 1) return Err{custom("invalid transport address")};
  const auto& [kind, value] = v.as_object()[0];
  if (kind == "Relay") {
    if (!value.is_string()) return Err{custom("invalid type: Relay expects a string")};
    auto url = normalize_url(value.as_string());
    if (!url) return Err{custom("invalid relay URL")};
    out = RelayUrl{*url};
    return {};
  }
  if (kind == "Ip") {
    if (!value.is_string()) return Err{custom("invalid type: Ip expects a string")};
    auto addr = SocketAddr::parse(value.as_string());
    if (!addr) return Err{custom("invalid socket address")};
    out = *addr;
    return {};
  }
  if (kind == "Custom") {
    // The shape is tested in full before any element is used. The id must be an unsigned integer,
    // so a negative number or a string fails here; a wrong shape and bad hex then share one error.
    const bool shaped = value.is_array() && value.as_array().size() == 2 &&
                        value.as_array()[0].type() == Type::UInt && value.as_array()[1].is_string();
    auto bytes = shaped ? from_hex(value.as_array()[1].as_string()) : std::nullopt;
    if (!bytes) return Err{custom("invalid Custom address")};
    out = CustomAddr{value.as_array()[0].as_uint(), std::move(*bytes)};
    return {};
  }
  // Reached only when no kind matched; the list tells the error which names are known.
  static constexpr std::string_view kKinds[] = {"Relay", "Ip", "Custom"};
  return Err{unknown_variant(kind, kKinds)};
}

}  // namespace qel::json
