#pragma once
// "current.json": the desktop status as the program last saw it, for inspection from
// outside. Written by the maintenance loop only, never read back.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::host {

inline constexpr std::string_view evidence_file_name = "current.json";

// Two-space indentation, keys ascending, no trailing line break.
std::string evidence_text(const nlohmann::json& status);

// Replaces "current.json" in `directory` (created when missing) through a fresh temporary
// file beside it, so a reader sees the old file or the new one, never a part.
std::expected<void, std::string> save_evidence(const std::filesystem::path& directory, const nlohmann::json& status);

}  // namespace morvane::host
