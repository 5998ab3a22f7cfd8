/*
 * Maps a page's item kind to a vault record type and works on the records of that type. Each of
 * list, save and remove settles the type first, so an unsupported kind fails before the store is
 * touched. Then they read the id out of each record's JSON through itemID, the parser that save
 * also puts new payloads through. There is no index and no cache here: a lookup is a walk over the
 * records of one kind.
 */
#include "portable/portable.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "vault/store.hpp"

namespace velmorane::portable {

namespace {

// The limit holds for stored records as well as new payloads: a record of 262145 bytes has no id
// here, so list skips it and remove leaves it in place.
constexpr std::size_t kMaxPayloadBytes = 262144;
constexpr std::size_t kMaxItemIDBytes = 120;

base::Result<std::string> recordType(std::string_view kind) {
  kind = base::TrimSpace(kind);
  if (kind == "snippet") return std::string("portable:snippet");
  if (kind == "workspace") return std::string("portable:workspace");
  return base::Fail("portable data: unsupported kind");
}

bool validItemID(std::string_view id) {
  if (id.empty() || id.size() > kMaxItemIDBytes) return false;
  // An id is a key, never text to show or type; control characters in it
  // only ever come from a forged payload.
  return std::none_of(id.begin(), id.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20;
    // the cast keeps ids with non-ASCII letters valid.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

base::Result<std::string> itemID(std::string_view payload) {
  // The size is checked before parsing, so an oversized payload costs no parse.
  if (payload.empty() || payload.size() > kMaxPayloadBytes) return base::Fail("portable data: invalid JSON payload");
  nlohmann::json item;
  try {
    item = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception&) {
    return base::Fail("portable data: invalid JSON payload");
  }
  if (!item.is_object()) return base::Fail("portable data: invalid JSON payload");
  auto it = item.find("id");
  // The string check must come before get_ref, which throws on another type, and that call stands
  // outside the try block.
  if (it == item.end() || !it->is_string()) return base::Fail("portable data: invalid item id");
  // The id is compared trimmed everywhere, so " a " and "a" name the same item, while the stored
  // payload keeps its own spelling.
  std::string id(base::TrimSpace(it->get_ref<const std::string&>()));
  if (!validItemID(id)) return base::Fail("portable data: invalid item id");
  return id;
}

std::string dataText(const vault::Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

}  // namespace

base::Result<std::vector<Item>> list(vault::Store& store, const std::string& vaultID, std::string_view kind) {
  auto type = recordType(kind);
  if (!type) return base::Fail(type.error());
  auto records = store.ListTypes(vaultID, {*type});
  if (!records) return base::Fail(records.error());
  std::vector<Item> out;
  for (const auto& r : *records) {
    std::string data = dataText(r);
    // The id is a string of its own and not a view into data, so moving data in the same
    // expression does not disturb it.
    if (auto id = itemID(data)) out.push_back({*id, std::move(data)});
  }
  return out;
}

base::Status save(vault::Store& store, const std::string& vaultID, std::string_view kind, std::string_view wantID,
                  const std::string& payload) {
  auto type = recordType(kind);
  if (!type) return base::Fail(type.error());
  auto id = itemID(payload);
  if (!id) return base::Fail(id.error());
  if (*id != base::TrimSpace(wantID)) return base::Fail("portable data: item id does not match payload");
  auto records = store.ListTypes(vaultID, {*type});
  if (!records) return base::Fail(records.error());

  vault::Record record;
  record.Type = *type;
  record.Data.assign(payload.begin(), payload.end());
  // Taking over the UUID of the record with this id makes the put replace that record; without a
  // match the UUID stays as constructed.
  for (const auto& r : *records) {
    if (auto other = itemID(dataText(r)); other && *other == *id) {
      record.UUID = r.UUID;
      break;
    }
  }
  if (auto put = store.Put(vaultID, record); !put) return base::Fail(base::Wrap("portable data: save: ", put.error()));
  return base::Ok();
}

// Two devices that add the same item before they sync leave two records
// with one id; removing only the first would bring the item back.
base::Result<bool> remove(vault::Store& store, const std::string& vaultID, std::string_view kind,
                          std::string_view wantID) {
  auto type = recordType(kind);
  if (!type) return base::Fail(type.error());
  // An empty or overlong id needs no check: itemID never returns one, so nothing matches and the
  // answer is false.
  std::string_view id = base::TrimSpace(wantID);
  auto records = store.ListTypes(vaultID, {*type});
  if (!records) return base::Fail(records.error());
  bool deleted = false;
  for (const auto& r : *records) {
    auto other = itemID(dataText(r));
    if (!other || *other != id) continue;
    // A failure here ends the walk with an error, though matching records before this one are
    // already deleted; a second call goes on with those that are left.
    if (auto st = store.Delete(vaultID, r.UUID); !st) return base::Fail(st.error());
    deleted = true;
  }
  return deleted;
}

}  // namespace velmorane::portable
