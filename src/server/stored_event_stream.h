// An event stored in an acquisition, streamed as a response body: read from its chunk file a
// piece at a time on the blocking pool, so an answer of any size costs its connection one
// piece of memory (`kStreamPiece`) however slowly the client reads, and no thread of the
// event loop waits for the disk.
//
// Thread safety: one stream belongs to one response; `next` is not called concurrently.
#pragma once

#include <cstddef>
#include <memory>

#include "acq/chunk_file.h"
#include "runtime/blocking_pool.h"
#include "server/http_message.h"

namespace tarn {

// Events up to this size are answered from memory; larger ones are streamed in pieces of it.
inline constexpr std::size_t kStreamPiece = 256 * 1024;

std::shared_ptr<StreamedBytes> stream_stored_event(StoredEvent event,
                                                   std::shared_ptr<BlockingPool> pool);

}  // namespace tarn
