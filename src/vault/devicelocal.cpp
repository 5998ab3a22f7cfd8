// Device-local settings and lists, kept in plain text beside the vaults and
// never synchronised, and the session log.

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>

#include "vault/json.hpp"
#include "vault/store_impl.hpp"

namespace velmorane::vault {

namespace {

// Applied when a stored list is read as well as when an entry is added, so an oversized stored
// list is cut too.
constexpr std::size_t kHistoryLimit = 20;
constexpr std::size_t kLastUsedLimit = 10000;
// Used both to prune the table and to limit what SessionLogs returns, so the two stay in step.
constexpr int kSessionLogLimit = 1000;

// Strips ASCII blanks only: space and the range from tab to carriage return. The result points
// into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One UTF-8 rune at `pos`, or the single byte (as a negative value) when
// the text is not valid UTF-8 there.
std::int32_t nextRune(std::string_view s, std::size_t& pos) {
  // pos must be inside the text; each call moves it forward by at least one byte, so loops over it
  // end.
  auto c = static_cast<unsigned char>(s[pos]);
  // The leading bits give the length: 0xC3 shifted right by five is 6, hence two bytes. A
  // continuation byte in this place gives 0 and counts as invalid.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || pos + static_cast<std::size_t>(len) > s.size()) {
    ++pos;
    // The extra -1 keeps the value below zero whatever the byte, so it cannot be mistaken for a
    // character: 0xff becomes -256. Different bytes stay different.
    return -static_cast<std::int32_t>(c) - 1;
  }
  // The mask drops the length bits of the first byte. For C3 A9 it leaves 3, and the loop makes 3
  // * 64 + 0x29 = 233, which is "é".
  std::int32_t r = len == 1 ? c : c & (0x7f >> len);
  for (int i = 1; i < len; ++i) {
    auto cc = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    if ((cc & 0xc0) != 0x80) {
      // Only the first byte is given up; the next call starts at the byte after it, which may
      // begin a valid character.
      ++pos;
      return -static_cast<std::int32_t>(c) - 1;
    }
    r = (r << 6) | (cc & 0x3f);
  }
  pos += static_cast<std::size_t>(len);
  return r;
}

// Case-insensitive comparison under Unicode simple case folding, as host
// names are compared.
bool equalFold(std::string_view a, std::string_view b) {
  // Created once and kept for the life of the process. An explicit UTF-8 locale makes the
  // comparison independent of the locale the program runs under.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  auto fold = [](std::int32_t r) -> std::int32_t {
    if (r < 0) return r;
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
    // Without the locale, characters beyond ASCII still compare, but only as exact matches.
    if (utf8 == static_cast<locale_t>(nullptr)) return r;
    // Going up and then down merges letters that share a capital: both the final "ς" and "σ"
    // become "Σ" and then "σ". Lowering alone would keep them apart.
    return static_cast<std::int32_t>(
        towlower_l(towupper_l(static_cast<wint_t>(r), utf8), utf8));
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextRune(a, i)) != fold(nextRune(b, j))) return false;
  }
  // Both texts must be used up, otherwise "host" would equal "host1".
  return i == a.size() && j == b.size();
}

// Only the host is compared loosely, so " Example.com" and "example.COM" match, while the user
// name must agree in case and the port exactly.
bool sameTarget(const HistoryEntry& e, std::string_view host, std::string_view user, int port) {
  return equalFold(trimSpace(e.Host), trimSpace(host)) && e.User == user && e.Port == port;
}

// A stored list that does not decode reads as empty: a damaged setting must
// not block connecting.
std::vector<HistoryEntry> decodeHistory(const std::string& text) {
  std::vector<HistoryEntry> out;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_null()) out = j.get<std::vector<HistoryEntry>>();
  } catch (const std::exception&) {
    return {};
  }
  // Cutting the end drops the oldest entries, because RecordHistory puts new ones at the front.
  if (out.size() > kHistoryLimit) out.resize(kHistoryLimit);
  return out;
}

// All or nothing: a single time that does not parse empties the whole result, in the same way as
// broken JSON.
std::map<std::string, WallTime> decodeLastUsed(const std::string& text) {
  std::map<std::string, WallTime> out;
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return {};
    for (auto& [uuid, when] : j.get<std::map<std::string, std::string>>()) {
      auto t = ParseRFC3339(when);
      if (!t) return {};
      out[uuid] = *t;
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::map<std::string, std::string> decodeKeyPaths(const std::string& text) {
  std::map<std::string, std::string> out;
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return {};
    for (auto& [uuid, path] : j.get<std::map<std::string, std::string>>()) {
      auto trimmed = trimSpace(path);
      // Unlike a bad time in decodeLastUsed, a blank id or path costs only its own entry.
      if (trimSpace(uuid).empty() || trimmed.empty()) continue;
      out[uuid] = std::string(trimmed);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

template <typename T>
Result<std::string> encodeJSON(const T& value) {
  // Both steps can throw, dump for instance on a string that is not valid UTF-8. The catch turns
  // that into an ordinary error.
  try {
    nlohmann::ordered_json j = value;
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// A read-modify-write of one meta value inside a writer transaction, so
// that two concurrent updates cannot both start from the same old value
// and lose one of them.
Status updateMeta(sql::Writer& writer, const std::string& key, const std::string& readText,
                  const std::string& writeText,
                  const std::function<Result<std::string>(const std::optional<std::string>&)>& edit) {
  // The transaction has to begin before the read; the old value could otherwise change between
  // reading and writing.
  auto tx = sql::beginWrite(writer);
  if (!tx) return Fail(base::Wrap(writeText, tx.error()));
  auto current = Store::Impl::readMetaIn(tx->conn(), key);
  std::optional<std::string> value;
  // A key that was never written reaches edit as an empty optional. Another read error stops the
  // update, so a value that could not be read is not replaced by one built from nothing.
  if (current) {
    value = std::move(*current);
  } else if (!base::Is(current.error(), sql::ErrNoRows)) {
    return Fail(base::Wrap(readText, current.error()));
  }
  auto next = edit(value);
  // Passed on without a prefix, because the edit functions word their own errors.
  if (!next) return Fail(next.error());
  if (auto st = Store::Impl::upsertMeta(tx->conn(), key, *next); !st) {
    return Fail(base::Wrap(writeText, st.error()));
  }
  if (auto st = tx->commit(); !st) return Fail(base::Wrap(writeText, st.error()));
  return base::Ok();
}

}  // namespace

// ---- connection history ----

Result<std::vector<HistoryEntry>> Store::History() {
  auto v = impl_->readMeta("connect_history");
  if (!v) {
    if (base::Is(v.error(), sql::ErrNoRows)) return std::vector<HistoryEntry>{};
    return Fail(base::Wrap("vault: read history: ", v.error()));
  }
  return decodeHistory(*v);
}

namespace {
Status writeHistory(sql::Writer& writer,
                    const std::function<std::vector<HistoryEntry>(std::vector<HistoryEntry>)>& edit) {
  return updateMeta(writer, "connect_history", "vault: read history: ", "vault: write history: ",
                    [&](const std::optional<std::string>& old) -> Result<std::string> {
                      // A damaged list decodes as empty, so the next successful write replaces it
                      // with a good one.
                      auto list = edit(old ? decodeHistory(*old) : std::vector<HistoryEntry>{});
                      auto text = encodeJSON(list);
                      if (!text) return Fail(base::Wrap("vault: encode history: ", text.error()));
                      return text;
                    });
}
}  // namespace

// Moves a target to the front instead of listing it twice: the new entry comes first, followed by
// the old ones that name another target. With 20 others already stored the list reaches 21 and the
// last one is dropped.
Status Store::RecordHistory(const HistoryEntry& entry) {
  return writeHistory(impl_->writer, [&](std::vector<HistoryEntry> old) {
    std::vector<HistoryEntry> next{entry};
    for (auto& e : old) {
      if (!sameTarget(e, entry.Host, entry.User, entry.Port)) next.push_back(std::move(e));
    }
    if (next.size() > kHistoryLimit) next.resize(kHistoryLimit);
    return next;
  });
}

// Host matching is as loose as in RecordHistory. When nothing matches, the same list is written
// back and the call succeeds.
Status Store::DeleteHistory(const std::string& host, const std::string& user, int port) {
  return writeHistory(impl_->writer, [&](std::vector<HistoryEntry> old) {
    std::vector<HistoryEntry> next;
    for (auto& e : old) {
      if (!sameTarget(e, host, user, port)) next.push_back(std::move(e));
    }
    return next;
  });
}

// ---- host last-used times ----

Result<std::map<std::string, WallTime>> Store::HostLastUsed() {
  auto v = impl_->readMeta("host_last_used");
  if (!v) {
    if (base::Is(v.error(), sql::ErrNoRows)) return std::map<std::string, WallTime>{};
    return Fail(base::Wrap("vault: read host_last_used: ", v.error()));
  }
  return decodeLastUsed(*v);
}

// Stores the given time even if a later one is already recorded for the host.
Status Store::TouchHostUsed(const std::string& hostUUID, WallTime when) {
  return updateMeta(
      impl_->writer, "host_last_used", "vault: read host_last_used: ",
      "vault: write host_last_used: ",
      [&](const std::optional<std::string>& old) -> Result<std::string> {
        auto times = old ? decodeLastUsed(*old) : std::map<std::string, WallTime>{};
        times[hostUUID] = when;
        // Removes the oldest times until the limit holds again; 10001 entries lose one. Equal
        // times are ordered by id, and the entry just added can itself go if its time is the
        // oldest.
        if (times.size() > kLastUsedLimit) {
          std::vector<std::pair<WallTime, std::string>> byTime;
          byTime.reserve(times.size());
          for (auto& [uuid, t] : times) byTime.emplace_back(t, uuid);
          std::sort(byTime.begin(), byTime.end());
          for (std::size_t i = 0; times.size() > kLastUsedLimit; ++i) times.erase(byTime[i].second);
        }
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        // The times are written as RFC 3339 text, the form decodeLastUsed parses; the keys come
        // out in the map's sorted order.
        for (auto& [uuid, t] : times) j[uuid] = FormatRFC3339(t);
        try {
          return j.dump();
        } catch (const std::exception& e) {
          return Fail(base::Wrap("vault: encode host_last_used: ", Error(e.what())));
        }
      });
}

// ---- host local key paths ----

Result<std::map<std::string, std::string>> Store::HostLocalKeyPaths() {
  auto v = impl_->readMeta("host_local_key_paths");
  if (!v) {
    if (base::Is(v.error(), sql::ErrNoRows)) return std::map<std::string, std::string>{};
    return Fail(base::Wrap("vault: read local host key paths: ", v.error()));
  }
  return decodeKeyPaths(*v);
}

Status Store::SetHostLocalKeyPath(const std::string& hostUUID, const std::string& path) {
  // Trimmed before use as a key, so the same id with stray blanks does not create a second entry.
  std::string uuid(trimSpace(hostUUID));
  if (uuid.empty()) return Fail(Error("vault: host uuid is required for local key path"));
  std::string trimmedPath(trimSpace(path));
  return updateMeta(
      impl_->writer, "host_local_key_paths", "vault: read local host key paths: ",
      "vault: write local host key paths: ",
      [&](const std::optional<std::string>& old) -> Result<std::string> {
        auto paths = old ? decodeKeyPaths(*old) : std::map<std::string, std::string>{};
        // A blank path means "forget the path"; erasing an id that has none changes nothing.
        if (trimmedPath.empty()) {
          paths.erase(uuid);
        } else {
          paths[uuid] = trimmedPath;
        }
        auto text = encodeJSON(paths);
        if (!text) return Fail(base::Wrap("vault: encode local host key paths: ", text.error()));
        return text;
      });
}

// ---- host WireGuard paths ----

Result<std::string> Store::HostWireGuardPath(const std::string& hostUUID) {
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(base::Wrap("vault: read local WireGuard path: ", lease.error()));
  auto st = lease->conn().prepare("SELECT path FROM host_wireguard_paths WHERE uuid = ?");
  if (!st) return Fail(base::Wrap("vault: read local WireGuard path: ", st.error()));
  st->bindAll(hostUUID);
  auto row = st->step();
  if (!row) return Fail(base::Wrap("vault: read local WireGuard path: ", row.error()));
  // No row is a normal answer and returns empty text, so a caller cannot tell it from a stored
  // empty path.
  if (!*row) return std::string();
  return st->text(0);
}

// ---- remote probing ----

Fallback<bool> Store::ProbeRemote() {
  // Probing is allowed unless a stored value says otherwise. A failed read also answers true, but
  // passes the error along so that the caller can report it.
  auto v = impl_->readMeta("probe_remote");
  if (!v) {
    if (base::Is(v.error(), sql::ErrNoRows)) return {true, std::nullopt};
    return {true, base::Wrap("vault: read probe policy: ", v.error())};
  }
  // Only the exact text "1" means yes; other stored text reads as no.
  return {*v == "1", std::nullopt};
}

Status Store::SetProbeRemote(bool allowed) {
  // The new value does not depend on the old one, so this needs no read and skips updateMeta.
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: write probe policy: ", guard.error()));
  if (auto st = Impl::upsertMeta(guard->conn(), "probe_remote", allowed ? "1" : "0"); !st) {
    return Fail(base::Wrap("vault: write probe policy: ", st.error()));
  }
  return base::Ok();
}

// ---- WireGuard ----

Result<WireGuardProfiles> Store::GlobalWireGuardProfiles() {
  auto v = impl_->metaValue("wireguard_profiles");
  if (!v) {
    if (base::Is(v.error(), sql::ErrNoRows)) return WireGuardProfiles{};
    return Fail(v.error());
  }
  try {
    return nlohmann::json::parse(*v).get<WireGuardProfiles>();
  } catch (const std::exception& e) {
    // A value that does not decode is reported here, not treated as empty like the history list.
    return Fail(base::Wrap("vault: decode global WireGuard profiles: ", Error(e.what())));
  }
}

Status Store::SetGlobalWireGuardProfiles(const WireGuardProfiles& profiles) {
  // Encoding comes before the writer is acquired, so a failure here leaves the database untouched
  // and the writer is not held meanwhile.
  auto text = encodeJSON(profiles);
  if (!text) return Fail(text.error());
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: write wireguard_profiles: ", guard.error()));
  return Impl::setMeta(guard->conn(), "wireguard_profiles", *text);
}

Result<WireGuardRules> Store::WireGuardRules(const std::string& vaultID) {
  // The key is not used to decode the rules, which are stored as plain JSON; the lookup only has
  // to succeed before they are read.
  if (auto key = impl_->dek(vaultID); !key) return Fail(key.error());
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(base::Wrap("vault: read WireGuard rules: ", lease.error()));
  auto st = lease->conn().prepare("SELECT rules FROM vault_wireguard_rules WHERE vault_id = ?");
  if (!st) return Fail(base::Wrap("vault: read WireGuard rules: ", st.error()));
  st->bindAll(vaultID);
  auto row = st->step();
  if (!row) return Fail(base::Wrap("vault: read WireGuard rules: ", row.error()));
  // The vault:: prefix is needed because inside Store the bare name means this method, not the
  // type.
  if (!*row) return vault::WireGuardRules{};
  try {
    return nlohmann::json::parse(st->text(0)).get<vault::WireGuardRules>();
  } catch (const std::exception& e) {
    return Fail(base::Wrap("vault: decode WireGuard rules: ", Error(e.what())));
  }
}

Status Store::SetWireGuardRules(const std::string& vaultID, const vault::WireGuardRules& rules) {
  if (auto key = impl_->dek(vaultID); !key) return Fail(key.error());
  auto text = encodeJSON(rules);
  if (!text) return Fail(text.error());
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: write WireGuard rules: ", guard.error()));
  // Each vault has one row, and a second call replaces its rules as a whole instead of merging
  // them.
  auto r = guard->conn().run(
      "INSERT INTO vault_wireguard_rules (vault_id, rules) VALUES (?, ?) ON CONFLICT(vault_id) DO "
      "UPDATE SET rules = excluded.rules",
      vaultID, *text);
  if (!r) return Fail(base::Wrap("vault: write WireGuard rules: ", r.error()));
  return base::Ok();
}

// ---- session log ----

Status Store::BeginSessionLog(const SessionLog& entry, bool networkPort) {
  // Port 0 is accepted only when networkPort is false; a negative port is refused in both cases.
  if (entry.SessionID.empty() || entry.Host.empty() || entry.User.empty() || entry.Port < 0 ||
      (networkPort && entry.Port == 0)) {
    return Fail(Error("vault: incomplete session log"));
  }
  // A default-constructed time counts as "not given" and is replaced by the current time.
  WallTime started = entry.StartedAt == WallTime{} ? impl_->now() : entry.StartedAt;
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: begin session log: ", guard.error()));
  // Beginning a session under an id that already exists reopens its row: the end time is cleared
  // and the result goes back to "connected".
  auto r = guard->conn().run(
      "INSERT INTO session_logs (session_id, host, port, username, started_at, ended_at, result) "
      "VALUES (?, ?, ?, ?, ?, NULL, 'connected') ON CONFLICT(session_id) DO UPDATE SET "
      "host = excluded.host, port = excluded.port, username = excluded.username, "
      "started_at = excluded.started_at, ended_at = NULL, result = 'connected'",
      entry.SessionID, entry.Host, entry.Port, entry.User, unixMillis(started));
  if (!r) return Fail(base::Wrap("vault: begin session log: ", r.error()));
  // Keeps the newest 1000 rows and deletes those after them, so row 1001 pushes out the oldest.
  // SQLite accepts OFFSET only after LIMIT, and -1 means no limit. Equal start times are settled
  // by rowid. The insert has already run when an error here is returned.
  auto pruned = guard->conn().run(
      "DELETE FROM session_logs WHERE session_id IN (SELECT session_id FROM session_logs "
      "ORDER BY started_at DESC, rowid DESC LIMIT -1 OFFSET ?)",
      kSessionLogLimit);
  if (!pruned) return Fail(base::Wrap("vault: prune session logs: ", pruned.error()));
  return base::Ok();
}

Status Store::EndSessionLog(const std::string& sessionID, const std::string& result, WallTime when) {
  WallTime ended = when == WallTime{} ? impl_->now() : when;
  // The conditional yields a temporary string, and binding it to this const reference keeps it
  // alive until the function ends.
  const std::string& reason = result.empty() ? std::string("closed") : result;
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: end session log: ", guard.error()));
  // An unknown id updates no row and still counts as success.
  auto r = guard->conn().run(
      "UPDATE session_logs SET ended_at = ?, result = ? WHERE session_id = ?", unixMillis(ended),
      reason, sessionID);
  if (!r) return Fail(base::Wrap("vault: end session log: ", r.error()));
  return base::Ok();
}

Result<std::vector<SessionLog>> Store::SessionLogs() {
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(base::Wrap("vault: list session logs: ", lease.error()));
  // The order is the same as in the pruning statement, so the list shows the newest sessions first
  // and the rows that pruning keeps.
  auto st = lease->conn().prepare(
      "SELECT session_id, host, port, username, started_at, ended_at, result FROM session_logs "
      "ORDER BY started_at DESC, rowid DESC LIMIT ?");
  if (!st) return Fail(base::Wrap("vault: list session logs: ", st.error()));
  st->bindAll(kSessionLogLimit);
  std::vector<SessionLog> out;
  for (;;) {
    auto row = st->step();
    // An error partway through discards the rows read so far; a short list is never returned as if
    // complete.
    if (!row) return Fail(row.error());
    if (!*row) break;
    SessionLog s;
    s.SessionID = st->text(0);
    s.Host = st->text(1);
    s.Port = static_cast<int>(st->int64(2));
    s.User = st->text(3);
    s.StartedAt = fromUnixMillis(st->int64(4));
    // A session that has not ended has NULL here and keeps the default EndedAt.
    if (!st->isNull(5)) s.EndedAt = fromUnixMillis(st->int64(5));
    s.Result = st->text(6);
    out.push_back(std::move(s));
  }
  return out;
}

Status Store::ClearSessionLogs() {
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: clear session logs: ", guard.error()));
  // Running sessions lose their rows as well; a later EndSessionLog for one of them then finds
  // nothing to update and succeeds.
  if (auto r = guard->conn().run("DELETE FROM session_logs"); !r) {
    return Fail(base::Wrap("vault: clear session logs: ", r.error()));
  }
  return base::Ok();
}

}  // namespace velmorane::vault
