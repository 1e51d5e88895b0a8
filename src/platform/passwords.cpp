#include "platform/passwords.h"

#include <charconv>
#include <vector>

#include "platform/crypto.h"

namespace tavrin::platform {
namespace {
constexpr uint64_t kMaxIterations = 10'000'000;
}

std::string hash_password(std::string_view password, uint32_t iterations) {
  const std::string salt = random_bytes(16);
  const std::string digest = pbkdf2_sha256(password, salt, iterations, 32);
  return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + base64_encode(salt) + "$" +
         base64_encode(digest);
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  try {
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Split at the first three "$"; the digest keeps whatever follows.
    for (int i = 0; i < 3; ++i) {
      const size_t pos = stored_hash.find('$', start);
      if (pos == std::string_view::npos) return false;
      fields.push_back(stored_hash.substr(start, pos - start));
      start = pos + 1;
    }
    fields.push_back(stored_hash.substr(start));
    if (fields[0] != "pbkdf2_sha256") return false;
    uint64_t iterations = 0;
    const auto [end, ec] =
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), iterations);
    if (ec != std::errc() || end != fields[1].data() + fields[1].size()) return false;
    if (iterations == 0 || iterations > kMaxIterations) return false;
    const auto salt = base64_decode(fields[2]);
    const auto digest = base64_decode(fields[3]);
    if (!salt || !digest || digest->size() != 32) return false;
    const std::string derived =
        pbkdf2_sha256(password, *salt, static_cast<uint32_t>(iterations), 32);
    return constant_time_equals(derived, *digest);
  } catch (...) {
    return false;
  }
}

// The digest of a secret that is drawn and at once forgotten is, to anyone without the secret, 32
// random bytes: drawing them directly gives the same hash, with no password that matches it,
// without spending the derivation's iterations on a secret nobody keeps.
std::string unusable_password_hash() {
  return "pbkdf2_sha256$" + std::to_string(kPasswordIterations) + "$" +
         base64_encode(random_bytes(16)) + "$" + base64_encode(random_bytes(32));
}

}  // namespace tavrin::platform
