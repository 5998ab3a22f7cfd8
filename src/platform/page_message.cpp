/*
 * Turns one text frame from a page into a PageMessage. The "t" member picks the kind, and only
 * fields of that kind are filled; text that is not a JSON object, or has an unknown type, keeps
 * the Unknown kind and the defaults. A call with a bad id or method still comes back as a Call,
 * with error set for the caller to send as the reply.
 */
#include "platform/page_message.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace velmorane::platform {

namespace {

using json = nlohmann::json;

// Number.MAX_SAFE_INTEGER.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string stringMember(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id as the page's JavaScript reads it, when that is a safe integer.
bool safeInteger(const json& id, std::int64_t& out) {
  // Tested first because is_number_integer is also true for unsigned values: 2^64 - 1 read as a
  // signed number would become -1 and pass the range check.
  if (id.is_number_unsigned()) {
    if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSafeInteger)) return false;
    out = static_cast<std::int64_t>(id.get<std::uint64_t>());
    return true;
  }
  if (id.is_number_integer()) {
    out = id.get<std::int64_t>();
    return out >= -kMaxSafeInteger && out <= kMaxSafeInteger;
  }
  if (id.is_number_float()) {
    // 1e3 is the integer 1000 to the page; 1.5 and 2^60 are not safe.
    double d = id.get<double>();
    // The range is checked before the cast, as converting a double that does not fit the integer
    // type is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > static_cast<double>(kMaxSafeInteger)) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

PageMessage DecodePageMessage(std::string_view text) {
  PageMessage m;
  // The false turns off exceptions: bad text gives a discarded value, which is not an object.
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return m;
  std::string type = stringMember(msg, "t");
  if (type == "hello") {
    m.kind = PageMessage::Kind::Hello;
    m.token = stringMember(msg, "token");
  } else if (type == "ready") {
    m.kind = PageMessage::Kind::Ready;
  } else if (type == "call") {
    m.kind = PageMessage::Kind::Call;
    auto id = msg.find("id");
    std::int64_t value = 0;
    if (id == msg.end() || !safeInteger(*id, value)) {
      // Answered under the id as it came, so that whoever sent it can
      // still see the refusal.
      if (id != msg.end() && id->is_number()) m.id = dumpJson(*id);
      m.error = kErrCallID;
      return m;
    }
    // Written as a plain decimal, so an id sent as 1e3 is answered as 1000.
    m.id = std::to_string(value);
    auto method = msg.find("method");
    if (method == msg.end() || !method->is_string()) {
      m.error = kErrMalformedCall;
      return m;
    }
    m.method = method->get<std::string>();
    auto args = msg.find("args");
    if (args != msg.end() && !args->is_null()) m.args = dumpJson(*args);
  } else if (type == "window") {
    m.kind = PageMessage::Kind::Window;
    m.op = stringMember(msg, "op");
    m.edge = stringMember(msg, "edge");
  } else if (type == "open-url") {
    m.kind = PageMessage::Kind::OpenURL;
    m.url = stringMember(msg, "url");
  }
  return m;
}

}  // namespace velmorane::platform
