/*
 * Checks how URL text is parsed into a normalised form and how a redirect-style reference is
 * resolved against the URL of a request. Both tests run tables of input and expected text and
 * compare through text(), so a change in the written form shows up directly. Input that cannot be
 * fetched gives an empty optional.
 */
#include <gtest/gtest.h>

#include "api_client/url.hpp"

namespace {

using launcher::api_client::parse_url;
using launcher::api_client::resolve_reference;

TEST(Url, WrittenFormIsNormalised) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not a URL the client fetches
  } cases[] = {
      {"http://127.0.0.1:8080/auth/login", "http://127.0.0.1:8080/auth/login"},
      {"HTTP://Example.ORG:80", "http://example.org/"},
      {"https://example.org:443/a/./b/../c?x=1 2#frag", "https://example.org/a/c?x=1%202"},
      {"http://[::1]:9000/p", "http://[::1]:9000/p"},
      {"  http://h/\tp\n ", "http://h/p"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"ftp://h/", nullptr},
      {"http://h:70000/", nullptr},
      {"http:///nohost", nullptr},
      {"http://a b/", nullptr},
      {"/relative", nullptr},
  };
  for (const auto& c : cases) {
    // In the third row "/a/./b/../c" loses "." and the pair "b/..", leaving "/a/c"; the default
    // port 443 and the fragment go too, and the space becomes %20.
    const auto url = parse_url(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.in;
    } else {
      ASSERT_TRUE(url.has_value()) << c.in;
      EXPECT_EQ(url->text(), c.out);
    }
  }
}

TEST(Url, ReferencesResolveAgainstTheRequest) {
  const auto base = *parse_url("http://127.0.0.1:8080/client/latest?x=1");
  struct Case {
    const char* reference;
    const char* out;
  } cases[] = {
      {"/other", "http://127.0.0.1:8080/other"},
      {"next", "http://127.0.0.1:8080/client/next"},
      {"../up?q", "http://127.0.0.1:8080/up?q"},
      {"?y=2", "http://127.0.0.1:8080/client/latest?y=2"},
      {"//cdn.example:81/f", "http://cdn.example:81/f"},
      {"https://cdn.example/f", "https://cdn.example/f"},
      {"", "http://127.0.0.1:8080/client/latest?x=1"},
  };
  for (const auto& c : cases) {
    // With the base path "/client/latest", "next" replaces the last segment, "?y=2" replaces just
    // the query, and the empty reference keeps both.
    const auto resolved = resolve_reference(base, c.reference);
    ASSERT_TRUE(resolved.url.has_value()) << c.reference;
    EXPECT_EQ(resolved.url->text(), c.out);
  }
  // A reference with an unsupported scheme has no url, but its text is kept in written.
  EXPECT_EQ(resolve_reference(base, "mailto:x@y").written, "mailto:x@y");
  EXPECT_FALSE(resolve_reference(base, "mailto:x@y").url.has_value());
}

}  // namespace
