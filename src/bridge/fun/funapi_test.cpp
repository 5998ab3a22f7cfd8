// The joke break's jokes come from the signed-in account's server, else
// from the product web site.

#include <gtest/gtest.h>

#include "bridge/bindings.hpp"
#include "bridge/fun/funapi.hpp"
#include "bridge/testing_vaults.hpp"
#include "tests/support/oneshothttp.hpp"

namespace velmorane::bridge {
namespace {

using FunAPITest = testing::VaultAPITest;

TEST_F(FunAPITest, JokesFromTheAccountServerThroughTheTable) {
  std::string body = "# Witze\n- Eins\n- <b>\n";
  testsupport::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  AccountProfile p;
  p.serverURL = server.origin("/");
  accounts_->profile = p;
  Start(false);
  Bindings bindings(*app_);
  auto got = bindings.Invoke(base::Context::Background(), "FunJokes", "[]");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"(["Eins","<b>"])");
  EXPECT_EQ(server.requestLine(), "GET /fun/flachwitze.md HTTP/1.1");
}

TEST_F(FunAPITest, WithoutAnAccountServerTheSiteIsAskedAndProfileErrorsAreReturned) {
  Start(false);
  // This build has no site set: the request cannot even be made.
  auto none = app_->fun().FunJokes();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("flachwitze: request: ", 0), 0u) << none.error().message();

  accounts_->loadError = base::Error("account: profile unreadable");
  EXPECT_EQ(app_->fun().FunJokes().error().message(), "account: profile unreadable");
}

}  // namespace
}  // namespace velmorane::bridge
