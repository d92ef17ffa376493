#pragma once
// The protocol identifiers that the peer endpoints speak.

#include <string_view>

namespace qel::net {

inline constexpr std::string_view kAlpnNet = "qel-core/net/0";
inline constexpr std::string_view kAlpnPair = "qel-core/pair/0";
inline constexpr std::string_view kAlpnPairMeet = "qel-core/pair-meet/0";

}  // namespace qel::net
