#include "qel/store/xfer.hpp"

#include "qel/base/utf8.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string safe_id(std::string_view xfer_id) {
  const std::string text = qel::to_utf8_lossy(xfer_id);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out += (len == 1 && keeps(b)) ? static_cast<char>(b) : '_';
    i += len;
  }
  return out;
}

}  // namespace

std::string_view xfer_direction_name(XferDirection direction) {
  return direction == XferDirection::Send ? "send" : "recv";
}

fs::path xfer_progress_path(const fs::path& dir, std::string_view xfer_id,
                            XferDirection direction) {
  return dir / (safe_id(xfer_id) + "." + std::string(xfer_direction_name(direction)) + ".json");
}

IoStatus write_xfer_progress(const fs::path& dir, XferDirection direction,
                             const XferProgress& progress) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{IoError::from_errno(ec.value(), "create directory " + dir.string())};
  return write_atomic(xfer_progress_path(dir, progress.xfer_id, direction),
                      json::to_text(progress));
}

}  // namespace qel::store
