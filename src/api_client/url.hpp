#pragma once
// The few URL rules the client needs: absolute http(s) URLs, references in a
// Location header resolved against the request's URL, and the written form
// used in error texts.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::api_client {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; IPv6 without brackets
  std::string port;    // always set, the default one included
  std::string target;  // path and query, never empty

  bool tls() const { return scheme == "https"; }
  bool ipv6() const { return host.find(':') != std::string::npos; }
  // "http://127.0.0.1:8080/auth/login": default port left out.
  std::string text() const;
  // Host header value.
  std::string authority() const;
  bool same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// nullopt: not an absolute URL, or a scheme other than http and https.
std::optional<Url> parse_url(std::string_view text);

// A reference such as a Location value resolved against `base`. `url` is
// empty when the result is no URL the client can fetch; `written` then holds
// the reference when it names another scheme, for the error text.
struct Resolved {
  std::optional<Url> url;
  std::string written;
};
Resolved resolve_reference(const Url& base, std::string_view reference);

}  // namespace launcher::api_client
