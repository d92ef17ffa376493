#pragma once
// One scenario's own directory: made after the scenario lock is taken, removed with everything
// in it when the scenario's body ends, passed or failed.

#include <filesystem>
#include <string>

#include "qel/base/result.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/platform/local_socket_dir.hpp"
#include "qel/scenarios/run_folder.hpp"
#include "qel/scenarios/scenario_process.hpp"

namespace qel::scenarios {

class ScenarioDir {
 public:
  static Result<ScenarioDir, std::string> make(ScenarioProcess& process) {
    auto dir = process.make_scenario_dir();
    if (!dir) return Err{std::move(dir).error()};
    return ScenarioDir(*dir);
  }
  ScenarioDir(ScenarioDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScenarioDir(const ScenarioDir&) = delete;
  ScenarioDir& operator=(const ScenarioDir&) = delete;
  ~ScenarioDir() {
    if (!path_.empty()) (void)remove_tree(path_);
  }

  // Something may still write in it: it stays until wind_down() removes it with the others.
  void leave_to_wind_down() { path_.clear(); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // The scenario's daemons listen in a private socket directory of its own, so that their
  // sockets go with the scenario.
  daemon::BrokerSocket socket(std::string name) const {
    return {std::move(name), (path_ / "sock").string()};
  }
  Status<std::string> make_socket_dir() const {
    auto ready = platform::prepare_local_socket_dir((path_ / "sock").string());
    if (!ready) return Err{ready.error().message};
    return {};
  }

 private:
  explicit ScenarioDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qel::scenarios
