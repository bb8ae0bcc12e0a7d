// Device listing: serial ports found in a tty class tree, the concatenation of the three
// partial listings with no vendor library loaded, and the JSON form of the entries.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "connection/device_list.h"
#include "connection/ftdi/d2xx_library.h"
#include "connection/ftdi/d3xx_library.h"
#include "log_capture.h"
#include "server/endpoints/connection_replies.h"

namespace {

using namespace tarn;
using tarn::testing::LogCapture;
namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class TempTree {
 public:
  TempTree() {
    root_ = fs::temp_directory_path() /
            ("tarn-device-list-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

void touch(const fs::path& file) { std::ofstream(file).put('\n'); }

std::vector<std::string> ports(const std::vector<DeviceListEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const auto* serial = std::get_if<SerialDeviceEntry>(&entry);
    EXPECT_NE(serial, nullptr) << boost::json::serialize(tarn::write_reply(entry));
    if (serial != nullptr) out.push_back(serial->port);
  }
  return out;
}

// The shape of sysfs: the class directory holds links to the tty directories under
// devices/, and a tty that belongs to hardware has a `device` link inside its directory.
struct TtyClass {
  fs::path sys;
  fs::path dev;

  explicit TtyClass(const fs::path& root) : sys(root / "class" / "tty"), dev(root / "dev") {
    fs::create_directories(sys);
    fs::create_directories(dev);
    fs::create_directories(root / "devices" / "hardware");
  }

  // `hardware`: whether the tty has a device link; `node`: whether /dev holds its node.
  void add(const std::string& name, bool hardware, bool node) {
    const fs::path target = sys.parent_path().parent_path() / "devices" / "tty" / name;
    fs::create_directories(target);
    fs::create_directory_symlink(target, sys / name);
    if (hardware) {
      fs::create_directory_symlink(sys.parent_path().parent_path() / "devices" / "hardware",
                                   target / "device");
    }
    if (node) touch(dev / name);
  }
};

TEST(SerialDeviceListing, ListsHardwareTtysWithANodeInNameOrder) {
  TempTree tree;
  TtyClass tty(tree.root());
  tty.add("ttyUSB0", /*hardware=*/true, /*node=*/true);
  tty.add("tty0", false, true);  // a virtual terminal
  tty.add("ttyS1", true, true);
  tty.add("ttyACM3", true, false);  // its node was removed
  tty.add("ptmx", false, false);
  tty.add("ttyACM0", true, true);

  auto listed = list_serial_devices(tty.sys.string(), tty.dev.string());
  ASSERT_TRUE(listed) << message(listed.error());
  EXPECT_EQ(ports(*listed),
            (std::vector<std::string>{(tty.dev / "ttyACM0").string(), (tty.dev / "ttyS1").string(),
                                      (tty.dev / "ttyUSB0").string()}));
}

TEST(SerialDeviceListing, AnEmptyClassIsAnEmptyListAndAMissingOneFails) {
  TempTree tree;
  TtyClass tty(tree.root());
  auto& log = LogCapture::instance();

  const auto before_empty = log.mark();
  auto empty = list_serial_devices(tty.sys.string(), tty.dev.string());
  ASSERT_TRUE(empty) << message(empty.error());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(log.wait_for("ERROR", before_empty, std::chrono::milliseconds(100)));

  const auto from = log.mark();
  auto missing = list_serial_devices((tree.root() / "no-such-class").string(), tty.dev.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ConnectionError::ListingFailed);
  ASSERT_TRUE(log.wait_for("ERROR list_serial_devices: ", from));
  EXPECT_EQ(
      log.count("ERROR list_serial_devices: tarnserve::connection: error=failed to list devices",
                from),
      1u);
}

TEST(DeviceListing, WithoutVendorLibrariesListsSerialPortsAndLogsEachFailedPart) {
  // This process never loads a vendor library (the server host does, at creation).
  ASSERT_FALSE(d2xx::is_d2xx_loaded());
  ASSERT_FALSE(d3xx::is_d3xx_loaded());
  auto& log = LogCapture::instance();
  const auto from = log.mark();

  auto listed = list_devices();
  ASSERT_TRUE(listed) << message(listed.error());
  auto serial = list_serial_devices();
  ASSERT_TRUE(serial);
  EXPECT_EQ(ports(*listed), ports(*serial));

  ASSERT_TRUE(log.wait_for("ERROR list_d3xx_devices: ", from));
  for (const char* part : {"list_d2xx_devices", "list_d3xx_devices"}) {
    EXPECT_EQ(log.count(std::string("ERROR ") + part +
                            ": tarnserve::connection: error=failed to list devices",
                        from),
              1u)
        << part;
  }
  EXPECT_EQ(log.count("ERROR list_serial_devices: ", from), 0u);
}

TEST(DeviceListEntryJson, OneKeyNamingTheKindWithFieldsInOrder) {
  struct Case {
    DeviceListEntry entry;
    std::string json;
  };
  const std::vector<Case> cases = {
      {SerialDeviceEntry{"/dev/ttyUSB0"}, R"({"Serial":{"port":"/dev/ttyUSB0"}})"},
      {D2xxDeviceEntry{"FT1", std::nullopt, 2, "Board A"},
       R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":2,"description":"Board A"}})"},
      {D3xxDeviceEntry{"FT6", "FT601 32-bit"},
       R"({"D3xx":{"serial_number":"FT6","description":"FT601 32-bit"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(tarn::write_reply(c.entry)), c.json);
  }
}

}  // namespace
