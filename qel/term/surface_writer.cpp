/*
 * Each method takes the lock once and calls `write_` directly; the mutex isn't recursive, so
 * neither may call the other.
 */
#include "qel/term/surface_writer.hpp"

namespace qel::term {

IoStatus SurfaceWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return write_(bytes);
}

void SurfaceWriter::write_repeated(std::string_view bytes, std::size_t times) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < times; ++i) (void)write_(bytes);
}

}  // namespace qel::term
