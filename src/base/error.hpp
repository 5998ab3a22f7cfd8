#pragma once
// Errors are values: an Error carries the exact text a caller shows, an
// optional wrapped cause, and an identity that sentinel values keep through
// any number of wraps, so `Is(err, vault::ErrNotFound)` works after
// "vault: begin: " has been put in front of it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace velmorane::base {

class Error {
 public:
  // A new error of its own identity.
  explicit Error(std::string text);
  // `text` is the whole message (usually a prefix followed by the cause's
  // text); `cause` stays reachable for Is().
  Error(std::string text, const Error& cause);

  const std::string& message() const noexcept;
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const noexcept;

  // Same identity: this very value or a copy of it (not merely equal text).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps is `target` (or a copy of it).
[[nodiscard]] bool Is(const Error& err, const Error& target) noexcept;

// "prefix" + cause text, keeping the cause: the form of "vault: begin: %w".
[[nodiscard]] Error Wrap(std::string_view prefix, const Error& cause);

// A new error from a fmt format string.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A new error whose text is formatted with the cause's text in a "{}" slot:
// Wrapf(cause, "restore account unlock: {}") or "resolve {}: {}" with a name.
template <typename... Args>
[[nodiscard]] Error Wrapf(const Error& cause, fmt::format_string<Args...> format,
                          Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), cause);
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// `return Fail(err);` from any function returning Result<T> or Status.
[[nodiscard]] inline tl::unexpected<Error> Fail(Error err) {
  return tl::unexpected<Error>(std::move(err));
}
[[nodiscard]] inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

[[nodiscard]] inline Status Ok() { return {}; }

}  // namespace velmorane::base

template <>
struct fmt::formatter<velmorane::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const velmorane::base::Error& err, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", err.message());
  }
};
