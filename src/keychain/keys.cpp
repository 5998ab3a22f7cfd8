/*
 * Brings private keys of several forms into the one stored form, moves that form in and out of
 * vault records, and finds key files to import. An import picks a path with inspectKeyImportPath,
 * passes the file's bytes to normalisePrivateKey and may then call applyPairedPublicKey, which
 * needs the public line the step before it filled in. For a connection, loadKey and keyForSSHLayer
 * go the other way, from record to OpenSSH text. Buffers with private material are wiped at
 * several points, so new return paths have to keep to that order.
 */
#include "keychain/keys.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/store.hpp"

namespace velmorane::keychain {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A record's JSON object, or nothing when it does not decode.
std::optional<json> recordObject(const vault::Record& r) {
  json j = json::parse(r.Data.begin(), r.Data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing field and one that is not text both give an empty string, so callers cannot tell these
// from a stored empty text.
std::string stringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty name marks an algorithm the keychain does not take; storedKeyFromRaw relies on that to
// refuse it.
std::string typeName(sshkey::Algorithm a) {
  switch (a) {
    case sshkey::Algorithm::RSA:
      return "RSA";
    case sshkey::Algorithm::ECDSA:
      return "ECDSA";
    case sshkey::Algorithm::Ed25519:
      return "ED25519";
    default:
      return "";
  }
}

}  // namespace

std::string encodeStoredKey(const StoredKey& key) {
  ordered_json j;
  j["name"] = key.Name;
  j["keyType"] = key.KeyType;
  j["privatePem"] = sshkey::EncodeBase64(key.PrivatePEM);
  j["publicKey"] = key.PublicKey;
  // Written only when true; decodeStoredKey takes a missing member as false.
  if (key.PairedPublic) j["pairedPublic"] = true;
  std::string out = j.dump();
  std::string pem = j["privatePem"].get<std::string>();
  sshkey::Wipe(pem);
  return out;
}

base::Result<StoredKey> decodeStoredKey(const vault::Record& record) {
  try {
    json j = json::parse(record.Data.begin(), record.Data.end());
    StoredKey k;
    k.Name = j.value("name", std::string());
    k.KeyType = j.value("keyType", std::string());
    // The PEM text is base64 inside the JSON. Bad base64 comes back as a result and not as an
    // exception, so it needs its own check besides the handler below.
    auto pem = sshkey::DecodeBase64(j.value("privatePem", std::string()));
    if (!pem) return base::Fail(pem.error());
    k.PrivatePEM = std::move(*pem);
    k.PublicKey = j.value("publicKey", std::string());
    k.PairedPublic = j.value("pairedPublic", false);
    return k;
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<std::pair<vault::Record, StoredKey>> loadKey(vault::Store& store, const std::string& vaultID,
                                                          const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  // The type is checked before decoding, so a record of another kind is reported as such and not
  // as a broken key.
  if (r->Type != "key") return base::Fail(base::Errorf("record {} is not a key", uuid));
  auto k = decodeStoredKey(*r);
  if (!k) return base::Fail(base::Wrap("decode key record: ", k.error()));
  return std::make_pair(std::move(*r), std::move(*k));
}

base::Result<std::string> keyForSSHLayer(const StoredKey& key) {
  // The empty passphrase fits because stored keys are unencrypted; the empty one below leaves the
  // OpenSSH output unencrypted as well.
  auto parsed = sshkey::ParsePrivateKey(key.PrivatePEM, "");
  if (!parsed) return base::Fail(base::Wrap("decode key record: ", parsed.error()));
  return parsed->OpenSSHPEM("");
}

bool bytesContainPrivateKeyHeader(std::string_view bytes) { return sshkey::ContainsPrivateKeyHeader(bytes); }

base::Result<std::string> privateKeyFromDirectory(const std::string& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error-code forms of the constructor and of increment keep a missing or unreadable folder
  // from throwing. Either failure ends the loop and is reported below, so a partly read folder is
  // never searched.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(base::Errorf("import key: read directory: open {}: {}", folder, ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<std::string> found;
  for (const auto& e : entries) {
    std::error_code statErr;
    // This error is ignored on purpose: an entry that cannot be examined does not count as a
    // directory and goes on to ReadFile, where a failure merely skips it.
    if (e.is_directory(statErr)) continue;
    std::string lower = base::ToLower(e.path().filename().string());
    // Compares the last four characters in lower case, so "id_rsa.PUB" (10 long, compared from 6)
    // is passed over. The length test keeps the subtraction from wrapping on shorter names.
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pub") == 0) continue;
    auto bytes = base::ReadFile(e.path());
    if (!bytes) continue;
    if (bytesContainPrivateKeyHeader(*bytes)) found.push_back(e.path().string());
    // Just the path is kept, so the contents are wiped whether or not they held a key.
    sshkey::Wipe(*bytes);
  }
  if (found.empty()) return base::Fail("import key: no private SSH key found in directory");
  // With two or more candidates nothing is guessed; three key files give "contains 3 private keys"
  // and the user has to pick one.
  if (found.size() > 1) {
    return base::Fail(base::Errorf("import key: directory contains {} private keys; choose one file", found.size()));
  }
  return found.front();
}

base::Result<KeyImportSelection> inspectKeyImportPath(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return base::Fail("import key: path is required");
  std::error_code ec;
  // A relative path is resolved against the process's working directory, so the selection stays
  // valid if that changes later.
  fs::path path = fs::absolute(fs::path(trimmed), ec);
  if (ec) return base::Fail(base::Errorf("import key: resolve path: {}", ec.message()));
  fs::file_status st = fs::status(path, ec);
  if (ec) return base::Fail(base::Errorf("import key: inspect path: stat {}: {}", path.string(), ec.message()));
  std::string file = path.lexically_normal().string();
  if (fs::is_directory(st)) {
    auto chosen = privateKeyFromDirectory(file);
    if (!chosen) return base::Fail(chosen.error());
    file = *chosen;
  }
  // The file name is the fallback suggestion; a non-empty comment in the companion replaces it,
  // for example "id_ed25519" by "work laptop".
  KeyImportSelection sel{file, fs::path(file).filename().string(), false};
  if (auto pubText = base::ReadFile(file + ".pub")) {
    if (auto pub = sshkey::ParseAuthorizedKey(*pubText)) {
      // This says only that the companion parses as a public key. Whether it belongs to the
      // private key is left to applyPairedPublicKey, since the private file may still need a
      // passphrase.
      sel.PublicKeyFound = true;
      if (!pub->Comment.empty()) sel.SuggestedName = pub->Comment;
    }
  }
  return sel;
}

base::Result<StoredKey> storedKeyFromRaw(std::string name, const sshkey::PrivateKey& key) {
  std::string type = typeName(key.Type());
  // DSA and other kinds have no place in the keychain; they fail where
  // their PKCS#8 form would be made.
  if (type.empty()) return base::Fail("save key: encode PKCS#8: unsupported key type");
  // From here on der holds the unencrypted private key, so both the failing return below and the
  // successful one wipe it first.
  auto der = key.PKCS8();
  if (!der) return base::Fail(base::Wrap("save key: encode PKCS#8: ", der.error()));
  auto line = key.AuthorizedKey();
  if (!line) {
    sshkey::Wipe(*der);
    return base::Fail(base::Wrap("save key: public key: ", line.error()));
  }
  StoredKey stored{std::move(name), type, sshkey::EncodePEM("PRIVATE KEY", *der), std::string(base::TrimSpace(*line)),
                   false};
  sshkey::Wipe(*der);
  return stored;
}

base::Result<StoredKey> normalisePrivateKey(std::string name, std::string_view keyBytes, std::string_view passphrase) {
  auto key = sshkey::ParsePrivateKey(keyBytes, passphrase);
  if (!key) return base::Fail(base::Wrap("import key: parse private key: ", key.error()));
  return storedKeyFromRaw(std::move(name), *key);
}

// Pairing is optional: a companion that is missing, unreadable, malformed or for another key
// leaves the stored key as it was, and no error is reported.
void applyPairedPublicKey(const std::string& privateKeyPath, StoredKey& key) {
  auto text = base::ReadFile(privateKeyPath + ".pub");
  if (!text) return;
  auto pub = sshkey::ParseAuthorizedKey(*text);
  auto own = sshkey::ParseAuthorizedKey(key.PublicKey);
  // Fingerprints are compared and not the lines, because the two texts may differ in their
  // comments and still name the same key.
  if (!pub || !own || pub->Fingerprint() != own->Fingerprint()) return;
  key.PublicKey = pub->Line();
  if (!pub->Comment.empty()) key.PublicKey += " " + pub->Comment;
  key.PairedPublic = true;
}

base::Status checkKeyUnused(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto records = store.List(vaultID);
  if (!records) return base::Fail(records.error());
  for (const auto& r : *records) {
    if (r.Type != "identity" && r.Type != "team-host-auth" && r.Type != "host") continue;
    auto j = recordObject(r);
    // Records that do not decode are skipped. Since stringField gives an empty text for a missing
    // field, uuid must not be empty, or records without a key would match it.
    if (!j || stringField(*j, "keyUuid") != uuid) continue;
    // The first match ends the search, so the message names one user of the key even when there
    // are several.
    if (r.Type == "identity") {
      return base::Fail(base::Errorf("delete key: still used by identity {}", base::Quote(stringField(*j, "name"))));
    }
    if (r.Type == "team-host-auth") {
      return base::Fail("delete key: still used by your personal Team host authentication");
    }
    return base::Fail(base::Errorf("delete key: still used by host {}", base::Quote(stringField(*j, "label"))));
  }
  return base::Ok();
}

}  // namespace velmorane::keychain
