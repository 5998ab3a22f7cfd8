/*
 * Opens a Linux serial device as a byte stream and lists the devices that are present. A request
 * enters at OpenSerial, which fills in defaults and parses the textual settings; OpenSerialPort
 * then opens the descriptor, and applyMode reads the current termios, has MakeSerialTermios
 * rewrite it and writes it back. Failures travel back as returned errors, and a descriptor that
 * was already open is closed first. Nothing is remembered between calls.
 */
#include "localterm/serial.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.hpp"
#include "session/fdstream.hpp"
#include "localterm/pty.hpp"

namespace velmorane::localterm {

using base::Error;
using base::Fail;

namespace {

// Takes the error number as an argument, so that the caller reads errno before the formatting here
// can change it.
Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

struct Speed {
  int baud;
  speed_t code;
};

// The rate must match a row exactly: 115200 gives B115200, while 12345 is in no row and is refused
// instead of being rounded to a neighbour.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

// On failure `t` may already be partly rewritten, so the caller must throw it away; applyMode does
// so by returning before tcsetattr.
base::Status MakeSerialTermios(termios& t, const SerialMode& mode) {
  ::cfmakeraw(&t);
  // CLOCAL ignores the modem control lines, so a cable without carrier still works; CREAD turns
  // the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // The switches below only set bits, so old ones must go first. CS5 is zero on Linux: added to
  // the CS8 that cfmakeraw leaves, it would still mean eight bits.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  switch (mode.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return Fail(base::Errorf("serial: unsupported data bits {}", mode.dataBits));
  }
  // CMSPAR makes the parity bit constant, and PARODD then selects its value: set for mark (1),
  // clear for space (0).
  switch (mode.parity) {
    case Parity::None: break;
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
  }
  switch (mode.stopBits) {
    case StopBits::One: break;
    case StopBits::Two: t.c_cflag |= CSTOPB; break;
    // termios has one stop bit or two; the line cannot be asked for 1.5.
    case StopBits::OnePointFive: return Fail("serial: 1.5 stop bits are not supported on Linux");
  }
  auto speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                            [&](const Speed& s) { return s.baud == mode.baudRate; });
  if (speed == std::end(kSpeeds)) {
    return Fail(base::Errorf("serial: baud rate {} is not supported on Linux", mode.baudRate));
  }
  ::cfsetispeed(&t, speed->code);
  ::cfsetospeed(&t, speed->code);
  // A read is satisfied by one byte and no timer runs. With VMIN at zero, an idle line could
  // return zero bytes, which looks like the end of the stream.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return base::Ok();
}

namespace {

base::Status applyMode(int fd, const SerialMode& mode) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail(sysError("serial: read line settings", errno));
  if (auto st = MakeSerialTermios(t, mode); !st) return st;
  // TCSANOW changes the line at once, without waiting for pending output to drain.
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail(sysError("serial: apply line settings", errno));
  return base::Ok();
}

bool isSerialName(std::string_view n) {
  return n.starts_with("ttyS") || n.starts_with("ttyUSB") || n.starts_with("ttyACM");
}

// The kernel keeps ttyS entries for every legacy port it might have; only
// those with a UART behind them are real.
bool hasUart(const std::string& dev) {
  // O_NONBLOCK keeps the probe from waiting for carrier, and O_NOCTTY keeps the port from becoming
  // the controlling terminal. A port that cannot be opened counts as having no UART.
  int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct ss{};
  bool ok = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<Parity> ParseParity(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty() || t == "none") return Parity::None;
  if (t == "odd") return Parity::Odd;
  if (t == "even") return Parity::Even;
  if (t == "mark") return Parity::Mark;
  if (t == "space") return Parity::Space;
  // Quotes the text as it was given, not the trimmed form, so stray spaces show in the message.
  return Fail(base::Errorf("serial: unsupported parity {}", base::Quote(text)));
}

base::Result<StopBits> ParseStopBits(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty() || t == "1" || t == "one") return StopBits::One;
  // Accepted as text here; MakeSerialTermios refuses it later, once the device is open.
  if (t == "1.5" || t == "onepointfive") return StopBits::OnePointFive;
  if (t == "2" || t == "two") return StopBits::Two;
  return Fail(base::Errorf("serial: unsupported stop bits {}", base::Quote(text)));
}

base::Result<std::vector<std::string>> SerialPorts() {
  std::vector<std::string> ports;
  DIR* dir = ::opendir("/sys/class/tty");
  if (dir == nullptr) {
    // A system without this folder has no ports to list, which is an empty result and not an
    // error.
    if (errno == ENOENT) return ports;
    return Fail(sysError("read /sys/class/tty", errno));
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!isSerialName(name)) continue;
    struct stat st{};
    // Only ports with a device behind them; virtual consoles have none.
    if (::stat(("/sys/class/tty/" + name + "/device").c_str(), &st) != 0) continue;
    std::string dev = "/dev/" + name;
    // Only ttyS names are probed by opening them; for USB and ACM ports the device entry is proof
    // enough.
    if (name.starts_with("ttyS") && !hasUart(dev)) continue;
    ports.push_back(dev);
  }
  ::closedir(dir);
  // readdir promises no order. The sort goes by bytes, so ttyS10 comes before ttyS2.
  std::sort(ports.begin(), ports.end());
  return ports;
}

base::Result<std::shared_ptr<session::ByteStream>> OpenSerialPort(std::string_view name,
                                                                  const SerialMode& mode) {
  std::string path(name);
  if (!path.starts_with("/")) path = "/dev/" + path;
  // Not waiting for carrier on open; reads block through poll instead.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", errno));
  // Tested before the settings, so that /dev/null or a plain file gets a clear message instead of
  // a termios error.
  if (::isatty(fd) == 0) {
    ::close(fd);
    return Fail("serial: not a serial port");
  }
  if (auto st = applyMode(fd, mode); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  // Read and written by the loop that serves its view, as local terminals
  // are, or by the session's threads; Close wakes a thread blocked in it.
  return std::make_shared<session::FdStream>(
      fd, session::FdStream::Options{.closed = ErrStreamClosed, .socket = false, .pollable = true});
}

base::Result<std::shared_ptr<session::ByteStream>> OpenSerial(const SerialRequest& req) {
  std::string port(base::TrimSpace(req.port));
  if (port.empty()) return Fail("serial: port is required");
  SerialMode mode;
  // Only zero stands for the default; a negative rate is kept and refused by the check below.
  mode.baudRate = req.baudRate == 0 ? 115200 : req.baudRate;
  mode.dataBits = req.dataBits == 0 ? 8 : req.dataBits;
  // Checked before anything is opened, so a request refused here touches no device.
  if (mode.baudRate <= 0 || mode.dataBits < 5 || mode.dataBits > 8 || req.cols <= 0 ||
      req.rows <= 0) {
    return Fail("serial: invalid mode or terminal size");
  }
  auto parity = ParseParity(req.parity);
  if (!parity) return Fail(parity.error());
  mode.parity = *parity;
  auto stop = ParseStopBits(req.stopBits);
  if (!stop) return Fail(stop.error());
  mode.stopBits = *stop;
  auto s = OpenSerialPort(port, mode);
  if (!s) return Fail(base::Wrapf(s.error(), "open serial port {}: {}", port, s.error().message()));
  return s;
}

}  // namespace velmorane::localterm
