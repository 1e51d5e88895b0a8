#include "web/accounts/secret_masking.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "platform/http/http_message.h"
#include "platform/text.h"

namespace tavrin::web {
namespace {

// The words that make a name a credential's, in a member key as a word of its own and in a header
// or query name anywhere: each test below adds its own few to these.
constexpr std::array<std::string_view, 8> kCredentialWords = {
    "token", "password", "passwd", "pwd", "passcode", "passphrase", "secret", "credential"};

// ---- Character classes ------------------------------------------------------------------------

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
// Word characters for word boundaries. Only ASCII counts, so a token glued to a non-ASCII letter
// is still found: masking once too often is harmless, leaking once is not.
bool is_word(char c) { return is_alnum(c) || c == '_'; }
bool is_alnum_underscore(char c) { return is_word(c); }
bool is_alnum_underscore_dash(char c) { return is_word(c) || c == '-'; }
bool is_alnum_dash(char c) { return is_alnum(c) || c == '-'; }
bool is_space(char c) { return platform::is_blank_char(c); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` at `pos` begins with `word` (lower-case ASCII), ignoring letter case.
bool at(std::string_view text, size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// A word boundary lies between a word character and a non-word one (the text's ends count as
// non-word).
bool boundary(std::string_view text, size_t pos) {
  const bool before = pos > 0 && pos <= text.size() && is_word(text[pos - 1]);
  const bool after = pos < text.size() && is_word(text[pos]);
  return before != after;
}

// The length of the run of `accepted` characters starting at `pos`.
template <class Accepted>
size_t run(std::string_view text, size_t pos, Accepted accepted) {
  size_t end = pos;
  while (end < text.size() && accepted(text[end])) ++end;
  return end - pos;
}

// ---- Key-name test ----------------------------------------------------------------------------

// "secretAccessKey" -> "secret_access_key": camelCase words become words (a run of capitals stays
// one word), then everything is lower case.
std::string split_camel_lower(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 8);
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (i > 0 && c >= 'A' && c <= 'Z') {
      const char prev = key[i - 1];
      if ((prev >= 'a' && prev <= 'z') || is_ascii_digit(prev)) out += '_';
    }
    out += lower(c);
  }
  return out;
}

bool is_separator(char c) { return c == ' ' || c == '_' || c == '-'; }

// Whether one of `words` follows at `pos`, possibly after one separator; gives the end.
bool then_word(std::string_view key, size_t pos, std::initializer_list<std::string_view> words) {
  for (const size_t start : {pos, pos + 1}) {
    if (start == pos + 1 && (pos >= key.size() || !is_separator(key[pos]))) continue;
    for (const auto word : words) {
      if (at(key, start, word)) return true;
    }
  }
  return false;
}

bool word_start(std::string_view key, size_t pos) {
  return pos == 0 || !is_ascii_letter(key[pos - 1]);
}

bool key_matches(std::string_view key) {
  for (size_t pos = 0; pos < key.size(); ++pos) {
    if (at(key, pos, "authorization") || at(key, pos, "www-authenticate")) return true;
    if (at(key, pos, "client") && then_word(key, pos + 6, {"secret"})) return true;
    if (at(key, pos, "private") && then_word(key, pos + 7, {"key"})) return true;
    if (at(key, pos, "shared") && then_word(key, pos + 6, {"key"})) return true;
    if (at(key, pos, "sas") && then_word(key, pos + 3, {"token"})) return true;
    if (!word_start(key, pos)) continue;
    if (at(key, pos, "x-api-key")) return true;
    for (const std::string_view prefix :
         {"api", "access", "refresh", "id", "bearer", "auth", "session", "signing"}) {
      if (at(key, pos, prefix) && then_word(key, pos + prefix.size(), {"key", "token", "secret"})) {
        return true;
      }
    }
    const auto word_at = [&](std::string_view word) {
      const size_t end = pos + word.size();
      return at(key, pos, word) && (end == key.size() || !is_ascii_letter(key[end]));
    };
    if (std::any_of(kCredentialWords.begin(), kCredentialWords.end(), word_at)) return true;
    if (word_at("pin") || word_at("credentials")) return true;
  }
  return false;
}

// ---- Value-shape test -------------------------------------------------------------------------

// "-----BEGIN <words> <kind>-----" for private keys and certificates; public keys and certificate
// requests are not secrets.
bool has_secret_pem_block(std::string_view text) {
  for (size_t pos = text.find("-----"); pos != std::string_view::npos;
       pos = text.find("-----", pos + 1)) {
    if (!at(text, pos + 5, "begin")) continue;
    size_t start = pos + 10;
    if (start >= text.size() || text[start] != ' ') continue;
    while (start < text.size() && text[start] == ' ') ++start;
    size_t end = start;
    while (end < text.size() && (is_alnum(text[end]) || text[end] == ' ')) ++end;
    if (!at(text, end, "-----")) continue;
    const std::string label = platform::to_lower(platform::trim(text.substr(start, end - start)));
    for (const std::string_view kind :
         {"private key", "certificate", "rsa key", "openssh private key"}) {
      if (label == kind || (label.size() > kind.size() && label.ends_with(kind) &&
                            label[label.size() - kind.size() - 1] == ' ')) {
        return true;
      }
    }
  }
  return false;
}

// Three base64url segments joined by dots, the first starting with the encoding of `{"`.
bool jwt_at(std::string_view text, size_t pos) {
  if (!boundary(text, pos) || !at(text, pos, "eyj")) return false;
  size_t cursor = pos + 3;
  for (int segment = 0; segment < 3; ++segment) {
    const size_t length = run(text, cursor, is_alnum_underscore_dash);
    if (length < 4) return false;
    cursor += length;
    if (segment < 2) {
      if (cursor >= text.size() || text[cursor] != '.') return false;
      ++cursor;
    }
  }
  return true;
}

// "Bearer abcdefgh": a scheme word, white space and one run of at least 8 characters, the whole
// text.
bool is_authorization_value(std::string_view text) {
  const std::string_view value = platform::trim_view(text);
  for (const std::string_view scheme : {"bearer", "basic", "digest", "token", "apikey"}) {
    if (!at(value, 0, scheme)) continue;
    size_t pos = scheme.size();
    const size_t blanks = run(value, pos, is_space);
    if (blanks == 0) continue;
    pos += blanks;
    const size_t length = run(value, pos, [](char c) { return !is_space(c); });
    if (length >= 8 && pos + length == value.size()) return true;
  }
  return false;
}

using CharTest = bool (*)(char);

struct TokenFormat {
  std::string_view prefix;  // lower case; compared ignoring case
  CharTest accepted;
  size_t length;  // at least this many, or exactly this many when `exact`
  bool exact;
};

constexpr TokenFormat kTokenFormats[] = {
    // Stripe secret, publishable and restricted keys.
    {"sk_live_", is_alnum, 8, false},
    {"sk_test_", is_alnum, 8, false},
    {"pk_live_", is_alnum, 8, false},
    {"pk_test_", is_alnum, 8, false},
    {"rk_live_", is_alnum, 8, false},
    {"rk_test_", is_alnum, 8, false},
    // GitHub classic and fine-grained personal access tokens.
    {"ghp_", is_alnum, 16, false},
    {"gho_", is_alnum, 16, false},
    {"ghu_", is_alnum, 16, false},
    {"ghs_", is_alnum, 16, false},
    {"ghr_", is_alnum, 16, false},
    {"github_pat_", is_alnum_underscore, 20, false},
    // GitLab personal access tokens.
    {"glpat-", is_alnum_underscore_dash, 16, false},
    // Slack.
    {"xoxa-", is_alnum_dash, 10, false},
    {"xoxb-", is_alnum_dash, 10, false},
    {"xoxp-", is_alnum_dash, 10, false},
    {"xoxr-", is_alnum_dash, 10, false},
    {"xoxs-", is_alnum_dash, 10, false},
    // npm.
    {"npm_", is_alnum, 20, false},
    // AWS long-term and temporary access key ids.
    {"akia", is_alnum, 16, true},
    {"asia", is_alnum, 16, true},
    // Google API keys.
    {"aiza", is_alnum_underscore_dash, 35, true},
};

bool token_at(std::string_view text, size_t pos) {
  if (!boundary(text, pos)) return false;
  for (const auto& format : kTokenFormats) {
    if (!at(text, pos, format.prefix)) continue;
    const size_t start = pos + format.prefix.size();
    if (format.exact) {
      size_t length = 0;
      while (length < format.length && start + length < text.size() &&
             format.accepted(text[start + length])) {
        ++length;
      }
      if (length == format.length && boundary(text, start + length)) return true;
    } else if (run(text, start, format.accepted) >= format.length) {
      return true;
    }
  }
  // SendGrid: "SG." and two dot-separated runs of at least 16.
  if (at(text, pos, "sg.")) {
    const size_t first = run(text, pos + 3, is_alnum_underscore_dash);
    const size_t dot = pos + 3 + first;
    if (first >= 16 && dot < text.size() && text[dot] == '.' &&
        run(text, dot + 1, is_alnum_underscore_dash) >= 16) {
      return true;
    }
  }
  return false;
}

// ---- Walks ------------------------------------------------------------------------------------

template <class J>
bool masked(const J& value) {
  return value.is_string() && value.template get_ref<const std::string&>() == MASK;
}

template <class J>
J mask_whole(const J& value) {
  if (value.is_object()) {
    J out = J::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = mask_whole(it.value());
    return out;
  }
  if (value.is_array()) {
    J out = J::array();
    for (const auto& item : value) out.push_back(mask_whole(item));
    return out;
  }
  if (value.is_string()) {
    return value.template get_ref<const std::string&>().empty() ? value : J(MASK);
  }
  if (value.is_null() || value.is_boolean()) return value;
  return J(MASK);
}

// ---- Header names and URL parts ---------------------------------------------------------------

// Names of headers and of URL query parameters that carry credentials: the request credentials
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie) and every name that holds a credential
// word anywhere (Ocp-Apim-Subscription-Key, X-Auth, access_token, api_key, X-Hub-Signature...).
// Wider than the key-name test, since a header or a query parameter exists to be sent: masking
// one too many only hides a value that a save takes back, missing one leaks it.
bool names_credential(std::string_view name) {
  const std::string lowered = platform::to_lower(name);
  const auto holds = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (std::any_of(kCredentialWords.begin(), kCredentialWords.end(), holds)) return true;
  for (const std::string_view word : {"key", "auth", "signature", "cookie"}) {
    if (holds(word)) return true;
  }
  // "pin" only as a word of its own (X-PIN, userPin, pin_code), never inside one (X-Spinner).
  const std::string words = split_camel_lower(name);
  for (size_t pos = words.find("pin"); pos != std::string::npos; pos = words.find("pin", pos + 1)) {
    if (word_start(words, pos) && (pos + 3 == words.size() || !is_ascii_letter(words[pos + 3]))) {
      return true;
    }
  }
  return lowered == "sig";
}

// Names of URL query parameters that carry credentials: the header names above, and the short
// names that only a query gives them: "code" (the key of function-style webhooks) and "pass".
// A JSON member or a header named so is no credential (a coded value's "code").
bool query_names_credential(std::string_view name) {
  const std::string lowered = platform::to_lower(name);
  return names_credential(name) || lowered == "code" || lowered == "pass";
}

// A map under such a key holds header names and their values ("headers", "extraHeaders").
bool holds_headers(std::string_view key) { return platform::to_lower(key).ends_with("headers"); }

// How a map's keys are judged: by the key-name test alone, or as header names as well.
enum class MapKind { plain, headers };

MapKind kind_below(std::string_view key) {
  return holds_headers(key) ? MapKind::headers : MapKind::plain;
}

bool secret_member(std::string_view key, MapKind kind) {
  return is_secret_key(key) || (kind == MapKind::headers && names_credential(key));
}

struct Span {
  size_t begin = 0;
  size_t length = 0;
};

struct QueryParameter {
  std::string name;  // percent-decoded
  Span value;
  bool credential = false;
};

// "scheme://user:password@host/path?name=value&...": the user information, when there is any, and
// every query parameter that has a value part.
struct UrlParts {
  std::optional<Span> user_info;
  std::vector<QueryParameter> query;
};

std::optional<UrlParts> url_parts(std::string_view text) {
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alnum(c) && c != '+' && c != '.' && c != '-') return {};
  }
  UrlParts parts;
  const size_t begin = colon + 3;
  const size_t authority_end = std::min(text.find_first_of("/?#", begin), text.size());
  const size_t at_sign = text.substr(begin, authority_end - begin).rfind('@');
  if (at_sign != std::string_view::npos && at_sign != 0) parts.user_info = Span{begin, at_sign};

  const size_t fragment = std::min(text.find('#', authority_end), text.size());
  const size_t question = text.find('?', authority_end);
  if (question == std::string_view::npos || question > fragment) return parts;
  for (size_t start = question + 1; start <= fragment;) {
    const size_t end = std::min(text.find('&', start), fragment);
    const std::string_view piece = text.substr(start, end - start);
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      QueryParameter parameter;
      // Decoded ("%5F" and "+"), so that an encoded name is judged as sent.
      parameter.name = http::url_decode(piece.substr(0, equals), true);
      parameter.value = Span{start + equals + 1, piece.size() - equals - 1};
      parameter.credential = query_names_credential(parameter.name);
      parts.query.push_back(std::move(parameter));
    }
    start = end + 1;
  }
  return parts;
}

std::string_view span_text(std::string_view text, Span span) {
  return text.substr(span.begin, span.length);
}

// A URL part that is the sentinel, sent as it is or percent-encoded.
bool part_masked(std::string_view text, Span span) {
  const std::string_view part = span_text(text, span);
  return part == MASK ||
         (part.find('%') != std::string_view::npos && http::url_decode(part, true) == MASK);
}

struct Replacement {
  Span span;
  std::string text;
};

std::string replaced(std::string text, std::vector<Replacement> replacements) {
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.span.begin > b.span.begin; });
  for (const auto& replacement : replacements) {
    text.replace(replacement.span.begin, replacement.span.length, replacement.text);
  }
  return text;
}

// The URL with its user information and the values of its credential-named query parameters
// replaced by `MASK`, when it has any of them.
std::optional<std::string> mask_url(const std::string& text) {
  const auto parts = url_parts(text);
  if (!parts) return {};
  std::vector<Replacement> replacements;
  if (parts->user_info && span_text(text, *parts->user_info) != MASK) {
    replacements.push_back({*parts->user_info, std::string(MASK)});
  }
  for (const auto& parameter : parts->query) {
    if (parameter.credential && parameter.value.length > 0 &&
        span_text(text, parameter.value) != MASK) {
      replacements.push_back({parameter.value, std::string(MASK)});
    }
  }
  if (replacements.empty()) return {};
  return replaced(text, std::move(replacements));
}

// A URL that carries the sentinel in its user information or in a query value.
bool url_masked(std::string_view text) {
  const auto parts = url_parts(text);
  if (!parts) return false;
  if (parts->user_info && part_masked(text, *parts->user_info)) return true;
  return std::any_of(
      parts->query.begin(), parts->query.end(),
      [&](const QueryParameter& parameter) { return part_masked(text, parameter.value); });
}

// How many parameters before `index` share its name: the n-th "token" pairs with the n-th.
size_t occurrence(const std::vector<QueryParameter>& query, size_t index) {
  size_t count = 0;
  for (size_t i = 0; i < index; ++i) count += query[i].name == query[index].name ? 1 : 0;
  return count;
}

const QueryParameter* nth_named(const std::vector<QueryParameter>& query, const std::string& name,
                                size_t nth) {
  for (const auto& parameter : query) {
    if (parameter.name != name) continue;
    if (nth == 0) return &parameter;
    --nth;
  }
  return nullptr;
}

// The edited URL with each sentinel part taken back from the stored URL, or none when a sentinel
// has no stored credential it could have come from.
std::optional<std::string> unmask_url(const std::string& incoming, const std::string* stored) {
  const auto parts = url_parts(incoming);
  const auto stored_parts = stored ? url_parts(*stored) : std::nullopt;
  std::vector<Replacement> replacements;
  if (parts->user_info && part_masked(incoming, *parts->user_info)) {
    if (!stored_parts || !stored_parts->user_info ||
        part_masked(*stored, *stored_parts->user_info)) {
      return {};
    }
    replacements.push_back(
        {*parts->user_info, std::string(span_text(*stored, *stored_parts->user_info))});
  }
  for (size_t i = 0; i < parts->query.size(); ++i) {
    const QueryParameter& parameter = parts->query[i];
    if (!part_masked(incoming, parameter.value)) continue;
    const QueryParameter* kept =
        parameter.credential && stored_parts
            ? nth_named(stored_parts->query, parameter.name, occurrence(parts->query, i))
            : nullptr;
    if (!kept || kept->value.length == 0 || part_masked(*stored, kept->value)) return {};
    replacements.push_back({parameter.value, std::string(span_text(*stored, kept->value))});
  }
  return replaced(incoming, std::move(replacements));
}

// Whether `key` of `map` holds a data map: one of `data_maps` names it and the map is of its kind.
template <class J>
bool data_map_member(const J& map, std::string_view key, std::span<const DataMap> data_maps) {
  for (const DataMap& data_map : data_maps) {
    if (data_map.member != key) continue;
    const auto kind = map.find(data_map.kind_key);
    if (kind != map.end() && kind->is_string() &&
        platform::iequals(platform::trim_view(kind->template get_ref<const std::string&>()),
                          data_map.kind)) {
      return true;
    }
  }
  return false;
}

template <class J>
J mask(const J& value, std::span<const DataMap> data_maps, MapKind kind = MapKind::plain) {
  if (value.is_object()) {
    J out = J::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.value().is_object() && data_map_member(value, it.key(), data_maps)) {
        // Message values for keys: only the entries' values are judged.
        J entries = J::object();
        for (auto entry = it.value().begin(); entry != it.value().end(); ++entry) {
          entries[entry.key()] = mask(entry.value(), data_maps);
        }
        out[it.key()] = std::move(entries);
        continue;
      }
      out[it.key()] = secret_member(it.key(), kind)
                          ? mask_whole(it.value())
                          : mask(it.value(), data_maps, kind_below(it.key()));
    }
    return out;
  }
  if (value.is_array()) {
    J out = J::array();
    for (const auto& item : value) out.push_back(mask(item, data_maps));
    return out;
  }
  if (value.is_string()) {
    const auto& text = value.template get_ref<const std::string&>();
    if (looks_like_secret(text)) return J(MASK);
    if (auto masked_url = mask_url(text)) return J(std::move(*masked_url));
  }
  return value;
}

// Where a walk stands: the keys and indexes from the top. The path text (in the form
// destinations[1].destination_config.headers) is built only when it is needed, so a walk stays
// linear in the depth of the value.
class WalkPath {
 public:
  void push(const std::string& key) { steps_.push_back({&key, 0}); }
  void push(size_t index) { steps_.push_back({nullptr, index}); }
  void pop() { steps_.pop_back(); }

  // "value" for the top level itself.
  std::string text() const {
    std::string out;
    for (const auto& step : steps_) {
      if (step.key) {
        if (!out.empty()) out += '.';
        out += *step.key;
      } else {
        out += "[" + std::to_string(step.index) + "]";
      }
    }
    return out.empty() ? "value" : out;
  }

 private:
  struct Step {
    const std::string* key;  // none for a list index
    size_t index;
  };
  std::vector<Step> steps_;
};

template <class J>
void find_masked(const J& value, WalkPath& path, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push(it.key());
      find_masked(it.value(), path, out);
      path.pop();
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      path.push(i);
      find_masked(value[i], path, out);
      path.pop();
    }
  } else if (masked(value) ||
             (value.is_string() && url_masked(value.template get_ref<const std::string&>()))) {
    out.push_back(path.text());
  }
}

// A list element's identity under `key`: its value as text; missing, null or empty is none.
template <class J>
std::string identity(const J& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end() || it->is_null()) return "";
  if (it->is_string()) return it->template get<std::string>();
  return platform::to_json_text(J(*it));
}

template <class J>
class Merger {
 public:
  J merge(const J& incoming, const J* stored, bool forced, MapKind kind = MapKind::plain) {
    if (incoming.is_object()) {
      static const J no_map = J::object();
      const J& stored_map = stored && stored->is_object() ? *stored : no_map;
      J out = J::object();
      for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        const auto found = stored_map.find(it.key());
        const J* counterpart = found != stored_map.end() ? &*found : nullptr;
        path_.push(it.key());
        out[it.key()] = merge(it.value(), counterpart, forced || secret_member(it.key(), kind),
                              kind_below(it.key()));
        path_.pop();
      }
      return out;
    }
    if (incoming.is_array()) {
      static const J no_list = J::array();
      const J& stored_list = stored && stored->is_array() ? *stored : no_list;
      std::vector<bool> taken(stored_list.size(), false);
      J out = J::array();
      for (size_t i = 0; i < incoming.size(); ++i) {
        const J& element = incoming[i];
        const J* partner = nullptr;
        if (element.is_object()) {
          partner = pair_by_identity(element, stored_list, taken);
        } else if (stored_list.size() == incoming.size() && !stored_list[i].is_object()) {
          partner = &stored_list[i];
        }
        path_.push(i);
        out.push_back(merge(element, partner, forced));
        path_.pop();
      }
      return out;
    }
    if (masked(incoming)) {
      if (stored && resolves(*stored, forced)) return *stored;
      unresolved_.push_back(path_.text());
      return incoming;
    }
    if (incoming.is_string() && url_masked(incoming.template get_ref<const std::string&>())) {
      // The edited URL keeps the stored URL's user information and credential query values.
      const std::string* stored_text =
          stored && stored->is_string() ? &stored->template get_ref<const std::string&>() : nullptr;
      if (auto text = unmask_url(incoming.template get_ref<const std::string&>(), stored_text)) {
        return J(std::move(*text));
      }
      unresolved_.push_back(path_.text());
    }
    return incoming;
  }

  std::vector<std::string>& unresolved() { return unresolved_; }

 private:
  // The one stored map with the element's `id`, else (when the element has no id or no stored
  // map carries it) with its `name`. Ties and elements already paired give no partner.
  static const J* pair_by_identity(const J& element, const J& stored_list,
                                   std::vector<bool>& taken) {
    for (const char* key : {"id", "name"}) {
      const std::string wanted = identity(element, key);
      if (wanted.empty()) continue;
      size_t matches = 0;
      size_t found = 0;
      for (size_t j = 0; j < stored_list.size(); ++j) {
        if (stored_list[j].is_object() && identity(stored_list[j], key) == wanted) {
          ++matches;
          found = j;
        }
      }
      if (matches == 0) continue;
      if (matches > 1 || taken[found]) return nullptr;
      taken[found] = true;
      return &stored_list[found];
    }
    return nullptr;
  }

  // Whether masking would have turned the stored value into the sentinel.
  static bool resolves(const J& stored, bool forced) {
    if (forced) {
      if (stored.is_null() || stored.is_boolean()) return false;
      return !(stored.is_string() && stored.template get_ref<const std::string&>().empty());
    }
    return stored.is_string() && looks_like_secret(stored.template get_ref<const std::string&>());
  }

  WalkPath path_;
  std::vector<std::string> unresolved_;
};

template <class J>
J merge_top(const J& incoming, const J& stored) {
  Merger<J> merger;
  J out = merger.merge(incoming, &stored, false);
  if (!merger.unresolved().empty()) throw UnresolvedMaskedValueError(merger.unresolved());
  return out;
}

std::string unresolved_message(const std::vector<std::string>& paths) {
  std::string message = "Redacted placeholder cannot be resolved for: ";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) message += ", ";
    message += paths[i];
  }
  return message;
}

}  // namespace

UnresolvedMaskedValueError::UnresolvedMaskedValueError(std::vector<std::string> paths)
    : std::runtime_error(unresolved_message(paths)), paths_(std::move(paths)) {}

bool is_masked(const OrderedJson& value) { return masked(value); }
bool is_masked(const Json& value) { return masked(value); }

bool looks_like_secret(std::string_view text) {
  if (has_secret_pem_block(text) || is_authorization_value(text)) return true;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (!is_word(text[pos])) continue;
    if (jwt_at(text, pos) || token_at(text, pos)) return true;
  }
  return false;
}

bool looks_like_secret(const OrderedJson& value) {
  return value.is_string() && looks_like_secret(value.get_ref<const std::string&>());
}

bool looks_like_secret(const Json& value) {
  return value.is_string() && looks_like_secret(value.get_ref<const std::string&>());
}

bool is_secret_key(std::string_view key) { return key_matches(split_camel_lower(key)); }

bool is_secret_key(const OrderedJson& key) {
  return key.is_string() && is_secret_key(key.get_ref<const std::string&>());
}

OrderedJson mask_secrets(const OrderedJson& value) { return mask(value, {}); }
Json mask_secrets(const Json& value) { return mask(value, {}); }
OrderedJson mask_secrets(const OrderedJson& value, std::span<const DataMap> data_maps) {
  return mask(value, data_maps);
}

std::vector<std::string> find_masked_values(const OrderedJson& value) {
  std::vector<std::string> out;
  WalkPath path;
  find_masked(value, path, out);
  return out;
}

std::vector<std::string> find_masked_values(const Json& value) {
  std::vector<std::string> out;
  WalkPath path;
  find_masked(value, path, out);
  return out;
}

OrderedJson merge_preserving_masked(const OrderedJson& incoming, const OrderedJson& stored) {
  return merge_top(incoming, stored);
}

Json merge_preserving_masked(const Json& incoming, const Json& stored) {
  return merge_top(incoming, stored);
}

}  // namespace tavrin::web
