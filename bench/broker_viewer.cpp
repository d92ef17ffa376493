// A viewer in a process of its own, for broker_bench: connects to a broker, subscribes to a
// session from its first chunk, prints "ready" once subscribed, then decodes every output
// event up to the exit and prints "<bytes decoded> <exit|evicted|ended>".
//
//   broker_viewer <socket dir> <socket name> <session id>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/base/base64.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/platform/local_socket.hpp"

using namespace qel;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: broker_viewer <socket dir> <socket name> <session id>\n");
    return 2;
  }
  auto stream = platform::connect_local_in(argv[1], argv[2]);
  if (!stream || !daemon::send_hello(*stream, daemon::Role::Brain)) return 2;
  json::Value payload = json::Value::object();
  payload.set("session_id", json::Value::uint(std::strtoull(argv[3], nullptr, 10)));
  payload.set("from_seq", json::Value::uint(0));
  payload.set("intent", "viewer");
  if (!daemon::write_frame(*stream, daemon::Envelope::make("subscribe", std::move(payload))))
    return 2;
  daemon::FrameReader frames;  // one for the whole stream, as a client keeps it
  size_t bytes = 0;
  std::string how = "ended";
  for (;;) {
    auto e = frames.read(*stream);
    if (!e) break;
    if (e->kind == "subscribed") {
      std::printf("ready\n");
      std::fflush(stdout);
    } else if (e->kind == "output") {
      auto data = b64_decode(e->payload.find("data_b64")->as_string());
      if (!data) return 3;
      bytes += data->size();
    } else if (e->kind == "exit") {
      how = "exit";
      break;
    } else if (e->kind == "viewer_evicted") {
      how = "evicted";
      break;
    }
  }
  std::printf("%zu %s\n", bytes, how.c_str());
  return 0;
}
