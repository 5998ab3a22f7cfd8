// A fresh device reaching a vault of many changes through the syncer,
// against the account service double on loopback: one device publishes N
// small records, a second device imports the vault and runs sync runs until
// its cursor reaches the head. Prints the time until the bootstrap had
// delivered the newest records, the time to the whole history, and changes
// applied per second; beside it, as the reference of the same run, the bare
// client fetching the same pull pages without opening or storing anything.
// Usage: syncer_bench [changes, default 10000]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "cloudsync/syncer.hpp"
#include "synccrypto/devicekey.hpp"
#include "tests/accountservice/accountservice.hpp"
#include "vault/store.hpp"

namespace {

using namespace velmorane;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();
const std::string kEmail = "bench@example.org";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  std::exit(1);
}

template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void must(base::Status st, const char* what) {
  if (!st) die(what, st.error());
}

struct Machine {
  std::filesystem::path dir;
  std::shared_ptr<vault::Store> store;
  synccrypto::DeviceKeyPair keys;

  explicit Machine(const char* name) {
    dir = std::filesystem::temp_directory_path() /
          ("velmorane-syncer-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = must(vault::OpenStore(dir / "vaults.db"), "open store");
    std::string secret = "bench master secret";
    must(store->SetMaster({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}),
         "set master");
    keys = must(synccrypto::Generate(), "device key");
  }
  ~Machine() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  accountdouble::AccountService service;
  must(service.Start(), "start the service double");
  auto client = must(cloudsync::Client::New(service.URL()), "client");

  // The publishing device.
  Machine a("a");
  std::string vaultA = must(a.store->CreateVault("Bench"), "create vault").ID;
  auto sessionA = service.CreateAccount(kEmail, "bench password", "A", a.keys.Public);
  cloudsync::Syncer syncA(*a.store);
  auto profile = must(syncA.ConnectVault(kCtx, vaultA, service.URL(), "A", a.keys.Private.view(),
                                         a.keys.Public, sessionA),
                      "connect");
  // A vault holds at most 10,000 records, so the history is made of two
  // rounds: n/2 records written and published, then each edited once.
  const int records = n / 2;
  std::vector<std::string> ids;
  double writeSeconds = 0;
  int pushed = 0;
  auto publishRound = [&](int round) {
    auto w0 = Clock::now();
    for (int i = 0; i < records; ++i) {
      vault::Record r;
      if (round > 0) r.UUID = ids[static_cast<std::size_t>(i)];
      r.Type = "host";
      std::string data = R"({"label":"host )" + std::to_string(i) + R"(","host":"10.)" +
                         std::to_string(round) + "." + std::to_string(i / 250) + "." +
                         std::to_string(i % 250) + R"(","port":22})";
      r.Data.assign(data.begin(), data.end());
      auto put = must(a.store->Put(vaultA, r), "put");
      if (round == 0) ids.push_back(put.UUID);
    }
    writeSeconds += secondsSince(w0);
    auto out = syncA.Sync(kCtx, vaultA);
    must(out.Status, "publishing run");
    pushed += out.Report.Pushed;
  };
  auto t0 = Clock::now();
  publishRound(0);
  publishRound(1);
  double pushSeconds = secondsSince(t0);

  // The fresh device: another device of the account, given the keyring.
  Machine b("b");
  auto sessionB = service.AddDevice(kEmail, "B", b.keys.Public);
  {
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
  auto start = Clock::now();
  syncB.WithTransferProgress([&](std::int64_t cursor, std::int64_t, std::int64_t count) {
    if (cursor == 0) {
      bootstrapChanges += count;
      bootstrapSeconds = secondsSince(start);
    }
  });
  int runs = 0;
  std::int64_t applied = 0;
  std::int64_t head = 0;
  for (;;) {
    auto out = syncB.Sync(kCtx, vaultB);
    must(out.Status, "download run");
    ++runs;
    applied += out.Report.Applied;
    head = out.Report.HeadRevision;
    if (must(b.store->SyncCursor(vaultB), "cursor") >= head) break;
  }
  double totalSeconds = secondsSince(start);

  // The reference: the same pull pages through the bare client.
  auto r0 = Clock::now();
  std::int64_t after = 0;
  int pages = 0;
  while (after < head) {
    auto page = must(client.Pull(kCtx, sessionB.AccessToken, profile.RemoteVaultID, after), "pull");
    if (page.Changes.empty()) break;
    after = page.Changes.back().Revision;
    ++pages;
  }
  double pullOnlySeconds = secondsSince(r0);

  std::printf("records written on A          %d twice in %.2f s\n", records, writeSeconds);
  std::printf("published by A                %d changes in %.2f s (head %lld)\n", pushed,
              pushSeconds, static_cast<long long>(head));
  std::printf("bootstrap on B                %lld newest records in %.2f s\n",
              static_cast<long long>(bootstrapChanges), bootstrapSeconds);
  std::printf("full history on B             %.2f s in %d sync runs\n", totalSeconds, runs);
  std::printf("changes applied by pull       %lld, %.0f per second over the whole download\n",
              static_cast<long long>(applied), static_cast<double>(head) / totalSeconds);
  std::printf("reference: bare pull pages    %d pages in %.2f s (%.0f changes per second)\n", pages,
              pullOnlySeconds, static_cast<double>(head) / pullOnlySeconds);
  std::printf("syncer / bare pull            %.2f\n", totalSeconds / pullOnlySeconds);
  service.Stop();
  return 0;
}
