/*
 * Stamps each message with local time, ends it with one newline if it has none, and hands it to
 * the sink or to standard error, one line at a time under sinkMu.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace velmorane::base {
namespace {

std::mutex sinkMu;
std::function<void(std::string_view)>& sink() {
  // Never destroyed, so code that logs during static destruction still finds it.
  static auto* s = new std::function<void(std::string_view)>();
  return *s;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(len + text.size() + 1);
  line.append(stamp, len).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(sinkMu);
  if (sink()) {
    // Runs with sinkMu held, so a sink must not call LogLine or SetLogSink itself.
    sink()(line);
  } else {
    // One write per line keeps lines from several threads whole.
    writeAll(STDERR_FILENO, line);
  }
}

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace velmorane::base
