// A stand-in for the daemon in the launch tests: started the way the launcher starts the daemon
// (any arguments), it serves the seed socket of the data home its environment names, answering
// every "ping" with "pong", and ends by itself after a while so a failed test leaves nothing
// running for long.
//
// Environment: QEL_HOME (the home whose seed name to serve), XDG_RUNTIME_DIR (the socket
// directory), QEL_TEST_SEED_SERVER_REPORT (optional: a file that receives "<pid> <uid>"
// once the socket listens), QEL_TEST_SEED_SERVER_LIFETIME_MS (default 30000).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qel/base/decimal.hpp"
#include "qel/daemon/lifecycle/seedmap.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/store/data_home.hpp"

namespace {

using namespace qel;

void serve(const platform::LocalStream& conn) {
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  auto hello = daemon::read_frame(conn, deadline());
  if (!hello.ok() || hello->kind != "hello") return;
  for (;;) {
    auto frame = daemon::read_frame(conn, deadline());
    if (!frame.ok()) return;
    if (frame->kind != "ping") continue;
    if (!daemon::write_frame(conn, daemon::Envelope::make("pong", json::Value())).ok()) return;
  }
}

}  // namespace

int main() {
  const char* lifetime_text = std::getenv("QEL_TEST_SEED_SERVER_LIFETIME_MS");
  const auto lifetime_ms =
      parse_decimal_digits_as<uint32_t>(lifetime_text ? lifetime_text : "").value_or(30000);
  // SIGALRM ends the process.
  ::alarm(static_cast<unsigned>((lifetime_ms + 999) / 1000));

  // The seed socket of the data home this process's environment names.
  const store::DataHome home = store::DataHome::of_process();
  auto listener = platform::listen_local(daemon::HomeSocketNames::for_home(home.root()).seed);
  if (!listener.ok()) return 1;
  if (const char* report = std::getenv("QEL_TEST_SEED_SERVER_REPORT")) {
    std::ofstream(report) << ::getpid() << ' ' << ::geteuid();
  }
  for (;;) {
    auto conn = listener->accept();
    if (!conn.ok()) return 1;
    serve(*conn);
  }
}
