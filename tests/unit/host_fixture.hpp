#pragma once
// A host state on the in-memory shell and a clock that moves only when told, over a
// private temporary directory for the state file and the evidence.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bridge.hpp"
#include "defaults/default_snapshot.hpp"
#include "host/host_state.hpp"
#include "host/sync.hpp"
#include "model/report.hpp"
#include "platform/fake/fake_shell.hpp"

namespace morvane::host::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline DisplayInfo display(std::string id, std::string name, double x, double width, bool primary = false) {
  return DisplayInfo{std::move(id), std::move(name), x, 0, width, 1080, 1, primary};
}

// A report of a cleanly drawn poster.
inline SceneReport drawn(std::uint64_t generation) {
  SceneReport report;
  report.generation = generation;
  report.width = 1920;
  report.height = 1080;
  report.dpr = 1;
  report.phase = "active";
  report.clock_text = "09:30";
  report.seconds_of_day = 34200;
  report.rendered_at = "2026-12-14T09:30:00.000Z";
  return report;
}

inline SceneReport loading(std::uint64_t generation) {
  auto report = drawn(generation);
  report.phase = "loading";
  return report;
}

// A valid snapshot that differs from the sample by its first item's title and its revision.
inline json snapshot_with(std::string title, int revision) {
  auto snapshot = defaults::snapshot("en");
  snapshot["config"]["schedule"]["items"][0]["title"] = std::move(title);
  snapshot["config"]["revision"] = revision;
  return snapshot;
}

// The envelope a publication script carries.
inline json envelope_of(const std::string& script) {
  const auto begin = script.rfind("})(");
  if (begin == std::string::npos || !script.ends_with(");")) return nullptr;
  return json::parse(script.substr(begin + 3, script.size() - begin - 5));
}

class HostFixture : public ::testing::Test {
 protected:
  HostFixture() {
    std::string pattern = (fs::temp_directory_path() / "morvane-host-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    state_dir = root / "state";
    evidence_dir = root / "evidence";
  }
  ~HostFixture() override {
    std::error_code ignored;
    fs::permissions(state_dir, fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }

  fs::path state_file() const { return state_dir / "state-v1.json"; }

  HostState& load() {
    state = HostState::load(shell, clock, evidence_dir, state_file());
    return *state;
  }

  std::expected<void, std::string> sync() { return sync_windows(*state); }

  json status() {
    auto value = state->status();
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(json());
  }

  std::uint64_t generation() const {
    return state->with_inner([](const Inner& inner) { return inner.generation; });
  }

  // Display identity → window label, as the host knows them.
  std::map<std::string, std::string> labels() const {
    return state->with_inner([](const Inner& inner) {
      std::map<std::string, std::string> out;
      for (const auto& [id, entry] : inner.windows) out.emplace(id, entry.label);
      return out;
    });
  }

  // A clean report of `generation` from the page on display `id`, drawn at its size.
  SceneReport drawn_on(const std::string& id, std::uint64_t generation) const {
    auto report = drawn(generation);
    const auto display = entry(id).display;
    report.width = display.width;
    report.height = display.height;
    return report;
  }

  Entry entry(const std::string& id) const {
    return state->with_inner([&id](const Inner& inner) { return inner.windows.at(id); });
  }

  static commands::Arguments args(json values) { return commands::Arguments(std::move(values)); }

  FakeShell shell;
  FakeClock clock;
  fs::path root;
  fs::path state_dir;
  fs::path evidence_dir;
  std::unique_ptr<HostState> state;
};

}  // namespace morvane::host::testing
