// Cryptographic primitives over OpenSSL: the strong random source, URL-safe tokens, base64,
// SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256 and constant-time comparison. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Bytes from the operating system's cryptographically strong source; throws when it fails.
std::string random_bytes(size_t count);
// Bytes from the same source for identifiers that must not repeat but guard nothing, such as the
// control ids of acknowledgements: each thread draws them in blocks, so an identifier costs a copy
// instead of a call into the random source of its own. Never for keys, salts or tokens.
std::string identifier_bytes(size_t count);
// URL-safe base64 text without padding of `count` random bytes (32 bytes give 43 characters).
std::string token_urlsafe(size_t count);
// Lower-case hexadecimal text of `count` random bytes.
std::string token_hex(size_t count);

// A random (version 4) UUID in its lower-case 8-4-4-4-12 form.
std::string random_uuid();

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; none when the text is not valid base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);  // no padding
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view bytes);  // 32 raw bytes
std::string hex_encode(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);  // 32 raw bytes
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                          size_t length);

// Equal length and equal bytes, in time that depends only on the length.
bool constant_time_equals(std::string_view a, std::string_view b);

// Frees what the cryptography library keeps for the calling thread (its random generator's
// state among it). A detached thread calls it last, so that nothing of it is left for the
// library's exit handler to find half-owned by a thread that is still ending.
void release_thread_crypto_state();

}  // namespace tavrin::platform
