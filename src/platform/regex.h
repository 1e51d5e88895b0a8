// The one wrapper for regular expressions that users write (channel filters and rules,
// transformer steps, processing conditions, the expression function `regex_match`): PCRE2, Perl
// syntax, matching anywhere unless the pattern anchors itself, and bounded work per match so
// that a hostile pattern cannot hang a thread. A compiled Regex is immutable and may be shared
// between threads; each match uses its own match data.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::platform {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A replacement whose result would be longer than the caller allows.
class RegexResultTooLong : public RegexError {
 public:
  using RegexError::RegexError;
};

struct RegexOptions {
  bool ignore_case = false;
  bool multiline = false;
  bool dot_all = false;
  // Backtracking steps and nesting depth one match may use before it is abandoned.
  uint32_t match_limit = 1'000'000;
  uint32_t depth_limit = 10'000;
};

class Regex {
 public:
  // Throws RegexError "invalid regular expression: <reason> at offset <n>".
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in `text`. Throws RegexError when the match exceeds its
  // limits (the caller decides whether that counts as no match or as a failure).
  bool search(std::string_view text) const;
  // The first match and its groups (group 0 is the whole match; an unset group is none).
  std::optional<std::vector<std::optional<std::string>>> match_groups(std::string_view text) const;
  // The spans (offset, length) of every non-overlapping match, left to right; an empty match
  // moves the scan on by one character.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;
  // Every non-overlapping match replaced by `replacement`, which may name groups as $1 or ${1}.
  // Throws RegexResultTooLong, before building it, when the result would be longer than
  // `max_size` bytes.
  std::string replace_all(std::string_view text, std::string_view replacement,
                          size_t max_size = std::string::npos) const;

 private:
  struct Impl;
  // One match from `start` into `match_data` (a pcre2_match_data): its result count, 0 for none.
  int run(std::string_view text, size_t start, void* match_data) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::platform
