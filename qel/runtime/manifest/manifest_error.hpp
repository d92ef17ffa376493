#pragma once
// The error of reading, validating and profiling a manifest.

#include <string>

namespace qel::runtime::manifest {

struct ManifestError {
  enum class Kind {
    Parse,           // detail: the reader's rendered error
    Invalid,         // detail: the message of the failed rule
    UnknownProfile,  // detail: the profile name
  };
  Kind kind = Kind::Parse;
  std::string detail;

  static ManifestError parse(std::string rendered) { return {Kind::Parse, std::move(rendered)}; }
  static ManifestError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static ManifestError unknown_profile(std::string name) {
    return {Kind::UnknownProfile, std::move(name)};
  }

  std::string to_string() const {
    switch (kind) {
      case Kind::Parse:
        return "manifest parse error: " + detail;
      case Kind::Invalid:
        return "manifest invalid: " + detail;
      case Kind::UnknownProfile:
        return "unknown adapter profile '" + detail + "'";
    }
    return detail;
  }
};

}  // namespace qel::runtime::manifest
