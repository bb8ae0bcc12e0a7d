// The D3XX link where the loaded library cannot open a device by its serial number: every
// open is refused, and opening with a time limit retries on the 0/30/90/... ms schedule.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "connection/d3xx_link.h"
#include "connection/ftdi/d3xx_library.h"
#include "connection_test_support.h"
#include "eventually.h"
#include "fake_ftdi.h"

namespace {

using namespace tarn;
using namespace tarn::testing;

const std::string kRefusal = "D3XX connections are only supported on Windows";

// open_with_timeout in a coroutine whose result can be carried by a future.
asio::awaitable<std::optional<tl::expected<D3xxConnection, ConnectionError>>> opened_within(
    std::string serial, std::chrono::milliseconds limit) {
  auto opening = D3xxConnection::open_with_timeout(std::move(serial), limit);
  auto result = co_await std::move(opening);
  co_return result;
}

TEST(D3xxRefusal, EveryAttemptIsRefusedOnTheRetrySchedule) {
  if (vendor_library_installed(d3xx::kLibraryName))
    GTEST_SKIP() << "a real libftd3xx.so is installed";
  auto& log = LogCapture::instance();
  ::setenv(d3xx::kFallbackVariable, kFakeD3xxWithoutCreate.c_str(), 1);
  ASSERT_TRUE(d3xx::ensure_d3xx_loaded().has_value());
  FakeControls fake(kFakeD3xxWithoutCreate);
  fake.set_devices("D3A|Listed but not openable");
  ASSERT_EQ(d3xx::device_info_list().value().size(), 1u);  // listing still works

  // Attempts start at 0, 30, 90, 180, 300, 450 and 630 ms; the call ends at the limit.
  struct Case {
    std::chrono::milliseconds limit;
    std::size_t attempts;
  };
  const Case cases[] = {{0ms, 1}, {100ms, 3}, {800ms, 7}};
  Runtime rt(2);
  for (const auto& c : cases) {
    const auto from = log.mark();
    const auto start = std::chrono::steady_clock::now();
    auto opened = *run_on(rt, opened_within("D3A", c.limit));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ConnectionError::ConnectionFailed);
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 500ms);
    // Every attempt's refusal and error record, then the call's own error record.
    EXPECT_TRUE(
        eventually([&] { return log.count("failed to connect", from) == c.attempts + 1; }, 2000ms))
        << c.limit.count() << " ms: " << log.count("failed to connect", from);
    EXPECT_EQ(log.count(kRefusal, from), c.attempts) << c.limit.count() << " ms";
  }
}

}  // namespace
