// The administrator shell end to end: this test binary is its own helper
// (main below dispatches the helper mode as the program's start-up does),
// started directly as root instead of through pkexec, whose consent prompt
// cannot be answered unattended.

#include "elevated/elevated.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "localterm/testing_env.hpp"
#include "session/session.hpp"
#include "elevated/frame.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::elevated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the frame format, the parsing of the helper's arguments, and the start and life of an
// administrator shell. Launchers supplies two kinds of helper: this binary started again as a real
// process, and a thread that connects with the token and then plays a scripted part. The tests
// that run the real helper code need root and are skipped without it, while the scripted ones run
// for any user. In the tests that use Launchers, it is declared before the stream, so the
// connection is gone before its threads are joined.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }

// The caller owns both ends and closes them itself.
std::pair<int, int> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Signal 0 only checks that the process exists. An ended child still counts as existing until it
// is reaped, so true means that the reaper has done its work too. The wait is about ten seconds at
// most: 1000 rounds of 10 ms.
bool processGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(FrameTest, LimitsAndSplitting) {
  auto [a, b] = socketPair();
  // A header announcing one byte over the limit is refused before its
  // payload is read.
  const unsigned char big[] = {frameOutput, 0x00, 0x10, 0x00, 0x01, 'a', 'b', 'c'};
  // The length bytes 00 10 00 01 are big-endian for 1048577, one more than 1 MiB.
  ASSERT_EQ(::write(a, big, sizeof big), static_cast<ssize_t>(sizeof big));
  auto f = readFrame(b);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "administrator shell: frame is too large");
  char rest[3];
  // The three bytes are still in the socket, which shows that only the five header bytes were
  // consumed.
  ASSERT_EQ(::recv(b, rest, 3, 0), 3);
  EXPECT_EQ(std::string(rest, 3), "abc");

  std::vector<std::byte> tooBig(kMaxFramePayload + 1);
  EXPECT_EQ(writeFrame(a, frameInput, tooBig).error().message(),
            "administrator shell: frame is too large");

  // A payload of exactly the limit goes through in one frame.
  std::vector<std::byte> max(kMaxFramePayload, std::byte{7});
  // The write needs a thread of its own: 1 MiB may not fit the socket buffers, and then it blocks
  // until readFrame below takes the data out.
  std::thread writer([&, fd = a] { EXPECT_TRUE(writeFrame(fd, frameInput, max)); });
  f = readFrame(b);
  writer.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, frameInput);
  EXPECT_EQ(f->payload, max);

  // An end inside a frame is not a clean end.
  const unsigned char cut[] = {frameOutput, 0, 0, 0, 9, 'x'};
  // The header promises nine bytes and one follows. Shutting down the write side then ends the
  // input in mid-frame, which must read differently from the plain EOF of a peer that leaves
  // between frames.
  ASSERT_EQ(::write(a, cut, sizeof cut), static_cast<ssize_t>(sizeof cut));
  ::shutdown(a, SHUT_WR);
  f = readFrame(b);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "unexpected EOF");
  ::close(a);
  ::close(b);
}

TEST(HelperArgsTest, Parse) {
  std::string dir = fs::temp_directory_path().string();
  std::string file = dir + "/helper-args-file";
  // The temporary stream is destroyed at the end of the statement, so the file exists and is
  // closed before any case names it.
  std::ofstream(file) << "x";
  const std::string good(64, 'a');
  struct Case {
    std::vector<std::string> args;
    // What the token reader returns for this case. 62 digits are too few, and 64 times g has the
    // right length but is not hexadecimal.
    std::string token;
    bool handled;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {{"--connect", "127.0.0.1:1"}, good, false, nullptr},
      {{"--cwd"}, good, false, nullptr},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9", "--cwd", dir, "--cols", "80",
        "--rows", "24"},
       good, true, nullptr},
      {{"--elevated-shell-helper", "--connect", "[::1]:9", "--cwd", dir, "--cols", "80", "--rows",
        "24"},
       good, true, nullptr},
      {{"--elevated-shell-helper", "--cwd"}, good, true, "administrator shell: missing value for --cwd"},
      {{"--elevated-shell-helper", "--connect", "10.0.0.1:9"}, good, true,
       "administrator shell: helper endpoint must be loopback"},
      {{"--elevated-shell-helper", "--connect", "localhost:9"}, good, true,
       "administrator shell: helper endpoint must be loopback"},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9"}, std::string(62, 'a'), true,
       "administrator shell: invalid helper token"},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9"}, std::string(64, 'g'), true,
       "administrator shell: invalid helper token"},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9", "--cols", "0"}, good, true,
       "administrator shell: invalid helper columns"},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9", "--cols", "80", "--rows", "x"}, good,
       true, "administrator shell: invalid helper rows"},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9", "--cols", "80", "--rows", "24",
        "--cwd", file},
       good, true, "administrator shell: path is not a directory"},
      {{"--elevated-shell-helper", "--connect", "127.0.0.1:9", "--cols", "80", "--rows", "24"},
       good, true, "administrator shell: directory is empty"},
  };
  for (const auto& c : cases) {
    // The token comes through a callback, so the cases need no real standard input.
    auto p = parseHelperRequest(c.args, [&] { return base::Result<std::string>(c.token); });
    EXPECT_EQ(p.handled, c.handled) << c.args.front();
    if (!c.handled) continue;
    if (c.err == nullptr) {
      ASSERT_TRUE(p.request) << p.request.error().message();
      EXPECT_EQ(p.request->cols, 80);
      // Two hexadecimal digits make one byte, so 64 digits give 32.
      EXPECT_EQ(p.request->token.size(), 32u);
    } else {
      ASSERT_FALSE(p.request) << c.err;
      EXPECT_EQ(p.request.error().message(), c.err);
    }
  }
  fs::remove(file);
}

// Launchers for the tests. `direct` starts this binary as the helper, as
// pkexec would once the user consented; the pids it started are kept.
struct Launchers {
  // Guards pids, which direct fills.
  std::mutex mu;
  std::vector<pid_t> pids;
  std::vector<std::thread> fakes;

  // Waits for each scripted helper to finish, so an act that waits for the connection to end needs
  // the parent to have let go of it by now. What an act refers to must outlive this object.
  ~Launchers() {
    for (auto& t : fakes) t.join();
  }

  Launcher direct() {
    return [this](const HelperLaunch& l) -> base::Result<pid_t> {
      // With an empty prefix the executable itself is the program to start, so this binary runs
      // and main sends it into the helper mode.
      auto pid = SpawnHelper({}, l);
      if (pid) {
        std::lock_guard lock(mu);
        pids.push_back(*pid);
      }
      return pid;
    };
  }

  // A helper in this process that proves the token and then does `act`
  // with the connection; no process to watch.
  Launcher fake(std::function<void(int fd)> act, bool rightToken = true) {
    return [this, act, rightToken](const HelperLaunch& l) -> base::Result<pid_t> {
      std::string host = "127.0.0.1";
      // Relies on the order of the launch arguments: the mode flag, --connect, then the endpoint.
      // The text after the last colon is the port.
      int port = std::stoi(l.args[2].substr(l.args[2].rfind(':') + 1));
      std::vector<std::uint8_t> token(32);
      for (std::size_t i = 0; i < 32; ++i) {
        // Turns the token's text back into bytes: byte 3 comes from the digits at positions 6 and
        // 7.
        token[i] = static_cast<std::uint8_t>(std::stoi(l.token.substr(2 * i, 2), nullptr, 16));
      }
      // Flips one bit, so 0xa5 becomes 0xa4. The length stays right and the comparison alone can
      // tell the tokens apart.
      if (!rightToken) token[0] ^= 1;
      // The launcher has to return before the parent starts to accept, so the exchange runs on a
      // thread. The parent is already listening, so an early connection waits in its queue. All
      // captures are copies, because the launch data may be gone by then.
      fakes.emplace_back([host, port, token, act] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          (void)writeAll(fd, std::as_bytes(std::span(token)));
          act(fd);
        }
        ::close(fd);
      });
      // Tells the parent that there is no process to watch, signal or reap.
      return 0;
    };
  }
};

ElevatedOptions withLauncher(Launcher l) {
  ElevatedOptions o;
  o.launcher = std::move(l);
  // Shorter than the default of 90 seconds, so a helper that never connects fails the test sooner.
  o.waitLimit = 20s;
  return o;
}

bool waitOutput(session::Session& s, std::string& seen, std::string_view needle,
                std::chrono::seconds patience = 15s) {
  // Output gathers in seen across calls and the search covers all of it, so a needle must be text
  // that has not appeared before. Each pop waits up to 200 ms, so the deadline can be passed by
  // about that much.
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (auto c = s.Output().PopFor(200ms)) seen.append(c->text());
  }
  return seen.find(needle) != std::string::npos;
}

TEST(ElevatedTest, RootShellEndToEnd) {
  // The helper is started without pkexec and so gets no more rights than the test itself has.
  if (!IsElevated()) GTEST_SKIP() << "needs root";
  // Neither the user's shell setting nor the user's search path reach the
  // root shell.
  localterm::testing::ScopedEnv shell("VELMORANE_LOCAL_SHELL", "/bin/false");
  localterm::testing::ScopedEnv path("PATH", "/tmp/user-bin:" + std::string(::getenv("PATH")));
  std::string dir = fs::temp_directory_path().string();
  Launchers launchers;
  auto stream = StartElevatedLocalShell(base::Context::Background(), dir, 80, 24,
                                        withLauncher(launchers.direct()));
  ASSERT_TRUE(stream) << stream.error().message();
  pid_t helper = launchers.pids.at(0);
  // The resize callback keeps its own reference to the stream, so the stream lives until both the
  // session and the local result let go of it.
  auto s = *session::OpenStream(base::Context::Background(), *stream, 80, 24,
                                [st = *stream](int c, int r) { return st->Resize(c, r); });
  std::string seen;
  // The terminal echoes the typed line too, but that has E$((1+1)) in it; E2 appears only once the
  // shell has worked out the sum.
  ASSERT_TRUE(s->Write("echo U=$(id -u) D=$(pwd) P=$PATH S=$0 E$((1+1))\r"));
  // Root's own profile may add to the search path; the user's must not be
  // in it. It runs first, as a login shell's does, and may be slow.
  ASSERT_TRUE(waitOutput(*s, seen, " E2", 90s)) << seen;
  EXPECT_THAT(seen, HasSubstr("U=0 D=" + dir + " P="));
  // The dash right after S= is the start of $0, the usual mark of a login shell.
  EXPECT_THAT(seen, HasSubstr("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin S=-"));
  EXPECT_THAT(seen, Not(HasSubstr("/tmp/user-bin")));

  ASSERT_TRUE(s->Resize(132, 43));
  ASSERT_TRUE(s->Write("stty size\r"));
  // stty prints rows before columns, so a resize to 132 by 43 reads 43 132, and swapped values
  // would show.
  EXPECT_TRUE(waitOutput(*s, seen, "43 132")) << seen;

  // The shell ends: the helper says so, the session ends, the helper exits.
  ASSERT_TRUE(s->Write("exit\r"));
  ASSERT_TRUE(s->Done().WaitFor(testsupport::kWaitLimit));
  EXPECT_TRUE(base::Is(*s->Err(), session::ErrRemoteClosed)) << s->Err()->message();
  (void)s->Close();
  s.reset();
  stream->reset();
  // Holds only after both references to the stream are dropped above: its destructor starts the
  // thread that reaps the helper.
  EXPECT_TRUE(processGone(helper));
}

TEST(ElevatedTest, CloseEndsTheHelperWithoutWaitingForIt) {
  if (!IsElevated()) GTEST_SKIP() << "needs root";
  Launchers launchers;
  // The blank folder also takes the start through the lookup of the home directory.
  auto stream = StartElevatedLocalShell(base::Context::Background(), "", 80, 24,
                                        withLauncher(launchers.direct()));
  ASSERT_TRUE(stream) << stream.error().message();
  pid_t helper = launchers.pids.at(0);
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    std::array<std::byte, 256> buf;
    // Runs until Read fails. Close comes from the other thread and may find this one blocked
    // inside Read.
    while ((*stream)->Read(buf)) {
    }
    readerDone = true;
  });
  ASSERT_TRUE((*stream)->Close());
  ASSERT_TRUE((*stream)->Close());  // again: the same result
  // Returns only if Close has ended the pending Read; otherwise the test hangs here.
  reader.join();
  EXPECT_TRUE(readerDone);
  // The descriptor is still open at this point, but the connection has been shut down for writing.
  EXPECT_FALSE((*stream)->Write(B("x")));
  stream->reset();
  EXPECT_TRUE(processGone(helper));
}

TEST(ElevatedTest, WrongTokenIsDroppedAndTheRealHelperStillConnects) {
  if (!IsElevated()) GTEST_SKIP() << "needs root";
  Launchers launchers;
  auto intruderThenHelper = [&](const HelperLaunch& l) -> base::Result<pid_t> {
    (void)launchers.fake([](int fd) {
      // The explicit length is needed because the text contains zero bytes; without it the string
      // would stop after the first byte. It is a header with type 1 and an empty payload.
      const std::string ready = std::string("\x01\0\0\0\0", 5);
      (void)writeAll(fd, B(ready));
    }, false)(l);
    // The real helper's id is returned and the intruder's result is discarded. Whichever connects
    // first, the outcome is the same: a wrong token is dropped, and the parent goes on accepting
    // with the time that is left.
    return launchers.direct()(l);
  };
  auto stream = StartElevatedLocalShell(base::Context::Background(), "/", 80, 24,
                                        withLauncher(intruderThenHelper));
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE((*stream)->Write(B("echo hello-$((6*7))\r")));
  std::string seen;
  std::array<std::byte, 512> buf;
  // The text may be split over several reads, so it is gathered before the search. The echoed
  // command has the sum in it and not 42, so it cannot match.
  while (seen.find("hello-42") == std::string::npos) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n) << n.error().message() << seen;
    seen.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(ElevatedTest, HandshakeOutcomes) {
  // Builds an act that sends one frame after the token. Type and payload are copied, since the act
  // runs later on another thread.
  auto frame = [](std::uint8_t type, std::string payload) {
    return [type, payload](int fd) {
      (void)writeFrame(fd, type, B(payload));
      // Hold the line until the parent is done with it.
      char c;
      (void)::recv(fd, &c, 1, 0);
    };
  };
  struct Case {
    const char* name;
    std::function<void(int)> act;
    // The whole message. A helper's own error text arrives without a prefix, while a connection
    // that ends right after the token is reported as a failed handshake with a plain EOF.
    std::string want;
  } cases[] = {
      {"helper error", frame(frameError, "local terminal: no supported shell found"),
       "local terminal: no supported shell found"},
      {"not ready", frame(frameOutput, "hi"), "administrator shell: invalid elevated helper response"},
      {"gone", [](int) {}, "administrator shell: elevated helper handshake: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that the case's thread is joined before the next begins. The parent
    // has closed the connection by then, which ends the act's recv.
    Launchers launchers;
    auto stream = StartElevatedLocalShell(base::Context::Background(), "/", 80, 24,
                                          withLauncher(launchers.fake(c.act)));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), c.want);
  }
}

TEST(ElevatedTest, NoHelper) {
  ElevatedOptions o;
  o.waitLimit = 300ms;
  // No process and no connection, so nothing but the time limit can end this wait.
  o.launcher = [](const HelperLaunch&) -> base::Result<pid_t> { return 0; };
  auto s = StartElevatedLocalShell(base::Context::Background(), "/", 80, 24, o);
  ASSERT_FALSE(s);
  // The port differs from run to run, so the text before and after it is checked separately.
  EXPECT_THAT(s.error().message(),
              StartsWith("administrator shell: wait for elevated helper: accept tcp 127.0.0.1:"));
  EXPECT_THAT(s.error().message(), HasSubstr(": i/o timeout"));

  // The consent prompt dismissed: pkexec ends with 126 before any helper.
  o.waitLimit = 20s;
  o.launcher = [](const HelperLaunch& l) {
    // The shell takes the executable and its arguments as parameters of the -c script, which
    // ignores them and ends with 126.
    static const std::string prefix[] = {"/bin/sh", "-c", "exit 126"};
    return SpawnHelper(prefix, l);
  };
  s = StartElevatedLocalShell(base::Context::Background(), "/", 80, 24, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "administrator shell: request elevation: the authentication dialog was dismissed");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  o.launcher = [cancel = cancel](const HelperLaunch&) -> base::Result<pid_t> {
    // Cancelled inside the launcher, before the parent has begun to wait; the wait must still
    // notice it.
    cancel();
    return 0;
  };
  s = StartElevatedLocalShell(ctx, "/", 80, 24, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context canceled");

  // Sizes are checked before the launcher is called. The launcher set above would still run if the
  // check came later.
  for (auto [cols, rows] : {std::pair{0, 24}, {80, -1}}) {
    s = StartElevatedLocalShell(base::Context::Background(), "/", cols, rows, o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("administrator shell: invalid size {}x{}", cols, rows));
  }
}

TEST(ElevatedTest, StreamFramingOverAFakeHelper) {
  // With the 30-byte buffer below, this frame comes out as 30, 30, 30 and 10 bytes, and next
  // follows as a read of its own.
  std::string big(100, 'o');
  // Carries the frames from the helper's thread to the test, and makes the test wait until they
  // are complete.
  std::promise<std::vector<Frame>> received;
  auto act = [&](int fd) {
    (void)writeFrame(fd, frameReady);
    (void)writeFrame(fd, frameOutput, B(big));
    (void)writeFrame(fd, frameOutput, B("next"));
    (void)writeFrame(fd, frameClose);
    std::vector<Frame> got;
    // Ends on the close frame or on a failed read; either way the promise is fulfilled, without
    // which the test would wait forever.
    for (;;) {
      auto f = readFrame(fd);
      if (!f) break;
      got.push_back(std::move(*f));
      if (got.back().type == frameClose) break;
    }
    received.set_value(std::move(got));
  };
  Launchers launchers;
  auto stream = StartElevatedLocalShell(base::Context::Background(), "/", 80, 24,
                                        withLauncher(launchers.fake(act)));
  ASSERT_TRUE(stream) << stream.error().message();
  auto& s = **stream;
  // A frame larger than the reader's buffer comes out over several reads,
  // before the next frame.
  std::string out;
  std::array<std::byte, 30> buf;
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), session::ErrEOF)) << n.error().message();
      break;
    }
    EXPECT_LE(*n, 30u);
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(out, big + "next");

  std::vector<std::byte> max(kMaxFramePayload, std::byte{'i'});
  ASSERT_TRUE(s.Write(max));
  std::vector<std::byte> over(kMaxFramePayload + 1);
  // Refused before anything is sent, as is the bad size after it, so neither appears among the
  // three frames counted below.
  EXPECT_EQ(s.Write(over).error().message(), "administrator shell: input frame is too large");
  EXPECT_EQ(s.Resize(0, 5).error().message(), "administrator shell: invalid size 0x5");
  // Values whose set bits lie in different bytes, so a wrong byte order or swapped fields would
  // show.
  ASSERT_TRUE(s.Resize(256, 65536));
  // The helper's loop ends on this close frame, so it has to come before the wait for the result.
  ASSERT_TRUE(s.Close());

  auto got = received.get_future().get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, frameInput);
  EXPECT_EQ(got[0].payload.size(), kMaxFramePayload);
  EXPECT_EQ(got[1].type, frameResize);
  // Columns first: 256 is 0, 0, 1, 0. Then rows: 65536 is 0, 1, 0, 0.
  const std::vector<std::byte> size = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
                                       std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0}};
  EXPECT_EQ(got[1].payload, size);
  EXPECT_EQ(got[2].type, frameClose);
}

TEST(ElevatedTest, CloseDoesNotWaitForABlockedWriter) {
  std::promise<void> release;
  // Shared because the act is stored in a std::function, which needs something it can copy, and a
  // plain future can only be moved.
  auto held = release.get_future().share();
  // A helper that is ready and then reads nothing, so input piles up until
  // the parent's writes block.
  auto act = [held](int fd) {
    (void)writeFrame(fd, frameReady);
    held.wait();
  };
  Launchers launchers;
  auto stream = StartElevatedLocalShell(base::Context::Background(), "/", 80, 24,
                                        withLauncher(launchers.fake(act)));
  ASSERT_TRUE(stream) << stream.error().message();
  std::atomic<bool> writerEnded{false};
  std::thread writer([&] {
    std::vector<std::byte> chunk(kMaxFramePayload);
    // Up to 64 frames of 1 MiB, meant to be more than the socket buffers take. The loop ends early
    // when Close makes a write fail.
    for (int i = 0; i < 64; ++i) {
      if (!(*stream)->Write(chunk)) break;
    }
    writerEnded = true;
  });
  // Let the writer fill the socket buffers and block inside a frame.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(writerEnded) << "64 MiB went into a peer that reads nothing";
  (void)(*stream)->Close();
  // The writer holds the write lock while blocked, so Close has to give up on its last frame and
  // shut the connection down; that is what ends the write.
  writer.join();
  EXPECT_TRUE(writerEnded);
  // Released after the join, so the helper's leaving cannot be what ended the writer. It must come
  // before Launchers is destroyed, which waits for the helper's thread.
  release.set_value();
}

// The parent here is the test; the helper runs in this process.
TEST(ElevatedTest, HelperRefusesBadControlFrames) {
  if (!IsElevated()) GTEST_SKIP() << "needs root";
  struct Case {
    // The frame the test sends after a good handshake. A resize payload is eight bytes, so seven
    // must be refused, and output is a type that travels from helper to parent only.
    std::uint8_t type;
    std::string payload;
    const char* want;
  } cases[] = {
      {frameResize, std::string(7, '\0'), "administrator shell: invalid resize frame"},
      {frameOutput, "x", "administrator shell: invalid control frame"},
  };
  for (const auto& c : cases) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // Filled in directly, so argument parsing and the reading of a token from standard input play
    // no part here.
    HelperRequest req;
    req.host = "127.0.0.1";
    req.port = ntohs(a.sin_port);
    req.connect = "127.0.0.1:" + std::to_string(req.port);
    req.token.assign(32, 5);
    req.cwd = "/";
    req.cols = 80;
    req.rows = 24;
    base::Status result;
    // The helper runs until its connection or shell ends, so it needs its own thread while this
    // one plays the parent.
    std::thread helper([&] { result = runElevatedShellHelper(base::Context::Background(), req); });
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::array<std::byte, 32> token;
    // The helper sends its token first and the ready frame second, so they have to be read in that
    // order.
    ASSERT_TRUE(readFull(conn, token));
    auto ready = readFrame(conn);
    ASSERT_TRUE(ready && ready->type == frameReady);
    ASSERT_TRUE(writeFrame(conn, c.type, B(c.payload)));
    // The result is written on the helper's thread and may be read only after this join.
    helper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
    ::close(conn);
    ::close(listener);
  }
}

}  // namespace
}  // namespace velmorane::elevated

// The program's start-up asks first whether it is the helper; so does this
// test binary, which the launcher above starts as the helper.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Comes before the test framework is set up, so a process started as the helper never parses
  // test flags or runs tests. In an ordinary run the arguments lack the helper flag and the call
  // reports not handled.
  auto helper = velmorane::elevated::RunElevatedShellHelper(
      velmorane::base::Context::Background(), args);
  if (helper.handled) {
    if (!helper.status) {
      velmorane::base::Logf("velmorane elevated shell helper: {}", helper.status.error().message());
      return 1;
    }
    return 0;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
