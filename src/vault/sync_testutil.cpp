/*
 * Plays two devices syncing one vault inside a single process. push drains a device's outbox into
 * the shared ChangeLog, which numbers each change and flags conflicts; pull reads back what lies
 * above the device's cursor, applies it and moves the cursor to the log's head. SetUp has to run
 * first, because both stores need the one vault key that it exports from the first and imports
 * into the second. SealChange builds a change by hand, without a store.
 */
#include "vault/sync_testutil.hpp"

namespace velmorane::vault::testing {

std::vector<syncwire::Change> ChangeLog::accept(std::vector<syncwire::Change> changes) {
  for (auto& c : changes) {
    auto it = latest_.find(c.ObjectID);
    // Compared before latest_ is updated below. With the object at revision 1, A's edit from base
    // 1 passes and becomes 2; B's edit, also from base 1, then sees 2 > 1 and is flagged, yet
    // still takes revision 3.
    c.Conflict = it != latest_.end() && it->second > c.BaseRevision;
    c.Revision = ++head_;
    latest_[c.ObjectID] = c.Revision;
    log_.push_back(c);
  }
  return changes;
}

std::vector<syncwire::Change> ChangeLog::after(std::int64_t revision) const {
  std::vector<syncwire::Change> out;
  for (const auto& c : log_) {
    if (c.Revision > revision) out.push_back(c);
  }
  return out;
}

Record Device::put(const std::string& type, const std::string& data, const std::string& uuid) {
  auto r = store->Put(vault, MakeRecord(type, data, uuid));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Record{};
}

void TwoDevices::SetUp() {
  a_.store = MustOpen(dirA_.db(), {&clock_, {}});
  b_.store = MustOpen(dirB_.db(), {&clock_, {}});
  ASSERT_TRUE(a_.store && b_.store);
  ASSERT_TRUE(a_.store->SetMaster(Secret("device a master")));
  ASSERT_TRUE(b_.store->SetMaster(Secret("device b master")));
  auto va = a_.store->CreateVault("Shared");
  ASSERT_TRUE(va);
  a_.vault = va->ID;
  key_ = a_.store->ExportVaultKey(a_.vault).value();
  auto vb = b_.store->CreateVaultFromKey("Shared", key_);
  ASSERT_TRUE(vb);
  b_.vault = vb->ID;
}

void TwoDevices::TearDown() {
  for (Device* d : {&a_, &b_}) {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so a store may be null
    // here.
    if (d->store) {
      EXPECT_TRUE(d->store->Close());
    }
  }
}

void TwoDevices::push(Device& d) {
  ASSERT_TRUE(d.store->BuildSyncOutboxWithKey(d.vault, kRemoteVault, 1, key_));
  // Sends at most 100 changes a round and ends when the outbox comes back empty, so MarkSyncPushed
  // has to take out what was accepted.
  for (;;) {
    auto batch = d.store->SyncOutbox(d.vault, 100);
    ASSERT_TRUE(batch);
    if (batch->empty()) return;
    ASSERT_TRUE(d.store->MarkSyncPushed(d.vault, service_.accept(*batch)));
  }
}

int TwoDevices::pull(Device& d) {
  auto cursor = d.store->SyncCursor(d.vault);
  EXPECT_TRUE(cursor);
  auto page = service_.after(*cursor);
  auto applied = d.store->ApplySyncChangesWithKeys(d.vault, kRemoteVault, d.syncID(), keyring(), page);
  EXPECT_FALSE(applied.error) << applied.error->message();
  EXPECT_TRUE(d.store->SetSyncCursor(d.vault, service_.head()));
  return applied.value;
}

Record TwoDevices::editOnBoth(const std::string& first, const std::string& onA, const std::string& onB) {
  auto host = a_.put("host", first);
  push(a_);
  pull(b_);
  clock_.Advance(std::chrono::seconds(10));
  a_.put("host", onA, host.UUID);
  b_.put("host", onB, host.UUID);
  push(a_);
  push(b_);
  // The record as first written, not either edit; neither device has pulled the other's edit yet.
  return host;
}

std::int64_t TwoDevices::count(Device& d, const std::string& sql) { return raw(d).count(sql); }

RawDB TwoDevices::raw(Device& d) { return RawDB(d.store.get() == a_.store.get() ? dirA_.db() : dirB_.db()); }

syncwire::Change SealChange(const SyncPayload& payload, ByteView key, std::int64_t revision,
                            const std::string& deviceID, std::int64_t keyVersion, const std::string& remote) {
  syncwire::Change c;
  c.ObjectID = payload.record ? payload.record->UUID : payload.tombstone ? payload.tombstone->UUID : "";
  c.ChangeID = syncChangeID("elsewhere", c.ObjectID, static_cast<std::uint64_t>(revision), deviceID);
  c.VaultID = remote;
  c.DeviceID = deviceID;
  c.ObjectType = payload.tombstone ? "tombstone" : "record";
  c.Deleted = payload.tombstone.has_value();
  c.Revision = revision;
  c.Schema = 1;
  c.KeyVersion = keyVersion;
  auto plain = encodeSyncPayload(payload);
  auto sealed = DEKFromBytes(key)->Seal(AsBytes(*plain), syncChangeAD(remote, c.ObjectID, 1));
  // The sealed bytes start with the nonce, and the change carries nonce and ciphertext as separate
  // fields.
  ByteView all(*sealed);
  c.Nonce = encodeBase64(all.first(kNonceSize));
  c.Ciphertext = encodeBase64(all.subspan(kNonceSize));
  c.ClientTime = WallTime(std::chrono::seconds(1'800'000'000));
  return c;
}

}  // namespace velmorane::vault::testing
