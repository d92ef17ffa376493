/*
 * Carries a session failure as a kind and a flat set of fields. Each factory sets the kind and the
 * fields belonging to it and leaves the others at their defaults, so read a field only after
 * checking the kind.
 */
#pragma once
// The error of the session runtime, one display text per kind.

#include <chrono>
#include <string>

#include "qel/base/io_error.hpp"

namespace qel::runtime {

struct RuntimeError {
  enum class Kind { MissingKey, EmptyCommand, NoRole, Spawn, Timeout };
  Kind kind = Kind::Spawn;
  std::string key;                     // MissingKey
  std::string command;                 // MissingKey, Timeout: the command text
  std::string role;                    // NoRole
  IoError io;                          // Spawn
  std::chrono::nanoseconds timeout{};  // Timeout

  // The command is the template before substitution, still holding the key in braces.
  static RuntimeError missing_key(std::string key, std::string command) {
    RuntimeError e;
    e.kind = Kind::MissingKey;
    e.key = std::move(key);
    e.command = std::move(command);
    return e;
  }
  static RuntimeError empty_command() {
    RuntimeError e;
    e.kind = Kind::EmptyCommand;
    return e;
  }
  static RuntimeError no_role(std::string role) {
    RuntimeError e;
    e.kind = Kind::NoRole;
    e.role = std::move(role);
    return e;
  }
  // Also used for input refused before any process is started, with an InvalidInput io error.
  static RuntimeError spawn(IoError io) {
    RuntimeError e;
    e.kind = Kind::Spawn;
    e.io = std::move(io);
    return e;
  }
  // Unlike in missing_key, the runtime passes the command text with its keys already substituted.
  static RuntimeError timed_out(std::string command, std::chrono::nanoseconds timeout) {
    RuntimeError e;
    e.kind = Kind::Timeout;
    e.command = std::move(command);
    e.timeout = timeout;
    return e;
  }

  std::string to_string() const;
};

}  // namespace qel::runtime
