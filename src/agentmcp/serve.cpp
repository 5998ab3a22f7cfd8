/*
 * Runs the request loop between two stdio streams: read a line, decode it, have it handled, write
 * and flush the answer, read on. It is all done in the calling thread, so a slow tool call holds
 * back the lines after it and answers keep the order of the requests. Undecodable lines and tool
 * failures do not stop the loop; an overlong line, a stream error or an exception ends it with a
 * failed Status.
 */
#include "agentmcp/serve.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include "agentmcp/protocol.hpp"

namespace velmorane::agentmcp {

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Reads the next line into `line` without its line feed and the carriage
// return before it. False at the end of the input; a last line without a
// line feed still counts.
base::Result<bool> readLine(std::FILE* in, std::string& line) {
  line.clear();
  bool any = false;
  bool tooLong = false;
  int readErr = 0;
  flockfile(in);
  for (;;) {
    int c = getc_unlocked(in);
    if (c == EOF) {
      // Saved at once, since later calls may change errno.
      if (ferror_unlocked(in)) readErr = errno;
      break;
    }
    // Set by a line feed too, so an empty line is not taken for the end of the input.
    any = true;
    if (c == '\n') break;
    // Tested before appending: 1048576 bytes followed by a line feed pass, one byte more fails. A
    // carriage return counts.
    if (line.size() >= kMaxLineBytes) {
      tooLong = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  funlockfile(in);
  if (tooLong) return base::Fail(base::Errorf("read input: line longer than {} bytes", kMaxLineBytes));
  if (readErr != 0) return base::Fail("read input: " + errnoText(readErr));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

base::Status writeLine(std::FILE* out, const std::string& line) {
  // Without the flush the answer could sit in the buffer while the agent waits for it.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fputc('\n', out) == EOF ||
      std::fflush(out) != 0) {
    return base::Fail("write output: " + errnoText(errno));
  }
  return base::Ok();
}

}  // namespace

base::Status Serve(const base::Context& ctx, std::FILE* in, std::FILE* out, const std::string& toolURL,
                   const std::string& token, const HTTPClient* client) {
  try {
    std::string line;
    line.reserve(kFirstLineBuffer);
    for (;;) {
      auto more = readLine(in, line);
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Ok();
      auto req = decodeRequest(line);
      if (!req) continue;
      auto resp = handle(ctx, toolURL, token, client, *req);
      if (!resp) continue;
      if (auto st = writeLine(out, encodeResponse(*resp)); !st) return st;
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("internal error: {}", e.what()));
  }
}

base::Status Serve(const base::Context& ctx, std::FILE* in, std::FILE* out, const std::string& toolURL,
                   const std::string& token) {
  return Serve(ctx, in, out, toolURL, token, nullptr);
}

}  // namespace velmorane::agentmcp
