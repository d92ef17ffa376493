#pragma once
// Receiving a pushed file: the bytes land by offset in "<name>.<safe id>.part" beside the final
// file, which is never truncated, so a push that broke off can be completed later under the
// same transfer id. The commit renames it over the final file once it holds exactly the total.
// Everything is opened beneath the transfer root without following links, and a ".part" file
// that another directory entry also names (a hard link to a file elsewhere) is refused.
//
// The ".part" file grows only as bytes arrive and never holds a hole: a chunk that begins
// within it is written, one beyond its end waits in memory (WaitingChunks) until the gap before
// it is filled. So every byte below its length came from a peer, and a ".part" whose length is
// the total is complete, whichever stream wrote which part of it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/xfer/transfer_path.hpp"
#include "qel/daemon/xfer/waiting_chunks.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/platform/beneath.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

struct ReceiveState {
  std::string xfer_id;  // as the push named them
  std::string path;
  platform::OwnedFd dir;  // the final file's directory
  std::string final_name;
  std::string part_name;
  platform::OwnedFd part;  // closed once committed
  uint64_t total = 0;      // the push's announced length
  uint64_t arrived = 0;    // the ".part" file's length: every byte below it came from a peer
  uint64_t done = 0;       // the furthest byte this stream wrote
  WaitingChunks waiting;   // chunks beyond `arrived`, until the gap before them is filled
};

// "<name>.<safe id>.part": ids keep ASCII letters, digits, '-' and '_', the rest become '_'.
std::string part_file_name(std::string_view final_name, std::string_view xfer_id);

// Makes the final file's parent directories and opens the ".part" file for writing, creating it
// when absent and keeping what it holds. Something other than a regular file there, or a file
// with more than one link, fails (InvalidInput) before anything is written.
IoResult<ReceiveState> begin_receive(const platform::BeneathRoot& root, std::string xfer_id,
                                     std::string path, const TransferPath& resolved,
                                     uint64_t total);

// Whether `size` bytes at `offset` may be taken; else the refusal text: "chunk at offset {}
// reaches past the limit of {} bytes (the push's total)", or a chunk too far beyond what has
// arrived or too many bytes waiting (WaitingChunks::check).
Status<std::string> check_chunk(const ReceiveState& state, uint64_t offset, uint64_t size);

// Takes a checked chunk: written when it begins within what has arrived, else kept waiting;
// then every waiting chunk the file now reaches is written, in order of offset.
IoStatus receive_chunk(ReceiveState& state, net::PlacedChunk chunk);

// Writes all the bytes at `offset` of the ".part" file. An offset beyond what has arrived
// fails (InvalidInput) without writing: it would leave a hole.
IoStatus write_chunk_at(ReceiveState& state, uint64_t offset, std::span<const uint8_t> bytes);

// Flushes and closes the ".part" file, then renames it over the final file when it holds
// exactly `total` bytes; when it does not but the final file already has that length (an
// earlier attempt was committed), the ".part" file is removed. Otherwise the error "incomplete
// transfer {}: temp holds neither {} bytes nor a committed final", and the ".part" file stays.
IoStatus commit_receive(ReceiveState& state, uint64_t total);

}  // namespace qel::daemon
