/*
 * Runs injected text through a translator process that answers with keys, text, delays and a
 * commit. start_translation spawns it, sends the init line and starts one worker, which handles
 * injects one at a time: raise the gate, send the event, type the answers until commit or
 * deadline, then release the raw input held meanwhile. Session and worker share the gate under
 * hold_mu, and the faulted flag. A fault is final: the translator is terminated and injects still
 * queued are typed raw.
 */
#include "qel/daemon/translation/translation.hpp"

#include <cstdlib>
#include <thread>

#include "qel/base/debug_quote.hpp"
#include "qel/base/decimal.hpp"
#include "qel/daemon/translation/key_names.hpp"

namespace qel::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// now + d, or the farthest point when that cannot be represented.
Clock::time_point saturating_deadline(Clock::time_point now, std::chrono::milliseconds d) {
  // Compared before adding, because a setting capped at 2^52 ms is still more than a nanosecond
  // clock can hold and the sum would overflow.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (d >= room) return Clock::time_point::max();
  return now + d;
}

// The lock covers the take but not the enqueue. Input arriving between the two is still held,
// because only an empty take closes the gate, so it stays behind the bytes already taken.
void release_held_input(std::mutex& hold_mu, PendingInput& hold, InputQueue& queue) {
  while (true) {
    std::optional<std::string> bytes;
    {
      std::lock_guard lock(hold_mu);
      bytes = hold.take_held();
    }
    if (!bytes) return;
    (void)queue.enqueue(std::move(*bytes));
  }
}

// Holds the shared parts of the TranslationState but not the state itself: that owns the inject
// sender, and a worker keeping its own sender alive would wait in recv forever.
struct Worker {
  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<TranslationBinary> binary;
  std::shared_ptr<std::mutex> hold_mu;
  std::shared_ptr<PendingInput> hold;
  Receiver<std::string> injects;
  Receiver<KeyCmd> keys;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::chrono::milliseconds commit_deadline;
  LoggerPtr logger;

  void fault(std::string_view reason) { translation_fault(*faulted, *binary, *logger, reason); }

  // Injects the session accepted but the translator will never see: typed raw, in order.
  void drain_raw() {
    // Closed first, so that no new inject is accepted behind the last one drained.
    injects.close();
    while (auto text = injects.try_recv()) (void)queue->enqueue(std::move(*text));
  }

  // Whether the inject committed.
  bool inject(const std::string& text) {
    // Commands left over from an earlier inject, such as keys sent after its commit, must not be
    // typed for this one.
    while (keys.try_recv()) {
    }
    {
      // Gated before the event is sent, so raw input arriving from here on cannot land between the
      // translated keys.
      std::lock_guard lock(*hold_mu);
      hold->open_gate();
    }
    if (!binary->send_line(ToBinaryEvent{text})) {
      // This path must drain the gate as well; left up, it would go on holding raw input.
      release_held_input(*hold_mu, *hold, *queue);
      fault("stdin write failed");
      // The translator never took this inject whole; it was accepted, so it is typed raw.
      (void)queue->enqueue(text);
      return false;
    }
    // Set once per inject, so answers do not extend it: with 5000 ms and a key after 3000, the
    // next wait is at most 2000. A deadline of 0 has passed at the first check and ends in a
    // fault.
    const auto deadline = saturating_deadline(Clock::now(), commit_deadline);
    bool committed = false;
    while (true) {
      auto now = Clock::now();
      if (now >= deadline) break;
      auto cmd = keys.recv_for(deadline - now);
      if (!cmd) break;  // time-out, or the translator's output ended
      if (auto* key = std::get_if<KeyCmdKey>(&*cmd)) {
        // An unknown key name types nothing and does not end the inject.
        if (auto bytes = key_bytes(key->name)) (void)queue->enqueue(std::move(*bytes));
      } else if (auto* t = std::get_if<KeyCmdText>(&*cmd)) {
        (void)queue->enqueue(t->text);
      } else if (auto* d = std::get_if<KeyCmdDelay>(&*cmd)) {
        auto left = deadline - Clock::now();
        auto want = std::chrono::milliseconds(std::min<uint64_t>(d->delay_ms, INT64_MAX / 2));
        if (left > Clock::duration::zero())
          std::this_thread::sleep_for(std::min<Clock::duration>(want, left));
      } else {
        committed = true;
        break;
      }
    }
    release_held_input(*hold_mu, *hold, *queue);
    if (!committed) fault("no {commit} within INJECT_COMMIT_DEADLINE");
    return committed;
  }

  void run() {
    while (auto text = injects.recv()) {
      // notify_input can raise the fault from another thread while the worker waits in recv; the
      // inject just taken is then typed raw, ahead of those drain_raw finds.
      if (faulted->load()) {
        (void)queue->enqueue(std::move(*text));
        break;
      }
      if (!inject(*text)) break;
    }
    if (faulted->load()) drain_raw();
    binary->terminate();
  }
};

}  // namespace

std::chrono::milliseconds inject_commit_deadline_from(const std::optional<std::string>& value) {
  auto ms = value ? parse_u64_decimal(*value) : std::nullopt;
  if (!ms) return DEFAULT_INJECT_COMMIT_DEADLINE;
  // Far beyond any real wait; keeps the later sums representable.
  constexpr uint64_t kCap = uint64_t{1} << 52;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, kCap)));
}

bool PendingInput::hold_if_gated(std::string_view bytes) {
  if (!gated) return false;
  held.append(bytes);
  return true;
}

std::optional<std::string> PendingInput::take_held() {
  // Finding nothing and closing the gate happen under the caller's one lock, so no bytes can be
  // added in between and left behind.
  if (held.empty()) {
    gated = false;
    return std::nullopt;
  }
  return std::exchange(held, std::string());
}

void PendingInput::open_gate() {
  gated = true;
  held.clear();
}

void TranslationState::notify_input() {
  if (is_faulted()) return;
  auto r = binary->send_line(ToBinaryInput{});
  // Other write errors raise no fault here; the worker does so when its own send fails or the
  // output ends during an inject.
  if (!r && r.error().kind == IoKind::TimedOut)
    translation_fault(*faulted, *binary, *logger, "stdin write failed");
}

bool TranslationState::hold_if_gated(std::string_view bytes) {
  std::lock_guard lock(*hold_mu);
  return hold->hold_if_gated(bytes);
}

void translation_fault(std::atomic<bool>& faulted, TranslationBinary& binary, Logger& logger,
                       std::string_view reason) {
  // The worker and notify_input may both get here; exchange lets only the first one log and
  // terminate.
  if (faulted.exchange(true)) return;
  logger.line("TRANSLATION_FAULT: " + line_safe(reason) +
              " \u2014 terminating binary, reverting to raw inject");
  binary.terminate();
}

std::shared_ptr<TranslationState> start_translation(ThreadGroup& threads,
                                                    const std::string& endpoint,
                                                    std::shared_ptr<InputQueue> queue,
                                                    const std::string& binary_path,
                                                    TranslationOptions options) {
  LoggerPtr logger = or_stderr(options.logger);
  auto [key_tx, key_rx] = make_channel<KeyCmd>(0);
  auto binary = TranslationBinary::spawn(threads, binary_path, std::move(key_tx),
                                         options.write_bound, logger);
  if (!binary) {
    logger->line("TRANSLATION_SPAWN_FAILED:" + line_safe(binary_path) + ": " +
                 line_safe(binary.error().message) + " \u2014 degrading to raw inject");
    return nullptr;
  }
  (void)(*binary)->send_line(ToBinaryInit{endpoint, options.node});
  auto [inject_tx, inject_rx] = make_channel<std::string>(0);
  auto state = std::make_shared<TranslationState>();
  state->inject_sender = std::move(inject_tx);
  state->hold_mu = std::make_shared<std::mutex>();
  state->hold = std::make_shared<PendingInput>();
  state->binary = *binary;
  state->faulted = std::make_shared<std::atomic<bool>>(false);
  state->logger = logger;
  auto worker = std::make_shared<Worker>(Worker{
      queue, *binary, state->hold_mu, state->hold, std::move(inject_rx), std::move(key_rx),
      state->faulted, options.commit_deadline.value_or(DEFAULT_INJECT_COMMIT_DEADLINE), logger});
  // Without a worker nobody would read the translator's commands, so it is ended and the caller
  // gets null, as after a failed spawn.
  if (!threads.start("translation", [worker] { worker->run(); })) {
    logger->line("TRANSLATION_SPAWN_FAILED:" + line_safe(binary_path) +
                 ": no thread for the translator \u2014 degrading to raw inject");
    (*binary)->terminate();
    return nullptr;
  }
  return state;
}

}  // namespace qel::daemon
