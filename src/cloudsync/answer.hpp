#pragma once
// Reading the service's answers without trusting their size: inside the
// package only (this header brings in nlohmann-json). An answer is at most
// 16 MiB, but a parsed value costs far more than its text, so a page of
// sixteen million empty objects would take gigabytes as a document and as
// records. The reader holds every answer to a fixed number of list elements
// and a fixed size per element, checked while it parses: each element is
// handed over as soon as it is complete and never kept in the document, and
// parsing stops at the first element too many or too large.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmorane::cloudsync::detail {

struct AnswerLimits {
  // Where the answer's list is: a member of the answer object ("changes"),
  // "" when the answer is the list itself, nullptr when it has none.
  const char* listKey = nullptr;
  const char* item = "";   // for messages: "change", "entry"
  const char* items = "";  // "changes", "entries"
  std::size_t maxItems = 0;
  // Per element, and for everything else in the answer together: the
  // element's text plus kValueCost for every value and member name in it
  // and kContainerCost for every object and list.
  std::size_t maxItemBytes = 0;
  std::size_t maxOtherBytes = 0;
};

// What a parsed value or member name costs beside its text, roughly. An
// object or list costs more: as each object closes, the parser looks through
// the members of the one that holds it, so many of them would cost time as
// the square of their number.
inline constexpr std::size_t kValueCost = 64;
inline constexpr std::size_t kContainerCost = 4096;

// The most changes one answer may carry (a pull page of 500 changes
// included), and the size of one: a ciphertext of 4 MiB in base64 and room
// for the other members.
inline constexpr std::size_t kMaxAnswerChanges = 500;
inline constexpr std::size_t kMaxChangeBytes = 5'592'408 + 65'536;
inline constexpr AnswerLimits kChangeAnswer{"changes", "change", "changes", kMaxAnswerChanges, kMaxChangeBytes,
                                            64 * 1024};
inline constexpr AnswerLimits kPushAnswer{"accepted", "change", "changes", kMaxAnswerChanges, kMaxChangeBytes,
                                          64 * 1024};
// The answers that are lists of records (vaults, devices, teams, ...).
inline constexpr AnswerLimits kListAnswer{"", "entry", "entries", 10'000, 64 * 1024, 64 * 1024};
// Every other answer: one record, whose text may fill a whole answer, and
// 1 MiB for its values.
inline constexpr AnswerLimits kRecordAnswer{nullptr, "", "", 0, 0, 17 * 1024 * 1024};

// An answer beyond its limits; what() says which.
struct AnswerTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses `body` within `limits`, handing each element of the list to `take`
// (which may move it away) as soon as it is complete; the list in the result
// stays empty. Throws AnswerTooLarge, nlohmann-json's errors, and whatever
// `take` throws.
template <typename J>
[[nodiscard]] J ParseAnswer(std::string_view body, const AnswerLimits& limits, const std::function<void(J&)>& take);

extern template nlohmann::json ParseAnswer(std::string_view, const AnswerLimits&,
                                           const std::function<void(nlohmann::json&)>&);
extern template nlohmann::ordered_json ParseAnswer(std::string_view, const AnswerLimits&,
                                                   const std::function<void(nlohmann::ordered_json&)>&);

}  // namespace velmorane::cloudsync::detail
