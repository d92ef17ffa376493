#pragma once
// The program's input behind one lock. The broker's input writer and the output reader's
// answers to terminal queries both write through it, so an answer never lands inside another
// write.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::term {

class SurfaceWriter {
 public:
  // Writes all the bytes it is given, or fails.
  using WriteFn = std::function<IoStatus(std::string_view bytes)>;

  explicit SurfaceWriter(WriteFn write) : write_(std::move(write)) {}

  // All bytes under one holding of the lock.
  IoStatus write(std::string_view bytes);
  // `bytes` written `times` times under one holding of the lock; failures are ignored, as
  // they are for terminal answers.
  void write_repeated(std::string_view bytes, std::size_t times);

 private:
  std::mutex mu_;
  WriteFn write_;
};

}  // namespace qel::term
