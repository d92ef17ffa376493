#include "qel/base/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::json {
namespace {

// Every byte that needs care, at every position of a text long enough for the wide
// steps and the tail, is where the run ends; a plain text runs to its end.
TEST(JsonScan, PlainRunEndsAtTheFirstByteThatNeedsCare) {
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=~ !#";
  for (size_t from : {size_t{0}, size_t{3}, size_t{9}})
    EXPECT_EQ(plain_run_end(plain.data(), from, plain.size()), plain.size());
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    for (size_t at = 0; at < 40; ++at) {
      std::string text = plain.substr(0, 40);
      text[at] = static_cast<char>(c);
      const size_t want = needs_care(c) ? at : text.size();
      EXPECT_EQ(plain_run_end(text.data(), 0, text.size()), want) << b << " at " << at;
      if (at >= 2) EXPECT_EQ(plain_run_end(text.data(), 2, text.size()), want) << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qel::json
