#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloudsync/syncer.hpp"
#include "syncwire/json.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {

namespace {

constexpr int kMaxPushBatches = 100;
constexpr int kPushBatchEntries = 100;
// The service refuses push bodies above 8 MiB; one MiB of room stays for
// the envelope and the encoding of the last change.
constexpr std::int64_t kMaxPushBody = 7 * 1024 * 1024;
constexpr int kMaxPullPages = 100;
constexpr int kMaxBootstrapPages = 64;
constexpr std::size_t kBootstrapPageChanges = 64;
// A fresh device should see its small records at once; what the bootstrap
// has not fetched by then, the regular pull brings.
constexpr auto kBootstrapBudget = std::chrono::seconds(5);
// The standard base64 text of 65,536 bytes: the service hands out only
// small records through the bootstrap.
constexpr std::size_t kMaxBootstrapCiphertext = 87'384;

// The keys to open downloaded changes with: every version from 1 to the
// current one that has a key. Copies, wiped when dropped.
class WorkingKeys {
 public:
  explicit WorkingKeys(const synccrypto::Keyring& ring) {
    for (std::int64_t v = 1; v <= ring.Current; ++v) {
      auto key = ring.Key(v);
      if (!key.empty()) keys_.emplace(v, key.copy());
    }
  }
  ~WorkingKeys() {
    for (auto& [v, key] : keys_) vault::wipe(key);
  }
  WorkingKeys(const WorkingKeys&) = delete;
  WorkingKeys& operator=(const WorkingKeys&) = delete;
  const std::map<std::int64_t, vault::Blob>& get() const { return keys_; }

 private:
  std::map<std::int64_t, vault::Blob> keys_;
};

vault::Fallback<int> applyPage(vault::Store& store, const std::string& vaultID,
                            const vault::SyncProfile& profile,
                            const std::vector<syncwire::Change>& changes,
                            const synccrypto::Keyring& ring, vault::SyncApplyMemory& memory) {
  WorkingKeys keys(ring);
  return store.ApplySyncChangesWithKeys(vaultID, profile.RemoteVaultID, profile.DeviceID,
                                        keys.get(), changes, memory);
}

// A push the service refused for good: trying again cannot help, so the run
// goes on receiving and reports the refusal at its end.
bool refusedForGood(const base::Error& err) {
  if (base::Is(err, ErrNothingAccepted)) return true;
  const Problem* p = AsProblem(err);
  return p != nullptr && p->Status >= 400 && p->Status < 500 && p->Status != 401;
}

// Received changes are checked by the wire rules before anything opens them.
base::Status validateReceived(const std::vector<syncwire::Change>& changes) {
  for (const auto& ch : changes) {
    if (auto st = ch.Validate(); !st) return base::Fail(base::Wrap("sync: invalid pulled change: ", st.error()));
  }
  return base::Ok();
}

// A stored cursor beyond the service's head would skip every change the
// service gives revisions up to it, for good: the vault is pulled again from
// the start (applying is idempotent).
base::Status forgetCursor(vault::Store& store, const std::string& vaultID, const vault::SyncProfile& profile,
                          std::int64_t cursor, std::int64_t head) {
  base::Logf("sync: Vault {}: stored cursor {} is beyond the service's head {}; pulling the Vault again from the start",
             profile.RemoteVaultID, cursor, head);
  return store.ResetSyncCursor(vaultID);
}

// The cursor to store after a page whose last change is `received`: never
// beyond the page's head or the head the vault list reported. A change
// above the listed head (written meanwhile) is simply received again.
std::int64_t storedCursor(std::int64_t received, std::int64_t pageHead, std::optional<std::int64_t> listedHead) {
  std::int64_t cursor = std::min(received, pageHead);
  return listedHead ? std::min(cursor, *listedHead) : cursor;
}

}  // namespace

std::vector<syncwire::Change> boundedPushBatch(std::vector<syncwire::Change> changes,
                                               std::int64_t limit) {
  if (changes.size() < 2 || limit < 1) return changes;
  std::size_t n = changes.size();
  while (n > 1) {
    bool fits = false;
    try {
      nlohmann::json list = nlohmann::json::array();
      for (std::size_t i = 0; i < n; ++i) list.push_back(changes[i]);
      nlohmann::json body = {{"changes", std::move(list)}};
      fits = static_cast<std::int64_t>(body.dump().size()) <= limit;
    } catch (const nlohmann::json::exception&) {
      fits = false;
    }
    if (fits) break;
    --n;
  }
  changes.resize(n);
  return changes;
}

SyncOutcome Syncer::Sync(const base::Context& ctx, const std::string& vaultID) const {
  SyncOutcome out;
  SyncReport& report = out.Report;
  auto fail = [&](base::Error err) {
    out.Status = base::Fail(std::move(err));
    return std::move(out);
  };

  auto session = Session(ctx, vaultID);
  if (!session) return fail(session.error());
  const Client& client = session->Client;
  auto keyring = refreshKeyring(ctx, vaultID, client, session->Profile);
  if (!keyring) return fail(keyring.error());
  synccrypto::Keyring ring = std::move(keyring->Ring);
  vault::SyncProfile profile = std::move(keyring->Profile);

  // The head the vault list reports bounds the cursor: no answer may move it
  // past what the service says it holds.
  std::optional<std::int64_t> listedHead;
  if (auto remote = client.Vaults(ctx, profile.AccessToken)) {
    for (const auto& row : *remote) {
      if (row.ID != profile.RemoteVaultID) continue;
      listedHead = row.HeadRevision;
      if (row.TeamID != profile.TeamID) {
        auto saved = updateProfile(vaultID, [&](vault::SyncProfile& p) { p.TeamID = row.TeamID; });
        if (!saved) return fail(saved.error());
        profile.TeamID = row.TeamID;
      }
      if (row.KeyVersion > ring.Current) {
        auto fresh = refreshKeyringFromServer(ctx, vaultID, client, profile);
        if (!fresh) return fail(fresh.error());
        ring = std::move(fresh->Ring);
        profile = std::move(fresh->Profile);
      }
      break;
    }
  }

  auto fresh = store_->CanBootstrapSync(vaultID);
  if (!fresh) return fail(fresh.error());
  if (auto st = bootstrapSmallRecords(ctx, vaultID, client, ring, profile); !st) {
    return fail(st.error());
  }
  if (*fresh) prefetchDownloadCatalog(ctx, vaultID, client, ring, profile);

  std::optional<base::Error> refused;
  if (!downloadOnly_) {
    {
      vault::Blob key = ring.CurrentKey().copy();
      auto built = store_->BuildSyncOutboxWithKey(vaultID, profile.RemoteVaultID, ring.Current, key);
      vault::wipe(key);
      if (!built) return fail(built.error());
    }
    for (int batch = 0; batch < kMaxPushBatches; ++batch) {
      auto pending = store_->SyncOutbox(vaultID, kPushBatchEntries);
      if (!pending) return fail(pending.error());
      if (pending->empty()) break;
      auto changes = boundedPushBatch(std::move(*pending), kMaxPushBody);
      auto pushed = client.Push(ctx, profile.AccessToken, profile.RemoteVaultID, changes);
      std::optional<base::Error> pushError;
      if (!pushed) {
        pushError = base::Wrap("sync: push changes: ", pushed.error());
      } else if (pushed->Accepted.empty()) {
        pushError = ErrNothingAccepted;
      }
      if (pushError) {
        if (!refusedForGood(*pushError)) return fail(*pushError);
        refused = std::move(pushError);
        break;
      }
      if (auto st = store_->MarkSyncPushed(vaultID, pushed->Accepted); !st) return fail(st.error());
      report.Pushed += static_cast<int>(pushed->Accepted.size());
      report.HeadRevision = pushed->HeadRevision;
    }
  }

  auto cursor = store_->SyncCursor(vaultID);
  if (!cursor) return fail(cursor.error());
  std::int64_t after = *cursor;
  // This run's own accepted changes lie above the listed head.
  if (listedHead && report.Pushed > 0) listedHead = std::max(*listedHead, report.HeadRevision);
  if (listedHead && after > *listedHead) {
    if (auto st = forgetCursor(*store_, vaultID, profile, after, *listedHead); !st) return fail(st.error());
    after = 0;
  }
  // The other device's version and this device's flagged echo of the same
  // object may come on different pages; the memory spans them.
  vault::SyncApplyMemory memory;
  for (int page = 0; page < kMaxPullPages; ++page) {
    auto pulled = client.Pull(ctx, profile.AccessToken, profile.RemoteVaultID, after);
    if (!pulled) return fail(base::Wrap("sync: pull changes: ", pulled.error()));
    report.HeadRevision = pulled->HeadRevision;
    if (page == 0 && pulled->HeadRevision < after) {
      if (auto st = forgetCursor(*store_, vaultID, profile, after, pulled->HeadRevision); !st) return fail(st.error());
      after = 0;
      continue;
    }
    // An empty page moves nothing: the cursor only ever names a change this
    // device received.
    if (pulled->Changes.empty()) break;
    if (auto st = validateReceived(pulled->Changes); !st) return fail(st.error());
    auto applied = applyPage(*store_, vaultID, profile, pulled->Changes, ring, memory);
    if (applied.error && base::Is(*applied.error, vault::ErrSyncKeyUnavailable)) {
      auto refetched = refreshKeyringFromServer(ctx, vaultID, client, profile);
      if (!refetched) return fail(refetched.error());
      ring = std::move(refetched->Ring);
      profile = std::move(refetched->Profile);
      applied = applyPage(*store_, vaultID, profile, pulled->Changes, ring, memory);
    }
    if (applied.error) return fail(*applied.error);
    auto count = static_cast<std::int64_t>(pulled->Changes.size());
    report.Pulled += static_cast<int>(count);
    report.Applied += applied.value;
    after = pulled->Changes.back().Revision;
    if (auto st = store_->SetSyncCursor(vaultID, storedCursor(after, pulled->HeadRevision, listedHead)); !st) {
      return fail(st.error());
    }
    if (transferProgress_) transferProgress_(after, pulled->HeadRevision, count);
    if (pullProgress_ && applied.value > 0) pullProgress_();
    if (pulled->HeadRevision <= after) break;
  }

  auto local = store_->SyncLocalState(vaultID);
  if (!local) return fail(local.error());
  report.Pending = static_cast<int>(local->Pending);
  report.Conflicts = std::move(local->Conflicts);
  if (refused) return fail(*refused);

  publishDownloadCatalog(ctx, vaultID, client, ring, report, profile);
  report.Synchronized = now_();
  return out;
}

base::Status Syncer::bootstrapSmallRecords(const base::Context& ctx, const std::string& vaultID,
                                           const Client& client, const synccrypto::Keyring& ring,
                                           const vault::SyncProfile& profile) const {
  auto fresh = store_->CanBootstrapSync(vaultID);
  if (!fresh) return base::Fail(fresh.error());
  if (!*fresh) return base::Ok();
  auto [bctx, cancel] = base::WithTimeout(ctx, kBootstrapBudget);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  std::int64_t after = 0;
  std::int64_t through = 0;
  vault::SyncApplyMemory memory;
  for (int page = 0; page < kMaxBootstrapPages; ++page) {
    auto got = client.PullBootstrap(bctx, profile.AccessToken, profile.RemoteVaultID, after, through);
    if (!got) {
      const Problem* p = AsProblem(got.error());
      if (p != nullptr && (p->Status == 404 || p->Status == 405 || p->Status == 501 ||
                           p->Status == 429 || p->Status >= 500)) {
        return base::Ok();
      }
      if (bctx.Done() && !ctx.Done()) return base::Ok();
      return base::Fail(base::Wrap("sync: bootstrap: ", got.error()));
    }
    const auto& changes = got->Changes;
    std::int64_t head = got->HeadRevision;
    if (head < after || (through > 0 && head != through) || changes.size() > kBootstrapPageChanges) {
      return base::Fail("sync: invalid bootstrap page");
    }
    std::int64_t previous = after;
    for (const auto& ch : changes) {
      if (ch.Revision <= previous || ch.Revision > head ||
          ch.Ciphertext.size() > kMaxBootstrapCiphertext || !ch.Validate()) {
        return base::Fail("sync: invalid bootstrap change");
      }
      previous = ch.Revision;
    }
    after = previous;
    auto applied = applyPage(*store_, vaultID, profile, changes, ring, memory);
    if (transferProgress_ && (!applied.error || applied.value > 0)) {
      transferProgress_(0, head, static_cast<std::int64_t>(changes.size()));
    }
    if (pullProgress_ && applied.value > 0) pullProgress_();
    if (applied.error) {
      // The regular pull fetches the keyring again for such changes.
      if (base::Is(*applied.error, vault::ErrSyncKeyUnavailable)) return base::Ok();
      return base::Fail(*applied.error);
    }
    if (got->Complete || after >= head) return base::Ok();
    if (changes.empty()) return base::Fail("sync: bootstrap made no progress");
    through = head;
  }
  return base::Ok();
}

}  // namespace velmorane::cloudsync
