// Waiting in tests for something another thread makes true: polls every 2 ms and gives up
// after `limit` (5 s unless given), so a test that fails ends instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace tarn::testing {

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarn::testing
