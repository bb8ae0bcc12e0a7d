/*
 * Streams a stored event by reading one piece per `next` call on the blocking pool, into a buffer
 * that is reused for the whole response. An empty view marks the end.
 */
#include "server/stored_event_stream.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace tarn {

namespace {

class StoredEventStream final : public StreamedBytes {
 public:
  StoredEventStream(StoredEvent event, std::shared_ptr<BlockingPool> pool)
      : event_(std::move(event)), pool_(std::move(pool)) {}

  std::uint64_t size() const override { return event_.extent.length; }

  // The returned view points into `piece_`, so it holds only until the next call, which resizes
  // and overwrites that buffer.
  boost::asio::awaitable<tl::expected<std::string_view, std::string>> next() override {
    const std::uint64_t left = event_.extent.length - at_;
    if (left == 0) co_return std::string_view{};
    // The last piece is shorter: an event of 600 KiB comes as 256, 256 and 88 KiB.
    piece_.resize(std::size_t(std::min<std::uint64_t>(left, kStreamPiece)));
    auto read = co_await run_blocking(*pool_, [this] {
      return event_.read(at_, std::span<std::uint8_t>(piece_.data(), piece_.size()));
    });
    if (!read) co_return tl::unexpected(read.error().diagnostic());
    // Moves on only after a successful read, so a failed one leaves the position where it was.
    at_ += piece_.size();
    co_return std::string_view(reinterpret_cast<const char*>(piece_.data()), piece_.size());
  }

 private:
  StoredEvent event_;
  std::shared_ptr<BlockingPool> pool_;
  std::vector<std::uint8_t> piece_;
  std::uint64_t at_ = 0;
};

}  // namespace

std::shared_ptr<StreamedBytes> stream_stored_event(StoredEvent event,
                                                   std::shared_ptr<BlockingPool> pool) {
  return std::make_shared<StoredEventStream>(std::move(event), std::move(pool));
}

}  // namespace tarn
