// The saved state file: strict reading, the recovery after an interrupted delivery, the
// exact bytes written, the file mode, and crash safety under SIGKILL.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "defaults/default_snapshot.hpp"
#include "storage/atomic_file.hpp"
#include "storage/saved_state.hpp"

namespace morvane::storage {
namespace {

using testing_support::mode_of;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace fs = std::filesystem;
using nlohmann::json;

// The tests compare whole messages, so rewording one in the storage code fails here. This one is
// expected for text that cannot be taken apart into a record: bad JSON, or wrong, extra or
// repeated members.
constexpr std::string_view damaged = "客户端保存文件损坏，原文件已保留。请导入备份恢复。";
// Expected when the record has the right shape but its version or one of its limits is not
// accepted.
constexpr std::string_view unsupported = "客户端保存格式不受支持。";





// Counts by name prefix, directly inside the directory and not below it. The prefix has to follow
// the temporary names used by the atomic writer; if those change, the count drops to 0 and the
// tests that expect 0 pass without checking anything.
std::size_t temporary_files_in(const fs::path& directory) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".state-v1.json.")) ++count;
  }
  return count;
}

json sample_snapshot(std::string_view locale = "en") { return defaults::snapshot(locale); }

// Leaves out "pending", which is how the tests get a record without it. A json object keeps its
// keys sorted, so the dumped text starts with "connection" rather than "schemaVersion"; tests that
// read it back also show that the reader does not depend on key order.
json record_json(const json& snapshot) {
  return json{{"schemaVersion", 1}, {"snapshot", snapshot}, {"paused", false}, {"disabled", json::array()}, {"connection", nullptr}};
}

TEST(SavedState, MissingFileReadsAsTheEnglishDefaultAndWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  const auto state = read_saved(path);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->schema_version, 1u);
  EXPECT_EQ(state->snapshot, defaults::snapshot("en"));
  EXPECT_FALSE(state->paused);
  EXPECT_TRUE(state->disabled.empty());
  EXPECT_TRUE(state->connection.is_null());
  EXPECT_FALSE(state->pending);
  // Reading must not create the file as a side effect; the defaults exist in memory only.
  EXPECT_FALSE(fs::exists(path));
}

TEST(SavedState, SizeCapIs16MiBInclusive) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  std::string text = record_json(sample_snapshot()).dump();
  text.resize(max_state_file_bytes, ' ');  // trailing white space is still valid JSON
  write_bytes(path, text);
  EXPECT_TRUE(read_raw(path).has_value());
  // One byte over the cap, 16777217 in all. The text is still valid JSON, so only its size can be
  // the reason for the refusal.
  write_bytes(path, text + " ");
  EXPECT_EQ(read_raw(path).error(), "客户端保存文件过大，原文件已保留。");
  EXPECT_EQ(read_bytes(path).size(), max_state_file_bytes + 1);
}

TEST(SavedState, StrictReadingRefusesWhatIsNotTheRecord) {
  const std::string snapshot = sample_snapshot().dump();
  // Builds the record as text because a json object could not hold the same key twice. The members
  // must bring their own leading comma: ",\"paused\":false" gives
  // {"schemaVersion":1,"snapshot":{...},"paused":false}.
  const auto with = [&](std::string_view members) { return "{\"schemaVersion\":1,\"snapshot\":" + snapshot + std::string(members) + "}"; };
  struct Case {
    std::string name, text;
    std::string_view message;
  };
  // The version rows split on whether the number is an unsigned 32-bit integer. -1, 4294967296 and
  // 1.0 are not, so the record counts as damaged; 2 and 4294967295 are, so it is a readable but
  // unsupported format. Those two rows carry a null snapshot and still expect the version message,
  // so the version has to be reported ahead of the snapshot. A snapshot that fails its own check
  // passes that check's message through.
  const Case cases[] = {
      {"extra key", with(",\"paused\":false,\"disabled\":[],\"connection\":null,\"colour\":1"), damaged},
      {"no connection", with(",\"paused\":false,\"disabled\":[]"), damaged},
      {"duplicated key", with(",\"paused\":false,\"paused\":true,\"disabled\":[],\"connection\":null"), damaged},
      {"paused as text", with(",\"paused\":\"false\",\"disabled\":[],\"connection\":null"), damaged},
      {"pending as number", with(",\"paused\":false,\"disabled\":[],\"connection\":null,\"pending\":1"), damaged},
      {"disabled not an array", with(",\"paused\":false,\"disabled\":\"a\",\"connection\":null"), damaged},
      {"disabled entry a number", with(",\"paused\":false,\"disabled\":[1],\"connection\":null"), damaged},
      {"disabled entry repeated", with(",\"paused\":false,\"disabled\":[\"a\",\"a\"],\"connection\":null"), damaged},
      {"not JSON", "{\"schemaVersion\":1,", damaged},
      {"an array", "[]", damaged},
      {"schema version negative", R"({"schemaVersion":-1,"snapshot":null,"paused":false,"disabled":[],"connection":null})", damaged},
      {"schema version beyond 32 bits", R"({"schemaVersion":4294967296,"snapshot":null,"paused":false,"disabled":[],"connection":null})", damaged},
      {"schema version with a fraction", R"({"schemaVersion":1.0,"snapshot":null,"paused":false,"disabled":[],"connection":null})", damaged},
      {"schema version 2", R"({"schemaVersion":2,"snapshot":null,"paused":false,"disabled":[],"connection":null})", unsupported},
      {"schema version at the 32-bit edge", R"({"schemaVersion":4294967295,"snapshot":null,"paused":false,"disabled":[],"connection":null})", unsupported},
      {"snapshot that fails the native check", R"({"schemaVersion":1,"snapshot":{"format":"x"},"paused":false,"disabled":[],"connection":null})", "Unsupported snapshot schema"},
  };
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    const auto result = read_raw(path);
    // Stops the test here because error() may not be called on a result that holds a value; the
    // comparisons below only record a failure and let the next case run.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(read_bytes(path), c.text) << c.name;  // the file stays as it was
  }
}

TEST(SavedState, ValidateBoundsDisabledDisplaysAndConnectionSize) {
  SavedState state = default_saved_state();
  // 32 names, plus one of 512 bytes, minus "display-0" leaves 32, so the count and the name length
  // are both tested at their upper limit in one valid record.
  for (int i = 0; i < 32; ++i) state.disabled.insert("display-" + std::to_string(i));
  state.disabled.insert(std::string(512, 'd'));
  state.disabled.erase("display-0");
  EXPECT_TRUE(validate(state).has_value());
  // The 33rd name; nothing else about the record has changed.
  state.disabled.insert("one-too-many");
  EXPECT_EQ(validate(state).error(), unsupported);

  // Replaces the whole set, so the count is 1 and only the name length, one past 512, can be
  // refused.
  state.disabled = {std::string(513, 'd')};
  EXPECT_EQ(validate(state).error(), unsupported);

  state.disabled.clear();
  // The limit applies to the JSON text, which adds two quotes: 65534 letters make 65536 bytes, and
  // the next case with 65535 letters makes 65537.
  state.connection = std::string(65536 - 2, 'c');  // its JSON text is exactly 65536 bytes
  EXPECT_TRUE(validate(state).has_value());
  state.connection = std::string(65536 - 1, 'c');
  EXPECT_EQ(validate(state).error(), unsupported);

  // Puts the connection back within its limit, so that the version is the only thing left to
  // refuse.
  state.connection = nullptr;
  state.schema_version = 2;
  EXPECT_EQ(validate(state).error(), unsupported);
}

TEST(SavedState, PendingIsOptionalAndFalseWhenAbsent) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  write_bytes(path, record_json(sample_snapshot()).dump());
  const auto state = read_saved(path);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_FALSE(state->pending);
}

TEST(SavedState, WritesCompactRecordWithKeysInRecordOrderAndNestedKeysAscending) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  SavedState state = default_saved_state();
  state.paused = true;
  // The expected order is by byte value: 'M' (0x4D) sorts before 'm' (0x6D), and the two-byte
  // letter starting with 0xC3 comes after 'a' and 'b'. A locale-aware sort would give other bytes.
  state.disabled = {"mac-b", "mac-a", "Mac-z", "mac-\xC3\xA9"};
  state.connection = json::parse(R"({"zeta":1,"alpha":{"y":[1,{"b":2,"a":1}],"x":null}})");
  state.pending = true;
  ASSERT_TRUE(write_saved(path, state).has_value());
  const std::string text = read_bytes(path);
  // The outer keys keep the record's order, with "schemaVersion" first, while inside the snapshot
  // "appVersion" comes first alphabetically. The version number comes from the default snapshot,
  // so changing it there means changing it here.
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"snapshot":{"appVersion":"0.2.14","assets":[{"byteLength":)")) << text.substr(0, 120);
  // The accented letter sits in an ordinary literal between two raw ones, because a raw string
  // would keep \xC3 as four characters.
  EXPECT_TRUE(text.ends_with(R"(,"paused":true,"disabled":["Mac-z","mac-a","mac-b","mac-)"
                             "\xC3\xA9"
                             R"("],"connection":{"alpha":{"x":null,"y":[1,{"a":1,"b":2}]},"zeta":1},"pending":true})"))
      << text.substr(text.size() - 200);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The file holds exactly what encode() returns, with no newline or other framing added by the
  // writer.
  EXPECT_EQ(text, *encode(state));
  // read_saved would not do here: the record is pending and has no recovery copy beside it, which
  // that function reports as an error.
  const auto back = read_raw(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, state);
}

TEST(SavedState, EveryWriteLeavesMode0600AndNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "nested" / "deeper" / "state-v1.json";  // missing parents are created
  ASSERT_TRUE(write_saved(path, default_saved_state()).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // The mode has to be set by the write itself. Taking it over from the file being replaced would
  // leave 0644 here and 0777 in the next round.
  ASSERT_TRUE(write_saved(path, default_saved_state()).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  ::chmod(path.c_str(), 0777);
  SavedState paused = default_saved_state();
  paused.paused = true;
  ASSERT_TRUE(write_saved(path, paused).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(temporary_files_in(path.parent_path()), 0u);
}

TEST(SavedState, FailedWritesLeaveTheFileAsItWas) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  ASSERT_TRUE(write_saved(path, default_saved_state()).has_value());
  const std::string before = read_bytes(path);

  SavedState bad = default_saved_state();
  // A day has 24 * 60 = 1440 minutes, so 1441 lies just past its end. The snapshot check has to
  // refuse it before the existing file is touched.
  bad.snapshot["config"]["schedule"]["items"][0]["endMinute"] = 1441;
  EXPECT_EQ(write_saved(path, bad).error(), "Invalid task bounds or duplicate ID");
  EXPECT_EQ(read_bytes(path), before);

  // A bare file name has no directory part in which to put the temporary file.
  EXPECT_EQ(write_saved("state-v1.json", default_saved_state()).error(), "无效的保存目录。");

  // A regular file stands where a directory is needed, so the parent directory cannot be created.
  write_bytes(dir.path() / "plain-file", "x");
  EXPECT_EQ(write_saved(dir.path() / "plain-file" / "state-v1.json", default_saved_state()).error(), "无法创建客户端保存目录。");

  // The commit fails when the target is a directory; the temporary file must go.
  const auto occupied = dir.path() / "occupied" / "state-v1.json";
  // Creates the target itself as a directory with something in it, so renaming a file over it
  // fails after the temporary file has been written. This reaches the last step of a write, which
  // the failures above do not.
  fs::create_directories(occupied / "inside");
  EXPECT_EQ(write_saved(occupied, default_saved_state()).error(), "无法原子保存配置，原版本已保留。");
  EXPECT_EQ(temporary_files_in(occupied.parent_path()), 0u);
  EXPECT_TRUE(fs::is_directory(occupied));
}

TEST(SavedState, WriteOfACheckedTextKeepsTheRecordChecksAndTheBytes) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  SavedState state = default_saved_state();
  state.paused = true;
  // This form of write_saved takes the snapshot already turned into text. It has to be dumped the
  // same way as encode() does it, or the file would differ from the bytes expected below.
  const std::string text = state.snapshot.dump();
  ASSERT_TRUE(write_saved(path, state, text).has_value());
  EXPECT_EQ(read_bytes(path), *encode(state));

  SavedState too_many = state;
  // Names "mac-0" to "mac-32" make 33, one more than the 32 allowed, so the record's limits still
  // apply when the snapshot text is supplied.
  for (int i = 0; i < 33; ++i) too_many.disabled.insert("mac-" + std::to_string(i));
  struct Case {
    const char* what;
    SavedState record;
    std::string snapshot_text;
    std::string_view message;
  };
  // The second text is 15728641 blanks, which is no snapshot at all, yet the expected message is
  // about size. The supplied text is therefore measured even though its content is not reported as
  // wrong.
  const std::vector<Case> cases = {
      {"33 displays", too_many, text, "客户端保存格式不受支持。"},
      {"text past 15 MiB", state, std::string(15 * 1024 * 1024 + 1, ' '), "Snapshot exceeds 15 MiB"},
  };
  for (const auto& c : cases) {
    const auto written = write_saved(path, c.record, c.snapshot_text);
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error(), c.message) << c.what;
    // After a refusal the file still holds the record from the successful write at the top.
    EXPECT_EQ(read_bytes(path), *encode(state)) << c.what;
  }
}

TEST(SavedState, RecoveryPathReplacesTheExtension) {
  EXPECT_EQ(recovery_path("/s/state-v1.json"), fs::path("/s/state-v1.previous.json"));
  EXPECT_EQ(recovery_path("/s/state"), fs::path("/s/state.previous.json"));
  // Only the last extension goes: ".txt" is dropped and ".v1" stays as part of the name.
  EXPECT_EQ(recovery_path("/s/state.v1.txt"), fs::path("/s/state.v1.previous.json"));
}

// Sets up a state file and the recovery copy beside it. The paths are initialised from the
// temporary directory, so that member must stay declared first, and the copy's name must match
// what recovery_path gives for the current file.
class Recovery : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path current = dir.path() / "state-v1.json";
  fs::path previous = dir.path() / "state-v1.previous.json";

  // Differs from new_state in the pause flag, the displays and the connection, so a merged record
  // shows which file each value came from.
  SavedState old_state() const {
    SavedState state = default_saved_state();
    state.snapshot = sample_snapshot("zh-CN");
    state.paused = true;
    state.disabled = {"old-display"};
    state.connection = {{"old", true}};
    return state;
  }
  // The braces build an object because each inner pair starts with a string; {"d-1"} has a single
  // element and becomes an array. The pending flag is what makes read_saved look for the recovery
  // copy.
  SavedState new_state() const {
    SavedState state = default_saved_state();
    state.paused = false;
    state.disabled = {"new-display"};
    state.connection = {{"new", true}, {"history", {"d-1"}}};
    state.pending = true;
    return state;
  }
};

TEST_F(Recovery, InterruptedDeliveryRestoresSnapshotAndPauseButKeepsConnectionAndDisplays) {
  ASSERT_TRUE(write_saved(previous, old_state()).has_value());
  ASSERT_TRUE(write_saved(current, new_state()).has_value());
  const std::string current_bytes = read_bytes(current);
  const std::string previous_bytes = read_bytes(previous);

  const auto merged = read_saved(current);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // The snapshot and the pause flag come from the copy, here paused = true against false in the
  // current file. The displays and the connection stay as in the current file, and the merged
  // record is no longer pending.
  EXPECT_EQ(merged->snapshot, old_state().snapshot);
  EXPECT_TRUE(merged->paused);
  EXPECT_EQ(merged->disabled, new_state().disabled);
  EXPECT_EQ(merged->connection, new_state().connection);
  EXPECT_FALSE(merged->pending);
  // Reading changes neither file.
  EXPECT_EQ(read_bytes(current), current_bytes);
  EXPECT_EQ(read_bytes(previous), previous_bytes);
  // read_raw does no recovery.
  EXPECT_TRUE(read_raw(current)->pending);
}

TEST_F(Recovery, MissingUnconfirmedOrDamagedCopyIsAnError) {
  ASSERT_TRUE(write_saved(current, new_state()).has_value());
  EXPECT_EQ(read_saved(current).error(), "上次应用未完成且恢复副本缺失，原文件已保留。");

  ASSERT_TRUE(write_saved(previous, new_state()).has_value());  // says "pending" itself
  EXPECT_EQ(read_saved(current).error(), "恢复副本尚未确认，原文件已保留。");

  // The copy is read as strictly as the state file, and its damage is reported with the same
  // message.
  write_bytes(previous, "{");
  EXPECT_EQ(read_saved(current).error(), damaged);

  // A dangling link is no recovery copy.
  fs::remove(previous);
  // The damaged copy had to be removed first, since creating a link fails when the name is taken.
  fs::create_symlink(dir.path() / "nowhere.json", previous);
  EXPECT_EQ(read_saved(current).error(), "上次应用未完成且恢复副本缺失，原文件已保留。");
}

TEST_F(Recovery, CopyIsIgnoredWhenNothingIsPending) {
  SavedState settled = new_state();
  settled.pending = false;
  ASSERT_TRUE(write_saved(current, settled).has_value());
  // If the copy were parsed at all, this text would turn the result into an error.
  write_bytes(previous, "not even JSON");
  const auto state = read_saved(current);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, settled);
}

TEST(SavedState, UnreadablePathsGiveTheReadMessage) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  fs::create_directory(path);
  EXPECT_EQ(read_raw(path).error(), "无法读取客户端保存文件。");
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // must not hang the reader
  EXPECT_EQ(read_raw(path).error(), "无法读取客户端保存文件。");
}

// A child process keeps replacing the file; it is killed at random moments. After every
// kill the file must hold one of the two complete records, never a mixture or nothing.
TEST(SavedStateCrashSafety, SigkillDuringWritesLeavesACompleteRecord) {
  TempDir dir;
  const auto path = dir.path() / "state-v1.json";
  // Two records of the same size, so a kill is as likely to land in one write as in
  // the other; a megabyte each keeps every write long enough to be cut off.
  SavedState first = default_saved_state();
  first.snapshot["padding"] = std::string(1024 * 1024, 'a');
  // The records differ in padding, pause flag and connection, so a file put together from parts of
  // both equals neither.
  SavedState second = first;
  second.snapshot["padding"] = std::string(1024 * 1024, 'b');
  second.paused = true;
  second.connection = {{"marker", "second"}};
  // A complete record is in place before the first child starts, so even a kill that comes before
  // any child has finished a write must find one.
  ASSERT_TRUE(write_saved(path, first).has_value());

  constexpr int kills = 200;
  // The fixed seed repeats the same delays on each run; where a kill lands still depends on
  // scheduling.
  std::mt19937 random(2026);
  int saw_first = 0, saw_second = 0;
  for (int i = 0; i < kills; ++i) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // The child never leaves this loop except through _exit or the kill, so it cannot return
      // into the test framework. Even rounds begin with the first record and odd rounds with the
      // second.
      for (bool flip = (i % 2) != 0;; flip = !flip) {
        if (!write_saved(path, flip ? second : first)) ::_exit(3);
        if (::write(progress[1], "w", 1) != 1) ::_exit(4);  // one byte per complete write
      }
    }
    ::close(progress[1]);
    // The kill lands a random moment after the child's first or second write began,
    // however slow the machine is today: wait until the writes before it have completed.
    const auto completed_before = random() % 2;
    // Starts true because with no write to wait for the loop does not run.
    bool progressed = true;
    for (unsigned done = 0; done < completed_before && progressed; ++done) {
      pollfd ready{progress[0], POLLIN, 0};
      char byte;
      // poll also returns 1 when the child has died and closed the pipe; read then gives 0, so
      // both results are needed to count a write as complete.
      progressed = ::poll(&ready, 1, 30000) == 1 && ::read(progress[0], &byte, 1) == 1;
    }
    // Most of a write is checking and encoding the record; on every other kill wait until
    // the bytes are going to disk, so that many kills cut a file off half-written.
    if (i % 2 == 0) {
      // Files left by earlier kills stay in the directory until the end of the test, so the wait
      // looks for a change in the count, not for a count above zero. After 30 seconds the kill
      // goes ahead anyway.
      const auto left_before = temporary_files_in(dir.path());
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (temporary_files_in(dir.path()) == left_before && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    } else {
      // Up to 20 ms instead of 2 ms, to spread the odd rounds over checking, encoding and writing.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    // Checked only after the child has been killed and reaped, so a failing assertion leaves no
    // process behind that still writes. Reaping also means the file can no longer change when it
    // is read below.
    ASSERT_TRUE(progressed) << "the writer completed no write within 30 s at kill " << i;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself at kill " << i;

    const auto state = read_raw(path);
    ASSERT_TRUE(state.has_value()) << "kill " << i << ": " << state.error();
    if (*state == first) {
      ++saw_first;
    } else if (*state == second) {
      ++saw_second;
    } else {
      FAIL() << "kill " << i << " left a record that was never written";
    }
  }
  // SIGKILL gives the child no chance to clean up, so each write cut off before its rename leaves
  // its temporary file here.
  const std::size_t interrupted = temporary_files_in(dir.path());
  std::printf("crash safety: %d kills, %d complete records (%d first, %d second); %zu writes were cut off mid-way\n",
              kills, saw_first + saw_second, saw_first, saw_second, interrupted);
  EXPECT_EQ(saw_first + saw_second, kills);
  EXPECT_GT(saw_first, 0);
  EXPECT_GT(saw_second, 0);
  EXPECT_GT(interrupted, 0u) << "no kill landed inside a write; the test proved nothing";

  // What the next start clears: every cut-off write's file, and nothing else.
  const std::string_view program_files[] = {state_file_name};
  // The returned number has to equal the leftovers counted above, which also ties state_file_name
  // to the prefix used in counting. The single entry left afterwards is the state file.
  EXPECT_EQ(remove_stale_temporaries(dir.path(), program_files, ::geteuid()), interrupted);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(read_raw(path).has_value());
}

}  // namespace
}  // namespace morvane::storage
