/*
 * Runs the known_hosts store against real files and compares its answers with those of ssh-keygen,
 * which therefore has to be on the path. The suite generates its keys once and shares them, while
 * each test gets its own directory and file path. Most tests write a file by hand or through the
 * store, call the store, then compare the results or the complete file text. The file and its
 * parent directory do not exist when a test begins, so a test that writes the file itself must
 * create the directory first.
 */
#include "transport/knownhosts/knownhosts.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/files.hpp"
#include "tests/support/run.hpp"

namespace velmorane::knownhosts {
namespace {

namespace fs = std::filesystem;

using testsupport::Run;

Run run(const std::string& cmd) { return testsupport::RunCommand(cmd, false); }

// A missing file reads as empty.
std::string slurp(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// Leaves the file holding exactly `s`, whatever was there before. The parent directory must exist,
// as an ofstream creates none and a failed open would only show up in a later assertion.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// A key made by ssh-keygen: its public line and wire encoding.
struct Key {
  std::string type;
  std::string b64;
  // The decoded bytes of `b64`, the form that Check, Add and FingerprintSHA256 take.
  std::string blob;
  // The part of a known_hosts line that follows the host field, spelled as Add writes it, so tests
  // can compare whole files as text.
  std::string line() const { return type + " " + b64; }
};

// Holds the keys in static members for the suite and the paths in ordinary members, which are
// fresh for each test because gtest builds a new fixture object every time.
class KnownHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be set before the makeKey calls below, which build their paths from it. The process id
    // keeps test processes running at the same time apart.
    keysDir_ = new fs::path(fs::temp_directory_path() / ("kh-keys-" + std::to_string(::getpid())));
    fs::create_directories(*keysDir_);
    // Two keys of one type let a test tell a different key from a different key type; `ec_` covers
    // the latter.
    ed1_ = new Key(makeKey("ed1", "ed25519"));
    ed2_ = new Key(makeKey("ed2", "ed25519"));
    ec_ = new Key(makeKey("ec", "ecdsa"));
  }
  static void TearDownTestSuite() {
    // Has to come before the delete, since it still reads the path.
    fs::remove_all(*keysDir_);
    delete keysDir_;
    delete ed1_;
    delete ed2_;
    delete ec_;
  }

  static Key makeKey(const std::string& name, const std::string& type) {
    fs::path priv = *keysDir_ / name;
    // The empty passphrase keeps ssh-keygen from prompting. It would also ask before overwriting a
    // file, so each name is used once per suite.
    auto r = run("ssh-keygen -q -t " + type + " -N '' -C '' -f " + priv.string());
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_EQ(r.code, 0);
    std::istringstream pub(slurp(priv.string() + ".pub"));
    Key k;
    // Extraction stops at white space, so this takes the first two fields and leaves out whatever
    // follows them.
    pub >> k.type >> k.b64;
    std::string out(k.b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(k.b64.data()),
                            static_cast<int>(k.b64.size()));
    EXPECT_GT(n, 0);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is cut for each trailing
    // '='. An ecdsa nistp256 blob has 104 bytes: its 140 characters decode to 105, and the single
    // '=' brings that back to 104.
    size_t pad = k.b64.size() - k.b64.find_last_not_of('=') - 1;
    out.resize(static_cast<size_t>(n) - pad);
    k.blob = out;
    return k;
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kh-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    // The "data" level is deliberately not created here, so tests that start with Add or Check
    // also exercise the store's own directory creation.
    file_ = dir_ / "data" / "known_hosts";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether OpenSSH's own lookup finds a host line for `name`.
  // Marker lines are left out: they vouch for no plain key of the host.
  bool opensshFinds(const std::string& name) {
    // The quotes keep the shell from reading the brackets in names such as [host]:2222 as a glob.
    // The exit code is not looked at; the printed lines alone decide.
    auto r = run("ssh-keygen -F '" + name + "' -f " + file_.string());
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      // ssh-keygen puts a '#' line before each match it reports, which must not count as a match
      // itself.
      if (!line.empty() && line[0] != '#' && line[0] != '@') return true;
    }
    return false;
  }

  // Owned by the suite: assigned in SetUpTestSuite, freed in TearDownTestSuite, and not to be
  // replaced by a test.
  static fs::path* keysDir_;
  static Key* ed1_;
  static Key* ed2_;
  static Key* ec_;
  fs::path dir_;
  fs::path file_;
};

fs::path* KnownHostsTest::keysDir_;
Key* KnownHostsTest::ed1_;
Key* KnownHostsTest::ed2_;
Key* KnownHostsTest::ec_;

// The last colon decides the split. For "::1" it leaves ":" as the host, which itself holds a
// colon, so the whole text is kept. For "[::1]" the split fails as well, and the brackets are then
// stripped from the whole text.
TEST_F(KnownHostsTest, NormalizeFollowsOpenSSHNaming) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"example.com:22", "example.com"},
      {"example.com:2222", "[example.com]:2222"},
      {"example.com", "example.com"},
      {"[example.com]:22", "example.com"},
      {"[example.com]:2222", "[example.com]:2222"},
      {"[::1]:22", "::1"},
      {"[fe80::1]:2222", "[fe80::1]:2222"},
      {"::1", "::1"},  // not an address: the whole text is the host
      {"[::1]", "::1"},
      {"10.0.0.1:22", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

// Lines as a user or OpenSSH writes them; every row is cross-checked
// against ssh-keygen -F so the matching rules are OpenSSH's, not ours.
TEST_F(KnownHostsTest, CheckMatchesLikeOpenSSH) {
  fs::create_directories(file_.parent_path());
  // ssh-keygen -H hashes the names of a whole file, so the names meant to be hashed get a file of
  // their own and are appended to the plain lines afterwards.
  spit(dir_ / "hashme",
       "hashed.test " + ed1_->line() + "\n" + "[hashed.test]:2200 " + ed1_->line() + "\n");
  ASSERT_EQ(run("ssh-keygen -H -f " + (dir_ / "hashme").string()).code, 0);
  std::string hashed = slurp(dir_ / "hashme");
  ASSERT_NE(hashed.find("|1|"), std::string::npos);
  // Without this, a file left unhashed would still pass the hashed rows below through plain
  // matching.
  ASSERT_EQ(hashed.find("hashed.test"), std::string::npos);

  // The "@revoked *" line makes ed2 a Mismatch for every host, even for trusts-revoked.test, whose
  // own line carries that key. In the negation line, bad.neg.test matches the wildcard first and
  // is then ruled out by the "!" pattern.
  spit(file_, "# comment line\n"
              "\n"
              "plain.test " + ed1_->line() + " a comment\n"
              "[plain.test]:2222 " + ed2_->line() + "\n"
              "*.wild.test " + ed1_->line() + "\n"
              "*.neg.test,!bad.neg.test " + ed1_->line() + "\n"
              "h?.q.test " + ed1_->line() + "\n"
              "  Mixed.Case.test,10.1.2.3 " + ed1_->line() + "\n"
              "@cert-authority ca.test " + ed1_->line() + "\n"
              "@revoked * " + ed2_->line() + "\n"
              "trusts-revoked.test " + ed2_->line() + "\n" +
              hashed);

  struct Case {
    const char* host;
    const Key* key;
    Result want;
    // Concerns the name alone, not the key: a Mismatch row is true here because a line does name
    // the host, and only Unknown rows are false.
    bool opensshKnows;
  } cases[] = {
      {"plain.test:22", ed1_, Result::Trusted, true},
      {"plain.test:22", ec_, Result::Mismatch, true},  // new key type on a known host
      {"plain.test:2222", ed1_, Result::Mismatch, true},
      {"plain.test:2223", ed1_, Result::Unknown, false},
      {"a.wild.test:22", ed1_, Result::Trusted, true},
      {"wild.test:22", ed1_, Result::Unknown, false},
      {"ok.neg.test:22", ed1_, Result::Trusted, true},
      {"bad.neg.test:22", ed1_, Result::Unknown, false},
      {"h1.q.test:22", ed1_, Result::Trusted, true},
      {"h12.q.test:22", ed1_, Result::Unknown, false},
      {"mixed.case.test:22", ed1_, Result::Trusted, true},
      {"10.1.2.3:22", ed1_, Result::Trusted, true},
      {"ca.test:22", ed1_, Result::Unknown, false},  // a CA line vouches for certificates only
      {"trusts-revoked.test:22", ed2_, Result::Mismatch, true},
      {"hashed.test:22", ed1_, Result::Trusted, true},
      {"hashed.test:2200", ed1_, Result::Trusted, true},
      {"hashed.test:2200", ed2_, Result::Mismatch, true},
      {"other.test:22", ed1_, Result::Unknown, false},
  };
  Store store(file_);
  for (const auto& c : cases) {
    auto got = store.Check(c.host, std::nullopt, c.key->blob);
    ASSERT_TRUE(got) << c.host << ": " << got.error().message();
    EXPECT_EQ(String(*got), String(c.want)) << c.host;
    // ssh-keygen looks up the stored spelling, so "plain.test:22" has to be asked for as
    // "plain.test".
    EXPECT_EQ(opensshFinds(Normalize(c.host)), c.opensshKnows) << c.host;
  }
}

TEST_F(KnownHostsTest, CheckUsesRemoteAddressOnlyWithoutHostText) {
  Store store(file_);
  ASSERT_TRUE(store.Add("10.9.9.9:22", std::nullopt, ed1_->blob));
  auto byAddr = store.Check("", std::string_view("10.9.9.9:22"), ed1_->blob);
  ASSERT_TRUE(byAddr);
  EXPECT_EQ(*byAddr, Result::Trusted);
  // The address still has a trusted line, so an Unknown here shows that it was not consulted once
  // a host text was given.
  auto byName = store.Check("name.test:22", std::string_view("10.9.9.9:22"), ed1_->blob);
  ASSERT_TRUE(byName);
  EXPECT_EQ(*byName, Result::Unknown);
}

// One unreadable line used to fail every check; it is skipped now, as
// OpenSSH skips it, and List and Remove keep working around it.
TEST_F(KnownHostsTest, UnreadableLinesAreSkipped) {
  fs::create_directories(file_.parent_path());
  // "not-base64!!" has 12 characters and so passes the length test, but fails to decode. The
  // typeclash line names ssh-rsa while its key bytes begin with ssh-ed25519. The salt "bad" is not
  // a multiple of four characters, so that host field matches no name although its key is usable.
  spit(file_, "broken.test ssh-ed25519 not-base64!!\n"
              "twofields.test ssh-ed25519\n"
              "@revoked\n"
              "typeclash.test ssh-rsa " + ed1_->b64 + "\n"
              "|1|bad|hash " + ed1_->line() + "\n"
              "good.test " + ed1_->line() + "\n");
  Store store(file_);
  auto got = store.Check("good.test:22", std::nullopt, ed1_->blob);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Result::Trusted);
  auto clash = store.Check("typeclash.test:22", std::nullopt, ed1_->blob);
  ASSERT_TRUE(clash);
  // A skipped line does not count as naming the host, hence Unknown and not Mismatch.
  EXPECT_EQ(*clash, Result::Unknown);
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // the malformed hash still holds a usable key
  EXPECT_EQ(list->back().Hosts, std::vector<std::string>{"good.test"});
}

TEST_F(KnownHostsTest, AddWritesNormalisedLinesOpenSSHReads) {
  struct Case {
    const char* host;
    std::optional<std::string_view> remote;
    const char* wantHosts;
  } cases[] = {
      {"srv.test:22", std::nullopt, "srv.test"},
      {"srv2.test:2222", std::nullopt, "[srv2.test]:2222"},
      {"named.test:22", std::string_view("192.0.2.7:22"), "named.test,192.0.2.7"},
      {"named2.test:2200", std::string_view("192.0.2.8:2200"), "[named2.test]:2200,[192.0.2.8]:2200"},
      {"[2001:db8::5]:2222", std::string_view("[2001:db8::5]:2222"), "[2001:db8::5]:2222"},
      {"hop.test:22", std::string_view("0.0.0.0:0"), "hop.test,[0.0.0.0]:0"},
  };
  Store store(file_);
  std::string want;
  for (const auto& c : cases) {
    ASSERT_TRUE(store.Add(c.host, c.remote, ed1_->blob)) << c.host;
    want += std::string(c.wantHosts) + " " + ed1_->line() + "\n";
  }
  EXPECT_EQ(slurp(file_), want);
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& c : cases) {
    EXPECT_TRUE(opensshFinds(Normalize(c.host))) << c.host;
    auto got = store.Check(c.host, c.remote, ed1_->blob);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Result::Trusted) << c.host;
  }
}

TEST_F(KnownHostsTest, AddRefusesHostsThatWouldBreakTheLine) {
  // ":22" normalises to an empty host, which is refused too. The line feed case would otherwise
  // write a second line, one that names plain.test.
  const char* bad[] = {"two words:22", "a,b:22", "evil\nplain.test:22", "tab\there:22", "del\x7f:22", ":22"};
  Store store(file_);
  for (const char* h : bad) EXPECT_FALSE(store.Add(h, std::nullopt, ed1_->blob)) << h;
  // One bad name refuses the whole call; the good host is not recorded on its own.
  EXPECT_FALSE(store.Add("ok.test:22", std::string_view("bad addr:22"), ed1_->blob));
  // Add checks its names before touching the disk, so the file may not exist at all; slurp gives
  // the same empty text in both cases.
  EXPECT_EQ(slurp(file_), "");
}

TEST_F(KnownHostsTest, AddAfterLineWithoutFinalNewline) {
  fs::create_directories(file_.parent_path());
  spit(file_, "first.test " + ed1_->line());
  Store store(file_);
  ASSERT_TRUE(store.Add("second.test:22", std::nullopt, ed2_->blob));
  EXPECT_EQ(slurp(file_), "first.test " + ed1_->line() + "\nsecond.test " + ed2_->line() + "\n");
}

TEST_F(KnownHostsTest, ListAgreesWithSshKeygen) {
  Store store(file_);
  auto empty = store.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(file_));  // listing never creates the file

  fs::create_directories(file_.parent_path());
  spit(dir_ / "h", "hashed.test " + ec_->line() + "\n");
  ASSERT_EQ(run("ssh-keygen -H -f " + (dir_ / "h").string()).code, 0);
  // The two-field line is skipped by List, so the entries below are the ed1 line at 0, the revoked
  // ed2 line at 1 and the hashed ec line at 2.
  spit(file_, "a.test,[a.test]:2222 " + ed1_->line() + "\n"
              "only-two-fields.test ssh-ed25519\n"
              "@revoked * " + ed2_->line() + "\n" + slurp(dir_ / "h"));
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Hosts, (std::vector<std::string>{"a.test", "[a.test]:2222"}));
  EXPECT_EQ((*list)[0].KeyType, "ssh-ed25519");
  EXPECT_FALSE((*list)[0].Hashed);
  EXPECT_EQ((*list)[1].Marker, "@revoked");
  EXPECT_TRUE((*list)[2].Hashed);
  EXPECT_EQ((*list)[2].KeyType, "ecdsa-sha2-nistp256");

  // Kept in the order of the listed entries, since one index picks the entry, the key and the .pub
  // file.
  const Key* keys[] = {ed1_, ed2_, ec_};
  for (size_t i = 0; i < 3; ++i) {
    auto r = run("ssh-keygen -E sha256 -lf " + (*keysDir_ / (i == 0 ? "ed1" : i == 1 ? "ed2" : "ec")).string() + ".pub");
    ASSERT_EQ(r.code, 0);
    std::istringstream fields(r.out);
    std::string bits, fp;
    // ssh-keygen -l prints the key size first and the fingerprint second.
    fields >> bits >> fp;
    EXPECT_EQ((*list)[i].Fingerprint, fp);
    EXPECT_EQ(FingerprintSHA256(keys[i]->blob), fp);
  }
}

TEST_F(KnownHostsTest, RemoveDropsOnlyTheNamedHost) {
  fs::create_directories(file_.parent_path());
  spit(dir_ / "h", "hashed.test " + ed1_->line() + "\n");
  ASSERT_EQ(run("ssh-keygen -H -f " + (dir_ / "h").string()).code, 0);
  const std::string hashedLine = slurp(dir_ / "h");
  const std::string keep1 = "# keep this comment";
  // The blanks at both ends must survive, because Remove trims a line only to examine it and
  // copies the raw text.
  const std::string keep2 = "  other.test " + ed1_->line() + " trailing comment  ";
  const std::string keep3 = "[srv.test]:2222 " + ed1_->line();
  // This pattern covers srv.test but stays, as Remove compares patterns literally.
  const std::string keep4 = "*.test " + ed1_->line();
  // Blank lines go with any rewrite. "[srv.test]:22" normalises to "srv.test" and is dropped, and
  // the shared line goes as a whole, taking x.test with it.
  spit(file_, keep1 + "\n\n   \n" + "srv.test " + ed1_->line() + "\n" + keep2 + "\n" +
                  "[srv.test]:22 " + ed2_->line() + "\n" + keep3 + "\n" + keep4 + "\n" +
                  "x.test,srv.test " + ec_->line() + "\n" + hashedLine);
  Store store(file_);
  ASSERT_TRUE(store.Remove("srv.test"));
  EXPECT_EQ(slurp(file_), keep1 + "\n" + keep2 + "\n" + keep3 + "\n" + keep4 + "\n" + hashedLine);
  ASSERT_TRUE(store.Remove("srv.test:2222"));
  ASSERT_TRUE(store.Remove("hashed.test"));
  EXPECT_EQ(slurp(file_), keep1 + "\n" + keep2 + "\n" + keep4 + "\n");
  EXPECT_EQ(slurp(file_).find("|1|"), std::string::npos);

  spit(file_, "only.test " + ed1_->line() + "\n");
  ASSERT_TRUE(store.Remove("only.test:22"));
  // Removing the last line leaves an empty file, not a missing one.
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(slurp(file_), "");
}

// Forgetting matches names the way checking does, without regard to case:
// a host that Check finds under some spelling is gone after Remove of any
// spelling.
TEST_F(KnownHostsTest, RemoveIgnoresLetterCaseAsCheckDoes) {
  fs::create_directories(file_.parent_path());
  spit(dir_ / "h", "hashed.test " + ed1_->line() + "\n");
  ASSERT_EQ(run("ssh-keygen -H -f " + (dir_ / "h").string()).code, 0);
  struct Case {
    std::string line, forget;
    bool removed;
  };
  // The substr cuts the hashed line's final line feed, because the loop adds one to every row.
  const Case cases[] = {
      {"host.test " + ed1_->line(), "Host.TEST", true},
      {"Host.Test " + ed1_->line(), "host.test", true},
      {"[HOST.test]:2222 " + ed1_->line(), "host.TEST:2222", true},
      {"[host.test]:2222 " + ed1_->line(), "host.test", false},
      {slurp(dir_ / "h").substr(0, slurp(dir_ / "h").size() - 1), "HASHED.test", true},
      {"other.test " + ed1_->line(), "Host.Test", false},
  };
  Store store(file_);
  for (const auto& c : cases) {
    spit(file_, c.line + "\n");
    auto before = store.Check(c.forget, std::nullopt, ed1_->blob);
    ASSERT_TRUE(before);
    // Each file holds a single line without wildcards, so Check trusting the key and Remove
    // dropping the line must go together. With a wildcard line they could differ.
    EXPECT_EQ(*before == Result::Trusted, c.removed) << c.line << " / " << c.forget;
    ASSERT_TRUE(store.Remove(c.forget));
    EXPECT_EQ(slurp(file_).empty(), c.removed) << c.line << " / " << c.forget;
  }
}

TEST_F(KnownHostsTest, ResultTexts) {
  EXPECT_EQ(String(Result::Trusted), "trusted");
  EXPECT_EQ(String(Result::Unknown), "unknown");
  EXPECT_EQ(String(Result::Mismatch), "mismatch");
  // The enum has a fixed underlying type, so holding 7 is well defined; it matches no case and
  // reaches the fallback after the switch.
  EXPECT_EQ(String(static_cast<Result>(7)), "Result(7)");
}

// Operations of one store never interleave: every appended line survives
// concurrent checks, adds and rewrites.
TEST_F(KnownHostsTest, ConcurrentAddsCheckAndRemove) {
  Store store(file_);
  constexpr int kThreads = 8, kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it, while the store can be shared by
    // reference, as the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".test:22";
        EXPECT_TRUE(store.Add(host, std::nullopt, ed1_->blob));
        auto got = store.Check(host, std::nullopt, ed1_->blob);
        EXPECT_TRUE(got && *got == Result::Trusted) << host;
        // No line names this host, yet Remove still reads and rewrites the whole file, so a line
        // added between the two steps would be lost if the lock did not cover both.
        EXPECT_TRUE(store.Remove("gone.test"));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = store.List();
  ASSERT_TRUE(list);
  // 8 threads with 10 distinct hosts each must leave 80 lines.
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace velmorane::knownhosts
