// Relay calls: which paths pass, which relay bases pass, and the forwarding itself against a
// stand-in relay on 127.0.0.1 (plain HTTP and HTTPS with an untrusted certificate).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "commands/bridge.hpp"
#include "commands/relay_command.hpp"
#include "connection/relay.hpp"
#include "platform/core/worker_pool.hpp"
#include "support/files.hpp"

namespace morvane::connection {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace msg = relay_messages;

// Checks the relay client from the outside in: first the pure checks on method, path and relay
// base, then real exchanges with a Python child process, then the same call sent through the
// command bridge. The fixture starts that child once for its suite and gives each test a fresh
// client. The last digits of a path's UUID pick the answer, and the child logs what it received to
// a file that the tests read back. Because that log grows across tests, a test either uses a UUID
// of its own or compares counts taken before and after a call.
constexpr std::string_view uuid = "3f2b8c1e-9d4a-4f6b-8e2c-7a1d5b9c0e4f";
// Has 43 characters, the length the client accepts. The refusal test below derives its bad tokens
// from it: one character fewer, one more, and the right length with a "=" at the end.
const std::string token = "abcDEF0123456789-_abcdefghijklmnopqrstuvwxy";

TEST(ValidateRelayPath, OnlyTheSevenCallsPass) {
  const std::string u(uuid);
  struct Case {
    std::string method;
    std::string path;
    bool allowed;
  };
  // The first ten rows pass: seven method and route pairs, then three other spellings of the same
  // UUID. Each later row departs from an admitted form, for instance in the case of the method, a
  // trailing slash, a query or a percent escape, so matching has to be exact and without decoding.
  const std::vector<Case> cases = {
      {"GET", "/v1/pairings/" + u, true},
      {"POST", "/v1/pairings/" + u + "/claim", true},
      {"POST", "/v1/pairings/" + u + "/confirm", true},
      {"GET", "/v1/devices/" + u + "/inbox", true},
      {"POST", "/v1/transactions/" + u + "/received", true},
      {"POST", "/v1/transactions/" + u + "/receipt", true},
      {"DELETE", "/v1/connections/" + u, true},
      {"GET", "/v1/pairings/{" + u + "}", true},  // any UUID form, undecoded
      {"GET", "/v1/pairings/urn:uuid:" + u, true},
      {"GET", "/v1/pairings/3f2b8c1e9d4a4f6b8e2c7a1d5b9c0e4f", true},
      {"GET", "/v1/pairings/" + u + "/", false},  // trailing slash
      {"get", "/v1/pairings/" + u, false},
      {"Get", "/v1/pairings/" + u, false},
      {"POST", "/v1/pairings/" + u, false},
      {"POST", "/v1/devices/" + u + "/inbox", false},
      {"GET", "/v1/devices/" + u, false},
      {"PUT", "/v1/pairings/" + u + "/claim", false},
      {"POST", "/v1/transactions/" + u + "/received/", false},
      {"POST", "/v1/transactions/" + u + "/received/x", false},
      {"POST", "/v1/transactions/" + u + "/receipt?x=1", false},
      {"GET", "/v1/pairings/" + u + "?x=1", false},
      {"GET", "/v1/pairings/" + u + "#x", false},
      {"GET", "/v1/pairings/%33f2b8c1e-9d4a-4f6b-8e2c-7a1d5b9c0e4f", false},
      {"GET", "/v2/pairings/" + u, false},
      {"GET", "v1/pairings/" + u, false},
      {"GET", "//v1/pairings/" + u, false},
      {"GET", "/v1/pairings/not-a-uuid", false},
      {"GET", "/v1/pairings", false},
      {"GET", "/v1//" + u, false},
      {"DELETE", "/v1/connections/" + u + "/x", false},
      {"GET", "/v1/Pairings/" + u, false},
      {"GET", "", false},
      {"GET", "/v1/devices/" + u + "/inbox" + std::string(256, 'x'), false},
  };
  // Compares acceptance with the table, then requires the same message for each refusal, whether
  // the method, the route or the UUID was at fault.
  for (const auto& [method, path, allowed] : cases) {
    const auto result = validate_relay_path(method, path);
    EXPECT_EQ(result.has_value(), allowed) << method << " " << path;
    if (!result) {
      EXPECT_EQ(result.error(), msg::path_refused);
    }
  }
}

TEST(ValidateRelayPath, LengthLimitIs256Bytes) {
  // The longest admissible form: "/v1/transactions/urn:uuid:<36>/received" is only 66 bytes,
  // so the limit is seen on an otherwise admissible prefix that grows.
  const std::string path = "/v1/pairings/" + std::string(uuid);
  EXPECT_TRUE(validate_relay_path("GET", path));
  // The prefix takes 13 bytes and the UUID 36, so the path starts at 49 bytes; 257 - 49 = 208
  // slashes bring it to 257, one byte over the limit.
  EXPECT_FALSE(validate_relay_path("GET", path + std::string(257 - path.size(), '/')));
}

TEST(RelayBase, TableOfBases) {
  const std::string not_allowed(msg::base_not_allowed);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:3001", ""},
      {"http://localhost:3001/", ""},
      {"http://127.0.0.1:3001/", ""},
      {"http://LOCALHOST:3001", ""},  // hosts of http are case-insensitive
      {"https://relay.example/", ""},
      {"https://relay.example:8443", ""},
      {"https://127.0.0.1:4443/", ""},
      {"http://localhost:3002/", not_allowed},
      {"http://localhost/", not_allowed},
      {"http://localhost:80/", not_allowed},
      {"http://relay.example:3001/", not_allowed},
      {"http://[::1]:3001/", not_allowed},
      {"https://relay.example/api/", not_allowed},
      {"https://relay.example/?", not_allowed},
      {"https://relay.example/?x=1", not_allowed},
      {"https://relay.example/#", not_allowed},
      {"https://user@relay.example/", not_allowed},
      {"https://:pw@relay.example/", not_allowed},
      {"ftp://relay.example/", not_allowed},
      {"morvane-desktop://relay/", not_allowed},
      {"", std::string(msg::bad_base)},
      {"localhost:3001", not_allowed},  // a URL of the scheme "localhost"
      {"http://", std::string(msg::bad_base)},
      {"https://relay example/", std::string(msg::bad_base)},
      {"https://relay.example:99999/", std::string(msg::bad_base)},
  };
  for (const auto& [text, error] : cases) {
    const auto base = check_relay_base(text);
    // Folds both outcomes into one string, so a base that passes unexpectedly and one that fails
    // with the wrong message are both reported by the same comparison.
    EXPECT_EQ(base ? std::string() : base.error(), error) << text;
  }
}

TEST(RelayBase, TheBuildSettingIsUsable) {
  // Whatever the build carries must pass its own check, or no relay call could ever work.
  EXPECT_TRUE(relay_url().has_value()) << relay_url().error();
}

// ---- forwarding against a stand-in relay ------------------------------------------------

// The stand-in relay of tests/support/relay_server.py, one per test suite.
class StandInRelay {
 public:
  // Starts the server and blocks until it has printed one line holding its two ports. If a pipe or
  // the fork fails, or the script cannot be run, the ports stay 0 and running() reports false,
  // since a constructor has no result to return.
  StandInRelay() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    // The child wires the pipes to its standard input and output before it becomes Python. Should
    // execl return, it leaves through _exit, so that it neither runs the parent's exit handlers
    // nor carries on with the tests.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string script = std::string(MORVANE_SOURCE_DIR) + "/tests/support/relay_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), folder_.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Kept open for the life of this object, because the end of its input is what tells the server
    // to stop.
    stdin_ = to_child[1];
    // Read byte by byte up to the newline. The parent has already closed its copy of the write
    // end, so a child that dies early gives end of file here and not an endless wait.
    std::string line;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(from_child[0]);
    // An empty or unreadable line leaves the ports at 0, which running() takes as a failed start.
    std::istringstream(line) >> http_port_ >> https_port_;
  }
  // Waiting for the child after the signal reaps it, so no zombie is left. It also means the
  // server is gone before folder_ is destroyed, as members go after this body has run.
  ~StandInRelay() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input closes
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would close the same descriptor and signal the same process a second time.
  StandInRelay(const StandInRelay&) = delete;
  StandInRelay& operator=(const StandInRelay&) = delete;

  bool running() const { return http_port_ > 0 && https_port_ > 0; }
  int http_port() const { return http_port_; }
  RelayBase http() const { return fixed_base("http://127.0.0.1:" + std::to_string(http_port_) + "/"); }
  RelayBase https() const { return fixed_base("https://127.0.0.1:" + std::to_string(https_port_) + "/"); }

  // The requests the relay saw for one case, in order.
  std::vector<json> seen(std::string_view case_code) const {
    // Reads the log afresh at each call and keeps the entries whose path contains the code
    // anywhere. A short code such as "0200" therefore also matches requests from other tests,
    // while a full final group of twelve digits narrows it down.
    std::vector<json> requests;
    std::istringstream lines(testing_support::read_bytes(folder_.path() / "seen.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto request = json::parse(line);
      if (request["path"].get<std::string>().find(case_code) != std::string::npos) requests.push_back(request);
    }
    return requests;
  }

  static RelayBase fixed_base(std::string text) {
    return [text] { return std::expected<Url, std::string>(*parse_url(text)); };
  }

 private:
  testing_support::TempDir folder_;
  // Both -1 values mean "nothing to clean up", and the destructor tests for them, so an object
  // whose constructor returned early can still be destroyed.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

// A path whose UUID tells the stand-in relay what to answer.
std::string pairing(std::string_view code) { return "/v1/pairings/00000000-0000-4000-8000-00000000" + std::string(code); }
// The code must have four digits to complete the UUID: "0200" gives
// /v1/pairings/00000000-0000-4000-8000-000000000200/claim.
std::string claim_of(std::string_view code) { return pairing(code) + "/claim"; }

// Shares one server process among the tests of the suite, because starting Python for each would
// be slow. GoogleTest builds a new fixture object per test, so client_ and its connections are not
// carried over from one test to the next.
class RelayForwarding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new StandInRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with port 0.
  void SetUp() override { ASSERT_TRUE(relay_->running()) << "the stand-in relay did not start"; }

  std::expected<RelayResponse, std::string> get(std::string_view code) const {
    return client_.request({"GET", pairing(code), token, std::nullopt}, relay_->http());
  }

  static StandInRelay* relay_;
  RelayClient client_;
};
StandInRelay* RelayForwarding::relay_ = nullptr;

// Lower-cases the names, since HTTP header names are case-insensitive, and returns the whole set.
// Comparing complete maps makes an unexpected extra header fail a test just as a missing one does.
// If a name occurs twice, the later value replaces the earlier one.
std::map<std::string, std::string> header_map(const json& request) {
  std::map<std::string, std::string> headers;
  for (const auto& pair : request["headers"]) {
    auto name = pair[0].get<std::string>();
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers[name] = pair[1].get<std::string>();
  }
  return headers;
}

TEST_F(RelayForwarding, AnswersResolveWhateverTheirStatus) {
  auto answer = get("0200");
  ASSERT_TRUE(answer) << answer.error();
  // Parsed again before comparing, so member order and spacing do not matter here; the next test
  // looks at the exact text. The move uses the answer up, and get() then assigns a new one.
  EXPECT_EQ(json::parse(write_json(std::move(*answer).to_json())),
            (json{{"status", 200}, {"data", {{"method", "GET"}, {"bodyLength", 0}}}}));

  answer = get("0404");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->data(), (json{{"error", "配对已过期"}}));

  answer = get("0500");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 500);

  // A redirect is handed back, not followed.
  const auto target_calls = relay_->seen("000000000200").size();
  answer = get("0302");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->data(), (json{{"moved", true}}));
  EXPECT_EQ(relay_->seen("0302").size(), 1u);
  EXPECT_EQ(relay_->seen("000000000200").size(), target_calls);  // its Location was not visited
}

TEST_F(RelayForwarding, TheAnswerReachesThePageAsTheTextItCameAs) {
  auto answer = get("0201");
  ASSERT_TRUE(answer) << answer.error();
  const auto data = answer->data();
  EXPECT_EQ(data, (json{{"text", "a\u00e9\n配"}, {"n", 1.5}, {"list", json::array()}}));
  // Only the byte order mark, which the page's JSON parser would refuse, is taken off.
  EXPECT_EQ(write_json(std::move(*answer).to_json()),
            "{\"data\": {\"text\" : \"a\\u00e9\\n配\", \"n\": 1.50,\n \"list\": [ ]}\n,\"status\":201}");
}

TEST_F(RelayForwarding, AnswersThatAreNotJsonReject) {
  // All four codes must end in the same message, although the relay was reached and did reply.
  for (std::string_view code : {"0204", "0299", "0298", "0303"}) {
    const auto answer = get(code);
    ASSERT_FALSE(answer) << code;
    EXPECT_EQ(answer.error(), msg::invalid_answer) << code;
  }
}

TEST_F(RelayForwarding, TheRelaySeesOnlyTheCredentialAndTheBodyType) {
  // Its own UUIDs (the relay answers by the last four digits) keep this test's requests apart.
  const std::string id = "00000000-0000-4000-8000-abcd00000200";
  // The four calls cover GET, POST with a body, POST without one, and DELETE. Their order matters,
  // as the checks below address the logged requests by index.
  ASSERT_TRUE(client_.request({"GET", "/v1/pairings/" + id, token, std::nullopt}, relay_->http()));
  ASSERT_TRUE(client_.request({"POST", "/v1/pairings/" + id + "/claim", token, json{{"deviceId", "d"}}}, relay_->http()));
  ASSERT_TRUE(client_.request({"POST", "/v1/transactions/" + id + "/received", token,
                               std::nullopt},
                              relay_->http()));
  ASSERT_TRUE(client_.request({"DELETE", "/v1/connections/" + id, token, std::nullopt},
                              relay_->http()));
  const auto seen = relay_->seen("abcd00000200");
  ASSERT_EQ(seen.size(), 4u);
  const std::string bearer = "Bearer " + token;
  const auto host = "127.0.0.1:" + std::to_string(relay_->http_port());

  EXPECT_EQ(seen[0]["method"], "GET");
  // The map must match as a whole, so a default header added by the HTTP library, such as a user
  // agent, would fail here.
  EXPECT_EQ(header_map(seen[0]), (std::map<std::string, std::string>{{"host", host}, {"authorization", bearer}}));

  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["body"], R"({"deviceId":"d"})");
  // The length follows from the compact body: {"deviceId":"d"} is 16 bytes, made of two braces,
  // ten for the quoted name, a colon and three for the quoted value.
  EXPECT_EQ(header_map(seen[1]), (std::map<std::string, std::string>{{"host", host},
                                                                      {"authorization", bearer},
                                                                      {"content-type", "application/json"},
                                                                      {"content-length", "16"}}));
  // A POST without a body still announces a length of 0 and names no content type, whereas GET and
  // DELETE carry neither header.
  EXPECT_EQ(seen[2]["method"], "POST");
  EXPECT_EQ(header_map(seen[2]), (std::map<std::string, std::string>{
                                     {"host", host}, {"authorization", bearer}, {"content-length", "0"}}));
  EXPECT_EQ(seen[3]["method"], "DELETE");
  EXPECT_EQ(header_map(seen[3]), (std::map<std::string, std::string>{{"host", host}, {"authorization", bearer}}));
}

TEST_F(RelayForwarding, CallsInTurnShareOneConnectionAndAFailedOneLeavesWithItsOwn) {
  // Polls every 2 s reuse one connection; only a clean exchange hands its connection on.
  const auto path = [](std::string_view group) { return "/v1/pairings/00000000-0000-4000-8000-" + std::string(group); };
  RelayClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.request({"GET", path("c0ee00000200"), token, std::nullopt}, relay_->http()));
  ASSERT_TRUE(client.request({"POST", path("c0ee00000200") + "/claim", token, json{{"deviceId", "d"}}}, relay_->http()));
  auto seen = relay_->seen("c0ee00000200");
  ASSERT_EQ(seen.size(), 4u);
  // The peer port is the client's end of the TCP connection as the server sees it. Four equal
  // ports mean that the three GETs and the POST travelled over one connection.
  for (const auto& request : seen) EXPECT_EQ(request["peerPort"], seen[0]["peerPort"]);

  // The stand-in closes after an answer over the cap: the next call connects anew and works.
  ASSERT_FALSE(client.request({"GET", path("c0ef00002502"), token, std::nullopt}, relay_->http()));
  ASSERT_TRUE(client.request({"GET", path("c0f000000200"), token, std::nullopt}, relay_->http()));
  const auto after = relay_->seen("c0f000000200");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0]["peerPort"], seen[0]["peerPort"]);

  // Another client has connections of its own.
  RelayClient other;
  ASSERT_TRUE(other.request({"GET", path("c0f100000200"), token, std::nullopt}, relay_->http()));
  // The first client is still alive at this point, so equal ports would mean that the two clients
  // had shared its connection.
  EXPECT_NE(relay_->seen("c0f100000200").at(0)["peerPort"], after[0]["peerPort"]);
}

TEST_F(RelayForwarding, RequestBodyCapIsCheckedBeforeAnyNetworkActivity) {
  // A JSON string of n bytes: the quotes and n - 2 letters.
  const auto body_of = [](std::size_t bytes) { return json(std::string(bytes - 2, 'b')); };
  // Exactly at the limit: 65,534 letters and two quotes make 65,536 bytes, which the relay
  // confirms by reporting the length it received.
  auto answer = client_.request({"POST", claim_of("0200"), token, body_of(65'536)}, relay_->http());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->data()["bodyLength"], 65'536);

  bool base_asked = false;
  // Wraps the real base to record whether it was asked for. The size check has to come first, so
  // an oversized body fails before the relay's address is even looked up.
  const RelayBase watched = [&] {
    base_asked = true;
    return relay_->http()();
  };
  // Other calls match "0200" as well, so the test compares two counts and does not expect a fixed
  // number.
  const auto before = relay_->seen("0200").size();
  answer = client_.request({"POST", claim_of("0200"), token, body_of(65'537)}, watched);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), msg::body_too_large);
  EXPECT_FALSE(base_asked);
  EXPECT_EQ(relay_->seen("0200").size(), before);
}

TEST_F(RelayForwarding, AnswerCapHoldsWhileReading) {
  auto answer = get("2500");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body.size(), max_relay_answer_bytes);
  // The body is a single JSON string, so its value is two bytes shorter than the text because of
  // the quotes.
  EXPECT_EQ(answer->data().get_ref<const std::string&>().size(), max_relay_answer_bytes - 2);
  for (std::string_view code : {"2501", "2502"}) {  // announced and unannounced length
    answer = get(code);
    ASSERT_FALSE(answer) << code;
    EXPECT_EQ(answer.error(), msg::answer_too_large) << code;
  }
}

TEST_F(RelayForwarding, RefusalsComeBeforeTheNetworkInTheirOrder) {
  const auto http = relay_->http();
  const std::string short_token = token.substr(1);
  // Turns each outcome into a string, so a call that wrongly succeeds shows up as "resolved" in
  // the failure output.
  const auto request = [&](RelayRequest call) {
    auto answer = client_.request(call, http);
    return answer ? std::string("resolved") : answer.error();
  };
  // Both the path and the token are wrong here, and the path's message must win.
  EXPECT_EQ(request({"GET", pairing("0200") + "/", short_token, std::nullopt}), msg::path_refused);
  EXPECT_EQ(request({"GET", pairing("0200"), short_token, std::nullopt}), msg::bad_token);
  EXPECT_EQ(request({"GET", pairing("0200"), token + "A", std::nullopt}), msg::bad_token);
  // Dropping one character and adding "=" restores the length of 43, so this token can only fail
  // because of the character itself.
  EXPECT_EQ(request({"GET", pairing("0200"), token.substr(1) + "=", std::nullopt}), msg::bad_token);
  // This base fails when asked. The path and the token are good, so the call gets as far as the
  // base and hands its error on unchanged.
  const RelayBase bad_base = [] { return check_relay_base("http://localhost:9/"); };
  EXPECT_EQ(client_.request({"GET", pairing("0200"), token, std::nullopt}, bad_base).error(), msg::base_not_allowed);
}

TEST_F(RelayForwarding, NothingListeningMeansNoAnswer) {
  // A port that was just free.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  const auto base = StandInRelay::fixed_base("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  const auto answer = client_.request({"GET", pairing("0200"), token, std::nullopt}, base);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), msg::no_answer);
}

TEST_F(RelayForwarding, AnUntrustedCertificateIsRefused) {
  const std::string path = "/v1/pairings/00000000-0000-4000-8000-ce7700000201";
  const auto answer = client_.request({"GET", path, token, std::nullopt}, relay_->https());
  ASSERT_FALSE(answer);
  // A failed TLS handshake gives the same message as a relay that cannot be reached.
  EXPECT_EQ(answer.error(), msg::no_answer);
  EXPECT_TRUE(relay_->seen("ce7700000201").empty());  // the request never left the client
}

// Both stalls run at once, and a quick call still goes through beside them.
TEST_F(RelayForwarding, StalledAnswersEndAtTheTimeLimitWithTheirMessages) {
  // Runs one call on a thread of its own and returns its message with the time it took. The
  // explicit async policy is needed: a deferred task would start only at get(), and the stalls
  // would then run one after the other.
  const auto timed = [this](std::string_view code) {
    return std::async(std::launch::async, [this, code] {
      const auto start = std::chrono::steady_clock::now();
      auto answer = get(code);
      return std::pair{answer ? std::string("resolved") : answer.error(), std::chrono::steady_clock::now() - start};
    });
  };
  auto headers_stall = timed("0915");
  auto body_stall = timed("1115");
  // Gives both stalled calls time to be under way, so that the quick call really runs beside them
  // on the same client.
  std::this_thread::sleep_for(1s);
  const auto quick_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(get("0200"));
  EXPECT_LT(std::chrono::steady_clock::now() - quick_start, 5s);

  const auto [headers_error, headers_took] = headers_stall.get();
  const auto [body_error, body_took] = body_stall.get();
  // The message depends on how far the answer got: a stall before the headers counts as no answer,
  // one within the body as an interrupted answer.
  EXPECT_EQ(headers_error, msg::no_answer);
  EXPECT_EQ(body_error, msg::interrupted);
  // The lower bound shows that the client waited for its limit and did not fail early; the upper
  // one leaves some slack for a busy machine.
  for (auto took : {headers_took, body_took}) {
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 20s);
  }
}

// The command as the control page calls it, through the bridge.
TEST(RelayRequestCommand, GoesThroughTheBridgeAndChecksTheCaller) {
  WorkerPool workers(2);
  commands::Bridge bridge(workers);
  RelayClient client;
  route_relay_request(bridge, client);
  // Makes the callback-style dispatch synchronous: the callback fills the promise, and get()
  // blocks until it has. The promise is captured by reference, which works because this function
  // does not return before the result is there.
  const auto call = [&](std::string_view label, const json& args) {
    std::promise<commands::Result> done;
    bridge.dispatch(label, "relay_request", args, [&](commands::Result result) { done.set_value(std::move(result)); });
    return done.get_future().get();
  };
  const json args = {{"method", "GET"}, {"path", "/v1/pairings/" + std::string(uuid)}, {"token", token}};
  // The label names the calling window. The arguments are valid, so the refusal can only come from
  // the caller check.
  EXPECT_EQ(call("wallpaper-1", args).error(), "Only the bundled control window may change the desktop");
  EXPECT_EQ(call("control", json{{"method", "GET"}, {"path", "/v1/pairings/x"}, {"token", token}}).error(),
            msg::path_refused);
  // 70,000 letters and two quotes make 70,002 bytes, above the cap of 65,536.
  EXPECT_EQ(call("control", json{{"method", "POST"}, {"path", "/v1/pairings/" + std::string(uuid) + "/claim"},
                                 {"token", token}, {"body", std::string(70'000, 'x')}})
                .error(),
            msg::body_too_large);
}

}  // namespace
}  // namespace morvane::connection
