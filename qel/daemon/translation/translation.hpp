#pragma once
// Key translation for a session: texts sent to its endpoint are handed to a translator, whose
// key commands are typed into the session until it commits or the commit deadline passes.
// Raw input typed meanwhile is held back and released after the inject, in order. A translator
// that fails once is terminated and the session takes raw input for good; injects it had
// already accepted are then typed raw rather than lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/channel.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/translation/input_queue.hpp"
#include "qel/daemon/translation/translation_binary.hpp"

namespace qel::daemon {

inline constexpr std::chrono::milliseconds DEFAULT_INJECT_COMMIT_DEADLINE{5000};

// QEL_INJECT_COMMIT_DEADLINE_MS's rule: unsigned decimal milliseconds, optional '+', 0 allowed;
// anything else gives the default.
std::chrono::milliseconds inject_commit_deadline_from(const std::optional<std::string>& value);

// The hold gate (called under its lock).
struct PendingInput {
  std::string held;
  bool gated = false;

  bool hold_if_gated(std::string_view bytes);
  // All held bytes, or none (closing the gate) when nothing is held.
  std::optional<std::string> take_held();
  void open_gate();
};

struct TranslationOptions {
  // How long an inject may take to commit; DEFAULT_INJECT_COMMIT_DEADLINE when absent. The
  // broker fills it from QEL_INJECT_COMMIT_DEADLINE_MS, read once when it is bound.
  std::optional<std::chrono::milliseconds> commit_deadline;
  std::chrono::milliseconds write_bound = kDefaultTranslatorWriteBound;
  std::optional<std::string> node;  // the machine's name for the init line
  LoggerPtr logger;                 // standard error when none
};

struct TranslationState {
  Sender<std::string> inject_sender;
  std::shared_ptr<std::mutex> hold_mu;
  std::shared_ptr<PendingInput> hold;
  std::shared_ptr<TranslationBinary> binary;
  std::shared_ptr<std::atomic<bool>> faulted;
  LoggerPtr logger;

  bool is_faulted() const { return faulted->load(); }
  // Tells the translator that raw input arrived; a translator that cannot take the line in
  // time is given up.
  void notify_input();
  // Under the gate's lock: whether the bytes were held back.
  bool hold_if_gated(std::string_view bytes);
};

// None when the translator cannot be started (the logger says "TRANSLATION_SPAWN_FAILED").
// Its threads (the inject worker, the translator's output reader) run in `threads`; they end
// once the state is dropped and the translator is gone.
std::shared_ptr<TranslationState> start_translation(ThreadGroup& threads,
                                                    const std::string& endpoint,
                                                    std::shared_ptr<InputQueue> queue,
                                                    const std::string& binary_path,
                                                    TranslationOptions options = {});

// Sets the flag once, logs the fault line and terminates the translator.
void translation_fault(std::atomic<bool>& faulted, TranslationBinary& binary, Logger& logger,
                       std::string_view reason);

}  // namespace qel::daemon
