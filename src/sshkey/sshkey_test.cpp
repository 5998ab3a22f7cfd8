#include "sshkey/sshkey.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"

namespace velmorane::sshkey {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;

using testsupport::KeyPart;
using testsupport::ReadText;
using testsupport::WritePrivate;

// The "SHA256:..." field of ssh-keygen -l.
std::string keygenFingerprint(const fs::path& file) {
  auto r = RunCommand("ssh-keygen -l -E sha256 -f '" + file.string() + "'", false);
  std::istringstream in(r.out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sshkey-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A key written by ssh-keygen; `format` is "" (OpenSSH), "PEM" or "PKCS8".
  fs::path keygen(const std::string& name, const std::string& type, const std::string& format,
                  const std::string& passphrase) {
    fs::path file = dir_ / name;
    std::string cmd = "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C 'test key' -f '" + file.string() + "'";
    if (!format.empty()) cmd += " -m " + format;
    auto r = RunCommand(cmd, true);
    EXPECT_EQ(r.code, 0) << r.out;
    return file;
  }

  // Checks that ssh-keygen reads `pem` back as the key whose public line
  // is `line`, with our fingerprint.
  void expectKeygenReads(const std::string& pem, const std::string& line, const std::string& name) {
    fs::path file = dir_ / name;
    WritePrivate(file, pem);
    auto y = RunCommand("ssh-keygen -y -f '" + file.string() + "'", true);
    ASSERT_EQ(y.code, 0) << y.out;
    EXPECT_EQ(KeyPart(y.out), line);
    auto pub = ParseAuthorizedKey(line);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(keygenFingerprint(file), pub->Fingerprint());
  }

  // The stored PKCS#8 form: ssh-keygen reads it for RSA and ECDSA; OpenSSH
  // 9.2 reads Ed25519 only from its own container, so there OpenSSL checks
  // the file and our parser reads the same key back from it.
  void expectPKCS8Reads(const PrivateKey& key, const std::string& line, const std::string& name) {
    auto der = key.PKCS8();
    ASSERT_TRUE(der) << der.error().message();
    std::string pem = EncodePEM("PRIVATE KEY", *der);
    if (key.Type() != Algorithm::Ed25519) return expectKeygenReads(pem, line, name);
    fs::path file = dir_ / name;
    WritePrivate(file, pem);
    auto r = RunCommand("openssl pkey -noout -in '" + file.string() + "'", true);
    EXPECT_EQ(r.code, 0) << r.out;
    auto back = ParsePrivateKey(pem, "");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->AuthorizedKey().value_or(""), line);
  }

  fs::path dir_;
};

struct Case {
  std::string type;    // ssh-keygen -t
  std::string format;  // ssh-keygen -m
  std::string passphrase;
  Algorithm algorithm;
};

TEST_F(KeyFiles, ImportsWhatSshKeygenWritesAndItReadsOurFormsBack) {
  const Case cases[] = {
      {"rsa -b 2048", "", "", Algorithm::RSA},
      {"rsa -b 2048", "", "pass word", Algorithm::RSA},
      {"rsa -b 2048", "PEM", "", Algorithm::RSA},
      {"rsa -b 2048", "PKCS8", "", Algorithm::RSA},
      {"rsa -b 2048", "PEM", "pass word", Algorithm::RSA},
      {"rsa -b 2048", "PKCS8", "pass word", Algorithm::RSA},
      {"ecdsa -b 256", "", "", Algorithm::ECDSA},
      {"ecdsa -b 384", "", "pass word", Algorithm::ECDSA},
      {"ecdsa -b 521", "", "", Algorithm::ECDSA},
      {"ecdsa -b 256", "PEM", "", Algorithm::ECDSA},
      {"ecdsa -b 384", "PKCS8", "", Algorithm::ECDSA},
      {"ecdsa -b 521", "PEM", "pass word", Algorithm::ECDSA},
      {"ecdsa -b 256", "PKCS8", "pass word", Algorithm::ECDSA},
      {"ed25519", "", "", Algorithm::Ed25519},
      {"ed25519", "", "pass word", Algorithm::Ed25519},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " format '" + c.format + "' passphrase '" + c.passphrase + "'");
    std::string name = "k" + std::to_string(i++);
    fs::path file = keygen(name, c.type, c.format, c.passphrase);
    std::string expected = KeyPart(ReadText(file.string() + ".pub"));

    auto key = ParsePrivateKey(ReadText(file), c.passphrase);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Type(), c.algorithm);
    auto line = key->AuthorizedKey();
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, expected);

    expectPKCS8Reads(*key, expected, name + ".p8");
    auto openssh = key->OpenSSHPEM("exported");
    ASSERT_TRUE(openssh) << openssh.error().message();
    expectKeygenReads(*openssh, expected, name + ".openssh");

    // Our own container reads back as the same key.
    auto again = ParsePrivateKey(*openssh, "");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->AuthorizedKey().value_or(""), expected);

    if (!c.passphrase.empty()) {
      auto none = ParsePrivateKey(ReadText(file), "");
      ASSERT_FALSE(none);
      EXPECT_TRUE(base::Is(none.error(), ErrPassphraseRequired)) << none.error().message();
      EXPECT_FALSE(ParsePrivateKey(ReadText(file), "wrong"));
    } else {
      // A passphrase for a plain key is ignored.
      EXPECT_TRUE(ParsePrivateKey(ReadText(file), "unused"));
    }
  }
}

TEST_F(KeyFiles, OpensTheCiphersOpenSSHOffersAndBoundsTheRounds) {
  for (std::string cipher : {"aes128-ctr", "aes192-ctr", "aes128-cbc", "aes256-cbc"}) {
    SCOPED_TRACE(cipher);
    fs::path file = dir_ / cipher;
    auto r = RunCommand("ssh-keygen -q -t ed25519 -N pw -Z " + cipher + " -f '" + file.string() + "'", true);
    ASSERT_EQ(r.code, 0) << r.out;
    auto key = ParsePrivateKey(ReadText(file), "pw");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->AuthorizedKey().value_or(""), KeyPart(ReadText(file.string() + ".pub")));
  }
  // The rounds of an aes256-cbc file raised to 100000 in place: refused
  // before any derivation runs.
  std::string text = ReadText(dir_ / "aes256-cbc");
  std::string body = text.substr(text.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  auto bytes = DecodeBase64(body);
  ASSERT_TRUE(bytes);
  const size_t roundsAt = 15 + 4 + 10 + 4 + 6 + 4 + 4 + 16;
  ASSERT_EQ(bytes->substr(15 + 4, 10), "aes256-cbc");
  bytes->replace(roundsAt, 4, std::string("\x00\x01\x86\xa0", 4));
  fs::path slow = dir_ / "slow";
  WritePrivate(slow, EncodePEM("OPENSSH PRIVATE KEY", *bytes));
  auto refused = ParsePrivateKey(ReadText(slow), "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "key derivation rounds exceed 1000");
}

TEST_F(KeyFiles, GeneratedEd25519KeysAreReadBySshKeygen) {
  for (int i = 0; i < 2; ++i) {
    auto key = GenerateEd25519();
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Type(), Algorithm::Ed25519);
    auto line = key->AuthorizedKey();
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->rfind("ssh-ed25519 ", 0), 0u);
    expectPKCS8Reads(*key, *line, "gen" + std::to_string(i) + ".p8");
    expectKeygenReads(*key->OpenSSHPEM(""), *line, "gen" + std::to_string(i) + ".openssh");
  }
}

TEST_F(KeyFiles, DSAKeysParseButAreNoSupportedType) {
  fs::path file = keygen("dsa", "dsa", "PEM", "");
  auto key = ParsePrivateKey(ReadText(file), "");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Type(), Algorithm::Other);
  EXPECT_FALSE(ParsePrivateKey(ReadText(keygen("dsa2", "dsa", "", "")), ""));
}

TEST(ParsePrivateKey, RefusesWhatIsNoKey) {
  for (std::string text : {std::string(), std::string("hello"),
                           std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"),
                           std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    EXPECT_FALSE(ParsePrivateKey(text, "")) << text;
  }
}

TEST(AuthorizedKey, ParsesLinesAsOpenSSHWritesThem) {
  const std::string ed = "AAAAC3NzaC1lZDI1NTE5AAAAILEK6HFplFGjcH8hgp/d423cZQj6YTCTF96WThYmuoY4";
  struct Row {
    std::string line;
    bool ok;
    std::string options, comment;
  };
  const Row rows[] = {
      {"ssh-ed25519 " + ed, true, "", ""},
      {"ssh-ed25519 " + ed + "  my laptop \n", true, "", "my laptop"},
      {"ssh-ed25519 " + ed + " a\nssh-ed25519 " + ed + " b", true, "", "a"},
      {"from=\"10.0.0.1\",command=\"echo a b\" ssh-ed25519 " + ed + " c", true,
       "from=\"10.0.0.1\",command=\"echo a b\"", "c"},
      {"ssh-rsa " + ed, false, "", ""},  // the encoding names another type
      {"ssh-ed25519 AAAA", false, "", ""},
      {"ssh-ed25519", false, "", ""},
      {"", false, "", ""},
      {"not a key at all", false, "", ""},
  };
  for (const auto& row : rows) {
    auto key = ParseAuthorizedKey(row.line);
    ASSERT_EQ(static_cast<bool>(key), row.ok) << row.line;
    if (!key) continue;
    EXPECT_EQ(key->Type, "ssh-ed25519");
    EXPECT_EQ(key->Options, row.options);
    EXPECT_EQ(key->Comment, row.comment);
    EXPECT_EQ(key->Line(), "ssh-ed25519 " + ed);
    EXPECT_EQ(key->Fingerprint(), "SHA256:ONO/74ZttT0yYMfA/qsuellw9PgjAfurxLZekV0KFl4");
  }
}

TEST(PrivateKeyHeader, KnowsTheFourPrivateKeyLabels) {
  for (std::string label : {"OPENSSH PRIVATE KEY", "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
    EXPECT_TRUE(ContainsPrivateKeyHeader("junk\n-----BEGIN " + label + "-----\n")) << label;
  }
  for (std::string text : {"-----BEGIN PUBLIC KEY-----", "-----BEGIN DSA PRIVATE KEY-----",
                           "BEGIN PRIVATE KEY", "-----BEGIN PRIVATE KEY----"}) {
    EXPECT_FALSE(ContainsPrivateKeyHeader(text)) << text;
  }
}

}  // namespace
}  // namespace velmorane::sshkey
