#include "connection/ftdi/d3xx_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tarn::d3xx;
namespace ftdi = tarn::ftdi;

const std::string kFake = std::string(TARN_FAKES_DIR) + "/fake_ftd3xx.so";

bool vendor_library_installed() {
  void* h = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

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

TEST(D3xxLibrary, FakeResolvesEveryEntryPointWithMatchingSignatures) {
  auto lib = ftdi::LibraryCopy<EntryPoints>::open(kFake, kEntryPoints);
  ASSERT_TRUE(lib.has_value()) << ::dlerror();
  const EntryPoints& e = lib->table();
  const std::array<const void*, 8> all = {
      reinterpret_cast<const void*>(e.create_device_info_list),
      reinterpret_cast<const void*>(e.get_device_info_list),
      reinterpret_cast<const void*>(e.get_device_info_detail),
      reinterpret_cast<const void*>(e.write_pipe_ex),
      reinterpret_cast<const void*>(e.read_pipe_ex),
      reinterpret_cast<const void*>(e.set_pipe_timeout),
      reinterpret_cast<const void*>(e.abort_pipe),
      reinterpret_cast<const void*>(e.close)};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_NE(all[i], nullptr) << i;
  }

  ::setenv("TARN_FAKE_D3XX_DEVICES", "A1|First board;B2|Second", 1);
  std::uint32_t count = 0;
  ASSERT_EQ(e.create_device_info_list(&count), ftdi::kOk);
  ASSERT_EQ(count, 2u);
  std::vector<DeviceRecord> records(count);
  ASSERT_EQ(e.get_device_info_list(records.data(), &count), ftdi::kOk);
  EXPECT_EQ(ftdi::field_text(records[1].serial_number, 16), "B2");
  EXPECT_EQ(ftdi::field_text(records[1].description, 32), "Second");
  EXPECT_EQ(records[1].handle, nullptr);
  ::unsetenv("TARN_FAKE_D3XX_DEVICES");
}

TEST(D3xxLibrary, FieldTextStopsAtNulOrFieldEnd) {
  char full[4] = {'a', 'b', 'c', 'd'};
  char shorter[4] = {'x', '\0', 'y', 'z'};
  EXPECT_EQ(ftdi::field_text(full, sizeof full), "abcd");
  EXPECT_EQ(ftdi::field_text(shorter, sizeof shorter), "x");
}

// The process-wide load can only happen once, so its stages run in order in one test.
TEST(D3xxLibrary, ProcessWideLoadHappensOnceAndGatesEveryCall) {
  if (vendor_library_installed()) GTEST_SKIP() << "a real libftd3xx.so is installed";
  std::uint8_t byte = 7;
  auto* some_handle = reinterpret_cast<Handle>(&byte);

  // Not loaded: every call fails like a device error.
  ASSERT_FALSE(is_d3xx_loaded());
  EXPECT_EQ(loaded_entry_points(), nullptr);
  EXPECT_EQ(device_info_list().error(), CallError::NotLoaded);
  EXPECT_EQ(device_info_detail(0).error(), CallError::NotLoaded);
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
  ::setenv(kFallbackVariable, kFake.c_str(), 1);
  ASSERT_TRUE(ensure_d3xx_loaded().has_value());
  ASSERT_TRUE(is_d3xx_loaded());
  const EntryPoints* first = loaded_entry_points();
  ASSERT_NE(first, nullptr);

  ::setenv("TARN_FAKE_D3XX_DEVICES", "SN-1|Bridge one;SN-2|Bridge two;SN-3|", 1);
  auto list = device_info_list();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(ftdi::field_text((*list)[0].serial_number, 16), "SN-1");
  EXPECT_EQ(ftdi::field_text((*list)[2].description, 32), "");
  auto detail = device_info_detail(1);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->serial_number, "SN-2");
  EXPECT_EQ(detail->description, "Bridge two");
  EXPECT_EQ(device_info_detail(3).error(), CallError::Device);
  ::unsetenv("TARN_FAKE_D3XX_DEVICES");
  auto empty = device_info_list();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Library failures come back as device errors; the arguments reach the library intact.
  EXPECT_EQ(write_pipe(nullptr, kWritePipe, {&byte, 1}).error(), CallError::Device);
  EXPECT_EQ(close_device(nullptr).error(), CallError::Device);
  const std::vector<std::uint8_t> sent = {1, 2, 3, 4, 5};
  EXPECT_EQ(write_pipe(some_handle, kWritePipe, sent).value(), sent.size());
  std::vector<std::uint8_t> got(3);
  EXPECT_EQ(read_pipe(some_handle, kReadPipe, got).value(), 3u);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(set_pipe_timeout(some_handle, kReadPipe, 100).has_value());
  EXPECT_TRUE(abort_pipe(some_handle, kReadPipe).has_value());

  // Loaded once: later attempts succeed without loading anything again.
  ::setenv(kFallbackVariable, "/nonexistent/fallback.so", 1);
  EXPECT_TRUE(ensure_d3xx_loaded().has_value());
  EXPECT_EQ(loaded_entry_points(), first);
  ::unsetenv(kFallbackVariable);
}

}  // namespace
