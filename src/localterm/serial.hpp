#pragma once
// Serial lines (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*) as raw byte
// streams, set up with termios.

#include <termios.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/stream.hpp"

namespace velmorane::localterm {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OnePointFive, Two };

struct SerialMode {
  int baudRate = 115200;
  int dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
};

// "none" (or empty), "odd", "even", "mark", "space"; trimmed, any case.
[[nodiscard]] base::Result<Parity> ParseParity(std::string_view text);
// "1"/"one", "1.5"/"onepointfive", "2"/"two" (or empty for 1).
[[nodiscard]] base::Result<StopBits> ParseStopBits(std::string_view text);

// The serial ports present, as device paths, sorted; empty when none.
[[nodiscard]] base::Result<std::vector<std::string>> SerialPorts();

// Turns `t` into the raw mode of `mode`; settings that termios cannot
// express fail with an error that says which.
[[nodiscard]] base::Status MakeSerialTermios(termios& t, const SerialMode& mode);

// Opens `name` (a device path, or a name under /dev) in raw mode with
// `mode`. Settings this system cannot give a line fail with an error that
// says which.
[[nodiscard]] base::Result<std::shared_ptr<session::ByteStream>> OpenSerialPort(
    std::string_view name, const SerialMode& mode);

// What the serial dialog sends: zero baud rate and data bits mean 115200
// and 8.
struct SerialRequest {
  std::string port;
  int baudRate = 0;
  int dataBits = 0;
  std::string parity;
  std::string stopBits;
  int cols = 0;
  int rows = 0;
};

// Validates a request and opens its port, with the texts the terminal
// dialogs show.
[[nodiscard]] base::Result<std::shared_ptr<session::ByteStream>> OpenSerial(
    const SerialRequest& req);

}  // namespace velmorane::localterm
