#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "client_helpers.hpp"

namespace {

using namespace testing_support;
using Framing = ServedReply::Framing;

struct Client : ::testing::Test {
  FakeApp app{std::nullopt};
  TestServer server;

  support::Result<api::LoginResponse> login(std::string user, std::string password,
                                            FailCounter* faults = nullptr) {
    return app.await(
        detail::login(std::move(user), std::move(password), {server.base(), connections(faults)}));
  }
  support::Result<api::LatestVersionResponse> latest(std::string token,
                                                     FailCounter* faults = nullptr) {
    return app.await(
        detail::latest_version(std::move(token), {server.base(), connections(faults)}));
  }
};

// --- what goes out --------------------------------------------------------------

TEST_F(Client, SignInRequestIsThePostedCompactBodyWithOnlyTheContentTypeSetByUs) {
  // The expected bodies fix the format byte for byte: no spaces, password before usernameOrEmail,
  // control characters escaped and other characters left as raw UTF-8.
  struct Case {
    std::string user, password, body;
  } cases[] = {
      {"ann", "pw", R"({"password":"pw","usernameOrEmail":"ann"})"},
      {"", "", R"({"password":"","usernameOrEmail":""})"},
      {"  spaced  ", "a\"b\\c\nd", R"({"password":"a\"b\\c\nd","usernameOrEmail":"  spaced  "})"},
      {"zoë@example.org", "p\x01\t",
       "{\"password\":\"p\\u0001\\t\",\"usernameOrEmail\":\"zo\xC3\xAB@example.org\"}"},
  };
  server.on("/auth/login", ServedReply::json(200, R"({"access":"a","refresh":"r"})"));
  for (const auto& c : cases) {
    ASSERT_TRUE(login(c.user, c.password)) << c.body;
    // The last request recorded is the one this case has just made.
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/auth/login");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.field("Content-Type"), "application/json");
    // The length counts bytes, not characters: the ë of the last case adds two.
    EXPECT_EQ(request.field("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(request.field("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // The whole list is compared, so any header that the client or a library adds by itself fails
    // the test.
    EXPECT_EQ(request.field_names(),
              (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
  }
}

TEST_F(Client, LatestVersionSendsTheTokenUnchangedAsBearer) {
  server.on("/client/latest", ServedReply::json(200, R"({"version":"1.0.0"})"));
  // An empty token, outer spaces, a tab and bytes beyond ASCII are all legal in a header value and
  // must arrive as they are.
  for (std::string token : {"abc.def", "", " padded ", "tab\there", "caf\xC3\xA9"}) {
    ASSERT_TRUE(latest(token)) << token;
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/client/latest");
    // Searches the raw head with both line ends included, so that trimmed spaces or altered bytes
    // would show.
    EXPECT_NE(request.head.find("\r\nAuthorization: Bearer " + token + "\r\n"), std::string::npos)
        << request.head;
    EXPECT_EQ(request.field_names(), (std::vector<std::string>{"Host", "Authorization"}));
  }
}

TEST_F(Client, TokenThatCannotBeAHeaderValueIsABuilderErrorAndNothingIsSent) {
  server.on("/client/latest", ServedReply::json(200, R"({"version":"1"})"));
  // Line breaks, NUL, DEL and ESC cannot stand in a header value. The second token would add a
  // header line of its own if it went through. The NUL case gives its length because the string
  // would otherwise end before the NUL.
  for (const std::string& token :
       {std::string("a\nb"), std::string("a\r\nX-Evil: 1"), std::string("nul\0", 4),
        std::string("del\x7f"), std::string("\x1b")}) {
    const auto result = latest(token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "builder error");
  }
  // Checked after all the tokens: the refusal comes before any request reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

// --- no reply ---------------------------------------------------------------------

TEST_F(Client, NoReplyGivesTheSendingErrorWithTheFullUrl) {
  // Nothing is expected to answer on this port, so connecting fails and the text must name the
  // full URL, path included.
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  auto login_result = app.await(detail::login("u", "p", {base}));
  ASSERT_FALSE(login_result);
  EXPECT_EQ(login_result.error(), sending_error(base + "/auth/login"));
  auto latest_result = app.await(detail::latest_version("t", {base}));
  ASSERT_FALSE(latest_result);
  EXPECT_EQ(latest_result.error(), sending_error(base + "/client/latest"));

  // Here the connection is made and then reset before any reply. The text is the same as for a
  // refused connection.
  ServedReply reset;
  reset.reset_before_head = true;
  server.on("/auth/login", reset);
  login_result = login("u", "p");
  ASSERT_FALSE(login_result);
  EXPECT_EQ(login_result.error(), sending_error(server.base() + "/auth/login"));
}

TEST_F(Client, CompiledInBaseIsUsedByThePublicOperations) {
  const auto result = app.await(api::login("u", "p"));
  // The test can judge the address only when nothing listens there. Comparing rfind at position 0
  // with 0 asks whether the text starts with the prefix; a success or any other text means that
  // something answered.
  if (result || result.error().rfind("error sending request", 0) != 0) {
    GTEST_SKIP() << "something answers on 127.0.0.1:8080 here";
  }
  EXPECT_EQ(result.error(), "error sending request for url (http://127.0.0.1:8080/auth/login)");
}

// --- waits that see nothing ---------------------------------------------------------

// A loopback listener that never accepts: with a backlog of one and that one
// taken, further connections wait for ever; the one queued connection takes
// bytes until its buffers fill, and nothing reads them.
class Deaf {
 public:
  Deaf() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, which the queued connection inherits, so that
    // a request of a few MiB fills it.
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays 0, so the system picks a free one, which getsockname reads back for base()
    // and fill().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Linux queues one connection more than the backlog asked for, so 0 leaves room for exactly
    // one.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = address;
  }
  ~Deaf() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
  }
  // Takes the backlog; whether a further connect then waits.
  bool fill() {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // Left in progress: the backlog takes the first, the second waits.
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
      fillers_.push_back(fd);
    }
    // Gives the first connection time to take its place in the queue before the second is judged.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A socket becomes writable once its connect has finished or failed. If poll returns 0,
    // neither happened within 200 ms, so the second connect is waiting.
    pollfd probe{fillers_.back(), POLLOUT, 0};
    return ::poll(&probe, 1, 200) == 0;
  }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
  // Held open until the destructor, so that the queue stays full while the test runs.
  std::vector<int> fillers_;
};

TEST_F(Client, EveryWaitGivesUpAfterTheIdleTimeWithTheTextOfADroppedConnection) {
  using namespace std::chrono_literals;
  ServedReply silent;
  silent.stall = true;
  ServedReply stops_mid_body = ServedReply::json(200, R"({"version":"2.0.0"})");
  stops_mid_body.stall_after = 5;
  ServedReply error_stops_mid_body;
  error_stops_mid_body.status = 503;
  error_stops_mid_body.body = "try again later";
  error_stops_mid_body.stall_after = 3;
  server.on("/silent/client/latest", silent);
  server.on("/mid-body/client/latest", stops_mid_body);
  server.on("/error-mid-body/client/latest", error_stops_mid_body);
  Deaf deaf;
  const bool connect_waits = deaf.fill();
  Deaf deaf_reader;  // accepts in the kernel, never reads

  struct Case {
    const char* name;
    std::string base;
    bool sign_in;
    std::string expected;
  } cases[] = {
      {"reply head", server.base() + "/silent", false,
       sending_error(server.base() + "/silent/client/latest")},
      {"success body", server.base() + "/mid-body", false, "error decoding response body"},
      {"error body", server.base() + "/error-mid-body", false,
       "server returned 503 Service Unavailable: "},
      {"request", deaf_reader.base(), true, sending_error(deaf_reader.base() + "/auth/login")},
      {"connect", deaf.base(), false, sending_error(deaf.base() + "/client/latest")},
  };
  // A request far larger than the socket buffers, so that sending it waits.
  const std::string huge_password(8 << 20, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.base == deaf.base() && !connect_waits) {
      ADD_FAILURE()
          << "a connect to a full backlog completed here; the connect case proves nothing";
      continue;
    }
    const detail::Target target{c.base, connections(nullptr, 300ms)};
    const auto began = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&]() -> support::Result<void> {
      if (c.sign_in) {
        auto r = app.await(detail::login("u", huge_password, target));
        if (!r) return support::fail(r.error());
        return {};
      }
      auto r = app.await(detail::latest_version("t", target));
      if (!r) return support::fail(r.error());
      return {};
    });
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 10 s";
      std::abort();  // the waiting thread cannot be stopped
    }
    const auto result = pending.get();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_GE(took, 300ms);
  }
}

TEST_F(Client, TheIdleTimeBoundsEachWaitNotTheWholeReply) {
  using namespace std::chrono_literals;
  // Eight pieces 100 ms apart: longer in all than the idle time, never idle that long.
  ServedReply slow = ServedReply::json(200, R"({"version":"1.2.3-slow"})");
  slow.chunk_size = 3;
  slow.pause = 100ms;
  slow.framing = Framing::chunked;
  server.on("/client/latest", slow);
  const auto result =
      app.await(detail::latest_version("t", {server.base(), connections(nullptr, 300ms)}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->version, "1.2.3-slow");
}

TEST_F(Client, TheProductWaitsAMinute) {
  EXPECT_EQ(detail::IDLE_TIMEOUT, std::chrono::seconds(60));
}

// --- replies that are not a success -----------------------------------------------

TEST_F(Client, FailureStatusGivesCodePhraseAndTheBodyWhole) {
  // The text is the code, its phrase, a colon, a space and the body untouched; with an empty body
  // the colon and space remain. 599 has no standard phrase and gets a placeholder. A 302 without a
  // Location cannot be followed and counts as a failure status, as do 300 and an unasked 101.
  struct Case {
    unsigned status;
    std::string body, expected;
  } cases[] = {
      {401, R"({"error":"invalid credentials"})",
       R"(server returned 401 Unauthorized: {"error":"invalid credentials"})"},
      {500, "", "server returned 500 Internal Server Error: "},
      {599, "odd", "server returned 599 <unknown status code>: odd"},
      {418, " spaced\r\nlines\n", "server returned 418 I'm a teapot:  spaced\r\nlines\n"},
      {300, "choose", "server returned 300 Multiple Choices: choose"},
      {302, "no location", "server returned 302 Found: no location"},
      {101, "", "server returned 101 Switching Protocols: "},
  };
  for (const auto& c : cases) {
    ServedReply reply;
    reply.status = c.status;
    reply.body = c.body;
    server.on("/auth/login", reply);
    const auto result = login("u", "p");
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(Client, ErrorBodyIsDecodedByItsCharsetOverTheWire) {
  ServedReply reply;
  reply.status = 403;
  // The charset does not name a byte order; the mark FF FE at the start of the body says
  // little-endian. The mark itself must not show up in the text.
  reply.headers = {{"Content-Type", "text/plain; charset=UTF-16"}};
  // The length is given because the bytes contain NULs: two for the mark and two for each of the
  // four characters make 10.
  reply.body = std::string("\xFF\xFEN\0o\0 \0\xAC\x20", 10);  // BOM, "No €"
  reply.framing = Framing::chunked;
  reply.chunk_size = 3;  // chunks that split code units
  server.on("/client/latest", reply);
  const auto result = latest("t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "server returned 403 Forbidden: " + code_points({'N', 'o', ' ', 0x20AC}));
}

TEST_F(Client, ErrorBodyThatBreaksOffLeavesTheTextEmpty) {
  ServedReply reply;
  reply.status = 502;
  reply.body = "partial body";
  // The four bytes "part" arrive before the connection breaks. They are dropped rather than shown
  // as if they were the whole message.
  reply.break_after = 4;
  server.on("/auth/login", reply);
  const auto result = login("u", "p");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server returned 502 Bad Gateway: ");
}

// --- success replies ----------------------------------------------------------------

TEST_F(Client, SignInReplyIsReadByTheRecordRules) {
  // Any status from 200 to 299 is read as a success, so an empty 204 fails in decoding. Unknown
  // fields are skipped, even numbers too large for a double such as 1e400. A known field that is
  // missing, repeated or not a string is an error, and so is anything but white space around the
  // object, a byte order mark included.
  struct Case {
    unsigned status;
    std::string body;
    std::optional<api::LoginResponse> expected;  // nullopt: "error decoding response body"
  } cases[] = {
      {200, R"({"access":"a1","refresh":"r1"})", api::LoginResponse{"a1", "r1"}},
      {200, R"({"refresh":"r","expires":3600,"user":{"id":[1,null]},"access":"a"})",
       api::LoginResponse{"a", "r"}},
      {200,
       R"({"access":"a","refresh":"r","expires":1e400,"id":-123456789012345678901234567890e999})",
       api::LoginResponse{"a", "r"}},
      {200, R"({"access":"","refresh":""})", api::LoginResponse{"", ""}},
      {200, " \n\t{\"access\":\" a \",\"refresh\":\"r\\n\"}\r\n ",
       api::LoginResponse{" a ", "r\n"}},
      {201, R"({"access":"a","refresh":"r"})", api::LoginResponse{"a", "r"}},
      {299, R"({"access":"a","refresh":"r"})", api::LoginResponse{"a", "r"}},
      {203, R"({"access":"a","refresh":"r"})", api::LoginResponse{"a", "r"}},
      {200, R"({"access":"a"})", std::nullopt},
      {200, R"({"access":null,"refresh":"r"})", std::nullopt},
      {200, R"({"access":1,"refresh":"r"})", std::nullopt},
      {200, R"({"access":"a","refresh":"r","access":"b"})", std::nullopt},
      {200, R"({"access":"a","refresh":"r"} x)", std::nullopt},
      {200, R"({"access":"a","refresh":"r"}{})", std::nullopt},
      {200, R"(["a","r"])", std::nullopt},
      {200, "<!doctype html><html><body>Welcome</body></html>", std::nullopt},
      {200, "\xEF\xBB\xBF{\"access\":\"a\",\"refresh\":\"r\"}", std::nullopt},
      {204, "", std::nullopt},
      {200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ServedReply reply;
    reply.status = c.status;
    reply.body = c.body;
    reply.headers = {{"Content-Type", "text/html"}};  // never consulted for a success
    server.on("/auth/login", reply);
    const auto result = login("u", "p");
    if (c.expected) {
      ASSERT_TRUE(result) << c.body << ": " << result.error();
      EXPECT_EQ(result->access, c.expected->access);
      EXPECT_EQ(result->refresh, c.expected->refresh);
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error(), "error decoding response body") << c.body;
    }
  }
}

TEST_F(Client, SuccessBodyInEveryFramingAndOneThatBreaksOff) {
  const std::string body = R"({"version":"2.4.1-beta"})";
  // A body sent until close has no breaking case, because closing the connection is its normal
  // end. In the last case the reply promises 1000 bytes but the body has 24.
  struct Case {
    Framing framing;
    std::size_t chunk;
    std::optional<std::size_t> break_after;
    std::optional<std::size_t> declared;
    bool ok;
  } cases[] = {
      {Framing::sized, 1, std::nullopt, std::nullopt, true},
      {Framing::chunked, 1, std::nullopt, std::nullopt, true},
      {Framing::chunked, 7, std::nullopt, std::nullopt, true},
      {Framing::until_close, 5, std::nullopt, std::nullopt, true},
      {Framing::sized, 4, 10, std::nullopt, false},
      {Framing::chunked, 4, 10, std::nullopt, false},
      {Framing::sized, 100, std::nullopt, 1000, false},  // shorter than declared
  };
  for (const auto& c : cases) {
    ServedReply reply = ServedReply::json(200, body);
    reply.framing = c.framing;
    reply.chunk_size = c.chunk;
    reply.break_after = c.break_after;
    reply.declared_length = c.declared;
    server.on("/client/latest", reply);
    const auto result = latest("t");
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->version, "2.4.1-beta");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "error decoding response body");
    }
  }
}

TEST_F(Client, RepliesReadWholeAreBounded) {
  const std::string open = R"({"version":")", close = R"("})";
  const std::size_t mib = 1 << 20;
  // The limit is inclusive: 1048576 bytes pass and one more fails. Chunked and until-close replies
  // announce no total, so for them the client has to count what arrives.
  struct Case {
    const char* name;
    std::size_t body_size;
    Framing framing;
    bool ok;
  } cases[] = {
      {"exactly 1 MiB, sized", mib, Framing::sized, true},
      {"exactly 1 MiB, chunked", mib, Framing::chunked, true},
      {"one byte more, sized", mib + 1, Framing::sized, false},
      {"one byte more, chunked", mib + 1, Framing::chunked, false},
      {"one byte more, until close", mib + 1, Framing::until_close, false},
      {"12 MiB", 12 * mib, Framing::sized, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = open;
    // The JSON around the value takes 12 + 2 = 14 bytes, so 1 MiB of body holds a version of
    // 1048562 letters.
    body.append(c.body_size - open.size() - close.size(), 'v').append(close);
    ServedReply reply = ServedReply::json(200, body);
    reply.headers.emplace_back("X-Padding", std::string(40000, 'p'));  // a long head is still fine
    reply.framing = c.framing;
    reply.chunk_size = 1 << 16;
    server.on("/client/latest", reply);
    const auto result = latest("t");
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->version.size(), c.body_size - open.size() - close.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "error decoding response body");
    }
  }
}

TEST_F(Client, ErrorBodyShowsItsFirst64KiBAndReadsNoFurther) {
  const std::string prefix = "server returned 500 Internal Server Error: ";
  const std::size_t limit = 65536;
  // The alphabet repeats, so a piece that is lost or out of place changes the text, which a run of
  // one letter would hide.
  const std::string letters = [] {
    std::string out;
    for (int i = 0; out.size() < (9u << 20); ++i) out += static_cast<char>('a' + i % 26);
    return out;
  }();
  // "a" and then two-byte letters: the cut falls inside one, which decodes as today.
  const std::string accents = "a" + [] {
    std::string out;
    for (int i = 0; i < 40000; ++i) out += "\xC3\xA9";
    return out;
  }();
  // In the last case the limit keeps the "a", 32767 whole letters and the first byte of the next:
  // 1 + 65534 + 1 = 65536. That lone byte is shown as U+FFFD.
  struct Case {
    const char* name;
    std::string body;
    // With a body that never ends, a client that read on after the first 64 KiB would not finish.
    bool endless;
    std::string shown;
  } cases[] = {
      {"exactly 64 KiB", letters.substr(0, limit), false, letters.substr(0, limit)},
      {"9 MiB", letters, false, letters.substr(0, limit)},
      {"endless", letters.substr(0, 100000), true, letters.substr(0, limit)},
      {"cut inside a character", accents, false,
       accents.substr(0, limit - 1) + code_points({0xFFFD})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedReply failure;
    failure.status = 500;
    failure.body = c.body;
    failure.endless = c.endless;
    // An endless body has no length to announce, so it has to be chunked.
    failure.framing = c.endless ? Framing::chunked : Framing::sized;
    failure.chunk_size = 1 << 16;
    server.on("/auth/login", failure);
    const auto error = login("u", "p");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), prefix + c.shown);
  }
}

TEST_F(Client, InterimRepliesAreSkipped) {
  // An interim 100 before the real head: the second head rides in the first one's reason.
  ServedReply two_heads;
  two_heads.status = 100;
  two_heads.framing = Framing::until_close;
  // The body {"version":"9"} is 15 bytes long, as the second head says. What the server adds after
  // its reason phrase comes behind those bytes, so the client must stop at the stated length.
  two_heads.reason =
      "Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"version\":\"9\"}";
  server.on("/client/latest", two_heads);
  const auto result = latest("t");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->version, "9");
}

// --- redirects ---------------------------------------------------------------------------

TEST_F(Client, RedirectsAreFollowedAsABrowserDoes) {
  // After 301, 302 and 303 a POST turns into a GET without a body; 307 and 308 repeat the method
  // and the body.
  struct Case {
    unsigned status;
    std::string method_after;
    bool body_kept;
  } cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  server.on("/moved", ServedReply::json(200, R"({"access":"a","refresh":"r"})"));
  for (const auto& c : cases) {
    server.on("/auth/login", ServedReply::redirect(c.status, "/moved"));
    const auto result = login("u", "p");
    ASSERT_TRUE(result) << c.status << ": " << result.error();
    // The last request is the one to the new address; the first one went to /auth/login.
    const auto followed = server.requests().back();
    EXPECT_EQ(followed.target, "/moved");
    EXPECT_EQ(followed.method, c.method_after) << c.status;
    EXPECT_EQ(followed.body, c.body_kept ? R"({"password":"p","usernameOrEmail":"u"})" : "")
        << c.status;
    // Content-Type describes the body, so it has to go when the body goes.
    EXPECT_EQ(followed.field("Content-Type").has_value(), c.body_kept) << c.status;
  }
}

TEST_F(Client, TenRedirectsAreFollowedAndTheEleventhIsAnError) {
  // Links each page to the next. The success registered for /r10 afterwards replaces its redirect
  // and ends the chain.
  for (int i = 0; i < 11; ++i) {
    server.on("/r" + std::to_string(i), ServedReply::redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.on("/r10", ServedReply::json(200, R"({"version":"after ten"})"));
  server.on("/client/latest", ServedReply::redirect(302, "/r1"));  // 1 + 9 more reach /r10
  auto result = latest("t");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->version, "after ten");

  // Makes the chain one step longer. /r11 would answer with a success, so the error can come only
  // from the count, and it names the address that was not visited.
  server.on("/r10", ServedReply::redirect(302, "/r11"));
  server.on("/r11", ServedReply::json(200, R"({"version":"too far"})"));
  result = latest("t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error following redirect for url (" + server.base() + "/r11)");
}

TEST_F(Client, RedirectToAnotherOriginDropsTheAuthorization) {
  // A second server on the same host has another port, which is enough to make it another origin.
  TestServer other;
  other.on("/elsewhere", ServedReply::json(200, R"({"version":"x"})"));
  server.on("/same", ServedReply::json(200, R"({"version":"s"})"));

  // First the opposite case: within one origin the token must go along, or the checks below would
  // pass for a client that always drops it.
  server.on("/client/latest", ServedReply::redirect(307, "/same"));
  ASSERT_TRUE(latest("secret"));
  EXPECT_EQ(server.requests().back().field("Authorization"), "Bearer secret");

  // The first location differs in the port alone. The second also changes the host name and leaves
  // out the scheme, which is then taken from the redirecting address.
  for (const std::string& location :
       {other.base() + "/elsewhere",
        "//localhost:" + std::to_string(other.port()) + "/elsewhere"}) {
    server.on("/client/latest", ServedReply::redirect(307, location));
    const auto result = latest("secret");
    ASSERT_TRUE(result) << location << ": " << result.error();
    EXPECT_FALSE(other.requests().back().field("Authorization").has_value()) << location;
  }
}

TEST_F(Client, RedirectThatCannotBeFollowed) {
  // The ftp address is a well-formed URL that the client cannot fetch, so the text names it. The
  // others are an unclosed bracket, a port above 65535 and an address with a user and password;
  // for these url_in_text is empty and the text names the page that redirected.
  struct Case {
    std::string location, url_in_text;
  } cases[] = {
      {"ftp://files.example/build.zip", "ftp://files.example/build.zip"},
      {"http://[::1/x", ""},
      {"http://127.0.0.1:99999/x", ""},
      {"http://user:pw@127.0.0.1/x", ""},
  };
  for (const auto& c : cases) {
    server.on("/client/latest", ServedReply::redirect(302, c.location));
    const auto result = latest("t");
    ASSERT_FALSE(result) << c.location;
    const std::string url =
        c.url_in_text.empty() ? server.base() + "/client/latest" : c.url_in_text;
    EXPECT_EQ(result.error(), "error following redirect for url (" + url + ")");
  }
}

// --- every step's failure -------------------------------------------------------------------

TEST_F(Client, EveryStepOfASignInFailsWithItsText) {
  ServedReply reply = ServedReply::json(200, R"({"access":"a","refresh":"r"})");
  reply.chunk_size = 3;
  reply.pause = std::chrono::milliseconds(1);
  server.on("/auth/login", reply);
  const auto seen = fail_each_step(
      [&](FailCounter& faults) { return login("u", "p", &faults); },
      [&](FailCounter& faults, const std::string& error) {
        EXPECT_EQ(error, faults.head_received() ? "error decoding response body"
                                                : sending_error(server.base() + "/auth/login"));
      });
  EXPECT_EQ(seen, (std::set<Step>{Step::resolve, Step::connect, Step::send, Step::receive}));
}

TEST_F(Client, EveryStepOfAFailureReplyAndARedirectFails) {
  ServedReply reply;
  reply.status = 401;
  reply.body = "nope";
  reply.framing = Framing::chunked;
  reply.chunk_size = 1;
  // Long enough that the body cannot arrive with the head even under
  // ThreadSanitizer, so that some failing step always falls inside it.
  reply.pause = std::chrono::milliseconds(50);
  server.on("/target", reply);
  server.on("/client/latest", ServedReply::redirect(303, "/target"));
  int body_failures = 0;
  // The run without a failing step ends in the reply's own text; map it to success.
  fail_each_step(
      [&](FailCounter& faults) -> support::Result<int> {
        auto r = latest("t", &faults);
        if (r) return support::fail("a 401 was read as a success");
        if (!faults.failed() && r.error() == "server returned 401 Unauthorized: nope") return 0;
        return support::fail(r.error());
      },
      [&](FailCounter& faults, const std::string& error) {
        if (faults.head_received()) {
          ++body_failures;
          EXPECT_EQ(error, "server returned 401 Unauthorized: ");
        } else if (error != sending_error(server.base() + "/client/latest")) {
          EXPECT_EQ(error, sending_error(server.base() + "/target"));
        }
      });
  EXPECT_GT(body_failures, 0);
}

}  // namespace
