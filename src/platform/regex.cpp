#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include "platform/text.h"

namespace tavrin::platform {

// `code` accepts any subject: an invalid UTF-8 sequence is a barrier no match crosses. PCRE2
// finds those barriers by checking the subject from the start offset to its end on every call,
// which makes a loop over many matches quadratic; loops therefore split the subject into its
// valid fragments once and match each with `strict` (the same pattern without that mode) and no
// further check.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_code* strict = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(strict);
    pcre2_code_free(code);
  }
};

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Match data freed however the match ends.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw RegexError("out of memory for a regular expression match");
  }
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

// The length of the valid UTF-8 character at `pos` (shortest form, no surrogates, at most
// U+10FFFF), 0 when the bytes there are not one.
size_t utf8_char_length(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

struct Fragment {
  size_t begin;
  size_t end;
};

// The runs of valid UTF-8 between invalid sequences; one (possibly empty) run for valid text.
std::vector<Fragment> valid_fragments(std::string_view text) {
  std::vector<Fragment> fragments;
  size_t begin = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t length = utf8_char_length(text, pos);
    if (length > 0) {
      pos += length;
      continue;
    }
    if (pos > begin) fragments.push_back({begin, pos});
    begin = ++pos;
  }
  if (pos > begin || fragments.empty()) fragments.push_back({begin, pos});
  return fragments;
}

// Match options for a fragment: its inner edges are not line starts or ends.
uint32_t fragment_options(const Fragment& fragment, size_t text_size) {
  uint32_t options = PCRE2_NO_UTF_CHECK;
  if (fragment.begin > 0) options |= PCRE2_NOTBOL;
  if (fragment.end < text_size) options |= PCRE2_NOTEOL;
  return options;
}

void throw_if_failed(int rc, const char* what) {
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    throw RegexError("regular expression match exceeded its limits");
  }
  if (rc < 0) throw RegexError(std::string(what) + error_text(rc));
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : impl_(std::make_unique<Impl>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                              &error, &offset, nullptr);
  if (!impl_->code) {
    throw RegexError("invalid regular expression: " + error_text(error) + " at offset " +
                     std::to_string(offset));
  }
  impl_->strict = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                flags & ~static_cast<uint32_t>(PCRE2_MATCH_INVALID_UTF), &error,
                                &offset, nullptr);
  if (!impl_->strict) throw RegexError("invalid regular expression: " + error_text(error));
  impl_->context = pcre2_match_context_create(nullptr);
  if (!impl_->context) throw RegexError("out of memory for a regular expression");
  pcre2_set_match_limit(impl_->context, options.match_limit);
  pcre2_set_depth_limit(impl_->context, options.depth_limit);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::run(std::string_view text, size_t start, void* match_data) const {
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             start, 0, static_cast<pcre2_match_data*>(match_data), impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  throw_if_failed(rc, "regular expression match failed: ");
  return rc;
}

bool Regex::search(std::string_view text) const {
  MatchData match(impl_->code);
  return run(text, 0, match.data) > 0;
}

std::optional<std::vector<std::optional<std::string>>> Regex::match_groups(
    std::string_view text) const {
  MatchData match(impl_->code);
  if (run(text, 0, match.data) == 0) return std::nullopt;
  uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  std::vector<std::optional<std::string>> groups;
  for (uint32_t i = 0; i <= count; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      groups.emplace_back(std::nullopt);
    } else {
      groups.emplace_back(
          std::string(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
    }
  }
  return groups;
}

std::vector<std::pair<size_t, size_t>> Regex::find_all(std::string_view text) const {
  MatchData match(impl_->strict);
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Fragment& fragment : valid_fragments(text)) {
    const std::string_view part = text.substr(fragment.begin, fragment.end - fragment.begin);
    const uint32_t options = fragment_options(fragment, text.size());
    size_t start = 0;
    while (start <= part.size()) {
      const int rc = pcre2_match(impl_->strict, reinterpret_cast<PCRE2_SPTR>(part.data()),
                                 part.size(), start, options, match.data, impl_->context);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      throw_if_failed(rc, "regular expression match failed: ");
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
      const size_t begin = ovector[0];
      const size_t end = ovector[1];
      spans.emplace_back(fragment.begin + begin, end - begin);
      if (end > begin) {
        start = end;
      } else {
        // Step over one whole UTF-8 character after an empty match.
        start = end + 1;
        while (start < part.size() && (static_cast<unsigned char>(part[start]) & 0xC0) == 0x80) {
          ++start;
        }
      }
    }
  }
  return spans;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement,
                               size_t max_size) const {
  // pcre2_substitute does the "$1" and "${1}" expansion; the output buffer grows on demand. Each
  // valid fragment is replaced on its own; the invalid bytes between them are kept as they are.
  const std::vector<Fragment> fragments = valid_fragments(text);
  MatchData match(impl_->strict);
  std::string result;
  size_t copied = 0;
  for (const Fragment& fragment : fragments) {
    result.append(text, copied, fragment.begin - copied);
    copied = fragment.end;
    const std::string_view part = text.substr(fragment.begin, fragment.end - fragment.begin);
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                             fragment_options(fragment, text.size());
    std::string out(part.size() + replacement.size() + 64, '\0');
    for (int attempt = 0;; ++attempt) {
      PCRE2_SIZE length = out.size();
      const int rc = pcre2_substitute(
          impl_->strict, reinterpret_cast<PCRE2_SPTR>(part.data()), part.size(), 0, options,
          match.data, impl_->context, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
          replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
        // The length asked for includes the closing zero.
        if (length > 0 && result.size() + length - 1 > max_size) {
          throw RegexResultTooLong("the replaced text would be longer than " +
                                   byte_count_text(max_size));
        }
        out.resize(length);
        continue;
      }
      throw_if_failed(rc, "regular expression replacement failed: ");
      out.resize(length);
      break;
    }
    result += out;
    if (result.size() > max_size) {
      throw RegexResultTooLong("the replaced text would be longer than " +
                               byte_count_text(max_size));
    }
  }
  result.append(text, copied, std::string_view::npos);
  if (result.size() > max_size) {
    throw RegexResultTooLong("the replaced text would be longer than " + byte_count_text(max_size));
  }
  return result;
}

}  // namespace tavrin::platform
