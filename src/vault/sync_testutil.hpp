#pragma once
// Two vault stores that sync one vault through a hand-carried change log:
// a small stand-in for the account service that orders pushed changes by
// revision and flags the ones made against an outdated revision.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "vault/store.hpp"
#include "vault/sync_impl.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault::testing {

inline constexpr const char* kRemoteVault = "remote-vault-1";

class ChangeLog {
 public:
  // Accepts every change: the next revision, and the conflict flag when the
  // object moved on since the change's base revision.
  std::vector<syncwire::Change> accept(std::vector<syncwire::Change> changes);
  // Changes above `after`, in revision order.
  std::vector<syncwire::Change> after(std::int64_t revision) const;
  std::int64_t head() const { return head_; }

 private:
  std::vector<syncwire::Change> log_;
  std::map<std::string, std::int64_t> latest_;
  std::int64_t head_ = 0;
};

struct Device {
  std::shared_ptr<Store> store;
  std::string vault;

  std::string syncID() const { return store->DeviceID(); }
  Record put(const std::string& type, const std::string& data, const std::string& uuid = "");
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Queues and sends everything `d` has to send.
  void push(Device& d);
  // Applies every change above `d`'s cursor; the count applied.
  int pull(Device& d);
  // A host both devices hold at version 1, then edited on each before
  // either syncs again; A's edit reaches the service first, so B's is
  // flagged as a conflict.
  Record editOnBoth(const std::string& first, const std::string& onA, const std::string& onB);
  std::map<std::int64_t, Blob> keyring() const { return {{1, key_}}; }
  std::int64_t count(Device& d, const std::string& sql);
  RawDB raw(Device& d);

  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1'800'000'000))};
  TempDir dirA_, dirB_;
  Device a_, b_;
  Blob key_;
  ChangeLog service_;
};

// A change as a device pushes it, sealed with `key`, for tests that craft
// what the service hands out.
syncwire::Change SealChange(const SyncPayload& payload, ByteView key, std::int64_t revision,
                            const std::string& deviceID, std::int64_t keyVersion = 1,
                            const std::string& remote = kRemoteVault);

}  // namespace velmorane::vault::testing
