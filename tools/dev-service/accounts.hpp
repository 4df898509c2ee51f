#pragma once
// The service's accounts: names and salted scrypt hashes of passwords, kept
// in a small JSON file. Nothing here ever holds a password past the call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace dev_service {

struct Account {
  std::string username;
  std::string email;
  std::string password_hash;  // "scrypt$ln=15,r=8,p=1$<salt hex>$<key hex>"
};

// A fresh random salt and the scrypt key of `password`, in the stored form.
support::Result<std::string> hash_password(std::string_view password);

// Recomputes the key with the stored salt and parameters and compares in
// constant time. A hash that does not parse never matches.
bool verify_password(std::string_view password, std::string_view stored_hash);

// Reads and checks the whole file; any fault names the file and what is wrong.
support::Result<std::vector<Account>> load_accounts(const std::filesystem::path& path);

// Writes the file whole through a temporary beside it, mode 0600.
support::Result<void> save_accounts(const std::filesystem::path& path,
                                    const std::vector<Account>& accounts);

// The account whose user name is `name` exactly, or whose e-mail address is
// `name` ignoring ASCII case.
const Account* find_account(const std::vector<Account>& accounts, std::string_view name);

}  // namespace dev_service
