// The service's records read and written back: absent times, members left
// out when empty, unknown members ignored, order as the service writes it.

#include <gtest/gtest.h>

#include <functional>

#include "cloudsync/records_json.hpp"

namespace velmorane::cloudsync {
namespace {

using nlohmann::ordered_json;

// Reads text into a T and writes that T again, so the result shows only what the struct kept.
// Malformed text, a wrong type and a bad time surface as exceptions for the caller to handle. T
// must be default constructible, because get<T>() builds one before from_json fills it.
template <typename T>
std::string roundTrip(const std::string& text) {
  // ordered_json is needed on the writing side to keep the members in the order to_json assigns
  // them; plain json would sort them by name. The parentheses matter too, since braces would wrap
  // the record in an array. dump() without arguments writes no spaces.
  return ordered_json(ordered_json::parse(text).get<T>()).dump();
}

// Compares exact text, so a renamed, moved, added or dropped member fails the matching case. Where
// input and output differ, the case shows a rule at work: null or empty members disappear, unknown
// ones such as extra are dropped, and required ones that were missing appear with their defaults.
TEST(RecordsTest, RoundTrip) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> trip;
    std::string in;
    std::string out;  // empty: the same as in
  };
  // Inputs that stand for their own output must already be compact and in the order the writer
  // uses, with every required member present. In "team vault", for example, headRevision 0 has to
  // be spelled out, because the writer includes it. A case that expects a change needs its full
  // output text.
  const Case cases[] = {
      {"device without presence", roundTrip<Device>,
       R"({"id":"d1","name":"pc","publicKey":"k","fingerprint":"f","status":"active","online":false,"lastSyncAt":null,"extra":{"a":1}})",
       R"({"id":"d1","name":"pc","publicKey":"k","fingerprint":"f","status":"active","online":false})"},
      {"device with presence", roundTrip<Device>,
       R"({"id":"d1","name":"pc","publicKey":"k","fingerprint":"f","status":"revoked","platform":"windows","appVersion":"v0.2.85","syncState":"backoff","online":true,"presenceSeenAt":"2026-03-01T12:00:00.250+01:00"})",
       R"({"id":"d1","name":"pc","publicKey":"k","fingerprint":"f","status":"revoked","platform":"windows","appVersion":"v0.2.85","syncState":"backoff","online":true,"presenceSeenAt":"2026-03-01T11:00:00.25Z"})"},
      {"team without creation time", roundTrip<Team>, R"({"id":"t","name":"Ops","role":"owner"})",
       R"({"id":"t","name":"Ops","role":"owner","createdAt":"0001-01-01T00:00:00Z"})"},
      {"personal vault", roundTrip<Vault>, R"({"id":"v","name":"Privat","role":"owner","teamId":"","headRevision":4,"keyVersion":2})",
       R"({"id":"v","name":"Privat","role":"owner","headRevision":4,"keyVersion":2})"},
      {"team vault", roundTrip<Vault>, R"({"id":"v","name":"Ops","role":"editor","teamId":"t","headRevision":0,"keyVersion":1})", ""},
      {"pending grant as member", roundTrip<TeamMember>,
       R"({"grantId":"g","email":"carol@example.test","avatarUrl":"","role":"viewer","status":"pending","joined":"2026-03-01T12:00:00Z"})",
       R"({"grantId":"g","email":"carol@example.test","role":"viewer","status":"pending","joined":"2026-03-01T12:00:00Z"})"},
      {"member", roundTrip<TeamMember>,
       R"({"userId":"u","email":"ada@example.test","avatarUrl":"https://a/x.png","role":"owner","status":"active","joined":"2026-03-01T12:00:00Z"})", ""},
      {"grant without user", roundTrip<EmailGrant>,
       R"({"id":"g","teamId":"t","email":"c@example.test","role":"viewer","status":"pending"})", ""},
      {"pending sign-in", roundTrip<OIDCPoll>, R"({"status":"pending","session":null,"message":""})",
       R"({"status":"pending"})"},
      {"failed sign-in", roundTrip<OIDCPoll>, R"({"status":"failed","message":" denied"})", ""},
      {"ready sign-in", roundTrip<OIDCPoll>,
       R"({"status":"ready","session":{"user":{"id":"u","email":"e","name":""},"device":{"id":"d"},"accessToken":"a","refreshToken":"r","expiresIn":900}})",
       R"({"status":"ready","session":{"user":{"id":"u","email":"e"},"device":{"id":"d","name":"","publicKey":"","fingerprint":"","status":"","online":false},"accessToken":"a","refreshToken":"r","expiresIn":900}})"},
      {"audit event", roundTrip<AuditEvent>,
       R"({"id":7,"action":"vault.share","targetType":"vault","targetId":"v","metadata":{"teamId":"t","n":[1,2]},"createdAt":"2026-03-01T12:00:00Z"})", ""},
      {"audit event without metadata", roundTrip<AuditEvent>,
       R"({"id":7,"deviceId":"d","action":"a","targetType":"t","targetId":"x"})",
       R"({"id":7,"deviceId":"d","action":"a","targetType":"t","targetId":"x","metadata":null,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"lease", roundTrip<ProjectLease>,
       R"({"vaultId":"v","projectId":"p","deviceId":"d","deviceName":"pc","generation":3,"expiresAt":"2026-03-01T12:02:00Z","acquired":false})", ""},
      {"invitation", roundTrip<InvitationResult>,
       R"({"invitation":{"id":"i","teamId":"t","email":"b@example.test","role":"viewer","expiresAt":"2026-03-08T12:00:00Z"},"token":"tok"})", ""},
      {"usage", roundTrip<AIUsage>,
       R"({"provider":"p","quota":{"available":true,"limits":null,"resetCredits":2,"observedAt":1700000000},"runner":{"startedAt":5,"requests":9,"averageDurationMs":120}})",
       R"({"provider":"p","quota":{"available":true,"limits":[],"resetCredits":2,"observedAt":1700000000},"runner":{"startedAt":5,"requests":9,"succeeded":0,"failed":0,"busy":0,"active":0,"averageDurationMs":120}})"},
      {"run waiting for approval", roundTrip<VelmAIRun>,
       R"({"id":"r","projectId":"p","action":"release","branch":"main","commit":"abc","version":"","phase":"awaiting_approval","plan":{"action":"release","branch":"main","commit":"abc","repository":"git@x:y.git","checks":null,"targets":["release"],"confirmation":"release abc"},"result":{"summary":"","artifacts":[],"checks":{}},"leaseExpiresAt":"2026-03-01T12:10:00Z","createdAt":"2026-03-01T12:00:00Z","updatedAt":"2026-03-01T12:00:00Z"})",
       R"({"id":"r","projectId":"p","action":"release","branch":"main","commit":"abc","phase":"awaiting_approval","plan":{"action":"release","branch":"main","commit":"abc","repository":"git@x:y.git","checks":[],"targets":["release"],"confirmation":"release abc"},"result":{},"leaseExpiresAt":"2026-03-01T12:10:00Z","createdAt":"2026-03-01T12:00:00Z","updatedAt":"2026-03-01T12:00:00Z"})"},
      {"run result", roundTrip<VelmAIResult>,
       R"({"summary":"ok","artifacts":[{"name":"site.zip","url":"","sha256":"ab"}],"checks":{"test":"passed","build":"passed"}})",
       R"({"summary":"ok","artifacts":[{"name":"site.zip","sha256":"ab"}],"checks":{"build":"passed","test":"passed"}})"},
      {"capabilities of an unlinked project", roundTrip<VelmAICapabilities>, R"({"configured":false})",
       R"({"project":{"id":"","vaultId":"","clientProjectId":"","repository":"","profile":"","releasePolicy":"","updatedAt":"0001-01-01T00:00:00Z"},"capabilities":[],"configured":false})"},
      {"share", roundTrip<SessionShare>, R"({"id":"s","expiresAt":"2026-03-01T14:00:00Z"})", ""},
      {"null record", roundTrip<Team>, "null", R"({"id":"","name":"","role":"","createdAt":"0001-01-01T00:00:00Z"})"},
  };
  // Every case runs even after one has failed, and each message carries the case name, so one run
  // shows all the records a change has affected.
  for (const auto& c : cases) {
    std::string got;
    // Catches what the conversion throws, since an exception that left the loop would end the test
    // and skip the remaining cases. nlohmann-json's exceptions derive from std::exception and so
    // arrive here.
    try {
      got = c.trip(c.in);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      // Skips the comparison, which would otherwise report the same case a second time with an
      // empty got.
      continue;
    }
    // An empty out stands for in, which is unambiguous because dump() gives at least "null" or {}
    // and never an empty text.
    EXPECT_EQ(got, c.out.empty() ? c.in : c.out) << c.name;
  }
}

// Checks that a value of the wrong kind is refused and neither converted nor replaced by a
// default. The cases cover a number sent as text, a flag sent as text, a text that is no time, an
// array in place of a record, a number among the check results and a text in place of a nested
// session. Missing members are no error, so each input can be as short as the one value it tests.
TEST(RecordsTest, WrongTypesFail) {
  const std::pair<std::function<std::string(const std::string&)>, std::string> cases[] = {
      {roundTrip<Vault>, R"({"headRevision":"5"})"},
      {roundTrip<Device>, R"({"online":"yes"})"},
      {roundTrip<Device>, R"({"presenceSeenAt":"yesterday"})"},
      {roundTrip<Team>, R"([])"},
      {roundTrip<VelmAIResult>, R"({"checks":{"build":1}})"},
      {roundTrip<OIDCPoll>, R"({"session":"ready"})"},
  };
  // Any exception type will do, as the failures come from different layers: the record itself, its
  // fields or the time text. The input is printed as the message because these cases have no
  // names.
  for (const auto& [trip, in] : cases) EXPECT_ANY_THROW(trip(in)) << in;
}

}  // namespace
}  // namespace velmorane::cloudsync
