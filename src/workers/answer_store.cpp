/*
 * Matches answers to waiting reads by a 16-bit key. An inserted answer goes first to a registered
 * waiter with that key and otherwise into the bounded map; a wait looks in the map first and only
 * then registers. One mutex guards the map and the waiter list together, so an answer and its read
 * cannot miss each other.
 */
#include "workers/answer_store.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_slot.h"

namespace tarn {

namespace asio = boost::asio;

namespace {
constexpr std::uint8_t kIdMarker = 0xAD;
std::atomic<std::uint16_t> g_command_id{1};
}  // namespace

std::uint16_t next_command_id() {
  std::uint16_t id = g_command_id.fetch_add(1);
  // The counter wraps: after 65535 the next fetch yields 0, which means no id, so another value is
  // taken, normally 1.
  if (id == 0) id = g_command_id.fetch_add(1);
  return id;
}

std::uint16_t command_key(const Bytes& command) {
  if (command.size() < 4 || command[0] != kIdMarker) return 0;
  // Bytes AD 00 12 34 give 0x12 << 8 | 0x34, which is 0x1234.
  return static_cast<std::uint16_t>(command[2] << 8 | command[3]);
}

std::uint16_t stamp_command(Bytes& command, std::uint16_t id) {
  if (command.size() < 4 || command[0] != kIdMarker) return 0;
  command[2] = static_cast<std::uint8_t>(id >> 8);
  command[3] = static_cast<std::uint8_t>(id & 0xFF);
  return id;
}

std::uint16_t answer_key(const Bytes& answer) {
  if (answer.size() < 6 || answer[0] != kIdMarker) return 0;
  return static_cast<std::uint16_t>(answer[4] << 8 | answer[5]);
}

BoundedHashMap::BoundedHashMap(std::size_t capacity) : capacity_(capacity) {
  entries_.reserve(capacity);
}

void BoundedHashMap::insert(std::uint16_t key, Bytes answer) {
  if (capacity_ == 0) return;
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [key](const Entry& e) { return e.key == key; });
  if (found != entries_.end()) {
    // Erasing and appending again makes the key the newest, and the freed place means a
    // replacement evicts nothing. With capacity 2 and keys 1, 2, inserting 1 again leaves 2, 1;
    // inserting 3 then evicts 2.
    entries_.erase(found);
  } else if (entries_.size() >= capacity_) {
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{key, std::move(answer)});
}

std::optional<Bytes> BoundedHashMap::remove(std::uint16_t key) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [key](const Entry& e) { return e.key == key; });
  if (found == entries_.end()) return std::nullopt;
  std::optional<Bytes> answer(std::move(found->answer));
  entries_.erase(found);
  return answer;
}

void BoundedHashMap::clear() { entries_.clear(); }

bool BoundedHashMap::contains(std::uint16_t key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [key](const Entry& e) { return e.key == key; });
}

std::vector<std::uint16_t> BoundedHashMap::keys_newest_first() const {
  std::vector<std::uint16_t> keys;
  keys.reserve(entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) keys.push_back(it->key);
  return keys;
}

std::shared_ptr<Answers> Answers::create(std::size_t capacity) {
  return std::shared_ptr<Answers>(new Answers(capacity));
}

void Answers::insert(Bytes answer) {
  const std::uint16_t key = answer_key(answer);
  std::unique_lock lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->first != key) {
      ++it;
      continue;
    }
    auto slot = std::move(it->second);
    // The waiter is unregistered before delivery, so it gets one attempt; erase returns the next
    // one to try after a refusal.
    it = waiters_.erase(it);
    // A waiter whose deadline just passed refuses it; the next one, or the store, gets it.
    if (slot->deliver(answer)) return;
  }
  map_.insert(key, std::move(answer));
}

std::optional<Bytes> Answers::remove(std::uint16_t key) {
  std::unique_lock lock(mutex_);
  return map_.remove(key);
}

void Answers::clear() {
  std::unique_lock lock(mutex_);
  map_.clear();
}

bool Answers::contains(std::uint16_t key) const {
  std::shared_lock lock(mutex_);
  return map_.contains(key);
}

std::size_t Answers::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

void Answers::forget_waiter(const std::shared_ptr<Slot>& slot) {
  std::unique_lock lock(mutex_);
  std::erase_if(waiters_, [&](const auto& w) { return w.second == slot; });
}

asio::awaitable<std::optional<Bytes>> Answers::wait_answer(
    std::uint16_t key, std::chrono::steady_clock::time_point deadline) {
  // This reference keeps the store alive across the suspension, so the Forget destructor can still
  // lock its mutex.
  auto self = shared_from_this();
  auto io = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>();
  // However the wait ends (answer, deadline, cancellation), the slot leaves the waiters.
  struct Forget {
    Answers& answers;
    const std::shared_ptr<Slot>& slot;
    ~Forget() { answers.forget_waiter(slot); }
  } forget{*self, slot};
  auto initiation = [self, slot, key, io, deadline](auto handler) {
    // Arming comes before the slot is published in waiters_, because from then on an insert on
    // another thread may deliver to it.
    slot->arm(std::move(handler), io, deadline);
    std::unique_lock lock(self->mutex_);
    // The lookup and the registration below share one lock. Were it released between them, an
    // insert could store the answer unnoticed and this read would wait with its answer already in
    // the map.
    if (auto stored = self->map_.remove(key)) {
      // insert locks the same non-recursive mutex, so it must be free before a refused answer is
      // put back.
      lock.unlock();
      if (!slot->deliver(*stored)) self->insert(std::move(*stored));
      return;
    }
    self->waiters_.emplace_back(key, slot);
  };
  auto answer = co_await asio::async_initiate<decltype(asio::use_awaitable), Slot::Signature>(
      std::move(initiation), asio::use_awaitable);
  co_return answer;
}

}  // namespace tarn
