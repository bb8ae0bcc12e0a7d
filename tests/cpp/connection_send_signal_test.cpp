#include "connection/send_signal.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resting reader must read again as soon as a command went out, whether the command came
// before the rest began or during it; with no command the rest lasts its limit.
TEST(SendSignal, ARestEndsAtTheNextSendOrAtItsLimit) {
  tarn::SendSignal signal;
  const auto seen = signal.sends();

  auto started = Clock::now();
  signal.wait_after(seen, 30ms);
  EXPECT_GE(Clock::now() - started, 30ms);

  signal.notify();  // sent while the reader was still reading
  started = Clock::now();
  signal.wait_after(seen, 10s);
  EXPECT_LT(Clock::now() - started, 5s);

  const auto now_seen = signal.sends();
  EXPECT_EQ(now_seen, seen + 1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    signal.notify();
  });
  started = Clock::now();
  signal.wait_after(now_seen, 10s);
  EXPECT_LT(Clock::now() - started, 5s);
  sender.join();
}

}  // namespace
