// SSH terminals against OpenSSH's own client, in the same run and to the
// same servers (three sshd instances on 127.0.0.2 to 127.0.0.4):
//  - time from Connect to the first byte the view receives (the prompt),
//    beside `ssh -tt` from its start to its first output byte, directly and
//    through two jump hosts;
//  - keystroke to echo through an SSH terminal and its view, beside the
//    same keystroke through `ssh -tt` to the same server, both running the
//    same program behind a raw terminal that echoes; the two take turns;
//  - bulk output: `cat` of a large file through an SSH terminal to a
//    WebSocket client, beside `ssh -tt host cat FILE > /dev/null`: speed
//    and CPU per MB, on a quiet machine and with a CPU hog on every core
//    but one.
// Usage (as root, so that the test user exists):
//   ssh_bench [megabytes, default 200] [runs, default 10] [bulk rounds, default 3]
//             [only: connect, echo or bulk]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/random.hpp"
#include "bench/keyecho.hpp"
#include "bridge/app.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/services.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "dataplane/wsserver.hpp"
#include "session/manager.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace bridge = velmorane::bridge;
namespace dataplane = velmorane::dataplane;
namespace base = velmorane::base;
namespace ts = velmorane::testsupport;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ssh_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpuOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}
double selfCPU() { return cpuOf(RUSAGE_SELF); }
// Children that have been waited for: OpenSSH's client after each run.
double childCPU() { return cpuOf(RUSAGE_CHILDREN); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Registry final : public bridge::SessionRegistry {
 public:
  explicit Registry(std::shared_ptr<velmorane::session::Manager> m) : mgr_(std::move(m)) {}
  int ActiveLen() override { return mgr_->ActiveLen(); }
  void CloseAll() override { mgr_->CloseAll(); }

 private:
  std::shared_ptr<velmorane::session::Manager> mgr_;
};

// Attaches to a terminal as the page does; reads until `enough` bytes came
// or the socket ends. Returns {time of first byte, time of end, bytes}.
struct ViewResult {
  Clock::time_point first;
  Clock::time_point end;
  std::size_t bytes = 0;
};
ViewResult view(const bridge::ConnectResponse& r, std::size_t enough) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  auto port = static_cast<std::uint16_t>(std::stoi(r.WSURL.substr(r.WSURL.rfind(':') + 1)));
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, "app://main"); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/attach?token=" + r.Token);
  ViewResult out;
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) break;
    if (out.bytes == 0) out.first = Clock::now();
    out.bytes += buf.size();
    buf.consume(buf.size());
    if (out.bytes >= enough) break;
  }
  out.end = Clock::now();
  return out;
}

// Runs OpenSSH's client; {time to first output byte, time to end, bytes}.
ViewResult runSSH(const std::vector<std::string>& args, std::size_t enough) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) die("pipe");
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "ssh", &fa, nullptr, argv.data(), environ) != 0) die("spawn ssh");
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  ViewResult out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (out.bytes == 0) out.first = Clock::now();
    out.bytes += static_cast<std::size_t>(n);
    if (out.bytes >= enough) break;
  }
  out.end = Clock::now();
  ::kill(pid, SIGTERM);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  out.first = out.first == Clock::time_point{} ? out.end : out.first;
  // Measured from the start of the process.
  out.end = Clock::time_point(out.end - start);
  out.first = Clock::time_point(out.first - start);
  return out;
}

// The program behind both terminals: a raw terminal that echoes, and a
// program that takes the keys. It says READY once set up; the line that
// types it (into the shell of our terminal) reads RE''ADY, so that only
// the program's own word counts.
constexpr const char* kEchoProgram = "stty raw echo; printf '%s\\n' RE''ADY; exec cat >/dev/null";

// Reads from `read` (whatever it returns, appended) until READY came.
template <typename Read>
void awaitReady(Read read) {
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    seen += read();
    if (seen.size() > (1 << 20)) die("the echo program did not start");
  }
}

// Keystrokes through our SSH terminal and its view on the data plane.
class OursEcho final : public benchecho::EchoRig {
 public:
  OursEcho(bridge::App& app, bridge::ConnectRequest req) : app_(app) {
    req.StartupCommand = kEchoProgram;
    auto r = app.ssh().Connect(req);
    if (!r) die("connect: " + r.error().message());
    id_ = r->SessionID;
    auto port = static_cast<std::uint16_t>(std::stoi(r->WSURL.substr(r->WSURL.rfind(':') + 1)));
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "app://main"); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/attach?token=" + r->Token);
    ws_.binary(true);
    awaitReady([&] {
      buf_.consume(buf_.size());
      ws_.read(buf_);
      auto d = buf_.cdata();
      return std::string(static_cast<const char*>(d.data()), d.size());
    });
  }
  ~OursEcho() override {
    beast::error_code ec;
    ws_.next_layer().close(ec);
    (void)app_.terminals().Disconnect(id_);
  }
  double Once() override { return keys_.Once(ws_, buf_); }

 private:
  bridge::App& app_;
  std::string id_;
  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buf_;
  benchecho::KeyEcho keys_;
};

// The same keystrokes through OpenSSH's client: into its standard input,
// back from its standard output.
class SshEcho final : public benchecho::EchoRig {
 public:
  explicit SshEcho(std::vector<std::string> args) {
    args.push_back(kEchoProgram);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "ssh", &fa, nullptr, argv.data(), environ) != 0) die("spawn ssh");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    awaitReady([&] { return readSome(); });
  }
  ~SshEcho() override {
    ::close(in_);
    ::kill(pid_, SIGTERM);
    ::close(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  double Once() override {
    const char key = benchecho::KeyCount::kKey;
    auto t0 = Clock::now();
    if (::write(in_, &key, 1) != 1) die("write to ssh");
    keys_.Sent();
    while (keys_.Waiting()) keys_.Got(readSome());
    return benchecho::Micros(t0);
  }

 private:
  std::string readSome() {
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) die("ssh ended");
    return std::string(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  benchecho::KeyCount keys_;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  int runs = argc > 2 ? std::stoi(argv[2]) : 10;
  int bulkRuns = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  if (!ts::EnsureTestUser()) die("the test user is missing: run as root or run scripts/setup");
  const std::string user = ts::kTestUser;

  fs::path dir = fs::temp_directory_path() / ("ssh-bench-" + base::RandomHex(6).value());
  fs::create_directories(dir / "data");
  auto key = ts::GenerateKey(dir, "id_bench");
  std::string pub = ts::ReadText(key.string() + ".pub");
  // Quiet servers: the first byte is the prompt.
  ts::SshdOptions opts{.authorizedKeys = {pub}, .extraConfig = "PrintMotd no\nPrintLastLog no\n"};
  std::vector<std::unique_ptr<ts::Sshd>> servers;
  for (int i = 0; i < 3; ++i) {
    opts.host = "127.0.0." + std::to_string(i + 2);
    servers.push_back(std::make_unique<ts::Sshd>(dir / ("sshd" + std::to_string(i)), opts));
    if (!servers.back()->Running()) die("sshd did not start: " + servers.back()->Log());
  }
  {
    std::ofstream kh(dir / "data" / "known_hosts");
    for (auto& s : servers) kh << s->KnownHostsLine();
  }
  std::ofstream(dir / "ssh_config") << "Host *\n  IdentityFile " << key.string() << "\n  IdentitiesOnly yes\n"
                                    << "  UserKnownHostsFile " << (dir / "data" / "known_hosts").string()
                                    << "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n";

  // The file to print: text, so that the terminal passes it as it is.
  fs::path bulk = dir / "bulk.txt";
  {
    std::string line(99, 'x');
    line.push_back('\n');
    std::ofstream out(bulk);
    for (std::size_t i = 0; i < megabytes * 1024 * 1024 / line.size(); ++i) out << line;
  }
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  std::size_t bulkSize = fs::file_size(bulk);

  ::setenv("VELMORANE_DATA_DIR", (dir / "data").c_str(), 1);
  auto mgr = std::make_shared<velmorane::session::Manager>(50);
  auto ws = std::make_shared<dataplane::WSServer>(mgr);
  ws->SetPageOrigin("app://main");
  bridge::Services services;
  services.mgr = mgr;
  services.ws = ws;
  services.sessions = std::make_shared<Registry>(mgr);
  services.dataPlane = ws;
  auto app = std::make_unique<bridge::App>(std::move(services), (dir / "data").string());
  app->Startup(base::Context::Background());

  auto request = [&](int jumps) {
    bridge::ConnectRequest r;
    auto& target = *servers[static_cast<std::size_t>(jumps)];
    r.Host = target.Host();
    r.Port = target.Port();
    r.User = user;
    r.PrivateKeyPath = key.string();
    r.Cols = 120;
    r.Rows = 40;
    for (int i = 0; i < jumps; ++i) {
      bridge::ConnectRequest j;
      j.Host = servers[static_cast<std::size_t>(i)]->Host();
      j.Port = servers[static_cast<std::size_t>(i)]->Port();
      j.User = user;
      j.PrivateKeyPath = key.string();
      r.jumps.push_back(j);
    }
    return r;
  };
  auto sshArgs = [&](int jumps, bool tty) {
    auto& target = *servers[static_cast<std::size_t>(jumps)];
    std::vector<std::string> a{"ssh", "-F", (dir / "ssh_config").string(), "-p", std::to_string(target.Port())};
    if (tty) a.push_back("-tt");
    if (jumps > 0) {
      std::string j;
      for (int i = 0; i < jumps; ++i) {
        if (!j.empty()) j += ",";
        j += user + "@" + servers[static_cast<std::size_t>(i)]->Address();
      }
      a.push_back("-J");
      a.push_back(j);
    }
    a.push_back(user + "@" + target.Host());
    return a;
  };

  if (only.empty() || only == "connect") std::printf("connect to first prompt byte, median of %d runs\n", runs);
  for (int jumps : {0, 2}) {
    if (!only.empty() && only != "connect") break;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      auto r = app->ssh().Connect(request(jumps));
      if (!r) die("connect: " + r.error().message());
      auto v = view(*r, 1);
      ours.push_back(ms(v.first - start));
      (void)app->terminals().Disconnect(r->SessionID);
      auto o = runSSH(sshArgs(jumps, true), 1);
      theirs.push_back(ms(o.first.time_since_epoch()));
    }
    double a = median(ours), b = median(theirs);
    std::printf("  %d jumps: velmorane %.1f ms, ssh %.1f ms, ratio %.2f\n", jumps, a, b, a / b);
  }

  if (only.empty() || only == "echo") {
    constexpr int kKeys = 5000;
    OursEcho ours(*app, request(0));
    SshEcho theirs(sshArgs(0, true));
    auto r = benchecho::TakeTurns({&ours, &theirs}, kKeys);
    // Goals: p50 within 40 us of `ssh -tt`, p99 within 1.5 times it.
    std::printf("keystroke to echo (%d keys each, in turns): ssh -tt p50 %.1f us p99 %.1f us\n", kKeys, r[1].p50,
                r[1].p99);
    std::printf("  velmorane SSH terminal: p50 %.1f us p99 %.1f us; to ssh -tt: p50 %+.1f us (goal <= +40),"
                " p99 %.2f x (goal <= 1.5)\n",
                r[0].p50, r[0].p99, r[0].p50 - r[1].p50, r[0].p99 / r[1].p99);
  }
  // Each round runs the terminal and `ssh -tt` back to back, so a change in
  // the machine's load lands on both; medians of the rounds. CPU is the
  // whole process's (the terminal road and the view reading it) against
  // OpenSSH's client plus the same pipe reading here.
  auto bulkRounds = [&](const char* label) {
    std::vector<double> ratios, oursRate, ttyRate, oursCpu, ttyCpu;
    for (int round = 0; round < bulkRuns; ++round) {
      auto r = request(0);
      r.StartupCommand = "exec cat " + bulk.string();
      const double cpu0 = selfCPU();
      auto start = Clock::now();
      auto c = app->ssh().Connect(r);
      if (!c) die("connect: " + c.error().message());
      auto v = view(*c, bulkSize);
      double oursS = std::chrono::duration<double>(v.end - start).count();
      const double oursC = selfCPU() - cpu0;
      (void)app->terminals().Disconnect(c->SessionID);
      auto ttyArgs = sshArgs(0, true);
      ttyArgs.push_back("cat " + bulk.string());
      const double tcpu0 = selfCPU() + childCPU();
      auto t = runSSH(ttyArgs, bulkSize);
      const double ttyC = selfCPU() + childCPU() - tcpu0;
      double ttyS = std::chrono::duration<double>(t.end.time_since_epoch()).count();
      const double mb = static_cast<double>(bulkSize) / 1e6;
      oursRate.push_back(static_cast<double>(v.bytes) / oursS / 1e6);
      ttyRate.push_back(static_cast<double>(t.bytes) / ttyS / 1e6);
      ratios.push_back(ttyS / oursS);
      oursCpu.push_back(oursC / mb * 1000);
      ttyCpu.push_back(ttyC / mb * 1000);
    }
    std::printf("bulk output of %zu MB, %s, median of %d rounds\n", megabytes, label, bulkRuns);
    std::printf("  velmorane terminal to WebSocket: %.0f MB/s, %.1f CPU ms per MB\n", median(oursRate),
                median(oursCpu));
    std::printf("  ssh -tt host cat FILE:           %.0f MB/s, %.1f CPU ms per MB\n", median(ttyRate),
                median(ttyCpu));
    // Goals: at least the speed of `ssh -tt`, at most 1.2 times its CPU.
    std::printf("  ratio to the floor: speed %.2f (goal >= 1), CPU per MB %.2f (goal <= 1.2)\n", median(ratios),
                median(oursCpu) / median(ttyCpu));
  };
  if (only.empty() || only == "bulk") {
    bulkRounds("quiet machine");
    // A hog on every core but one: the load a busy desktop puts on the
    // terminal's threads.
    std::vector<pid_t> hogs;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i + 1 < cores; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) hogs.push_back(pid);
    }
    bulkRounds("busy machine (a CPU hog on every core but one)");
    for (pid_t pid : hogs) ::kill(pid, SIGKILL);
    for (pid_t pid : hogs) ::waitpid(pid, nullptr, 0);
  }

  app->Shutdown(base::Context::Background());
  app.reset();
  servers.clear();
  fs::remove_all(dir);
  return 0;
}
