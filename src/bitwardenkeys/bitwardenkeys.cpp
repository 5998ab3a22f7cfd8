#include "bitwardenkeys/bitwardenkeys.hpp"

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "childprocess/run.hpp"
#include "sshkey/sshkey.hpp"

namespace velmorane::bitwardenkeys {

using nlohmann::json;

namespace {

constexpr int kSSHKeyItem = 5;

// One authorized-keys line with no options and nothing after it.
base::Result<sshkey::PublicKey> singlePublicKey(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  auto parsed = sshkey::ParseAuthorizedKey(trimmed);
  size_t eol = trimmed.find('\n');
  if (!parsed || !parsed->Options.empty() ||
      (eol != std::string_view::npos && !base::TrimSpace(trimmed.substr(eol)).empty())) {
    return base::Fail("invalid public key");
  }
  return parsed;
}

}  // namespace

base::Result<std::string> CLI(const base::Context& ctx, const std::optional<std::string>& input,
                              const std::vector<std::string>& args) {
  auto run = childprocess::Run(ctx, "bw", args, {.input = input, .captureOutput = true});
  if (!run && base::Is(run.error(), childprocess::ErrNotFound)) {
    return base::Fail("Bitwarden-CLI 'bw' ist nicht installiert");
  }
  if (!run || run->exitCode != 0) return base::Fail("Bitwarden-CLI fehlgeschlagen; CLI-Tresor anmelden und entsperren");
  return std::move(run->output);
}

base::Status Export(const base::Context& ctx, const Runner& run, std::string_view name, const std::string& openSSHPEM,
                    std::string_view publicKey) {
  auto tmpl = run(ctx, std::nullopt, {"get", "template", "item"});
  if (!tmpl) return base::Fail(tmpl.error());
  json item = json::parse(*tmpl, nullptr, false);
  if (item.is_discarded() || !item.is_object()) return base::Fail("Bitwarden-CLI: Item-Vorlage ist unlesbar");
  auto parsed = singlePublicKey(publicKey);
  if (!parsed) return base::Fail(parsed.error());
  item["type"] = kSSHKeyItem;
  item["name"] = std::string(base::TrimSpace(name));
  item["login"] = nullptr;
  item["sshKey"] = {{"privateKey", openSSHPEM}, {"publicKey", parsed->Line()}, {"keyFingerprint", parsed->Fingerprint()}};
  std::string encoded;
  try {
    encoded = item.dump();
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
  std::string input = sshkey::EncodeBase64(encoded) + "\n";
  sshkey::Wipe(encoded);
  auto created = run(ctx, input, {"create", "item"});
  sshkey::Wipe(input);
  if (!created) return base::Fail(base::Wrap("Bitwarden-Key anlegen: ", created.error()));
  return base::Ok();
}

base::Result<Item> Import(const base::Context& ctx, const Runner& run, std::string_view reference) {
  std::string ref(base::TrimSpace(reference));
  // A reference starting with "-" would reach the tool as an option.
  if (ref.empty() || ref.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos || ref.front() == '-') {
    return base::Fail("Bitwarden-Key: ID oder eindeutigen Namen angeben");
  }
  auto out = run(ctx, std::nullopt, {"get", "item", ref});
  if (!out) return base::Fail(out.error());
  const std::string incomplete = "Bitwarden-Eintrag ist kein vollstaendiger SSH-Key";
  json doc = json::parse(*out, nullptr, false);
  sshkey::Wipe(*out);
  Item item;
  try {
    if (!doc.is_object()) return base::Fail(incomplete);
    item.name = doc.value("name", std::string());
    item.type = doc.value("type", 0);
    if (auto key = doc.find("sshKey"); key != doc.end() && key->is_object()) {
      item.privateKey = key->value("privateKey", std::string());
      item.publicKey = key->value("publicKey", std::string());
      item.keyFingerprint = key->value("keyFingerprint", std::string());
    } else if (key != doc.end() && !key->is_null()) {
      return base::Fail(incomplete);
    }
  } catch (const json::exception&) {
    return base::Fail(incomplete);
  }
  if (item.type != kSSHKeyItem || item.privateKey.empty() || item.publicKey.empty()) {
    sshkey::Wipe(item.privateKey);
    return base::Fail(incomplete);
  }
  return item;
}

base::Result<ExportableKey> exportableKey(const std::string& privatePEM) {
  size_t begin = privatePEM.find("-----BEGIN ");
  size_t labelEnd = begin == std::string::npos ? std::string::npos : privatePEM.find("-----", begin + 11);
  if (labelEnd == std::string::npos || privatePEM.substr(begin + 11, labelEnd - begin - 11) != "PRIVATE KEY") {
    return base::Fail("Vault-Key hat kein exportierbares privates Schluesselformat");
  }
  auto key = sshkey::ParsePrivateKey(std::string_view(privatePEM).substr(begin), "");
  if (!key) return base::Fail("Vault-Key konnte nicht gelesen werden");
  auto publicKey = key->AuthorizedKey();
  if (!publicKey) return base::Fail("Vault-Key konnte nicht gelesen werden");
  auto pem = key->OpenSSHPEM("");
  if (!pem) return base::Fail(base::Wrap("OpenSSH-Key erstellen: ", pem.error()));
  return ExportableKey{std::move(*pem), std::move(*publicKey)};
}

base::Result<keychain::StoredKey> storedKeyFromItem(const Item& item) {
  std::string name(base::TrimSpace(item.name));
  auto key = keychain::normalisePrivateKey(name, item.privateKey, "");
  if (!key) return base::Fail(base::Wrap("Bitwarden-Key ist nicht lesbar: ", key.error()));
  if (key->Name.empty()) key->Name = "Bitwarden SSH Key";
  auto given = singlePublicKey(item.publicKey);
  if (!given) {
    sshkey::Wipe(key->PrivatePEM);
    return base::Fail("Bitwarden-Key hat keinen gueltigen Public Key");
  }
  auto derived = sshkey::ParseAuthorizedKey(key->PublicKey);
  if (!derived || derived->Blob != given->Blob) {
    sshkey::Wipe(key->PrivatePEM);
    return base::Fail("Private und Public Key aus Bitwarden passen nicht zusammen");
  }
  key->PublicKey = given->Line() + (given->Comment.empty() ? "" : " " + given->Comment);
  key->PairedPublic = true;
  return key;
}

}  // namespace velmorane::bitwardenkeys
