#include "qel/store/epoch.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "qel/base/decimal.hpp"
#include "qel/base/fatal.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/store/json_store_file.hpp"

namespace qel::store {
namespace {

// Twenty digits at the most; the rest is room for an editor's blanks. A file far larger holds
// no count, and is refused from its size instead of being read.
constexpr uint64_t kMaxEpochFileBytes = 4096;

}  // namespace

EpochCounter EpochCounter::open(std::filesystem::path path) {
  uint64_t value = 0;
  if (auto text = read_utf8_file(path, kMaxEpochFileBytes)) {
    if (auto parsed = parse_u64_decimal(trim_unicode_whitespace(*text))) value = *parsed;
  }
  return EpochCounter(std::move(path), value);
}

IoResult<uint64_t> EpochCounter::next() {
  if (value_ == std::numeric_limits<uint64_t>::max()) {
    fatal("epoch counter overflowed u64 \u2014 unreachable in any real lifetime");
  }
  const uint64_t v = value_ + 1;
  QEL_TRY(save_store_text(path_, std::to_string(v)));
  value_ = v;
  return v;
}

}  // namespace qel::store
