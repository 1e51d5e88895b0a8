// Local password hashes: "pbkdf2_sha256$<iterations>$<base64 salt>$<base64 digest>", a 16-byte
// salt and a 32-byte PBKDF2-HMAC-SHA256 digest. Used by the administrator seed, user
// administration and account provisioning. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::platform {

inline constexpr uint32_t kPasswordIterations = 200000;

std::string hash_password(std::string_view password, uint32_t iterations = kPasswordIterations);

// False on any mismatch or malformed hash; never throws. Iteration counts above a sane ceiling
// are refused so that a tampered row cannot make one check run for hours.
bool verify_password(std::string_view password, std::string_view stored_hash);

// The hash of a secret nobody ever sees: for accounts that must exist without a usable password.
std::string unusable_password_hash();

}  // namespace tavrin::platform
