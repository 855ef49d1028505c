/*
 * Checks the text of a schedule snapshot and returns either the parsed JSON or a fixed message for
 * the first problem found. The text passes the size limit, the JSON reader, the schema and
 * schedule mode, the tasks, the background and then the assets, and a failure at one stage ends
 * the check. The helpers work on pointers into the parsed tree, with null for an absent member, so
 * the tree must stay in place until the last check has passed. Only then is it moved out to the
 * caller, and check_native_snapshot adds the compact text to it.
 */
#include "model/snapshot_validator.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace morvane {
namespace {

using nlohmann::json;

constexpr std::uint64_t minutes_per_day = 1440;
// Both text limits count code points, not bytes: a title of 40 three-byte characters takes 120
// bytes and still fits.
constexpr std::size_t max_id_code_points = 128;
constexpr std::size_t max_title_code_points = 40;
constexpr std::uint64_t max_asset_edge = 3840;

// Null stands both for an absent key and for a value that is not an object, so callers need not
// test the kind of a value first. A member that holds JSON null still gives a non-null pointer;
// check_background depends on that difference.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Follows the keys downwards and stops at the first one that is absent or whose parent is not an
// object.
const json* path(const json& root, std::initializer_list<std::string_view> keys) {
  const json* at = &root;
  for (const auto key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// The type test must come before get_ref, which throws when the value is not a string. A null
// pointer simply compares as false.
bool is_string(const json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Whole numbers only as written without a fraction; 1.0 is not the integer 1.
std::optional<std::uint64_t> whole_number(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Reached only by values stored as signed integers: a negative one such as -1 yields nothing,
  // the others are converted.
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Texts have already been checked as UTF-8 by the reader, so counting the bytes that
// do not continue a sequence counts code points.
std::size_t code_points(std::string_view text) {
  // "é" is the bytes C3 A9: C3 masked with C0 gives C0 and is counted, A9 gives 80 and is skipped,
  // so the result is 1.
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Decodes the code point at i and advances i.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed. Nothing here checks the length: the text must be well-formed UTF-8 and i must stand on
  // a lead byte.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  const char32_t lead = b(i);
  if (lead < 0x80) {
    i += 1;
    return lead;
  }
  if (lead < 0xE0) {
    const char32_t cp = ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (lead < 0xF0) {
    // The ideographic space E3 80 80 gives 3 << 12 with both continuation parts zero, which is
    // 0x3000.
    const char32_t cp = ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  const char32_t cp = ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return cp;
}

// Unicode's White_Space property: a title of ideographic spaces is as blank as one of
// ASCII spaces.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Empty text counts as blank too, so check_items needs no separate test for an empty title.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

// Each task is checked by itself in list order, and overlaps are looked for only once all of them
// have valid times.
std::expected<void, std::string> check_items(const json& items) {
  if (items.size() > max_schedule_items) return std::unexpected("Too many tasks");
  // Holds views of the ID strings inside `items`, which therefore must not change while this set
  // is in use.
  std::set<std::string_view> seen_ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(items.size());
  for (const auto& item : items) {
    const json* id = member(item, "id");
    if (!id || !id->is_string()) return std::unexpected("Missing task ID");
    const json* title = member(item, "title");
    if (!title || !title->is_string()) return std::unexpected("Missing task title");
    const auto start = whole_number(member(item, "startMinute"));
    if (!start) return std::unexpected("Invalid start time");
    const auto end = whole_number(member(item, "endMinute"));
    if (!end) return std::unexpected("Invalid end time");

    const auto& id_text = id->get_ref<const std::string&>();
    const auto& title_text = title->get_ref<const std::string&>();
    // insert reports false for an ID already in the set, which is how a duplicate is found.
    const bool bad_id = id_text.empty() || code_points(id_text) > max_id_code_points || !seen_ids.insert(id_text).second;
    const bool bad_title = is_blank(title_text) || code_points(title_text) > max_title_code_points;
    // The end is exclusive and may be 1440, so 1380 to 1440 runs up to midnight. A task across
    // midnight, such as 1380 to 60, is refused because its start is not below its end.
    const bool bad_times = *start >= *end || *end > minutes_per_day;
    if (bad_id || bad_title || bad_times) return std::unexpected("Invalid task bounds or duplicate ID");
    spans.emplace_back(*start, *end);
  }
  // Sorting by start lets tasks come in any order, and it touches only this copy of the times.
  // Since each start lies below its end, comparing neighbours is enough. 540–600 followed by
  // 600–660 passes, as touching is no overlap; a second start of 590 would fail.
  std::ranges::sort(spans);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i - 1].second > spans[i].first) return std::unexpected("Schedule overlap");
  }
  return {};
}

// Ties the background to the asset list: a gradient needs an empty list and an asset ID that is
// absent or null, an image needs exactly one asset carrying the named ID. A missing or different
// kind falls through to the same error.
std::expected<void, std::string> check_background(const json& snapshot, const json& assets) {
  constexpr std::string_view message = "Missing or inconsistent background asset";
  const json* background = path(snapshot, {"config", "appearance", "background"});
  const json* kind = background ? member(*background, "kind") : nullptr;
  const json* asset_id = background ? member(*background, "assetId") : nullptr;
  if (is_string(kind, "gradient")) {
    if (!assets.empty() || (asset_id && !asset_id->is_null())) return std::unexpected(std::string(message));
    return {};
  }
  if (is_string(kind, "image")) {
    // The size test also guards the call to front() below, which is undefined on an empty array.
    if (assets.size() != 1 || !asset_id || !asset_id->is_string()) return std::unexpected(std::string(message));
    const json* id = member(assets.front(), "id");
    if (!id || *id != *asset_id) return std::unexpected(std::string(message));
    return {};
  }
  return std::unexpected(std::string(message));
}

// Any type other than PNG and JPEG is treated as WebP, so the caller must have limited the type
// beforehand. In the WebP case bytes 4 to 7 hold the RIFF size and are not compared; the length
// test comes first because substr throws when its start lies past the end.
bool has_signature(std::string_view mime, std::string_view header) {
  if (mime == "image/png") return header.starts_with("\x89PNG\r\n\x1A\n");
  if (mime == "image/jpeg") return header.starts_with("\xFF\xD8\xFF");
  return header.size() >= 12 && header.substr(0, 4) == "RIFF" && header.substr(8, 4) == "WEBP";
}

std::expected<void, std::string> check_asset(const json& asset) {
  const json* mime = member(asset, "mime");
  if (!mime || !mime->is_string()) return std::unexpected("Missing asset MIME");
  const auto& mime_text = mime->get_ref<const std::string&>();
  constexpr std::array<std::string_view, 3> known = {"image/png", "image/jpeg", "image/webp"};
  if (std::ranges::find(known, mime_text) == known.end()) return std::unexpected("Unsupported asset MIME");

  const json* data_url = member(asset, "dataUrl");
  // Built from the asset's own MIME type, so a data URL that declares another type, or adds a
  // parameter before ";base64", does not match.
  const std::string prefix = "data:" + mime_text + ";base64,";
  if (!data_url || !data_url->is_string() || !data_url->get_ref<const std::string&>().starts_with(prefix)) {
    return std::unexpected("Invalid asset data URL");
  }
  const std::string_view encoded = std::string_view(data_url->get_ref<const std::string&>()).substr(prefix.size());
  const auto decoded_size = base64::canonical_decoded_size(encoded);
  if (!decoded_size) return std::unexpected("Invalid asset base64");

  const auto byte_length = whole_number(member(asset, "byteLength"));
  // byte_length is optional, and an empty one never equals a number, so a missing or negative
  // byteLength is refused here as well.
  if (*decoded_size == 0 || *decoded_size > max_asset_bytes || byte_length != *decoded_size) {
    return std::unexpected("Invalid asset length");
  }
  const auto width = whole_number(member(asset, "width"));
  const auto height = whole_number(member(asset, "height"));
  const auto edge_ok = [](const std::optional<std::uint64_t>& edge) { return edge && *edge >= 1 && *edge <= max_asset_edge; };
  if (!edge_ok(width) || !edge_ok(height)) return std::unexpected("Invalid asset dimensions");

  // Only the first 12 bytes matter; 16 characters of a longer text are whole quads.
  const auto header = base64::decode_canonical(encoded.size() > 16 ? encoded.substr(0, 16) : encoded);
  if (!header || !has_signature(mime_text, *header)) return std::unexpected("Invalid asset image header");
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> validate_native_snapshot(std::string_view text) {
  if (text.size() > max_snapshot_bytes) return std::unexpected(std::string(snapshot_too_large_message));
  auto parsed = read_json(text);
  if (!parsed) return std::unexpected("Invalid JSON snapshot");
  const json& snapshot = *parsed;

  // Comparing the optional with 1 is false when it is empty, so an absent version and 1.0 both
  // fail.
  const auto is_one = [](const json* value) { return whole_number(value) == 1u; };
  if (!is_string(member(snapshot, "format"), "brastel.backup") || !is_one(member(snapshot, "schemaVersion")) ||
      !is_one(path(snapshot, {"config", "schemaVersion"}))) {
    return std::unexpected("Unsupported snapshot schema");
  }
  if (!is_string(path(snapshot, {"config", "schedule", "repeat"}), "daily") ||
      !is_string(path(snapshot, {"config", "schedule", "timeZoneMode"}), "system")) {
    return std::unexpected("Unsupported schedule mode");
  }
  const json* items = path(snapshot, {"config", "schedule", "items"});
  if (!items || !items->is_array()) return std::unexpected("Missing schedule");
  if (auto checked = check_items(*items); !checked) return std::unexpected(std::move(checked.error()));

  const json* assets = member(snapshot, "assets");
  if (!assets || !assets->is_array()) return std::unexpected("Missing assets");
  if (auto checked = check_background(snapshot, *assets); !checked) return std::unexpected(std::move(checked.error()));
  // check_background has already held the list to one asset at most.
  for (const auto& asset : *assets) {
    if (auto checked = check_asset(asset); !checked) return std::unexpected(std::move(checked.error()));
  }
  return std::move(*parsed);
}

std::expected<CheckedSnapshot, std::string> check_native_snapshot(std::string_view text) {
  auto value = validate_native_snapshot(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // The reader accepted only well-formed UTF-8, so this is byte for byte what dump() writes,
  // without going through a 15 MiB picture one character at a time.
  auto compact = std::make_shared<const std::string>(write_json(*value));
  // The compact text has to be written before this line, because the value is moved from here.
  return CheckedSnapshot(std::move(*value), std::move(compact));
}

}  // namespace morvane
