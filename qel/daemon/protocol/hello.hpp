#pragma once
// The one-way handshake: a client's first frame is a Hello with role brain; the listener
// checks it and answers nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

inline constexpr std::string_view kHelloKind = "hello";

enum class Role { Broker, Brain };

// "Broker" or "Brain", as roles are printed in messages.
std::string_view role_display(Role role);

struct Hello {
  uint32_t protocol_version = 0;
  Role role = Role::Broker;

  static Hello make(Role role);
  bool operator==(const Hello&) const = default;
};

struct IncompatibleVersion {
  uint32_t peer = 0;
  uint32_t min_supported = 0;
};
struct UnexpectedRole {
  Role expected = Role::Brain;
  Role got = Role::Brain;
};
struct HandshakeError {
  std::variant<IncompatibleVersion, UnexpectedRole> detail;
  std::string to_string() const;
};

Status<HandshakeError> check_hello(const Hello& hello, Role expected);

IoStatus send_hello(const platform::LocalStream& stream, Role role);

// Reads the first frame and checks it; every refusal is InvalidData. A deadline bounds the wait
// for the whole frame (TimedOut once it passes).
IoResult<Hello> expect_hello(const platform::LocalStream& stream, Role expected,
                             Deadline deadline = {});

}  // namespace qel::daemon

template <>
struct qel::json::EnumSchema<qel::daemon::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::pair<qel::daemon::Role, std::string_view>, 2> variants{
      {{qel::daemon::Role::Broker, "broker"}, {qel::daemon::Role::Brain, "brain"}}};
};

template <>
struct qel::json::Schema<qel::daemon::Hello> {
  using T = qel::daemon::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{
      required<&T::protocol_version>("protocol_version"),
      required<&T::role>("role"),
  };
};
