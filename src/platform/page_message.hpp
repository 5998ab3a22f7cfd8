#pragma once
// The frames a page sends on the page transport (page_transport.hpp has
// the protocol), decoded. They come from whoever reaches the socket, so
// decoding takes any bytes and never throws.

#include <string>
#include <string_view>

namespace velmorane::platform {

struct PageMessage {
  enum class Kind { Unknown, Hello, Ready, Call, Window, OpenURL };
  Kind kind = Kind::Unknown;
  // Hello: the token as sent (empty when it is missing or not a string).
  std::string token;
  // Call: the id as the reply must carry it (JSON text; "null" when the
  // call has none), the method, the arguments as JSON text ("[]" when
  // absent), and the error to answer with instead of calling (empty when
  // the call may run).
  std::string id = "null";
  std::string method;
  std::string args = "[]";
  std::string error;
  // Window: the operation and its argument: the edge of "resize", "on" or
  // "off" of "keep-above", "W,H" of "size", "X,Y" of "move".
  std::string op;
  std::string edge;
  // OpenURL.
  std::string url;
};

// "bridge: call id is not a safe integer": the page numbers its calls
// with JavaScript numbers, which hold integers exactly only up to 2^53 - 1;
// a larger id would be answered under another number than it was sent.
inline constexpr std::string_view kErrCallID = "bridge: call id is not a safe integer";
// "bridge: malformed call": no method name.
inline constexpr std::string_view kErrMalformedCall = "bridge: malformed call";

[[nodiscard]] PageMessage DecodePageMessage(std::string_view text);

}  // namespace velmorane::platform
