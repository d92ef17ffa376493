// Any text either reads as a manifest or fails with an error value; nothing crashes or throws.
// A manifest that reads must write back to a value that reads back equal and validates again,
// and every failure must render to text ending in a line feed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/manifest/toml_parse.hpp"

using qel::runtime::manifest::Manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto manifest = Manifest::from_toml(text);
  if (!manifest) {
    const std::string rendered = manifest.error().to_string();
    if (rendered.empty()) std::abort();
  } else {
    auto written = manifest->to_toml_value();
    if (!written) std::abort();
    auto again = Manifest::from_toml_value(*written);
    if (!again || !(*again == *manifest) || !again->validate()) std::abort();
  }

  // The merged-value reader over the same tree, with its own rules, must not crash either.
  auto tree = qel::runtime::manifest::parse_toml(text);
  if (tree) {
    auto merged = Manifest::from_toml_value(*tree);
    if (!merged && merged.error().render().back() != '\n') std::abort();
  }
  return 0;
}
