// Listing saved hosts for the vault tab: a vault of 5,000 hosts (with keys
// and identities they log in with) and snippets up to 10,000 records, filled through the
// product's own save path, then the bound listing Hosts() beside the
// store's typed listing alone and the bound call with its JSON answer, in
// one run; each made anew after a write to the store, and kept.
// Usage: hosts_bench [hosts, default 5000] [runs, default 9]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/services.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "vault/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace base = velmorane::base;
namespace bridge = velmorane::bridge;
namespace hosts = velmorane::hosts;
namespace vault = velmorane::vault;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "hosts_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-40s median %8.1f ms  (min %.1f, max %.1f)\n", what, v[v.size() / 2], v.front(), v.back());
}

template <typename Fn>
std::vector<double> timed(int runs, Fn&& fn) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    out.push_back(ms(Clock::now() - t0));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int hostCount = argc > 1 ? std::atoi(argv[1]) : 5000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  if (hostCount < 1 || runs < 1) die("usage: hosts_bench [hosts] [runs]");

  fs::path dir = fs::temp_directory_path() / ("velmorane-hostsbench-" + base::RandomHex(8).value());
  fs::create_directories(dir);
  ::setenv("VELMORANE_DATA_DIR", (dir / "data").c_str(), 1);
  auto app = std::make_unique<bridge::App>(bridge::DefaultServices(), (dir / "data").string());
  app->Startup(base::Context::Background());
  auto opened = app->vaultAccess().vaultStore();
  if (!opened) die(opened.error().message());
  vault::Store& store = **opened;
  // Without an account the program may already have made a master of its
  // own on this device at start-up, and opened the store with it.
  auto hasMaster = store.HasMaster();
  if (!hasMaster) die(hasMaster.error().message());
  if (!*hasMaster) {
    const std::vector<std::uint8_t> secret(32, 'k');
    if (auto st = store.SetMaster(secret); !st) die(st.error().message());
  }
  if (auto st = store.SetLockAfter(vault::Duration::zero()); !st) die(st.error().message());
  auto created = store.CreateVault("Bench");
  if (!created) die(created.error().message());
  const std::string vaultID = created->ID;

  auto t0 = Clock::now();
  constexpr int kKeys = 20;
  std::vector<std::string> keys, identities;
  for (int i = 0; i < kKeys; ++i) {
    auto k = app->keychain().GenerateKey(vaultID, "key-" + std::to_string(i));
    if (!k) die(k.error().message());
    keys.push_back(k->UUID);
    bridge::SaveIdentityRequest id;
    id.VaultID = vaultID;
    id.Name = "identity-" + std::to_string(i);
    id.User = "ops";
    id.AuthType = "key";
    id.KeyUUID = k->UUID;
    auto saved = app->keychain().SaveIdentity(id);
    if (!saved) die(saved.error().message());
    identities.push_back(saved->UUID);
  }
  for (int n = 0; n < hostCount; ++n) {
    hosts::SaveHostRequest r;
    r.VaultID = vaultID;
    r.Label = "host-" + std::to_string(n);
    r.Host = "10." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255) + ".1";
    r.User = "ops";
    r.Group = "rack " + std::to_string(n % 40);
    r.Tags = {"t" + std::to_string(n % 25)};
    switch (n % 4) {
      case 0: r.AuthType = "password"; r.Password = "pw" + std::to_string(n); break;
      case 1: r.AuthType = "key"; r.KeyUUID = keys[static_cast<std::size_t>(n) % keys.size()]; break;
      case 2: r.AuthType = "identity"; r.IdentityUUID = identities[static_cast<std::size_t>(n) % identities.size()]; break;
      default: r.AuthType = "automatic"; break;
    }
    auto saved = app->hosts().saveHost(false, r);
    if (!saved) die(saved.error().message());
  }
  // Snippets up to the vault's limit of 10,000 records.
  const int snippets = std::max(0, std::min(hostCount, 10000 - hostCount - 2 * kKeys));
  for (int n = 0; n < snippets; ++n) {
    vault::Record r;
    r.Type = "snippet";
    std::string data = R"({"name":"snippet )" + std::to_string(n) + R"(","command":"echo )" + std::to_string(n) + R"("})";
    r.Data.assign(data.begin(), data.end());
    if (auto put = store.Put(vaultID, r); !put) die(put.error().message());
  }
  std::printf("filled %d hosts, %d keys, %d identities, %d snippets in %.1f s\n", hostCount, kKeys, kKeys, snippets,
              ms(Clock::now() - t0) / 1000);

  std::size_t listed = 0;
  auto list = timed(runs, [&] {
    auto r = store.ListTypes(vaultID, {"host", "identity", "key"});
    if (!r) die(r.error().message());
    listed = r->size();
  });
  // A write to the store (any) makes the next answer anew; without one
  // the last answer is kept.
  auto write = [&] {
    if (auto st = store.SetLockAfter(vault::Duration::zero()); !st) die(st.error().message());
  };
  std::size_t shown = 0;
  auto hostsOnce = [&] {
    auto r = app->hosts().Hosts(vaultID);
    if (!r) die(r.error().message());
    shown = r->size();
  };
  // Each call timed with its answer made anew after a write, then kept.
  auto madeAndKept = [&](const auto& once) {
    auto made = timed(runs, [&] {
      write();
      once();
    });
    return std::pair{made, timed(runs, once)};
  };
  auto [made, kept] = madeAndKept(hostsOnce);
  // The same as the page calls it: arguments decoded, the answer encoded.
  bridge::Bindings bindings(*app);
  std::size_t answer = 0;
  auto [pageMade, pageKept] = madeAndKept([&] {
    auto r = bindings.Invoke(base::Context::Background(), "Hosts", "[\"" + vaultID + "\"]");
    if (!r) die(r.error().message());
    answer = r->size();
  });
  std::printf("%zu records listed, %zu hosts shown, answer %.2f MB\n", listed, shown, static_cast<double>(answer) / 1e6);
  report("store ListTypes(host,identity,key)", list);
  report("Hosts(), after a write", made);
  report("Hosts(), kept answer", kept);
  report("Hosts bound call (JSON), after a write", pageMade);
  report("Hosts bound call (JSON), kept answer", pageKept);

  app->Shutdown(base::Context::Background());
  app.reset();
  fs::remove_all(dir);
  return 0;
}
