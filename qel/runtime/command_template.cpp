/*
 * Builds an argument vector in two passes: the splitter cuts the raw template into words, then
 * substitution runs on each word alone and stops at the first key that fails. Because the cut
 * comes first, an unquoted {a b} is split into {a and b}, and the first half fails for its missing
 * brace. Inside double quotes the same placeholder stays whole.
 */
#include "qel/runtime/command_template.hpp"

#include "qel/base/text_trim.hpp"
#include "qel/runtime/utf8.hpp"

namespace qel::runtime {

std::vector<std::string> tokenize_command_template(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoting = false;
  // Tells an empty quoted word from no word at all: a "" b gives three words, while a run of
  // spaces adds none.
  bool started = false;
  for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
    if (cp == '"') {
      quoting = !quoting;
      started = true;
    } else if (!quoting && trim_unicode_whitespace(bytes).empty()) {
      if (started) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      current.clear();
      started = false;
    } else {
      current += bytes;
      started = true;
    }
  });
  if (started) tokens.push_back(std::move(current));
  return tokens;
}

Result<std::string, RuntimeError> substitute_keys(std::string_view text, const Vars& vars) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, open - pos);
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // Name what follows the brace, cut at 16 characters.
      std::string key;
      size_t taken = 0;
      for_each_code_point(text.substr(open + 1), [&](char32_t, std::string_view bytes) {
        if (taken++ < 16) key += bytes;
      });
      return Err{RuntimeError::missing_key(std::move(key), std::string(text))};
    }
    std::string_view key = text.substr(open + 1, close - open - 1);
    auto it = vars.find(key);
    if (it == vars.end())
      return Err{RuntimeError::missing_key(std::string(key), std::string(text))};
    out += it->second;
    // For a{x}b, open is 1 and close is 3, so the scan resumes at 4.
    pos = close + 1;
  }
}

Result<std::vector<std::string>, RuntimeError> render_command(std::string_view text,
                                                              const Vars& vars) {
  std::vector<std::string> words;
  for (const std::string& token : tokenize_command_template(text)) {
    auto word = substitute_keys(token, vars);
    // substitute_keys saw only this word, so the error is rebuilt around its key.
    if (!word)
      return Err{RuntimeError::missing_key(std::move(word).error().key, std::string(text))};
    words.push_back(std::move(*word));
  }
  return words;
}

}  // namespace qel::runtime
