// Credentials in configuration returned to clients: masking for answers, and the two directions
// back for saves. The front end reads a configuration with its credentials replaced by `MASK`,
// lets a person edit it and sends the whole object back, sentinels included; a save that updates
// stored data merges it over the stored object so the stored credentials survive, and a save that
// creates data has nothing to merge against and refuses any sentinel it finds.
//
// Masking is one-way and belongs only at the HTTP answer: never mask data that is written back to
// storage or handed to a component that writes it back.
//
// Pure functions over JSON-shaped values; no storage, no key material. Safe from any thread.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::web {

using platform::Json;
using platform::OrderedJson;

inline constexpr std::string_view MASK = "***REDACTED***";

// A merge that met sentinels it could not trace back to a stored credential. `paths` lists each
// of them in the order met (depth first, in the incoming object's key and element order), in the
// form destinations[1].destination_config.headers.Authorization; "value" is the top level itself.
class UnresolvedMaskedValueError : public std::runtime_error {
 public:
  explicit UnresolvedMaskedValueError(std::vector<std::string> paths);
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// The value is text equal to `MASK`.
bool is_masked(const OrderedJson& value);
bool is_masked(const Json& value);
inline bool is_masked(std::string_view text) { return text == MASK; }
inline bool is_masked(const std::string& text) { return text == MASK; }
inline bool is_masked(const char* text) { return std::string_view(text) == MASK; }

// The text has the shape of a credential somewhere in it: a private-key or certificate block, a
// JSON Web Token, a whole HTTP authorization value, or a token in one of the well-known issuers'
// formats. Words that only talk about secrets are not a shape.
bool looks_like_secret(std::string_view text);
inline bool looks_like_secret(const std::string& text) {
  return looks_like_secret(std::string_view(text));
}
inline bool looks_like_secret(const char* text) {
  return looks_like_secret(std::string_view(text));
}
bool looks_like_secret(const OrderedJson& value);  // false for anything but text
bool looks_like_secret(const Json& value);

// The key's name declares a credential (password, passcode, passphrase, pin, apiKey,
// client_secret, Authorization, ...), camelCase words counted as words.
bool is_secret_key(std::string_view key);
inline bool is_secret_key(const std::string& key) { return is_secret_key(std::string_view(key)); }
inline bool is_secret_key(const char* key) { return is_secret_key(std::string_view(key)); }
bool is_secret_key(const OrderedJson& key);  // false for anything but text

// A copy with every credential replaced by `MASK`: everything below a secret-named key (empty
// texts, null and booleans excepted), the values of credential-carrying headers in a map under a
// "...headers" key (Authorization, Proxy-Authorization, Cookie, Set-Cookie and every name holding
// key, token, secret, auth, password, passcode, passphrase or signature, or the word pin), every
// secret-shaped text anywhere, and in every URL its user information and the values of query
// parameters named like such headers or named "code" or "pass"
// ("https://***REDACTED***@host/path?access_token=***REDACTED***&x=1").
OrderedJson mask_secrets(const OrderedJson& value);
Json mask_secrets(const Json& value);

// Where a configuration keeps a data map: in a map whose `kind_key` member is the text `kind`
// (a processing step's "operation", a route step's "type"; compared trimmed, ignoring case), the
// map under `member` pairs values of a message with what they become (a value map's codes, a
// lookup table's inputs). Its keys are message data, never credential names: {"PIN": "PN"} maps
// an identifier type code. Its values and every other member are masked as anywhere else.
struct DataMap {
  std::string_view kind_key;
  std::string_view kind;
  std::string_view member;
};

// `mask_secrets` for a configuration that may hold the given data maps, wherever they sit.
OrderedJson mask_secrets(const OrderedJson& value, std::span<const DataMap> data_maps);

// The path of every value equal to `MASK` or a URL whose user information or a query value is
// `MASK`, depth first; empty when there is none.
std::vector<std::string> find_masked_values(const OrderedJson& value);
std::vector<std::string> find_masked_values(const Json& value);

// The incoming value merged over the stored one: the incoming shape wins (stored keys the client
// left out are dropped), a sentinel takes back the stored value it must have come from, and any
// other value writes through; a URL whose user information or credential query value is the
// sentinel takes back that part of the stored URL (the n-th parameter of a name pairs with the
// stored n-th of that name). List elements that are maps are paired by `id`, else by `name`;
// scalars by position in lists of equal length. Throws UnresolvedMaskedValueError naming every
// sentinel that has no such stored value; never returns a sentinel in place of data.
OrderedJson merge_preserving_masked(const OrderedJson& incoming, const OrderedJson& stored);
Json merge_preserving_masked(const Json& incoming, const Json& stored);

}  // namespace tavrin::web
