#pragma once
// Transfer progress: one compact JSON file per transfer and direction,
// <progress dir>/<safe id>.<send|recv>.json, rewritten whole at each step. The record is
// informational and rewritten after every chunk, so it is replaced atomically but not flushed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::store {

struct XferProgress {
  std::string xfer_id;
  std::string path;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  std::string state;  // "active" while running, "done" when complete
  friend bool operator==(const XferProgress&, const XferProgress&) = default;
};

enum class XferDirection { Send, Recv };

std::string_view xfer_direction_name(XferDirection direction);
// Every character of the id other than ASCII letters, digits, '-' and '_' becomes one '_'.
std::filesystem::path xfer_progress_path(const std::filesystem::path& dir, std::string_view xfer_id,
                                         XferDirection direction);
IoStatus write_xfer_progress(const std::filesystem::path& dir, XferDirection direction,
                             const XferProgress& progress);

// One transfer's record in one direction, rewritten at every step of the transfer. The folder
// is made and opened once, at the first write, and every rewrite goes through one temporary of
// this writer's own beside the record ("<record>.<pid>-<n>.tmp", never shared with another
// writer), so a step costs a create, a write and an exchange of names, and a reader still sees
// a whole old or a whole new record. A first write that fails is tried again at the next.
class XferProgressFile {
 public:
  XferProgressFile(std::filesystem::path dir, XferDirection direction, std::string_view xfer_id);
  XferProgressFile(const XferProgressFile&) = delete;
  XferProgressFile& operator=(const XferProgressFile&) = delete;
  ~XferProgressFile();

  IoStatus write(const XferProgress& progress);

 private:
  IoStatus open_dir();
  IoStatus put_in_place();

  std::filesystem::path dir_path_;
  platform::OwnedFd dir_;  // until the first write that opens it: none
  std::string name_;
  std::string temp_;
  std::string text_;  // kept between steps, so a step allocates nothing once warm
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::XferProgress> {
  using R = qel::store::XferProgress;
  static constexpr std::string_view name = "XferProgress";
  static constexpr auto fields = std::tuple{
      required<&R::xfer_id>("xfer_id"),       required<&R::path>("path"),
      required<&R::bytes_done>("bytes_done"), required<&R::bytes_total>("bytes_total"),
      required<&R::state>("state"),
  };
};
