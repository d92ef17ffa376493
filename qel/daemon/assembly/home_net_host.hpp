#pragma once
// The network host of a daemon that runs from a data home: its pairing roles keep the
// membership stores of the home's identity directory, introduce this machine by its computer
// name and machine id, and retire the old key of a machine that pairs again under a new one
// from the subnet registry files in identity/registry.

#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

// Completes `config` for its data home: the home's identity directory when none is set, the
// label and machine id read from this machine, and the pairing responder's rekey hook, which
// logs through the host's logger.
void wire_home_net_host(QuicNetHostConfig& config, const store::DataHome& home);

}  // namespace qel::daemon
