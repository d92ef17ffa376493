#pragma once
// The names in a directory, read one step at a time. A step that fails is reported as that
// step's error, and the caller decides whether to go on: std::filesystem's iterator ends the
// whole enumeration at the first failed step instead.

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"

namespace qel::platform {

// One step of an enumeration: an entry's name, the error of a step that failed, or none once
// the directory is done.
using DirStep = std::optional<IoResult<std::string>>;
// Where the steps come from: a directory, or in tests any sequence of steps.
using DirSteps = std::function<DirStep()>;

class DirEntries {
 public:
  // Fails when the directory cannot be opened (missing, not a directory, no access).
  static IoResult<DirEntries> open(const std::filesystem::path& dir);

  // The next name, "." and ".." left out.
  DirStep next();

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  DirEntries(std::filesystem::path dir, DIR* handle) : dir_(std::move(dir)), handle_(handle) {}
  std::filesystem::path dir_;
  std::unique_ptr<DIR, Closer> handle_;
};

}  // namespace qel::platform
