/*
 * Drives the sync client over real HTTP and TLS connections to an account service double that each
 * test starts for itself. A test injects a fault on a route or leaves the double to answer
 * normally, makes one client call, then checks the decoded value or the exact error text, and
 * often the requests the double recorded. Table-driven cases cover URL parsing, path escaping,
 * error answers, size limits and certificates. The fixture's tests share its service, session and
 * client members, which are built afresh for every test, so faults and recorded requests do not
 * leak between them.
 */
#include "cloudsync/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "cloudsync/testing.hpp"
#include "syncwire/json.hpp"
#include "localterm/testing_env.hpp"
#include "tests/accountservice/accountservice.hpp"
#include "tests/accountservice/testpki.hpp"

namespace velmorane::cloudsync {
namespace {

using accountdouble::AccountService;
using accountdouble::Fault;
using base::Context;
using namespace std::chrono_literals;

using namespace testing;
// Faults are keyed by method, a space and the route pattern. Most tests probe this route because
// its call sends no body and returns one small record.
constexpr const char* kStatusRoute = "GET /v1/ai/status";

// GoogleTest constructs a new fixture object for each test, so each one gets its own service and
// account.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test dereferences an empty
    // `client`. The client comes last because it needs the address of the started service.
    ASSERT_TRUE(service.Start());
    session = service.CreateAccount("ada@example.test", "correct horse", "laptop", kDeviceKey);
    client.emplace(Client::New(service.URL()).value());
  }

  AccountService service;
  Session session;
  // Empty until SetUp has a service URL to build the client from.
  std::optional<Client> client;
  Context ctx = Context::Background();
};

TEST(ClientNewTest, ServerURLs) {
  struct Case {
    std::string url;
    std::string want;  // the base URL, or the error text
  };
  // The two error texts separate a well-formed URL with an unacceptable scheme or host from one
  // that does not parse as wanted. "localhost:8080" has no "//" and so belongs to the second kind,
  // although its host would be allowed.
  const Case cases[] = {
      {"https://sync.example.com", "https://sync.example.com"},
      {"  https://sync.example.com:8443/api///  ", "https://sync.example.com:8443/api"},
      {"https://sync.example.com/", "https://sync.example.com"},
      {"HTTPS://sync.example.com/prefix/", "https://sync.example.com/prefix"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://127.0.0.2:9000/", "http://127.0.0.2:9000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://10.0.0.5:8080", "sync: HTTPS is required outside localhost"},
      {"http://localhost.example.com", "sync: HTTPS is required outside localhost"},
      {"ftp://sync.example.com", "sync: HTTPS is required outside localhost"},
      {"ws://localhost", "sync: HTTPS is required outside localhost"},
      {"https://ada@sync.example.com", "sync: invalid server URL"},
      {"https://sync.example.com/?x=1", "sync: invalid server URL"},
      {"https://sync.example.com/#top", "sync: invalid server URL"},
      {"sync.example.com", "sync: invalid server URL"},
      {"localhost:8080", "sync: invalid server URL"},
      {"https:///path", "sync: invalid server URL"},
      {"", "sync: invalid server URL"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.url);
    // One column serves both outcomes, so a URL accepted by mistake shows up as a base URL
    // compared with an error text.
    EXPECT_EQ(client ? client->BaseURL() : client.error().message(), c.want) << c.url;
  }
}

// Escaping works on UTF-8 bytes: "ä" is the two bytes C3 A4 and becomes "%C3%A4". A percent sign
// is escaped as well, so passing an id that is already escaped would escape it twice. In "../x"
// only the slash changes, which is enough to keep the dots from acting as a parent directory.
TEST(ClientNewTest, PathSegments) {
  const std::pair<std::string, std::string> cases[] = {
      {"6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01", "6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"a b?c#d;e,f", "a%20b%3Fc%23d%3Be%2Cf"},
      {"$&+=:@~._-", "$&+=:@~._-"},
      {"ä%", "%C3%A4%25"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(PathSegment(id), want) << id;
}

// What a failing or odd answer becomes, the same for every call.
TEST_F(ClientTest, Answers) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;  // empty: success
    // Zero means that the error must not carry a Problem at all, as when the body is too large or
    // does not decode.
    std::int64_t status = 0;
    std::string type;
  };
  // The size limit is inclusive: 16777216 bytes pass and 16777217 fail, even under status 500,
  // where the size error replaces the Problem. In the wrong-shape case the usable "type" survives
  // while the unusable status falls back to the HTTP one, 500.
  const Case cases[] = {
      {"redirect not followed", {.redirect = "https://elsewhere.example.com/"},
       "sync server returned status 302", 302},
      {"detail is the text", {.status = 409, .type = "vault_exists", .detail = "Vault exists already"},
       "Vault exists already", 409, "vault_exists"},
      {"HTML error page", {.status = 502, .body = "<html>Bad Gateway</html>", .contentType = "text/html"},
       "sync server returned status 502", 502},
      {"status in the body wins", {.status = 400, .body = R"({"status":409,"type":"x/conflict/"})"},
       "sync server returned status 409", 409, "x/conflict/"},
      {"problem of the wrong shape", {.status = 500, .body = R"({"status":"bad","detail":5,"type":"t"})"},
       "sync server returned status 500", 500, "t"},
      {"16 MiB", {.oversize = 16 * 1024 * 1024}, ""},
      {"16 MiB and one byte", {.oversize = 16 * 1024 * 1024 + 1}, "sync: server response is too large"},
      {"oversized error", {.status = 500, .oversize = 16 * 1024 * 1024 + 1},
       "sync: server response is too large"},
      {"not JSON", {.status = 200, .body = "<html>"}, "sync: decode response: "},
      {"wrong member type", {.status = 200, .body = R"({"enabled":"yes"})"}, "sync: decode response: "},
  };
  for (const auto& c : cases) {
    service.InjectFault(kStatusRoute, c.fault);
    // One endpoint can speak for the others because the client's methods all go through doRequest,
    // which turns failing answers into errors before anything is decoded.
    auto got = client->AIStatus(ctx, session.AccessToken);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, since the reason after "sync: decode response: " is worded by
    // the JSON library.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
    const Problem* p = AsProblem(got.error());
    if (c.status == 0) {
      EXPECT_EQ(p, nullptr) << c.name;
    } else {
      // Fatal, because the next two lines dereference the pointer.
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->Status, c.status) << c.name;
      EXPECT_EQ(p->Type, c.type) << c.name;
    }
  }
}

// A successful answer without a body is a default record and not a decoding error, whether the
// status is 200 or 204.
TEST_F(ClientTest, EmptyAnswersLeaveTheTargetEmpty) {
  service.InjectFault(kStatusRoute, {.emptyBody = true});
  auto status = client->AIStatus(ctx, session.AccessToken);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->Enabled);
  EXPECT_EQ(status->Provider, "");
  service.InjectFault(kStatusRoute, {.status = 204});
  ASSERT_TRUE(client->AIStatus(ctx, session.AccessToken));
  // Lists read an empty body and JSON null as empty.
  service.InjectFault("GET /v1/teams", {.status = 200, .body = "null"});
  auto teams = client->Teams(ctx, session.AccessToken);
  ASSERT_TRUE(teams);
  EXPECT_TRUE(teams->empty());
}

// What an answer may cost is fixed, whatever the service sends: its list is
// counted and each element measured while the answer is read, and an answer
// beyond its limits is refused before any record is built from it.
TEST_F(ClientTest, AnswersAreBoundedWhileTheyAreRead) {
  // No vault with this id is created: the injected bodies answer the requests, and the route
  // pattern matches whatever id stands in the path.
  const std::string vault = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // `head`, then empty objects up to the largest answer the client reads, then `tail`.
  auto filled = [](const std::string& head, const std::string& tail) {
    // Each round adds the three characters "{},", and the loop condition keeps room for the
    // closing "{}" and the tail. The result therefore stays within 16 MiB and ends at most two
    // bytes short of it, so the overall size check passes and the finer limits are what refuse it.
    std::string s = head;
    while (s.size() + 3 + 2 + tail.size() <= 16 * 1024 * 1024) s += "{},";
    return s + "{}" + tail;
  };
  // Builds a page of n changes numbered from 1. The length is in base64 characters: 16 KiB is
  // 16384 bytes, or 5462 groups of three once padded, which makes 21848 characters; 4 MiB gives
  // 5592408 in the same way.
  auto page = [](int n, std::size_t ciphertextChars) {
    nlohmann::json changes = nlohmann::json::array();
    for (int i = 1; i <= n; ++i) changes.push_back(WireChange(i, ciphertextChars));
    return nlohmann::json({{"changes", changes}, {"headRevision", n}}).dump();
  };
  const std::string kPull = "GET /v1/vaults/{id}/changes";
  // Each call is reduced to a count of elements, so one table can mix endpoints with different
  // result types.
  const std::map<std::string, std::function<base::Result<std::size_t>()>> calls = {
      {kPull, [&]() -> base::Result<std::size_t> {
         auto got = client->Pull(ctx, session.AccessToken, vault, 0);
         if (!got) return base::Fail(got.error());
         return got->Changes.size();
       }},
      {"GET /v1/vaults/{id}/bootstrap", [&]() -> base::Result<std::size_t> {
         auto got = client->PullBootstrap(ctx, session.AccessToken, vault, 0, 0);
         if (!got) return base::Fail(got.error());
         return got->Changes.size();
       }},
      {"GET /v1/vaults", [&]() -> base::Result<std::size_t> {
         auto got = client->Vaults(ctx, session.AccessToken);
         if (!got) return base::Fail(got.error());
         return got->size();
       }},
      {kStatusRoute, [&]() -> base::Result<std::size_t> {
         auto got = client->AIStatus(ctx, session.AccessToken);
         if (!got) return base::Fail(got.error());
         return 1;
       }},
  };
  struct Case {
    const char* name;
    std::string route;
    std::string body;
    std::string error;  // empty: success with `count` elements
    std::size_t count = 0;
  };
  const std::string emptyChanges = filled(R"({"headRevision":1,"changes":[)", "]}");
  // The limits count the cost of the parsed values, not the length of the text: a body under 16
  // MiB can exceed 17825792 bytes. The limit for one change, 5657944, is the 5592408 characters of
  // a 4 MiB ciphertext plus 65536 for the rest. Exactly 500 changes still pass.
  const Case cases[] = {
      {"16 MiB of empty changes", kPull, emptyChanges, "sync: decode response: more than 500 changes in one answer"},
      {"the same as a bootstrap page", "GET /v1/vaults/{id}/bootstrap", emptyChanges,
       "sync: decode response: more than 500 changes in one answer"},
      {"16 MiB of empty vault rows", "GET /v1/vaults", filled("[", "]"),
       "sync: decode response: more than 10000 entries in one answer"},
      {"a change padded past a change's size", kPull, filled(R"({"changes":[{"padding":[)", "]}]}"),
       "sync: decode response: change 1 would take more than 5657944 bytes to read"},
      {"a page padded besides its changes", kPull, filled(R"({"padding":[)", R"(],"changes":[]})"),
       "sync: decode response: the answer would take more than 65536 bytes to read besides its changes"},
      {"a record padded with 16 MiB", kStatusRoute, filled(R"({"enabled":true,"padding":[)", "]}"),
       "sync: decode response: the answer would take more than 17825792 bytes to read"},
      {"500 changes of 16 KiB", kPull, page(500, 21'848), "", 500},
      {"one change of 4 MiB", kPull, page(1, 5'592'408), "", 1},
      {"elements of the wrong type", kPull, R"({"changes":[{},7]})", "sync: decode response: "},
  };
  for (const auto& c : cases) {
    service.InjectFault(c.route, {.status = 200, .body = c.body});
    // A route without an entry in `calls` makes at() throw, which fails the test.
    auto got = calls.at(c.route)();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.count) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
    }
  }

  // A problem body beyond the limits is not read: the status stands alone.
  service.InjectFault(kStatusRoute, {.status = 500, .body = filled(R"({"detail":"x","padding":[)", "]}")});
  auto got = client->AIStatus(ctx, session.AccessToken);
  ASSERT_FALSE(got);
  // Had the body been read, its detail "x" would have been the text.
  EXPECT_EQ(got.error().message(), "sync server returned status 500");
}

TEST_F(ClientTest, HeadersAndBearer) {
  ASSERT_TRUE(client->AIStatus(ctx, session.AccessToken));
  ASSERT_FALSE(client->Refresh(ctx, "not-a-token"));  // a call without a bearer token
  auto reqs = service.Requests();
  // The fixture created the account directly on the service, so only the two client calls are
  // recorded.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + session.AccessToken);
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "Velmorane-Desktop/1");
  // A call without a body must not announce a content type.
  EXPECT_FALSE(reqs[0].hasHeader("content-type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[1].hasHeader("authorization"));
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  // The exact text also pins down the compact form, without blanks between the members.
  EXPECT_EQ(reqs[1].body, R"({"refreshToken":"not-a-token"})");

  // A token that would add header lines of its own is never sent.
  auto got = client->AIStatus(ctx, "abc\r\nX-Evil: 1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("sync: request failed: ")) << got.error().message();
  // The count is unchanged, so the failure happened before anything reached the service.
  EXPECT_EQ(service.Requests().size(), 2u);
}

TEST_F(ClientTest, PrefixAndEscapedIdentifiers) {
  // The slashes at the end are dropped before "/v1/..." is appended. Whether this call succeeds
  // does not matter, only the target it asked for.
  auto prefixed = Client::New(service.URL() + "/prefix//").value();
  (void)prefixed.AIStatus(ctx, session.AccessToken);
  EXPECT_EQ(service.Requests().back().target, "/prefix/v1/ai/status");

  // An id holding "/" stays one path segment: the service sees the vault
  // route, not a longer path.
  auto got = client->RenameVault(ctx, session.AccessToken, "a/b c", "x");
  ASSERT_FALSE(got);
  auto last = service.Requests().back();
  EXPECT_EQ(last.target, "/v1/vaults/a%2Fb%20c");
  EXPECT_EQ(last.route, "PATCH /v1/vaults/{id}");
  // The 404 shows that the request got as far as the vault handler and found no such vault.
  EXPECT_EQ(AsProblem(got.error())->Status, 404);
}

TEST_F(ClientTest, TransportFailures) {
  // Cancelled, and past the context's deadline, while the answer is late.
  service.InjectFault(kStatusRoute, {.delay = 10s, .times = 0});
  {
    // The answer is delayed by 10 s and the cancel comes after 100 ms, so the call can only end
    // through the context. The thread holds its own copy of `cancel`.
    auto [c, cancel] = base::WithCancel(ctx);
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto got = client->AIStatus(c, session.AccessToken);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the whole program.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
    // The whole text is compared here, since method, URL and reason all come from the client and
    // none from the operating system.
    EXPECT_EQ(got.error().message(),
              "sync: request failed: GET \"" + service.URL() + "/v1/ai/status\": context canceled");
  }
  {
    auto [c, cancel] = base::WithTimeout(ctx, 100ms);
    auto got = client->AIStatus(c, session.AccessToken);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().message();
    cancel();
  }
  // Nobody listening.
  std::string url = service.URL();
  // The address is taken before the stop, so the new client dials a port that nothing serves any
  // more.
  service.Stop();
  auto gone = Client::New(url).value().AIStatus(ctx, session.AccessToken);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("sync: request failed: GET \"" + url))
      << gone.error().message();
  // No answer arrived, so there is no status to report as a Problem.
  EXPECT_EQ(AsProblem(gone.error()), nullptr);
}

TEST_F(ClientTest, KeptAliveConnectionClosedByTheServiceIsNotUsed) {
  ASSERT_TRUE(client->AIStatus(ctx, session.AccessToken));
  // A new service on the same port: the connection the first one kept
  // open was closed with it and must not carry the next call.
  auto port = service.Port();
  // The first service has to release the port before the second can listen on it.
  service.Stop();
  AccountService again({.port = port});
  ASSERT_TRUE(again.Start());
  // The second service does not know the first one's account, so the call needs a token of its
  // own.
  auto second = again.CreateAccount("bob@example.test", "correct horse", "pc", kDeviceKey);
  auto got = client->AIStatus(ctx, second.AccessToken);
  EXPECT_TRUE(got) << got.error().message();
}

TEST(TLSTest, VerifiesThePeer) {
  Context ctx = Context::Background();
  auto ca = accountdouble::TestCA::New().value();
  TempFile caFile("ca.pem", ca.PEM());
  TempFile emptyFile("empty.pem", "");
  struct Case {
    const char* name;
    accountdouble::Certificate cert;
    const char* host;  // what the client dials
    bool trustCA;
    std::string error;  // empty: success
  };
  // The self-signed certificate covers both the name and the address, so only its missing issuer
  // can make it fail. The two name cases use the trusted authority, so there only the mismatch
  // can.
  const Case cases[] = {
      {"issued for the name", ca.Issue("DNS:localhost").value(), "localhost", true, ""},
      {"issued for the address", ca.Issue("IP:127.0.0.1").value(), "127.0.0.1", true, ""},
      {"another name", ca.Issue("DNS:sync.example.com").value(), "localhost", true,
       "certificate verify failed"},
      {"name but dialled by address", ca.Issue("DNS:localhost").value(), "127.0.0.1", true,
       "certificate verify failed"},
      {"authority not trusted", ca.Issue("DNS:localhost").value(), "localhost", false,
       "certificate verify failed"},
      {"self-signed", accountdouble::SelfSigned("DNS:localhost,IP:127.0.0.1").value(), "localhost",
       true, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    // SSL_CERT_FILE is the variable OpenSSL reads for its default authorities. It is set before
    // the client exists and restored at the end of each round; the untrusted case names an empty
    // file.
    localterm::testing::ScopedEnv trust("SSL_CERT_FILE", c.trustCA ? caFile.path() : emptyFile.path());
    AccountService service({.certificatePEM = c.cert.certificatePEM, .privateKeyPEM = c.cert.privateKeyPEM});
    ASSERT_TRUE(service.Start());
    auto session = service.CreateAccount("ada@example.test", "correct horse", "laptop", kDeviceKey);
    // The URL is built from the host of the case because the certificate is checked against the
    // name being dialled.
    std::string url = "https://" + std::string(c.host) + ":" + std::to_string(service.Port());
    auto got = Client::New(url).value().AIStatus(ctx, session.AccessToken);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      auto reqs = service.Requests();
      ASSERT_EQ(reqs.size(), 1u) << c.name;
      // A name goes out for SNI; an address never does.
      EXPECT_EQ(reqs[0].sni, std::string(c.host) == "localhost" ? "localhost" : "") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with("sync: request failed: ")) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
      // The handshake fails first, so the bearer token does not reach a peer that was not
      // verified.
      EXPECT_TRUE(service.Requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmorane::cloudsync
