#include "connection/device_lock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(DeviceLock, HoldersAreServedInTheOrderTheyAsked) {
  tarn::DeviceLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<int> waiting{0};
  lock.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_add(1);
      std::lock_guard held(lock);
      std::lock_guard record(order_mutex);
      order.push_back(i);
    });
    // Each thread has taken its ticket before the next one starts.
    while (waiting.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
  }
  // The holder lets go and asks again at once, as the reader does after each read: it goes
  // after everyone already waiting instead of taking the lock back.
  lock.unlock();
  {
    std::lock_guard again(lock);
    std::lock_guard record(order_mutex);
    order.push_back(-1);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, -1}));
}

}  // namespace
