/*
 * Runs Acquire against real locks, sockets and child processes in a random temporary folder. An
 * flock belongs to the opened file and not to the process, so one process can play both the holder
 * and the later start. The tests about a foreign peer fork a child that gives up root, and are
 * skipped without root. Handlers and log sinks run on the holder's thread, so what they record is
 * guarded by a mutex.
 */
#include "platform/single_instance.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "base/random.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmorane-si-" + base::RandomHex(8).value());
    fs::create_directories(root_);
    // Not created here, so that Acquire has to make it with the right permissions.
    dir_ = root_ / "run";
  }
  void TearDown() override {
    // A test's sink refers to locals of that test, so it must not stay installed for the next one.
    base::SetLogSink(nullptr);
    fs::remove_all(root_);
  }

  // Records hand-overs and lets a test wait for the next one.
  struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondInstanceData> got;
    // The handler keeps a pointer to this object, so declare Received before the lock: the lock is
    // then destroyed first and its thread has ended.
    SingleInstance::Handler handler() {
      return [this](const SecondInstanceData& d) {
        std::lock_guard lock(mu);
        got.push_back(d);
        cv.notify_all();
      };
    }
    // `n` is the total since the start, so a hand-over that came before the call counts too.
    bool waitFor(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return got.size() >= n; });
    }
  };

  fs::path root_, dir_;
};

TEST_F(SingleInstanceTest, LaterStartHandsItsArgumentsToTheHolder) {
  Received received;
  auto first = SingleInstance::Acquire("id-1", {{}, "/"}, received.handler(), dir_).value();
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(first.handedOver);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // A space, a non-ASCII letter and an empty last argument are the fields that a careless encoding
  // would split, change or lose.
  SecondInstanceData mine{{"--local-shell", "--cwd", "Ordner mit Ümlaut", ""}, "/home/u/work"};
  auto second = SingleInstance::Acquire("id-1", mine, nullptr, dir_).value();
  EXPECT_TRUE(second.handedOver);
  EXPECT_FALSE(second.lock);
  // `handedOver` tells only that the message was read; serve calls the handler after that, so the
  // test has to wait.
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(received.got[0].args, mine.args);
  EXPECT_EQ(received.got[0].workingDir, mine.workingDir);

  // Another id is another instance.
  auto other = SingleInstance::Acquire("id-2", {{}, "/"}, nullptr, dir_).value();
  EXPECT_TRUE(other.lock);
}

// Leaving the inner block joins the thread, unlinks the socket and frees the lock. The third start
// then shows that the new holder also listens, and does not merely hold the lock.
TEST_F(SingleInstanceTest, LockIsFreeAgainWhenTheHolderEnds) {
  {
    auto first = SingleInstance::Acquire("id", {{}, "/"}, nullptr, dir_).value();
    ASSERT_TRUE(first.lock);
  }
  Received received;
  auto again = SingleInstance::Acquire("id", {{}, "/"}, received.handler(), dir_).value();
  ASSERT_TRUE(again.lock);
  ASSERT_TRUE(SingleInstance::Acquire("id", {{"x"}, "/"}, nullptr, dir_).value().handedOver);
  EXPECT_TRUE(received.waitFor(1));
}

TEST_F(SingleInstanceTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a folder of another user";
  fs::create_directories(dir_);
  // Root could use the folder in spite of its owner, so what refuses here is the comparison of the
  // owner with our own uid.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  auto refused = SingleInstance::Acquire("id", {{}, "/"}, nullptr, dir_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::HasSubstr("is not a folder of this user"));
}

// The checks on the peer's uid only matter when a folder was opened to
// others by mistake; open it on purpose to see them hold.
TEST_F(SingleInstanceTest, IgnoresAHandOverFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::mutex logMu;
  std::vector<std::string> logs;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logs.emplace_back(line);
  });
  Received received;
  auto first = SingleInstance::Acquire("id", {{}, "/"}, received.handler(), dir_).value();
  ASSERT_TRUE(first.lock);
  fs::path sock = dir_ / "id.sock";
  ::chmod(dir_.c_str(), 0711);
  ::chmod(sock.c_str(), 0777);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the child may no longer change it. Each child
    // leaves through _exit, which skips the fixture's clean-up and the test framework's.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The holder may hang up before the message is sent; that is the
    // refusal this test expects, not a failure of the child.
    const char msg[] = "/tmp\0--local-shell";
    (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    // Ends when the holder hangs up or the read fails, and either counts as success. Exit codes 2
    // and 3 mean the child did not get as far as a connection.
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  testsupport::WaitUntil([&] {
    std::lock_guard lock(logMu);
    return !logs.empty();
  });
  std::lock_guard lock(logMu);
  EXPECT_THAT(logs, testing::Contains(testing::HasSubstr("refused a hand-over from another user")));
  // acceptOne returns before the refused client joins the list, so no byte of its message is read.
  EXPECT_TRUE(received.got.empty());
}

TEST_F(SingleInstanceTest, RefusesASocketServedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0700);
  // Hold the lock as the running instance would, then let another user
  // answer on the socket path.
  int lockFd = ::open((dir_ / "id.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // Acquire opens the lock file anew, so this flock blocks it although both are in the same
  // process.
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  ::chmod(dir_.c_str(), 0777);
  fs::path sock = dir_ / "id.sock";
  // The child writes a byte once its socket listens and is opened up, so Acquire meets that socket
  // and not an absent path.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
    ::chmod(sock.c_str(), 0777);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    // The connection succeeds from the listen queue alone; accepting and reading keeps the child a
    // plausible receiver, so the uid is what the refusal rests on.
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    while (conn >= 0 && ::read(conn, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Our own folder check would refuse the opened folder first; tighten it
  // back so the peer check is what decides.
  ::chmod(dir_.c_str(), 0700);
  auto refused = SingleInstance::Acquire("id", {{"--local-shell"}, "/"}, nullptr, dir_);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(lockFd);
  // Checked after the child is gone and the lock closed, because a failed ASSERT leaves the test
  // at once and would skip that clean-up.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::HasSubstr("served by another user"));
}

}  // namespace
}  // namespace velmorane::platform
