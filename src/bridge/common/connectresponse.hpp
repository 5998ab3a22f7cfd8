#pragma once
// What every terminal opener returns.

#include <string>

namespace velmorane::bridge {

// The view attaches to `WSURL` with the one-use `Token` for `SessionID`.
struct ConnectResponse {
  std::string SessionID;
  std::string WSURL;
  std::string Token;
};

}  // namespace velmorane::bridge
