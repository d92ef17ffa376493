#include "qel/scenarios/scenario_process.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "qel/daemon/assembly/daemon.hpp"

namespace qel::scenarios {
namespace fs = std::filesystem;

namespace {

// TMPDIR, else /tmp. A relative TMPDIR would move with the working directory, and one that
// names no directory fails every scenario alike, so both are refused with the path and the
// variable named.
Result<fs::path, std::string> temp_base_dir(const std::optional<std::string>& set) {
  if (!set || set->empty()) return fs::path("/tmp");
  const fs::path base(*set);
  if (!base.is_absolute()) {
    return Err{"TMPDIR is \"" + base.string() + "\", a relative path; it must be absolute"};
  }
  std::error_code ec;
  if (!fs::is_directory(base, ec)) {
    return Err{"TMPDIR is \"" + base.string() + "\", which is no directory" +
               (ec ? ": " + ec.message() : std::string())};
  }
  return base;
}

// The folders a run makes in the temporary directory: a run killed before it could remove its
// own leaves them to the next run.
constexpr std::string_view kHomePrefix = "qel-core-home-";
constexpr std::string_view kScenarioPrefix = "qel-scenario-";
constexpr std::string_view kRunFolderPrefixes[] = {kHomePrefix, kScenarioPrefix};

Result<RunFolder, std::string> make_temp_dir(const std::optional<std::string>& tmpdir,
                                             std::string_view prefix) {
  const fs::path base = QEL_TRY(temp_base_dir(tmpdir));
  return RunFolder::make(base, prefix);
}

void name_thread(std::thread& thread, const std::string& name) {
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

// TMPDIR is read once, as the process starts.
ScenarioProcess::ScenarioProcess() : tmpdir_(platform::read_process_settings().tmpdir) {}
ScenarioProcess::~ScenarioProcess() = default;

Result<fs::path, std::string> ScenarioProcess::ensure_shared_home() {
  MutexLock lock(mu_);
  if (shared_home_) return shared_home_->path();
  // What runs killed before us left behind goes before this run adds its own.
  if (auto base = temp_base_dir(tmpdir_)) reclaim_abandoned_folders(*base, kRunFolderPrefixes);
  auto dir = make_temp_dir(tmpdir_, kHomePrefix);
  if (!dir) return Err{"temp dir: " + dir.error()};
  // The one change of the environment in this process, made before any daemon component runs:
  // every store opened at its default path lands in the shared home.
  if (::setenv("QEL_HOME", dir->path().c_str(), 1) != 0) {
    (void)remove_tree(dir->path());
    return Err{"temp dir: setenv QEL_HOME: " + std::string(std::strerror(errno))};
  }
  shared_home_.emplace(std::move(*dir));
  return shared_home_->path();
}

const platform::ProcessSettings& ScenarioProcess::settings() {
  MutexLock lock(mu_);
  if (!settings_) settings_ = platform::read_process_settings();
  return *settings_;
}

store::DataHome ScenarioProcess::home() {
  return store::DataHome::from_env(store::settings_env(settings()));
}

std::string ScenarioProcess::next_socket_name() {
  const uint32_t n = socket_counter_.fetch_add(1);
  return "qel-daemon-d912-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".sock";
}

Result<fs::path, std::string> ScenarioProcess::make_scenario_dir() {
  auto dir = make_temp_dir(tmpdir_, kScenarioPrefix);
  if (!dir) return Err{"temp dir: " + dir.error()};
  const fs::path path = dir->path();
  MutexLock lock(mu_);
  dirs_.push_back(std::move(*dir));
  return path;
}

daemon::Daemon& ScenarioProcess::keep_daemon(std::unique_ptr<daemon::Daemon> daemon) {
  MutexLock lock(mu_);
  daemons_.push_back(std::move(daemon));
  return *daemons_.back();
}

std::shared_ptr<const std::atomic<bool>> ScenarioProcess::start_worker(std::string name,
                                                                       std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), done] {
      body();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  name_thread(thread, name);
  MutexLock lock(mu_);
  workers_.push_back({std::move(thread), done});
  return done;
}

bool ScenarioProcess::wait_all(const std::vector<std::shared_ptr<const std::atomic<bool>>>& done,
                               std::chrono::steady_clock::time_point until) {
  for (;;) {
    bool all = true;
    for (const auto& d : done) all = all && d->load();
    if (all) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ScenarioProcess::interrupt(int signal_number) {
  {
    MutexLock lock(stop_mu_);
    if (!interruption_) interruption_ = signal_number;
  }
  stop_cv_.notify_all();
}

std::optional<int> ScenarioProcess::interruption() const {
  MutexLock lock(stop_mu_);
  return interruption_;
}

bool ScenarioProcess::pause(std::chrono::milliseconds duration) {
  MutexLock lock(stop_mu_);
  return !stop_cv_.wait_for(lock.native(), duration,
                            [&]() REQUIRES(stop_mu_) { return interruption_.has_value(); });
}

bool ScenarioProcess::wind_down(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<Worker> workers;
  std::vector<std::unique_ptr<daemon::Daemon>> daemons;
  {
    MutexLock lock(mu_);
    workers = std::move(workers_);
    daemons = std::move(daemons_);
  }
  const auto left_until = [](std::chrono::steady_clock::time_point at) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  // The order each daemon keeps, kept across the daemons: every pump first (one may be waiting
  // for another daemon's dispatcher to answer), then every dispatcher, each within its share of
  // the bound; then each daemon's broker, whose end ends every brain link, so a part that has
  // not yet seen its stop flag ends too, and its network host.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& d : daemons) (void)d->stop_pump_within(left_until(start + bound / 3));
  for (const auto& d : daemons) (void)d->stop_dispatch_within(left_until(start + 2 * bound / 3));
  bool clean = true;
  for (const auto& d : daemons) clean = d->stop_within(left_until(until)) && clean;
  std::vector<std::shared_ptr<const std::atomic<bool>>> done;
  for (const Worker& w : workers) done.push_back(w.done);
  clean = wait_all(done, until) && clean;
  if (clean) {
    for (Worker& w : workers) w.thread.join();
    // Nothing uses them any more: their endpoints leave the machine-local lookup directory.
    daemons.clear();
  } else {
    // Something still runs on them: they stay, untouched, until the process ends (with _exit,
    // so that no destructor runs under a live thread).
    MutexLock lock(mu_);
    for (Worker& w : workers) workers_.push_back(std::move(w));
    for (auto& d : daemons) daemons_.push_back(std::move(d));
  }
  remove_dirs();
  return clean;
}

void ScenarioProcess::remove_dirs() {
  std::vector<RunFolder> dirs;
  {
    MutexLock lock(mu_);
    dirs = std::move(dirs_);
    dirs_.clear();
    if (shared_home_) dirs.push_back(std::move(*shared_home_));
    shared_home_.reset();
  }
  // Each lock goes with its folder; a folder that could not go is the next run's to remove.
  for (const RunFolder& dir : dirs) (void)remove_tree(dir.path());
}

}  // namespace qel::scenarios
