/*
 * Turns passwords into salted scrypt hashes, checks passwords against them, and moves the account
 * list between memory and its JSON file. The text form of a hash joins the two halves:
 * hash_password writes it and parse_hash reads it back, both for verify_password and for
 * load_accounts, which refuses a file with a hash it cannot read. Loading also refuses repeated
 * names and addresses, which lets find_account return the first match. The functions share no
 * state beyond constants, and failures come back as results with a message.
 */
#include "accounts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "util.hpp"

namespace dev_service {

using support::fail;

namespace {

// scrypt cost: 2^15 blocks of 1 KiB (32 MiB) keeps one check near a tenth of
// a second, slow enough to make guessing a stolen file expensive.
constexpr unsigned SCRYPT_LOG_N = 15;
// With r = 8 a block is 128 * 8 = 1024 bytes, the 1 KiB counted above.
constexpr unsigned SCRYPT_R = 8;
constexpr unsigned SCRYPT_P = 1;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;
// The limit handed to OpenSSL, which refuses to derive a key that needs more. It binds tighter
// than the ranges in parse_hash: ln=20 with r=8 parses but needs 1 GiB, so derive returns false.
constexpr std::uint64_t MAX_SCRYPT_MEMORY = 256ull << 20;

// The parsed form of a stored hash. Salt and key are raw bytes here and hex only in the text;
// hash_password leaves `key` empty because it needs just the parameters and the salt.
struct ScryptHash {
  unsigned log_n = 0, r = 0, p = 0;
  std::string salt;
  std::string key;
};

// Strict in both directions: an odd length fails, and so does a pair that from_chars does not
// consume whole, such as "4g", where it stops after the 4. Empty text gives an empty string, which
// parse_hash turns down by its length checks.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto* end = hex.data() + i + 2;
    auto [ptr, ec] = std::from_chars(hex.data() + i, end, value, 16);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// `name` includes the equals sign: "ln=15" with "ln=" gives 15. Nothing after the prefix, trailing
// characters or a number too large for unsigned give no value.
std::optional<unsigned> parse_param(std::string_view text, std::string_view name) {
  if (text.substr(0, name.size()) != name || text.size() == name.size()) return std::nullopt;
  text.remove_prefix(name.size());
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "a$$b" gives three and empty text gives one. That makes the exact part
// counts in parse_hash meaningful. The views point into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Parameters are bounded so that an odd file cannot make one login eat the machine.
std::optional<ScryptHash> parse_hash(std::string_view text) {
  const auto parts = split(text, '$');
  if (parts.size() != 4 || parts[0] != "scrypt") return std::nullopt;
  const auto params = split(parts[1], ',');
  if (params.size() != 3) return std::nullopt;
  ScryptHash hash;
  const auto log_n = parse_param(params[0], "ln=");
  const auto r = parse_param(params[1], "r=");
  const auto p = parse_param(params[2], "p=");
  if (!log_n || !r || !p || *log_n < 10 || *log_n > 20 || *r < 1 || *r > 32 || *p < 1 || *p > 16) {
    return std::nullopt;
  }
  hash.log_n = *log_n;
  hash.r = *r;
  hash.p = *p;
  auto salt = from_hex(parts[2]);
  auto key = from_hex(parts[3]);
  // The least key length matters: verify_password compares as many bytes as the stored key has,
  // and an empty key would match every password.
  if (!salt || !key || salt->size() < 8 || key->size() < 16) return std::nullopt;
  hash.salt = std::move(*salt);
  hash.key = std::move(*key);
  return hash;
}

// The key depends only on the password, the salt, the parameters and the size, which is why
// verify_password can recompute it. Returns false when OpenSSL refuses the parameters or cannot
// finish.
bool derive(std::string_view password, const ScryptHash& params, std::string& key_out,
            std::size_t key_size) {
  key_out.assign(key_size, '\0');
  return EVP_PBE_scrypt(password.data(), password.size(),
                        reinterpret_cast<const unsigned char*>(params.salt.data()),
                        params.salt.size(), std::uint64_t{1} << params.log_n, params.r, params.p,
                        MAX_SCRYPT_MEMORY, reinterpret_cast<unsigned char*>(key_out.data()),
                        key_out.size()) == 1;
}

}  // namespace

support::Result<std::string> hash_password(std::string_view password) {
  ScryptHash params{SCRYPT_LOG_N, SCRYPT_R, SCRYPT_P, {}, {}};
  params.salt.resize(SALT_BYTES);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(params.salt.data()), SALT_BYTES) != 1) {
    return fail("the random number generator failed");
  }
  std::string key;
  if (!derive(password, params, key, KEY_BYTES)) return fail("scrypt failed");
  return "scrypt$ln=" + std::to_string(SCRYPT_LOG_N) + ",r=" + std::to_string(SCRYPT_R) +
         ",p=" + std::to_string(SCRYPT_P) + "$" + to_hex(params.salt) + "$" + to_hex(key);
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  const auto params = parse_hash(stored_hash);
  if (!params) return false;
  std::string key;
  // Asks for as many bytes as the stored key holds, so both buffers have the same length in the
  // comparison.
  if (!derive(password, *params, key, params->key.size())) return false;
  return CRYPTO_memcmp(key.data(), params->key.data(), key.size()) == 0;
}

support::Result<std::vector<Account>> load_accounts(const std::filesystem::path& path) {
  const std::string where = "accounts file " + path.string() + ": ";
  const auto text = support::read_file_contents(path);
  if (!text) return fail(where + text.error());
  // The last argument turns exceptions off; a syntax error yields a discarded value instead.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return fail(where + "not valid JSON");
  const auto list = doc.is_object() ? doc.find("accounts") : doc.end();
  if (list == doc.end() || !list->is_array())
    return fail(where + "expected an object with an array `accounts`");

  std::vector<Account> accounts;
  for (const auto& entry : *list) {
    // Gives null for a missing member, a member of another type or an entry that is no object, so
    // one test below covers all three. The pointer leads into `doc`, and push_back copies the
    // strings before that goes away.
    const auto text_member = [&entry](const char* key) -> const std::string* {
      if (!entry.is_object()) return nullptr;
      const auto it = entry.find(key);
      return (it != entry.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto* username = text_member("username");
    const auto* email = text_member("email");
    const auto* hash = text_member("password_hash");
    // Counts from 1 and matches the position in the file, since every earlier entry was either
    // stored or ended the load.
    const std::string which = "account " + std::to_string(accounts.size() + 1) + " ";
    if (username == nullptr || email == nullptr || hash == nullptr) {
      return fail(where + which + "needs the strings `username`, `email` and `password_hash`");
    }
    if (username->empty()) return fail(where + which + "has an empty user name");
    if (!parse_hash(*hash)) return fail(where + which + "has a password hash in an unknown form");
    // User names are compared exactly and addresses without regard to ASCII case, the same way
    // find_account looks them up. Any number of accounts may have an empty address.
    for (const auto& earlier : accounts) {
      if (earlier.username == *username ||
          (!email->empty() && ascii_iequal(earlier.email, *email))) {
        return fail(where + which + "repeats the user name or e-mail address of another");
      }
    }
    accounts.push_back({*username, *email, *hash});
  }
  return accounts;
}

support::Result<void> save_accounts(const std::filesystem::path& path,
                                    const std::vector<Account>& accounts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& account : accounts) {
    list.push_back({{"username", account.username},
                    {"email", account.email},
                    {"password_hash", account.password_hash}});
  }
  const std::string text = nlohmann::json{{"accounts", std::move(list)}}.dump(2) + "\n";
  const std::string where = "accounts file " + path.string() + ": ";

  // Hashes are still worth guessing at, so the file is the owner's alone.
  if (auto saved = replace_private_file(path, text); !saved) return fail(where + saved.error());
  return {};
}

// User names go first, over the whole list, so a name that equals another account's address finds
// the account with that name. Accounts without an address are skipped in the second pass, so an
// empty `name` cannot match them. The pointer leads into `accounts` and holds only while the
// vector is unchanged.
const Account* find_account(const std::vector<Account>& accounts, std::string_view name) {
  for (const auto& account : accounts) {
    if (account.username == name) return &account;
  }
  for (const auto& account : accounts) {
    if (!account.email.empty() && ascii_iequal(account.email, name)) return &account;
  }
  return nullptr;
}

}  // namespace dev_service
