#pragma once
// What the scenarios of one run share, and what outlives each of them: the shared home (the data
// home of the process, QEL_HOME), the lock that runs one scenario at a time, the socket-name
// counter, and the daemons and worker threads that a scenario leaves running when it ends. At the
// end of the run, wind_down() stops what it can within a bound and removes every directory the
// scenarios made, so that a run leaves nothing behind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/scenarios/run_folder.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {
class Daemon;
}  // namespace qel::daemon

namespace qel::scenarios {

class ScenarioProcess {
 public:
  // A process that has started workers or brokers destroys this only after a wind_down() that
  // returned true; otherwise it must end without destroying it, so that nothing is torn down
  // under a thread that still runs.
  ScenarioProcess();
  ~ScenarioProcess();
  ScenarioProcess(const ScenarioProcess&) = delete;
  ScenarioProcess& operator=(const ScenarioProcess&) = delete;

  // The shared home: a temporary directory made at the first call, when QEL_HOME is set to it
  // for the rest of the process. Call it before any component thread exists (the runner does,
  // before the first scenario starts); later calls only return it. The first call also removes
  // the folders that runs killed outright left in the temporary directory. Error: "temp dir:
  // <cause>", naming the directory where one could not be made.
  Result<std::filesystem::path, std::string> ensure_shared_home();

  // What the process took from its environment, read once, after the shared home was set.
  const platform::ProcessSettings& settings();
  // The data home those settings name: the shared home once it is set.
  store::DataHome home();

  // Held by a scenario for its whole body, so that two never run at once.
  std::unique_lock<std::mutex> lock_scenarios() { return std::unique_lock(scenario_mu_); }

  // "qel-daemon-d912-<pid>-<n>.sock", n counting from 0 in this process.
  std::string next_socket_name();

  // A fresh directory for one scenario under the system's temporary directory (TMPDIR, else
  // /tmp), removed again at wind_down() (the scenario removes it first when its body ends). A
  // relative TMPDIR, or one that names no directory, is refused: "temp dir: TMPDIR is …". Each
  // directory of the run is locked until wind_down() (see RunFolder).
  Result<std::filesystem::path, std::string> make_scenario_dir();

  // A daemon kept running until wind_down().
  daemon::Daemon& keep_daemon(std::unique_ptr<daemon::Daemon> daemon);
  // A worker thread (a pump, a dispatcher) that ends on its stop flag, joined at wind_down().
  // Returns the flag set once its body has returned; none when the thread cannot be started.
  std::shared_ptr<const std::atomic<bool>> start_worker(std::string name,
                                                        std::function<void()> body);

  // Waits until every flag is set or `until` passes; true when all were set.
  static bool wait_all(const std::vector<std::shared_ptr<const std::atomic<bool>>>& done,
                       std::chrono::steady_clock::time_point until);

  // Asks the run to stop early (the driver was sent a stop signal): a scenario's pauses and
  // waits end at once, and no further scenario starts. Any thread may call it; the first call
  // wins.
  void interrupt(int signal_number);
  // The signal that stopped the run; none while it goes on.
  std::optional<int> interruption() const;
  // Sleeps for `duration` unless the run is stopped first; false when it was (at once when it
  // already is).
  bool pause(std::chrono::milliseconds duration);

  // Waits at most `bound` for the workers to end (their stop flags are set by then) and for the
  // daemons to stop, joins everything that ended, then removes the scenario directories and
  // the shared home. True when nothing was left running; otherwise what still
  // runs is kept as it is.
  bool wind_down(std::chrono::milliseconds bound);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void remove_dirs();

  const std::optional<std::string> tmpdir_;  // TMPDIR as the process started
  std::mutex scenario_mu_;
  std::atomic<uint32_t> socket_counter_{0};

  mutable Mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::optional<int> interruption_ GUARDED_BY(stop_mu_);

  Mutex mu_;
  std::optional<RunFolder> shared_home_ GUARDED_BY(mu_);
  std::optional<platform::ProcessSettings> settings_ GUARDED_BY(mu_);
  std::vector<RunFolder> dirs_ GUARDED_BY(mu_);
  std::vector<Worker> workers_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<daemon::Daemon>> daemons_ GUARDED_BY(mu_);
};

}  // namespace qel::scenarios
