/*
 * Reads the command line into Options in one pass from left to right and stops at the first fault
 * with a message for the user. The path defaults are set before the pass, and later options
 * overwrite earlier ones. Values are fetched in one place, then checked by small parsers for
 * numbers, statuses and endpoint names. Paths are only stored, not opened, so a missing file comes
 * to light in the caller.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace dev_service {

using support::fail;

// Printed exactly as it stands. The defaults for the port and the version repeat those in Options,
// and the option names repeat the chain in parse_options, so a change there needs one here too.
const char* usage_text() {
  return R"(usage: korrin-dev-service [options]
A local account and build service for the launcher, on 127.0.0.1 only.
The bound port is printed on standard output as the first line.

  --port N               port to listen on (default 8080; 0 picks a free one)
  --accounts PATH        accounts file (default: the demo accounts made by the build)
  --archive PATH         build archive to serve (default: the demo build archive);
                         opened afresh for every download
  --version TEXT         version to publish (default 1.0.0)
  --version-file PATH    read the published version from this file at every request
  --tokens-file PATH     keep the issued access tokens (their SHA-256 digests)
                         in this file, so that they still open the build
                         endpoints after a restart
  --fresh                forget the tokens kept in the tokens file
  --chunked              send the archive chunked, without a length
  --throttle BYTES       send the archive at most this many bytes per second
  --break-after N        drop the connection after N body bytes of the archive
  --stall-after-head     send the head of the download, then nothing more
  --fail ENDPOINT=CODE   answer every request to ENDPOINT (login, latest or
                         download) with status CODE; may be repeated
  --status CODE          the same as --fail download=CODE
  --add-account USER EMAIL
                         read a password from standard input, store the account
                         in the accounts file and exit
  --help                 show this text
)";
}

namespace {

// Accepts decimal digits only, over the whole text: "80x" stops at the x and fails, as do a sign,
// a leading space and a number beyond 64 bits. `max` itself is allowed. The message repeats the
// option and the text given.
support::Result<std::uint64_t> parse_number(std::string_view option, std::string_view text,
                                            std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > max) {
    return fail(std::string(option) + " needs a whole number up to " + std::to_string(max) +
                ", not \"" + std::string(text) + "\"");
  }
  return value;
}

support::Result<unsigned> parse_status(std::string_view option, std::string_view text) {
  // The upper bound keeps the code to three digits, and it also makes the narrowing cast at the
  // end lossless.
  auto code = parse_number(option, text, 999);
  if (!code) return fail(code.error());
  // 1xx would be an interim reply, which leaves the client waiting for the real one.
  if (*code < 200) return fail(std::string(option) + " needs a status from 200 to 999");
  return static_cast<unsigned>(*code);
}

// The match is exact, case included. The message can name --fail because only that option gets
// here.
support::Result<Endpoint> parse_endpoint(std::string_view name) {
  if (name == "login") return Endpoint::login;
  if (name == "latest") return Endpoint::latest;
  if (name == "download") return Endpoint::download;
  return fail("--fail names an unknown endpoint \"" + std::string(name) +
              "\" (login, latest or download)");
}

}  // namespace

support::Result<Options> parse_options(int argc, char** argv) {
  Options options;
  options.accounts = KORRIN_DEV_DEFAULT_ACCOUNTS;
  options.archive = KORRIN_DEV_DEFAULT_ARCHIVE;

  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // An option in this list has its value fetched before the chain below runs. One that is
    // handled below but missing here would see an empty `value`, and its argument would be read as
    // the next option.
    static constexpr std::string_view TAKES_VALUE[] = {
        "--port",     "--accounts", "--archive",     "--version", "--version-file",
        "--throttle", "--status",   "--break-after", "--fail",    "--tokens-file"};
    std::string_view value;
    if (std::find(std::begin(TAKES_VALUE), std::end(TAKES_VALUE), option) !=
        std::end(TAKES_VALUE)) {
      if (i + 1 >= argc) return fail(std::string(option) + " needs a value");
      // The next argument is taken whatever it looks like, so "--version --fresh" publishes a
      // version called "--fresh". Moving `i` keeps the loop from reading the value again as an
      // option.
      value = argv[++i];
    }

    if (option == "--port") {
      auto port = parse_number(option, value, 65535);
      if (!port) return fail(port.error());
      options.port = static_cast<std::uint16_t>(*port);
    } else if (option == "--accounts") {
      options.accounts = value;
    } else if (option == "--archive") {
      options.archive = value;
    } else if (option == "--version") {
      options.version = value;
    } else if (option == "--version-file") {
      options.version_file = std::filesystem::path(value);
    } else if (option == "--tokens-file") {
      options.tokens_file = std::filesystem::path(value);
    } else if (option == "--fresh") {
      options.fresh_tokens = true;
    } else if (option == "--chunked") {
      options.chunked = true;
    } else if (option == "--throttle") {
      auto rate = parse_number(option, value, UINT32_MAX);
      if (!rate) return fail(rate.error());
      // Zero already means no limit in Options, so it is refused here rather than quietly lifting
      // the throttle.
      if (*rate == 0) return fail("--throttle needs a rate above 0");
      options.throttle = *rate;
    } else if (option == "--break-after") {
      auto count = parse_number(option, value, UINT64_MAX);
      if (!count) return fail(count.error());
      // Zero is a real setting and differs from leaving the option out: the connection drops after
      // the head, before any body byte.
      options.break_after = *count;
    } else if (option == "--stall-after-head") {
      options.stall_after_head = true;
    } else if (option == "--status") {
      auto code = parse_status(option, value);
      if (!code) return fail(code.error());
      // The same map entry that --fail download=CODE sets, so if both are given the later one
      // counts.
      options.forced_status[Endpoint::download] = *code;
    } else if (option == "--fail") {
      // Splits at the first equals sign: "login=503" gives the endpoint "login" and the status
      // 503.
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) return fail("--fail needs ENDPOINT=CODE");
      auto endpoint = parse_endpoint(value.substr(0, eq));
      if (!endpoint) return fail(endpoint.error());
      auto code = parse_status(option, value.substr(eq + 1));
      if (!code) return fail(code.error());
      options.forced_status[*endpoint] = *code;
    } else if (option == "--add-account") {
      // Takes two arguments, so it stays out of TAKES_VALUE and moves `i` itself. With argc 4 and
      // the option at index 1, the address is at index 3, the last one there is.
      if (i + 2 >= argc) return fail("--add-account needs a user name and an e-mail address");
      options.add_account = std::make_pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
      i += 2;
    } else if (option == "--help" || option == "-h") {
      // Parsing goes on, so a fault later on the line is reported instead of the help.
      options.help = true;
    } else {
      return fail("unknown option \"" + std::string(option) + "\"");
    }
  }
  // Checked after the loop because the two options may come in either order.
  if (options.fresh_tokens && !options.tokens_file) return fail("--fresh needs --tokens-file");
  return options;
}

}  // namespace dev_service
