#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

namespace tavrin::platform {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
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
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_HEAPLIMIT) {
    throw RegexError("regular expression match exceeded its limits");
  }
  if (rc < 0) throw RegexError("regular expression match failed: " + error_text(rc));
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
      groups.emplace_back(std::string(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
    }
  }
  return groups;
}

std::vector<std::pair<size_t, size_t>> Regex::find_all(std::string_view text) const {
  MatchData match(impl_->code);
  std::vector<std::pair<size_t, size_t>> spans;
  size_t start = 0;
  while (start <= text.size() && run(text, start, match.data) > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    const size_t begin = ovector[0];
    const size_t end = ovector[1];
    spans.emplace_back(begin, end - begin);
    if (end > begin) {
      start = end;
    } else {
      // Step over one whole UTF-8 character after an empty match.
      start = end + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
      }
    }
  }
  return spans;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  // pcre2_substitute does the "$1" and "${1}" expansion; the output buffer grows on demand.
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  MatchData match(impl_->code);
  std::string out(text.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, match.data,
        impl_->context, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.resize(length);
      continue;
    }
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT) {
      throw RegexError("regular expression match exceeded its limits");
    }
    if (rc < 0) throw RegexError("regular expression replacement failed: " + error_text(rc));
    out.resize(length);
    return out;
  }
  throw RegexError("regular expression replacement failed");
}

}  // namespace tavrin::platform
