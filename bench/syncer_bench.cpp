// The syncer moving a large vault through the account service double on
// loopback, each side against the bare client doing the same transfer in
// the same process:
//
// - publishing: one device holds N unsent changes (half new records, half
//   deletions) and runs one sync; the reference sends the same push bodies
//   to a twin vault and fetches the same pages the run fetched, without
//   sealing, opening or storing anything;
// - downloading: a fresh device imports the vault and runs syncs until its
//   cursor is at the head; the reference fetches the same bootstrap and pull
//   pages through the bare client.
//
// Prints the times, the ratios to the references, and how many runs each
// side needed.
// Usage: syncer_bench [changes, default 10000]

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "cloudsync/syncer.hpp"
#include "synccrypto/devicekey.hpp"
#include "syncwire/json.hpp"
#include "tests/accountservice/accountservice.hpp"
#include "vault/store.hpp"

namespace {

using namespace velmorane;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();
const std::string kEmail = "bench@example.org";
// The double records each request under its route pattern, and replay and count compare these
// strings for equality. A string that differs from the recorded one raises no error: those
// requests just drop out of the reference and the printed counts.
const std::string kPushRoute = "POST /v1/vaults/{id}/changes";
const std::string kPullRoute = "GET /v1/vaults/{id}/changes";
const std::string kBootstrapRoute = "GET /v1/vaults/{id}/bootstrap";
const std::string kCatalogRoute = "GET /v1/vaults/{id}/download-catalog";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// std::exit does not unwind main, so no destructor of its locals runs after a failed step.
[[noreturn]] void die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  std::exit(1);
}

// Takes the result by value and moves the content out, so move-only types work and the returned
// object does not depend on a temporary.
template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void must(base::Status st, const char* what) {
  if (!st) die(what, st.error());
}

// One device: a vault store in a directory of its own, plus the key pair it shows to the account
// service. A Syncer gets a reference to the store, so it has to be declared after its Machine and
// is then destroyed before it.
struct Machine {
  std::filesystem::path dir;
  std::shared_ptr<vault::Store> store;
  synccrypto::DeviceKeyPair keys;

  explicit Machine(const char* name) {
    // Process ID and name together keep the two machines of a run, and benches running at the same
    // time, in separate directories.
    dir = std::filesystem::temp_directory_path() /
          ("velmorane-syncer-bench-" + std::to_string(::getpid()) + "-" + name);
    // A process ID can come round again, and a run that ended in die leaves its directory behind.
    // The store must start empty, or old records would count as changes.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = must(vault::OpenStore(dir / "vaults.db"), "open store");
    std::string secret = "bench master secret";
    must(store->SetMaster({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}),
         "set master");
    keys = must(synccrypto::Generate(), "device key");
  }
  ~Machine() {
    // Members are destroyed only after this body, so the store is released by hand before the
    // directory with its database goes.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Reads one whole number from a raw query string. For key "limit" in "after=0&limit=2", the first
// pair spans 0 to 7 and does not match, the next starts at 8 and gives 2. A missing key, or a
// value that is no number or does not fit, gives 0.
std::int64_t queryValue(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    // The "=" belongs to the prefix, so a key does not match a longer one that begins with it.
    if (pair.starts_with(key + "=")) {
      std::int64_t v = 0;
      std::from_chars(pair.data() + key.size() + 1, pair.data() + pair.size(), v);
      return v;
    }
    at = end + 1;
  }
  return 0;
}

// The page requests of a run, sent again through the bare client: pushes
// go to `twin` (a vault of the same account), reads to the vault itself.
double replay(const std::vector<accountdouble::RecordedRequest>& requests, const cloudsync::Client& client,
              const std::string& token, const std::string& vault, const std::string& twin) {
  // Bodies are parsed and pointed at the twin before the clock starts, so that this work is not
  // charged to the reference. The twin has seen none of these changes, while the vault itself
  // already holds them.
  std::vector<std::vector<syncwire::Change>> pushes;
  for (const auto& r : requests) {
    if (r.route != kPushRoute) continue;
    auto body = nlohmann::json::parse(r.body).get<syncwire::PushRequest>();
    for (auto& c : body.Changes) c.VaultID = twin;
    pushes.push_back(std::move(body.Changes));
  }
  auto t0 = Clock::now();
  // Both loops walk the requests in the same order, so the nth push request meets the nth prepared
  // body. A filter added to one loop has to be added to the other.
  std::size_t push = 0;
  // Requests go out one at a time in recorded order; routes other than these four are skipped.
  for (const auto& r : requests) {
    if (r.route == kPushRoute) {
      must(client.Push(kCtx, token, twin, pushes[push++]), "reference push");
    } else if (r.route == kPullRoute) {
      must(client.Pull(kCtx, token, vault, queryValue(r.query, "after"), queryValue(r.query, "limit")),
           "reference pull");
    } else if (r.route == kBootstrapRoute) {
      must(client.PullBootstrap(kCtx, token, vault, queryValue(r.query, "after"), queryValue(r.query, "through")),
           "reference bootstrap");
    } else if (r.route == kCatalogRoute) {
      must(client.DownloadCatalog(kCtx, token, vault), "reference catalog");
    }
  }
  return secondsSince(t0);
}

std::size_t count(const std::vector<accountdouble::RecordedRequest>& requests, const std::string& route) {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.route == route ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  accountdouble::AccountService service;
  must(service.Start(), "start the service double");
  auto client = must(cloudsync::Client::New(service.URL()), "client");

  // The publishing device: half of the changes are new records, the other
  // half deletions of records that never left the device.
  Machine a("a");
  std::string vaultA = must(a.store->CreateVault("Bench"), "create vault").ID;
  auto sessionA = service.CreateAccount(kEmail, "bench password", "A", a.keys.Public);
  cloudsync::Syncer syncA(*a.store);
  auto profile = must(syncA.ConnectVault(kCtx, vaultA, service.URL(), "A", a.keys.Private.view(),
                                         a.keys.Public, sessionA),
                      "connect");
  auto w0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    vault::Record r;
    r.Type = "host";
    std::string data = R"({"label":"host )" + std::to_string(i) + R"(","host":"10.)" + std::to_string(i / 62500) +
                       "." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + R"(","port":22})";
    r.Data.assign(data.begin(), data.end());
    auto put = must(a.store->Put(vaultA, r), "put");
    // Odd records are deleted before any sync has run. With 10,000 changes, 5,000 records stay and
    // 5,000 are deleted.
    if (i % 2 == 1) must(a.store->Delete(vaultA, put.UUID), "delete");
  }
  double writeSeconds = secondsSince(w0);

  // A twin vault for the reference pushes.
  const std::string twin = "00000000-0000-4000-8000-000000000001";
  // The replay pushes to the twin but reads from the real vault, so nothing here opens the twin's
  // content with this key.
  const std::vector<std::uint8_t> someKey(48, 7);
  must(client.CreateVault(kCtx, sessionA.AccessToken, twin, "Twin", someKey), "twin vault");

  // Drops the requests of connecting and of creating the twin, which would otherwise be counted
  // and replayed.
  service.ClearRequests();
  auto p0 = Clock::now();
  int publishRuns = 0;
  int pushed = 0;
  double firstPublishRun = 0;
  std::int64_t head = 0;
  for (;;) {
    auto out = syncA.Sync(kCtx, vaultA);
    must(out.Status, "publishing run");
    if (++publishRuns == 1) firstPublishRun = secondsSince(p0);
    pushed += out.Report.Pushed;
    head = out.Report.HeadRevision;
    // Both conditions are needed: with nothing left to send, the cursor may still be behind the
    // head, and the run has pages to fetch.
    if (out.Report.Pending == 0 && must(a.store->SyncCursor(vaultA), "cursor") >= head) break;
  }
  double publishSeconds = secondsSince(p0);
  // Copied before the replay, which sends requests to the same double.
  auto publishRequests = service.Requests();
  auto tokenA = must(syncA.Session(kCtx, vaultA), "session").Profile.AccessToken;
  double publishReference = replay(publishRequests, client, tokenA, profile.RemoteVaultID, twin);

  // The fresh device: another device of the account, given the keyring.
  Machine b("b");
  auto sessionB = service.AddDevice(kEmail, "B", b.keys.Public);
  {
    // Device A grants the vault key to B: the keyring is wrapped for B's public key and stored
    // under B's device ID. This has to precede the import, which is handed B's private key but no
    // keyring.
    synccrypto::Keyring ring;
    ring.Current = 1;
    ring.Keys.emplace("1", synccrypto::SecretBytes(vault::ByteView(profile.SyncKeys.at("1"))));
    auto plain = must(ring.Encode(), "keyring");
    auto envelope = must(synccrypto::Wrap(b.keys.Public, plain.view(),
                                          synccrypto::VaultKeyAD(profile.RemoteVaultID)),
                         "wrap");
    must(client.PutWrappedKey(kCtx, sessionA.AccessToken, profile.RemoteVaultID,
                              sessionB.Device.ID, envelope, 1),
         "grant");
  }
  cloudsync::Vault remote;
  for (const auto& v : must(client.Vaults(kCtx, sessionB.AccessToken), "vaults")) {
    if (v.ID == profile.RemoteVaultID) remote = v;
  }
  cloudsync::Syncer syncB(*b.store);
  std::string vaultB = must(syncB.ImportVault(kCtx, service.URL(), "B", remote,
                                              b.keys.Private.view(), b.keys.Public, sessionB),
                            "import")
                           .Vault.ID;

  double bootstrapSeconds = 0;
  std::int64_t bootstrapChanges = 0;
  // The import's own requests stay out of the download figures.
  service.ClearRequests();
  auto d0 = Clock::now();
  syncB.WithTransferProgress([&](std::int64_t cursor, std::int64_t, std::int64_t changes) {
    // Reports with the cursor still at 0 are taken as bootstrap pages. The time is overwritten at
    // each one, so it ends as the time from the start to the last of them.
    if (cursor == 0) {
      bootstrapChanges += changes;
      bootstrapSeconds = secondsSince(d0);
    }
  });
  int downloadRuns = 0;
  double firstDownloadRun = 0;
  for (;;) {
    auto out = syncB.Sync(kCtx, vaultB);
    must(out.Status, "download run");
    if (++downloadRuns == 1) firstDownloadRun = secondsSince(d0);
    // B has written no records, so the cursor alone decides when it is done.
    if (must(b.store->SyncCursor(vaultB), "cursor") >= out.Report.HeadRevision) break;
  }
  double downloadSeconds = secondsSince(d0);
  auto downloadRequests = service.Requests();
  auto tokenB = must(syncB.Session(kCtx, vaultB), "session").Profile.AccessToken;
  double downloadReference = replay(downloadRequests, client, tokenB, profile.RemoteVaultID, twin);

  std::printf("changes written on A          %d in %.2f s (not measured below)\n", n, writeSeconds);
  std::printf("publish on A                  %d changes pushed, head %lld, %d run(s), %.2f s (first run %.2f s)\n",
              pushed, static_cast<long long>(head), publishRuns, publishSeconds, firstPublishRun);
  std::printf("  its requests                %zu pushes, %zu pull pages\n", count(publishRequests, kPushRoute),
              count(publishRequests, kPullRoute));
  std::printf("  reference: same transfer    %.2f s\n", publishReference);
  // A ratio of 3.00 means the syncer took three times as long as the bare transfer; the excess is
  // sealing, opening, storing and its other work.
  std::printf("  publish / reference         %.2f\n", publishSeconds / publishReference);
  std::printf("download on B                 %d run(s), %.2f s (first run %.2f s); newest %lld by bootstrap in %.2f s\n",
              downloadRuns, downloadSeconds, firstDownloadRun, static_cast<long long>(bootstrapChanges),
              bootstrapSeconds);
  // Catalog requests are replayed in the reference but not listed here.
  std::printf("  its requests                %zu bootstrap pages, %zu pull pages\n",
              count(downloadRequests, kBootstrapRoute), count(downloadRequests, kPullRoute));
  std::printf("  reference: same transfer    %.2f s\n", downloadReference);
  std::printf("  download / reference        %.2f\n", downloadSeconds / downloadReference);
  service.Stop();
  return 0;
}
