/*
 * Decodes and checks a JSON list of activity items and keeps one such list in a file. Publish
 * sends a text through ValidPayload and Encode, so the file gets a fresh encoding instead of the
 * caller's bytes; Snapshot puts the file's text through the same check but hands back the bytes as
 * read. The checks run in a fixed order: text size, JSON syntax, the fields of each item, the item
 * count, and last the values. OverlayState holds only the path and caches nothing.
 */
#include "activity/overlaystate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace velmorane::activity {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefixes[] = {"tab:", "project:"};

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// A missing key or null leaves the field at its zero value, as the page's
// older lists may omit `target`; a value of the wrong type is refused.
base::Status decodeItem(const json& j, OverlayItem& item) {
  if (!j.is_object()) return base::Fail("cannot decode an item from " + std::string(j.type_name()));
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    // The two lookups turn the key into a pointer to the member it fills. No key is in both, so at
    // most one pointer is set, and two null pointers mean an unknown key.
    std::string* text = key == "id"       ? &item.id
                        : key == "kind"   ? &item.kind
                        : key == "title"  ? &item.title
                        : key == "detail" ? &item.detail
                        : key == "state"  ? &item.state
                        : key == "target" ? &item.target
                                          : nullptr;
    std::int64_t* number = key == "startedAt" ? &item.startedAt : key == "updatedAt" ? &item.updatedAt : nullptr;
    if (text != nullptr) {
      if (!value.is_string()) return base::Fail(base::Errorf("field {:?} must be a string", key));
      *text = value.get<std::string>();
    } else if (number != nullptr) {
      // The JSON library holds non-negative integers as unsigned, so 9223372036854775808 counts as
      // an integer but would turn negative as int64. The extra comparison refuses it; 1.5 already
      // fails the integer test.
      if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
        *number = value.get<std::int64_t>();
      } else {
        return base::Fail(base::Errorf("field {:?} must be a 64-bit integer", key));
      }
    } else {
      return base::Fail(base::Errorf("unknown field {:?}", key));
    }
  }
  return base::Ok();
}

// An empty result means the item is good. Sizes count bytes, not characters, so "Ä" takes two of
// the title's 200. The first failed check decides the message: an item with both a bad kind and a
// bad state is reported for its kind.
std::string itemError(std::size_t i, const OverlayItem& item) {
  if (item.id.empty() || item.id.size() > 160 || item.title.size() > 200 || item.detail.size() > 300) {
    return fmt::format("item {} has invalid text fields", i);
  }
  if (!oneOf(item.kind, {"terminal", "agent", "project"})) return fmt::format("item {} has invalid kind", i);
  if (!oneOf(item.state, {"running", "success", "error", "cancelled"})) return fmt::format("item {} has invalid state", i);
  if (item.startedAt < 0 || item.updatedAt < 0) return fmt::format("item {} has invalid timestamps", i);
  // Trimming happens only inside the check. A target of " vaults " passes and keeps its blanks in
  // the item and in the file.
  if (!item.target.empty() && !ValidTarget(item.target)) return fmt::format("item {} has invalid target", i);
  return {};
}

// At most `limit` bytes of the file; errno is kept for the caller.
base::Result<std::string> readAtMost(const std::filesystem::path& path, std::size_t limit, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT sets the flag. Other failures, such as a denied permission, leave it false,
    // which lets Snapshot tell "nothing published yet" from a real error.
    missing = errno == ENOENT;
    return base::Fail(base::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  }
  std::string out(limit, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so this goes on until the limit is reached or
  // the file ends.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The string was created at full length; this cuts off the part the file did not fill.
  out.resize(got);
  return out;
}

}  // namespace

bool ValidUntrimmedTarget(std::string_view t) noexcept {
  // The bare word has no prefix, so it must be accepted before the prefix rule below.
  if (t == "vaults") return true;
  // Five bytes is "tab:" plus one more. For "project:" the test for a non-blank rest raises the
  // minimum to nine.
  if (t.size() < 5 || t.size() > 200) return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end before the
  // NUL.
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  for (auto prefix : kPrefixes) {
    if (t.starts_with(prefix)) return !base::TrimSpace(t.substr(prefix.size())).empty();
  }
  return false;
}

// The length limit applies after trimming: 196 blanks and "vaults" make 202 bytes, yet pass as
// six.
bool ValidTarget(std::string_view t) noexcept { return ValidUntrimmedTarget(base::TrimSpace(t)); }

base::Result<std::vector<OverlayItem>> ValidPayload(std::string_view text) {
  // Checked before parsing, so an oversized text costs no decoding, and the number of items built
  // below stays bounded too.
  if (text.size() > kMaxStateBytes) return base::Fail("state is too large");
  json doc;
  try {
    // The stream form reads one JSON value and leaves whatever follows.
    std::istringstream in{std::string(text)};
    in >> doc;
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("invalid state: {}", e.what()));
  }
  std::vector<OverlayItem> items;
  // A JSON null counts as an empty list, which Encode then writes as "[]".
  if (doc.is_null()) return items;
  if (!doc.is_array()) return base::Fail(base::Errorf("invalid state: cannot decode a list from {}", doc.type_name()));
  for (const auto& j : doc) {
    OverlayItem item;
    if (auto st = decodeItem(j, item); !st) return base::Fail(base::Wrap("invalid state: ", st.error()));
    items.push_back(std::move(item));
  }
  // The count is tested only after the whole list is decoded, so a wrongly typed field in item 40
  // is reported ahead of "too many items".
  if (items.size() > kMaxItems) return base::Fail("too many items");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto why = itemError(i, items[i]); !why.empty()) return base::Fail(std::move(why));
  }
  return items;
}

std::string Encode(const std::vector<OverlayItem>& items) {
  // ordered_json keeps the keys in the order they are set.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : items) {
    nlohmann::ordered_json o;
    o["id"] = i.id;
    o["kind"] = i.kind;
    o["title"] = i.title;
    o["detail"] = i.detail;
    o["state"] = i.state;
    o["startedAt"] = i.startedAt;
    o["updatedAt"] = i.updatedAt;
    if (!i.target.empty()) o["target"] = i.target;
    out.push_back(std::move(o));
  }
  // The indent of -1 gives the compact form. By default dump throws on invalid UTF-8; the replace
  // handler writes U+FFFD in its place.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Status OverlayState::Publish(std::string_view text) const {
  auto items = ValidPayload(text);
  if (!items) return base::Fail(base::Wrap("activity overlay: ", items.error()));
  std::string bytes = Encode(*items);
  if (auto st = base::MakePrivateDirs(file_.parent_path()); !st) {
    return base::Fail(base::Wrap("activity overlay: create data directory: ", st.error()));
  }
  // The overlay polls this file; an unchanged list is not written again.
  bool missing = false;
  // Reading one byte more than needed exposes a longer file that merely begins with the same
  // bytes: against "[]", a stored "[] " reads as three bytes and differs. A failed read counts as
  // a change and leads on to the write.
  if (auto old = readAtMost(file_, bytes.size() + 1, missing); old && *old == bytes) return base::Ok();
  auto written = base::WriteFileAtomicSteps(file_, bytes, 0600);
  if (!written) {
    const auto& f = written.error();
    // The failed step selects the message; any step other than create, close or replace is
    // reported as a write.
    std::string_view prefix = f.step == base::WriteStep::Create    ? "activity overlay: create temporary state: "
                              : f.step == base::WriteStep::Close   ? "activity overlay: close temporary state: "
                              : f.step == base::WriteStep::Replace ? "activity overlay: publish state: "
                                                                   : "activity overlay: write state: ";
    return base::Fail(base::Wrap(prefix, f.cause));
  }
  return base::Ok();
}

base::Result<std::string> OverlayState::Snapshot() const {
  bool missing = false;
  // One byte past the limit is enough to tell an oversized file.
  auto text = readAtMost(file_, kMaxStateBytes + 1, missing);
  if (!text) {
    if (missing) return std::string("[]");
    return base::Fail(base::Wrap("activity overlay: read state: ", text.error()));
  }
  if (auto items = ValidPayload(*text); !items) {
    return base::Fail(base::Wrap("activity overlay: stored state: ", items.error()));
  }
  return std::move(*text);
}

}  // namespace velmorane::activity
