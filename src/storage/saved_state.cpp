/*
 * Loads, checks and stores the saved state as one JSON object. Reading runs from
 * strict_json::read_file through parse_record to validate; writing applies the same checks first,
 * then builds the text and hands it to an AtomicFileWriter. The snapshot's compact text travels
 * from the check to the write, so it is not encoded twice. A record marked pending has to be read
 * together with its recovery copy: read_saved combines the two, while read_raw returns the record
 * as it stands. Failures come back as message text, and nothing is remembered between calls.
 */
#include "storage/saved_state.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "defaults/default_snapshot.hpp"
#include "model/snapshot_validator.hpp"
#include "storage/atomic_file.hpp"
#include "storage/strict_json.hpp"

namespace morvane::storage {
namespace {

using nlohmann::json;

// The read failures that promise the original file was kept rely on the read path never writing,
// renaming or deleting anything.
constexpr std::string_view unsupported_format = "客户端保存格式不受支持。";
constexpr std::string_view unreadable_file = "无法读取客户端保存文件。";
constexpr std::string_view file_too_large = "客户端保存文件过大，原文件已保留。";
constexpr std::string_view damaged_file = "客户端保存文件损坏，原文件已保留。请导入备份恢复。";
constexpr std::string_view recovery_missing = "上次应用未完成且恢复副本缺失，原文件已保留。";
constexpr std::string_view recovery_unconfirmed = "恢复副本尚未确认，原文件已保留。";
constexpr std::string_view invalid_directory = "无效的保存目录。";
constexpr std::string_view cannot_create_directory = "无法创建客户端保存目录。";
constexpr std::string_view cannot_save = "无法保存客户端配置。";
constexpr std::string_view cannot_set_permissions = "无法设置配置文件权限。";
constexpr std::string_view cannot_encode = "无法编码配置。";
constexpr std::string_view cannot_write = "无法写入客户端配置。";
constexpr std::string_view cannot_commit = "无法原子保存配置，原版本已保留。";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::optional<std::string> compact(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // a string that is not UTF-8
  }
}

// Everything validate checks except the snapshot.
std::expected<void, std::string> check_limits(const SavedState& state) {
  // The version's value is judged here and not in parse_record, so a well-formed file with version
  // 2 is reported as an unsupported format, not as damaged.
  if (state.schema_version != 1 || state.disabled.size() > max_disabled_displays) return fail(unsupported_format);
  for (const auto& id : state.disabled) {
    if (id.size() > max_display_id_bytes) return fail(unsupported_format);
  }
  // The limit applies to the compact encoding, the form that is written, so spacing in a file that
  // was read does not count.
  const auto connection = compact(state.connection);
  if (!connection || connection->size() > max_connection_bytes) return fail(unsupported_format);
  return {};
}

// validate, keeping the snapshot's compact text so that a write encodes it only once.
std::expected<std::string, std::string> validated_snapshot_text(const SavedState& state) {
  // The limits go first, so a record they refuse never has its snapshot encoded.
  if (auto checked = check_limits(state); !checked) return std::unexpected(std::move(checked.error()));
  auto snapshot = compact(state.snapshot);
  if (!snapshot) return fail("Invalid JSON snapshot");
  if (auto checked = validate_native_snapshot(*snapshot); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*snapshot);
}

// Inserts snapshot_text verbatim, so the caller must pass one complete JSON value; nothing here
// looks at it. The dump calls throw on a string that is not UTF-8, which is turned into an error.
std::expected<std::string, std::string> encode_with(const SavedState& state, std::string_view snapshot_text) {
  try {
    json disabled = json::array();
    for (const auto& id : state.disabled) disabled.push_back(id);
    std::string out;
    out.reserve(snapshot_text.size() + 256);
    out += "{\"schemaVersion\":";
    out += std::to_string(state.schema_version);
    out += ",\"snapshot\":";
    out += snapshot_text;
    out += ",\"paused\":";
    out += state.paused ? "true" : "false";
    out += ",\"disabled\":";
    out += disabled.dump();
    out += ",\"connection\":";
    out += state.connection.dump();
    out += ",\"pending\":";
    out += state.pending ? "true" : "false";
    out += "}";
    return out;
  } catch (const json::exception&) {
    return fail(cannot_encode);
  }
}

std::optional<SavedState> parse_record(std::string_view text) {
  const auto parsed = strict_json::parse(text);
  // Must come before the at() calls below, which throw when a key is absent.
  if (!parsed || !strict_json::has_only_keys(*parsed, {"schemaVersion", "snapshot", "paused", "disabled", "connection"},
                                             {"pending"})) {
    return std::nullopt;
  }
  const json& object = *parsed;
  SavedState state;
  const auto version = strict_json::as_u32(object.at("schemaVersion"));
  const auto paused = strict_json::as_bool(object.at("paused"));
  if (!version || !paused || !object.at("disabled").is_array()) return std::nullopt;
  for (const auto& id : object.at("disabled")) {
    // A repeated id is refused, not merged: for ["a","a"] the second insert reports false and the
    // whole record is rejected.
    if (!id.is_string() || !state.disabled.insert(id.get<std::string>()).second) return std::nullopt;
  }
  // A record without this key keeps the default false and is read as having no open delivery.
  if (object.contains("pending")) {
    const auto pending = strict_json::as_bool(object.at("pending"));
    if (!pending) return std::nullopt;
    state.pending = *pending;
  }
  state.schema_version = *version;
  state.paused = *paused;
  state.snapshot = object.at("snapshot");
  state.connection = object.at("connection");
  return state;
}

}  // namespace

SavedState default_saved_state() {
  SavedState state;
  state.snapshot = defaults::snapshot("en");
  return state;
}

std::filesystem::path recovery_path(const std::filesystem::path& state_path) {
  auto copy = state_path;
  // Swaps only the last extension and adds the dot itself, so the copy stays in the same directory
  // as the state file.
  copy.replace_extension("previous.json");
  return copy;
}

std::expected<void, std::string> validate(const SavedState& state) {
  if (auto text = validated_snapshot_text(state); !text) return std::unexpected(std::move(text.error()));
  return {};
}

// Applies neither the limits nor the native snapshot check; a record that must satisfy them has to
// go through validate.
std::expected<std::string, std::string> encode(const SavedState& state) {
  const auto snapshot = compact(state.snapshot);
  if (!snapshot) return fail(cannot_encode);
  return encode_with(state, *snapshot);
}

namespace {

// A file at the path, checked; nothing when there is no file.
std::expected<std::optional<SavedState>, std::string> read_existing(const std::filesystem::path& path) {
  const auto text = strict_json::read_file(path, max_state_file_bytes);
  if (!text) {
    switch (text.error()) {
      // Absence is a value here, not an error, so that callers can differ: read_raw falls back to
      // the defaults, while read_saved refuses when the recovery copy is absent.
      case strict_json::FileFailure::missing: return std::nullopt;
      case strict_json::FileFailure::too_large: return fail(file_too_large);
      case strict_json::FileFailure::unreadable: return fail(unreadable_file);
    }
  }
  auto state = parse_record(*text);
  if (!state) return fail(damaged_file);
  // A file that parses can still break a limit or fail the native check; it is then refused with
  // that check's own message.
  if (auto checked = validate(*state); !checked) return std::unexpected(std::move(checked.error()));
  return state;
}

}  // namespace

std::expected<SavedState, std::string> read_raw(const std::filesystem::path& path) {
  auto state = read_existing(path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return default_saved_state();
  return std::move(**state);
}

std::expected<SavedState, std::string> read_saved(const std::filesystem::path& path) {
  auto current = read_raw(path);
  if (!current || !current->pending) return current;

  // A delivery was interrupted after it changed the state: go back to what it replaced.
  auto previous = read_existing(recovery_path(path));
  // The copy is read with read_existing because read_raw would turn a missing one into the sample
  // schedule, which would then pass for the user's previous state.
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (!*previous) return fail(recovery_missing);
  // A copy that is itself pending does not hold a settled state to return to.
  if ((*previous)->pending) return fail(recovery_unconfirmed);

  // If the current record has paused false and the copy has paused true, the result is paused,
  // with the copy's snapshot and the current connection and disabled set.
  SavedState merged = std::move(*current);
  merged.snapshot = std::move((*previous)->snapshot);
  merged.paused = (*previous)->paused;
  merged.pending = false;
  return merged;
}

namespace {

std::expected<void, std::string> write_validated(const std::filesystem::path& path, const SavedState& state,
                                                 std::string_view snapshot_text) {
  const auto directory = path.parent_path();
  // A bare file name has an empty parent path and is refused, so the path must name its directory.
  if (directory.empty() || !path.has_filename()) return fail(invalid_directory);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail(cannot_create_directory);

  // The default options apply: mode 0600 and a durable commit. Each early return below leaves the
  // target untouched.
  auto writer = AtomicFileWriter::open(path);
  if (!writer) {
    return fail(writer.error().stage == AtomicWriteError::Stage::create ? cannot_save : cannot_set_permissions);
  }
  const auto bytes = encode_with(state, snapshot_text);
  if (!bytes) return std::unexpected(bytes.error());  // the writer removes its temporary file
  if (!writer->write(*bytes)) return fail(cannot_write);
  if (!writer->commit()) return fail(cannot_commit);
  return {};
}

}  // namespace

std::expected<void, std::string> write_saved(const std::filesystem::path& path, const SavedState& state) {
  auto snapshot_text = validated_snapshot_text(state);
  if (!snapshot_text) return std::unexpected(std::move(snapshot_text.error()));
  return write_validated(path, state, *snapshot_text);
}

// The text is what reaches the disk; state.snapshot is not consulted, so the caller must keep the
// two in step. The remaining limits are still checked.
std::expected<void, std::string> write_saved(const std::filesystem::path& path, const SavedState& state,
                                             std::string_view checked_snapshot_text) {
  if (auto checked = check_limits(state); !checked) return std::unexpected(std::move(checked.error()));
  // The same limit the check puts on any snapshot text, applied to the text written.
  if (checked_snapshot_text.size() > max_snapshot_bytes) return fail(snapshot_too_large_message);
  return write_validated(path, state, checked_snapshot_text);
}

}  // namespace morvane::storage
