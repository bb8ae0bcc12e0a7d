// Which paths a serial link may open: terminal devices whose path, as given or resolved,
// matches the allow-list; everything else is refused before it is opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "connection/serial_allow_list.h"

namespace {

using namespace tarn;

class Pseudoterminal {
 public:
  Pseudoterminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    path_ = ::ptsname(master_);
  }
  ~Pseudoterminal() { ::close(master_); }
  const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

TEST(SerialAllowList, OnlyTerminalDevicesOnTheListOpen) {
  Pseudoterminal pty;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-allow-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "notes";
  std::ofstream(file) << "typed input\n";
  const auto link = dir / "board";
  std::filesystem::create_symlink(pty.path(), link);
  ::unsetenv(kSerialPortsVariable);

  struct Case {
    std::string path;
    std::vector<std::string> extra;
    const char* refusal;  // a fragment of the reason, or nullptr when allowed
  };
  const Case cases[] = {
      // Another user's terminal: a pseudo-terminal is refused unless added.
      {pty.path(), {}, "is not in the serial port allow-list (/dev/ttyS*, /dev/ttyUSB*"},
      {pty.path(), {"/dev/pts/*"}, nullptr},
      // A link is followed: its target may match, or the name it is reached by.
      {link.string(), {"/dev/pts/*"}, nullptr},
      {link.string(), {}, "is not in the serial port allow-list"},
      // On the list but no serial port: a plain file, a character device that is no terminal.
      {file.string(), {dir.string() + "/*"}, "is not a serial port (not a character device)"},
      {"/dev/null", {"/dev/null"}, "is not a serial port (not a terminal)"},
      {"/etc/hostname", {}, "is not in the serial port allow-list"},
      // Not there: allowed here, the open then says why it fails.
      {"/dev/ttyUSB97", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = check_serial_port(c.path, c.extra);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
      EXPECT_EQ(checked.error().rfind(c.path, 0), 0u) << "the reason names the path";
    }
  }

  // The environment adds colon-separated patterns, read at each check.
  ::setenv(kSerialPortsVariable, "/nowhere/*:/dev/pts/*", 1);
  EXPECT_TRUE(check_serial_port(pty.path(), {}));
  ::unsetenv(kSerialPortsVariable);
  EXPECT_FALSE(check_serial_port(pty.path(), {}));
  std::filesystem::remove_all(dir);
}

}  // namespace
