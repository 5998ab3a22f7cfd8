// What a hostile account service can make one sync run cost in memory. A
// device runs sync runs against the account service double while the double
// answers one route with a whole answer of 16 MiB: sixteen million bytes of
// empty changes on a pull page or on the vault list, and, for comparison, a
// page of 500 changes of about 32 KiB each (what an honest page of that
// size holds). For each the bench prints the device's resident memory at its
// peak above what it held just before the run, and the run's outcome.
//
// The reference of the same run: reading the same answer as bare text, with
// nothing decoded, which every answer costs whatever the decoder does.
//
// The double runs in a child process, so that its own copies of the answers
// are not counted. Peaks come from VmHWM after /proc/self/clear_refs reset
// it (Linux 4.0 or later).
// Usage: sync_answers_bench

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "cloudsync/syncer.hpp"
#include "syncwire/json.hpp"
#include "tests/accountservice/accountservice.hpp"
#include "vault/store.hpp"

namespace {

using namespace velmorane;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();
constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;
const std::string kPullRoute = "GET /v1/vaults/{id}/changes";
const std::string kBootstrapRoute = "GET /v1/vaults/{id}/bootstrap";
const std::string kListRoute = "GET /v1/vaults";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// `head`, then empty objects up to a whole answer, then `tail`.
std::string filled(const std::string& head, const std::string& tail) {
  std::string s = head;
  while (s.size() + 3 + 2 + tail.size() <= kAnswerLimit) s += "{},";
  return s + "{}" + tail;
}

// 500 changes that pass the wire rules, each with 32,000 characters of
// ciphertext: just below a whole answer.
std::string fullPage() {
  nlohmann::json changes = nlohmann::json::array();
  for (int i = 1; i <= 500; ++i) {
    syncwire::Change c;
    c.ChangeID = must(syncwire::NewUUID(), "uuid");
    c.ObjectID = must(syncwire::NewUUID(), "uuid");
    c.ObjectType = "record";
    c.Schema = 1;
    c.Revision = i;
    c.Nonce = std::string(32, 'A');
    c.Ciphertext.assign(32'000, 'A');
    c.ClientTime = base::WallTime(std::chrono::seconds(1'760'000'000));
    changes.push_back(c);
  }
  return nlohmann::json({{"changes", changes}, {"headRevision", 500}}).dump();
}

// The double's side: serves until the device closes the command pipe. A
// command line is "<answer> <route…>" (the route may hold blanks) or
// "clear"; each is acknowledged with one byte.
[[noreturn]] void serveDouble(int commands, int replies) {
  accountdouble::AccountService service;
  if (!service.Start()) die("start the service double");
  std::string url = service.URL() + "\n";
  if (::write(replies, url.data(), url.size()) != static_cast<ssize_t>(url.size())) die("write");
  std::string line;
  char c = 0;
  while (::read(commands, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "clear") {
      service.ClearFaults();
    } else {
      auto space = line.find(' ');
      std::string kind = line.substr(0, space), route = line.substr(space + 1);
      std::string body = kind == "empty-changes" ? filled(R"({"headRevision":1,"changes":[)", "]}")
                         : kind == "empty-rows"  ? filled("[", "]")
                                                 : fullPage();
      service.InjectFault(route, {.status = 200, .body = std::move(body), .times = 0});
    }
    line.clear();
    if (::write(replies, "k", 1) != 1) die("write");
  }
  service.Stop();
  std::_Exit(0);
}

struct Double {
  pid_t pid = -1;
  int commands = -1, replies = -1;
  std::string url;

  void send(const std::string& line) {
    std::string l = line + "\n";
    char ack = 0;
    if (::write(commands, l.data(), l.size()) != static_cast<ssize_t>(l.size()) || ::read(replies, &ack, 1) != 1) {
      die("the double stopped");
    }
  }
};

Double startDouble() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serveDouble(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  Double d{pid, down[1], up[0], ""};
  char c = 0;
  while (::read(d.replies, &c, 1) == 1 && c != '\n') d.url.push_back(c);
  if (d.url.empty()) die("the double did not start");
  return d;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

// Resident memory at the peak of `work` above what was resident before it,
// in MB (10^6 bytes), with what the allocator held unused given back first.
template <typename F>
double peakAbove(F&& work) {
  // Memory the allocator kept from an earlier case would hide this one's.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  long idle = statusKiB("VmRSS:");
  work();
  return static_cast<double>(statusKiB("VmHWM:") - idle) * 1024 / 1e6;
}

}  // namespace

int main() {
  Double service = startDouble();

  auto dir = std::filesystem::temp_directory_path() / ("velmorane-answers-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    auto store = must(vault::OpenStore(dir / "vaults.db"), "open store");
    std::string secret = "bench master secret";
    if (!store->SetMaster({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()})) die("set master");
    std::string vaultID = must(store->CreateVault("Bench"), "create vault").ID;
    cloudsync::Syncer syncer(*store);
    auto profile = must(syncer.RegisterVault(kCtx, vaultID, service.url, "bench@example.org", "bench password", "B"),
                        "register");
    auto warm = syncer.Sync(kCtx, vaultID);  // connections, database and allocator warm
    if (!warm.Status) die("first run: " + warm.Status.error().message());
    auto client = must(cloudsync::Client::New(service.url), "client");
    // The vault holds nothing and has no cursor, so every run asks for a
    // bootstrap page too.
    const std::string vaultPath = "/v1/vaults/" + cloudsync::PathSegment(profile.RemoteVaultID);
    const std::map<std::string, std::string> paths = {{kPullRoute, vaultPath + "/changes?after=0&limit=2"},
                                                      {kBootstrapRoute, vaultPath + "/bootstrap?after=0&through=0"},
                                                      {kListRoute, "/v1/vaults"}};

    struct Case {
      const char* name;
      const char* answer;
      const std::string& route;
    };
    const Case cases[] = {
        {"pull page of empty changes", "empty-changes", kPullRoute},
        {"bootstrap page of empty changes", "empty-changes", kBootstrapRoute},
        {"vault list of empty rows", "empty-rows", kListRoute},
        {"pull page of 500 changes", "full-page", kPullRoute},
    };
    std::printf("%-30s %12s %12s %8s  %s\n", "answer of 16 MiB", "run (MB)", "bare (MB)", "ratio", "outcome");
    for (const auto& c : cases) {
      service.send(std::string(c.answer) + " " + c.route);
      std::string outcome;
      auto t0 = Clock::now();
      double run = peakAbove([&] {
        auto out = syncer.Sync(kCtx, vaultID);
        outcome = out.Status ? "ok" : out.Status.error().message();
      });
      double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      double bare = peakAbove([&] {
        auto text = client.GetText(kCtx, paths.at(c.route), kAnswerLimit);
        if (!text || text->cut) die("bare read failed");
      });
      service.send("clear");
      if (outcome.size() > 90) outcome = outcome.substr(0, 87) + "...";
      std::printf("%-30s %12.1f %12.1f %8.2f  %.2f s, %s\n", c.name, run, bare, run / bare, seconds, outcome.c_str());
    }
  }
  std::filesystem::remove_all(dir);
  ::close(service.commands);
  ::waitpid(service.pid, &status, 0);
  return 0;
}
