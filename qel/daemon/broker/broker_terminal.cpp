// Terminal sessions: spawn, the output path, the exit watcher, kill and the listing.

#include "qel/base/base64.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/broker/output_relay.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_session.hpp"
#include "qel/platform/machine_id_source.hpp"
#include "qel/term/program_lookup.hpp"

namespace qel::daemon {
namespace {

term::SurfaceResult<std::shared_ptr<term::Surface>> spawn_surface_for_request(
    const SpawnReq& req, std::shared_ptr<ThreadGroup> reaper) {
  auto built = term::build_command(req.program);
  term::SurfaceCommand command;
  command.program = built.program;
  command.args = built.leading_args;
  command.args.insert(command.args.end(), req.args.begin(), req.args.end());
  command.cwd = req.cwd;
  for (const auto& [name, value] : req.env) command.set_env(name, value);
  return term::Surface::spawn(command, term::surface_size(req.rows, req.cols), std::move(reaper));
}

}  // namespace

HandlerResult Broker::handle_spawn(const Request& r) {
  auto req = read_record<SpawnReq>(r.payload);
  if (!req) return Err{"bad spawn payload: " + req.error().message};
  auto surface = spawn_surface_for_request(*req, threads_);
  if (!surface) return Err{"spawn failed: " + surface.error().to_string()};
  const uint64_t id = next_session_id_.fetch_add(1);
  const auto pid = (*surface)->pid();

  auto input = InputQueue::create(
      *threads_,
      [target = (*surface)->writer()](const std::string& chunk) { (void)target->write(chunk); },
      req->endpoint, options_.info_mirror, *options_.input_queue_depth);
  if (!input) {
    (void)(*surface)->kill();
    (void)(*surface)->wait();
    return Err{std::string("spawn failed: no thread for the session's input")};
  }
  auto session =
      std::make_shared<BrokerSession>(id, options_.ring_cap, req->endpoint, req->rows, req->cols,
                                      session_mirror(), options_.monotonic_clock, *threads_);
  {
    std::lock_guard lock(session->mu);
    session->install_controller(r.writer, std::nullopt, 0);
  }
  auto relay = std::make_shared<OutputRelay>(*threads_, [session](const OutputRelay::Bytes& chunk) {
    std::pair<bool, uint64_t> verdict;
    {
      std::lock_guard lock(session->mu);
      verdict = session->push_output(chunk);
    }
    if (verdict.first) {
      std::lock_guard lock(session->mu);
      session->clear_controller_if(verdict.second);
    }
  });
  // The reader lets go of the relay before it counts as ended, and the relay's end waits for
  // its last push: the exit watcher, which waits for the reader, finds every chunk pushed.
  auto reader = (*surface)->start_reader(
      *threads_,
      [relay = std::move(relay)](std::span<const uint8_t> chunk) { relay->hand(chunk); });

  std::shared_ptr<TranslationState> translation;
  if (req->translation_binary) {
    TranslationOptions topts = options_.translation;
    if (!topts.node) topts.node = platform::computer_name();
    translation =
        start_translation(*threads_, req->endpoint, input, *req->translation_binary, topts);
  }

  auto entry = std::make_shared<SessionEntry>();
  entry->endpoint = req->endpoint;
  entry->surface = *surface;
  entry->input = input;
  if (reader) entry->reader = *reader;
  entry->session = session;
  entry->translation = std::move(translation);
  bool stopping;
  {
    MutexLock lock(sessions_->mu);
    sessions_->entries.emplace(id, entry);
    // Checked under the table's lock: a shutdown either found this entry or is seen here.
    stopping = stopping_.load();
    if (stopping) (void)entry->surface->kill();
  }
  if (stopping && entry->translation) entry->translation->binary->terminate();
  start_exit_watcher(id, *surface, session, entry->reader);
  send_envelope(*r.writer, record_envelope(Spawned{id, pid}));
  r.conn.touched_sessions.insert(id);
  return {};
}

void Broker::start_exit_watcher(uint64_t id, std::shared_ptr<term::Surface> surface,
                                std::shared_ptr<BrokerSession> session,
                                std::optional<term::OutputReader> reader) {
  auto watch = [id, surface, session, reader, table = sessions_,
                grace = options_.exit_output_grace]() mutable {
    auto code = surface->wait();
    // The program's last output may still be on its way through the reader: the exit event
    // goes behind it. Something else holding the terminal open keeps the reader going, so the
    // wait is bounded.
    if (reader) (void)reader->wait_ended(std::chrono::steady_clock::now() + grace);
    std::optional<Frame> exit_frame;
    // The code travels as i32; a code above i32's range (none on Linux) would wrap to -1.
    if (code)
      exit_frame = make_frame(
          record_envelope(ExitEvent{id, static_cast<int32_t>(static_cast<uint32_t>(*code))}));
    {
      // Queued behind each subscriber's output, never written here: a subscriber that stopped
      // reading cannot hold the session up.
      std::lock_guard lock(session->mu);
      session->end(std::move(exit_frame));
    }
    // Taken out under the table lock, released after it: the release closes channels and
    // joins nothing, but it must never run while other connections wait on the table.
    auto entry = table->take(id);
    entry.reset();
    surface.reset();
    session.reset();
  };
  if (threads_->start("exit-watcher", watch)) return;
  // No thread to wait for it: the program is ended and forgotten now.
  (void)surface->kill();
  watch();
}

HandlerResult Broker::handle_kill(const Request& r) {
  auto req = read_record<KillReq>(r.payload);
  if (!req) return Err{"bad kill payload: " + req.error().message};
  MutexLock lock(sessions_->mu);
  auto it = sessions_->entries.find(req->session_id);
  if (it == sessions_->entries.end())
    return Err{"no such session " + std::to_string(req->session_id)};
  (void)it->second->surface->kill();
  return {};
}

HandlerResult Broker::handle_sessions(const Request& r) {
  std::vector<std::pair<uint64_t, std::shared_ptr<SessionEntry>>> snapshot;
  {
    MutexLock lock(sessions_->mu);
    for (const auto& [id, entry] : sessions_->entries) snapshot.emplace_back(id, entry);
  }
  SessionsReply reply;
  for (const auto& [id, entry] : snapshot) {
    std::lock_guard lock(entry->session->mu);
    reply.sessions.push_back(SessionInfo{id, entry->endpoint, entry->session->resume_seq(),
                                         entry->session->controller_by()});
  }
  snapshot.clear();
  send_envelope(*r.writer, record_envelope(reply));
  return {};
}

}  // namespace qel::daemon
