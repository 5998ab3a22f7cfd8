/*
 * Answers questions about local copies of remote vaults from the store's contents, and about
 * repeated absences and refusals from times kept in memory. resolveDuplicateVault only returns a
 * decision; removing a copy is left to the caller. Both trackers take the time as an argument and
 * keep one entry per remote id.
 */
#include "cloudsync/accountvaults.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "vault/sync_types.hpp"

namespace velmorane::cloudsync {

namespace {

// The store's limit on a vault name, in bytes after trimming.
constexpr std::size_t kMaxVaultName = 120;

// Valid UTF-8 of `s`, each broken sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so two bytes. Zero marks a
    // byte that cannot start a character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len != 0 && i + len <= s.size() && base::ValidUTF8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a good character right after a broken start survives: E2 82
      // 41 becomes two U+FFFD and "A".
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// `s` (valid UTF-8) cut to at most `limit` bytes without splitting a
// character.
std::string cutUTF8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte cut off. If it continues a character, the cut moves back to that
  // character's lead byte.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

base::Result<bool> vaultHasPortableData(vault::Store& store, const std::string& vaultID) {
  auto records = store.ListTypes(vaultID, {});
  if (!records) return base::Fail(records.error());
  for (const auto& r : *records) {
    if (r.Type != vault::kSyncProfileType) return true;
  }
  auto tombstones = store.Tombstones(vaultID);
  if (!tombstones) return base::Fail(tombstones.error());
  if (!tombstones->empty()) return true;
  auto state = store.SyncLocalState(vaultID);
  if (!state) return base::Fail(state.error());
  return state->Pending > 0 || !state->Conflicts.empty();
}

base::Result<DuplicateDecision> resolveDuplicateVault(vault::Store& store, const vault::VaultInfo& first,
                                                      const vault::VaultInfo& second) {
  auto firstData = vaultHasPortableData(store, first.ID);
  if (!firstData) return base::Fail(firstData.error());
  auto secondData = vaultHasPortableData(store, second.ID);
  if (!secondData) return base::Fail(secondData.error());
  if (!*firstData && *secondData) return DuplicateDecision{second, first, true};
  if (!*secondData) return DuplicateDecision{first, second, true};
  // Removed holds no vault here and means something only when Act is true.
  return DuplicateDecision{first, {}, false};
}

std::string localVaultName(std::string_view remoteName, std::string_view remoteID) {
  if (auto accepted = vault::CheckVaultRename(remoteName); accepted && *accepted == remoteName) {
    return std::string(remoteName);
  }
  std::string name(base::TrimSpace(repairUTF8(remoteName)));
  // The cut must follow the repair, since U+FFFD takes three bytes and can lengthen the name. The
  // second trim removes a space the cut may have left at the end.
  name = std::string(base::TrimSpace(cutUTF8(std::move(name), kMaxVaultName)));
  if (name.empty()) name = "Vault " + cutUTF8(repairUTF8(remoteID), 8);
  return name;
}

bool AbsenceTracker::missing(const std::string& remoteID, base::WallTime now) {
  // try_emplace keeps an existing time, so the wait counts from the first miss, not the latest.
  // The entry stays after confirmation, and further misses return true until the vault is listed
  // or forgotten.
  auto [it, first] = firstMissing_.try_emplace(remoteID, now);
  return !first && now - it->second >= confirmAfter_;
}

namespace {
constexpr std::chrono::seconds kFirstRetry = std::chrono::minutes(1);
constexpr std::chrono::seconds kLongestRetry = std::chrono::hours(1);
}  // namespace

bool AccessRetry::due(const std::string& remoteID, base::WallTime now) const {
  auto it = waits_.find(remoteID);
  return it == waits_.end() || now >= it->second.next;
}

void AccessRetry::refused(const std::string& remoteID, base::WallTime now) {
  Wait& w = waits_[remoteID];
  // A zero delay marks a new entry. The waits run 1, 2, 4, 8, 16 and 32 minutes, then 64 is capped
  // to 60.
  w.delay = w.delay.count() == 0 ? kFirstRetry : std::min(w.delay * 2, kLongestRetry);
  w.next = now + w.delay;
}

}  // namespace velmorane::cloudsync
