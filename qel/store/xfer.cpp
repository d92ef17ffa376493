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
    char32_t cp;
    const size_t len = decode_utf8(text, i, cp);
    out += (len == 1 && keeps(static_cast<unsigned char>(cp))) ? static_cast<char>(cp) : '_';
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
