#include "qel/net/records/net_addr.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "qel/base/hex.hpp"

namespace qel::net {
namespace {

using json = nlohmann::json;

// A URL as the WHATWG serialiser writes one of the forms relays use: scheme and host
// lower-cased, and "/" as the path when none was given.
std::optional<std::string> normalize_url(std::string_view text) {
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
  size_t end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, end));
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string tail = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (tail.empty() || tail[0] != '/') tail = "/" + tail;
  return scheme + "://" + host + tail;
}

Result<TransportAddr, std::string> read_transport(const json& element) {
  if (!element.is_object() || element.size() != 1)
    return Err{std::string("invalid transport address")};
  const auto& [kind, value] = *element.items().begin();
  if (kind == "Relay") {
    if (!value.is_string()) return Err{std::string("invalid type: Relay expects a string")};
    auto url = normalize_url(value.get<std::string>());
    if (!url) return Err{std::string("invalid relay URL")};
    return TransportAddr{RelayUrl{*url}};
  }
  if (kind == "Ip") {
    if (!value.is_string()) return Err{std::string("invalid type: Ip expects a string")};
    auto addr = SocketAddr::parse(value.get<std::string>());
    if (!addr) return Err{std::string("invalid socket address")};
    return TransportAddr{*addr};
  }
  if (kind == "Custom") {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() ||
        !value[1].is_string())
      return Err{std::string("invalid Custom address")};
    auto bytes = from_hex(value[1].get<std::string>());
    if (!bytes) return Err{std::string("invalid Custom address")};
    return TransportAddr{CustomAddr{value[0].get<uint64_t>(), std::move(*bytes)}};
  }
  return Err{"unknown variant `" + kind + "`, expected one of `Relay`, `Ip`, `Custom`"};
}

}  // namespace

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

std::string net_addr_to_json(NetAddr addr) {
  addr.normalize();
  json list = json::array();
  for (const auto& a : addr.addrs) {
    json element = json::object();
    if (auto* relay = std::get_if<RelayUrl>(&a)) {
      element["Relay"] = relay->url;
    } else if (auto* ip = std::get_if<SocketAddr>(&a)) {
      element["Ip"] = ip->to_string();
    } else {
      const auto& custom = std::get<CustomAddr>(a);
      element["Custom"] = json::array({custom.transport_id, to_hex(custom.bytes)});
    }
    list.push_back(std::move(element));
  }
  // Written by hand so that "id" precedes "addrs" whatever the JSON library's key order.
  return "{\"id\":" + json(node_id_hex(addr.id)).dump() + ",\"addrs\":" + list.dump() + "}";
}

Result<NetAddr, std::string> net_addr_from_json(std::string_view text) {
  int id_seen = 0, addrs_seen = 0;
  json doc;
  try {
    doc = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key) {
        if (parsed == "id") ++id_seen;
        if (parsed == "addrs") ++addrs_seen;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return Err{std::string(e.what())};
  }
  const json* id = nullptr;
  const json* addrs = nullptr;
  if (doc.is_object()) {
    if (id_seen > 1) return Err{std::string("duplicate field `id`")};
    if (addrs_seen > 1) return Err{std::string("duplicate field `addrs`")};
    if (!doc.contains("id")) return Err{std::string("missing field `id`")};
    if (!doc.contains("addrs")) return Err{std::string("missing field `addrs`")};
    id = &doc["id"];
    addrs = &doc["addrs"];
  } else if (doc.is_array()) {
    if (doc.size() != 2)
      return Err{"invalid length " + std::to_string(doc.size()) + ", expected 2 elements"};
    id = &doc[0];
    addrs = &doc[1];
  } else {
    return Err{std::string("invalid type: expected a NetAddr object")};
  }
  if (!id->is_string()) return Err{std::string("invalid type: `id` expects a string")};
  auto node = node_id_from_hex(id->get<std::string>());
  if (!node || !is_lower_hex(id->get<std::string>())) return Err{std::string("invalid node id")};
  if (!addrs->is_array()) return Err{std::string("invalid type: `addrs` expects an array")};
  NetAddr out;
  out.id = *node;
  for (const auto& element : *addrs) out.addrs.push_back(QEL_TRY(read_transport(element)));
  out.normalize();
  return out;
}

}  // namespace qel::net
