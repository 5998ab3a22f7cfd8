/*
 * Parses a JSON answer with a callback that charges a cost for each parser event and throws once a
 * limit is passed. Events inside the list go to inList, which charges them to the current element
 * and hands over finished ones; the rest add to one total. A Reader serves a single parse and
 * holds references to the limits and the callback, so both must outlive it.
 */
#include "cloudsync/answer.hpp"

#include <fmt/core.h>

#include <string>

namespace velmorane::cloudsync::detail {

namespace {

using Event = nlohmann::json::parse_event_t;

// Follows the parser's events. The parser tells the depth of each event:
// a container's start and end carry the depth of the container itself, its
// member names and values one more.
template <typename J>
class Reader {
 public:
  Reader(const AnswerLimits& limits, const std::function<void(J&)>& take) : limits_(limits), take_(take) {}

  bool event(int depth, Event e, J& parsed) {
    // End events cost nothing, as the container was charged at its start. The string "abc" costs
    // 64 + 3 = 67.
    std::size_t cost = 0;
    if (e == Event::object_start || e == Event::array_start) {
      cost = kContainerCost;
    } else if (e == Event::key || e == Event::value) {
      cost = kValueCost;
      if (parsed.is_string()) cost += parsed.template get_ref<const std::string&>().size();
    }
    // In {"changes":[{"id":1}]} the root has depth 0, the list 1 and its elements 2. The list's
    // own start and end are not deeper than the list, so they count towards the total outside it.
    if (listDepth_ >= 0 && depth > listDepth_) return inList(depth, e, parsed, cost);
    if (listDepth_ >= 0 && depth == listDepth_ && e == Event::array_end) listDepth_ = -1;
    if (e == Event::key && depth == 1) rootKey_ = parsed.template get<std::string>();
    if (e == Event::array_start && startsList(depth)) listDepth_ = depth;
    other_ += cost;
    if (other_ > limits_.maxOtherBytes) {
      if (limits_.listKey == nullptr) {
        throw AnswerTooLarge(fmt::format("the answer would take more than {} bytes to read", limits_.maxOtherBytes));
      }
      throw AnswerTooLarge(
          fmt::format("the answer would take more than {} bytes to read besides its {}", limits_.maxOtherBytes,
                      limits_.items));
    }
    return true;
  }

 private:
  bool startsList(int depth) const {
    if (limits_.listKey == nullptr) return false;
    if (*limits_.listKey == '\0') return depth == 0;
    // rootKey_ is the latest member name of the root object, so a list starting at depth 1 is that
    // member's value.
    return depth == 1 && rootKey_ == limits_.listKey;
  }

  // An element starts, grows or ends; a complete one leaves the document.
  bool inList(int depth, Event e, J& parsed, std::size_t cost) {
    const bool element = depth == listDepth_ + 1;
    if (element && (e == Event::object_start || e == Event::array_start || e == Event::value)) {
      // Counted as the element starts, so one too many is refused before its contents are parsed.
      if (++items_ > limits_.maxItems) {
        throw AnswerTooLarge(fmt::format("more than {} {} in one answer", limits_.maxItems, limits_.items));
      }
      itemBytes_ = 0;
    }
    itemBytes_ += cost;
    if (itemBytes_ > limits_.maxItemBytes) {
      throw AnswerTooLarge(
          fmt::format("{} {} would take more than {} bytes to read", limits_.item, items_, limits_.maxItemBytes));
    }
    // A plain value is a whole element in one event and passes through both this block and the one
    // that counts it. Returning false makes the parser discard the element, which keeps the list
    // empty.
    if (element && (e == Event::object_end || e == Event::array_end || e == Event::value)) {
      take_(parsed);
      return false;
    }
    return true;
  }

  const AnswerLimits& limits_;
  const std::function<void(J&)>& take_;
  int listDepth_ = -1;  // the list's depth while the parser is inside it
  std::string rootKey_;
  std::size_t items_ = 0;
  std::size_t itemBytes_ = 0;
  std::size_t other_ = 0;
};

}  // namespace

template <typename J>
J ParseAnswer(std::string_view body, const AnswerLimits& limits, const std::function<void(J&)>& take) {
  Reader<J> reader(limits, take);
  return J::parse(body.begin(), body.end(),
                  [&reader](int depth, Event e, J& parsed) { return reader.event(depth, e, parsed); });
}

// The template's body is visible only here, so each JSON type in use needs an instantiation below
// and its extern declaration in the header.
template nlohmann::json ParseAnswer(std::string_view, const AnswerLimits&, const std::function<void(nlohmann::json&)>&);
template nlohmann::ordered_json ParseAnswer(std::string_view, const AnswerLimits&,
                                            const std::function<void(nlohmann::ordered_json&)>&);

}  // namespace velmorane::cloudsync::detail
