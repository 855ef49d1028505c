/*
 * Keeps pairing offers, website connections and encrypted deliveries in a SQL database, and hands
 * them out to whoever presents the matching token. A browser creates an offer, a desktop claims it
 * and completes the pairing, and the resulting connection carries deliveries one way and receipts
 * back. Changes run in transactions, while running totals in the relay_totals row enforce the
 * caps, so code that adds or deletes counted rows must adjust that row in the same transaction.
 * Desktop polls share one lookup through a queue guarded by a mutex. The sweep expires and deletes
 * what is no longer kept.
 */
#include "site/relay/store.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "site/relay/failure.hpp"
#include "site/relay/ids.hpp"
#include "site/relay/messages.hpp"

namespace morvane::site {
namespace {

// Rows a sweep handles per statement, so that no sweep holds the database for long.
constexpr int sweep_batch = 500;
// Polls looked up by one statement, at most this many desktops each.
constexpr std::size_t poll_batch = 500;
// A connection's last use is written at most this often by its polls.
constexpr std::int64_t touch_period_ms = 3'600'000;

// Rows are read by column name, so a column used through offer() has to be listed here. The slot
// flag is not listed; complete_pairing gets it from its own RETURNING clause.
const std::string offer_columns =
    "id, origin, browser_public, claim_digest, browser_digest, expires_at, claim, claim_nonce, connection_id, client";
// remove_connection, take_room and the two views read their columns from rows selected with this
// list, so dropping a name here breaks them at run time rather than at compile time.
const std::string connection_columns =
    "id, pairing_id, origin, browser_public, browser_digest, device_id, device_digest, signing_public, encryption_public, client";
// The envelope text is left out on purpose of size: it can be megabytes, and state checks need
// just its recorded length. The inbox selects the text itself.
const std::string transaction_columns = "key, id, connection_id, revision, digest, jwe_size, expires_at, received, receipt";

// A malformed id, an id not found and an offer past its retention get this same answer, so a
// caller cannot tell them apart.
RelayFailure unknown_offer() { return RelayFailure(404, messages::offer_unknown); }
RelayFailure bad_credential() { return RelayFailure(401, messages::bad_credential); }
RelayFailure storage_full() { return RelayFailure(507, messages::storage_full); }
// Thrown for the count limits on offers, connections and pending deliveries; the limits on stored
// text answer with storage_full instead.
RelayFailure busy() { return RelayFailure(429, messages::busy); }

SqlValue value(std::int64_t number) { return SqlValue(number); }
SqlValue value(std::string text) { return SqlValue(std::move(text)); }

// What this service wrote itself with JSON.stringify's compact form; read keeping member order.
Json stored_json(const std::string& text) { return Json::parse(text); }

// Compact JSON text. Invalid UTF-8 is replaced by the replacement character, where the library's
// default would throw in the middle of a transaction.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The form in which a claim waits in its offer's row between register_claim and complete_pairing.
// The member names must stay the same as those claim_from reads, or offers claimed before a change
// can no longer be completed.
Json claim_json(const Claim& claim) {
  Json json;
  json["deviceId"] = claim.device_id;
  json["deviceDigest"] = claim.device_digest;
  json["encryptionPublic"] = claim.encryption_public;
  json["signingPublic"] = claim.signing_public;
  json["challenge"] = claim.challenge;
  return json;
}

// Reads back what claim_json wrote. A missing member throws, because at() does not create one.
Claim claim_from(const Json& json) {
  return Claim{json.at("deviceId").get<std::string>(), json.at("deviceDigest").get<std::string>(), json.at("encryptionPublic"),
               json.at("signingPublic"), json.at("challenge")};
}

// The challenge's nonce tells one claim of an offer from the claims that replaced it.
std::string nonce_of(const Claim& claim) {
  // A nonce that is not a string is compared by its JSON text, so the number 7 is stored as the
  // text 7. A challenge without a nonce throws.
  const Json& nonce = claim.challenge.at("nonce");
  return nonce.is_string() ? nonce.get<std::string>() : dump(nonce);
}

// What a desktop may see of a connection. The keys are parsed back into JSON so that they appear
// as values rather than quoted text, and neither credential digest is included.
Json desktop_view(const Row& connection) {
  Json view;
  view["id"] = connection.text("id");
  view["origin"] = connection.text("origin");
  view["browserPublic"] = stored_json(connection.text("browser_public"));
  view["deviceId"] = connection.text("device_id");
  view["signingPublic"] = stored_json(connection.text("signing_public"));
  return view;
}

// The desktop's view with the encryption key added; that key came from the desktop's own claim, so
// only the browser side needs to be told it.
Json browser_view(const Row& connection) {
  Json view = desktop_view(connection);
  view["encryptionPublic"] = stored_json(connection.text("encryption_public"));
  return view;
}

}  // namespace

// Expiry times are stored in the database and compared after restarts, so they need wall clock
// time; a steady clock has no meaning beyond one run of the machine.
std::int64_t system_wall_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Settles the differences between the two dialects once. The lock suffixes are empty outside
// PostgreSQL, so the same statements can be built for both by appending them.
RelayStore::RelayStore(Database& db, WallClock now, RelayLimits limits)
    : db_(db),
      now_(std::move(now)),
      limits_(limits),
      for_update_(db.dialect() == Dialect::postgres ? " FOR UPDATE" : ""),
      skip_locked_(db.dialect() == Dialect::postgres ? " FOR UPDATE SKIP LOCKED" : "") {
  // The keys are canonical UUIDs, so a comma never occurs inside one.
  const std::string keys = db.dialect() == Dialect::postgres ? "= ANY(string_to_array($2, ','))" : "IN (SELECT value FROM json_each($2))";
  // Gives one row for each known desktop, with the key of its oldest delivery that is neither
  // answered nor expired, or null when there is none. Ordering by seq makes deliveries come out in
  // the order they were queued. The connection's id and last use come along so that the poll can
  // decide whether to record a use.
  poll_statement_ =
      "SELECT c.device_key, c.device_digest, c.id, c.used_at,"
      " (SELECT t.key FROM transactions t"
      "  WHERE t.connection_id = c.id AND t.receipt IS NULL AND t.expires_at > $1"
      "  ORDER BY t.seq LIMIT 1) AS pending"
      " FROM connections c WHERE c.device_key " +
      keys;
  // The same query for one desktop, made by cutting the text at the last " c.device_key " and
  // putting a plain equality there. The earlier mention in the select list is followed by a comma
  // and so does not match. Changing the spacing in the statement above would break this cut.
  single_poll_statement_ = poll_statement_.substr(0, poll_statement_.rfind(" c.device_key ")) + " c.device_key = $2";
}

// --- offers --------------------------------------------------------------------------------

Json RelayStore::create_offer(const std::string& origin, const Json& browser_public, const std::string& client) {
  // Filled inside the transaction but returned after it, so the caller gets the tokens only once
  // the offer is stored.
  Json answer;
  db_.transaction([&](SqlExecutor& tx) {
    const std::int64_t now = now_();
    // Expired offers give up their slots first; otherwise they would count against both limits
    // checked below until the next sweep.
    release_expired_offers(tx, now);
    const Rows mine = tx.query("SELECT count(*) AS n FROM offers WHERE client = $1 AND holds_slot = 1", {value(client)});
    if (!mine.empty() && mine[0].integer("n") >= limits_.offers_per_client) throw busy();
    // The check and the increment are one statement, so two requests cannot both take the last
    // slot. With a limit of 100 and 99 waiting, one request raises the count to 100 and the next
    // matches no row and is refused.
    const Rows room = tx.query("UPDATE relay_totals SET waiting_offers = waiting_offers + 1 WHERE id = 1 AND waiting_offers < $1 RETURNING id",
                               {value(limits_.offers)});
    if (room.empty()) throw busy();
    const std::string claim_token = new_token();
    const std::string browser_token = new_token();
    const std::string id = new_id();
    const std::int64_t expires_at = now + offer_lifetime_ms;
    // The offer is stored with digests of the two tokens, not the tokens themselves, so the answer
    // below is the one chance to hand them over. The 1 marks the slot just counted; it is set to 0
    // when that slot is given back.
    tx.query(
        "INSERT INTO offers (id, origin, browser_public, claim_digest, browser_digest, expires_at, holds_slot, client)"
        " VALUES ($1, $2, $3, $4, $5, $6, 1, $7)",
        {value(id), value(origin), value(dump(browser_public)), value(hex(token_digest(claim_token))), value(hex(token_digest(browser_token))),
         value(expires_at), value(client)});
    answer = Json();
    answer["protocol"] = 1;
    answer["id"] = id;
    answer["claimToken"] = claim_token;
    answer["browserToken"] = browser_token;
    answer["expiresAt"] = expires_at;
  });
  return answer;
}

// A plain read without a lock: the answer may be out of date by the time the desktop acts on it,
// so the calls that change the offer check it again inside their transactions.
OfferForDesktop RelayStore::offer_for_desktop(const std::string& id, const std::string& claim_token) {
  return offer_for_desktop_in(db_, id, claim_token, "");
}

// The token is checked before the offer's condition, so a caller without it does not learn whether
// the offer was used or has expired. Use is tested before expiry, so a connected offer is reported
// as used even after its time. An offer expires at the very millisecond of expires_at, not one
// later.
OfferForDesktop RelayStore::offer_for_desktop_in(SqlExecutor& executor, const std::string& id, const std::string& claim_token, const char* lock) {
  const Row found = offer(executor, id, lock);
  if (!token_matches(claim_token, found.text("claim_digest"))) throw bad_credential();
  if (!found.is_null("connection_id")) throw RelayFailure(410, messages::offer_used);
  if (found.integer("expires_at") <= now_()) throw RelayFailure(410, messages::offer_expired);
  OfferForDesktop result{found.text("origin"), stored_json(found.text("browser_public")), found.integer("expires_at"), std::nullopt};
  if (!found.is_null("claim")) result.claim = claim_from(stored_json(found.text("claim")));
  return result;
}

// Checks the offer under a row lock and then writes the claim over any earlier one. The nonce gets
// its own column so that complete_pairing can match it within an UPDATE.
void RelayStore::register_claim(const std::string& id, const std::string& claim_token, const Claim& claim) {
  db_.transaction([&](SqlExecutor& tx) {
    offer_for_desktop_in(tx, id, claim_token, for_update_);
    check_device(tx, claim);
    // The id was already parsed by the offer lookup above, which refuses a malformed one, so the
    // optional holds a value here.
    tx.query("UPDATE offers SET claim = $1, claim_nonce = $2 WHERE id = $3 AND connection_id IS NULL",
             {value(dump(claim_json(claim))), value(nonce_of(claim)), value(*canonical_uuid(id))});
  });
}

// Turns a claimed offer into a connection. The offer is checked and locked, the old connection is
// removed, the counters are moved and the new row is inserted, all in one transaction. A refusal
// at a late step depends on the exception rolling back the earlier ones.
Json RelayStore::complete_pairing(const std::string& id, const std::string& claim_token, const Claim& claim) {
  Json connection;
  db_.transaction([&](SqlExecutor& tx) {
    const std::string offer_key = *canonical_uuid(id);
    const OfferForDesktop current = offer_for_desktop_in(tx, id, claim_token, for_update_);
    if (!current.claim) throw RelayFailure(409, messages::offer_not_claimed);
    // If desktop A claimed the offer and desktop B then replaced that claim, A's nonce no longer
    // matches the stored one and A is refused here.
    if (nonce_of(*current.claim) != nonce_of(claim)) throw RelayFailure(409, messages::proof_invalid);
    // Checked again although register_claim did so, because another credential may have connected
    // this desktop in the meantime.
    const std::string device_key = check_device(tx, claim);
    // A desktop keeps one website connection: a new one replaces the old, and deliveries queued
    // for the old one would only block its inbox.
    const Rows replaced = tx.query("SELECT " + connection_columns + " FROM connections WHERE device_key = $1" + for_update_, {value(device_key)});
    // This has to come before the count below. With a cap of 100 and 100 connections, removal
    // brings the total to 99 and the new one fits; in the other order a desktop could not pair
    // again at a full cap.
    if (!replaced.empty()) remove_connection(tx, replaced[0]);
    const Rows room =
        tx.query("UPDATE relay_totals SET connections = connections + 1 WHERE id = 1 AND connections < $1 RETURNING id", {value(limits_.connections)});
    if (room.empty()) throw busy();

    const std::string connection_id = new_id();
    // The offer is claimed once: only an unused offer holding this very claim matches.
    const Rows claimed = tx.query(
        "UPDATE offers SET connection_id = $1, claim = NULL, claim_nonce = NULL"
        " WHERE id = $2 AND connection_id IS NULL AND claim_nonce = $3 RETURNING holds_slot",
        {value(connection_id), value(offer_key), value(nonce_of(claim))});
    if (claimed.empty()) throw RelayFailure(410, messages::offer_used);
    // The slot is given back once. If release_expired_offers already took it, the flag is 0 and
    // the counter must not be lowered a second time.
    if (claimed[0].integer("holds_slot") == 1) {
      tx.query("UPDATE offers SET holds_slot = 0 WHERE id = $1", {value(offer_key)});
      tx.query("UPDATE relay_totals SET waiting_offers = waiting_offers - 1 WHERE id = 1");
    }
    const Rows offers = tx.query("SELECT " + offer_columns + " FROM offers WHERE id = $1", {value(offer_key)});
    const Row& offer_row = offers.at(0);
    const std::string client = offer_row.text("client");
    // An empty client means no network is known for the offer, and such offers are not counted
    // together. The new connection is not yet in the table, so with a limit of 5, four existing
    // ones allow it and five refuse it.
    if (!client.empty()) {
      const Rows theirs = tx.query("SELECT count(*) AS n FROM connections WHERE client = $1", {value(client)});
      if (!theirs.empty() && theirs[0].integer("n") >= limits_.connections_per_client) throw busy();
    }
    // The offer's browser digest becomes the connection's, so the browser goes on using the token
    // it got with the offer. The offer's id is kept as pairing_id, which lets remove_connection
    // delete the offer too. The device id is stored both in canonical form, for lookups, and as
    // the desktop wrote it.
    try {
      tx.query(
          "INSERT INTO connections (id, pairing_id, origin, browser_public, browser_digest, device_key, device_id,"
          " device_digest, signing_public, encryption_public, used_at, client)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
          {value(connection_id), value(offer_key), value(offer_row.text("origin")), value(offer_row.text("browser_public")),
           value(offer_row.text("browser_digest")), value(device_key), value(claim.device_id), value(claim.device_digest),
           value(dump(claim.signing_public)), value(dump(claim.encryption_public)), value(now_()), value(client)});
    } catch (const UniqueViolation&) {
      // Another instance paired this desktop at the same moment.
      throw RelayFailure(409, messages::device_conflict);
    }
    // The same members as desktop_view, built from the values at hand instead of reading the new
    // row back.
    connection = Json();
    connection["id"] = connection_id;
    connection["origin"] = offer_row.text("origin");
    connection["browserPublic"] = stored_json(offer_row.text("browser_public"));
    connection["deviceId"] = claim.device_id;
    connection["signingPublic"] = claim.signing_public;
  });
  return connection;
}

// The browser asks this repeatedly while it waits. A connected offer is answered whatever its
// expiry time, since its connection outlives it; the expiry check applies to offers still waiting
// or claimed.
Json RelayStore::offer_for_browser(const std::string& id, const std::string& browser_token) {
  const Row found = offer(db_, id);
  if (!token_matches(browser_token, found.text("browser_digest"))) throw bad_credential();
  Json answer;
  if (!found.is_null("connection_id")) {
    const Rows connection = db_.query("SELECT " + connection_columns + " FROM connections WHERE id = $1", {value(found.text("connection_id"))});
    // The connection was removed between the two reads, and its offer goes with it, so the offer
    // counts as unknown.
    if (connection.empty()) throw unknown_offer();
    answer["state"] = "connected";
    answer["expiresAt"] = found.integer("expires_at");
    answer["connection"] = browser_view(connection[0]);
    return answer;
  }
  if (found.integer("expires_at") <= now_()) throw RelayFailure(410, messages::offer_expired);
  answer["state"] = found.is_null("claim") ? "waiting" : "claimed";
  answer["expiresAt"] = found.integer("expires_at");
  answer["connection"] = nullptr;
  return answer;
}

// --- deliveries ----------------------------------------------------------------------------

void RelayStore::add_transaction(const std::string& connection_id, const std::string& browser_token, const NewTransaction& delivery) {
  // The canonical form is the key, so one UUID written in upper and in lower case is the same
  // delivery. The id as written is stored beside it and is what the desktop gets back.
  const auto key = canonical_uuid(delivery.id);
  if (!key) throw RelayFailure(400, messages::bad_body);
  db_.transaction([&](SqlExecutor& tx) {
    const std::int64_t now = now_();
    // On PostgreSQL the row lock makes deliveries for one connection wait for each other, so the
    // pending count below cannot be passed by two at once.
    const Row connection = connection_for_browser(tx, connection_id, browser_token, for_update_);
    // The search covers deliveries of other connections too, and also forgotten rows that a sweep
    // has not yet deleted.
    if (!tx.query("SELECT 1 AS used FROM transactions WHERE key = $1", {value(*key)}).empty()) {
      throw RelayFailure(409, messages::transaction_id_used);
    }
    const Rows pending = tx.query(
        "SELECT count(*) AS pending FROM transactions WHERE connection_id = $1 AND receipt IS NULL AND expires_at > $2",
        {value(connection.text("id")), value(now)});
    // Expired deliveries no longer count as pending, so a desktop that is switched off blocks its
    // browser for no longer than the delivery lifetime.
    if (pending.at(0).integer("pending") >= limits_.pending_transactions) throw busy();
    // Raises the stored total before the insert. If the insert fails, the exception has to roll
    // this back with the rest.
    take_room(tx, static_cast<std::int64_t>(delivery.jwe.size()), &connection);
    const std::int64_t expires_at = now + delivery_lifetime_ms;
    try {
      tx.query(
          "INSERT INTO transactions (key, id, connection_id, device_id, revision, digest, jwe, jwe_size, expires_at, keep_until)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          {value(*key), value(delivery.id), value(connection.text("id")), value(connection.text("device_id")), value(delivery.revision),
           value(delivery.digest), value(delivery.jwe), value(static_cast<std::int64_t>(delivery.jwe.size())), value(expires_at),
           value(expires_at + retention_ms)});
    } catch (const UniqueViolation&) {
      // Reached when another connection stores the same id after the check above; the lock covers
      // just this connection.
      throw RelayFailure(409, messages::transaction_id_used);
    }
    // Sending a delivery counts as use, which keeps the sweep from ending the connection as idle.
    tx.query("UPDATE connections SET used_at = $1 WHERE id = $2", {value(now), value(connection.text("id"))});
    trim_finished(tx, connection.text("id"), now);
  });
}

// The lookup is made for its exceptions and the row is dropped: returning at all means the
// credential fits.
void RelayStore::check_browser_access(const std::string& connection_id, const std::string& browser_token) {
  connection_for_browser(db_, connection_id, browser_token);
}

// Answers with the oldest pending delivery, or JSON null when there is none. Handing a delivery
// out does not mark it, so the same one comes back at each poll until it is answered or expires.
Json RelayStore::inbox(const std::string& device_id, const std::string& device_token) {
  const auto key = canonical_uuid(device_id);
  if (!key) throw RelayFailure(404, messages::device_unknown);
  // One indexed read answers the usual poll, an empty inbox; the envelope itself is read only
  // once the credential has been checked.
  const std::optional<PollRow> found = find_poll(*key);
  if (!found) throw RelayFailure(404, messages::device_unknown);
  if (!token_matches(device_token, found->device_digest)) throw bad_credential();
  const std::int64_t now = now_();
  // With a last use at 10:00, a poll at 10:59 writes nothing and one at 11:01 does. Without this
  // limit, each empty poll would cost a write.
  if (found->used_at < now - touch_period_ms) touch_connection(found->connection_id, now);
  if (!found->pending) return nullptr;
  const Rows rows = db_.query("SELECT id, connection_id, device_id, revision, digest, jwe FROM transactions WHERE key = $1 AND receipt IS NULL",
                              {value(*found->pending)});
  // The delivery may have been answered or removed since the lookup; the poll is then answered as
  // empty and the next one finds whatever follows.
  if (rows.empty()) return nullptr;
  const Row& row = rows[0];
  Json transaction;
  transaction["id"] = row.text("id");
  transaction["connectionId"] = row.text("connection_id");
  transaction["deviceId"] = row.text("device_id");
  transaction["revision"] = row.integer("revision");
  transaction["digest"] = row.text("digest");
  transaction["jwe"] = row.text("jwe");
  return transaction;
}

// The short way for the common empty poll, without a worker thread. No value means that the caller
// must run inbox instead; a JSON null is the finished answer. Unknown devices and wrong tokens
// throw just as inbox does.
std::optional<Json> RelayStore::quick_inbox(const std::string& device_id, const std::string& device_token) {
  if (!db_.reads_inline()) return std::nullopt;
  const auto key = canonical_uuid(device_id);
  if (!key) throw RelayFailure(404, messages::device_unknown);
  const std::int64_t now = now_();
  const Rows rows = db_.read_now(single_poll_statement_, {value(now), value(*key)});
  if (rows.empty()) throw RelayFailure(404, messages::device_unknown);
  if (!token_matches(device_token, rows[0].text("device_digest"))) throw bad_credential();
  // A delivery to hand out, or a use to write down, is left to the worker.
  if (!rows[0].is_null("pending") || rows[0].integer("used_at") < now - touch_period_ms) return std::nullopt;
  return Json(nullptr);
}

// Puts a device id into the form that poll_query and poll_rows expect, so that a malformed one
// fails by itself before it joins a batch.
std::string RelayStore::poll_key(const std::string& device_id) {
  auto key = canonical_uuid(device_id);
  if (!key) throw RelayFailure(404, messages::device_unknown);
  return std::move(*key);
}

// Builds the batch statement and its parameters without running it. The parameter order is fixed
// by the statement: the time first, then the keys.
RelayStore::PollQuery RelayStore::poll_query(const std::vector<std::string>& keys) const {
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> seen;
  for (const std::string& key : keys) {
    // The set holds views into the caller's strings, which stay in place during this call. A
    // desktop polling twice in one batch is looked up once.
    if (seen.insert(key).second) distinct.push_back(key);
  }
  // The list must have the form the constructor chose for the dialect: comma-separated text for
  // string_to_array, a JSON array for json_each.
  std::string list;
  if (db_.dialect() == Dialect::postgres) {
    for (const std::string& each : distinct) list += (list.empty() ? "" : ",") + each;
  } else {
    list = dump(Json(distinct));
  }
  return PollQuery{poll_statement_, {value(now_()), value(std::move(list))}};
}

// The result lines up with the keys by position. For keys A, B, A where just A is known, it holds
// A's row, nothing, and A's row again.
std::vector<std::optional<RelayStore::PollRow>> RelayStore::poll_rows(const std::vector<std::string>& keys, const Rows& rows) const {
  std::unordered_map<std::string_view, const Row*> by_key;
  for (const Row& row : rows) by_key.emplace(row.text("device_key"), &row);
  std::vector<std::optional<PollRow>> found(keys.size());
  for (std::size_t index = 0; index < keys.size(); ++index) {
    const auto row = by_key.find(keys[index]);
    if (row == by_key.end()) continue;
    const Row& each = *row->second;
    found[index] = PollRow{each.text("device_digest"), each.optional_text("pending"), each.integer("used_at"), each.text("id")};
  }
  return found;
}

// Runs the query and matches its rows in one call; poll_query and poll_rows are the same work in
// two halves, for callers that run the statement themselves.
std::vector<std::optional<RelayStore::PollRow>> RelayStore::find_polls(const std::vector<std::string>& keys) {
  const PollQuery query = poll_query(keys);
  return poll_rows(keys, db_.query(query.sql, query.params));
}

// Applies the checks of inbox to a row already fetched. True means the poll can be answered with
// null at once; false means that inbox has to run.
bool RelayStore::answers_empty(const std::optional<PollRow>& row, const std::string& device_token) const {
  if (!row) throw RelayFailure(404, messages::device_unknown);
  if (!token_matches(device_token, row->device_digest)) throw bad_credential();
  // A delivery to hand out, or a use to write down, is left to the worker.
  return !row->pending && row->used_at >= now_() - touch_period_ms;
}

// Just an unavailable database is ignored here; other errors still reach the caller.
void RelayStore::touch_connection(const std::string& connection_id, std::int64_t used_at) {
  try {
    db_.query("UPDATE connections SET used_at = $1 WHERE id = $2", {value(used_at), value(connection_id)});
  } catch (const DatabaseUnavailable&) {
    // The poll is answered all the same; the next one writes it.
  }
}

// Repeating the call is harmless, as it sets the same flag again. The state is read under the row
// lock, so on PostgreSQL a receipt cannot arrive between the check and the update.
void RelayStore::mark_received(const std::string& id, const std::string& device_token) {
  db_.transaction([&](SqlExecutor& tx) {
    const auto [found, connection] = transaction_for_desktop(tx, id, device_token, for_update_);
    const std::string current = state(found);
    if (current == "answered") throw RelayFailure(409, messages::transaction_answered);
    if (current == "expired") throw RelayFailure(410, messages::transaction_expired);
    tx.query("UPDATE transactions SET received = 1 WHERE key = $1", {value(found.text("key"))});
  });
}

// Gathers what a receipt is checked against, plus the receipt already stored, if there is one. It
// takes no lock, so store_receipt looks at the delivery again before writing.
ReceiptContext RelayStore::receipt_context(const std::string& id, const std::string& device_token) {
  const auto [found, connection] = transaction_for_desktop(db_, id, device_token);
  return ReceiptContext{found.text("id"), found.integer("revision"), found.text("digest"), desktop_view(connection), found.optional_text("receipt")};
}

// Replaces the envelope with the receipt. Expiry is not tested, so a delivery that expired can
// still be answered while its row is kept.
void RelayStore::store_receipt(const std::string& id, const std::string& device_token, const std::string& receipt) {
  db_.transaction([&](SqlExecutor& tx) {
    const auto [found, connection] = transaction_for_desktop(tx, id, device_token, for_update_);
    if (!found.is_null("receipt")) {
      // The same receipt again is accepted (an answer lost on the way makes the desktop send it
      // again); a different one for an answered delivery is not.
      if (found.text("receipt") == receipt) return;
      throw RelayFailure(409, messages::transaction_answered);
    }
    const auto size = static_cast<std::int64_t>(receipt.size());
    // The receipt takes the envelope's place, so the total changes by the difference: an envelope
    // of 20,000 and a receipt of 3,000 give -17,000. If a sweep already dropped the envelope, its
    // size is 0 and the receipt counts in full.
    take_room(tx, size - found.integer("jwe_size"), &connection);
    const std::int64_t now = now_();
    // Retention runs from the later of expiry and answer, so a late receipt still stays for the
    // full period and an early one does not shorten it.
    const Rows answered = tx.query(
        "UPDATE transactions SET jwe = '', jwe_size = 0, receipt = $1, receipt_size = $2, answered_at = $3, keep_until = $4"
        " WHERE key = $5 AND receipt IS NULL RETURNING key",
        {value(receipt), value(size), value(now), value(std::max(found.integer("expires_at"), now) + retention_ms), value(found.text("key"))});
    if (answered.empty()) throw RelayFailure(409, messages::transaction_answered);
  });
}

// Reports the state even without a receipt, so the browser can follow a delivery from queued to
// answered. The receipt is returned as a JSON string holding the stored text, not as parsed JSON.
Json RelayStore::receipt_for_browser(const std::string& id, const std::string& browser_token) {
  const Row found = transaction(db_, id);
  const Rows connection = db_.query("SELECT browser_digest FROM connections WHERE id = $1", {value(found.text("connection_id"))});
  if (connection.empty()) throw RelayFailure(404, messages::transaction_unknown);
  if (!token_matches(browser_token, connection[0].text("browser_digest"))) throw bad_credential();
  Json answer;
  answer["state"] = state(found);
  answer["receipt"] = found.is_null("receipt") ? Json(nullptr) : Json(found.text("receipt"));
  return answer;
}

// Ending a connection that is already gone, or giving a malformed id, succeeds silently, so either
// side can repeat the call.
void RelayStore::disconnect(const std::string& connection_id, const std::string& token) {
  const auto key = canonical_uuid(connection_id);
  if (!key) return;
  db_.transaction([&](SqlExecutor& tx) {
    const Rows connection = tx.query("SELECT " + connection_columns + " FROM connections WHERE id = $1" + for_update_, {value(*key)});
    if (connection.empty()) return;
    // Either side may end it: the other side may have ended it first, and each side must still
    // be able to let go of it.
    if (!token_matches(token, connection[0].text("device_digest")) && !token_matches(token, connection[0].text("browser_digest"))) {
      throw bad_credential();
    }
    remove_connection(tx, connection[0]);
  });
}

// --- upkeep --------------------------------------------------------------------------------

void RelayStore::sweep() {
  // One time serves all four steps. Each step commits by itself to keep locks short, and rows
  // beyond a batch are left for the next sweep.
  const std::int64_t now = now_();
  const std::string batch = std::to_string(sweep_batch);
  db_.transaction([&](SqlExecutor& tx) {
    release_expired_offers(tx, now);
    // An unused offer stays for the retention period after it expires, so that late callers are
    // told it expired rather than that it is unknown.
    tx.query("DELETE FROM offers WHERE id IN (SELECT id FROM offers WHERE connection_id IS NULL AND expires_at <= $1 LIMIT " + batch + ")",
             {value(now - retention_ms)});
  });
  db_.transaction([&](SqlExecutor& tx) {
    // Drops the envelopes of expired deliveries but keeps their rows, so that the browser can
    // still learn that they expired.
    const Rows expired = tx.query(
        "SELECT key, jwe_size FROM transactions WHERE jwe_size > 0 AND expires_at <= $1 AND receipt IS NULL ORDER BY expires_at LIMIT " + batch +
            skip_locked_,
        {value(now)});
    std::int64_t freed = 0;
    for (const Row& row : expired) {
      const Rows dropped = tx.query("UPDATE transactions SET jwe = '', jwe_size = 0 WHERE key = $1 AND jwe_size > 0 RETURNING key", {value(row.text("key"))});
      // The size is counted only when this update emptied the row; otherwise the total would be
      // lowered twice for one envelope.
      if (!dropped.empty()) freed += row.integer("jwe_size");
    }
    if (freed > 0) tx.query("UPDATE relay_totals SET stored_characters = stored_characters - $1 WHERE id = 1", {value(freed)});
  });
  db_.transaction([&](SqlExecutor& tx) {
    // The sizes come back from the deletion itself, so what is subtracted matches exactly the rows
    // that went. An envelope dropped above already counts as 0 here.
    const Rows gone = tx.query(
        "DELETE FROM transactions WHERE key IN (SELECT key FROM transactions WHERE keep_until <= $1 LIMIT " + batch +
            ") RETURNING jwe_size + receipt_size AS size",
        {value(now)});
    std::int64_t freed = 0;
    for (const Row& row : gone) freed += row.integer("size");
    if (freed > 0) tx.query("UPDATE relay_totals SET stored_characters = stored_characters - $1 WHERE id = 1", {value(freed)});
  });
  // Connections neither side has used for long end, so that a full cap frees itself. Those made
  // before their use was recorded count from now.
  db_.transaction([&](SqlExecutor& tx) {
    tx.query("UPDATE connections SET used_at = $1 WHERE id IN (SELECT id FROM connections WHERE used_at = 0 LIMIT " + batch + ")", {value(now)});
    // The last use moves with deliveries from the browser and with polls from the desktop. As
    // polls write it about hourly, the idle limit has to be well above an hour.
    const Rows idle = tx.query("SELECT " + connection_columns + " FROM connections WHERE used_at > 0 AND used_at <= $1 LIMIT " + batch + skip_locked_,
                               {value(now - limits_.connection_idle_ms)});
    for (const Row& connection : idle) remove_connection(tx, connection);
  });
  // Runs after the transactions have ended, when their deletions are in place.
  db_.reclaim_space();
}

// Sweeps first, so asking for the figures also changes the database. The conditions below still
// leave out old rows, because one sweep may not reach them all.
Usage RelayStore::usage() {
  sweep();
  const std::int64_t now = now_();
  Usage usage;
  // The same rule as in offer(): connected offers count whatever their age, the others until their
  // retention ends.
  usage.offers = db_.query("SELECT count(*) AS n FROM offers WHERE connection_id IS NOT NULL OR expires_at > $1", {value(now - retention_ms)})
                     .at(0)
                     .integer("n");
  usage.connections = db_.query("SELECT count(*) AS n FROM connections").at(0).integer("n");
  usage.transactions = db_.query("SELECT count(*) AS n FROM transactions WHERE keep_until > $1", {value(now)}).at(0).integer("n");
  usage.stored_characters = db_.query("SELECT stored_characters FROM relay_totals WHERE id = 1").at(0).integer("stored_characters");
  return usage;
}

// --- helpers -------------------------------------------------------------------------------

std::optional<RelayStore::PollRow> RelayStore::find_poll(const std::string& key) {
  // This entry lives on the waiting thread's stack and the queue holds a pointer to it, so the
  // function must not return before a lookup has marked it done.
  WaitingPoll mine{key, false, std::nullopt, nullptr};
  // Joins polls that arrive together into one query. The first thread to find no lookup running
  // does it for those waiting, while the others sleep; new arrivals gather for the next one. The
  // mutex guards the queue, the running flag and the entries' results.
  std::unique_lock lock(polls_mutex_);
  waiting_polls_.push_back(&mine);
  for (;;) {
    if (mine.done) break;
    if (!poll_running_) {
      // This thread looks up the polls waiting now, its own among them.
      poll_running_ = true;
      // The oldest go first. With 600 waiting, the 600th may be the thread that runs the lookup:
      // it serves the first 500, then loops and waits or runs the next one for itself.
      const std::size_t take = std::min(poll_batch, waiting_polls_.size());
      std::vector<WaitingPoll*> batch(waiting_polls_.begin(), waiting_polls_.begin() + static_cast<std::ptrdiff_t>(take));
      waiting_polls_.erase(waiting_polls_.begin(), waiting_polls_.begin() + static_cast<std::ptrdiff_t>(take));
      if (std::find(batch.begin(), batch.end(), &mine) == batch.end()) {
        // Older polls first; this one waits for the next lookup.
      }
      // The query runs without the mutex, so that other polls can join the queue meanwhile. The
      // running flag keeps a second lookup from starting.
      lock.unlock();
      // A failure is kept rather than thrown here: leaving now would keep the running flag set and
      // the batch's threads asleep for good.
      std::exception_ptr failure;
      Rows rows;
      try {
        std::vector<std::string> keys;
        for (const WaitingPoll* poll : batch) {
          if (std::find(keys.begin(), keys.end(), poll->key) == keys.end()) keys.push_back(poll->key);
        }
        std::string list;
        if (db_.dialect() == Dialect::postgres) {
          for (const std::string& each : keys) list += (list.empty() ? "" : ",") + each;
        } else {
          list = dump(Json(keys));
        }
        rows = db_.query(poll_statement_, {value(now_()), value(list)});
      } catch (...) {
        failure = std::current_exception();
      }
      // Results are written under the mutex. An owner sees its entry done only after this thread
      // lets go, so the pointers stay valid throughout the loop.
      lock.lock();
      for (WaitingPoll* poll : batch) {
        poll->done = true;
        poll->failure = failure;
        if (failure) continue;
        // An entry without a matching row keeps an empty result, which inbox reports as an unknown
        // device.
        for (const Row& row : rows) {
          if (row.text("device_key") == poll->key) {
            poll->row = PollRow{row.text("device_digest"), row.optional_text("pending"), row.integer("used_at"), row.text("id")};
            break;
          }
        }
      }
      poll_running_ = false;
      // Wakes the threads just served and also those still queued, one of which has to start the
      // next lookup.
      polls_done_.notify_all();
      continue;
    }
    // Waking up proves nothing by itself; the loop checks again whether this poll is done or a
    // lookup is free to start.
    polls_done_.wait(lock);
  }
  // Each poll of a failed batch throws the same error in its own thread.
  if (mine.failure) std::rethrow_exception(mine.failure);
  return mine.row;
}

// Finds an offer that is not yet forgotten. The lock text is appended to the query and must come
// from the prepared suffixes, not from a request.
Row RelayStore::offer(SqlExecutor& executor, const std::string& id, const char* lock) {
  const auto key = canonical_uuid(id);
  if (!key) throw unknown_offer();
  Rows rows = executor.query("SELECT " + offer_columns + " FROM offers WHERE id = $1" + lock, {value(*key)});
  if (rows.empty()) throw unknown_offer();
  // An offer not yet forgotten: connected ones stay with their connection.
  if (rows[0].is_null("connection_id") && rows[0].integer("expires_at") + retention_ms <= now_()) throw unknown_offer();
  return std::move(rows[0]);
}

// Clearing the flag and lowering the counter belong together: three expired offers lower it by 3,
// and as their flags are now 0, a second call finds nothing to release.
void RelayStore::release_expired_offers(SqlExecutor& tx, std::int64_t now) {
  const Rows released = tx.query("UPDATE offers SET holds_slot = 0 WHERE holds_slot = 1 AND expires_at <= $1 RETURNING id", {value(now)});
  if (!released.empty()) {
    tx.query("UPDATE relay_totals SET waiting_offers = waiting_offers - $1 WHERE id = 1", {value(static_cast<std::int64_t>(released.size()))});
  }
}

// Raises the stored characters by `size` (which may be negative) if the caps allow it: the total,
// and what the connection's browser credential and the address that paired it hold.
void RelayStore::take_room(SqlExecutor& tx, std::int64_t size, const Row* connection) {
  // A change that frees space skips the limits per connection and per client, and so does a call
  // without a connection.
  if (size > 0 && connection != nullptr) {
    // These two sums are taken from the rows themselves; just the overall total has a running
    // counter.
    const Rows held = tx.query("SELECT coalesce(sum(jwe_size + receipt_size), 0) AS n FROM transactions WHERE connection_id = $1",
                               {value(connection->text("id"))});
    if (held.at(0).integer("n") + size > limits_.stored_characters_per_connection) throw storage_full();
    const std::string client = connection->text("client");
    if (!client.empty()) {
      const Rows theirs = tx.query(
          "SELECT coalesce(sum(t.jwe_size + t.receipt_size), 0) AS n FROM transactions t JOIN connections c ON c.id = t.connection_id"
          " WHERE c.client = $1",
          {value(client)});
      if (theirs.at(0).integer("n") + size > limits_.stored_characters_per_client) throw storage_full();
    }
  }
  // The cap is tested and the total raised in one statement, so concurrent deliveries cannot
  // together go over it. A total of 900 with a cap of 1,000 takes 100 more but not 101.
  const Rows room = tx.query(
      "UPDATE relay_totals SET stored_characters = stored_characters + $1 WHERE id = 1 AND stored_characters + $1 <= $2 RETURNING id",
      {value(size), value(limits_.stored_characters)});
  if (room.empty()) throw storage_full();
}

// The device key of a claim, refused when another credential holds this desktop's connection.
std::string RelayStore::check_device(SqlExecutor& tx, const Claim& claim) {
  // Precondition: the claim's device id is a well-formed UUID, since the result is used without a
  // check.
  const std::string device_key = *canonical_uuid(claim.device_id);
  const Rows existing = tx.query("SELECT device_digest FROM connections WHERE device_key = $1", {value(device_key)});
  // The same digest passes, which is how a desktop pairs again with its own credential and
  // replaces its connection.
  if (!existing.empty() && existing[0].text("device_digest") != claim.device_digest) throw RelayFailure(409, messages::device_conflict);
  return device_key;
}

// A malformed id skips the query and gets the same answer as an unknown one. The token is compared
// after the row is found, so an unknown connection gives 404 and a wrong token 401.
Row RelayStore::connection_for_browser(SqlExecutor& executor, const std::string& connection_id, const std::string& browser_token, const char* lock) {
  const auto key = canonical_uuid(connection_id);
  Rows rows;
  if (key) rows = executor.query("SELECT " + connection_columns + " FROM connections WHERE id = $1" + lock, {value(*key)});
  if (rows.empty()) throw RelayFailure(404, messages::connection_unknown);
  if (!token_matches(browser_token, rows[0].text("browser_digest"))) throw bad_credential();
  return std::move(rows[0]);
}

// A delivery not yet forgotten.
Row RelayStore::transaction(SqlExecutor& executor, const std::string& id, const char* lock) {
  // A row past its keep_until time is treated as gone even before the sweep deletes it, so answers
  // do not depend on when a sweep last ran.
  const auto key = canonical_uuid(id);
  Rows rows;
  if (key) {
    rows = executor.query("SELECT " + transaction_columns + " FROM transactions WHERE key = $1 AND keep_until > $2" + lock, {value(*key), value(now_())});
  }
  if (rows.empty()) throw RelayFailure(404, messages::transaction_unknown);
  return std::move(rows[0]);
}

// The lock goes on the delivery alone; its connection is read without one, to check the desktop's
// credential.
std::pair<Row, Row> RelayStore::transaction_for_desktop(SqlExecutor& executor, const std::string& id, const std::string& device_token, const char* lock) {
  Row found = transaction(executor, id, lock);
  Rows connection = executor.query("SELECT " + connection_columns + " FROM connections WHERE id = $1", {value(found.text("connection_id"))});
  if (connection.empty()) throw RelayFailure(404, messages::transaction_unknown);
  if (!token_matches(device_token, connection[0].text("device_digest"))) throw bad_credential();
  return {std::move(found), std::move(connection[0])};
}

// The order matters: a receipt outweighs expiry, so a delivery answered in time stays answered
// after its expiry, and expiry outweighs the received flag.
std::string RelayStore::state(const Row& found) const {
  if (!found.is_null("receipt")) return "answered";
  if (found.integer("expires_at") <= now_()) return "expired";
  return found.integer("received") == 1 ? "received" : "queued";
}

// Keeps the newest answered or expired deliveries of a connection for its browser, up to the limit.
void RelayStore::trim_finished(SqlExecutor& tx, const std::string& connection_id, std::int64_t now) {
  // Newest first, so the ones to keep are at the front of the result.
  const Rows finished = tx.query(
      "SELECT key, jwe_size + receipt_size AS size FROM transactions"
      " WHERE connection_id = $1 AND (receipt IS NOT NULL OR expires_at <= $2) ORDER BY seq DESC",
      {value(connection_id), value(now)});
  std::int64_t freed = 0;
  // With a limit of 20 and 23 finished deliveries, indexes 20 to 22 are deleted, the three oldest.
  // A negative limit counts as 0, which deletes them all instead of wrapping to a huge index.
  for (std::size_t index = static_cast<std::size_t>(std::max<std::int64_t>(limits_.finished_transactions, 0)); index < finished.size(); ++index) {
    tx.query("DELETE FROM transactions WHERE key = $1", {value(finished[index].text("key"))});
    freed += finished[index].integer("size");
  }
  if (freed > 0) tx.query("UPDATE relay_totals SET stored_characters = stored_characters - $1 WHERE id = 1", {value(freed)});
}

// Removes a connection with its offer and deliveries, and corrects both totals. It must run inside
// the caller's transaction, or the totals could drift from the rows.
void RelayStore::remove_connection(SqlExecutor& tx, const Row& connection) {
  tx.query("DELETE FROM offers WHERE id = $1", {value(connection.text("pairing_id"))});
  const Rows gone = tx.query("DELETE FROM transactions WHERE connection_id = $1 RETURNING jwe_size + receipt_size AS size", {value(connection.text("id"))});
  // The returned rows tell whether this call removed the connection. If it was already gone, the
  // count below is 0 and the total of connections stays as it is.
  const Rows removed = tx.query("DELETE FROM connections WHERE id = $1 RETURNING id", {value(connection.text("id"))});
  std::int64_t freed = 0;
  for (const Row& row : gone) freed += row.integer("size");
  tx.query("UPDATE relay_totals SET connections = connections - $1, stored_characters = stored_characters - $2 WHERE id = 1",
           {value(static_cast<std::int64_t>(removed.size())), value(freed)});
}

}  // namespace morvane::site
