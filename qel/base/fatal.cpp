/*
 * Joins message and newline into one buffer, then aborts whether or not the write succeeded.
 */
#include "qel/base/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qel/base/write_all.hpp"

namespace qel {

void fatal(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
  std::abort();
}

}  // namespace qel
