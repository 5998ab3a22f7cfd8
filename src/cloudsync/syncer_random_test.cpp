// Two devices of one vault, driven by a fixed random sequence of creates,
// edits, deletions, edits of one host on both, edits made while a run is
// pulling, and sync runs in between, against the account service double.
// At the end both devices hold the same vault, and every write that is not
// in it was either overwritten by a device that had seen it or left a
// conflict on both devices.

#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudsync/syncer.hpp"
#include "cloudsync/syncer_fixture.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {
namespace {

using namespace synctest;
using synctest::Device;

constexpr std::string_view kDeleted = "(deleted)";
const std::string kPullRoute = "GET /v1/vaults/{id}/changes";

// A host's label, or kDeleted, or "" when the device has never seen it.
std::string effectOf(Device& d, const std::string& uuid) {
  auto rec = d.store->Get(d.vault, uuid);
  if (rec) return nlohmann::json::parse(dataText(*rec)).at("label").get<std::string>();
  auto tombstones = d.store->Tombstones(d.vault).value();
  for (const auto& t : tombstones) {
    if (t.UUID == uuid) return std::string(kDeleted);
  }
  return "";
}

// What a device holds, by uuid: version, writer and label or kDeleted.
std::map<std::string, std::string> snapshotOf(Device& d) {
  std::map<std::string, std::string> out;
  auto records = d.store->ListTypes(d.vault, {"host"}).value();
  for (const auto& r : records) {
    out[r.UUID] = std::to_string(r.Version) + " " + r.DeviceID + " " + dataText(r);
  }
  auto tombstones = d.store->Tombstones(d.vault).value();
  for (const auto& t : tombstones) {
    out[t.UUID] = std::to_string(t.Version) + " " + t.DeviceID + " " + std::string(kDeleted);
  }
  return out;
}

class RandomTwoDevicesTest : public SyncerTest {
 protected:
  // One user write: what it made of a host, and whether a later write
  // knowingly replaced it (made on a device that held it).
  struct Write {
    int device;
    std::string uuid;
    std::string effect;
    bool replacedKnowingly = false;
  };

  void write(int device, const std::string& uuid, const std::string& label) {
    Device& d = *devices_[device];
    noteReplaced(d, uuid);
    if (label == kDeleted) {
      auto st = d.store->Delete(d.vault, uuid);
      ASSERT_TRUE(st) << st.error().message();
    } else {
      auto put = d.store->Put(d.vault, host(label, uuid));
      ASSERT_TRUE(put) << put.error().message();
    }
    writes_.push_back({device, uuid, label});
  }

  void create(int device) {
    const std::string label = "created " + std::to_string(++counter_);
    auto put = devices_[device]->store->Put(devices_[device]->vault, host(label, ""));
    ASSERT_TRUE(put) << put.error().message();
    writes_.push_back({device, put->UUID, label});
    created_.push_back(put->UUID);
  }

  static vault::Record host(const std::string& label, const std::string& uuid) {
    vault::Record r;
    r.UUID = uuid;
    r.Type = "host";
    std::string data = R"({"label":")" + label + R"("})";
    r.Data.assign(data.begin(), data.end());
    return r;
  }

  void noteReplaced(Device& d, const std::string& uuid) {
    const std::string held = effectOf(d, uuid);
    for (auto& w : writes_) {
      if (w.uuid == uuid && w.effect == held) w.replacedKnowingly = true;
    }
  }

  std::string nextLabel() { return "edit " + std::to_string(++counter_); }

  // A host the device holds now, or "" when it holds none; chosen in
  // creation order, so that the seed alone decides the sequence.
  std::string anyHost(int device) {
    std::vector<std::string> held;
    for (const auto& uuid : created_) {
      if (devices_[device]->store->Get(devices_[device]->vault, uuid)) held.push_back(uuid);
    }
    if (held.empty()) return "";
    return held[std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(rng_)];
  }

  // A host the device holds that the other device has changed since, or
  // any host when there is none.
  std::string hostChangedElsewhere(int device) {
    std::vector<std::string> changed;
    for (const auto& uuid : created_) {
      const std::string here = effectOf(*devices_[device], uuid);
      const std::string there = effectOf(*devices_[1 - device], uuid);
      if (!here.empty() && here != kDeleted && !there.empty() && there != here) changed.push_back(uuid);
    }
    if (changed.empty()) return anyHost(device);
    return changed[std::uniform_int_distribution<std::size_t>(0, changed.size() - 1)(rng_)];
  }

  // A run whose pull waits until the device has written to a host, one the
  // other device changed if there is one: its change may be on the way.
  void syncWithWriteDuringPull(int device) {
    Device& d = *devices_[device];
    const std::string uuid = hostChangedElsewhere(device);
    if (uuid.empty()) return;
    std::atomic<bool> release{false};
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = true; }
    } releaseOnExit{release};
    const auto before = service_->Requests(kPullRoute).size();
    service_->InjectFault(kPullRoute, Fault{.until = [&] { return release.load(); }});
    auto run = std::async(std::launch::async, [&] { return syncer(d).Sync(kCtx, d.vault); });
    for (int i = 0; i < 4000 && service_->Requests(kPullRoute).size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(service_->Requests(kPullRoute).size(), before);
    write(device, uuid, nextLabel());
    release = true;
    auto out = run.get();
    EXPECT_TRUE(out.Status) << out.Status.error().message();
  }

  std::set<std::string> conflictObjects(Device& d) {
    std::set<std::string> out;
    auto state = d.store->SyncLocalState(d.vault).value();
    for (const auto& c : state.Conflicts) out.insert(c.ObjectID);
    return out;
  }

  std::mt19937 rng_{20261218};
  std::vector<Device*> devices_;
  std::vector<Write> writes_;
  std::vector<std::string> created_;
  int counter_ = 0;
};

TEST_F(RandomTwoDevicesTest, BothDevicesEndEqualAndNoEditIsLostUnflagged) {
  Device a("rand-a"), b("rand-b");
  devices_ = {&a, &b};
  publish(a);
  create(0);
  sync(a);
  join(a, b, "B");
  sync(b);

  constexpr int kOperations = 300;
  int concurrent = 0;
  int duringPull = 0;
  for (int op = 0; op < kOperations; ++op) {
    const int device = std::uniform_int_distribution<int>(0, 1)(rng_);
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (kind < 12) {
      create(device);
    } else if (kind < 40) {
      if (auto uuid = anyHost(device); !uuid.empty()) write(device, uuid, nextLabel());
    } else if (kind < 48) {
      if (auto uuid = anyHost(device); !uuid.empty()) write(device, uuid, std::string(kDeleted));
    } else if (kind < 64) {
      // The same host edited on both before either syncs.
      const std::string uuid = anyHost(device);
      if (uuid.empty() || effectOf(*devices_[1 - device], uuid) != effectOf(*devices_[device], uuid)) continue;
      write(0, uuid, nextLabel());
      write(1, uuid, kind % 2 == 0 ? nextLabel() : std::string(kDeleted));
      ++concurrent;
    } else if (kind < 70) {
      syncWithWriteDuringPull(device);
      ++duringPull;
    } else {
      sync(*devices_[device]);
    }
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 3; ++round) {
    sync(a);
    sync(b);
  }
  EXPECT_GE(concurrent, 10);
  EXPECT_GE(duringPull, 10);

  EXPECT_EQ(snapshotOf(a), snapshotOf(b)) << "both devices hold the same vault";
  const auto flaggedOnA = conflictObjects(a);
  const auto flaggedOnB = conflictObjects(b);
  int lost = 0;
  for (const auto& w : writes_) {
    if (w.replacedKnowingly || effectOf(a, w.uuid) == w.effect) continue;
    ++lost;
    EXPECT_TRUE(flaggedOnA.contains(w.uuid) && flaggedOnB.contains(w.uuid))
        << "the write \"" << w.effect << "\" of device " << w.device << " to " << w.uuid
        << " lost the merge without a conflict on both devices";

  }
  EXPECT_GT(lost, 0) << "the sequence makes edits meet";
}

}  // namespace
}  // namespace velmorane::cloudsync
