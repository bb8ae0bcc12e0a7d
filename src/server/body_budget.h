// One budget of bytes shared by every request body the server holds at once.
//
// A connection reads a request's body whole into memory before the handler runs, so many
// clients sending large bodies at the same time could take all of the machine's memory
// between them, even though each body is within the body limit. Before a body is read, its
// connection reserves the body's declared length (Content-Length) from the budget; a chunked
// body reserves what has arrived as it grows, a step at a time. A reservation that does not
// fit waits up to `wait` for others to be released and is refused after that (the service
// answers 503 with Retry-After); a reservation is given back when its `Reservation` goes, that
// is when the request ends in whatever way.
//
// Fairness: waiting reservations are not queued; whichever fits when bytes come back gets
// them. A single body larger than the whole budget can never fit and is refused after the
// wait like any other.
//
// Thread safety: every member of BodyBudget may be called from any thread or coroutine. A
// Reservation belongs to one connection (one strand) and must not be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarn {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // How long a body that does not fit waits for room before it is refused.
  static constexpr std::chrono::milliseconds kDefaultWait{2000};

  static std::shared_ptr<BodyBudget> create(std::uint64_t limit,
                                            std::chrono::milliseconds wait = kDefaultWait);

  // Bytes held by one request; given back when it is destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::uint64_t bytes() const { return bytes_; }
    // Grows the reservation to at least `total` bytes, waiting for room as `reserve` does;
    // false when it did not fit in time (the reservation keeps what it had).
    boost::asio::awaitable<bool> grow_to(std::uint64_t total);
    // Gives the bytes back now.
    void release();

   private:
    friend class BodyBudget;
    Reservation(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}

    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  // A reservation of `bytes` (0 is always granted at once), or an empty one after `wait`
  // passed without room: test with `refused`.
  struct Outcome {
    Reservation reservation;
    bool refused = false;
  };
  boost::asio::awaitable<Outcome> reserve(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const;

 private:
  // A reservation waiting for room: its timer, cancelled on its own executor when bytes
  // come back, so that it looks again.
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };

  BodyBudget(std::uint64_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}

  bool try_take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  // Takes `bytes`, waiting up to `wait_` for room; false when they never fitted.
  boost::asio::awaitable<bool> take(std::uint64_t bytes);

  const std::uint64_t limit_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::uint64_t in_use_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace tarn
