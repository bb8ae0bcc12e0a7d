// The D2XX loader and call layer against the simulated library.
#include "connection/ftdi/d2xx_library.h"

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ftdi.h"

namespace {

using namespace tarn::d2xx;
using tarn::testing::FakeControls;
using tarn::testing::kFakeD2xx;
namespace ftdi = tarn::ftdi;

// Checks how the D2XX library is found and loaded, and how each call behaves before and after. The
// first test opens separate library copies and looks only at the load result. The second walks the
// process-wide load through its stages: calls refused, a failed load, a load through the fallback
// variable, then calls against simulated devices. Those stages depend on their order, because a
// successful load is not undone.
TEST(D2xxLibrary, LoadsOnlyALibraryWithEveryEntryPoint) {
  struct Case {
    std::string file;
    tl::expected<void, LoadError> expected;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/libftd2xx.so", tl::unexpected(LoadError::NotFound)},
      {"libz.so.1", tl::unexpected(LoadError::MissingSymbol)},
      // The D3XX stand-in shares some names but lacks FT_OpenEx and the serial settings.
      {tarn::testing::kFakeD3xx, tl::unexpected(LoadError::MissingSymbol)},
      {kFakeD2xx, {}},
  };
  // Whether the open succeeded is compared first, and the error is read only when there is one. A
  // missing file and a file lacking entry points must give different errors.
  for (const auto& c : cases) {
    auto lib = ftdi::LibraryCopy<EntryPoints>::open(c.file, kEntryPoints);
    ASSERT_EQ(lib.has_value(), c.expected.has_value()) << c.file;
    if (!lib) {
      EXPECT_EQ(lib.error(), c.expected.error()) << c.file;
    }
  }
}

// The process-wide load can only happen once, so its stages run in order in one test.
TEST(D2xxLibrary, ProcessWideLoadGatesEveryCallAndPassesArgumentsThrough) {
  if (tarn::testing::vendor_library_installed(kLibraryName)) {
    GTEST_SKIP() << "a real libftd2xx.so is installed";
  }
  std::uint8_t byte = 7;
  auto* some_handle = reinterpret_cast<Handle>(&byte);
  ASSERT_FALSE(is_d2xx_loaded());
  EXPECT_EQ(device_list().error(), CallError::NotLoaded);
  EXPECT_EQ(open_by_serial("A").error(), CallError::NotLoaded);
  EXPECT_EQ(set_data_characteristics_8n1(some_handle).error(), CallError::NotLoaded);
  EXPECT_EQ(set_baud_rate(some_handle, 9600).error(), CallError::NotLoaded);
  EXPECT_EQ(set_timeouts(some_handle, 1, 1).error(), CallError::NotLoaded);
  EXPECT_EQ(set_flow_control(some_handle, true).error(), CallError::NotLoaded);
  EXPECT_EQ(purge(some_handle, kPurgeRx).error(), CallError::NotLoaded);
  EXPECT_EQ(read(some_handle, {&byte, 1}).error(), CallError::NotLoaded);
  EXPECT_EQ(write(some_handle, std::span<const std::uint8_t>(&byte, 1)).error(),
            CallError::NotLoaded);
  EXPECT_EQ(description(some_handle).error(), CallError::NotLoaded);
  EXPECT_EQ(close_device(some_handle).error(), CallError::NotLoaded);

  ::unsetenv(kFallbackVariable);
  EXPECT_EQ(ensure_d2xx_loaded().error(), LoadError::NotFound);
  ::setenv(kFallbackVariable, kFakeD2xx.c_str(), 1);
  ASSERT_TRUE(ensure_d2xx_loaded().has_value());
  ::unsetenv(kFallbackVariable);

  FakeControls fake(kFakeD2xx);
  fake.set_devices("FT1|Board one;!FT2|Busy;FT3|Board three");
  auto handle = open_by_serial("FT1");
  ASSERT_TRUE(handle.has_value());
  // Open here, open elsewhere or absent: the library's status is told.
  EXPECT_EQ(open_by_serial("FT1").error(), CallError::DeviceNotOpened);
  EXPECT_EQ(open_by_serial("FT2").error(), CallError::DeviceNotOpened);
  EXPECT_EQ(open_by_serial("NONE").error(), CallError::DeviceNotFound);

  // A device open anywhere keeps its place in the list, without texts.
  auto list = device_list();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].serial_number, "");
  EXPECT_EQ((*list)[1].description, "");
  EXPECT_EQ((*list)[2].serial_number, "FT3");
  EXPECT_EQ((*list)[2].description, "Board three");

  // The simulated device refuses arguments a real one would: these reach it as written.
  EXPECT_TRUE(set_data_characteristics_8n1(*handle).has_value());
  EXPECT_TRUE(set_flow_control(*handle, true).has_value());
  EXPECT_TRUE(set_flow_control(*handle, false).has_value());
  EXPECT_TRUE(purge(*handle, kPurgeRx).has_value());
  EXPECT_TRUE(purge(*handle, kPurgeTx).has_value());
  EXPECT_EQ(description(*handle).value(), "Board one");
  ASSERT_TRUE(set_timeouts(*handle, 10, 10).has_value());
  const std::vector<std::uint8_t> sent = {9, 8, 7};
  EXPECT_EQ(write(*handle, sent).value(), 3u);
  std::vector<std::uint8_t> got(8);
  EXPECT_EQ(read(*handle, got).value(), 3u);  // at the read limit, with what arrived
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 3), sent);

  fake.fail("FT_SetBaudRate", 1);
  EXPECT_EQ(set_baud_rate(*handle, 115200).error(), CallError::Device);
  EXPECT_TRUE(set_baud_rate(*handle, 115200).has_value());
  ASSERT_TRUE(close_device(*handle).has_value());
  EXPECT_EQ(close_device(*handle).error(), CallError::Device);
}

}  // namespace
