#include "qel/term/reader.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace qel::term {
namespace {

constexpr std::array<uint8_t, 4> kCursorQuery{0x1B, 0x5B, 0x36, 0x6E};
// Row 1, column 1, whatever the real cursor: enough for programs that only wait for a reply.
constexpr std::string_view kCursorAnswer{"\x1b[1;1R", 6};

void run_output_reader(OutputSource source, std::shared_ptr<SurfaceWriter> writer, OutputSink sink,
                       std::shared_ptr<OutputReaderState> state) {
  int match = 0;
  std::vector<uint8_t> buf(OUTPUT_CHUNK_LEN);
  while (!state->stop.load(std::memory_order_relaxed)) {
    auto n = source(buf.data(), buf.size());
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    std::span<const uint8_t> chunk(buf.data(), *n);
    std::size_t queries = count_cursor_queries(match, chunk);
    if (queries > 0) {
      writer->write_repeated(kCursorAnswer, queries);
      state->replies.fetch_add(queries, std::memory_order_relaxed);
    }
    sink(chunk);
    state->bytes.fetch_add(*n, std::memory_order_relaxed);
  }
  // Release the source (and with it the descriptor) before announcing the end.
  source = nullptr;
  sink = nullptr;
  writer.reset();
  {
    std::lock_guard lock(state->end_mu);
    state->ended.store(true, std::memory_order_release);
  }
  state->end_cv.notify_all();
}

}  // namespace

std::size_t count_cursor_queries(int& state, std::span<const uint8_t> chunk) {
  std::size_t count = 0;
  const uint8_t* p = chunk.data();
  const uint8_t* const end = p + chunk.size();
  while (p < end) {
    if (state == 0) {
      // Outside a query only an escape matters: skip to the next one at memchr's pace, as
      // every chunk of a busy session is looked through here.
      p = static_cast<const uint8_t*>(std::memchr(p, kCursorQuery[0], end - p));
      if (p == nullptr) break;
      state = 1;
      ++p;
      continue;
    }
    const uint8_t b = *p++;
    if (b == kCursorQuery[static_cast<std::size_t>(state)]) {
      if (++state == 4) {
        ++count;
        state = 0;
      }
    } else {
      state = b == kCursorQuery[0] ? 1 : 0;
    }
  }
  return count;
}

std::optional<OutputReader> start_output_reader(ThreadGroup& threads, OutputSource source,
                                                std::shared_ptr<SurfaceWriter> writer,
                                                OutputSink sink) {
  auto state = std::make_shared<OutputReaderState>();
  bool started =
      threads.start("output-reader", [source = std::move(source), writer = std::move(writer),
                                      sink = std::move(sink), state]() mutable {
        run_output_reader(std::move(source), std::move(writer), std::move(sink), state);
      });
  if (!started) return std::nullopt;
  return OutputReader(state);
}

}  // namespace qel::term
