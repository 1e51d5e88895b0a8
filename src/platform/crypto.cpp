#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tavrin::platform {
namespace {

// OpenSSL keeps state per thread (its random generators) and frees it in each thread's exit
// hook. MLLP connection threads are detached, so one may still be answering a peer, and drawing
// random bytes, while the process exits: OpenSSL's own clean-up at exit would free the global
// state those hooks still reach. The library is therefore told, before anything else uses it,
// to leave its state to the end of the process.
[[maybe_unused]] const bool kept_until_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the random source failed");
  }
  return out;
}

std::string identifier_bytes(size_t count) {
  // What is left of the thread's last block; each byte is handed out once.
  struct Block {
    unsigned char bytes[4096];
    size_t used = sizeof(bytes);
  };
  thread_local Block block;
  if (count > sizeof(block.bytes)) return random_bytes(count);
  if (sizeof(block.bytes) - block.used < count) {
    if (RAND_bytes(block.bytes, static_cast<int>(sizeof(block.bytes))) != 1) {
      throw std::runtime_error("the random source failed");
    }
    block.used = 0;
  }
  std::string out(reinterpret_cast<const char*>(block.bytes + block.used), count);
  block.used += count;
  return out;
}

std::string token_urlsafe(size_t count) { return base64url_encode(random_bytes(count)); }

std::string token_hex(size_t count) { return hex_encode(random_bytes(count)); }

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // '=' may only stand at the end.
  if (text.find('=') != std::string_view::npos && text.find('=') < text.size() - padding) {
    return std::nullopt;
  }
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64_decode(standard);
}

std::string sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

namespace {

// One HMAC-SHA256 context per thread, re-keyed for each call. The one-shot HMAC() looks the
// algorithm and the digest up, and builds and frees a context, on every call: several times
// the cost of hashing a session cookie, paid on every request that carries one.
class ThreadHmac {
 public:
  ThreadHmac() {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // shared, read-only
    if (hmac == nullptr) return;
    context_ = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (context_ != nullptr && EVP_MAC_CTX_set_params(context_, params) != 1) {
      EVP_MAC_CTX_free(context_);
      context_ = nullptr;
    }
  }
  ~ThreadHmac() { EVP_MAC_CTX_free(context_); }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  bool sign(std::string_view key, std::string_view message, std::string& out) {
    if (context_ == nullptr) return false;
    // A null key would keep the previous call's key, so an empty key is given as an empty text.
    static const unsigned char kNoKey[1] = {0};
    const auto* key_bytes =
        key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    size_t length = 0;
    if (EVP_MAC_init(context_, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        EVP_MAC_final(context_, reinterpret_cast<unsigned char*>(out.data()), &length,
                      out.size()) != 1) {
      return false;
    }
    out.resize(length);
    return true;
  }

 private:
  EVP_MAC_CTX* context_ = nullptr;
};

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  thread_local ThreadHmac hmac;
  std::string out(EVP_MAX_MD_SIZE, '\0');
  if (!hmac.sign(key, message, out)) throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                          size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

void release_thread_crypto_state() { OPENSSL_thread_stop(); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::platform
