/*
 * Exercises the PIN lock in three layers: the hash, the wait arithmetic, and the gate that joins
 * both over a stored profile. The gate tests share a fixture with a Store in a temporary directory
 * and a fake clock. Its wait function records the requested delay and advances that clock, so
 * delays pass without sleeping. Tests that look at one particular delay clear the record first.
 */
#include "account/pin.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "account/testing.hpp"

namespace velmorane::account {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(PIN, NewLockCountsCodePointsAndKeepsBlanks) {
  struct Case {
    const char* name;
    std::string pin;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"three digits", "123", false},
      {"four digits", "1234", true},
      {"four umlauts", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", true},      // äöüß, 8 bytes
      {"three umlauts", "\xC3\xA4\xC3\xB6\xC3\xBC", false},           // 6 bytes, 3 characters
      {"blank counts", "123 ", true},
  };
  for (const auto& c : cases) {
    auto lock = NewLock(c.pin);
    // Has to stop the test on a mismatch, because the lines below read either the error or the
    // lock and only one of them exists.
    ASSERT_EQ(lock.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(lock.error().message(), "account: interface PIN must contain at least 4 characters") << c.name;
      continue;
    }
    EXPECT_TRUE(lock->Enabled);
    EXPECT_EQ(lock->Salt.size(), 16u);
    EXPECT_EQ(lock->Hash.size(), 32u);
    EXPECT_TRUE(lock->DeviceAuth.empty());
    EXPECT_TRUE(lock->Verify(c.pin)) << c.name;
  }
}

TEST(PIN, VerifyTable) {
  Lock blank = NewLock("1234 ").value();
  Lock plain = NewLock("1234").value();
  // Copies keep the salt and hash of a working lock, so each refusal comes from the one thing
  // changed.
  Lock disabled = plain;
  disabled.Enabled = false;
  Lock shortSalt = plain;
  shortSalt.Salt.pop_back();
  Lock deviceOnly;
  deviceOnly.DeviceAuth = "polkit";
  struct Case {
    const char* name;
    const Lock& lock;
    std::string pin;
    bool opens;
  };
  std::vector<Case> cases = {
      {"trailing blank is part of the PIN", blank, "1234", false},
      {"with its blank", blank, "1234 ", true},
      {"leading blank added", plain, " 1234", false},
      {"wrong digit", plain, "1235", false},
      {"disabled lock with the right PIN", disabled, "1234", false},
      {"damaged salt", shortSalt, "1234", false},
      {"device unlock only", deviceOnly, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lock.Verify(c.pin), c.opens) << c.name;
  EXPECT_TRUE(deviceOnly.Active());
  EXPECT_FALSE(disabled.Active());
  EXPECT_FALSE(Lock{}.Active());
}

// The salt is random per lock, so equal PINs do not show as equal hashes.
TEST(PIN, TwoLocksOfOnePINDiffer) {
  Lock a = NewLock("2468").value();
  Lock b = NewLock("2468").value();
  EXPECT_NE(a.Salt, b.Salt);
  EXPECT_NE(a.Hash, b.Hash);
}

// Argon2id, t=2, m=32 MiB, p=2, 32 bytes, from Debian's argon2 tool:
//   echo -n 1234 | argon2 somesaltsomesalt -id -t 2 -k 32768 -p 2 -l 32 -r
TEST(PIN, HashMatchesTheReferenceTool) {
  // Built by hand and not by NewLock, since the expected hash needs a known salt. It also pins the
  // cost constants: a change to passes, memory or lanes makes the right PIN fail here.
  Lock lock;
  lock.Enabled = true;
  lock.Salt = Blob{'s', 'o', 'm', 'e', 's', 'a', 'l', 't', 's', 'o', 'm', 'e', 's', 'a', 'l', 't'};
  lock.Hash = Blob(32);
  const char* hex = "765a37ffbeeb3186ccde9d4258b72ea363c6f8fe0a30b1f422b25699536612d6";
  // Byte i comes from the two hex digits at offset 2*i, so 64 digits fill the 32 bytes.
  for (std::size_t i = 0; i < 32; ++i) lock.Hash[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  EXPECT_TRUE(lock.Verify("1234"));
  EXPECT_FALSE(lock.Verify("1243"));
}

TEST(PIN, WaitDoublesUpToTheCap) {
  // The cap takes over between 9 and 10, where doubling 256 would give 512. The entry for 1000
  // shows that a huge count does not overflow the shift.
  std::vector<std::pair<std::int64_t, seconds>> table = {
      {0, seconds(0)}, {1, seconds(1)}, {2, seconds(2)}, {3, seconds(4)}, {9, seconds(256)},
      {10, kMaxPINWait}, {1000, kMaxPINWait}, {-1, seconds(0)}};
  for (auto [failures, wait] : table) EXPECT_EQ(PINWait(failures), wait) << failures;
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("account-pin-" + std::to_string(::getpid()));
    // Removes what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    Profile p;
    p.Lock = NewLock("1234").value();
    ASSERT_TRUE(store_.Save(p));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Declared before store_, whose path is built from it: members are initialised in declaration
  // order. For the same reason gate_ comes last, as it is given store_ and clock_.
  fs::path dir_ = fs::temp_directory_path() / ("account-pin-" + std::to_string(::getpid()));
  Store store_{(dir_ / "account.dat").string(), testing::FixedProtector()};
  base::FakeClock clock_{base::WallTime{} + std::chrono::hours(500'000)};
  std::vector<seconds> waits_;
  PINGate gate_{store_, clock_, [this](const base::Context&, std::chrono::nanoseconds d) {
                  waits_.push_back(std::chrono::duration_cast<seconds>(d));
                  // The next failure is stamped after the delay, as it would be after a real
                  // sleep.
                  clock_.Advance(d);
                  // False means the context has not ended, so the gate goes on to verify the PIN.
                  return false;
                }};
};

TEST_F(GateTest, WrongPINsWaitLongerEachTimeAndSurviveARestart) {
  auto ctx = base::Context::Background();
  for (int i = 0; i < 4; ++i) {
    auto r = gate_.Check(ctx, "0000");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidPIN));
    EXPECT_EQ(r.error().message(), "account: invalid interface PIN");
  }
  // Four tries give three waits: the first finds no failures, and the wait function is not called
  // for a zero delay.
  EXPECT_EQ(waits_, (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_EQ(store_.Load().value().Lock.Failures, 4);

  // A new process finds the count on disk.
  PINGate again(store_, clock_, [this](const base::Context&, std::chrono::nanoseconds d) {
    waits_.push_back(std::chrono::duration_cast<seconds>(d));
    return false;
  });
  waits_.clear();
  ASSERT_TRUE(again.Check(ctx, "1234"));
  // Four failures earn 2^3 = 8 s, and the clock has not moved since the last one, so the whole
  // wait is left.
  EXPECT_EQ(waits_, std::vector<seconds>{seconds(8)});
  EXPECT_EQ(store_.Load().value().Lock.Failures, 0);
}

// What is left of the wait before the next try, as the lock screen counts it
// down: from the last wrong PIN, never longer than the wait itself (a clock
// set back), none once it has passed.
TEST(PINWaitLeft, FromTheLastWrongPIN) {
  Lock lock;
  lock.Failures = 3;  // waits 4 s
  lock.FailedAt = 1000;
  const std::pair<std::int64_t, seconds> table[] = {{1000, seconds(4)}, {1003, seconds(1)}, {1004, seconds(0)},
                                                    {2000, seconds(0)}, {10, seconds(4)}};
  for (auto [now, left] : table) EXPECT_EQ(PINWaitLeft(lock, now), left) << now;
  lock.Failures = 0;
  EXPECT_EQ(PINWaitLeft(lock, 1000), seconds(0));
}

// Two failures earn 2 s. Ten seconds later min(-8, 2) is raised to 0, so the right PIN opens the
// lock without a call to the wait function.
TEST_F(GateTest, TimeAlreadyPassedIsNotWaitedAgain) {
  auto ctx = base::Context::Background();
  ASSERT_FALSE(gate_.Check(ctx, "9999"));
  ASSERT_FALSE(gate_.Check(ctx, "9999"));  // waits 1 s
  clock_.Advance(seconds(10));
  waits_.clear();
  ASSERT_TRUE(gate_.Check(ctx, "1234"));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(GateTest, EndedContextStopsTheWait) {
  ASSERT_FALSE(gate_.Check(base::Context::Background(), "9999"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Without a wait function the gate uses ctx.WaitFor, which sees the cancelled context. The PIN
  // below is the right one, so the failure can't be blamed on it.
  PINGate real(store_, clock_);
  auto r = real.Check(ctx, "1234");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST_F(GateTest, ANewPINStartsWithoutWait) {
  auto ctx = base::Context::Background();
  ASSERT_FALSE(gate_.Check(ctx, "9999"));
  ASSERT_FALSE(gate_.Check(ctx, "9999"));
  // Replacing the whole lock resets Failures and FailedAt with the hash; otherwise the new PIN
  // would inherit the 2 s wait.
  ASSERT_TRUE(store_.Update([](Profile& p) {
    p.Lock = NewLock("5678").value();
    return base::Ok();
  }));
  waits_.clear();
  ASSERT_TRUE(gate_.Check(ctx, "5678"));
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace velmorane::account
