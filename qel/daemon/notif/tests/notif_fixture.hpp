/*
 * Lays out, under one scratch directory, the files that surfacing reads, and reads back what it
 * leaves behind. A test makes sessions, registries and shells, calls the code with scope() and
 * notifs(), then looks at the spool, the stored row, the log or a renderer's output. The code
 * under test reads its files on each call, so a test may change the home between two calls and the
 * second one sees the change.
 */
#pragma once
// A data home for notification tests: subnets with their visibility, sessions with their
// records, registry files of other machines, and shell adapters whose renderer writes the
// arguments it was started with to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/daemon/notif/raise.hpp"
#include "qel/daemon/notif/surface.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/shellinfo.hpp"
#include "qel/store/spool.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::notif_test {

namespace fs = std::filesystem;

// Reads in binary, so the NULs between a renderer's arguments survive; a file that cannot be
// opened reads as empty.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream is a temporary, so the file is closed when the
// statement ends and can be read at once.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline store::NotifRow sample_row(std::string id, std::string subnet = "home") {
  store::NotifRow row;
  row.notif_id = std::move(id);
  row.subnet = std::move(subnet);
  row.kind = "agent";
  row.from_id = "sender@node";
  row.body = "hello there";
  row.created_ms = 1000;
  return row;
}

class NotifHome : public ::testing::Test {
 protected:
  static constexpr const char* kOwnId =
      "1111111111111111111111111111111111111111111111111111111111111111";

  NotifHome() {
    // The flag hides new endpoints: any name sees "home" unless hidden by its own setting, while
    // "quiet" needs an override.
    view_.subnets = {{"home", false}, {"quiet", true}};
    auto opened = store::NotifStore::open(home() / "identity" / "notifs.db");
    // A constructor cannot use ASSERT, which returns a value; the exception makes GoogleTest fail
    // the test.
    if (!opened) throw std::runtime_error(opened.error().to_string());
    store_.emplace(std::move(*opened));
  }

  const fs::path& home() const { return dir_.path(); }
  fs::path owlery() const { return places_.owlery; }
  // Holds references to the fixture's members, so later changes to view_ show through it.
  SurfaceScope scope() { return {view_, places_, log_}; }
  store::NotifStore& notifs() { return *store_; }

  // A live session (status "online") with an optional last_active_ms.
  fs::path make_session(const std::string& name, std::optional<uint64_t> last_active,
                        std::string status = "online") {
    store::InfoJson info = store::InfoJson::make(name, "now", 0, "s", "ready_agent");
    info.status = std::move(status);
    // Left empty, the choice of target counts the session as active at time 0.
    info.last_active_ms = last_active;
    const fs::path dir = owlery() / name;
    fs::create_directories(dir);
    EXPECT_TRUE(store::write_info(dir, info).ok());
    return dir;
  }

  // What the session's spool holds, oldest first.
  std::vector<std::string> spooled(const std::string& session) {
    // A spool that cannot be read gives an empty list, just like one with nothing pending.
    const auto pending = store::spool_pending(owlery() / session);
    std::vector<std::string> bodies;
    if (pending.ok())
      for (const auto& m : *pending) bodies.push_back(m.body);
    return bodies;
  }

  // Searches one subnet, dismissed rows included. Empty if the row is absent or the listing fails.
  std::optional<store::NotifRow> stored(const std::string& notif_id, const std::string& subnet) {
    auto rows = notifs().list_all(subnet);
    if (!rows.ok()) return std::nullopt;
    for (auto& row : *rows)
      if (row.notif_id == notif_id) return row;
    return std::nullopt;
  }

  void write_registry(const std::string& subnet, const net::SubnetRegistry& registry) {
    // The file name without ".json" becomes the subnet's key when the registries are loaded.
    write_text(places_.registry_dir / (subnet + ".json"), json::to_text(registry));
  }

  // A shell adapter `name` hosted by `owner`, whose notification renderer writes each argument
  // it gets, NUL-terminated, to <home>/render-<name>.out. Without a renderer role when
  // `with_renderer` is false.
  fs::path host_renderer_shell(const std::string& owner, const std::string& name,
                               bool with_renderer = true) {
    const fs::path out = home() / ("render-" + name + ".out");
    const fs::path script = home() / ("render-" + name + ".sh");
    // Writes to a .tmp file and renames it, so the output appears under its final name only when
    // complete; await_arguments() waits for just that name.
    write_text(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                           out.string() + ".tmp' '" + out.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write_text(places_.adapters / name / "record.toml",
               "name = \"" + name +
                   "\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                   "registered_at_ms = 1700000000000\nactive = true\n");
    std::string manifest = "[adapter]\nname = \"" + name +
                           "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = "
                           "\"0\"\n[shell]\nspawn = \"run\"\n";
    // The order of the placeholders is the order of the arguments a test gets back: body, sender,
    // id, subnet.
    if (with_renderer)
      manifest += "[session.notif]\ncommand = \"" + script.string() +
                  " {notif_body} {notif_from} {notif_id} {notif_subnet}\"\n";
    write_text(places_.adapters / name / "manifest.toml", manifest);
    // This record makes the shell one of `owner`'s; its name must equal the adapter's, by which
    // the adapter is found.
    EXPECT_TRUE(store::write_shell_info(store::shell_dir(owlery(), owner, name),
                                        {"Shell", owner, name, "online", std::nullopt})
                    .ok());
    return out;
  }

  // The arguments a renderer wrote, once it has (bounded wait).
  static std::optional<std::vector<std::string>> await_arguments(const fs::path& out) {
    if (!test_support::eventually([&] { return fs::exists(out); })) return std::nullopt;
    const std::string text = read_text(out);
    std::vector<std::string> args;
    // Each argument ends at its NUL, so empty ones are kept: "a", NUL, NUL, "b", NUL gives "a", ""
    // and "b".
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\0', at);
      args.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  // Declared first: places_ is built from its path, and the store is closed before the directory
  // object is destroyed.
  test_support::ScratchDir dir_;
  NotifPlaces places_ = NotifPlaces::under(dir_.path());
  SubnetView view_;
  MemoryLogger log_;
  std::optional<store::NotifStore> store_;
};

}  // namespace qel::daemon::notif_test
