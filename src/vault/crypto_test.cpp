/*
 * Checks the sealing and key-derivation code against fixed vectors, against the argon2 command and
 * at the edges of its limits. MasterKey gives out no raw bytes, so a derived key is compared
 * indirectly: it wraps a data key, and a DEK built from the expected bytes must open the blob
 * under the same label. FromHex, ToHex and Fixed turn hex vectors into inputs, comparable output
 * and chosen nonces, and RunCommand supplies the live results. The tests share no state and need
 * no order.
 */
#include "vault/crypto.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "vault/errors.hpp"
#include "vault/labels.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using testing::Secret;

// Reads two digits at a time, so "5051" gives 0x50 and 0x51. A lone last digit is ignored, and a
// pair that does not start with a hex digit makes std::stoi throw.
Blob FromHex(std::string_view hex) {
  Blob out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower case on purpose, since the results are compared with lower-case literals. The byte 0xab
// splits into 10 and 11 and prints as "ab".
std::string ToHex(ByteView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Stands in for the random source with known bytes, kept as a copy inside the closure. A request
// of another size fails the test, and the copy is cut to the shorter length so that it still stays
// within both buffers.
RandomSource Fixed(Blob bytes) {
  return [bytes](std::span<std::uint8_t> out) {
    EXPECT_EQ(out.size(), bytes.size());
    std::copy_n(bytes.begin(), std::min(out.size(), bytes.size()), out.begin());
    return base::Ok();
  };
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(Crypto, XChaCha20Poly1305DraftVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Blob ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const Blob key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Blob nonce = FromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string ciphertext =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23"
      "83565d3fff921f9664c97637da9768812f615c68b13b52e";
  const std::string tag = "c0875924c1c7987947deafd8780acf49";

  auto dek = DEKFromBytes(key);
  ASSERT_TRUE(dek);
  auto sealed = dek->Seal(AsBytes(plaintext), ad, Fixed(nonce));
  ASSERT_TRUE(sealed) << sealed.error().message();
  // Comparing the whole blob pins the stored layout as well as the cipher: nonce first, then
  // ciphertext, then tag.
  EXPECT_EQ(ToHex(*sealed), ToHex(nonce) + ciphertext + tag);

  auto opened = dek->Open(*sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

// Expected keys printed by Debian's argon2 command:
//   echo -n SECRET | argon2 SALT -id -t T -k M -p P -l 32 -r
TEST(Crypto, Argon2idMatchesArgon2Command) {
  // The cases vary passes, memory, lanes and salt length (16 and 20 bytes), so a swapped or
  // ignored parameter shows up as a wrong key.
  struct Case {
    std::string secret, salt;
    std::uint32_t time, memory;
    std::uint8_t threads;
    std::string key;
  } cases[] = {
      {"password", "somesaltsomesalt", 3, 65536, 4,
       "81db97a7e67a891784a2599bc879f957cb3512d273984bd97d8a18fc59ff01e2"},
      {"velmorane", "0123456789abcdef0123", 1, 1024, 2,
       "defde240ffb0d0cf13d42d355a5017a7042c67a973bd977eddcd4ee4a8dfb9c4"},
      {"correct horse battery staple", "saltsaltsaltsalt", 2, 8192, 1,
       "db679d3c193ba58823e6e4d3a6de94cf0d5692df7321c1c65e92cb77360a4e87"},
  };
  for (const auto& c : cases) {
    KDFParams p{c.time, c.memory, c.threads, Blob(c.salt.begin(), c.salt.end())};
    auto key = DeriveMasterKey(Secret(c.secret), p);
    ASSERT_TRUE(key) << key.error().message();
    // The key itself is private; a data key wrapped under it with a known
    // nonce opens under a master key made from the expected bytes only if
    // both are the same key.
    auto dek = DEKFromBytes(Blob(32, 7));
    ASSERT_TRUE(dek);
    // WrapDEK draws its own nonce here. Open reads it back from the front of the blob, so the
    // comparison does not depend on its value.
    auto wrapped = key->WrapDEK(*dek);
    ASSERT_TRUE(wrapped);
    // The expected master key is loaded as a DEK because DEK can be built from bytes and has an
    // Open that takes the label directly.
    auto expected = DEKFromBytes(FromHex(c.key));
    ASSERT_TRUE(expected);
    auto manual = expected->Open(*wrapped, AsBytes(kDataKeyLabel));
    ASSERT_TRUE(manual) << c.secret;
    EXPECT_EQ(ToHex(*manual), ToHex(Blob(32, 7)));
  }
}

// Runs argv with `input` on standard input; its standard output.
std::string RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  // The first pipe feeds the child's standard input and the second collects its output; index 0 is
  // the reading end and index 1 the writing end.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its copy of this writing end, or it would wait for the end of an input
    // that it holds open itself.
    close(in[1]);
    close(out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process, and the non-zero code makes the parent return an empty string.
    _exit(127);
  }
  // The parent gives up the child's ends. With out[1] still open here, the read loop below would
  // never see the end of the output.
  close(in[0]);
  close(out[1]);
  (void)!write(in[1], input.data(), input.size());
  // Closing the pipe marks the end of the input, which argon2 needs before it starts to hash. The
  // input is written in full before output is read, so it should be short enough for the pipe's
  // buffer.
  close(in[1]);
  std::string result;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed command and one that prints nothing look the same to the caller: both give an empty
  // string.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

// The same comparison on fresh random inputs, against the command itself.
TEST(Crypto, Argon2idAgainstLiveCommand) {
  // "command -v" is built into the shell, hence the sh. It prints nothing when argon2 is not
  // found, and the test is then skipped rather than failed.
  if (RunCommand({"sh", "-c", "command -v argon2"}, "").empty()) {
    GTEST_SKIP() << "argon2 command not installed";
  }
  auto hex = base::RandomHex(12);
  ASSERT_TRUE(hex);
  std::string secret = "secret-" + *hex;
  std::string salt = "salt-" + *hex;  // printable for the command line
  std::string expected = RunCommand(
      {"argon2", salt, "-id", "-t", "2", "-k", "4096", "-p", "3", "-l", "32", "-r"}, secret);
  // 32 raw bytes print as 64 hex digits; an empty result from a failed run stops here too.
  ASSERT_EQ(expected.size(), 64u);
  KDFParams p{2, 4096, 3, Blob(salt.begin(), salt.end())};
  auto key = DeriveMasterKey(Secret(secret), p);
  ASSERT_TRUE(key);
  auto probe = DEKFromBytes(FromHex(expected));
  ASSERT_TRUE(probe);
  auto dek = NewDEK();
  ASSERT_TRUE(dek);
  auto wrapped = key->WrapDEK(*dek);
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(probe->Open(*wrapped, AsBytes(kDataKeyLabel)));
}

TEST(Crypto, OpenRefusesShortAndForgedBlobs) {
  auto dek = NewDEK();
  ASSERT_TRUE(dek);
  // One byte below the minimum of 24 + 16, so the length check answers and adds its detail to the
  // message, while base::Is still recognises the underlying error.
  auto short39 = dek->Open(Blob(39, 0), {});
  ASSERT_FALSE(short39);
  EXPECT_EQ(short39.error().message(),
            "vault: decryption failed (wrong key or altered data): ciphertext too short (39 bytes)");
  EXPECT_TRUE(base::Is(short39.error(), ErrDecryptionFailed));

  // Long enough to pass the length check, so this one is refused by the tag instead and returns
  // the plain error.
  auto forged = dek->Open(Blob(40, 0), {});
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().SameAs(ErrDecryptionFailed));

  // Every byte of a sealed blob and of its associated data is covered.
  auto sealed = dek->Seal(AsBytes("content"), AsBytes("context"));
  ASSERT_TRUE(sealed);
  // The blob has 24 + 7 + 16 = 47 bytes, and flipping one bit in each reaches nonce, ciphertext
  // and tag in turn.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Blob copy = *sealed;
    copy[i] ^= 0x01;
    auto r = dek->Open(copy, AsBytes("context"));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().SameAs(ErrDecryptionFailed));
  }
  EXPECT_FALSE(dek->Open(*sealed, AsBytes("contexT")));
  EXPECT_TRUE(dek->Open(*sealed, AsBytes("context")));
}

TEST(Crypto, KeyLengthsAndComparison) {
  auto shortKey = DEKFromBytes(Blob(31, 1));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "vault: data key is 31 bytes, want 32");

  auto a = DEKFromBytes(Blob(32, 1));
  auto b = DEKFromBytes(Blob(32, 1));
  auto c = DEKFromBytes(Blob(32, 2));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(a->Equal(*c));
  Blob copy = a->Bytes();
  copy[0] = 9;
  EXPECT_TRUE(a->Equal(*b)) << "Bytes must hand out a copy";

  // One pass over 64 KiB keeps the two derivations in this test quick.
  KDFParams p{1, 64, 1, Blob(16, 3)};
  auto master = DeriveMasterKey(Secret("x"), p);
  ASSERT_TRUE(master);
  // A wrapped value whose plaintext is not a 32-byte key.
  auto fake = DEKFromBytes(Blob(32, 5));
  ASSERT_TRUE(fake);
  auto master2 = DeriveMasterKey(Secret("x"), p);
  ASSERT_TRUE(master2);
  // Two separate derivations from equal input must agree, or a vault could not be unlocked again.
  EXPECT_TRUE(master->Equal(*master2));
  auto wrapped = master->WrapDEK(*fake);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 72u);
}

TEST(Crypto, KDFParams) {
  KDFParams p = NewKDFParams();
  EXPECT_EQ(p.Time, 3u);
  EXPECT_EQ(p.MemoryKiB, 65536u);
  EXPECT_EQ(p.Threads, 4);
  EXPECT_EQ(p.Salt.size(), 16u);

  // Sixteen bytes of 0xff exercise the "/" character and the padding: five full groups give twenty
  // slashes, and the last byte gives "/w==".
  KDFParams fixed{3, 65536, 4, Blob(16, 0xff)};
  EXPECT_EQ(fixed.toJSON(),
            R"({"time":3,"memoryKiB":65536,"threads":4,"salt":"/////////////////////w=="})");
  auto back = KDFParams::fromJSON(fixed.toJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Salt, fixed.Salt);
  EXPECT_EQ(back->Threads, 4);
  // 256 is one more than eight bits hold, and must be refused rather than wrapped to 0.
  EXPECT_FALSE(KDFParams::fromJSON(R"({"time":3,"threads":256,"salt":""})"));

  KDFParams shortSalt{3, 65536, 4, Blob(15, 0)};
  EXPECT_EQ(shortSalt.validate().error().message(), "vault: kdf salt is 15 bytes, need at least 16");
  KDFParams zero{0, 65536, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  EXPECT_EQ(zero.validate().error().message(),
            "vault: incomplete kdf parameters: {Time:0 MemoryKiB:65536 Threads:4 "
            "Salt:[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16]}");

  auto empty = DeriveMasterKey({}, fixed);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vault: empty master password");

  // The first two rows sit exactly on the lower and upper bounds, which are allowed. The others
  // each move a single value one step outside.
  struct Limit {
    std::uint32_t time, memory;
    std::uint8_t threads;
    std::size_t salt;
    bool ok;
  } limits[] = {
      {1, 1, 1, 16, true},        {10, 262144, 16, 64, true}, {11, 65536, 4, 16, false},
      {3, 262145, 4, 16, false},  {3, 65536, 0, 16, false},   {3, 65536, 17, 16, false},
      {3, 65536, 4, 15, false},   {3, 65536, 4, 65, false},   {0, 65536, 4, 16, false},
  };
  for (const auto& l : limits) {
    KDFParams q{l.time, l.memory, l.threads, Blob(l.salt, 1)};
    EXPECT_EQ(q.withinLimits(), l.ok) << l.time << " " << l.memory << " " << int(l.threads) << " "
                                      << l.salt;
  }
}

// Key objects overwrite their bytes when they end.
TEST(Crypto, KeysAreWipedWhenDestroyed) {
  // The key is built in a buffer owned by the test, so the bytes can still be inspected after the
  // object has ended.
  alignas(DEK) unsigned char storage[sizeof(DEK)];
  auto made = DEKFromBytes(Blob(32, 0xab));
  ASSERT_TRUE(made);
  const Blob want = made->Bytes();
  DEK* dek = new (storage) DEK(*made);
  // Finding the key here first shows that the later count of zero comes from the wipe, not from
  // looking in the wrong place.
  ASSERT_NE(std::search(std::begin(storage), std::end(storage), want.begin(), want.end()),
            std::end(storage));
  // Calling the destructor directly ends the object without releasing its memory.
  dek->~DEK();
  EXPECT_EQ(std::count(std::begin(storage), std::end(storage), 0xab), 0);
}

}  // namespace
}  // namespace velmorane::vault
