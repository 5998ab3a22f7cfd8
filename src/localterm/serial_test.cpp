// Serial lines against a socat pseudo-terminal pair standing in for a
// cable between two ports.

#include "localterm/serial.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace velmorane::localterm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own socat process joining two pseudo-terminals, reachable through the links
// a and b in a fresh temporary folder. What is written to one end is read at the other.
class SocatPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "serial-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    dir_ = ::mkdtemp(tmpl.data());
    a_ = dir_ + "/a";
    b_ = dir_ + "/b";
    std::vector<std::string> args = {"socat", "pty,raw,echo=0,link=" + a_,
                                     "pty,raw,echo=0,link=" + b_};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
    // the null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ), 0);
    // The spawn returns before socat has made its links, so a test that opened them at once could
    // find nothing there.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(a_) && fs::exists(b_); }))
        << "socat made no pseudo-terminals";
  }
  void TearDown() override {
    // The check matters because kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Overwrites the port and size of `req` and leaves the rest, so by default the line runs at
  // 115200 with 8 data bits. A failed open is recorded but does not stop the test; callers must
  // check for null.
  static std::shared_ptr<session::ByteStream> open(const std::string& path,
                                                   SerialRequest req = {}) {
    req.port = path;
    req.cols = 80;
    req.rows = 24;
    auto s = OpenSerial(req);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  // One Read may deliver only part of what was sent, so this collects until at least `n` bytes are
  // there. A failed Read ends it early, and the short result then fails the comparison.
  static std::string readN(session::ByteStream& s, std::size_t n) {
    std::string out;
    std::array<std::byte, 512> buf;
    while (out.size() < n) {
      auto r = s.Read(buf);
      if (!r) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    return out;
  }

  // Terminal settings belong to the device and not to a descriptor, so a second descriptor sees
  // what the stream under test has applied.
  static termios settingsOf(const std::string& path) {
    termios t{};
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    return t;
  }

  pid_t pid_ = -1;
  std::string dir_, a_, b_;
};

TEST_F(SocatPair, EightBitDataBothWays) {
  auto a = open(a_);
  auto b = open(b_);
  ASSERT_TRUE(a && b);
  // Every byte value is sent, so anything short of raw mode shows: 0x0d could be translated, 0x11
  // and 0x13 taken as flow control, or the top bit stripped.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
  ASSERT_TRUE(a->Write(std::as_bytes(std::span(all))));
  EXPECT_EQ(readN(*b, 256), all);
  // Reversed, so that an echo of the first transfer cannot pass for the answer.
  std::string back(all.rbegin(), all.rend());
  ASSERT_TRUE(b->Write(std::as_bytes(std::span(back))));
  EXPECT_EQ(readN(*a, 256), back);
}

TEST(SerialTest, FramingSettings) {
  // The texts vary in case and padding, which runs the parsers as well: " EVEN" must come out as
  // PARENB alone.
  struct Case {
    int dataBits;
    const char *parity, *stopBits;
    tcflag_t size, parityFlags, stop;
  } cases[] = {
      {8, "", "", CS8, 0, 0},
      {7, " EVEN", " two ", CS7, PARENB, CSTOPB},
      {5, "odd", "1", CS5, PARENB | PARODD, 0},
      {6, "Mark", "one", CS6, PARENB | PARODD | CMSPAR, 0},
      {8, "space", "2", CS8, PARENB | CMSPAR, CSTOPB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parity);
    SerialMode mode;
    mode.dataBits = c.dataBits;
    mode.parity = *ParseParity(c.parity);
    mode.stopBits = *ParseStopBits(c.stopBits);
    termios t{};
    // Start from everything set, so that stale bits would show.
    t.c_cflag = ~tcflag_t{0};
    t.c_lflag = ~tcflag_t{0};
    ASSERT_TRUE(MakeSerialTermios(t, mode));
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
    EXPECT_EQ(t.c_cflag & CSTOPB, c.stop);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
}

// A pseudo-terminal keeps the speed and the raw mode it is given (its
// driver overrides the character framing, which the table above covers).
TEST_F(SocatPair, SpeedAndRawModeReachTheLine) {
  struct Case {
    int baud;
    speed_t speed;
  } cases[] = {{0, B115200}, {9600, B9600}, {57600, B57600}, {4000000, B4000000}};
  // The same port is opened again with a different speed each round, so a setting left from the
  // round before cannot pass. Zero must give the default, B115200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    SerialRequest req;
    req.baudRate = c.baud;
    auto s = open(a_, req);
    ASSERT_TRUE(s);
    termios t = settingsOf(a_);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "not raw";
  }
}

// If Close did not wake the reader, the join below would never return and the test would hang.
TEST_F(SocatPair, CloseWakesABlockedReader) {
  auto a = open(a_);
  ASSERT_TRUE(a);
  std::thread reader([&] {
    std::array<std::byte, 16> buf;
    EXPECT_FALSE(a->Read(buf));
  });
  // Gives the reader time to block in Read. A reader that is late must still see its Read fail.
  std::this_thread::sleep_for(50ms);
  (void)a->Close();
  reader.join();
}

TEST_F(SocatPair, LineGoneEndsTheStream) {
  auto a = open(a_);
  ASSERT_TRUE(a);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The process has been reaped and its id may be reused, so TearDown must not signal it.
  pid_ = -1;
  std::array<std::byte, 16> buf;
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
}

// The rows also fix the order of the checks. /dev/x need not exist, as those requests fail before
// any open; /dev/null does open, and is refused as no terminal before its 1.5 stop bits are looked
// at.
TEST(SerialTest, RequestRefusals) {
  struct Case {
    SerialRequest req;
    const char* want;
  } cases[] = {
      {{" ", 0, 0, "", "", 80, 24}, "serial: port is required"},
      {{"/dev/x", -1, 0, "", "", 80, 24}, "serial: invalid mode or terminal size"},
      {{"/dev/x", 0, 9, "", "", 80, 24}, "serial: invalid mode or terminal size"},
      {{"/dev/x", 0, 4, "", "", 80, 24}, "serial: invalid mode or terminal size"},
      {{"/dev/x", 0, 0, "", "", 0, 24}, "serial: invalid mode or terminal size"},
      {{"/dev/x", 0, 0, " e", "", 80, 24}, "serial: unsupported parity \" e\""},
      {{"/dev/x", 0, 0, "", "3", 80, 24}, "serial: unsupported stop bits \"3\""},
      {{" /dev/null ", 0, 0, "", "1.5", 80, 24},
       "open serial port /dev/null: serial: not a serial port"},
  };
  for (const auto& c : cases) {
    auto s = OpenSerial(c.req);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// Calls OpenSerial directly, because the fixture's open would record the expected failure as a
// test error.
TEST_F(SocatPair, SettingsLinuxCannotGiveFailClearly) {
  SerialRequest req;
  req.port = a_;
  req.cols = 80;
  req.rows = 24;
  req.stopBits = "onepointfive";
  auto s = OpenSerial(req);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "open serial port " + a_ + ": serial: 1.5 stop bits are not supported on Linux");
  // The stop bits must be valid again here: they are checked before the speed and would hide its
  // error.
  req.stopBits = "";
  req.baudRate = 12345;
  s = OpenSerial(req);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "open serial port " + a_ + ": serial: baud rate 12345 is not supported on Linux");
}

// An empty list passes too, so the test needs no serial hardware.
TEST(SerialTest, PortListHasOnlySerialDevices) {
  auto ports = SerialPorts();
  ASSERT_TRUE(ports) << ports.error().message();
  for (const auto& p : *ports) {
    EXPECT_TRUE(p.starts_with("/dev/ttyS") || p.starts_with("/dev/ttyUSB") ||
                p.starts_with("/dev/ttyACM"))
        << p;
  }
}

}  // namespace
}  // namespace velmorane::localterm
