/*
 * Turns an id into a file name by replacing characters outside a small ASCII set.
 */
#include "qel/store/safe_file_id.hpp"

#include "qel/base/utf8.hpp"

namespace qel::store {
namespace {

bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string safe_file_id(std::string_view id) {
  const std::string text = qel::to_utf8_lossy(id);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t len = decode_utf8(text, i, cp);
    // One underscore stands for a whole character, not for each of its bytes: "é.x" becomes "__x".
    out += (len == 1 && keeps(static_cast<unsigned char>(cp))) ? static_cast<char>(cp) : '_';
    i += len;
  }
  return out;
}

}  // namespace qel::store
