/*
 * Runs activeVaultDeviceKeys over a table of device lists and checks either the exact error text
 * or the keys and names it returns. The service double supplies the account and its access token,
 * while an injected 200 reply supplies the list, so a case decides every row the function gets to
 * see.
 */
#include "team/devicekeys.hpp"

#include <gtest/gtest.h>

#include "accountservice.hpp"
#include "base/base64.hpp"
#include "cloudsync/client.hpp"

namespace velmorane::team {
namespace {

// The device key set as the service's lists decide it: the account's
// active devices, or the team's devices listed as active or without a
// status; one unusable key spoils
// the whole set, and so does an empty one.
TEST(ActiveVaultDeviceKeys, FromTheServicesLists) {
  accountdouble::AccountService service;
  ASSERT_TRUE(service.Start());
  auto session = service.CreateAccount("ada@example.org", "pw", "laptop", std::vector<std::uint8_t>(32, 1));
  auto client = cloudsync::Client::New(service.URL()).value();
  const base::Context ctx = base::Context::Background();

  const std::string k1 = base::EncodeBase64(std::vector<std::uint8_t>(32, 1));
  const std::string k2 = base::EncodeBase64(std::vector<std::uint8_t>(32, 2));
  // Valid base64 of 31 bytes, so its case fails on the decoded length; "k*y" fails earlier,
  // because * is outside the base64 alphabet.
  const std::string k31 = base::EncodeBase64(std::vector<std::uint8_t>(31, 3));
  // The name is derived from the id ("a" gives "n-a"), so the table needs no column for expected
  // names. Values enter the JSON unescaped and must hold no quotes or backslashes.
  auto row = [](const std::string& id, const std::string& key, const std::string& status) {
    return R"({"id":")" + id + R"(","name":"n-)" + id + R"(","publicKey":")" + key + R"(","fingerprint":"f","status":")" +
           status + R"("})";
  };
  struct Case {
    const char* name;
    std::string team;
    std::string body;
    std::map<std::string, std::uint8_t> want;  // device id -> the byte its key repeats
    std::string error;
  };
  const std::vector<Case> cases = {
      {"only active devices", "", "[" + row("a", k1, "active") + "," + row("b", k2, "pending") + "]", {{"a", 1}}, ""},
      {"a later row wins", "", "[" + row("a", k1, "active") + "," + row("a", k2, "active") + "]", {{"a", 2}}, ""},
      {"none active", "", "[" + row("b", k2, "revoked") + "]", {}, "sync: no active device remains for key rotation"},
      {"a short key", "", "[" + row("a", k1, "active") + "," + row("b", k31, "active") + "]", {},
       "sync: active device has an invalid public key"},
      {"not base64", "", "[" + row("a", "k*y", "active") + "]", {}, "sync: active device has an invalid public key"},
      {"a team's active devices", "t1",
       "[" + row("a", k1, "") + "," + row("b", k2, "pending") + "," + row("c", k1, "active") + "," +
           row("d", k2, "revoked") + "]",
       {{"a", 1}, {"c", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.ClearFaults();
    // The fault is keyed by the route pattern, not by a real path, so team "t1" need not exist. An
    // empty team selects the account's own list.
    service.InjectFault(c.team.empty() ? "GET /v1/devices" : "GET /v1/teams/{teamID}/devices",
                        {.status = 200, .body = c.body});
    auto set = activeVaultDeviceKeys(ctx, client, session.AccessToken, c.team);
    if (!c.error.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(set) << set.error().message();
    std::map<std::string, std::uint8_t> got;
    // The first byte is enough to tell the keys apart, since k1 repeats 1 and k2 repeats 2.
    for (const auto& [id, key] : set->Keys) got[id] = key.at(0);
    EXPECT_EQ(got, c.want);
    for (const auto& [id, _] : c.want) EXPECT_EQ(set->Names.at(id), "n-" + id);
  }
}

}  // namespace
}  // namespace velmorane::team
