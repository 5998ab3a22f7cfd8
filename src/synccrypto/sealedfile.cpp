/*
 * Seals recovery kits and sync packages into passphrase-protected JSON files and opens them again.
 * Sealing writes the content as JSON, encrypts it under a new data key, wraps that key with one
 * derived from the passphrase, and stores both as base64 beside the KDF parameters. Opening checks
 * file size, JSON shape, schema and KDF limits before it derives a key, then decrypts, decodes and
 * applies the content's own rules. Member readers accept absent values, so required ones are
 * enforced after decoding.
 */
#include "synccrypto/sealedfile.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "synccrypto/keyring_json.hpp"
#include "synccrypto/sealedfile_internal.hpp"
#include "vault/json.hpp"
#include "vault/labels.hpp"
#include "vault/sync_json.hpp"

namespace velmorane::synccrypto {

using base::Error;
using base::Fail;
using base::Result;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Written in both the envelope and the content inside it, and demanded in both places on opening.
// Raising it makes existing files unreadable unless the checks change too.
constexpr std::int64_t kSchema = 1;
// In bytes after base64 decoding; applied to sync packages before the key is unwrapped.
constexpr std::size_t kMaxWrappedDEK = 1024;

// A JSON tree costs some fifty bytes a value whatever the file spends on
// it, and its parser keeps a slot per level of nesting: a file of 64 MiB of
// "[" or "0," would cost gigabytes. Input is therefore measured first by a
// pass that builds nothing. An envelope holds ten values two levels deep;
// content is a few levels deep, and its size is bounded by the passphrase
// holder who sealed it.
constexpr std::size_t kEnvelopeDepth = 2;
// Leaves room for members parseEnvelope does not know, which it ignores.
constexpr std::size_t kEnvelopeValues = 32;
// The content read here needs three levels: the object, its "records" list and one record, or the
// object, "keyring" and "keys".
constexpr std::size_t kContentDepth = 8;

// Counts values and nesting during a SAX parse and stores nothing. A callback that returns false
// ends the parse at once, so an oversized file costs only the bytes up to its limit. For
// {"a":[1,2]} it counts four values (object, list, 1 and 2) and a depth of two.
class JSONShape final : public nlohmann::json_sax<json> {
 public:
  JSONShape(std::size_t maxDepth, std::size_t maxValues) : maxDepth_(maxDepth), maxValues_(maxValues) {}
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return enter(); }
  // Names are not counted, because each is followed by a value that is.
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Syntax errors end the pass in the same way as a broken limit; the caller cannot tell them
  // apart.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Counts first and compares after, so with a limit of 32 the 32nd value passes and the 33rd
  // stops the parse.
  bool value() { return ++values_ <= maxValues_; }
  // A list or object is itself a value, so "[[],[]]" uses up the value limit as numbers would.
  bool enter() { return ++depth_ <= maxDepth_ && value(); }
  // Cannot go below zero: the parser reports an end only for a container whose start was accepted.
  bool leave() {
    --depth_;
    return true;
  }
  // One instance serves one parse, as the counters are never reset.
  std::size_t maxDepth_, maxValues_, depth_ = 0, values_ = 0;
};

// `bytes` as a JSON tree, or nothing when they are not JSON or exceed the
// shape allowed.
std::optional<json> parseBounded(ByteView bytes, std::size_t maxDepth,
                                 std::size_t maxValues = std::numeric_limits<std::size_t>::max()) {
  JSONShape shape(maxDepth, maxValues);
  // This pass must come first: the parse below builds the whole tree, at whatever cost the input
  // sets.
  if (!json::sax_parse(bytes.begin(), bytes.end(), &shape)) return std::nullopt;
  // The last argument turns exceptions off, so a failure shows as a discarded value. Trailing
  // bytes after the JSON count as a failure too.
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A JSON tree whose strings are wiped when it goes: content trees carry keys
// and vault records.
struct WipedTree {
  json tree;
  // Runs on each way out of a decoder, early error returns included, so those need no cleanup of
  // their own.
  ~WipedTree() { wipeStrings(tree); }
};

// Quotes the name, giving for example: field "schema" is not a 64-bit integer.
std::string fieldError(std::string_view key, std::string_view want) {
  return fmt::format("field {} is not {}", base::Quote(key), want);
}

// Readers of one optional member: absent or null leaves `out` as it is, a
// value of another type fails.
base::Status readText(const json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Fail(fieldError(key, "a string"));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status readInt64(const json& j, std::string_view key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  // The parser stores integers without a minus sign as unsigned, so 9223372036854775808 would pass
  // as an integer and turn negative in int64; the second test refuses it. A number written 1.0 is
  // a float and fails the first.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return Fail(fieldError(key, "a 64-bit integer"));
  }
  out = it->get<std::int64_t>();
  return base::Ok();
}

base::Status readUint64(const json& j, std::string_view key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  // Relies on the same storage: -1 is held as signed and 1.5 as a float, and both are refused.
  if (!it->is_number_unsigned()) return Fail(fieldError(key, "an unsigned 64-bit integer"));
  out = it->get<std::uint64_t>();
  return base::Ok();
}

base::Status readTime(const json& j, std::string_view key, vault::WallTime& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Fail(fieldError(key, "an RFC 3339 time"));
  auto t = vault::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return base::Ok();
}

// `out` is replaced only once the whole text has decoded, so a failure leaves the earlier value in
// place.
base::Status readBytes(const json& j, std::string_view key, Blob& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Fail(fieldError(key, "a base64 string"));
  auto bytes = vault::decodeBase64(it->get_ref<const std::string&>());
  if (!bytes) return Fail(base::Wrapf(bytes.error(), "field {}: {}", base::Quote(key), bytes.error().message()));
  out = std::move(*bytes);
  return base::Ok();
}

// A list member: absent or null is empty.
Result<const json*> readList(const json& j, std::string_view key) {
  // Static because a pointer to it is returned. Otherwise the pointer leads into `j`, which must
  // then outlive its use.
  static const json kEmpty = json::array();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return Fail(fieldError(key, "a list"));
  return &*it;
}

// Reads members until one fails.
template <typename... Steps>
base::Status all(Steps&&... steps) {
  // The fold runs the steps from left to right. After a failure the remaining steps are skipped
  // and `st` keeps that first error, so messages name the first bad member in the order listed.
  base::Status st = base::Ok();
  ((st = st ? steps() : st), ...);
  return st;
}

// Only types are checked. An absent member keeps the value of a new Record, so an empty object
// decodes without an error, and names not listed here are ignored.
Result<vault::Record> decodeRecord(const json& j) {
  if (!j.is_object()) return Fail(Error("record is not an object"));
  vault::Record r;
  auto st = all([&] { return readText(j, "UUID", r.UUID); },
                [&] { return readText(j, "VaultID", r.VaultID); },
                [&] { return readUint64(j, "Version", r.Version); },
                [&] { return readTime(j, "UpdatedAt", r.UpdatedAt); },
                [&] { return readText(j, "DeviceID", r.DeviceID); },
                [&] { return readText(j, "Type", r.Type); },
                [&] { return readBytes(j, "Data", r.Data); });
  if (!st) return Fail(st.error());
  return r;
}

// Follows decodeRecord's rules: wrong types fail, absent members keep their initial values.
Result<vault::Tombstone> decodeTombstone(const json& j) {
  if (!j.is_object()) return Fail(Error("tombstone is not an object"));
  vault::Tombstone t;
  auto st = all([&] { return readText(j, "UUID", t.UUID); },
                [&] { return readText(j, "VaultID", t.VaultID); },
                [&] { return readUint64(j, "Version", t.Version); },
                [&] { return readTime(j, "DeletedAt", t.DeletedAt); },
                [&] { return readText(j, "DeviceID", t.DeviceID); });
  if (!st) return Fail(st.error());
  return t;
}

// A default-constructed time stands for "not set". The caller's kit or payload is not updated, so
// the time chosen is found only in the sealed file.
vault::WallTime stampOrNow(vault::WallTime t) {
  return t == vault::WallTime{} ? base::SystemClock().Now() : t;
}

}  // namespace

Result<Blob> sealContent(ByteView passphrase, ByteView content, std::string_view label,
                         const vault::KDFParams& params) {
  // Two layers of keys: the passphrase key only wraps the data key, and the data key, new for each
  // call, encrypts the content. The label must be given again on opening, and each format uses its
  // own, so recovery kits and sync packages do not share one.
  auto passKey = vault::DeriveMasterKey(passphrase, params);
  if (!passKey) return Fail(passKey.error());
  auto dek = vault::NewDEK();
  if (!dek) return Fail(dek.error());
  auto wrapped = passKey->WrapDEK(*dek);
  if (!wrapped) return Fail(wrapped.error());
  auto sealed = dek->Seal(content, vault::AsBytes(label));
  if (!sealed) return Fail(sealed.error());

  ordered_json envelope;
  envelope["schema"] = kSchema;
  // toJSON yields text; parsing it stores "kdf" as a nested object, the form parseEnvelope insists
  // on. The parameters stay readable because opening needs them before it can decrypt anything.
  envelope["kdf"] = ordered_json::parse(params.toJSON());
  envelope["wrappedDek"] = vault::encodeBase64(*wrapped);
  envelope["sealed"] = vault::encodeBase64(*sealed);
  std::string text = envelope.dump();
  return Blob(text.begin(), text.end());
}

namespace {

// The content of an envelope whose limits the caller has checked.
Result<SecretBytes> openContent(const SealedEnvelope& env, ByteView passphrase, std::string_view label) {
  // Runs the derivation with parameters taken from the file, before anything has vouched for them.
  // That is why callers must have tested withinLimits: the file would otherwise decide how much
  // work and memory this takes.
  auto passKey = vault::DeriveMasterKey(passphrase, env.KDF);
  if (!passKey) return Fail(passKey.error());
  auto dek = passKey->UnwrapDEK(env.WrappedDEK);
  if (!dek) return Fail(dek.error());
  auto content = dek->Open(env.Sealed, vault::AsBytes(label));
  if (!content) return Fail(content.error());
  // Moves the plaintext into a type that wipes its bytes when dropped.
  return SecretBytes(std::move(*content));
}

// Measures bytes, so a letter that takes two bytes in UTF-8 counts twice. Used for sealing only;
// opening tries whatever passphrase it is given.
bool passphraseTooShort(ByteView passphrase) { return passphrase.size() < kMinPassphraseBytes; }

// Used both before sealing and after opening. The keyring is left to its own Validate, and
// CreatedAt is not required because sealing fills it in.
bool kitIncomplete(const RecoveryKit& kit) {
  return kit.ServerURL.empty() || kit.UserID.empty() || kit.RemoteVaultID.empty() ||
         kit.VaultName.empty();
}

const Error kIncompleteKit("recovery: incomplete recovery material");

}  // namespace

// Reads the envelope's form only. Schema, KDF limits and size limits are left to the callers,
// which must check them before going on to openContent.
Result<SealedEnvelope> parseEnvelope(ByteView file) {
  auto parsed = parseBounded(file, kEnvelopeDepth, kEnvelopeValues);
  if (!parsed) return Fail(Error("not a JSON envelope"));
  const json& j = *parsed;
  if (!j.is_object()) return Fail(Error("envelope is not an object"));
  SealedEnvelope env;
  if (auto st = readInt64(j, "schema", env.Schema); !st) return Fail(st.error());
  // Without "kdf" the envelope keeps the parameters it was constructed with, and the callers'
  // limit check still applies to them.
  if (auto it = j.find("kdf"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(fieldError("kdf", "an object"));
    // fromJSON takes text, so the subtree is written out again. This dump cannot fail on bad
    // UTF-8, since the parser has already refused such input.
    auto kdf = vault::KDFParams::fromJSON(it->dump());
    if (!kdf) return Fail(kdf.error());
    env.KDF = std::move(*kdf);
  }
  auto st = all([&] { return readBytes(j, "wrappedDek", env.WrappedDEK); },
                [&] { return readBytes(j, "sealed", env.Sealed); });
  if (!st) return Fail(st.error());
  return env;
}

Result<RecoveryKit> decodeRecoveryKit(ByteView content) {
  auto parsed = parseBounded(content, kContentDepth);
  if (!parsed) return Fail(Error("invalid JSON"));
  // The move leaves the parsed value null, so the tree exists once, under the owner that wipes it.
  WipedTree doc{std::move(*parsed)};
  const json& j = doc.tree;
  if (!j.is_object()) return Fail(Error("recovery kit is not an object"));
  RecoveryKit kit;
  // An absent "schema" leaves the field as it is; starting from 0 makes that case fail the
  // caller's comparison with kSchema.
  kit.Schema = 0;
  auto st = all([&] { return readInt64(j, "schema", kit.Schema); },
                [&] { return readText(j, "serverUrl", kit.ServerURL); },
                [&] { return readText(j, "userId", kit.UserID); },
                [&] { return readText(j, "remoteVaultId", kit.RemoteVaultID); },
                [&] { return readText(j, "vaultName", kit.VaultName); },
                [&] { return readTime(j, "createdAt", kit.CreatedAt); });
  if (!st) return Fail(st.error());
  auto ring = j.find("keyring");
  // An absent "keyring" is passed on as null, so it is treated just as an explicit null. The
  // ring's rules are not applied here but by OpenRecoveryKit.
  auto keyring = keyringFromJSON(ring == j.end() ? json() : *ring);
  if (!keyring) return Fail(keyring.error());
  kit.Keyring = std::move(*keyring);
  return kit;
}

// Decodes the content without judging it: schema and object counts are checked by syncpkg::Open
// afterwards.
Result<syncpkg::Payload> decodePayload(ByteView content) {
  auto parsed = parseBounded(content, kContentDepth);
  if (!parsed) return Fail(Error("invalid JSON"));
  WipedTree doc{std::move(*parsed)};
  const json& j = doc.tree;
  if (!j.is_object()) return Fail(Error("payload is not an object"));
  syncpkg::Payload p;
  // Zero for the same reason as in decodeRecoveryKit: a missing schema must not pass for the
  // current one.
  p.Schema = 0;
  auto st = all([&] { return readInt64(j, "schema", p.Schema); },
                [&] { return readText(j, "sourceDevice", p.SourceDevice); },
                [&] { return readText(j, "vaultName", p.VaultName); },
                [&] { return readTime(j, "exportedAt", p.ExportedAt); });
  if (!st) return Fail(st.error());
  // Both lists are pointers into doc.tree or to the shared empty list, so they are valid only
  // while `doc` lives. Both types are checked before any item is decoded.
  auto records = readList(j, "records");
  if (!records) return Fail(records.error());
  auto tombstones = readList(j, "tombstones");
  if (!tombstones) return Fail(tombstones.error());
  // Open refuses more than kMaxPackageObjects, so there is no use in reserving beyond one past
  // that limit.
  p.Records.reserve(std::min((*records)->size(), syncpkg::kMaxPackageObjects + 1));
  for (const auto& item : **records) {
    auto r = decodeRecord(item);
    // One bad item fails the whole payload, so a caller never receives part of a package.
    if (!r) return Fail(r.error());
    p.Records.push_back(std::move(*r));
  }
  for (const auto& item : **tombstones) {
    auto t = decodeTombstone(item);
    if (!t) return Fail(t.error());
    p.Tombstones.push_back(std::move(*t));
  }
  return p;
}

// ---- recovery kits ----

Result<Blob> SealRecoveryKit(ByteView passphrase, const RecoveryKit& kit) {
  // The cheap checks come first, ahead of the deliberately slow key derivation in sealContent.
  if (passphraseTooShort(passphrase)) {
    return Fail(Error("recovery: passphrase must contain at least 12 characters"));
  }
  if (kitIncomplete(kit)) return Fail(kIncompleteKit);
  // A kit is often opened only when nothing else is left, so a ring that opening would refuse must
  // be stopped here.
  if (auto st = kit.Keyring.Validate(); !st) return Fail(st.error());

  ordered_json j;
  j["schema"] = kSchema;
  j["serverUrl"] = kit.ServerURL;
  j["userId"] = kit.UserID;
  j["remoteVaultId"] = kit.RemoteVaultID;
  j["vaultName"] = kit.VaultName;
  j["createdAt"] = vault::FormatRFC3339(stampOrNow(kit.CreatedAt));
  j["keyring"] = keyringToJSON(kit.Keyring);
  // Also wipes the strings in `j`, which must not be read after this. It fails when a text such as
  // the vault name is not UTF-8.
  auto content = dumpSecret(j);
  if (!content) return Fail(base::Wrap("recovery: encode payload: ", content.error()));
  // Each file gets KDF parameters of its own; they travel in the envelope, so opening does not
  // depend on the current defaults.
  return sealContent(passphrase, content->view(), vault::kRecoveryKitLabel, vault::NewKDFParams());
}

// The steps go from cheap to costly, and everything ahead of openContent works on unauthenticated
// input. A file that decrypts is still checked in full, because encryption proves only that the
// passphrase holder wrote it.
Result<RecoveryKit> OpenRecoveryKit(ByteView file, ByteView passphrase) {
  if (file.empty() || file.size() > kMaxRecoveryKitFile) {
    return Fail(Error("recovery: invalid recovery-kit size"));
  }
  auto env = parseEnvelope(file);
  // Broken JSON and a different schema give one message here, and the parser's own reason is
  // dropped; sync packages report the two separately.
  if (!env || env->Schema != kSchema) return Fail(Error("recovery: invalid recovery-kit format"));
  if (!env->KDF.withinLimits()) return Fail(Error("recovery: unsafe KDF parameters"));
  auto content = openContent(*env, passphrase, vault::kRecoveryKitLabel);
  if (!content) return Fail(content.error());
  auto kit = decodeRecoveryKit(content->view());
  if (!kit) return Fail(base::Wrap("recovery: decode payload: ", kit.error()));
  // The same test as before sealing, so an empty name or address is refused in both directions.
  if (kit->Schema != kSchema || kitIncomplete(*kit)) return Fail(kIncompleteKit);
  if (auto st = kit->Keyring.Validate(); !st) return Fail(st.error());
  return std::move(*kit);
}

// ---- sync packages ----

namespace syncpkg {

Result<Blob> Seal(ByteView passphrase, const Payload& payload) {
  if (passphraseTooShort(passphrase)) {
    return Fail(Error("sync package: passphrase must contain at least 12 characters"));
  }
  ordered_json j;
  j["schema"] = kSchema;
  j["sourceDevice"] = payload.SourceDevice;
  j["vaultName"] = payload.VaultName;
  j["exportedAt"] = vault::FormatRFC3339(stampOrNow(payload.ExportedAt));
  // Fill this list before "tombstones" is added. ordered_json keeps its members in a vector, so a
  // new member can move the others and leave the reference `records` dangling.
  auto& records = j["records"] = ordered_json::array();
  for (const auto& r : payload.Records) records.push_back(vault::RecordJSON(r));
  auto& tombstones = j["tombstones"] = ordered_json::array();
  for (const auto& t : payload.Tombstones) tombstones.push_back(vault::TombstoneJSON(t));
  // Record data sits in the strings of `j`, and this call wipes them as it writes the text.
  auto content = dumpSecret(j);
  if (!content) return Fail(base::Wrap("sync package: encode payload: ", content.error()));
  if (content->size() > kMaxPackageFile) return Fail(Error("sync package: payload is too large"));
  return sealContent(passphrase, content->view(), vault::kSyncPackageLabel, vault::NewKDFParams());
}

Result<Payload> Open(ByteView file, ByteView passphrase) {
  if (file.empty() || file.size() > kMaxPackageFile) {
    return Fail(Error("sync package: invalid package size"));
  }
  // Runs only after the size check, which bounds the base64 strings the tree may hold; the shape
  // limits bound the number of values.
  auto env = parseEnvelope(file);
  if (!env) return Fail(base::Wrap("sync package: decode envelope: ", env.error()));
  if (env->Schema != kSchema) {
    return Fail(base::Errorf("sync package: unsupported schema {}", env->Schema));
  }
  // Has to stand before openContent, which derives a key with these parameters.
  if (!env->KDF.withinLimits()) return Fail(Error("sync package: unsafe KDF parameters"));
  if (env->WrappedDEK.size() > kMaxWrappedDEK || env->Sealed.size() > kMaxPackageFile) {
    return Fail(Error("sync package: invalid envelope limits"));
  }
  auto content = openContent(*env, passphrase, vault::kSyncPackageLabel);
  if (!content) return Fail(content.error());
  if (content->size() > kMaxPackageFile) {
    return Fail(Error("sync package: decrypted payload is too large"));
  }
  auto payload = decodePayload(content->view());
  if (!payload) return Fail(base::Wrap("sync package: decode payload: ", payload.error()));
  // Refuses the content if its schema was absent (0) or different. Each list is held to the limit
  // on its own, so a package may carry the full number of records and as many tombstones again.
  if (payload->Schema != kSchema || payload->Records.size() > kMaxPackageObjects ||
      payload->Tombstones.size() > kMaxPackageObjects) {
    return Fail(Error("sync package: invalid payload limits"));
  }
  return std::move(*payload);
}

}  // namespace syncpkg
}  // namespace velmorane::synccrypto
