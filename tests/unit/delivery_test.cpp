// The delivery transaction on the fake shell with a clock that moves only when told:
// begin, finish and abort in every order, every check of a begin and of a finish, the
// 60-second staleness through the guard and the window pass, the processed history, an
// abort whose write fails, and a restart in the middle of a delivery.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "commands/host_commands.hpp"
#include "commands/transaction_commands.hpp"
#include "delivery_fixture.hpp"
#include "platform/core/on_ui.hpp"

namespace morvane::host::testing {
namespace {

using namespace std::string_literals;
namespace tx = transaction;

// The text a blocked state file must produce. The tests compare it with the error of a begin,
// finish, abort and record save, and with the issue and the last status error left by a failed
// abort, so those paths all have to pass it on unaltered.
constexpr std::string_view atomic_save_failed = "无法原子保存配置，原版本已保留。";

class DeliveryTest : public DeliveryFixture {
 protected:
  // Each test starts from the fixture's default record. A test that needs another one calls start
  // again with that record, which replaces this first state.
  void SetUp() override { start(); }

  // Makes every later write of the state file fail: a directory that holds a file
  // cannot be renamed over, not even by root. Returns the path the real file went to.
  fs::path block_state_file() {
    // The real file has to leave first, because the directory takes over its exact path. Until the
    // block is lifted, that path cannot be read as a state either, so the tests look at the stored
    // file only after unblocking.
    const auto aside = root / "state-aside.json";
    fs::rename(state_file(), aside);
    fs::create_directories(state_file() / "occupied");
    return aside;
  }
  // The directory is not empty, so it is removed with its contents before the rename needs the
  // path. What comes back is the file as it stood when the block began: a delivery begun before
  // the block is still marked pending in it.
  void unblock_state_file(const fs::path& aside) {
    fs::remove_all(state_file());
    fs::rename(aside, state_file());
  }

  // Returns the list by value, so a result kept in a variable does not grow with later
  // publications and can serve as the count before a step. The label has to be that of an existing
  // window.
  std::vector<std::string> scripts(const std::string& label) { return shell.windows().at(label).scripts; }
};

// --- begin, finish, abort ------------------------------------------------------------

TEST_F(DeliveryTest, BeginKeepsTheStateBeforeAsideAndFinishSettlesTheNewOne) {
  const auto before = state->saved();
  ASSERT_TRUE(begin(1));
  // The state starts at generation 1 and a begin publishes under the next number, here 2. The
  // envelopes, the page reports and the finish are all matched against it.
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(delivery_open());
  EXPECT_TRUE(pending_in_memory());
  // The recovery copy holds the whole state before; the file the new one with "pending".
  EXPECT_EQ(storage::read_raw(storage::recovery_path(state_file())).value(), before);
  EXPECT_EQ(state_file().parent_path() / "state-v1.previous.json", storage::recovery_path(state_file()));
  EXPECT_TRUE(file().pending);
  EXPECT_EQ(file().snapshot, delivered_snapshot(1));
  // The record remembers the delivery from the start.
  const auto record = state->connection_record();
  // The identity, revision and digest are recorded at the begin, while the receipt stays empty
  // until the finish. A restart in between therefore still knows which delivery was under way.
  EXPECT_EQ(record["lastId"], delivery_id(1));
  EXPECT_EQ(record["lastRevision"], 1);
  EXPECT_EQ(record["lastDigest"], digest_of(1));
  EXPECT_EQ(record["lastReceipt"], "");
  // The expiry can be compared exactly because the clock has not moved since the descriptor was
  // made: it lies 600,000 ms after the present reading.
  EXPECT_EQ(record["processed"], (json{{{"id", delivery_id(1)}, {"expiresAt", now_ms() + 600'000}}}));
  // The pages were handed the delivered snapshot; while pending, the control page sees the
  // snapshot it would roll back to.
  EXPECT_EQ(envelope_of(scripts("wallpaper-1").back()), snapshot_envelope(delivered_snapshot(1), 2));
  EXPECT_EQ(snapshot_current(*state).value(), before.snapshot);

  // Both pages have to report that they drew generation 2 before the finish. It checks the
  // displays, and without these reports a receipt that says "applied" would be refused as
  // unconfirmed.
  draw();
  ASSERT_TRUE(finish(1));
  EXPECT_FALSE(delivery_open());
  EXPECT_FALSE(pending_in_memory());
  EXPECT_FALSE(file().pending);
  EXPECT_EQ(file().snapshot, delivered_snapshot(1));
  EXPECT_EQ(file().connection["lastReceipt"], receipt_for(payload_for(1, 1)));
  EXPECT_EQ(generation(), 2u);  // nothing is republished
  // During the delivery this same call returned the snapshot before. Clearing the pending mark is
  // what turns it over to the delivered one.
  EXPECT_EQ(snapshot_current(*state).value(), delivered_snapshot(1));
}

// The begin has two forms because a second begin cannot take the ordinary route while a delivery
// is open: it would wait for that delivery instead of returning the refusal the table wants to
// see.
enum class Step { begin, begin_while_open, finish, abort };

struct Action {
  Step step;
  // The number picks the delivery's id and, for a begin, also its snapshot and descriptor, so
  // {abort, 2} after {begin, 1} names a delivery that is not open.
  int n;
  // Empty when the step has to succeed, otherwise the exact refusal. A refused step does not end
  // the sequence, and the steps after it show that the open delivery survived.
  std::optional<std::string_view> error;
};

struct OrderCase {
  std::string_view name;
  std::vector<Action> actions;
  int shown;  // revision on the desktop at the end; 0 for the sample
  // Counted from 1: a begin that is accepted adds one, an abort that rolls back adds one, and a
  // finish, a refusal or an abort with nothing open adds none. Begin, abort, begin, finish thus
  // gives 1 + 1 + 1 + 0 + 1 = 4.
  std::uint64_t generation;
};

TEST_F(DeliveryTest, BeginFinishAndAbortInEveryOrder) {
  // Both the shown snapshot and the file are kept from before the first case, since later cases
  // overwrite them. The snapshot is what every case with `shown` 0 has to end on.
  const auto sample = shown_snapshot();
  const auto initial_file = fs::path(root / "initial.json");
  fs::copy_file(state_file(), initial_file);
  using enum Step;
  const OrderCase cases[] = {
      {"finish with nothing open", {{finish, 1, tx::interrupted_message}}, 0, 1},
      {"abort with nothing open", {{abort, 1, {}}}, 0, 1},
      {"begin finish", {{begin, 1, {}}, {finish, 1, {}}}, 1, 2},
      {"begin abort", {{begin, 1, {}}, {abort, 1, {}}}, 0, 3},
      {"begin finish abort", {{begin, 1, {}}, {finish, 1, {}}, {abort, 1, {}}}, 1, 2},
      {"begin abort finish", {{begin, 1, {}}, {abort, 1, {}}, {finish, 1, tx::interrupted_message}}, 0, 3},
      {"begin finish finish", {{begin, 1, {}}, {finish, 1, {}}, {finish, 1, tx::interrupted_message}}, 1, 2},
      {"begin abort abort", {{begin, 1, {}}, {abort, 1, {}}, {abort, 1, {}}}, 0, 3},
      {"abort of another delivery", {{begin, 1, {}}, {abort, 2, tx::other_delivery_message}, {finish, 1, {}}}, 1, 2},
      {"finish of another delivery", {{begin, 1, {}}, {finish, 2, tx::receipt_mismatch_message}, {abort, 1, {}}}, 0, 3},
      {"begin while one is open", {{begin, 1, {}}, {begin_while_open, 2, tx::delivery_open_message}, {finish, 1, {}}}, 1, 2},
      {"two deliveries", {{begin, 1, {}}, {finish, 1, {}}, {begin, 2, {}}, {finish, 2, {}}}, 2, 3},
      {"aborted then another", {{begin, 1, {}}, {abort, 1, {}}, {begin, 2, {}}, {finish, 2, {}}}, 2, 4},
      {"finished then aborted later", {{begin, 1, {}}, {finish, 1, {}}, {begin, 2, {}}, {abort, 2, {}}}, 1, 4},
      {"same id after a finish", {{begin, 1, {}}, {finish, 1, {}}, {begin, 1, tx::already_processed_message}}, 1, 2},
      {"same id after an abort", {{begin, 1, {}}, {abort, 1, {}}, {begin, 1, tx::already_processed_message}}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets the initial file back and then a fresh load, so neither the processed history
    // nor the generation of the case before carries over. Without this the second case that begins
    // delivery 1 would be refused as already processed.
    fs::copy_file(initial_file, state_file(), fs::copy_options::overwrite_existing);
    load();
    ASSERT_TRUE(sync());
    // Only labels the failing step in the message and has nothing to do with snapshot revisions.
    // The first action of a case reads as step 11.
    int revision = 10;
    for (const auto& action : c.actions) {
      std::expected<void, std::string> outcome;
      switch (action.step) {
        // The qualification is needed: `using enum Step` puts begin, finish and abort into this
        // block, where they hide the fixture's methods of the same names.
        case begin: outcome = DeliveryFixture::begin(action.n); break;
        case begin_while_open: {
          // Takes the mutation lock and commits directly, past the guard. The guard would wait
          // until delivery 1 ends or turns stale, and with a clock that nobody moves here the call
          // would not return.
          auto lock = state->lock_mutation();
          outcome = state->commit_snapshot(lock, delivered_snapshot(action.n), false, descriptor(action.n, action.n));
          break;
        }
        case finish:
          // Drawing before every finish, even one with nothing open, makes sure that a refusal
          // comes from the order of the steps and not from pages that have not reported yet.
          draw();
          outcome = DeliveryFixture::finish(action.n);
          break;
        case abort: outcome = DeliveryFixture::abort(action.n); break;
      }
      ++revision;
      if (action.error) {
        ASSERT_FALSE(outcome) << "step " << revision;
        EXPECT_EQ(outcome.error(), *action.error);
      } else {
        ASSERT_TRUE(outcome) << outcome.error();
      }
    }
    const auto expected = c.shown == 0 ? sample : delivered_snapshot(c.shown);
    EXPECT_EQ(shown_snapshot(), expected);
    EXPECT_EQ(generation(), c.generation);
    // Every sequence above ends with no delivery open, and the file agrees with memory.
    EXPECT_FALSE(delivery_open());
    EXPECT_FALSE(file().pending);
    EXPECT_EQ(file().snapshot, expected);
    // Compares the whole stored state, read the way a start reads it, with memory. This catches a
    // field that a begin, finish or abort changed in only one of the two places.
    EXPECT_EQ(storage::read_saved(state_file()).value(), state->saved());
  }
}

// --- the checks of a begin -----------------------------------------------------------

struct BeginCase {
  std::string_view name;
  // Gets a valid descriptor to spoil and the clock's present reading, so the cases on the edge of
  // the expiry can be exact to the millisecond.
  std::function<void(json& descriptor, std::uint64_t now)> change;
  std::optional<std::string_view> error;  // nothing: the delivery begins
};

TEST_F(DeliveryTest, BeginChecksTheDescriptorInOrder) {
  // The cases pin the order as well as the checks. A missing id is named before a missing digest,
  // and a missing expiry before a wrong connection. The expiry must lie after now and at most
  // 630,000 ms ahead: now + 1 and now + 630,000 begin, now and now + 630,001 do not. The digest
  // needs 64 hexadecimal digits in either case, and the id may be a UUID in braces.
  const BeginCase cases[] = {
      {"as the page sends it", [](json&, std::uint64_t) {}, {}},
      {"no id", [](json& d, std::uint64_t) { d.erase("id"); }, tx::missing_id_message},
      {"id not text", [](json& d, std::uint64_t) { d["id"] = 5; }, tx::missing_id_message},
      {"no digest and no id", [](json& d, std::uint64_t) { d.erase("digest"), d.erase("id"); }, tx::missing_id_message},
      {"no digest", [](json& d, std::uint64_t) { d.erase("digest"); }, tx::missing_digest_message},
      {"digest not text", [](json& d, std::uint64_t) { d["digest"] = nullptr; }, tx::missing_digest_message},
      {"no expiry", [](json& d, std::uint64_t) { d.erase("expiresAt"); }, tx::missing_expiry_message},
      {"negative expiry", [](json& d, std::uint64_t) { d["expiresAt"] = -1; }, tx::missing_expiry_message},
      {"fractional expiry", [](json& d, std::uint64_t now) { d["expiresAt"] = static_cast<double>(now) + 0.5; },
       tx::missing_expiry_message},
      {"expiry as text", [](json& d, std::uint64_t now) { d["expiresAt"] = std::to_string(now + 1000); },
       tx::missing_expiry_message},
      {"missing expiry wins over a bad connection",
       [](json& d, std::uint64_t) { d.erase("expiresAt"), d["connectionId"] = "other"; }, tx::missing_expiry_message},
      {"another connection", [](json& d, std::uint64_t) { d["connectionId"] = "c0ffee00-0000-4000-8000-0000000000c2"; },
       tx::inconsistent_delivery_message},
      {"no connection id", [](json& d, std::uint64_t) { d.erase("connectionId"); }, tx::inconsistent_delivery_message},
      {"revision of another snapshot", [](json& d, std::uint64_t) { d["revision"] = 99; },
       tx::inconsistent_delivery_message},
      {"id not a UUID", [](json& d, std::uint64_t) { d["id"] = "delivery-1"; }, tx::inconsistent_delivery_message},
      {"id as a braced UUID", [](json& d, std::uint64_t) { d["id"] = "{00000000-0000-4000-8000-0000000000b1}"; }, {}},
      {"upper-case digest", [](json& d, std::uint64_t) { d["digest"] = std::string(64, 'F'); }, {}},
      {"63-digit digest", [](json& d, std::uint64_t) { d["digest"] = std::string(63, 'a'); },
       tx::inconsistent_delivery_message},
      {"65-digit digest", [](json& d, std::uint64_t) { d["digest"] = std::string(65, 'a'); },
       tx::inconsistent_delivery_message},
      {"digest not hexadecimal", [](json& d, std::uint64_t) { d["digest"] = std::string(63, 'a') + "g"; },
       tx::inconsistent_delivery_message},
      {"expired a millisecond ago", [](json& d, std::uint64_t now) { d["expiresAt"] = now - 1; },
       tx::inconsistent_delivery_message},
      {"expiring now", [](json& d, std::uint64_t now) { d["expiresAt"] = now; }, tx::inconsistent_delivery_message},
      {"expiring in a millisecond", [](json& d, std::uint64_t now) { d["expiresAt"] = now + 1; }, {}},
      {"expiring in exactly 630,000 ms", [](json& d, std::uint64_t now) { d["expiresAt"] = now + 630'000; }, {}},
      {"expiring in 630,001 ms", [](json& d, std::uint64_t now) { d["expiresAt"] = now + 630'001; },
       tx::inconsistent_delivery_message},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses a new number, the first being 101. An accepted delivery stays in the
    // processed history even after its abort, so a repeated id would be refused for that reason
    // and hide the check under test.
    ++n;
    auto d = descriptor(n, n);
    c.change(d, now_ms());
    // Memory, file and generation are all captured, because a refused begin has to leave each of
    // them untouched and not merely return an error.
    const auto before = state->saved();
    const auto file_before = file();
    const auto generation_before = generation();
    auto outcome = state->update_snapshot(delivered_snapshot(n), false, d);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
      EXPECT_EQ(state->saved(), before);
      EXPECT_EQ(file(), file_before);
      EXPECT_EQ(generation(), generation_before);
      EXPECT_FALSE(delivery_open());
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_TRUE(delivery_open());
      EXPECT_EQ(state->connection_record()["lastDigest"], d["digest"]);
      // The abort takes the id from the descriptor, since the case may have replaced the one made
      // from n. It also has to happen here: the next case could not begin while this delivery is
      // open.
      ASSERT_TRUE(state->abort_delivery(d["id"].get<std::string>()));
    }
  }
}

TEST_F(DeliveryTest, BeginNeedsAStoredConnection) {
  auto unpaired = paired_record();
  // With no stored connection there is nothing for the descriptor's connection id to match. The
  // begin answers with the same message as for a delivery from another connection.
  unpaired["connection"] = nullptr;
  start(unpaired);
  auto outcome = begin(1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), tx::inconsistent_delivery_message);
}

TEST_F(DeliveryTest, FailedStateWriteAtBeginLeavesMemoryAsItWas) {
  const auto before = state->saved();
  // Only the state file is blocked, so the begin gets past writing the recovery copy and fails at
  // its second write. That is the latest point at which it can still leave memory and generation
  // as they were.
  const auto aside = block_state_file();
  auto outcome = begin(1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), atomic_save_failed);
  EXPECT_EQ(state->saved(), before);
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE(delivery_open());
  // Only the recovery copy was written.
  EXPECT_EQ(storage::read_raw(storage::recovery_path(state_file())).value(), before);
  unblock_state_file(aside);
  ASSERT_TRUE(begin(1));  // nothing of the failed begin was remembered
}

TEST_F(DeliveryTest, AtMost512UnexpiredDeliveriesAreRemembered) {
  auto record = paired_record();
  const auto soon = now_ms() + 1000;
  const auto later = now_ms() + 500'000;
  for (int i = 0; i < 100; ++i) record["processed"].push_back({{"id", fmt::format("soon-{}", i)}, {"expiresAt", soon}});
  for (int i = 0; i < 411; ++i) record["processed"].push_back({{"id", fmt::format("later-{}", i)}, {"expiresAt", later}});
  // An expiry equal to the present reading already counts as expired. The record therefore holds
  // 512 entries, of which 100 + 411 = 511 still count towards the limit.
  record["processed"].push_back({{"id", "expired"}, {"expiresAt", now_ms()}});
  start(record);

  // 511 unexpired: one more fits, and the expired entry is pruned on the way.
  ASSERT_TRUE(begin(1));
  EXPECT_EQ(processed_ids().size(), 512u);
  EXPECT_EQ(std::ranges::count(processed_ids(), json("expired")), 0);
  // Ends the delivery but not its entry, so the history stays at 512 and the next begin meets the
  // limit rather than an open delivery.
  ASSERT_TRUE(abort(1));

  // 512 unexpired: refused.
  auto refused = begin(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tx::too_frequent_message);

  // Once the first hundred expire, they are pruned at the next begin.
  clock.advance(1s);
  // One second on, the expiry of the hundred "soon" entries equals the clock and they go: 512 -
  // 100 = 412, plus delivery 3 makes 413. The count also shows that the refused delivery 2 left no
  // entry behind.
  ASSERT_TRUE(begin(3));
  EXPECT_EQ(processed_ids().size(), 413u);
  EXPECT_EQ(processed_ids().back(), delivery_id(3));
}

// --- the checks of a finish ----------------------------------------------------------

struct Attempt {
  // Everything a finish is given, as copies that a case can alter one at a time. The id,
  // generation, record and status go into the call; the payload gets there only inside the
  // receipt.
  std::string id;
  std::uint64_t generation;
  json record;
  // Signed after the case has changed it, so an altered payload still arrives in a well-formed
  // receipt and has to be caught by its values.
  json payload;
  // Passed in directly, so a case can describe displays that are not ready, switched off or paused
  // without bringing the fake windows into that state.
  json status;
  // A JSON null held here is not the same as no value: null goes into the record as the receipt
  // itself, while an empty optional means that one is signed.
  std::optional<json> receipt;  // instead of the one signed over `payload`
};

struct FinishCase {
  std::string_view name;
  std::function<void(Attempt&)> change;
  std::optional<std::string_view> error;
};

// Lengthens a valid receipt to exactly `total` bytes. The letters join its last part and belong to
// the base64url alphabet, so the three-part form and the payload stay intact and only the length
// is tested. `total` must not be smaller than the receipt, or the unsigned subtraction wraps.
json long_receipt(const json& payload, std::size_t total) {
  auto text = receipt_for(payload);
  text += std::string(total - text.size(), 'A');
  return text;
}

// The cases run from the record against the open delivery, through the receipt's presence, size,
// form, encoding, content and values, to the displays. Each group has its own message, so a check
// that stops working shows up as the message of a later one or as a success.
TEST_F(DeliveryTest, FinishChecksEveryStepWithItsOwnMessage) {
  // On the stray bits: three base64 characters carry 18 bits for two bytes, which need 16, so the
  // last two bits must be zero. The character "1" stands for 53, binary 110101, and leaves 01
  // there, whereas "0" for 52 ends in 00. The decoder has to refuse the first and not drop the
  // bits.
  const FinishCase cases[] = {
      {"the page's own finish", [](Attempt&) {}, {}},
      {"another delivery id", [](Attempt& a) { a.id = delivery_id(999); }, tx::receipt_mismatch_message},
      {"another generation", [](Attempt& a) { ++a.generation; }, tx::receipt_mismatch_message},
      {"record with another last id", [](Attempt& a) { a.record["lastId"] = delivery_id(999); },
       tx::receipt_mismatch_message},
      {"record with another digest", [](Attempt& a) { a.record["lastDigest"] = digest_of(999); },
       tx::receipt_mismatch_message},
      {"record with another revision", [](Attempt& a) { a.record["lastRevision"] = 999; },
       tx::receipt_mismatch_message},
      {"record of another connection", [](Attempt& a) { a.record["connection"]["origin"] = "https://other.test"; },
       tx::receipt_mismatch_message},
      {"record with other keys", [](Attempt& a) { a.record["keys"]["token"] = std::string(43, 'u'); },
       tx::receipt_mismatch_message},
      {"record mismatch wins over a missing receipt",
       [](Attempt& a) { a.record["lastId"] = ""; a.receipt = json(nullptr); }, tx::receipt_mismatch_message},
      {"no receipt", [](Attempt& a) { a.receipt = json(nullptr); }, tx::missing_receipt_message},
      {"receipt not text", [](Attempt& a) { a.receipt = json::array(); }, tx::missing_receipt_message},
      {"receipt of 32,769 bytes", [](Attempt& a) { a.receipt = long_receipt(a.payload, 32'769); },
       tx::missing_receipt_message},
      {"receipt of exactly 32,768 bytes", [](Attempt& a) { a.receipt = long_receipt(a.payload, 32'768); }, {}},
      {"receipt in two parts", [](Attempt& a) { a.receipt = "eyJ9." + base64url(a.payload.dump()); },
       tx::receipt_form_message},
      {"receipt in four parts", [](Attempt& a) { a.receipt = receipt_for(a.payload) + ".x"; },
       tx::receipt_form_message},
      {"empty receipt", [](Attempt& a) { a.receipt = ""; }, tx::receipt_form_message},
      {"padded payload", [](Attempt& a) { a.receipt = "e30." + base64url("{\"a\":1}") + "==.c2ln"; },
       tx::receipt_encoding_message},
      {"payload with stray bits", [](Attempt& a) { a.receipt = "e30.e31.c2ln"; }, tx::receipt_encoding_message},
      {"payload in the standard alphabet", [](Attempt& a) { a.receipt = "e30." + base64::encode("{\"a\":\"\xfb\xff\xfe\xfd\"}") + ".c2ln"; },
       tx::receipt_encoding_message},
      {"payload not JSON", [](Attempt& a) { a.receipt = "e30." + base64url("{\"id\":") + ".c2ln"; },
       tx::receipt_content_message},
      {"empty payload", [](Attempt& a) { a.receipt = "e30..c2ln"; }, tx::receipt_content_message},
      {"payload of another delivery", [](Attempt& a) { a.payload["id"] = delivery_id(999); },
       tx::receipt_values_message},
      {"payload with another digest", [](Attempt& a) { a.payload["digest"] = digest_of(999); },
       tx::receipt_values_message},
      {"payload with another revision", [](Attempt& a) { a.payload["revision"] = 999; }, tx::receipt_values_message},
      {"payload of another connection", [](Attempt& a) { a.payload["connectionId"] = "x"; },
       tx::receipt_values_message},
      {"payload of another device", [](Attempt& a) { a.payload["deviceId"] = "x"; }, tx::receipt_values_message},
      {"payload of protocol 2", [](Attempt& a) { a.payload["protocol"] = 2; }, tx::receipt_values_message},
      {"payload without protocol", [](Attempt& a) { a.payload.erase("protocol"); }, tx::receipt_values_message},
      {"payload that is not an object", [](Attempt& a) { a.payload = json::array({1}); }, tx::receipt_values_message},
      {"status without displays", [](Attempt& a) { a.status.erase("displays"); }, tx::missing_displays_message},
      {"status without the selection", [](Attempt& a) { a.status["disabled"] = "mac-b"; },
       tx::missing_selection_message},
      {"applied while one display has not drawn it",
       [](Attempt& a) { a.status["displays"][1]["report"]["generation"] = 1; }, tx::unconfirmed_message},
      {"partial while one display has not drawn it",
       [](Attempt& a) {
         // The second display has not confirmed, and the receipt says so with "partial". The two
         // agree and the finish passes, while the same desktop with a receipt of "applied" is
         // refused.
         a.status["displays"][1]["ready"] = false;
         a.payload["status"] = "partial";
       },
       {}},
      {"a display with an error", [](Attempt& a) { a.status["displays"][0]["error"] = "桌面海报尚未显示。"; },
       tx::unconfirmed_message},
      {"every display confirmed but the pass listed an error",
       [](Attempt& a) { a.status["errors"] = json::array({"Right: Display disconnected"}); }, tx::unconfirmed_message},
      {"the same, receipted as partial",
       [](Attempt& a) {
         // An entry in the list of errors rules out "applied" even though each display by itself
         // is confirmed. Receipted as "partial", the same status is accepted.
         a.status["errors"] = json::array({"Right: Display disconnected"});
         a.payload["status"] = "partial";
       },
       {}},
      {"a display switched off is not counted",
       [](Attempt& a) {
         // The display switched off drops out of the count, so its missing confirmation does not
         // matter. The receipt must leave out its screen too, because the screens it lists are
         // compared with the displays that count.
         a.status["disabled"] = json::array({"mac-b"});
         a.status["displays"][1]["ready"] = false;
         a.payload["screens"].erase(1);
       },
       {}},
      {"receipt lists fewer screens", [](Attempt& a) { a.payload["screens"].erase(1); }, tx::unconfirmed_message},
      {"receipt without screens", [](Attempt& a) { a.payload.erase("screens"); }, tx::unconfirmed_message},
      {"a paused desktop confirms nothing, whatever the receipt says",
       [](Attempt& a) {
         // The displays still look confirmed here, but a pause overrules them. The receipt's
         // "failed" is no way round it: a finish needs at least one confirmed display.
         a.status["paused"] = true;
         a.payload["status"] = "failed";
       },
       tx::unconfirmed_message},
      {"no display confirmed", [](Attempt& a) {
         for (auto& d : a.status["displays"]) d["ready"] = false;
         a.payload["status"] = "failed";
       },
       tx::unconfirmed_message},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused finish leaves the delivery open, so the following cases go on with it and a new
    // one begins only after a success. Delivery 1 ends with the first case, and delivery 2 serves
    // all refusals up to the receipt of 32,768 bytes, which finishes it.
    if (!delivery_open()) {
      ++n;
      ASSERT_TRUE(begin(n));
      draw();
    }
    // Starts as a finish that would succeed, so the one change a case makes is the only possible
    // cause of a refusal.
    Attempt attempt{delivery_id(n), generation(), state->connection_record(), payload_for(n, n), status(), {}};
    c.change(attempt);
    // Filled in after the change, because the receipt has to be signed over the altered payload. A
    // case that wants a particular receipt sets `receipt`, since whatever it wrote into this field
    // would be replaced here.
    attempt.record["lastReceipt"] = attempt.receipt.value_or(json(receipt_for(attempt.payload)));
    std::expected<void, std::string> outcome;
    {
      // finish_delivery_value expects the caller to hold the mutation lock. The inner block lets
      // go of it before the checks and before the next case begins a delivery, which needs the
      // lock as well.
      auto lock = state->lock_mutation();
      outcome = state->finish_delivery_value(lock, attempt.id, attempt.generation, attempt.record, attempt.status);
    }
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
      // A failed finish leaves the delivery open, for an abort or the staleness rule.
      EXPECT_TRUE(delivery_open());
      EXPECT_TRUE(file().pending);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_FALSE(delivery_open());
      EXPECT_FALSE(file().pending);
      EXPECT_EQ(file().connection["lastReceipt"], attempt.record["lastReceipt"]);
    }
  }
}

// finish_delivery takes no status, unlike the call behind the table above. What it knows of the
// displays comes from the reports the pages sent in, so one missing report has to be enough to
// refuse "applied".
TEST_F(DeliveryTest, FinishReadsTheDisplaysItself) {
  ASSERT_TRUE(begin(1));
  // Only the first display has drawn the delivery: "applied" is refused, "partial" passes.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(generation())));
  auto refused = finish(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tx::unconfirmed_message);
  EXPECT_TRUE(delivery_open());
  ASSERT_TRUE(state->finish_delivery(delivery_id(1), generation(), finished_record(payload_for(1, 1, "partial"))));
  EXPECT_FALSE(delivery_open());
}

TEST_F(DeliveryTest, FinishRefusesWhenMemoryNoLongerMatchesTheDelivery) {
  ASSERT_TRUE(begin(1));
  draw();
  // Reaches into memory because no ordinary call clears the mark while the delivery stays open.
  // The record and the generation are still right, so the refusal can only come from the mark.
  state->with_inner([](Inner& inner) { inner.pending = false; });
  EXPECT_EQ(finish(1).error(), tx::receipt_mismatch_message);
  state->with_inner([](Inner& inner) { inner.pending = true; });
  // The page's generation is the delivery's, but the desktop moved on.
  const auto delivered = generation();
  state->with_inner([](Inner& inner) { ++inner.generation; });
  auto moved = state->finish_delivery(delivery_id(1), delivered, finished_record(payload_for(1, 1)));
  EXPECT_EQ(moved.error(), tx::receipt_mismatch_message);
}

TEST_F(DeliveryTest, FailedWriteAtFinishKeepsTheDeliveryOpen) {
  ASSERT_TRUE(begin(1));
  draw();
  // The block comes after the begin, whose own write has to succeed. The finish then passes its
  // checks and fails only when it stores the result.
  const auto aside = block_state_file();
  EXPECT_EQ(finish(1).error(), atomic_save_failed);
  EXPECT_TRUE(delivery_open());
  EXPECT_TRUE(pending_in_memory());
  unblock_state_file(aside);
  // The same receipt works the second time, so the failed attempt must not have cleared the
  // pending mark, closed the delivery or used anything up.
  ASSERT_TRUE(finish(1));
}

// --- abort ----------------------------------------------------------------------------

TEST_F(DeliveryTest, AbortRestoresTheStateBeforeButKeepsTheRecordAndTheSelection) {
  // Paused beforehand, so that the delivery's resume changes something the abort has to undo. The
  // empty second argument leaves the selection of displays as it is.
  ASSERT_TRUE(state->set_preferences(true, std::nullopt));
  const auto before = state->saved();
  ASSERT_TRUE(state->update_snapshot(delivered_snapshot(1), true, descriptor(1, 1)));
  EXPECT_FALSE(state->saved().paused);  // resume
  // The only change allowed while the delivery is open: neither the guard nor a wait.
  state->with_inner([](Inner& inner) { inner.disabled.insert("mac-b"); });
  ASSERT_TRUE(abort(1));
  const auto after = state->saved();
  EXPECT_EQ(after.snapshot, before.snapshot);
  EXPECT_TRUE(after.paused);
  // The abort mixes two states: snapshot and pause come from before the delivery, the selection
  // and the connection record from the present. Restoring everything would undo the user's choice
  // of displays and forget the processed id, and the delivery could then be applied again.
  EXPECT_EQ(after.disabled, std::set<std::string>{"mac-b"});
  EXPECT_EQ(after.connection["lastId"], delivery_id(1));
  EXPECT_EQ(processed_ids(), std::vector<json>{delivery_id(1)});
  // The pause at the start did not raise the generation: 1, then 2 for the begin and 3 for the
  // abort.
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(file(), after);
  // The pages are handed the restored snapshot at once.
  EXPECT_EQ(envelope_of(scripts("wallpaper-1").back()), snapshot_envelope(before.snapshot, 3));
}

TEST_F(DeliveryTest, AbortAfterACheckedCommitKeepsAndRestoresTheSnapshotBefore) {
  // The delivered snapshot's text must not outlive it: the restored one is published.
  const auto before = state->saved();
  // This route hands in JSON text that has been checked beforehand, not a JSON value. The result
  // is moved into the commit, so the test must not read it afterwards.
  auto checked = check_native_snapshot(delivered_snapshot(1).dump());
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(state->update_snapshot(std::move(*checked), false, descriptor(1, 1)));
  EXPECT_EQ(envelope_of(scripts("wallpaper-1").back()), snapshot_envelope(delivered_snapshot(1), 2));
  EXPECT_EQ(storage::read_raw(storage::recovery_path(state_file())).value().snapshot, before.snapshot);
  EXPECT_TRUE(file().pending);

  ASSERT_TRUE(abort(1));
  EXPECT_EQ(file().snapshot, before.snapshot);
  // Compares the complete script, not just the envelope inside it. If the abort reused text kept
  // from the checked commit, the pages would get the delivered snapshot under the new generation.
  EXPECT_EQ(scripts("wallpaper-1").back(), publication_script(snapshot_envelope(before.snapshot, 3)));
}

TEST_F(DeliveryTest, AbortWhoseWriteFailsRollsBackMemoryAndLeavesPendingAndTheIssue) {
  const auto sample = shown_snapshot();
  ASSERT_TRUE(begin(1));
  const auto aside = block_state_file();
  auto outcome = abort(1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), atomic_save_failed);
  EXPECT_EQ(state->issue(), std::string(atomic_save_failed));
  // Pending with no delivery open is the state a failed abort leaves: memory already shows the old
  // snapshot while the disk still holds the delivered one. The mark is what blocks the saves
  // below.
  EXPECT_TRUE(pending_in_memory());
  EXPECT_FALSE(delivery_open());
  EXPECT_EQ(shown_snapshot(), sample);
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(status()["errors"].back(), atomic_save_failed);
  // Record saves and preference changes now wait for a backup.
  EXPECT_EQ(state->save_connection(paired_record()).error(), tx::save_blocked_message);
  EXPECT_EQ(state->set_preferences(true, std::nullopt).error(), preferences_blocked_message);

  // The file still says "pending": a restart rolls back too, and keeps the processed entry.
  unblock_state_file(aside);
  EXPECT_TRUE(file().pending);
  // The recovery copy was not touched by the block, so the restart can roll back from it. The
  // issue belonged to the earlier run and is gone, while the processed entry comes from the
  // pending file.
  load();
  EXPECT_EQ(shown_snapshot(), sample);
  EXPECT_FALSE(pending_in_memory());
  EXPECT_EQ(state->issue(), std::nullopt);
  EXPECT_EQ(processed_ids(), std::vector<json>{delivery_id(1)});
}

TEST_F(DeliveryTest, AfterAnAbortWhoseWriteFailedTheHostSettlesAndALaterDeliveryCanBeRolledBack) {
  const auto sample = shown_snapshot();
  ASSERT_TRUE(begin(1));
  const auto aside = block_state_file();
  ASSERT_FALSE(abort(1));
  // Asked again, the abort answers: nothing is open, and the restored snapshot is published.
  ASSERT_TRUE(abort(1));
  EXPECT_EQ(envelope_of(scripts("wallpaper-1").back()), snapshot_envelope(sample, 3));
  auto answered = tx::delivery_abort(*state, args({{"id", delivery_id(1)}}));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["generation"], 3);

  // The disk comes back and the next delivery begins from what is shown. Its recovery copy
  // is that state, settled, so a crash during it rolls back to the restored snapshot.
  unblock_state_file(aside);
  ASSERT_TRUE(begin(2));
  EXPECT_EQ(state->issue(), std::nullopt);
  const auto copy = storage::read_raw(storage::recovery_path(state_file())).value();
  // Memory was still marked pending when this begin took its copy. The copy must not carry the
  // mark along, because it is the settled state that a restart falls back on.
  EXPECT_FALSE(copy.pending);
  EXPECT_EQ(copy.snapshot, sample);
  // Delivery 2 is still open at this point, so the load takes the rollback path and proves the
  // copy usable, not just well formed.
  load();
  EXPECT_EQ(state->issue(), std::nullopt);
  EXPECT_EQ(shown_snapshot(), sample);
  EXPECT_EQ(processed_ids(), (std::vector<json>{delivery_id(1), delivery_id(2)}));
}

TEST_F(DeliveryTest, AnAbortWhosePublicationFailsHasStillEndedTheDelivery) {
  const auto sample = shown_snapshot();
  ASSERT_TRUE(begin(1));
  shell.set_wait_limits(50ms, 10s);
  // Held back only after the begin, whose own publication had to be answered. The rollback is
  // stored first and then waits for this page, so the timeout strikes an abort that is already
  // complete.
  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.hold_script_answers = true; });
  auto outcome = abort(1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), page_timeout_error(50ms));
  // The rollback stands on disk and in memory, with nothing left open or pending.
  EXPECT_FALSE(delivery_open());
  EXPECT_FALSE(pending_in_memory());
  EXPECT_EQ(shown_snapshot(), sample);
  EXPECT_FALSE(file().pending);
  EXPECT_EQ(file().snapshot, sample);
  EXPECT_EQ(state->issue(), std::nullopt);
  // Asked again, the abort answers at once: the silent page is the health rules' business.
  ASSERT_TRUE(abort(1));
  // A second abort that published again would add a third script here and run into the same
  // timeout.
  EXPECT_EQ(scripts("wallpaper-2").size(), 2u) << "the silent page is not handed the rollback again";

  // A later delivery begins and finishes as usual; a restart shows what was finished.
  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.hold_script_answers = false; });
  // The page answers again, which a begin needs for its own publication. Nothing left over from
  // the failed abort may stand in the way of delivery 2.
  ASSERT_TRUE(begin(2));
  draw();
  ASSERT_TRUE(finish(2));
  load();
  EXPECT_EQ(shown_snapshot(), delivered_snapshot(2));
  EXPECT_EQ(processed_ids(), (std::vector<json>{delivery_id(1), delivery_id(2)}));
}

// --- a restart in the middle of a delivery -------------------------------------------

TEST_F(DeliveryTest, RestartWithPendingRollsBackToTheRecoveryCopyAndKeepsTheProcessedEntry) {
  // A selection made before the delivery has to survive the restart too. The empty first argument
  // leaves the pause as it is.
  ASSERT_TRUE(state->set_preferences(std::nullopt, std::set<std::string>{"mac-b"}));
  const auto before = state->saved();
  ASSERT_TRUE(state->update_snapshot(delivered_snapshot(1), false, descriptor(1, 1)));
  ASSERT_TRUE(file().pending);

  load();  // the program starts again; the delivery never finished
  EXPECT_EQ(shown_snapshot(), before.snapshot);
  EXPECT_EQ(state->saved().disabled, before.disabled);
  EXPECT_FALSE(pending_in_memory());
  EXPECT_FALSE(delivery_open());
  EXPECT_EQ(state->connection_record()["lastId"], delivery_id(1));
  // The recovery copy was taken before the begin and does not know delivery 1. The entry can only
  // come from the pending state file, so the load has to combine the two: the snapshot from the
  // copy, the connection record from the file.
  EXPECT_EQ(processed_ids(), std::vector<json>{delivery_id(1)});
  // Reading changed neither file; the next write stores the rollback.
  EXPECT_TRUE(file().pending);
  // Any write would do. It stores the complete state in memory, and with it the rollback that so
  // far existed only there.
  ASSERT_TRUE(state->set_preferences(true, std::nullopt));
  EXPECT_FALSE(file().pending);
  EXPECT_EQ(file().snapshot, before.snapshot);

  // The interrupted delivery can never be applied again; a new one can.
  EXPECT_EQ(begin(1).error(), tx::already_processed_message);
  ASSERT_TRUE(begin(2));
}

// --- staleness ------------------------------------------------------------------------

TEST_F(DeliveryTest, GuardWaitsForTheOpenDeliveryAndAbortsItAfterSixtySeconds) {
  const auto sample = shown_snapshot();
  ASSERT_TRUE(begin(1));
  // Runs on its own thread because it blocks in the guard. The waits on the future are in real
  // time, while the age of the delivery follows only the test clock, so the import cannot get
  // through by itself.
  auto import = std::async(std::launch::async, [&] { return state->update_snapshot(snapshot_with("Import", 50), false); });
  EXPECT_EQ(import.wait_for(150ms), std::future_status::timeout);
  // One millisecond short of the limit. The next step makes it exactly 60,000 ms, which already
  // counts as stale.
  clock.advance(59'999ms);
  EXPECT_EQ(import.wait_for(150ms), std::future_status::timeout);
  EXPECT_TRUE(delivery_open());
  clock.advance(1ms);
  ASSERT_EQ(import.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(import.get());
  // The delivery was rolled back (generation 3), then the import committed (4).
  EXPECT_FALSE(delivery_open());
  EXPECT_EQ(generation(), 4u);
  EXPECT_EQ(shown_snapshot(), snapshot_with("Import", 50));
  EXPECT_EQ(processed_ids(), std::vector<json>{delivery_id(1)});
  EXPECT_FALSE(file().pending);
  // The import took its recovery copy after the rollback, so the copy holds the sample. Holding
  // the delivered snapshot would mean that the import had committed on top of the open delivery.
  EXPECT_EQ(storage::read_raw(storage::recovery_path(state_file())).value().snapshot, sample);
}

TEST_F(DeliveryTest, GuardDoesNotHoldTheLockWhileItWaits) {
  ASSERT_TRUE(begin(1));
  draw();
  // The clock stands still in this test, so staleness cannot release the waiting change. Only the
  // finish can, which makes its success proof that the lock was free.
  auto pause = std::async(std::launch::async, [&] { return state->set_preferences(true, std::nullopt); });
  EXPECT_EQ(pause.wait_for(100ms), std::future_status::timeout);
  // The finish needs the mutation lock the waiting change keeps letting go of.
  auto finished = std::async(std::launch::async, [&] { return finish(1); });
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(finished.get());
  ASSERT_EQ(pause.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(pause.get());
  EXPECT_TRUE(file().paused);
  EXPECT_EQ(file().snapshot, delivered_snapshot(1));  // finished, not aborted
}

TEST_F(DeliveryTest, RecordSaveAlsoWaitsBehindTheGuard) {
  ASSERT_TRUE(begin(1));
  // Taken while the delivery is open, so it already contains the delivery's history. Saving it
  // after the abort adds the pairing without dropping the processed entry.
  auto record = state->connection_record();
  record["pendingPair"] = {{"id", "offer"}};
  auto save = std::async(std::launch::async, [&] { return state->save_connection(record); });
  EXPECT_EQ(save.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(abort(1));
  ASSERT_EQ(save.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(save.get());
  EXPECT_EQ(file().connection["pendingPair"], json({{"id", "offer"}}));
}

TEST_F(DeliveryTest, WindowPassAbortsAStaleDeliveryBeforeItPublishes) {
  const auto sample = shown_snapshot();
  ASSERT_TRUE(begin(1));
  // The pages keep reporting the delivery; the pass leaves it alone for 59.9 seconds.
  for (int step = 0; step < 12; ++step) {
    draw();
    // Eleven steps of 5 s and one of 4.9 s make 59.9 s. The pages report before every step, which
    // shows that reports do not extend the life of a delivery.
    clock.advance(step == 11 ? 4'900ms : 5s);
    ASSERT_TRUE(sync());
    ASSERT_TRUE(delivery_open()) << "after " << step;
  }
  const auto sent = scripts("wallpaper-1").size();
  clock.advance(100ms);
  ASSERT_TRUE(sync());
  EXPECT_FALSE(delivery_open());
  EXPECT_FALSE(file().pending);
  EXPECT_EQ(file().snapshot, sample);
  // The same pass handed the pages the restored snapshot.
  const auto after = scripts("wallpaper-1");
  // Exactly one more script: the pass checks for staleness before it publishes. In the other order
  // the pages could be handed the delivered snapshot once more before the restored one.
  ASSERT_EQ(after.size(), sent + 1);
  EXPECT_EQ(envelope_of(after.back()), snapshot_envelope(sample, 3));
}

// --- the connection record ------------------------------------------------------------

TEST_F(DeliveryTest, SavedRecordsKeepTheHostsHistoryUnlessTheConnectionChanged) {
  ASSERT_TRUE(begin(1));
  draw();
  ASSERT_TRUE(finish(1));
  // Can be built from the present reading because the clock has not moved since the begin. The
  // expiry is the one the descriptor carried.
  const json known = {{"id", delivery_id(1)}, {"expiresAt", now_ms() + 600'000}};

  // The page saves a record that forgot the delivery: the host keeps it.
  auto forgetful = state->connection_record();
  // Replaces the list outright, as a page would that never saw the delivery. The save merges the
  // two: the host's entry stays in front and the page's own is added after it. Otherwise a page
  // with an old record could make a processed id usable again.
  forgetful["processed"] = json::array({{{"id", "page-only"}, {"expiresAt", now_ms() + 5}}});
  ASSERT_TRUE(state->save_connection(forgetful));
  EXPECT_EQ(file().connection["processed"], json::array({known, {{"id", "page-only"}, {"expiresAt", now_ms() + 5}}}));
  EXPECT_EQ(state->connection_record(), file().connection);

  // A new connection starts a new history.
  auto fresh = paired_record();
  // The id of the connection decides. Once it differs, the record is stored exactly as given and
  // the old entries are not merged in.
  fresh["connection"]["id"] = "c0ffee00-0000-4000-8000-0000000000c2";
  ASSERT_TRUE(state->save_connection(fresh));
  EXPECT_EQ(file().connection, fresh);

  // A failed write leaves memory as it was.
  const auto aside = block_state_file();
  // Differs from the stored record in the connection id, so a failed save that had changed memory
  // anyway would show in the comparison below.
  auto again = paired_record();
  EXPECT_EQ(state->save_connection(again).error(), atomic_save_failed);
  EXPECT_EQ(state->connection_record(), fresh);
  unblock_state_file(aside);
}

TEST_F(DeliveryTest, StatusShowsTheStoredOrigin) {
  EXPECT_EQ(status()["connectedOrigin"], paired_origin);
  // A record without a connection and no record at all are two different states, and both have to
  // show as a null origin.
  auto disconnected = paired_record();
  disconnected["connection"] = nullptr;
  ASSERT_TRUE(state->save_connection(disconnected));
  EXPECT_EQ(status()["connectedOrigin"], nullptr);
  ASSERT_TRUE(state->save_connection(nullptr));
  EXPECT_EQ(status()["connectedOrigin"], nullptr);
  EXPECT_EQ(state->connection_record(), nullptr);
}

// --- through the bridge commands -------------------------------------------------------

TEST_F(DeliveryTest, CommandsBeginAbortAndReportTheStatus) {
  const auto sample = shown_snapshot();
  // The command takes the snapshot as JSON text and the descriptor as an object. It answers with
  // the status, from which generation and revision are read.
  auto begun = apply_snapshot(*state, args({{"json", delivered_snapshot(1).dump()}, {"delivery", descriptor(1, 1)}}));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ((*begun)["generation"], 2);
  EXPECT_EQ((*begun)["snapshotRevision"], 1);
  EXPECT_EQ(tx::connection_load(*state).value()["lastId"], delivery_id(1));

  auto aborted = tx::delivery_abort(*state, args({{"id", delivery_id(1)}}));
  ASSERT_TRUE(aborted) << aborted.error();
  EXPECT_EQ((*aborted)["generation"], 3);
  // The revision goes back to the sample's although the generation goes up to 3. Generations count
  // publications, so a rollback gets a new number as well.
  EXPECT_EQ((*aborted)["snapshotRevision"], sample["config"]["revision"]);
  // Nothing open any more: aborting again still answers with the status.
  auto again = tx::delivery_abort(*state, args({{"id", delivery_id(1)}}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["generation"], 3);

  // An unknown id is answered with the status as long as nothing is open. Two lines on, the same
  // id is refused, because there is now an open delivery that it does not name.
  EXPECT_EQ(tx::delivery_abort(*state, args({{"id", "x"}})).value()["generation"], 3);
  ASSERT_TRUE(apply_snapshot(*state, args({{"json", delivered_snapshot(2).dump()}, {"delivery", descriptor(2, 2)}})));
  EXPECT_EQ(tx::delivery_abort(*state, args({{"id", "x"}})).error(), tx::other_delivery_message);

  draw();
  auto finished = tx::delivery_finish(
      *state, args({{"id", delivery_id(2)}, {"generation", generation()}, {"connection", finished_record(payload_for(2, 2))}}));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, nullptr);
  EXPECT_EQ(tx::connection_save(*state, args({{"connection", paired_record()}})).value(), nullptr);
}

TEST_F(DeliveryTest, PendingPairingSlotThroughTheBridge) {
  WorkerPool workers{1};
  commands::Bridge bridge{workers};
  route_host_commands(bridge, *state);
  // Turns the callback into a plain call: it blocks until the bridge has answered, so the promise
  // on the stack outlives the callback's use of it. It dispatches as the control window.
  const auto call = [&](std::string_view command, json arguments) {
    std::promise<commands::Result> answer;
    bridge.dispatch("control", command, arguments, [&](commands::Result result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  };
  EXPECT_EQ(call("connection_pending", json::object()).value(), nullptr);
  EXPECT_EQ(call("connection_clear", {{"id", "nothing"}}).value(), nullptr);  // succeeds on an empty slot

  state->pending_pairing().offer({"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", std::string(43, 'c')});
  const json offer = {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"claimToken", std::string(43, 'c')}};
  EXPECT_EQ(call("connection_pending", json::object()).value(), offer);
  // Another id leaves the slot as it is, and still succeeds.
  EXPECT_EQ(call("connection_clear", {{"id", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"}}).value(), nullptr);
  // Ids are compared letter by letter: the same UUID in capitals does not clear the offer. The
  // success answered above says nothing about whether something was removed, which is why the slot
  // is read again.
  EXPECT_EQ(call("connection_pending", json::object()).value(), offer);
  EXPECT_EQ(call("connection_clear", {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}}).value(), nullptr);
  EXPECT_EQ(call("connection_pending", json::object()).value(), nullptr);

  // The user's decision on an offer the window was brought aside for sends the window back
  // behind the browser, still shown; an offer cleared for another reason leaves it in front.
  ASSERT_TRUE(shell.show_control_aside());
  EXPECT_EQ(call("connection_clear", {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}}).value(), nullptr);
  EXPECT_EQ(shell.control_stepped_back(), 0);
  // `decided` has to be a boolean, and text is refused before the command acts. The count of 1
  // further down confirms that this call did not move the window.
  EXPECT_TRUE(call("connection_clear", {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"decided", "yes"}})
                  .error()
                  .starts_with("invalid args `decided` for command `connection_clear`"));
  // The slot is already empty here. Sending the window back depends on the decision and on how the
  // window was shown, not on whether there was still an offer to clear.
  EXPECT_EQ(call("connection_clear", {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"decided", true}}).value(),
            nullptr);
  EXPECT_EQ(shell.control_stepped_back(), 1);
  EXPECT_TRUE(shell.control_visible());
  EXPECT_FALSE(shell.control_focused());
  // Shown since by the user's own request, it stays where it is.
  ASSERT_TRUE(shell.show_control(true));
  // The same call as before, and the count stays at 1: showing the window on request ended the
  // state in which a decision sends it back.
  EXPECT_EQ(call("connection_clear", {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"decided", true}}).value(),
            nullptr);
  EXPECT_EQ(shell.control_stepped_back(), 1);
  // Only the control window reaches the slot.
  std::promise<commands::Result> refused;
  // The same command with the same arguments as above, so the window's label is the only thing
  // that can cause the refusal.
  bridge.dispatch("wallpaper-1", "connection_pending", json::object(),
                  [&](commands::Result result) { refused.set_value(std::move(result)); });
  EXPECT_EQ(refused.get_future().get().error(), "Only the bundled control window may change the desktop");
}

}  // namespace
}  // namespace morvane::host::testing
