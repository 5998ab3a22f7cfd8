/*
 * Publishes a vault's public keys by changing a temporary clone and pushing one commit from it.
 * Sync checks the vault and owner ids, clones, works out the wanted files in full, has
 * cleanManagedKeys remove stale ones, writes the wanted ones, then stages, compares, commits and
 * pushes. The map of wanted paths ties the steps together: cleaning spares what it names, and
 * writing walks through it. Changes stay in the clone until the push, so an earlier failure leaves
 * the remote as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <system_error>

#include "base/strings.hpp"
#include "gitpub/gitpub.hpp"
#include "sshkey/sshkey.hpp"

namespace velmorane::gitpub {

namespace fs = std::filesystem;

namespace {

// Ids become path components of the legacy folder unchanged, so "/" and "." are not allowed:
// "../x" fails.
const std::regex kIdentity("^[A-Za-z0-9_-]{1,120}$");
// The end that namedPart plus ".pub" produces: 16 lower-case hex digits. It is searched for, not
// matched in full, so the readable part before it can be anything.
const std::regex kManaged("--[0-9a-f]{16}\\.pub$");
// Legacy files carry the key's uuid itself as their name, without a tag.
const std::regex kLegacyManaged("^[A-Za-z0-9_-]{1,120}\\.pub$");

bool validID(const std::string& id) { return std::regex_match(id, kIdentity); }

base::Error fsError(std::string_view prefix, const std::error_code& ec) {
  return base::Error(std::string(prefix) + ec.message());
}

// The folder lives as long as the call that made it.
class TempDir {
 public:
  // Call this before path(). mkdtemp replaces the X's in the buffer with a unique ending and
  // creates the folder for this user only.
  base::Status make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return base::Fail(fsError("git public keys: temporary directory: ", ec));
    std::string pattern = (base / "velmorane-gitpub-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(fsError("git public keys: temporary directory: ", {errno, std::generic_category()}));
    }
    // Set only on success, so after a failed make() the destructor has nothing to remove.
    path_ = pattern;
    return base::Ok();
  }
  // Runs on every return from the scope that holds the object; a failed removal is ignored because
  // a destructor has no way to report it.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The public key as one authorized-keys line without options, comment or
// anything after it.
base::Result<std::string> publicLine(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  auto parsed = sshkey::ParseAuthorizedKey(trimmed);
  // Further text after the first line is refused instead of dropped, so two keys pasted together
  // do not silently publish the first.
  size_t eol = trimmed.find('\n');
  if (!parsed || !parsed->Options.empty() ||
      (eol != std::string_view::npos && !base::TrimSpace(trimmed.substr(eol)).empty())) {
    return base::Fail("git public keys: invalid public key");
  }
  return parsed->Line();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Removes the files of a folder that `stale` names, unless they are wanted.
base::Status cleanKeyDir(const fs::path& clone, const std::string& relative, const WantedFiles& wanted,
                         const std::function<bool(const std::string& name)>& stale) {
  // Must come before the folder is opened, as directory_iterator would follow a link to a place
  // outside the clone.
  if (auto st = rejectSymlinks(clone, relative); !st) return st;
  std::error_code ec;
  fs::directory_iterator it(clone / relative, ec);
  if (ec == std::errc::no_such_file_or_directory) return base::Ok();
  if (ec) return base::Fail(fsError("git public keys: read managed files: ", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) return base::Fail(fsError("git public keys: read managed files: ", ec));
    // Checked before the name, so any link in a managed folder stops the call, even one that no
    // rule would remove.
    if (fs::is_symlink(st)) return base::Fail("git public keys: managed path is a symlink");
    if (fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    // The key must be built exactly as joined() builds the paths in `wanted`, relative and with
    // "/", or a current file would be removed as stale.
    if (!stale(name) || wanted.contains(relative + "/" + name)) continue;
    // remove also returns false, without an error, when the file is already gone; that is no
    // failure.
    if (!fs::remove(it->path(), ec) && ec) return base::Fail(fsError("git public keys: remove stale key: ", ec));
  }
  // A failed increment turns the iterator into the end iterator, so only `ec` tells an aborted
  // listing from a finished one.
  if (ec) return base::Fail(fsError("git public keys: read managed files: ", ec));
  return base::Ok();
}

// The uuids of an owner's keys whose files this call may remove: those
// this device dropped, and those it publishes (under an older name).
std::set<std::string> removableOf(const std::string& ownerID, const std::vector<Key>& published,
                                  const DroppedKeys& dropped) {
  std::set<std::string> out;
  if (auto it = dropped.find(ownerID); it != dropped.end()) out = it->second;
  // A renamed key keeps its uuid and so its tag. Listing it here lets the file under the old name
  // go, while `wanted` protects the one under the new name.
  for (const auto& k : published) {
    if (k.VaultID == ownerID) out.insert(k.UUID);
  }
  return out;
}

// A managed file ("<name>--<tag>.pub") of one of the keys.
std::function<bool(const std::string&)> managedFileOf(const std::set<std::string>& uuids) {
  std::set<std::string> suffixes;
  for (const auto& uuid : uuids) suffixes.insert("--" + idTag(uuid) + ".pub");
  // The set is captured by copy because the returned function outlives this call.
  return [suffixes](const std::string& name) {
    // This test also guarantees at least 22 characters, without which the subtraction below would
    // wrap around.
    if (!std::regex_search(name, kManaged)) return false;
    // 16 hex digits, 2 dashes and the 4 characters of ".pub" make up the suffix.
    return suffixes.contains(name.substr(name.size() - 16 - 2 - 4));
  };
}

// Lists the entries of a folder that were named for `id`; a missing folder
// has none.
base::Result<std::vector<std::string>> entriesFor(const fs::path& dir, const std::string& id, const char* readError,
                                                  const char* notDirectory) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return base::Fail(fsError(readError, ec));
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name is tested first, so links and files that were not named for this id are passed over
    // without an error.
    if (!belongsTo(name, id)) continue;
    auto st = it->symlink_status(ec);
    if (ec) return base::Fail(fsError(readError, ec));
    if (fs::is_symlink(st)) return base::Fail("git public keys: managed path is a symlink");
    if (!fs::is_directory(st)) return base::Fail(notDirectory);
    out.push_back(name);
  }
  if (ec) return base::Fail(fsError(readError, ec));
  return out;
}

// Run rejectSymlinks on the path first: mkdir reports EEXIST for a link just as for a folder, so
// this loop does not tell them apart.
base::Status writeKeyFile(const fs::path& clone, const std::string& relative, const std::string& content) {
  fs::path file = clone / relative;
  fs::path dir = clone;
  for (const auto& part : fs::path(relative).parent_path()) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(fsError("git public keys: create key directory: ", {errno, std::generic_category()}));
    }
  }
  std::error_code ec;
  // O_EXCL below insists on creating the file, so an existing one has to go first. If the removal
  // fails, open reports it.
  fs::remove(file, ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fsError("git public keys: write public key: ", {errno, std::generic_category()}));
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int err = errno;
  // close comes first in the condition so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return base::Fail(fsError("git public keys: write public key: ", {err, std::generic_category()}));
  return base::Ok();
}

}  // namespace

// Walks down from the clone one component at a time with lstat, which looks at a link itself and
// not at its target. Both "/" and "\" separate components, and empty ones are skipped.
base::Status rejectSymlinks(const fs::path& clone, std::string_view relative) {
  fs::path at = clone;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    at /= std::string(part);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // A component that does not exist yet cannot be a link; the path may still have to be
      // created.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Fail(fsError("git public keys: inspect managed path: ", {errno, std::generic_category()}));
    }
    if (S_ISLNK(st.st_mode)) return base::Fail("git public keys: managed path is a symlink");
  }
  return base::Ok();
}

// Cleans the legacy layout, ".velmorane/public-keys/vault/owner/uuid.pub", and then the current
// one. Only the given owners' folders are visited, and in them only files of published or dropped
// keys are removed.
base::Status cleanManagedKeys(const fs::path& clone, const std::string& vaultID, const std::vector<Owner>& owners,
                              const WantedFiles& wanted, const std::vector<Key>& published,
                              const DroppedKeys& dropped) {
  for (const auto& owner : owners) {
    std::string legacy = ".velmorane/public-keys/" + vaultID + "/" + owner.ID;
    std::set<std::string> removable = removableOf(owner.ID, published, dropped);
    auto legacyFile = [&](const std::string& name) {
      return std::regex_match(name, kLegacyManaged) && removable.contains(name.substr(0, name.size() - 4));
    };
    if (auto st = cleanKeyDir(clone, legacy, wanted, legacyFile); !st) return st;
  }
  // entriesFor checks the entries of a folder but not the folder itself, so the root is checked
  // here.
  if (auto st = rejectSymlinks(clone, "Velmorane"); !st) return st;
  auto vaultDirs = entriesFor(clone / "Velmorane", vaultID, "git public keys: read root: ",
                              "git public keys: managed vault path is not a directory");
  if (!vaultDirs) return base::Fail(vaultDirs.error());
  // After a vault was renamed, folders with the old and the new name can both end in its tag; each
  // is cleaned.
  for (const auto& vaultDir : *vaultDirs) {
    std::string vaultRel = "Velmorane/" + vaultDir;
    for (const auto& owner : owners) {
      auto stale = managedFileOf(removableOf(owner.ID, published, dropped));
      // The vault's own keys lie directly in its folder, those of other owners one level deeper.
      if (owner.ID == vaultID) {
        if (auto st = cleanKeyDir(clone, vaultRel, wanted, stale); !st) return st;
        continue;
      }
      auto ownerDirs = entriesFor(clone / vaultRel, owner.ID, "git public keys: read owners: ",
                                  "git public keys: managed owner path is not a directory");
      if (!ownerDirs) return base::Fail(ownerDirs.error());
      for (const auto& ownerDir : *ownerDirs) {
        if (auto st = cleanKeyDir(clone, vaultRel + "/" + ownerDir, wanted, stale); !st) return st;
      }
    }
  }
  return base::Ok();
}

base::Result<bool> Sync(const base::Context& ctx, const std::string& repoURL, const std::string& vaultID,
                        const std::string& vaultName, const std::vector<Owner>& owners, const std::vector<Key>& keys,
                        const DroppedKeys& dropped) {
  if (!validID(vaultID) || owners.empty()) return base::Fail("git public keys: invalid vault identity");
  for (const auto& o : owners) {
    if (!validID(o.ID)) return base::Fail("git public keys: invalid owner identity");
  }
  TempDir tmp;
  if (auto st = tmp.make(); !st) return base::Fail(st.error());
  fs::path clone = tmp.path() / "repo";
  // Only the tip is needed to add files on top of it.
  auto cloned = gitOutput(ctx, "", {"clone", "--quiet", "--depth", "1", "--", repoURL, clone.string()});
  if (!cloned.second) return base::Fail(base::Wrap("git public keys: clone failed: ", cloned.second.error()));

  std::string vaultPart = namedPart(vaultName, vaultID);
  WantedFiles wanted;
  for (const auto& key : keys) {
    const Owner* owner = nullptr;
    for (const auto& o : owners) owner = o.ID == key.VaultID ? &o : owner;
    if (owner == nullptr || !validID(key.UUID)) return base::Fail("git public keys: invalid key identity");
    auto line = publicLine(key.PublicKey);
    if (!line) return base::Fail(line.error());
    std::vector<std::string> parts{"Velmorane", vaultPart};
    if (owner->ID != vaultID) parts.push_back(namedPart(owner->Name, owner->ID));
    parts.push_back(namedPart(key.Name, key.UUID) + ".pub");
    // Paths hold the cleaned name and the uuid's tag, so a uuid given twice as "a" and "a!"
    // collides here.
    if (!wanted.emplace(joined(parts), *line + "\n").second) return base::Fail("git public keys: duplicate key path");
  }
  // Runs only after each key has passed its checks, and before writing, so the new files are never
  // candidates for removal.
  if (auto st = cleanManagedKeys(clone, vaultID, owners, wanted, keys, dropped); !st) return base::Fail(st.error());
  for (const auto& [path, content] : wanted) {
    if (auto st = rejectSymlinks(clone, path); !st) return base::Fail(st.error());
    if (auto st = writeKeyFile(clone, path, content); !st) return base::Fail(st.error());
  }

  const std::string dir = clone.string();
  if (auto added = gitOutput(ctx, dir, {"add", "-A", "--", "."}); !added.second) {
    return base::Fail(base::Wrap("git public keys: stage failed: ", added.second.error()));
  }
  // Compares the index with the last commit, so new files count only because they were staged
  // above. Exit code 0 means no change and 1 means changes; anything else, including -1 when git
  // could not start, is an error.
  auto diff = gitOutput(ctx, dir, {"diff", "--cached", "--quiet"});
  if (diff.first == 0) return false;
  if (diff.first != 1) return base::Fail(base::Wrap("git public keys: compare failed: ", diff.second.error()));
  // The identity is passed along so that the commit needs none in the user's configuration, and
  // signing is off so that no key is asked for.
  auto committed = gitOutput(ctx, dir,
                             {"-c", "user.name=Velmorane", "-c", "user.email=velmorane@localhost", "-c",
                              "commit.gpgsign=false", "commit", "--quiet", "-m", "Sync Velmorane public keys"});
  if (!committed.second) return base::Fail(base::Wrap("git public keys: commit failed: ", committed.second.error()));
  // Git refuses this push if the branch has moved on since the clone. There is no retry here; a
  // later call starts from a new clone.
  if (auto pushed = gitOutput(ctx, dir, {"push", "--quiet", "origin", "HEAD"}); !pushed.second) {
    return base::Fail(base::Wrap("git public keys: push failed: ", pushed.second.error()));
  }
  return true;
}

}  // namespace velmorane::gitpub
