// Register-read answers kept for the reads that wait for them, keyed by 16-bit command id.
//
// A read command (first byte 0xAD, at least 4 bytes) carries its id in bytes 2-3, the
// board's answer (first byte 0xAD, at least 6 bytes) repeats it in bytes 4-5, most
// significant byte first; anything else has key 0, "no id". Ids come from one process-wide
// counter that skips 0.
//
// `Answers` holds at most `capacity` answers; a new key beyond that evicts the key inserted
// longest ago, and re-inserting a key replaces its answer and makes it the newest. A read
// waiting in `wait_answer` is handed its answer the moment it is inserted (it is woken,
// not polling); an answer nobody waits for stays until it is taken, replaced, evicted or
// cleared. Two reads waiting for one key are served in the order they started waiting; the
// later one keeps waiting until its own deadline.
//
// Thread safety: `next_command_id` and every member of `Answers` may be called from any
// thread or coroutine; `BoundedHashMap` is a plain value for one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "workers/bytes.h"

namespace tarn {

namespace detail {
template <class T>
class AsyncSlot;
}

std::uint16_t next_command_id();

// The id a command carries, or 0 when it cannot carry one.
std::uint16_t command_key(const Bytes& command);
// Writes `id` into bytes 2-3 when the command can carry an id; returns the key to wait for
// (`id`, or 0 when the command is left as it is).
std::uint16_t stamp_command(Bytes& command, std::uint16_t id);
// The id an answer carries, or 0.
std::uint16_t answer_key(const Bytes& answer);

// Keys with their answers in insertion order, at most `capacity` of them.
class BoundedHashMap {
 public:
  explicit BoundedHashMap(std::size_t capacity);

  void insert(std::uint16_t key, Bytes answer);
  std::optional<Bytes> remove(std::uint16_t key);
  void clear();

  bool contains(std::uint16_t key) const;
  std::size_t size() const { return entries_.size(); }
  // The keys present, most recently inserted first.
  std::vector<std::uint16_t> keys_newest_first() const;

 private:
  struct Entry {
    std::uint16_t key;
    Bytes answer;
  };
  // Oldest first. With at most a few hundred keys a scan beats hashing, and the entries
  // never reallocate after construction.
  std::vector<Entry> entries_;
  std::size_t capacity_;
};

class Answers : public std::enable_shared_from_this<Answers> {
 public:
  static std::shared_ptr<Answers> create(std::size_t capacity);

  // Stores `answer` under its key, or hands it straight to the first read waiting for it.
  void insert(Bytes answer);
  std::optional<Bytes> remove(std::uint16_t key);
  void clear();

  bool contains(std::uint16_t key) const;
  std::size_t size() const;

  // Takes the answer with `key` out of the store, waiting for it until `deadline`; nullopt
  // when the deadline passes first.
  boost::asio::awaitable<std::optional<Bytes>> wait_answer(
      std::uint16_t key, std::chrono::steady_clock::time_point deadline);

 private:
  using Slot = detail::AsyncSlot<Bytes>;
  explicit Answers(std::size_t capacity) : map_(capacity) {}
  void forget_waiter(const std::shared_ptr<Slot>& slot);

  mutable std::shared_mutex mutex_;
  BoundedHashMap map_;
  std::vector<std::pair<std::uint16_t, std::shared_ptr<Slot>>> waiters_;  // oldest first
};

}  // namespace tarn
