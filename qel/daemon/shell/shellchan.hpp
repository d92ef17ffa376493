#pragma once
// Sending work to a hosted shell. Commands and close requests are EVENT texts signed with the
// shell's link token and spooled in the shell's directory; a shell that reads its commands on
// standard input ("stdin" command receipt) also has its pending rows typed into its broker
// session, one line each, each marked delivered once the broker acknowledges it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/json_value.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/runtime/manifest/model.hpp"

namespace qel::daemon {

// "<owner>/shells/<shell>": the endpoint of a shell's broker session.
std::string shell_endpoint(std::string_view owner, std::string_view shell);

// EVENT "shell_command" {from = owner, op = op}, body the arguments as compact JSON.
std::string shell_command_event(std::string_view owner, std::string_view op,
                                const json::Value& args);
// EVENT "shell_close" {from = owner}, body the shell's pre-close text.
std::string shell_close_event(std::string_view owner, std::string_view body);
// EVENT "drive" {from = owner, drive-type = type}, body the payload unchanged.
std::string drive_event(std::string_view owner, std::string_view drive_type,
                        std::string_view payload);

// "<64 hex digits of HMAC-SHA-256(key, event)> <event>"; the key is the SHA-256 digest of the
// link token's text.
std::string shell_close_proof(const std::array<uint8_t, 32>& key, std::string_view event);
// The key of a link token.
std::array<uint8_t, 32> link_key(std::string_view token);

// The op's arguments as a JSON object: the declared argument names of the op's capability, in
// declared order, each paired with the given text at its position; names beyond the given texts
// are left out, and a name declared twice keeps its first place and its later value.
// Errors: "unknown op '{}' — the shell's vocabulary is [{}]", "op '{}' takes at most {} arg(s)
// [{}], got {}".
Result<json::Value, std::string> shell_op_args(const runtime::manifest::Shell& table,
                                               std::string_view op,
                                               const std::vector<std::string>& args);

// Queues a signed line in the shell's spool (empty sender); "spool: {}" on failure.
Status<std::string> spool_to_shell(const std::filesystem::path& owlery, std::string_view owner,
                                   std::string_view shell, std::string_view line);

class ShellChannel {
 public:
  struct Config {
    std::string socket_dir;   // where this home's sockets are
    std::string broker_name;  // this home's broker socket
    // Starts the daemon when it does not answer (see lifecycle/daemon_launcher).
    std::function<IoStatus()> ensure_daemon;
    // How long one typed row may wait for the broker's acknowledgement: a session that never
    // answers cannot hold the caller for ever.
    std::chrono::milliseconds ack_deadline{30000};
    // For the broker link's reader thread.
    LoggerPtr logger;
  };

  explicit ShellChannel(Config config) : config_(std::move(config)) {}

  // ensure_daemon ("daemon start: {}"), then deliver_spooled on this home's broker.
  Result<uint64_t, std::string> deliver_to_shell(const std::filesystem::path& owlery,
                                                 std::string_view owner, std::string_view shell);

  // Types the shell's pending spool rows into its broker session, in order, each as its own
  // acknowledged input whose operation id is the row id (unique within the shell's session),
  // and marks each delivered on its acknowledgement. The number typed and marked; rows marked
  // before a failure stay marked. No pending rows: 0, and the broker is not contacted.
  Result<uint64_t, std::string> deliver_spooled(std::string_view broker_name,
                                                const std::filesystem::path& owlery,
                                                std::string_view owner, std::string_view shell);

  const Config& config() const { return config_; }

 private:
  Config config_;
};

}  // namespace qel::daemon
