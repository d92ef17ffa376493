/*
 * Starts and closes hosted shells, one at a time or across an owner's shells in one pass. A start
 * goes through build_shell_spawn, then through either a detached process or a broker session, and
 * ends by recording the pid in the shell's directory. A close reads the pid and the link token
 * back from that directory, so those files, not a table in memory, tie it to the earlier start.
 * ShellHost owns a ShellChannel made from its own settings and uses it to type the close event
 * into shells that read standard input.
 */
#include "qel/daemon/shell/shellhost.hpp"

#include <thread>

#include "qel/base/steady_clock.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/shell/hubs.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/daemon/shell/shell_process.hpp"
#include "qel/platform/local_socket_path.hpp"
#include "qel/platform/spawn_detached.hpp"
#include "qel/runtime/command_template.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/shellinfo.hpp"

namespace qel::daemon {
namespace {

using runtime::manifest::CommandReceipt;

constexpr std::chrono::milliseconds kPollStep{50};
// 40 steps of 50 ms: a close waits about 2 seconds at most for a killed shell to disappear.
constexpr int kKillWaitSteps = 40;
constexpr uint16_t kSessionRows = 24;
constexpr uint16_t kSessionCols = 512;

// Owner and shell names become path components of the shell's directory.
Status<std::string> check_names(std::string_view owner, std::string_view shell) {
  // Both callers run this check before they build the shell's path, so a refused name leads to no
  // file access under it.
  if (!store::is_single_component(owner) || !store::is_single_component(shell)) {
    return Err{"invalid shell owner or name: " + std::string(owner) + "/" + std::string(shell)};
  }
  return {};
}

Status<std::string> record_pid(const std::filesystem::path& dir, uint32_t pid) {
  // The atomic write keeps a concurrent reader from seeing half a number, and mode 0600 limits the
  // file to its owner.
  auto written = store::write_atomic(dir / kShellPidFile, std::to_string(pid), 0600);
  if (!written.ok()) return Err{"record pid: " + written.error().message};
  return {};
}

}  // namespace

std::optional<ShellTable> shell_table_for(const std::vector<runtime::LoadedAdapter>& adapters,
                                          const std::filesystem::path& catalog_dir,
                                          std::string_view spec) {
  auto manifest = runtime::resolve_adapter_spec(adapters, catalog_dir, spec);
  if (!manifest.ok()) return std::nullopt;
  if (manifest->adapter.kind != runtime::manifest::AdapterKind::Shell) return std::nullopt;
  return manifest->shell;
}

ShellHost::Config ShellHost::config_for_home(const std::filesystem::path& home,
                                             std::function<IoStatus()> ensure_daemon,
                                             LoggerPtr logger) {
  return config_for_broker(home, {HomeSocketNames::for_home(home).broker, std::nullopt},
                           std::move(ensure_daemon), std::move(logger));
}

ShellHost::Config ShellHost::config_for_broker(const std::filesystem::path& home,
                                               const BrokerSocket& broker,
                                               std::function<IoStatus()> ensure_daemon,
                                               LoggerPtr logger) {
  Config config;
  config.logger = std::move(logger);
  config.socket_dir = broker.dir.value_or(platform::default_local_socket_dir());
  config.sockets = HomeSocketNames::for_home(home);
  config.sockets.broker = broker.name;
  config.ensure_daemon = std::move(ensure_daemon);
  auto clock = std::make_shared<SteadyClock>();
  // The lambda shares ownership of the clock, so copies of the config read the same clock and keep
  // it alive.
  config.steady_now_ms = [clock] { return clock->now_ms(); };
  config.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return config;
}

// channel_ is built from config_, not from the parameter, which has been moved from by then. This
// relies on config_ being declared before channel_, since members are initialised in declaration
// order.
ShellHost::ShellHost(Config config)
    : config_(std::move(config)),
      channel_(ShellChannel::Config{config_.socket_dir, config_.sockets.broker,
                                    config_.ensure_daemon, config_.ack_deadline, config_.logger}) {}

Result<std::vector<std::string>, std::string> ShellHost::build_shell_spawn(
    const std::filesystem::path& owlery, std::string_view owner, std::string_view shell,
    std::string_view adapter_name, const ShellTable& table) {
  QEL_TRY(check_names(owner, shell));
  const auto dir = store::shell_dir(owlery, owner, shell);
  // A waker that cannot be stopped is logged and does not hold up the start.
  log_kill_failure(owner, shell, "waker", stop_waker(dir));
  clear_waker_gaveup(dir);

  const std::string token = new_link_token();
  // The token is parked before the command is rendered, so the file is in place before the program
  // can run. close_shell later reads it to sign the close event with the same token the program
  // was given.
  auto parked = park_link_token(dir, token);
  if (!parked.ok()) return Err{"park token: " + parked.error().message};

  runtime::Vars vars{{"id", std::string(shell)},
                     {"adapter_name", std::string(adapter_name)},
                     {"link_token", token}};
  auto argv = runtime::render_command(table.spawn, vars);
  if (!argv.ok()) return Err{argv.error().to_string()};
  // Both launch paths take argv.front() as the program, so an empty command has to be refused
  // here.
  if (argv->empty()) return Err{std::string("empty spawn command")};
  return std::move(argv).value();
}

Result<uint32_t, std::string> ShellHost::launch_shell(const std::filesystem::path& owlery,
                                                      std::string_view owner,
                                                      std::string_view shell,
                                                      std::string_view adapter_name,
                                                      const ShellTable& table) {
  const auto receipt = table.command_receipt.value_or(CommandReceipt::Relay);
  // Refused before anything is touched: no waker is stopped and no token is parked.
  if (receipt == CommandReceipt::Http) {
    return Err{std::string(
        "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode "
        "never falls back silently)")};
  }
  if (receipt == CommandReceipt::Stdin) {
    // Checked before build_shell_spawn, so when the daemon cannot be started the previous token,
    // if there is one, stays as it was.
    auto started = config_.ensure_daemon();
    if (!started.ok()) return Err{"daemon start: " + started.error().message};
    return launch_shell_session(config_.sockets.broker, owlery, owner, shell, adapter_name, table);
  }

  std::vector<std::string> argv =
      QEL_TRY(build_shell_spawn(owlery, owner, shell, adapter_name, table));
  platform::ProcessSpec spec;
  // Copied, not moved: the failure message below still reads argv.front().
  spec.argv = argv;
  platform::DetachOptions options;
  options.scope = platform::DetachScope::NewSession;
  options.lead_session = true;
  auto pid = platform::spawn_detached(spec, options);
  if (!pid.ok()) return Err{"spawn " + argv.front() + ": " + pid.error().message};
  QEL_TRY(record_pid(store::shell_dir(owlery, owner, shell), *pid));
  return *pid;
}

Result<uint32_t, std::string> ShellHost::launch_shell_session(
    std::string_view broker_name, const std::filesystem::path& owlery, std::string_view owner,
    std::string_view shell, std::string_view adapter_name, const ShellTable& table) {
  std::vector<std::string> argv =
      QEL_TRY(build_shell_spawn(owlery, owner, shell, adapter_name, table));
  auto conn = BrainConn::connect_with_reader_in(config_.socket_dir, broker_name,
                                                config_.ack_deadline, config_.logger);
  if (!conn.ok()) return Err{"broker connect: " + conn.error().message};
  SpawnReq request;
  request.program = argv.front();
  // For argv {"sh", "-c", "x"} the program is "sh" and the arguments are {"-c", "x"}.
  request.args.assign(argv.begin() + 1, argv.end());
  request.rows = kSessionRows;
  request.cols = kSessionCols;
  // Must be the same text that deliver_spooled looks for in the session list, or typed delivery
  // would not find this shell; both sides build it with shell_endpoint.
  request.endpoint = shell_endpoint(owner, shell);
  auto spawned = conn->spawn(request);
  if (!spawned.ok()) return Err{"broker spawn: " + spawned.error().message};
  const uint32_t pid = spawned->pid.value_or(0);
  QEL_TRY(record_pid(store::shell_dir(owlery, owner, shell), pid));
  return pid;
}

// Works from gentle to forceful: ask the shell to end, wait out the grace time, kill, wait for the
// process to go, then clean up and settle the record. The steps up to the hub clearing are best
// effort, and their failures do not end the close; past the name check, an error can come only
// from removing or rewriting the record.
Status<std::string> ShellHost::close_shell(const std::filesystem::path& owlery,
                                           std::string_view owner, std::string_view shell,
                                           const ShellTable* table) {
  QEL_TRY(check_names(owner, shell));
  const auto dir = store::shell_dir(owlery, owner, shell);
  const std::optional<RecordedPid> pid = read_pid_file(dir / kShellPidFile, true);

  // Without a recorded pid, or with a process already gone, the request and the grace wait are
  // skipped, but the kills and the cleanup below still run.
  if (pid && recorded_process_alive(*pid)) {
    if (table && table->pre_close) {
      // The close event needs the token as its key. Without one no event is sent, yet the grace
      // time still applies.
      if (auto token = read_link_token(dir)) {
        const std::string event = shell_close_event(owner, *table->pre_close);
        (void)spool_to_shell(owlery, owner, shell, shell_close_proof(link_key(*token), event));
        // Only a stdin shell has the line typed in; for other modes it stays in the spool for the
        // shell to pick up.
        if (table->command_receipt == CommandReceipt::Stdin) {
          (void)channel_.deliver_to_shell(owlery, owner, shell);
        }
      }
    }
    const uint64_t grace = table ? table->close_timeout_ms.value_or(0) : 0;
    // Taken after the delivery, so time spent on typing does not use up the grace. With a grace of
    // 0 the deadline equals the current time and the loop ends without a sleep; with 200 ms it
    // makes about four polls of 50 ms.
    const uint64_t deadline = config_.steady_now_ms() + grace;
    while (config_.steady_now_ms() < deadline && recorded_process_alive(*pid)) {
      config_.sleep(kPollStep);
    }
  }

  // A tree that survives its kill does not stop the close, but is never passed over unsaid.
  log_kill_failure(owner, shell, "shell", kill_shell_process(dir));
  log_kill_failure(owner, shell, "waker", stop_waker(dir));
  if (pid) {
    for (int i = 0; i < kKillWaitSteps && recorded_process_alive(*pid); ++i) {
      config_.sleep(kPollStep);
    }
  }

  std::error_code ignored;
  // The error_code overload does not throw, so a file that cannot be removed does not stop the
  // close.
  std::filesystem::remove(dir / kShellPidFile, ignored);
  std::filesystem::remove(dir / kLinkTokenFile, ignored);
  (void)drive_hub_clear({config_.socket_dir, config_.sockets.drive, config_.hub_io_bound}, owner,
                        shell);
  (void)tunnel_hub_clear({config_.socket_dir, config_.sockets.tunnel, config_.hub_io_bound}, owner,
                         shell);

  if (table && table->ephemeral) {
    // The directory goes together with its record, so there is no status left to change.
    auto removed = store::remove_shell(owlery, owner, shell);
    if (!removed.ok()) return Err{"ephemeral teardown: " + removed.error().debug_string()};
    return {};
  }
  auto record = store::read_shell_info(dir);
  // Reached after the kills and the cleanup, so this error concerns the record and does not mean
  // that the close was skipped.
  if (!record) return Err{std::string(shell) + ": shell record unreadable at close"};
  record->status = "offline";
  auto written = store::write_shell_info(dir, *record);
  if (!written.ok()) return Err{"flip offline: " + written.error().message};
  return {};
}

void ShellHost::log_kill_failure(std::string_view owner, std::string_view shell,
                                 std::string_view what, const IoStatus& killed) const {
  if (killed) return;
  or_stderr(config_.logger)
      ->line("SHELL_KILL_FAIL:" + std::string(owner) + "/" + std::string(shell) + ": " +
             std::string(what) + ": " + killed.error().message);
}

std::vector<std::string> ShellHost::cascade_shells(
    const std::filesystem::path& owlery, std::string_view owner,
    const std::vector<runtime::LoadedAdapter>& adapters, const std::filesystem::path& catalog_dir,
    bool close, bool relaunch) {
  std::vector<std::string> warnings;
  for (const auto& [name, record] : store::list_shells(owlery, owner)) {
    const auto table = shell_table_for(adapters, catalog_dir, record.adapter_name);
    // A shell whose adapter no longer resolves is still closed, with a null table and therefore no
    // close event and no grace. The status is the one read by list_shells, and the branches
    // exclude each other, so a shell closed here is not relaunched in the same pass even when both
    // flags are set.
    if (close && record.status == "online") {
      auto closed = close_shell(owlery, owner, name, table ? &*table : nullptr);
      // Failures are collected and the loop goes on, so one bad shell does not keep the others
      // from being handled.
      if (!closed.ok()) warnings.push_back(name + ": close: " + closed.error());
    } else if (relaunch && record.status == "offline" && table && table->persistent) {
      auto launched = launch_shell(owlery, owner, name, record.adapter_name, *table);
      if (!launched.ok()) warnings.push_back(name + ": relaunch: " + launched.error());
    }
  }
  return warnings;
}

}  // namespace qel::daemon
