// The D3XX loader and call layer against the simulated library.
#include "connection/ftdi/d3xx_library.h"

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ftdi.h"

namespace {

using namespace tarn::d3xx;
using tarn::testing::FakeControls;
using tarn::testing::kFakeD3xx;
using tarn::testing::kFakeD3xxWithoutCreate;
namespace ftdi = tarn::ftdi;

TEST(D3xxLibrary, OpenFailsCleanlyForMissingOrForeignLibraries) {
  struct Case {
    std::string file;
    LoadError expected;
  };
  const std::vector<Case> cases = {
      {"", LoadError::NotFound},
      {"/nonexistent/libftd3xx.so", LoadError::NotFound},
      // A file that exists but is no shared object.
      {std::string(TARN_SOURCE_DIR) + "/CMakeLists.txt", LoadError::NotFound},
      // A real shared object that is not the D3XX library.
      {"libz.so.1", LoadError::MissingSymbol},
  };
  for (const auto& c : cases) {
    auto lib = ftdi::LibraryCopy<EntryPoints>::open(c.file, kEntryPoints);
    ASSERT_FALSE(lib.has_value()) << c.file;
    EXPECT_EQ(lib.error(), c.expected) << c.file;
    EXPECT_STRNE(ftdi::message(lib.error()), "unknown vendor library load error");
  }
}

// Every field of the table, by the order of kEntryPoints.
std::vector<const void*> fields(const EntryPoints& e) {
  return {reinterpret_cast<const void*>(e.create_device_info_list),
          reinterpret_cast<const void*>(e.get_device_info_list),
          reinterpret_cast<const void*>(e.get_device_info_detail),
          reinterpret_cast<const void*>(e.create),
          reinterpret_cast<const void*>(e.write_pipe_ex),
          reinterpret_cast<const void*>(e.read_pipe_ex),
          reinterpret_cast<const void*>(e.set_pipe_timeout),
          reinterpret_cast<const void*>(e.abort_pipe),
          reinterpret_cast<const void*>(e.close)};
}

TEST(D3xxLibrary, FakesResolveEveryEntryPointAndTheOpenCallIsOptional) {
  for (const std::string& file : {kFakeD3xx, kFakeD3xxWithoutCreate}) {
    auto lib = ftdi::LibraryCopy<EntryPoints>::open(file, kEntryPoints);
    ASSERT_TRUE(lib.has_value()) << file;
    const auto all = fields(lib->table());
    ASSERT_EQ(all.size(), kEntryPoints.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool expected = file == kFakeD3xx || std::string(kEntryPoints[i].name) != "FT_Create";
      EXPECT_EQ(all[i] != nullptr, expected) << file << " " << kEntryPoints[i].name;
    }
  }
}

TEST(D3xxLibrary, FieldTextStopsAtNulOrFieldEnd) {
  char full[4] = {'a', 'b', 'c', 'd'};
  char shorter[4] = {'x', '\0', 'y', 'z'};
  EXPECT_EQ(ftdi::field_text(full, sizeof full), "abcd");
  EXPECT_EQ(ftdi::field_text(shorter, sizeof shorter), "x");
}

// The process-wide load can only happen once, so its stages run in order in one test.
TEST(D3xxLibrary, ProcessWideLoadHappensOnceAndGatesEveryCall) {
  if (tarn::testing::vendor_library_installed(kLibraryName)) {
    GTEST_SKIP() << "a real libftd3xx.so is installed";
  }
  std::uint8_t byte = 7;
  auto* some_handle = reinterpret_cast<Handle>(&byte);

  // Not loaded: every call fails like a device error.
  ASSERT_FALSE(is_d3xx_loaded());
  EXPECT_EQ(loaded_entry_points(), nullptr);
  EXPECT_FALSE(can_open_by_serial());
  EXPECT_EQ(device_info_list().error(), CallError::NotLoaded);
  EXPECT_EQ(device_info_detail(0).error(), CallError::NotLoaded);
  EXPECT_EQ(create_by_serial("A").error(), CallError::NotLoaded);
  EXPECT_EQ(write_pipe(some_handle, kWritePipe, {&byte, 1}).error(), CallError::NotLoaded);
  EXPECT_EQ(read_pipe(some_handle, kReadPipe, {&byte, 1}).error(), CallError::NotLoaded);
  EXPECT_EQ(set_pipe_timeout(some_handle, kReadPipe, 10).error(), CallError::NotLoaded);
  EXPECT_EQ(abort_pipe(some_handle, kReadPipe).error(), CallError::NotLoaded);
  EXPECT_EQ(close_device(some_handle).error(), CallError::NotLoaded);

  // Neither the soname nor a fallback: a clean failure that can be retried.
  ::unsetenv(kFallbackVariable);
  EXPECT_EQ(ensure_d3xx_loaded().error(), LoadError::NotFound);
  ::setenv(kFallbackVariable, "/nonexistent/fallback.so", 1);
  EXPECT_EQ(ensure_d3xx_loaded().error(), LoadError::NotFound);
  EXPECT_FALSE(is_d3xx_loaded());

  // The fallback copy loads.
  ::setenv(kFallbackVariable, kFakeD3xx.c_str(), 1);
  ASSERT_TRUE(ensure_d3xx_loaded().has_value());
  ASSERT_TRUE(is_d3xx_loaded());
  EXPECT_TRUE(can_open_by_serial());
  const EntryPoints* first = loaded_entry_points();
  ASSERT_NE(first, nullptr);

  FakeControls fake(kFakeD3xx);
  fake.set_devices("SN-1|Bridge one;!SN-2|Busy;SN-3|");
  auto handle = create_by_serial("SN-1");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(create_by_serial("SN-1").error(), CallError::DeviceNotOpened);  // one open per device
  EXPECT_EQ(create_by_serial("SN-2").error(), CallError::DeviceNotOpened);  // open elsewhere
  EXPECT_EQ(create_by_serial("SN-9").error(), CallError::DeviceNotFound);   // absent

  // Devices open anywhere are listed without texts; the list record holds our handle.
  auto list = device_info_list();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(ftdi::field_text((*list)[0].serial_number, 16), "");
  EXPECT_EQ((*list)[0].handle, *handle);
  EXPECT_EQ(ftdi::field_text((*list)[1].serial_number, 16), "");
  EXPECT_EQ((*list)[1].flags & 1u, 1u);
  EXPECT_EQ(ftdi::field_text((*list)[2].serial_number, 16), "SN-3");
  auto detail = device_info_detail(0);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->description, "Bridge one");
  EXPECT_EQ(device_info_detail(3).error(), CallError::Device);

  // Bytes reach the library intact (the device is a loopback); failures are device errors.
  ASSERT_TRUE(set_pipe_timeout(*handle, kReadPipe, 20).has_value());
  const std::vector<std::uint8_t> sent = {1, 2, 3, 4, 5};
  EXPECT_EQ(write_pipe(*handle, kWritePipe, sent).value(), sent.size());
  std::vector<std::uint8_t> got(3);
  EXPECT_EQ(read_pipe(*handle, kReadPipe, got).value(), 3u);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_pipe(*handle, kWritePipe, got).error(), CallError::Device);
  EXPECT_TRUE(abort_pipe(*handle, kReadPipe).has_value());
  // A transfer on a handle the library does not know says so: a reader treats it as gone.
  EXPECT_EQ(write_pipe(some_handle, kWritePipe, sent).error(), CallError::InvalidHandle);
  ASSERT_TRUE(close_device(*handle).has_value());
  EXPECT_EQ(close_device(*handle).error(), CallError::Device);
  EXPECT_TRUE(create_by_serial("SN-1").has_value());  // closed, so free again

  // Loaded once: later attempts succeed without loading anything again.
  ::setenv(kFallbackVariable, "/nonexistent/fallback.so", 1);
  EXPECT_TRUE(ensure_d3xx_loaded().has_value());
  EXPECT_EQ(loaded_entry_points(), first);
  ::unsetenv(kFallbackVariable);
}

}  // namespace
