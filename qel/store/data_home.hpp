#pragma once
// Where the daemon keeps its state. Every store derives its paths from the DataHome it is given.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/platform/trusted_folder.hpp"

namespace qel::store {

// Looks up one environment variable; none when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment as it is at the call.
EnvLookup process_env();
// The environment `settings` were read from.
EnvLookup settings_env(platform::ProcessSettings settings);

// Resolution order: QEL_HOME (non-empty), LOCALAPPDATA/qel-core (non-empty),
// USERPROFILE/AppData/Local/qel-core (even when empty), then the XDG location
// XDG_DATA_HOME/qel-core (absolute), else HOME/.local/share/qel-core. Values must be UTF-8.
// The error is the message the process stops with.
Result<std::filesystem::path, std::string> resolve_home_dir(const EnvLookup& env);
// The same without QEL_HOME.
Result<std::filesystem::path, std::string> resolve_default_home_dir(const EnvLookup& env);

// Where one daemon keeps its state, handed to every part that reads or writes it. Either fixed
// at a root, or resolved from an environment at each call, so that a changed environment (tests,
// two daemons side by side) takes effect at once. A home that cannot be resolved stops the
// process with the resolution message. Copies share one resolver, so copying is cheap.
class DataHome {
 public:
  static DataHome at(std::filesystem::path root);
  // QEL_HOME first, as resolve_home_dir.
  static DataHome from_env(EnvLookup env);
  // The same without QEL_HOME: where the home is when no override is given.
  static DataHome default_from_env(EnvLookup env);
  // The process environment as it is at each call.
  static DataHome of_process();

  std::filesystem::path root() const;
  std::filesystem::path home_dir() const { return root(); }

  std::filesystem::path identity_dir() const;
  std::filesystem::path trust_dir() const;
  std::filesystem::path owlery_dir() const;
  std::filesystem::path tracked_dir() const;
  std::filesystem::path adapters_dir() const;
  std::filesystem::path transfers_dir() const;
  std::filesystem::path epoch_path() const;
  std::filesystem::path node_secret_path() const;
  std::filesystem::path machine_id_path() const;
  std::filesystem::path notifs_db_path() const;
  std::filesystem::path subnet_path() const;
  std::filesystem::path roster_path() const;
  std::filesystem::path visibility_path() const;
  std::filesystem::path access_path() const;
  std::filesystem::path grants_path() const;
  std::filesystem::path recent_outbound_path() const;
  std::filesystem::path attachment_path() const;
  // The lock the home's running daemon holds (see DataHomeHold).
  std::filesystem::path daemon_lock_path() const;

 private:
  using Resolve = std::function<Result<std::filesystem::path, std::string>()>;
  explicit DataHome(std::shared_ptr<const Resolve> resolve) : resolve_(std::move(resolve)) {}

  std::shared_ptr<const Resolve> resolve_;
};

// The home, resolved, once it is known to be the user's alone: it and the folders above it pass
// platform::make_trusted_dirs for `trust` (the missing ones are made 0700). Whoever could
// replace one of them could hand the daemon a node key and a roster of their own. The error
// names the home and the folder that was refused, with its owner.
IoResult<std::filesystem::path> open_data_home(const DataHome& home,
                                               const platform::FolderTrust& trust);

}  // namespace qel::store
