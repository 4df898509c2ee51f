#include "api_client/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace launcher::api_client {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is only defined for EOF and values an unsigned char can hold, so a negative char has
  // to be converted first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks
// anywhere are dropped, as browsers read URLs.
std::string clean(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Length of "scheme:" at the start, 0 when there is none.
std::size_t scheme_length(std::string_view s) {
  // The length counts the colon, so "http:" gives 5 and callers subtract 1 to get the name. A '/',
  // '?' or '#' before the colon ends the scan with 0, which keeps "a/b:c" a relative path.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

void percent_encode(std::string& out, std::string_view part, bool query) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' ||
                        (query ? c == '\'' : (c == '`' || c == '{' || c == '}'));
    if (encode) {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// "." and ".." segments resolved; the path always starts with "/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // Starting at 1 skips the leading slash; an empty path never enters the loop and comes out as
  // "/". The <= in the condition lets "/a/" produce an empty last segment, which keeps its final
  // slash.
  std::size_t start = 1;
  bool trailing_slash = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "." || segment == "%2e" || segment == "%2E") {
      trailing_slash = last;
    } else if (segment == ".." || lower(segment) == "%2e%2e" || lower(segment) == ".%2e" ||
               lower(segment) == "%2e.") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a". As the last segment
      // it leaves a directory: "/a/b/.." gives "/a/".
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (trailing_slash || out.empty()) out.push_back('/');
  return out;
}

// Looks at characters only. A colon is accepted solely inside brackets, and a host name with
// non-ASCII bytes is refused rather than converted.
bool valid_host(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (bracketed) {
      if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    } else if (c <= 0x20 || c >= 0x7F ||
               std::string_view("#%/:<>?@[\\]^|\"'{}`").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<Url> parse_absolute(std::string_view text) {
  const std::size_t colon = scheme_length(text);
  if (colon == 0) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, colon - 1));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // Without a delimiter find_first_of returns npos, and min turns that into the whole rest.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the bracket closes at 4, so the three characters "::1" are the host and
    // ":8080" is left for the port.
    const auto inside = authority.substr(1, close - 1);
    if (!valid_host(inside, true)) return std::nullopt;
    url.host = lower(inside);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // The last colon splits off the port, so "a:b:80" leaves "a:b" as the host, which valid_host
    // refuses.
    const std::size_t port_colon = authority.rfind(':');
    const auto host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    if (!valid_host(host, false)) return std::nullopt;
    url.host = lower(host);
  }
  if (port.empty()) {
    url.port = default_port(url.scheme);
  } else {
    // These checks keep stoul from throwing: at most five digits reach it. Writing the number back
    // drops leading zeros, so "0080" and "80" compare equal in same_origin.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return std::nullopt;
    url.port = std::to_string(number);
  }

  // The fragment goes first, since a '?' inside it does not start a query: "/a#b?c" is just "/a".
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t query = rest.find('?');
  std::string path = remove_dot_segments(rest.substr(0, query));
  percent_encode(url.target, path, false);
  if (query != std::string_view::npos) {
    url.target.push_back('?');
    percent_encode(url.target, rest.substr(query + 1), true);
  }
  return url;
}

}  // namespace

std::string Url::authority() const {
  std::string out = ipv6() ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + port;
  return out;
}

std::string Url::text() const { return scheme + "://" + authority() + target; }

std::optional<Url> parse_url(std::string_view text) { return parse_absolute(clean(text)); }

Resolved resolve_reference(const Url& base, std::string_view reference) {
  const std::string ref = clean(reference);
  std::string absolute;
  if (scheme_length(ref) != 0) {
    absolute = ref;
  } else if (ref.substr(0, 2) == "//") {
    absolute = base.scheme + ":" + ref;
  } else {
    const std::string origin = base.scheme + "://" + base.authority();
    // The query is cut off before the last slash is looked for, because it may contain slashes of
    // its own.
    const std::string base_path = base.target.substr(0, base.target.find('?'));
    if (ref.empty() || ref.front() == '#') {
      absolute = origin + base.target;
    } else if (ref.front() == '/') {
      absolute = origin + ref;
    } else if (ref.front() == '?') {
      absolute = origin + base_path + ref;
    } else {
      // Replaces what follows the last slash: base path "/a/b" with reference "c" gives "/a/c".
      // Any dot segments are resolved when the result is parsed.
      absolute = origin + base_path.substr(0, base_path.rfind('/') + 1) + ref;
    }
  }
  Resolved resolved;
  resolved.url = parse_absolute(absolute);
  if (resolved.url) {
    resolved.written = resolved.url->text();
  } else if (const std::size_t colon = scheme_length(absolute); colon != 0) {
    // Another scheme is shown as written; a broken http(s) URL has no written form.
    const std::string scheme = lower(std::string_view(absolute).substr(0, colon - 1));
    if (scheme != "http" && scheme != "https") resolved.written = absolute;
  }
  return resolved;
}

}  // namespace launcher::api_client
