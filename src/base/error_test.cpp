/*
 * Checks that text, identity and typed details survive wrapping, and that Result holds either a
 * value or an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace velmorane::base {
namespace {

const Error kNotFound("vault: not found");
const Error kLocked("vault: locked");

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  // Wrapf fills its last slot with the cause's text, giving "get abc: vault: not found", and Wrap
  // then puts its prefix in front.
  Error wrapped = Wrap("vault: begin: ", Wrapf(kNotFound, "get {}: {}", "abc", kNotFound));
  EXPECT_EQ(wrapped.message(), "vault: begin: get abc: vault: not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_FALSE(Is(wrapped, kLocked));
  // Equal text is not the same error.
  EXPECT_FALSE(Is(Error("vault: not found"), kNotFound));
  Error copy = kNotFound;
  EXPECT_TRUE(Is(copy, kNotFound));
}

TEST(ErrorTest, DetailIsFoundThroughWraps) {
  struct Status {
    int code;
  };
  Error err = Error::WithDetail("server said no", Status{409});
  // Two wraps mean As has to step through two nodes without a detail before it reaches the 409.
  Error wrapped = Wrap("sync: refresh session: ", Wrap("outer: ", err));
  ASSERT_NE(As<Status>(wrapped), nullptr);
  EXPECT_EQ(As<Status>(wrapped)->code, 409);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<Status>(kNotFound), nullptr);
  EXPECT_TRUE(Is(wrapped, err));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
    return v / 2;
  };
  // This tests that a value is present, not what it is; the next line reads the value.
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd value 3");
  EXPECT_EQ(fmt::format("x: {}", half(3).error()), "x: odd value 3");
}

}  // namespace
}  // namespace velmorane::base
