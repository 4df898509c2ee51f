// The dev service over real loopback HTTP: sign-in, tokens, the version, the
// download and the faults it can put on for client tests.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "service_fixture.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// 32 bytes in lower-case hex. The tests use regex_match, which has to cover the whole string, so a
// longer token fails.
const std::regex TOKEN_SHAPE("[0-9a-f]{64}");
constexpr std::size_t HUNDRED_KIB = std::size_t{100} * 1024;

// Sends each body to the sign-in endpoint and expects one of three outcomes: tokens, 401 for a
// well-formed body whose credentials do not fit, or 400 for a body of the wrong shape. E-mail
// addresses match in either case, user names only as written.
TEST_F(DevServiceTest, SignInAnswersTokensOrRefuses) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  // Empty fields still have the right shape, hence 401 and not 400. In the case with two passwords
  // the second is the right one, so a parser that quietly keeps the last value would answer 200
  // instead of 400.
  const std::vector<Case> cases = {
      {"user name", login_body("demo", "demo"), 200},
      {"e-mail address", login_body("demo@example.com", "demo"), 200},
      {"e-mail address in other case", login_body("Demo@Example.COM", "demo"), 200},
      {"wrong password", login_body("demo", "Demo"), 401},
      {"unknown user", login_body("nobody", "demo"), 401},
      {"user name in other case", login_body("DEMO", "demo"), 401},
      {"empty fields", login_body("", ""), 401},
      {"extra member ignored", R"({"usernameOrEmail":"demo","password":"demo","remember":true})",
       200},
      {"truncated JSON", R"({"usernameOrEmail":"demo","password":"de)", 400},
      {"not an object", R"(["demo","demo"])", 400},
      {"no password", R"({"usernameOrEmail":"demo"})", 400},
      {"password not a string", R"({"usernameOrEmail":"demo","password":1234})", 400},
      {"password twice", R"({"usernameOrEmail":"demo","password":"x","password":"demo"})", 400},
      {"empty body", "", 400},
  };
  const auto service = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = service->call({http::verb::post, "/auth/login", c.body, std::nullopt});
    ASSERT_TRUE(reply.complete) << reply.error;
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // Stops the test here, because the lookups below need an object.
    ASSERT_TRUE(body.is_object()) << reply.body;
    if (c.status == 200) {
      ASSERT_TRUE(body["access"].is_string() && body["refresh"].is_string()) << reply.body;
      EXPECT_TRUE(std::regex_match(body["access"].get<std::string>(), TOKEN_SHAPE));
      EXPECT_TRUE(std::regex_match(body["refresh"].get<std::string>(), TOKEN_SHAPE));
      EXPECT_NE(body["access"], body["refresh"]);
    } else if (c.status == 401) {
      // An unknown user and a wrong password get the same body, so the reply does not tell which
      // names exist.
      EXPECT_EQ(reply.body, R"({"error":"invalid credentials"})");
    } else {
      EXPECT_EQ(reply.body, R"({"error":"malformed request"})");
    }
  }
}

// Signs in twice to the same account, once by name and once by address. The first access token
// must go on working after the second sign-in.
TEST_F(DevServiceTest, EveryLoginGetsFreshTokensAndOnlyAccessTokensOpenTheBuildEndpoints) {
  const auto service = start();
  const auto first = login(*service);
  const auto second = login(*service, "demo@example.com");
  // A set drops duplicates, so four entries prove that no two tokens are alike.
  const std::set<std::string> all{first.access, first.refresh, second.access, second.refresh};
  EXPECT_EQ(all.size(), 4u);
  for (const auto& token : {first.access, second.access}) {
    EXPECT_EQ(service->call(bearer_get("/client/latest", token)).status, 200u);
  }
  EXPECT_EQ(service->call(bearer_get("/client/latest", first.refresh)).status, 401u);
}

// Sends a list of wrong Authorization headers to both build endpoints. Each must get 401, and the
// right token must then work on the same service, which shows that the refusals were due to the
// header.
TEST_F(DevServiceTest, LatestAndDownloadRefuseAnyOtherAuthorization) {
  const auto service = start();
  const auto tokens = login(*service);
  // A token of another run of the service is as unknown as a made-up one.
  std::string foreign_token;
  {
    // This second service ends with the block; only its token is kept.
    const auto other = start();
    foreign_token = login(*other).access;
  }
  // The last two cases pin down the parsing: one space separates scheme and token, and the token
  // must match to its end, so a valid one with "x" added is refused.
  const std::vector<std::pair<const char*, std::optional<std::string>>> refused = {
      {"no header", std::nullopt},
      {"scheme only", "Bearer"},
      {"empty token", "Bearer "},
      {"made-up token", "Bearer " + std::string(64, 'a')},
      {"refresh token", "Bearer " + tokens.refresh},
      {"token of another run", "Bearer " + foreign_token},
      {"other scheme", "Basic " + tokens.access},
      {"no scheme", tokens.access},
      {"two spaces", "Bearer  " + tokens.access},
      {"token with more after it", "Bearer " + tokens.access + "x"},
  };
  for (const char* target : {"/client/latest", "/client/download?platform=linux"}) {
    for (const auto& [name, authorization] : refused) {
      SCOPED_TRACE(std::string(target) + ": " + name);
      const auto reply = service->call({http::verb::get, target, "", authorization});
      EXPECT_EQ(reply.status, 401u);
      // HTTP requires a 401 to name the scheme it expects in this header.
      EXPECT_EQ(reply.www_authenticate, "Bearer");
      // contains() is false for a discarded value, so a body that is not JSON fails the check
      // without throwing.
      EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).contains("error"))
          << reply.body;
    }
    // The scheme's name is case-insensitive in HTTP.
    EXPECT_EQ(service->call({http::verb::get, target, "", "bearer " + tokens.access}).status, 200u);
  }
}

// Covers the default version, --version, and --version-file, which wins when both are given. The
// file is read again for each request: the later steps change it under one running service and see
// the new text at once.
TEST_F(DevServiceTest, PublishesTheVersionGivenOrTheOneInTheVersionFile) {
  {
    const auto service = start();
    EXPECT_EQ(service->call(bearer_get("/client/latest", login(*service).access)).body,
              R"({"version":"1.0.0"})");
  }
  {
    // The argument reaches the service without a shell, quotes included; the answer has to escape
    // them for JSON.
    const auto service = start({"--version", "2.5.0-beta \"night\""});
    EXPECT_EQ(service->call(bearer_get("/client/latest", login(*service).access)).body,
              R"({"version":"2.5.0-beta \"night\""})");
  }
  const auto version_file = dir / "version.txt";
  write_file(version_file, "1.1\n");
  const auto service = start({"--version", "ignored", "--version-file", version_file.string()});
  const auto token = login(*service).access;
  EXPECT_EQ(service->call(bearer_get("/client/latest", token)).body, R"({"version":"1.1"})");
  // Blanks and line ends are trimmed from both sides, here two spaces in front and a CRLF behind.
  write_file(version_file, "  1.2-hotfix\r\n");
  EXPECT_EQ(service->call(bearer_get("/client/latest", token)).body, R"({"version":"1.2-hotfix"})");
  // A version file that cannot serve is an error, not a silent fallback.
  write_file(version_file, "\n");
  EXPECT_EQ(service->call(bearer_get("/client/latest", token)).status, 500u);
  fs::remove(version_file);
  const auto gone = service->call(bearer_get("/client/latest", token));
  EXPECT_EQ(gone.status, 500u);
  // The reply carries the system's own reason, so the person running the service can see what went
  // wrong.
  EXPECT_NE(gone.body.find("No such file or directory"), std::string::npos) << gone.body;
}

// Checks the plain download, then how the platform parameter is read, then what happens when the
// archive changes or vanishes while the service runs.
TEST_F(DevServiceTest, DownloadSendsTheArchiveWithItsLengthForLinuxOnly) {
  const auto service = start();
  const auto token = login(*service).access;
  const auto reply = service->call(bearer_get("/client/download?platform=linux", token));
  ASSERT_TRUE(reply.complete) << reply.error;
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_length, archive_bytes.size());
  EXPECT_FALSE(reply.chunked);
  EXPECT_EQ(reply.content_type, "application/zip");
  // Compared inside EXPECT_TRUE, so a mismatch does not print 300 KiB of binary data.
  EXPECT_TRUE(reply.body == archive_bytes);

  // The query is decoded before it is compared: %75 is "u", so lin%75x passes as linux. Other
  // parameters are ignored, even one without a value. A platform that is not exactly linux gives
  // 404, while an absent one or a cut-off escape such as "linux%" gives 400.
  const std::vector<std::pair<const char*, unsigned>> platforms = {
      {"/client/download?platform=lin%75x", 200},
      {"/client/download?a=1&platform=linux&b", 200},
      {"/client/download?platform=windows", 404},
      {"/client/download?platform=LINUX", 404},
      {"/client/download?platform=", 404},
      {"/client/download?platform=linux%", 400},
      {"/client/download", 400},
  };
  for (const auto& [target, status] : platforms) {
    SCOPED_TRACE(target);
    const auto answer = service->call(bearer_get(target, token));
    EXPECT_EQ(answer.status, status);
    if (status != 200) {
      EXPECT_EQ(answer.content_type, "application/json");
    }
  }

  // The file is opened afresh for each download, so a test can swap it.
  const std::string newer = noise(1000, 8);
  write_file(archive, newer);
  EXPECT_TRUE(service->call(bearer_get("/client/download?platform=linux", token)).body == newer);
  // The service has started with the archive in place, so its absence shows up as a 500 on the
  // request.
  fs::remove(archive);
  EXPECT_EQ(service->call(bearer_get("/client/download?platform=linux", token)).status, 500u);
}

// Fetches a large archive twice and then the version, all over one connection.
TEST_F(DevServiceTest, ADownloadOfManyPiecesArrivesWholeAndTheConnectionGoesOn) {
  // Larger than the pieces a plain download is sent in, and not a multiple of them.
  const std::string large = noise(std::size_t{5} * 512 * 1024 + 7, 9);
  write_file(archive, large);
  const auto service = start();
  const auto token = login(*service).access;
  HttpConnection connection(service->port());
  // The second round shows that the first reply ended exactly where its length said. A stray or
  // lacking byte would spoil the reply that follows.
  for (int i = 0; i < 2; ++i) {
    connection.send(bearer_get("/client/download?platform=linux", token));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply.complete) << reply.error;
    EXPECT_EQ(reply.content_length, large.size());
    EXPECT_TRUE(reply.body == large);
  }
  connection.send(bearer_get("/client/latest", token));
  EXPECT_EQ(connection.read_reply().body, R"({"version":"1.0.0"})");
}

// With --chunked the transfer coding marks the end of the body, so a client cannot know the size
// beforehand.
TEST_F(DevServiceTest, ChunkedDownloadDeclaresNoLength) {
  const auto service = start({"--chunked"});
  const auto reply =
      service->call(bearer_get("/client/download?platform=linux", login(*service).access));
  ASSERT_TRUE(reply.complete) << reply.error;
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.chunked);
  EXPECT_FALSE(reply.content_length.has_value());
  EXPECT_TRUE(reply.body == archive_bytes);
}

// The head goes out as usual, so the client sees a 200 and, without --chunked, the full length,
// and learns of the break only when the connection ends early.
TEST_F(DevServiceTest, BreakAfterDropsTheConnectionAfterExactlyThatManyBodyBytes) {
  struct Case {
    bool chunked;
    std::uint64_t bytes;
  };
  // The limits lie below the archive's 307200 bytes. Zero drops the connection right after the
  // head, and 70000 counts archive bytes, not the framing of the chunks.
  for (const Case c : {Case{false, 100000}, Case{false, 0}, Case{true, 70000}}) {
    SCOPED_TRACE((c.chunked ? "chunked, " : "with length, ") + std::to_string(c.bytes));
    std::vector<std::string> args{"--break-after", std::to_string(c.bytes)};
    if (c.chunked) args.emplace_back("--chunked");
    const auto service = start(args);
    const auto reply =
        service->call(bearer_get("/client/download?platform=linux", login(*service).access));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(reply.body.size(), c.bytes);
    EXPECT_TRUE(reply.body == archive_bytes.substr(0, c.bytes));
    if (!c.chunked) {
      EXPECT_EQ(reply.content_length, archive_bytes.size());
    }
    // The text stops at the number, leaving open what follows it. The path is logged without its
    // query.
    const std::string line = "GET /client/download 200 (dropped after " + std::to_string(c.bytes);
    // The line may be written after the client has seen the connection drop, so the log is polled.
    const std::string log = service->log_with(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // A limit past the end changes nothing.
  const auto service = start({"--break-after", std::to_string(archive_bytes.size())});
  const auto reply =
      service->call(bearer_get("/client/download?platform=linux", login(*service).access));
  EXPECT_TRUE(reply.complete) << reply.error;
  EXPECT_TRUE(reply.body == archive_bytes);
}

// Measures a download slowed by --throttle. There is a lower bound on the time but no upper one,
// as a busy machine can only make it longer.
TEST_F(DevServiceTest, ThrottleStretchesTheDownload) {
  write_file(archive, archive_bytes.substr(0, HUNDRED_KIB));
  const auto service = start({"--throttle", "200000"});
  // Signing in comes before the clock starts, so its time cannot help to reach the bound.
  const auto token = login(*service).access;
  const auto started = std::chrono::steady_clock::now();
  const auto reply = service->call(bearer_get("/client/download?platform=linux", token));
  // 102400 bytes at 200000 a second take 0.512 seconds; the bound of 450 ms leaves some room below
  // that.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply.complete) << reply.error;
  EXPECT_TRUE(reply.body == archive_bytes.substr(0, HUNDRED_KIB));
  // 100 KiB at 200 kB/s takes half a second; unthrottled it takes milliseconds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
}

// Shows the two ways to force an answer: --status touches the download alone, while --fail names
// its endpoint and may be given several times.
TEST_F(DevServiceTest, ForcedStatusesReplaceTheNormalAnswer) {
  {
    const auto service = start({"--status", "503"});
    const auto token = login(*service).access;
    EXPECT_EQ(service->call(bearer_get("/client/latest", token)).status, 200u);
    const auto reply = service->call(bearer_get("/client/download?platform=linux", token));
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, R"({"error":"forced status 503"})");
  }
  const auto service =
      start({"--fail", "login=500", "--fail", "latest=599", "--fail", "download=204"});
  // Calls the endpoint directly, because login() itself expects a 200.
  const auto login_reply = service->call(login_request("demo", "demo"));
  EXPECT_EQ(login_reply.status, 500u);
  EXPECT_EQ(login_reply.body, R"({"error":"forced status 500"})");
  // No token could be had; the forced answer comes first all the same.
  EXPECT_EQ(service->call(bearer_get("/client/latest", "x")).status, 599u);
  const auto empty = service->call(bearer_get("/client/download?platform=linux", "x"));
  // A 204 may not have a body, so the JSON error that goes with other forced statuses is left out.
  EXPECT_EQ(empty.status, 204u);
  EXPECT_EQ(empty.body, "");
}

// The service sends the head of the download and then no body. A signal must still end it
// promptly, without waiting for the stalled transfer.
TEST_F(DevServiceTest, StalledDownloadStillStopsOnSigterm) {
  auto service = start({"--stall-after-head"});
  HttpConnection connection(service->port());
  connection.send(bearer_get("/client/download?platform=linux", login(*service).access));
  // Waiting for the head makes sure the download is under way, so the signal arrives during the
  // stall and not before it.
  ASSERT_TRUE(connection.read_head());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service->stop(SIGTERM), 0);
  // Tighter than the five seconds stop() would wait, so a shutdown that merely scrapes through
  // also fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The head promised the full length but no byte followed, so the reply counts as incomplete.
  const auto reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_length, archive_bytes.size());
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(reply.body, "");
}

// Both signals must lead to exit code 0 even though a client still holds its connection.
TEST_F(DevServiceTest, StopsCleanlyOnEitherSignalWithAConnectionOpen) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    auto service = start();
    HttpConnection idle(service->port());
    idle.send(login_request("demo", "demo"));
    // Reading the whole reply leaves the connection open with no request in progress, the state in
    // which a server waits for the next one.
    EXPECT_EQ(idle.read_reply().status, 200u);
    EXPECT_EQ(service->stop(signal_number), 0);
    // The process has ended by now, so its log is final and needs no polling.
    EXPECT_NE(
        service->log().find(signal_number == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM"),
        std::string::npos);
  }
}

// Looks up the service's port in the kernel's socket table and expects a single listener there,
// bound to 127.0.0.1.
TEST_F(DevServiceTest, ListensOnTheLoopbackAddressOnly) {
  const auto service = start();
  // The kernel's table of IPv4 sockets: local address and port in hex, state 0A = listening.
  char wanted[32];
  // Port 8080, for example, becomes ":1F90 ". The space at the end makes the match stop where the
  // address field ends, which is why one is added to local below.
  std::snprintf(wanted, sizeof wanted, ":%04X ", static_cast<unsigned>(service->port()));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::vector<std::string> listeners;
  // The heading line goes through the loop as well, but its fourth word is not 0A, so it is passed
  // over.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && (local + " ").find(wanted) != std::string::npos)
      listeners.push_back(local);
  }
  EXPECT_EQ(listeners, std::vector<std::string>{"0100007F" + std::string(wanted).substr(0, 5)});
}

// Signs in and asks for the version three times on one connection. If the service closed it after
// a reply, the next read would not find the expected body.
TEST_F(DevServiceTest, KeepsAConnectionOpenAcrossRequests) {
  const auto service = start();
  HttpConnection connection(service->port());
  connection.send(login_request("demo", "demo"));
  const auto tokens = nlohmann::json::parse(connection.read_reply().body);
  for (int i = 0; i < 3; ++i) {
    connection.send(bearer_get("/client/latest", tokens["access"].get<std::string>()));
    EXPECT_EQ(connection.read_reply().body, R"({"version":"1.0.0"})");
  }
}

// Unknown paths give 404 and known paths with the wrong method give 405 plus the method allowed.
// None of these requests carries a token, so on the build endpoints the method is judged before
// the authorization.
TEST_F(DevServiceTest, OtherPathsAndMethodsAreRefused) {
  const auto service = start();
  // Paths are compared as they stand: a slash at the end or a ".." makes an unknown path, and
  // neither is tidied up first. The query does not count, as the DELETE case shows.
  const std::vector<std::tuple<http::verb, const char*, unsigned, const char*>> cases = {
      {http::verb::get, "/", 404, ""},
      {http::verb::get, "/auth/login/", 404, ""},
      {http::verb::get, "/client/latest/../download", 404, ""},
      {http::verb::get, "/auth/login", 405, "POST"},
      {http::verb::put, "/auth/login", 405, "POST"},
      {http::verb::post, "/client/latest", 405, "GET"},
      {http::verb::delete_, "/client/download?platform=linux", 405, "GET"},
  };
  for (const auto& [method, target, status, allow] : cases) {
    SCOPED_TRACE(target);
    const auto reply = service->call({method, target, "", std::nullopt});
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.allow, allow);
  }
  // Too large a body is refused before it is read.
  const auto reply = service->call(login_request("demo", std::string(HUNDRED_KIB, 'x')));
  // The password alone is 102400 bytes, so the service's limit for a body has to lie below that.
  EXPECT_EQ(reply.status, 413u);
}

// Makes five requests with known results, then checks that the log lists them in order and holds
// neither tokens, passwords nor query text.
TEST_F(DevServiceTest, LogsOneLinePerRequestWithoutSecrets) {
  const auto service = start();
  const auto tokens = login(*service);
  service->call(login_request("demo", "hunter2-secret"));
  service->call(bearer_get("/client/latest", tokens.access));
  service->call(bearer_get("/client/download?platform=linux", tokens.access));
  // Both the token and the platform are wrong here. The 401 expected below shows that the token is
  // checked before the platform, which would give 404.
  service->call(bearer_get("/client/download?platform=haiku", "wrong-token-secret"));
  // Waits for the last line to be written before the service is stopped; the returned text is not
  // needed.
  service->log_with("GET /client/download 401\n");
  EXPECT_EQ(service->stop(SIGTERM), 0);
  const auto log = service->log();
  const std::vector<std::string> lines = {"POST /auth/login 200\n", "POST /auth/login 401\n",
                                          "GET /client/latest 200\n", "GET /client/download 200\n",
                                          "GET /client/download 401\n"};
  std::size_t at = 0;
  for (const auto& line : lines) {
    // Each search starts where the last one matched, which enforces the order. After a miss the
    // position is npos, so the lines after it are reported as missing too.
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << "missing, in order: " << line << log;
  }
  // "haiku" stands for the query: it was sent in the address and must not be logged.
  for (const auto& secret : {tokens.access, tokens.refresh, std::string("hunter2-secret"),
                             std::string("wrong-token-secret"), std::string("haiku")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
  }
}

// Adds accounts through the command line, inspects the file that results, and then starts a
// service on that file to prove that the stored hashes let the right passwords in.
TEST(DevServiceAccounts, AddAccountStoresOnlyASaltedHash) {
  TempDir dir;
  const auto accounts = dir / "accounts.json";
  const auto add = [&](const std::string& user, const std::string& email,
                       const std::string& password) {
    ChildProcess child(
        {{SERVICE_BINARY.string(), "--accounts", accounts.string(), "--add-account", user, email},
         dir / "add.log",
         {},
         {},
         {}});
    // The password goes in through stdin, since command-line arguments can be seen in the process
    // list.
    child.write_stdin(password + "\n");
    child.close_stdin();
    return child.wait_for_exit(std::chrono::seconds(20)).value_or(-1);
  };
  ASSERT_EQ(add("alice", "alice@example.org", "correct horse battery"), 0)
      << read_file(dir / "add.log");
  ASSERT_EQ(add("bob", "bob@example.org", "correct horse battery"), 0)
      << read_file(dir / "add.log");
  // An empty password is refused. The count of two accounts below shows that carol was not stored
  // either.
  EXPECT_EQ(add("carol", "carol@example.org", ""), 1);

  struct stat info {};
  ASSERT_EQ(::stat(accounts.c_str(), &info), 0);
  // Only the owner may read or write the file; the mask leaves out the file type bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = read_file(accounts);
  EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
  const auto file = nlohmann::json::parse(text);
  ASSERT_EQ(file["accounts"].size(), 2u);
  const auto alice_hash = file["accounts"][0]["password_hash"].get<std::string>();
  const auto bob_hash = file["accounts"][1]["password_hash"].get<std::string>();
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(alice_hash.rfind("scrypt$", 0), 0u);
  // Compares what follows the last "$", the derived key. The whole strings would differ by their
  // salts alone and prove nothing about the key.
  EXPECT_NE(alice_hash.substr(alice_hash.rfind('$')), bob_hash.substr(bob_hash.rfind('$')))
      << "the same password must hash differently under different salts";

  // Three bytes that are no real zip are enough: the service starts without looking inside the
  // archive.
  write_file(dir / "build.zip", "zip");
  RunningService service(dir / "service.log", {"--port", "0", "--accounts", accounts.string(),
                                               "--archive", (dir / "build.zip").string()});
  EXPECT_EQ(service.call(login_request("alice", "correct horse battery")).status, 200u);
  EXPECT_EQ(service.call(login_request("bob@example.org", "correct horse battery")).status, 200u);
  EXPECT_EQ(service.call(login_request("alice", "correct horse")).status, 401u);
  // The demo account is unknown here, because the file given with --accounts takes the place of
  // the default one.
  EXPECT_EQ(service.call(login_request("demo", "demo")).status, 401u);
}

TEST(DevServiceAccounts, DemoAccountsFileHoldsTheDemoAccountAsAHash) {
  const auto file = nlohmann::json::parse(read_file(DEMO_ACCOUNTS_FILE));
  ASSERT_EQ(file["accounts"].size(), 1u);
  const auto& demo = file["accounts"][0];
  EXPECT_EQ(demo["username"], "demo");
  EXPECT_EQ(demo["email"], "demo@example.com");
  // Name, address and hash are the three members, which leaves no place for a plain password.
  EXPECT_EQ(demo.size(), 3u) << demo.dump();
  const auto hash = demo["password_hash"].get<std::string>();
  // After the three cost numbers come 16 bytes of salt and 32 bytes of key, both in lower-case
  // hex.
  EXPECT_TRUE(std::regex_match(
      hash, std::regex(R"(scrypt\$ln=\d+,r=\d+,p=\d+\$[0-9a-f]{32}\$[0-9a-f]{64})")))
      << hash;
}

// Starts the service with one thing wrong at a time and checks its exit code and message. Code 2
// stands for a command line that cannot be accepted, code 1 for a proper one whose files or port
// turn out unusable.
TEST(DevServiceStartup, RefusesABrokenSetupWithAClearMessage) {
  TempDir dir;
  write_file(dir / "build.zip", "zip");
  write_file(dir / "bad-accounts.json",
             R"({"accounts":[{"username":"x","email":"x@y","password_hash":"demo"}]})");
  // Ends in the middle of a string, like a file whose writing was interrupted.
  write_file(dir / "cut-tokens.json", R"({"access_token_sha256":["0123)");
  // A token where its digest belongs: the file must never hold one.
  write_file(dir / "plain-tokens.json", R"({"access_token_sha256":["not a digest"]})");
  const std::string archive = (dir / "build.zip").string();
  // Something to collide with for the port-in-use case.
  RunningService occupant(dir / "occupant.log", {"--port", "0", "--archive", archive});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Several cases with code 2 name no archive and still get the message about their own option, so
  // options are judged as they are parsed. 70000 is above the highest port, 65535, and a status of
  // 100 is refused because it announces a later answer and cannot be the final one.
  const std::vector<Case> cases = {
      {"archive missing",
       {"--archive", (dir / "none.zip").string()},
       1,
       "No such file or directory"},
      {"plain password in the accounts file",
       {"--archive", archive, "--accounts", (dir / "bad-accounts.json").string()},
       1,
       "password hash in an unknown form"},
      {"tokens file cut short",
       {"--archive", archive, "--tokens-file", (dir / "cut-tokens.json").string()},
       1,
       "cut-tokens.json: expected an object"},
      {"tokens file with a plain entry",
       {"--archive", archive, "--tokens-file", (dir / "plain-tokens.json").string()},
       1,
       "not a SHA-256 digest"},
      {"tokens file a directory",
       {"--archive", archive, "--tokens-file", dir.path().string()},
       1,
       "Is a directory"},
      {"fresh without a tokens file",
       {"--archive", archive, "--fresh"},
       2,
       "--fresh needs --tokens-file"},
      {"version file missing",
       {"--archive", archive, "--version-file", (dir / "v").string()},
       1,
       "version file"},
      {"version file a directory",
       {"--archive", archive, "--version-file", dir.path().string()},
       1,
       "Is a directory"},
      {"port in use",
       {"--archive", archive, "--port", std::to_string(occupant.port())},
       1,
       "cannot listen"},
      {"unknown option", {"--archive", archive, "--verbose"}, 2, "unknown option"},
      {"port out of range", {"--port", "70000"}, 2, "--port"},
      {"interim status", {"--status", "100"}, 2, "--status"},
      {"unknown endpoint", {"--fail", "logout=500"}, 2, "unknown endpoint"},
      {"no value", {"--archive"}, 2, "needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{SERVICE_BINARY.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child({argv, dir / "start.log", {}, {}, {}});
    // A service that started in spite of the fault would still be running after ten seconds; the
    // status would be empty and the check would fail.
    EXPECT_EQ(child.wait_for_exit(std::chrono::seconds(10)), c.status);
    // Stdout is where a caller reads the port, so a failed start must leave it empty and explain
    // itself on stderr.
    EXPECT_EQ(child.read_all_stdout(), "");
    const auto log = read_file(dir / "start.log");
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

}  // namespace
