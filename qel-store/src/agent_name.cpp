/*
 * Checks an agent name by splitting it into code points and returning the text of the first
 * problem found.
 */
#include "qel/store/agent_name.hpp"

#include <cstdint>
#include <vector>

#include "qel/base/utf8.hpp"

namespace qel::store {
namespace {

constexpr size_t kMaxChars = 64;

bool allowed(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-' || cp == '_' || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF);
}

// Characters with their UTF-8 spelling; ill-formed bytes become U+FFFD.
std::vector<std::pair<uint32_t, std::string>> characters(std::string_view text) {
  // Repairing the text first means the loop can rely on each lead byte for the length. U+FFFD is
  // outside the allowed ranges, so ill-formed names are still refused.
  const std::string clean = to_utf8_lossy(text);
  std::vector<std::pair<uint32_t, std::string>> out;
  for (size_t i = 0; i < clean.size();) {
    const auto b0 = static_cast<uint8_t>(clean[i]);
    const size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits, 0x0F for three bytes: E3 81 82 gives 0x3, then
    // 0xC1, then 0x3042.
    uint32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(clean[i + k]) & 0x3F);
    out.emplace_back(cp, clean.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

Status<std::string> check_agent_name(std::string_view name) {
  if (name.empty()) return Err{std::string("endpoint id must not be empty")};
  const auto chars = characters(name);
  // Counts characters, not bytes, so 64 three-byte characters (192 bytes) still fit.
  if (chars.size() > kMaxChars)
    return Err{"endpoint id too long (" + std::to_string(chars.size()) + " chars; max " +
               std::to_string(kMaxChars) + ")"};
  for (size_t i = 0; i < chars.size(); ++i) {
    if (!allowed(chars[i].first))
      return Err{"endpoint id has a disallowed character " + chars[i].second + " at position " +
                 std::to_string(i) +
                 " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are "
                 "reserved address delimiters)"};
  }
  return {};
}

}  // namespace qel::store
