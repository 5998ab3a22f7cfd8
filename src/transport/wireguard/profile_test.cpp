/*
 * Checks the profile parser on text held in memory and the file reader on real files in a
 * temporary directory. Most parser cases start from minimal(), a smallest valid profile with room
 * for extra lines in either section, so that a single added line decides the outcome. Refusals are
 * compared by their full message, including the line number, which ties the tests to the exact
 * wording and to the line layout of minimal(). Valid input is checked field by field or by
 * comparing whole profiles.
 */
#include "transport/wireguard/profile.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velmorane::wireguard {
namespace {

namespace fs = std::filesystem;

// 32 bytes of 0xff: clamping must clear the low three bits of the first
// byte and the top bit of the last, and set its second-highest bit.
constexpr const char* kAllOnes = "//////////////////////////////////////////8=";
// The hex constants are the same keys written out, so the expected values do not depend on the
// conversion under test.
constexpr const char* kPeerA = "Gx3xQU/DIs3y9voUj6KKhetpTelwd3vNCKh3H1H/614=";
constexpr const char* kPeerAHex = "1b1df1414fc322cdf2f6fa148fa28a85eb694de970777bcd08a8771f51ffeb5e";
constexpr const char* kPeerB = "0pGCPobvWI13ogh4wOioqsi4FPDtiAQb+FblG0xBA0w=";
constexpr const char* kPeerBHex = "d291823e86ef588d77a20878c0e8a8aac8b814f0ed88041bf856e51b4c41034c";
// 31, 32 and 33 bytes all take 44 base64 characters, so these two keys cannot be told from a good
// one by text length, only by decoding.
constexpr const char* k31Bytes = "6bqCdd3RXIBWDdAB1TdofJdmI7X5ugImf+0yXPJRJQ==";
constexpr const char* k33Bytes = "VzhSBVRHMW8INZBQ+BOkP2aKDMrE/NaAmRG8r4gfCNiv";

std::string minimal(const std::string& extraInterface = "", const std::string& extraPeer = "") {
  return std::string("[Interface]\nPrivateKey = ") + kAllOnes + "\nAddress = 10.0.0.2/24\n" + extraInterface +
         "[Peer]\nPublicKey = " + kPeerA + "\nEndpoint = vpn.example.test:51820\nAllowedIPs = 10.0.0.0/24\n" +
         extraPeer;
}

// One text mixes the liberties the parser grants: keys and headers in any case, missing or extra
// spaces, a trailing comment, blank lines, and list keys given twice.
TEST(ProfileTest, ParsesEveryKeyIntoTheProfile) {
  std::string text = std::string("[Interface]\nprivatekey=") + kAllOnes +
                     "\nADDRESS = 10.0.0.2/24 , fd00::2/64\nAddress=10.9.9.9/32\nDNS = 10.0.0.1, fd00::1\n"
                     "MTU = 1380 # behind PPPoE\nListenPort = 51820\n\n# the office\n[PEER]\nPublicKey = " +
                     kPeerA + "\nPresharedKey = " + kPeerB +
                     "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 10.1.2.3/24, 10.0.0.0/8\nAllowedIPs = fd00::/64\n"
                     "PersistentKeepalive = 25\n[Peer]\nPublicKey = " + kPeerB +
                     "\nEndpoint = 192.0.2.7:1\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = off\n";
  auto p = parseProfile(text);
  ASSERT_TRUE(p) << p.error().message();
  // Clamping turns the first ff into f8 and the last into 7f (ff & 7f, then | 40); the 30 bytes
  // between them stay ff, which makes 60 digits.
  EXPECT_EQ(p->key, "f8" + std::string(60, 'f') + "7f");
  // The digest covers the 32 clamped bytes, not their hex text.
  EXPECT_EQ(KeyHex(p->identity), "062b6b8a181f5eead166449f23d7208a26c6c1935960c21ef2a971051d69c84f");
  std::vector<std::string> addresses;
  for (const auto& a : p->addresses) addresses.push_back(a.String());
  // The prefix lengths are gone and the second Address line has been added after the first, in
  // file order.
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2", "10.9.9.9"}));
  ASSERT_EQ(p->dns.size(), 2u);
  EXPECT_EQ(p->dns[1].String(), "fd00::1");
  EXPECT_EQ(p->mtu, 1380);
  ASSERT_EQ(p->peers.size(), 2u);
  const auto& a = p->peers[0];
  EXPECT_EQ(a.key, kPeerAHex);
  EXPECT_EQ(a.presharedKey, kPeerBHex);
  EXPECT_EQ(a.endpoint, "[2001:db8::1]:51820");
  std::vector<std::string> allowed;
  for (const auto& x : a.allowed) allowed.push_back(x.String());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.1.2.0/24", "10.0.0.0/8", "fd00::/64"}));
  EXPECT_EQ(a.keepalive, 25);
  // The second peer has "off" and no preshared key, which shows that nothing carries over from the
  // peer before it.
  EXPECT_EQ(p->peers[1].keepalive, 0);
  EXPECT_EQ(p->peers[1].presharedKey, "");
}

TEST(ProfileTest, RefusesWhatIsNotAllowed) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Builds the message for a refused line; it names the line but not its content, so a mistyped
  // key does not end up in the error.
  auto line = [](int n) { return "WireGuard: invalid or unsupported configuration option on line " + std::to_string(n); };
  const std::string needs = "WireGuard: configuration requires a private key, an interface address and a peer";
  const std::string peerNeeds = "WireGuard: each peer requires a public key, endpoint and AllowedIPs";
  // The single-line refusals come first, then the rules that need the whole file. Cases that test
  // an endpoint value write the profile out in full, because minimal() already has an endpoint and
  // a second one would be refused whatever its value. The last case is a pure comment, refused all
  // the same because length is checked before comments are cut.
  std::vector<Case> cases = {
      {"unknown interface key", minimal("Table = off\n"), line(4)},
      {"unknown peer key", minimal("", "Description = x\n"), line(8)},
      {"MTU below 1280", minimal("MTU = 1279\n"), line(4)},
      {"MTU above 65535", minimal("MTU = 65536\n"), line(4)},
      {"second private key", minimal(std::string("PrivateKey = ") + kPeerB + "\n"), line(4)},
      {"31-byte key", minimal("", std::string("PresharedKey = ") + k31Bytes + "\n"), line(8)},
      {"33-byte key", minimal("", std::string("PresharedKey = ") + k33Bytes + "\n"), line(8)},
      {"not base64", minimal("", "PresharedKey = not a key at all, no=\n"), line(8)},
      {"second public key", minimal("", std::string("PublicKey = ") + kPeerB + "\n"), line(8)},
      {"second preshared key",
       minimal("", std::string("PresharedKey = ") + kPeerB + "\nPresharedKey = " + kPeerB + "\n"), line(9)},
      {"second endpoint", minimal("", "Endpoint = 192.0.2.1:1\n"), line(8)},
      {"endpoint port 0", std::string("[Interface]\nPrivateKey = ") + kAllOnes +
                              "\nAddress = 10.0.0.2/24\n[Peer]\nEndpoint = vpn:0\n", line(5)},
      {"endpoint without host", std::string("[Interface]\nPrivateKey = ") + kAllOnes +
                                    "\nAddress = 10.0.0.2/24\n[Peer]\nEndpoint = :51820\n", line(5)},
      {"bare IPv6 endpoint", std::string("[Interface]\nPrivateKey = ") + kAllOnes +
                                 "\nAddress = 10.0.0.2/24\n[Peer]\nEndpoint = 2001:db8::1:51820\n", line(5)},
      {"address without length", minimal("Address = 10.0.0.3\n"), line(4)},
      {"empty list element", minimal("", "AllowedIPs = 10.0.0.0/8,\n"), line(8)},
      {"DNS with a zone", minimal("DNS = fe80::1%eth0\n"), line(4)},
      {"keepalive in capitals", minimal("", "PersistentKeepalive = OFF\n"), line(8)},
      {"line without =", minimal("Address\n"), line(4)},
      {"peer before interface", std::string("[Peer]\nPublicKey = ") + kPeerA + "\n", line(1)},
      {"second interface", minimal("[Interface]\n"), line(4)},
      {"header with a word beside it", minimal("[Peer] x\n"), line(4)},
      {"no peer", std::string("[Interface]\nPrivateKey = ") + kAllOnes + "\nAddress = 10.0.0.2/24\n", needs},
      {"no address", std::string("[Interface]\nPrivateKey = ") + kAllOnes + "\n[Peer]\n", needs},
      {"peer without endpoint", std::string("[Interface]\nPrivateKey = ") + kAllOnes +
                                    "\nAddress = 10.0.0.2/24\n[Peer]\nPublicKey = " + kPeerA +
                                    "\nAllowedIPs = 0.0.0.0/0\n", peerNeeds},
      {"DNS outside AllowedIPs", minimal("DNS = 10.1.0.1\n"), "WireGuard: configured DNS servers must be covered by AllowedIPs"},
      {"IPv6 DNS with only IPv4 prefixes", minimal("DNS = ::1\n"),
       "WireGuard: configured DNS servers must be covered by AllowedIPs"},
      {"line over 64 KiB", minimal() + std::string(64 * 1024 + 1, '#'), "WireGuard: unable to read configuration"},
  };
  for (const auto& c : cases) {
    auto p = parseProfile(c.text);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
  }
}

// Equality of whole profiles decides whether connections may share a tunnel, so mere differences
// of spelling must not show in it.
TEST(ProfileTest, SpellingsThatMeanTheSameGiveEqualProfiles) {
  std::string plain = minimal("DNS = 10.0.0.1\n");
  std::string windows = "\xEF\xBB\xBF";
  // Gives the text a byte order mark in front and Windows line ends throughout.
  for (char ch : plain) windows += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string shouting = plain;
  // Only the first occurrence of each name is raised to capitals; the values, which are
  // case-sensitive base64 in the key lines, stay as they are.
  for (const char* key : {"PrivateKey", "Address", "PublicKey", "AllowedIPs"}) {
    auto at = shouting.find(key);
    for (std::size_t i = 0; i < std::strlen(key); ++i) shouting[at + i] = static_cast<char>(std::toupper(shouting[at + i]));
  }
  auto a = parseProfile(plain), b = parseProfile(windows), c = parseProfile(shouting);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *c);
  // The same key with other peers: the same tunnel slot, not the same tunnel.
  auto other = parseProfile(minimal("", std::string("[Peer]\nPublicKey = ") + kPeerB +
                                            "\nEndpoint = 192.0.2.2:51820\nAllowedIPs = 10.2.0.0/16\n"));
  ASSERT_TRUE(other);
  // The identity depends on the private key alone, so an added peer changes equality but not this.
  EXPECT_EQ(other->identity, a->identity);
  EXPECT_FALSE(*other == *a);
  EXPECT_EQ(a->mtu, kDefaultMTU);
  auto covered = parseProfile(minimal("DNS = 192.168.7.7\n", "AllowedIPs = 0.0.0.0/0\n"));
  EXPECT_TRUE(covered) << covered.error().message();
}

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep concurrent runs out of each other's files.
    dir_ = fs::temp_directory_path() / ("wgprofile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(ProfileFileTest, ReadsOnlyLocalRegularFilesUpTo64KiB) {
  const std::string unavailable =
      "WireGuard: configuration file unavailable; select a local .conf file in the host settings";
  std::string body = minimal();
  // The filler is one long comment that brings the file to exactly 65536 bytes, the largest size
  // accepted; the next file has one byte more.
  auto exact = write("exact.conf", body + std::string(64 * 1024 - body.size(), '#'));
  auto over = write("over.conf", body + std::string(64 * 1024 - body.size() + 1, '#'));
  // Nobody opens this FIFO for writing, so a reader that blocked on open would hang the test here.
  auto fifo = dir_ / "fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(exact, dir_ / "link.conf");

  EXPECT_TRUE(readProfile(exact.string()));
  EXPECT_TRUE(readProfile((dir_ / "link.conf").string()));
  EXPECT_EQ(readProfile(over.string()).error().message(), "WireGuard: configuration file exceeds 64 KiB");
  // Some of these fail before open, some at open and some at the file type check, yet all must
  // give the same message.
  for (const std::string& path : {std::string(), std::string("exact.conf"), (dir_ / "missing.conf").string(),
                                  dir_.string(), fifo.string()}) {
    auto p = readProfile(path);
    ASSERT_FALSE(p) << path;
    EXPECT_EQ(p.error().message(), unavailable) << path;
  }
  // The reader's own errors come through unchanged.
  EXPECT_EQ(readProfile(write("bad.conf", "[Interface]\nBogus = 1\n").string()).error().message(),
            "WireGuard: invalid or unsupported configuration option on line 2");
}

TEST(ProfileTest, DecodeKeyTakesExactly32Bytes) {
  EXPECT_TRUE(decodeKey(kPeerA));
  EXPECT_FALSE(decodeKey(k31Bytes));
  EXPECT_FALSE(decodeKey(k33Bytes));
  EXPECT_FALSE(decodeKey(std::string(kPeerA).substr(0, 43)));  // the padding is part of the form
  // decodeKey does not trim; parseProfile has already done so by the time a value reaches it.
  EXPECT_FALSE(decodeKey(std::string(kPeerA) + " "));
}

}  // namespace
}  // namespace velmorane::wireguard
