#pragma once
// Requests to the drive hub and the tunnel hub, the local services behind this home's drive and
// tunnel sockets: one connection per request, a Hello (role brain), then one frame; no answer
// is read. The hub keeps one live drive frame per owner and shell (the latest wins) and the
// tunnels of each shell.

#include <chrono>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

struct DriveWriteReq {
  static constexpr std::string_view kind = "drive_write";
  std::string owner;
  std::string shell_id;  // the shell's name
  std::string token;     // the shell's link token
  std::string frame;     // the drive EVENT text
};

struct DriveClearReq {
  static constexpr std::string_view kind = "drive_clear";
  std::string owner;
  std::string shell_id;
};

struct TunnelClearReq {
  static constexpr std::string_view kind = "tunnel_clear";
  std::string owner;
  std::string shell_id;
};

// Where a hub listens. The connect and each write are bounded, so a hub that stopped reading
// cannot hold a close.
struct HubSocket {
  std::string socket_dir;
  std::string name;
  std::chrono::milliseconds io_bound{5000};
};

// Connects and writes the Hello; the hub's own hello is not awaited.
IoResult<platform::LocalStream> connect_hub(const HubSocket& socket);

IoStatus drive_hub_write(const HubSocket& socket, std::string_view owner, std::string_view shell_id,
                         std::string_view token, std::string_view frame);
IoStatus drive_hub_clear(const HubSocket& socket, std::string_view owner,
                         std::string_view shell_id);
IoStatus tunnel_hub_clear(const HubSocket& socket, std::string_view owner,
                          std::string_view shell_id);

}  // namespace qel::daemon

template <>
struct qel::json::Schema<qel::daemon::DriveWriteReq> {
  using R = qel::daemon::DriveWriteReq;
  static constexpr std::string_view name = "DriveWriteReq";
  static constexpr auto fields = std::tuple{
      required<&R::owner>("owner"),
      required<&R::shell_id>("shell_id"),
      required<&R::token>("token"),
      required<&R::frame>("frame"),
  };
};

template <>
struct qel::json::Schema<qel::daemon::DriveClearReq> {
  using R = qel::daemon::DriveClearReq;
  static constexpr std::string_view name = "DriveClearReq";
  static constexpr auto fields = std::tuple{
      required<&R::owner>("owner"),
      required<&R::shell_id>("shell_id"),
  };
};

template <>
struct qel::json::Schema<qel::daemon::TunnelClearReq> {
  using R = qel::daemon::TunnelClearReq;
  static constexpr std::string_view name = "TunnelClearReq";
  static constexpr auto fields = std::tuple{
      required<&R::owner>("owner"),
      required<&R::shell_id>("shell_id"),
  };
};
