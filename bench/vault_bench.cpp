// The vault store against plain SQLite in the same run: sealed record writes
// and reads beside unsealed blob inserts and selects of the same size (same
// file settings: WAL, one transaction per write), listing 10,000 records by
// type, and unlocking the master. Prints the sealed/plain ratios at the end.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vault/store.hpp"

namespace {

using velmorane::vault::AsBytes;
using velmorane::vault::Record;
using velmorane::vault::Store;

constexpr std::string_view kSecret = "benchmark master secret";

std::filesystem::path FreshDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vault-bench-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  return made;
}

struct Fixture {
  std::filesystem::path dir = FreshDir();
  std::shared_ptr<Store> store;
  std::string vault;

  Fixture() {
    auto s = velmorane::vault::OpenStore(dir / "vaults.db");
    if (!s || !(*s)->SetMaster(AsBytes(kSecret))) std::abort();
    store = *s;
    newVault();
  }
  ~Fixture() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
  void newVault() {
    if (!vault.empty()) (void)store->DeleteVault(vault);
    auto v = store->CreateVault("bench");
    if (!v) std::abort();
    vault = v->ID;
  }
};

Record MakeRecord(const std::string& type, std::size_t size, std::string uuid = "") {
  Record r;
  r.UUID = std::move(uuid);
  r.Type = type;
  r.Data.assign(size, 'x');
  return r;
}

// Plain SQLite on a file of its own with the store's connection settings.
struct PlainDB {
  std::filesystem::path dir = FreshDir();
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;

  PlainDB() {
    sqlite3_open((dir / "plain.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
                 "CREATE TABLE blobs (id INTEGER PRIMARY KEY, body BLOB NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO blobs (body) VALUES (?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT body FROM blobs WHERE id = ?", -1, &select, nullptr);
  }
  ~PlainDB() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
};

// A sealed record is its JSON payload (base64 content) plus nonce and tag;
// the plain blob has the size of that sealed form, so both write as much.
std::size_t SealedSize(std::size_t content) { return 40 + 25 + (content + 2) / 3 * 4; }

void BM_SealedPut(benchmark::State& state) {
  Fixture f;
  const auto size = static_cast<std::size_t>(state.range(0));
  int inVault = 0;
  for (auto _ : state) {
    if (inVault == 9000) {
      state.PauseTiming();
      f.newVault();
      inVault = 0;
      state.ResumeTiming();
    }
    auto r = f.store->Put(f.vault, MakeRecord("host", size));
    if (!r) state.SkipWithError(r.error().message().c_str());
    ++inVault;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainInsert(benchmark::State& state) {
  PlainDB p;
  std::vector<std::uint8_t> body(SealedSize(static_cast<std::size_t>(state.range(0))), 'x');
  for (auto _ : state) {
    sqlite3_bind_blob(p.insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(p.insert) != SQLITE_DONE) state.SkipWithError("insert");
    sqlite3_reset(p.insert);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SealedGet(benchmark::State& state) {
  Fixture f;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(f.store->Put(f.vault, MakeRecord("host", size))->UUID);
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto r = f.store->Get(f.vault, ids[rng() % ids.size()]);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->Data.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainSelect(benchmark::State& state) {
  PlainDB p;
  std::vector<std::uint8_t> body(SealedSize(static_cast<std::size_t>(state.range(0))), 'x');
  sqlite3_exec(p.db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < 1000; ++i) {
    sqlite3_bind_blob(p.insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(p.insert);
    sqlite3_reset(p.insert);
  }
  sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr);
  std::mt19937 rng(1);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    sqlite3_bind_int64(p.select, 1, static_cast<sqlite3_int64>(rng() % 1000 + 1));
    if (sqlite3_step(p.select) != SQLITE_ROW) state.SkipWithError("select");
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(p.select, 0));
    out.assign(data, data + sqlite3_column_bytes(p.select, 0));  // the store copies too
    benchmark::DoNotOptimize(out.data());
    sqlite3_reset(p.select);
  }
  state.SetItemsProcessed(state.iterations());
}

// 10,000 records, a third of them "host" (300 bytes each); the others are
// 300 bytes or, in the second set, 8 KiB, where decrypting everything costs
// most. Mode 0 lists hosts with a warm catalog, mode 1 after a re-unlock
// (entries opened, records not), mode 2 lists all records by decrypting
// every one.
Fixture& ListFixture(std::size_t otherSize) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[otherSize];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    for (int i = 0; i < 10000; ++i) {
      bool host = i % 3 == 0;
      const char* type = host ? "host" : i % 3 == 1 ? "key" : "agent-project";
      if (!slot->store->Put(slot->vault, MakeRecord(type, host ? 300 : otherSize))) std::abort();
    }
  }
  return *slot;
}

void BM_List10000(benchmark::State& state) {
  Fixture& f = ListFixture(static_cast<std::size_t>(state.range(1)));
  const auto mode = state.range(0);
  // The first listing builds the catalog and warms SQLite's page cache.
  (void)f.store->ListTypes(f.vault, {"host"});
  for (auto _ : state) {
    if (mode == 1) {
      state.PauseTiming();
      f.store->Lock(f.vault);
      if (!f.store->UnlockMaster(AsBytes(kSecret))) std::abort();
      state.ResumeTiming();
    }
    auto r = mode == 2 ? f.store->List(f.vault) : f.store->ListTypes(f.vault, {"host"});
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->data());
    state.counters["records"] = static_cast<double>(r->size());
  }
}

void BM_UnlockMaster(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < 4; ++i) (void)f.store->CreateVault("extra");
  for (auto _ : state) {
    state.PauseTiming();
    f.store->LockAll();
    state.ResumeTiming();
    if (!f.store->UnlockMaster(AsBytes(kSecret))) state.SkipWithError("unlock");
  }
}

BENCHMARK(BM_SealedPut)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainInsert)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealedGet)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSelect)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List10000)
    ->ArgsProduct({{0, 1, 2}, {300, 8192}})
    ->ArgNames({"mode", "others"})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockMaster)->Unit(benchmark::kMillisecond)->Iterations(10);

// Prints sealed-against-plain ratios after the usual table. With
// repetitions (--benchmark_repetitions=9 --benchmark_enable_random_interleaving
// lets a busy machine's moods fall on both sides alike) the medians count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.contains(run.run_name.str())) {
        perItem_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_.insert(run.run_name.str());
        perItem_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    for (const char* size : {"256", "4096"}) {
      for (auto [sealed, plain] : {std::pair{"BM_SealedPut/", "BM_PlainInsert/"},
                                   std::pair{"BM_SealedGet/", "BM_PlainSelect/"}}) {
        auto s = perItem_.find(std::string(sealed) + size);
        auto p = perItem_.find(std::string(plain) + size);
        if (s == perItem_.end() || p == perItem_.end() || p->second <= 0) continue;
        out << sealed << size << " takes " << s->second / p->second << "x the time of " << plain
            << size << "\n";
      }
    }
  }

 private:
  std::map<std::string, double> perItem_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
