// Connection links: the URL reading against Node's WHATWG URL, the link checks in their
// order, the UUID forms, and what arriving links do to the pending slot and the window.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "connection/link.hpp"
#include "connection/url.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/files.hpp"

namespace morvane::connection {
namespace {

using nlohmann::json;
namespace msg = link_messages;

// The sample id in its hyphenated form, 36 characters long. It is a string_view, so the
// concatenations below wrap it in std::string first.
constexpr std::string_view id = "3f2b8c1e-9d4a-4f6b-8e2c-7a1d5b9c0e4f";
// A claim is accepted at exactly 43 characters. The table below drops one character to get 42 or
// appends one to get 44, and both results are refused.
const std::string claim(43, 'A');
// Also 43 characters (6 letters, 10 digits, "-_", then a to y), chosen to mix upper case, lower
// case, digits and both punctuation marks that a claim may hold. Changing its length turns the
// valid links built from it into refused ones.
const std::string claim_mixed = "abcDEF0123456789-_abcdefghijklmnopqrstuvwxy";

// Builds a complete, valid connect link. Only the scheme varies, so a test that passes another
// scheme exercises nothing but the scheme check.
std::string connect(std::string_view scheme = "morvane-desktop") {
  return std::string(scheme) + "://connect/" + std::string(id) + "?v=1&claim=" + claim_mixed;
}

// The link checks in order, one case per message and the edges around each.
TEST(ParseLink, TableOfLinks) {
  // One string carries either kind of outcome: the error text of a refused link, or the name of
  // the accepted link type.
  struct Case {
    std::string text;
    std::string expected;  // a message, or "wake", or "connect"
  };
  // The text ends inside the query, so a case can append "&x", "&v=1" or "#" and change just that
  // one thing.
  const std::string wake = "morvane-desktop://wake/" + std::string(id) + "?v=1";
  // Several rows fix which check wins when more than one could apply. "morvane-desktop:wake?v=1"
  // has neither host nor id and reports the missing id, so the id is judged before the action. A
  // connect link with only v=1 is an unsupported action, while one with a second pair named claimx
  // lacks its claim, so the number of pairs is judged before their names. Values are compared
  // after decoding: "1+" becomes "1 " and fails the version, and 42 characters plus "%41" make 43
  // and pass.
  const std::vector<Case> cases = {
      {connect(), "connect"},
      {connect("brastel-desktop"), "connect"},
      {connect("MORVANE-Desktop"), "connect"},  // the scheme is case-insensitive, the host is not
      {"morvane-desktop://CONNECT/" + std::string(id) + "?v=1&claim=" + claim, std::string(msg::unsupported_action)},
      {"morvane-desktop://connect/" + std::string(id) + "?claim=" + claim + "&v=1", "connect"},
      {wake, "wake"},
      {"brastel-desktop://wake/3F2B8C1E9D4A4F6B8E2C7A1D5B9C0E4F?v=1", "wake"},
      {"morvane-desktop://wake/urn:uuid:" + std::string(id) + "?v=1", "wake"},
      // Braces are percent-encoded in a URL path, so that form never survives as an id.
      {"morvane-desktop://wake/{" + std::string(id) + "}?v=1", std::string(msg::unsupported)},
      {"morvane-desktop://wake/x/../" + std::string(id) + "?v=1", "wake"},
      {"morvane-desktop://wake?v=1", std::string(msg::missing_id)},
      {"morvane-desktop:wake?v=1", std::string(msg::missing_id)},
      {"morvane-desktop://wake/not-a-uuid?v=1", std::string(msg::unsupported)},
      {"morvane-desktop://wake/" + std::string(id) + "/?v=1", std::string(msg::unsupported)},
      {"morvane-desktop ://wake", std::string(msg::invalid)},
      {"://wake", std::string(msg::invalid)},
      {"morvane-desktop://wa ke/" + std::string(id) + "?v=1", std::string(msg::invalid)},
      {"morvane-desktop://[::1/" + std::string(id) + "?v=1", std::string(msg::invalid)},
      {"http://wake/" + std::string(id) + "?v=1", std::string(msg::unsupported)},
      {"morvane-desktop://user@wake/" + std::string(id) + "?v=1", std::string(msg::unsupported)},
      {"morvane-desktop://:pw@wake/" + std::string(id) + "?v=1", std::string(msg::unsupported)},
      {"morvane-desktop://:@wake/" + std::string(id) + "?v=1", "wake"},  // empty user info is no user info
      {"morvane-desktop://wake:80/" + std::string(id) + "?v=1", std::string(msg::unsupported)},
      {"morvane-desktop://wake:/" + std::string(id) + "?v=1", "wake"},  // an empty port is no port
      {wake + "#", std::string(msg::unsupported)},
      {wake + "#x", std::string(msg::unsupported)},
      {"morvane-desktop://wake/" + std::string(id), std::string(msg::update_program)},
      {"morvane-desktop://wake/" + std::string(id) + "?v=2", std::string(msg::update_program)},
      {wake + "&v=1", std::string(msg::update_program)},
      {"morvane-desktop://wake/" + std::string(id) + "?v=%31", "wake"},
      {"morvane-desktop://wake/" + std::string(id) + "?v=1+", std::string(msg::update_program)},
      {wake + "&", "wake"},  // empty pairs are skipped
      {wake + "&x", std::string(msg::unsupported_action)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claimx=" + claim, std::string(msg::missing_claim)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim.substr(1), std::string(msg::bad_claim)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim + "A", std::string(msg::bad_claim)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim.substr(1) + "=", std::string(msg::bad_claim)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim.substr(1) + "+", std::string(msg::bad_claim)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim.substr(1) + "%41", "connect"},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1", std::string(msg::unsupported_action)},
      {"morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim + "&x=y", std::string(msg::unsupported_action)},
      {"morvane-desktop:///" + std::string(id) + "?v=1", std::string(msg::unsupported_action)},
      {"morvane-desktop:/" + std::string(id) + "?v=1", std::string(msg::unsupported_action)},
      {"morvane-desktop://pair/" + std::string(id) + "?v=1", std::string(msg::unsupported_action)},
  };
  for (const auto& [text, expected] : cases) {
    // The result holds either an error message or a variant of the two link types, so the error
    // has to be ruled out before the variant is read.
    const auto result = parse_link(text);
    std::string got;
    if (!result) {
      got = result.error();
    } else if (std::holds_alternative<WakeLink>(*result)) {
      got = "wake";
    } else {
      got = "connect";
    }
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the link text is
    // printed because the rows have no names.
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(ParseLink, ConnectKeepsTheIdAsWrittenAndTheDecodedClaim) {
  const std::string upper = "3F2B8C1E-9D4A-4F6B-8E2C-7A1D5B9C0E4F";
  // The claim is 42 characters plus "%5F", which decodes to "_" and brings it to the required 43.
  // The upper-case id must come back unchanged: it is validated but not rewritten to lower case.
  auto result = parse_link("brastel-desktop://connect/" + upper + "?v=1&claim=" + claim.substr(1) + "%5F");
  // Stops the test here on a refusal, since the next line reads the value.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<PendingPairing>(*result), (PendingPairing{upper, claim.substr(1) + "_"}));
}

// A valid connect link of exactly `total` bytes: one path segment of `wide` two-byte
// characters and filler, followed by "/..", vanishes when the path is read.
std::string padded_link(std::size_t total, std::size_t wide = 0) {
  // The tail is 36 + 11 + 43 = 90 bytes and the head is 26. With the 4 bytes of "/../" that leaves
  // total - 120 bytes for the filler segment.
  const std::string tail = std::string(id) + "?v=1&claim=" + claim;
  const std::string head = "morvane-desktop://connect/";
  std::string segment;
  // Each of these characters takes two bytes in UTF-8, so the text has `wide` fewer characters
  // than bytes.
  for (std::size_t i = 0; i < wide; ++i) segment += "\u00fc";
  // segment.size() already counts the wide characters in bytes. For total 256 and wide 20 this
  // adds 256 - 120 - 40 = 96 filler bytes. The total must be at least 120 + 2 * wide, because the
  // subtraction is unsigned and would otherwise wrap to a huge length.
  segment += std::string(total - head.size() - tail.size() - 4 - segment.size(), 'x');
  return head + segment + "/../" + tail;
}

// Length is counted in bytes of the raw text, before parsing.
TEST(ParseLink, LengthLimitIsOnRawBytes) {
  for (std::size_t size : {255u, 256u}) {
    // Checks the helper itself first, so that a wrong padding sum cannot pass for a result about
    // the limit.
    ASSERT_EQ(padded_link(size).size(), size);
    EXPECT_TRUE(parse_link(padded_link(size)).has_value()) << size;
  }
  ASSERT_EQ(padded_link(257).size(), 257u);
  EXPECT_EQ(parse_link(padded_link(257)).error(), msg::too_long);
  // 237 characters but 257 bytes.
  EXPECT_EQ(parse_link(padded_link(257, 20)).error(), msg::too_long);
  // The limit is inclusive at 256 bytes. The wide characters would grow if percent-encoded, but
  // that does not count against the link.
  EXPECT_TRUE(parse_link(padded_link(256, 20)).has_value());
  // Stripping the spaces would leave an empty text, yet the answer is "too long" and not
  // "invalid", which shows that the length is checked before any trimming.
  EXPECT_EQ(parse_link(std::string(257, ' ')).error(), msg::too_long);
}

TEST(ParseUuid, FourFormsAndNothingElse) {
  const std::string hyphen(id);
  // Braces and the lower-case "urn:uuid:" prefix are accepted only around the hyphenated form, not
  // around the bare 32 digits. The row ending in a hyphen has the right length of 36 and the right
  // count of four hyphens, so only a check of their positions refuses it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {hyphen, true},
      {"3F2B8C1E-9D4A-4F6B-8E2C-7A1D5B9C0E4F", true},
      {"3f2b8c1e9d4a4f6b8e2c7a1d5b9c0e4f", true},
      {"{" + hyphen + "}", true},
      {"urn:uuid:" + hyphen, true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant bits are not examined
      {"URN:UUID:" + hyphen, false},
      {"{" + hyphen, false},
      {"{3f2b8c1e9d4a4f6b8e2c7a1d5b9c0e4f}", false},
      {"urn:uuid:3f2b8c1e9d4a4f6b8e2c7a1d5b9c0e4f", false},
      {hyphen.substr(1), false},
      {hyphen + "0", false},
      {"3f2b8c1e-9d4a4f6b-8e2c-7a1d5b9c0e4f-", false},
      {"3f2b8c1g-9d4a-4f6b-8e2c-7a1d5b9c0e4f", false},
      {"3f2b8c1e9d4a4f6b8e2c7a1d5b9c0e4", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parses_as_uuid(text), valid) << text;
}

// ---- the reference: Node's URL and URLSearchParams ------------------------------------

// Link texts built from every form of each part, plus a seeded sample of mixtures.
std::vector<std::string> link_corpus() {
  const std::vector<std::string> schemes = {"morvane-desktop", "brastel-desktop", "MORVANE-DESKTOP", "Brastel-Desktop",
                                            "morvane-desktop2", "http", "https", "file", "x+y.z-w"};
  // Each entry carries its own slashes, because "//", "/" and "" lead the parser down different
  // paths: an empty host, no host with a rooted path, and neither.
  const std::vector<std::string> authorities = {
      "//connect", "//wake", "//CONNECT", "//Wake", "//", "/", "", "//user@connect", "//user:pass@wake",
      "//:pass@connect", "//:@wake", "//@wake", "//a@b@connect", "//u%40x:p%3Aq@wake", "//connect:", "//connect:3001",
      "//wake:0", "//wake:65535", "//wake:65536", "//wake:99999999999", "//wake:3a", "//wa ke", "//wa%20ke",
      "//wa%6Be", "//wake.", "//[::1]", "//[::1", "//[1:2::3]:80", "//[::ffff:1.2.3.4]", "//[1:2:3:4:5:6:7:8:9]",
      "//ünï", "//127.0.0.1", "//0x7f.1", "//example.com", "//wa\\ke", "//wa|ke", "//wa^ke", "//wa<ke", "//wa%ke",
      "//wa'ke", "//wa\"ke", "//wa`ke", "//wa{ke}", "//\x01wake", "///wake", "//wake\x7f",
  };
  const std::string hyphen(id);
  const std::vector<std::string> paths = {
      "/" + hyphen, "/3F2B8C1E-9D4A-4F6B-8E2C-7A1D5B9C0E4F", "/3f2b8c1e9d4a4f6b8e2c7a1d5b9c0e4f", "/{" + hyphen + "}",
      "/urn:uuid:" + hyphen, "/" + hyphen.substr(1), "/", "", "/a/../" + hyphen, "/./" + hyphen, "/%2e%2E/" + hyphen,
      "/.%2e/x/.." , "/" + hyphen + "/", "/" + hyphen + "/x", "//" + hyphen, "/ " + hyphen, "/" + hyphen + " ",
      "/ü" + hyphen.substr(1), "\\" + hyphen, "/a\\b", "/%7B" + hyphen + "%7D", "/a^b`c{d}e|f\"g<h>i'j", "/\x01\x1f",
      "/..", "/.", "/a/.", "/a/..", "/%zz", "/你好",
  };
  const std::string token = claim_mixed;
  // Entries 2 and 5 are picked by index below as the valid wake and connect queries. Inserting an
  // entry before them would quietly turn the "otherwise valid" links into something else, so new
  // forms belong at the end.
  const std::vector<std::string> queries = {
      "", "?", "?v=1", "?v=2", "?v=1&v=1", "?v=1&claim=" + token, "?claim=" + token + "&v=1",
      "?v=1&claim=" + token + "&x=y", "?v=1&claimx=" + token, "?v=1&&claim=" + token, "?&v=1&", "?&&",
      "?v=1&claim=" + token.substr(1), "?v=1&claim=" + token + "A", "?v=1&claim=" + token.substr(2) + "=x",
      "?v=%31&claim=" + token, "?v+=1", "?v=1+", "?%76=1", "?v=1&claim=" + token.substr(3) + "%2B+",
      "?v=1&claim=%E4%BD%A0%E5%A5%BD", "?v=1&claim=你好", "?v=1&claim=%FF%FE", "?v=1&claim=%F0%9F%98",
      "?v=1&claim", "?=1&v=1", "?v=1=1", "?v==1", "?v=1&claim=" + token + "&claim=other", "?a b=c d",
      "?q=%zz%4", "?v=1&x=\"<>'`", "?v=1&x=%00", "?v=1&claim=%EF%BB%BF" + token.substr(1), "?v=1&c=\x01",
  };
  const std::vector<std::string> fragments = {"", "#", "#x", "#ü", "#a b<>`\"", "##"};

  std::vector<std::string> corpus;
  // The first entry of `schemes` and of `paths` serves as the valid default when another part is
  // varied, so those two entries must stay first.
  const std::string base_scheme = schemes[0];
  // Every form of each part beside otherwise valid connect and wake links.
  for (const auto& host : {std::string("//connect"), std::string("//wake")}) {
    // Connect needs the query with a claim, while wake accepts the version alone.
    const std::string query = host == "//connect" ? queries[5] : queries[2];
    for (const auto& scheme : schemes) corpus.push_back(scheme + ":" + host + paths[0] + query);
    for (const auto& authority : authorities) corpus.push_back(base_scheme + ":" + authority + paths[0] + query);
    for (const auto& path : paths) corpus.push_back(base_scheme + ":" + host + path + query);
    for (const auto& q : queries) corpus.push_back(base_scheme + ":" + host + paths[0] + q);
    for (const auto& fragment : fragments) corpus.push_back(base_scheme + ":" + host + paths[0] + query + fragment);
  }
  // A seeded sample of mixtures of all five parts.
  std::uint32_t seed = 20261214;
  // A linear congruential generator that relies on unsigned 32-bit wraparound. The shift discards
  // the low eight bits, which repeat after short cycles in a generator of this kind and would make
  // the small remainders regular. The fixed seed lets a failing text turn up again on the next
  // run.
  const auto next = [&seed](std::size_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::size_t>((seed >> 8) % bound);
  };
  for (int i = 0; i < 4000; ++i) {
    corpus.push_back(schemes[next(schemes.size())] + ":" + authorities[next(authorities.size())] +
                     paths[next(paths.size())] + queries[next(queries.size())] + fragments[next(fragments.size())]);
  }
  // Around the length limit, in bytes and in characters.
  for (std::size_t total : {255u, 256u, 257u}) {
    corpus.push_back(padded_link(total));
    // With 30 two-byte characters, the 257-byte link has only 227 characters, so counting
    // characters instead of bytes would accept it.
    corpus.push_back(padded_link(total, 30));
  }
  const std::string valid = base_scheme + "://connect/" + hyphen + "?v=1&claim=" + token;
  // Surrounding white space and controls are stripped; tabs and newlines anywhere are dropped.
  corpus.push_back("  \t" + valid + "\n ");
  corpus.push_back(valid.substr(0, 20) + "\t\n\r" + valid.substr(20));
  corpus.push_back("\x01" + valid + "\x1f");
  // Special-scheme URLs of the kind the relay base is made of.
  for (const char* text :
       {"http://localhost:3001", "http://LOCALHOST:3001/", "http://127.1:3001", "http://0x7f.0.0.1:3001/",
        "http://0177.0.0.1:3001/", "https://[::1]:8443/", "http://localhost:80/", "https://relay.example/",
        "http://localhost:3001/?", "http://u@localhost:3001/", "http://%6cocalhost:3001", "http://loc%00alhost/",
        "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/", "http://4294967295/", "http://1.2.3.4./",
        "http://[1:2:3:4:5:6:7:8]/", "http://[1::]/", "http://[::1:0:0:2]/", "http://[1:0:0:2:0:0:0:3]/",
        "http:\\\\localhost:3001\\a", "http:/localhost:3001", "http:localhost:3001",
        "HTTPS://Relay.Example:443/a/./b/../c?x'y#z", "http://a b/", "http://ex%41mple/", "https://example.com:65535/",
        "https://example.com:65536/", "http://", "https://:443/", "file:///etc/passwd", "file://localhost/c:/x",
        "file:c|/x", "http://0x/", "http://09/", "http://1.0x/", "http://example.123/", "http://a.0x1g/"}) {
    corpus.emplace_back(text);
  }
  return corpus;
}

// Runs the reference script on the file of texts and returns what it prints. Failures to start
// come back as an empty string, which the caller has to check; the exit status is not reported.
// Only standard output is captured, so errors from node go to the test's own error stream.
std::string run_node(const std::filesystem::path& input) {
  const std::string script = std::string(MORVANE_SOURCE_DIR) + "/tests/support/url_reference.mjs";
  // The time limit keeps a hanging node from blocking the test run. The quotes keep paths with
  // spaces in one piece.
  const std::string command = "timeout 120 node '" + script + "' '" + input.string() + "'";
  // The stream is closed with pclose, which also waits for the child process. The deleter is not
  // called for a null pointer, so a failed popen needs no extra handling here.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char chunk[65536];
  std::size_t read = 0;
  while (pipe && (read = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, read);
  return out;
}

// Node 20's parser (Ada 2.9) reads "sc://host/.." as having no path at all, while the rules
// shorten the empty path and then add one empty segment: "sc://host/" (as Node itself does for
// "sc://host/a/.."). That one divergence is counted, not compared.
bool node_keeps_no_path_after_leading_double_dot(const json& ours, const json& node) {
  return node.is_object() && node["pathname"] == "" && ours["pathname"] == "/";
}

// Hosts of special schemes with non-ASCII characters are refused rather than converted.
bool needs_domain_to_punycode(const json& node) {
  // Node's entry is null for a text it refuses, and this is called before the two verdicts are
  // compared, so the object test has to come first.
  return node.is_object() && node["hostname"].get<std::string>().find("xn--") != std::string::npos;
}

// Pins down our side of the known divergence from Node, which the comparison below sets aside. The
// percent-encoded dots in "%2E%2e" count as ".." too, and the query stays in place.
TEST(UrlReference, DoubleDotOnAnEmptyPathLeavesOneEmptySegment) {
  EXPECT_EQ(parse_url("sc://host/..")->href(), "sc://host/");
  EXPECT_EQ(parse_url("sc://host/a/..")->href(), "sc://host/");
  EXPECT_EQ(parse_url("sc://host/%2E%2e?x")->href(), "sc://host/?x");
  EXPECT_EQ(parse_url("sc:/..")->href(), "sc:/");
}

TEST(UrlReference, AgreesWithNodeOnEveryLinkText) {
  const auto corpus = link_corpus();
  testing_support::TempDir dir;
  // dump() throws on strings that are not valid UTF-8, so the corpus may hold control characters
  // but no stray bytes. Malformed raw bytes are covered by the Utf8 test instead.
  testing_support::write_bytes(dir.path() / "texts.json", json(corpus).dump());
  const auto output = run_node(dir.path() / "texts.json");
  // A machine without node fails here; the comparison is not skipped.
  ASSERT_FALSE(output.empty()) << "node did not answer";
  const auto reference = json::parse(output);
  // Texts and answers are matched by position alone, so a missing answer would shift every pair
  // after it.
  ASSERT_EQ(reference.size(), corpus.size());

  std::size_t mismatches = 0;
  std::size_t accepted = 0;
  std::size_t known_divergences = 0;
  // Stops after 200 mismatches to keep the output readable when something basic breaks.
  for (std::size_t i = 0; i < corpus.size() && mismatches < 200; ++i) {
    const auto& text = corpus[i];
    const auto& expected = reference[i];
    const auto url = parse_url(text);
    // Must precede the verdict comparison: here we refuse a host that Node accepts after
    // converting it to its "xn--" form, which would otherwise count as a mismatch.
    if (!url && needs_domain_to_punycode(expected["url"])) {
      ++known_divergences;
      continue;
    }
    // Node's entry is null where its parser threw, so both sides must accept or both must refuse.
    const bool agree_valid = url.has_value() == !expected["url"].is_null();
    EXPECT_TRUE(agree_valid) << json(text).dump() << " node: " << expected["url"].dump();
    if (!agree_valid) {
      ++mismatches;
      continue;
    }
    if (url) {
      const auto& node = expected["url"];
      // Starts as an explicit array so that a URL without pairs compares as [] and not as null.
      json pairs = json::array();
      for (const auto& [name, value] : parse_form_urlencoded(url->query.value_or(""))) pairs.push_back({name, value});
      // The whole object is compared at once, so its keys and value types must match what the
      // script prints. The getters of Node's URL give "" both for a missing part and for an empty
      // one, hence the emptiness tests on the query and fragment. The difference between "…/" and
      // "…/?" still shows in href.
      const json ours = {
          {"href", url->href()},
          {"protocol", url->scheme + ":"},
          {"username", url->username},
          {"password", url->password},
          {"hostname", url->host.value_or("")},
          {"port", url->port ? std::to_string(*url->port) : ""},
          {"pathname", url->pathname()},
          {"search", url->query && !url->query->empty() ? "?" + *url->query : ""},
          {"hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : ""},
          {"pairs", pairs},
      };
      // The href differs along with the pathname in this case, so the whole object is set aside
      // instead of one field.
      if (ours != node && node_keeps_no_path_after_leading_double_dot(ours, node)) {
        ++known_divergences;
      } else if (ours != node) {
        ++mismatches;
        ADD_FAILURE() << json(text).dump() << "\n ours: " << ours.dump() << "\n node: " << node.dump();
      }
    }
    // The helper reads only the pathname from our side, so an object with that single key is
    // enough.
    if (url && node_keeps_no_path_after_leading_double_dot(json{{"pathname", url->pathname()}}, expected["url"])) {
      continue;  // the link message follows from the path, counted above
    }
    // Refused URLs get this far too, so the error messages are compared as well as the accepted
    // links.
    const auto link = parse_link(text);
    json ours;
    if (!link) {
      // The doubled braces make an object with one key; single braces would make a two-element
      // array.
      ours = {{"error", link.error()}};
    } else if (std::holds_alternative<WakeLink>(*link)) {
      ours = {{"wake", true}};
      ++accepted;
    } else {
      const auto& pairing = std::get<PendingPairing>(*link);
      ours = {{"connect", {{"id", pairing.id}, {"claimToken", pairing.claim_token}}}};
      ++accepted;
    }
    if (ours != expected["link"]) {
      ++mismatches;
      ADD_FAILURE() << json(text).dump() << "\n ours: " << ours.dump() << "\n node: " << expected["link"].dump();
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(accepted, 30u);
  // The upper bound keeps the two exemptions from growing until they hide real disagreements.
  EXPECT_LT(known_divergences, 200u);  // the corpus reaches the accepting paths, not only the refusals
}

TEST(Utf8, MalformedSequencesBecomeOneReplacementEach) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(utf8_with_replacement("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Three bytes of a four-byte character form one valid but unfinished start, so they give a
  // single replacement.
  EXPECT_EQ(utf8_with_replacement("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // The byte that breaks the sequence is not swallowed: "x" is read afresh and kept.
  EXPECT_EQ(utf8_with_replacement("\xF0\x9F\x98x"), "\xEF\xBF\xBDx");
  // A0 may not follow ED, so ED is replaced alone, and A0 and 80 are then stray continuation bytes
  // with one replacement each.
  EXPECT_EQ(utf8_with_replacement("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_with_replacement("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_with_replacement("你好"), "你好");
  // Raw bytes that are not UTF-8 in a link are read as U+FFFD, then percent-encoded.
  EXPECT_EQ(parse_url("morvane-desktop://wake/\xFF?x=\xFE")->href(), "morvane-desktop://wake/%EF%BF%BD?x=%EF%BF%BD");
}

// ---- arriving links ----------------------------------------------------------------------

TEST(ReceiveLink, ConnectFillsTheSlotWakeLeavesItAndBadLinksLeaveNoTrace) {
  FakeShell shell;
  PendingSlot slot;

  receive_link(shell, slot, "morvane-desktop://connect/" + std::string(id) + "?v=1&claim=" + claim);
  EXPECT_EQ(slot.get(), (PendingPairing{std::string(id), claim}));
  EXPECT_TRUE(shell.control_visible());
  EXPECT_TRUE(shell.control_focused());
  // Placed aside, so it does not cover the code the browser shows.
  EXPECT_TRUE(shell.control_aside());

  // A newer offer replaces the first.
  const std::string second_id = "0c8a2f0e-0000-4000-8000-000000000001";
  // The window is still showing from the first link, so this step checks only that both the id and
  // the claim in the slot are replaced.
  receive_link(shell, slot, "brastel-desktop://connect/" + second_id + "?claim=" + claim_mixed + "&v=1");
  EXPECT_EQ(slot.get(), (PendingPairing{second_id, claim_mixed}));

  // Wake brings the window forward and leaves the offer.
  ASSERT_TRUE(shell.hide_control());
  // The window was hidden just before, so being visible afterwards can only come from this link.
  // It also must not inherit the aside placement of the earlier connect links.
  receive_link(shell, slot, "morvane-desktop://wake/" + std::string(id) + "?v=1");
  EXPECT_TRUE(shell.control_visible());
  EXPECT_FALSE(shell.control_aside());
  EXPECT_EQ(slot.get(), (PendingPairing{second_id, claim_mixed}));

  // Bad links change nothing and show nothing.
  ASSERT_TRUE(shell.hide_control());
  // The four texts fail for different reasons: a claim of 5 characters, an unsupported version,
  // 300 bytes against the limit of 256, and a text that is no URL. The slot still holds the second
  // offer, so a partial overwrite would show.
  for (const std::string& bad : {std::string("morvane-desktop://connect/") + std::string(id) + "?v=1&claim=short",
                                 std::string("morvane-desktop://wake/" + std::string(id) + "?v=2"),
                                 std::string(300, 'x'), std::string("not a url")}) {
    receive_link(shell, slot, bad);
  }
  EXPECT_FALSE(shell.control_visible());
  EXPECT_EQ(slot.get(), (PendingPairing{second_id, claim_mixed}));
}

TEST(ReceiveLink, AWindowThatCannotBeShownIsIgnored) {
  FakeShell shell;
  PendingSlot slot;
  // Makes showing the window fail. The link must still be taken in without an error reaching the
  // caller, and the offer must be in the slot afterwards.
  shell.fail_control("no window");
  receive_link(shell, slot, connect());
  EXPECT_EQ(slot.get(), (PendingPairing{std::string(id), claim_mixed}));
}

}  // namespace
}  // namespace morvane::connection
