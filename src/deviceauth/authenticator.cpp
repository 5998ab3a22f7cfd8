/*
 * Finds out whether a polkit prompt can be used here and runs that prompt, both by starting
 * pkcheck for this process and mapping its exit status. status() hands out a cached answer and,
 * once that is stale, has startRefresh() run query() on a background thread. Verify() blocks on
 * the interactive check, then drops the cache's time stamp so that the next status() asks again.
 * mu_ guards the shared fields and is not held while pkcheck runs.
 */
#include "deviceauth/authenticator.hpp"

#include <unistd.h>

#include <cstdlib>

#include "childprocess/run.hpp"

namespace velmorane::deviceauth {

namespace {

constexpr const char* kChecking = "Verfügbarkeit der Geräteentsperrung wird geprüft.";
constexpr const char* kNoPolkit = "Dieses System bietet keine Polkit-Prüfung an.";
constexpr const char* kNoAgent = "In dieser Sitzung läuft kein Polkit-Authentifizierungsagent.";
constexpr const char* kPolicy = "Die Geräteentsperrung wurde durch eine Polkit-Richtlinie deaktiviert.";
constexpr const char* kUnavailable = "Die Polkit-Prüfung ist momentan nicht verfügbar.";

// pkcheck's exit statuses.
constexpr int kAuthorized = 0;
constexpr int kNotAuthorized = 1;
constexpr int kChallenge = 2;  // needs a prompt, and none was allowed or no agent could show one
constexpr int kDismissed = 3;

Status make(bool available, std::string reason) { return {kProvider, kLabel, available, std::move(reason)}; }

base::Result<int> runProgram(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // The prompt waits for the user; the dialog's own time-out ends it.
  auto outcome = childprocess::Run(base::Context::Background(), argv.front(), args, {});
  if (!outcome) return base::Fail(outcome.error());
  return outcome->exitCode;
}

bool hasDisplay() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    // A variable set to the empty string counts as unset, so an empty WAYLAND_DISPLAY with
    // DISPLAY=:0 still gives true.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::vector<std::string> pkcheck(bool interactive) {
  std::vector<std::string> argv{"pkcheck", "--action-id", kAction, "--process", std::to_string(::getpid())};
  if (interactive) argv.push_back("--allow-user-interaction");
  return argv;
}

}  // namespace

PolkitAuthenticator::PolkitAuthenticator(Options options) : options_(std::move(options)), status_(make(false, kChecking)) {
  if (!options_.run) options_.run = runProgram;
  if (!options_.graphicalSession) options_.graphicalSession = hasDisplay;
}

// task_ is the last member and so is destroyed first: its join ends a running query while mu_ and
// status_ still exist.
PolkitAuthenticator::~PolkitAuthenticator() = default;

Status PolkitAuthenticator::query() {
  {
    std::lock_guard lock(mu_);
    // What the last Verify() found overrides pkcheck, whose status 2 would otherwise be read as
    // available below.
    if (agentMissing_) return make(false, kNoAgent);
  }
  if (!options_.graphicalSession()) return make(false, kNoAgent);
  auto code = options_.run(pkcheck(false));
  if (!code) return make(false, kNoPolkit);
  switch (*code) {
    case kAuthorized:
    case kChallenge:
      return make(true, "");
    case kNotAuthorized:
      return make(false, kPolicy);
    default:
      return make(false, kUnavailable);
  }
}

Status PolkitAuthenticator::status() {
  bool stale;
  Status copy;
  {
    std::lock_guard lock(mu_);
    copy = status_;
    // With no time stamp, as before the first query or after a prompt, the answer is stale;
    // otherwise it is from exactly statusLifetime on.
    stale = !statusAt_ || std::chrono::steady_clock::now() - *statusAt_ >= options_.statusLifetime;
  }
  if (stale) startRefresh();
  return copy;
}

void PolkitAuthenticator::startRefresh() {
  std::jthread finished;
  {
    std::lock_guard lock(mu_);
    if (querying_) return;
    querying_ = true;
    // Moved out so that the old thread is joined when `finished` is destroyed, after mu_ is
    // released; assigning over task_ would join it under the lock.
    finished = std::move(task_);
    task_ = std::jthread([this, prompts = prompts_] {
      Status fresh = query();
      std::lock_guard inner(mu_);
      status_ = std::move(fresh);
      // If the query began at prompts_ 0 and a prompt ended meanwhile, prompts_ is 1: the answer
      // is stored but gets no time stamp, so the next status() queries again.
      if (prompts == prompts_) statusAt_ = std::chrono::steady_clock::now();
      querying_ = false;
    });
  }
  // The previous query has cleared `querying_`, so it is at its end.
}

base::Status PolkitAuthenticator::Verify(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (verifying_) return base::Fail("Die Geräteprüfung wird bereits angezeigt");
    verifying_ = true;
  }
  bool noAgent = false;
  // Run on each return after verifying_ is set, or later calls would be refused. It reads noAgent
  // when called, so an outcome other than a missing agent clears agentMissing_.
  auto done = [&] {
    std::lock_guard lock(mu_);
    verifying_ = false;
    agentMissing_ = noAgent;
    ++prompts_;
    statusAt_.reset();
  };
  // The agent shows polkit's own text for the action; the caller's message
  // names what the check is for and is set in the action's policy.
  (void)message;
  if (!options_.graphicalSession()) {
    noAgent = true;
    done();
    return base::Fail(kNoAgent);
  }
  auto code = options_.run(pkcheck(true));
  base::Status result = base::Ok();
  if (!code) {
    result = base::Fail(base::Wrap("Die Geräteprüfung konnte nicht geöffnet werden: ", code.error()));
  } else if (*code == kAuthorized) {
    result = base::Ok();
  } else if (*code == kChallenge) {
    noAgent = true;
    result = base::Fail(kNoAgent);
  } else if (*code == kDismissed) {
    result = base::Fail("Die Geräteprüfung wurde abgebrochen");
  } else if (*code == kNotAuthorized) {
    result = base::Fail("Die Geräteprüfung hat die Verifikation nicht bestätigt");
  } else {
    result = base::Fail(base::Errorf("Geräteprüfung fehlgeschlagen: pkcheck endete mit Status {}", *code));
  }
  done();
  return result;
}

std::shared_ptr<Authenticator> New() { return std::make_shared<PolkitAuthenticator>(); }

}  // namespace velmorane::deviceauth
