#pragma once
// Whether the pairing clock may ask time servers. One switch for the whole process: a host
// bound to loopback turns it off so that no time-server traffic leaves the machine.

namespace qel::net {

void set_ntp_enabled(bool on);
bool ntp_enabled();

}  // namespace qel::net
