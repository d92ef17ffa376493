#pragma once
// Hosting shells: the long-running programs that adapters of kind "shell" declare. Each start
// parks a fresh link token and records the shell's pid; a close sends the signed close event,
// waits out the grace time, kills the shell's whole process tree and its waker, clears its hub
// slots and marks the record offline (or removes an ephemeral shell's directory). When an
// owner's rest state changes, cascade_shells closes its online shells or relaunches its offline
// persistent ones.
//
// How a shell is started follows its command receipt:
//   "http"           refused: not implemented, and never silently replaced by another mode
//   "stdin"          as a session of this home's broker (started first when it does not
//                    answer), so command lines can be typed into it
//   "relay" or none  as a detached process: a session and process group of its own, no
//                    terminal, re-parented to init
//
// Shell records (info.json) are created and set "online" outside this code; a shell's
// directory is expected to exist. Errors are texts: a context, a colon, the cause.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/lifecycle/seedmap.hpp"
#include "qel/daemon/shell/shellchan.hpp"
#include "qel/runtime/adapter_catalog.hpp"
#include "qel/runtime/manifest/model.hpp"

namespace qel::daemon {

using ShellTable = runtime::manifest::Shell;

// The shell table of the adapter named by the spec ("name" or "name:profile"): none when it
// does not resolve, is not of kind shell, or has no shell table.
std::optional<ShellTable> shell_table_for(const std::vector<runtime::LoadedAdapter>& adapters,
                                          const std::filesystem::path& catalog_dir,
                                          std::string_view spec);

class ShellHost {
 public:
  struct Config {
    std::string socket_dir;   // this home's socket directory
    HomeSocketNames sockets;  // broker, drive and tunnel names of this home
    std::function<IoStatus()> ensure_daemon;
    // A monotonic clock and a sleep, for the grace time and the wait for a killed shell.
    std::function<uint64_t()> steady_now_ms;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds ack_deadline{30000};  // a broker reply or typed row's ack
    std::chrono::milliseconds hub_io_bound{5000};
    LoggerPtr logger;
  };

  // This process's socket directory, the socket names of the data home at `home`, the real
  // clock and sleep.
  static Config config_for_home(const std::filesystem::path& home,
                                std::function<IoStatus()> ensure_daemon, LoggerPtr logger);
  // The same for a daemon that keeps its sockets under names of its own: its broker socket
  // instead of the home's, and its socket directory for the hubs too (this process's when the
  // socket names none).
  static Config config_for_broker(const std::filesystem::path& home, const BrokerSocket& broker,
                                  std::function<IoStatus()> ensure_daemon, LoggerPtr logger);

  explicit ShellHost(Config config);

  // Stops a leftover waker, parks a new token and renders the spawn template with `id`,
  // `adapter_name` and `link_token`; program first, then its arguments.
  Result<std::vector<std::string>, std::string> build_shell_spawn(
      const std::filesystem::path& owlery, std::string_view owner, std::string_view shell,
      std::string_view adapter_name, const ShellTable& table);

  // Starts the shell by its command receipt and records its pid in "shell.pid".
  Result<uint32_t, std::string> launch_shell(const std::filesystem::path& owlery,
                                             std::string_view owner, std::string_view shell,
                                             std::string_view adapter_name,
                                             const ShellTable& table);

  // The "stdin" start: a broker session of 24 rows and 512 columns whose endpoint is
  // "<owner>/shells/<shell>"; its pid (0 when the broker names none) goes to "shell.pid".
  Result<uint32_t, std::string> launch_shell_session(std::string_view broker_name,
                                                     const std::filesystem::path& owlery,
                                                     std::string_view owner, std::string_view shell,
                                                     std::string_view adapter_name,
                                                     const ShellTable& table);

  // Without a table every setting counts as absent.
  Status<std::string> close_shell(const std::filesystem::path& owlery, std::string_view owner,
                                  std::string_view shell, const ShellTable* table);

  // One line per failure ("{shell}: close: {}", "{shell}: relaunch: {}"), in shell order.
  std::vector<std::string> cascade_shells(const std::filesystem::path& owlery,
                                          std::string_view owner,
                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                          const std::filesystem::path& catalog_dir, bool close,
                                          bool relaunch);

  ShellChannel& channel() { return channel_; }
  const Config& config() const { return config_; }

 private:
  // "SHELL_KILL_FAIL:<owner>/<shell>: <what>: <error>" when a kill did not reach every process.
  void log_kill_failure(std::string_view owner, std::string_view shell, std::string_view what,
                        const IoStatus& killed) const;

  Config config_;
  ShellChannel channel_;
};

}  // namespace qel::daemon
