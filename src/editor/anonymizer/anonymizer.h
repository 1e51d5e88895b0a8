// The anonymiser: replaces the fields of a message that identify a person with tokens, in one of
// three modes of increasing reach ("basic", "advanced", "full"), optionally replaces every other
// occurrence of the removed values anywhere in the message (the full-context pass), and hands the
// removed values on to the pass over PDF documents carried by the message. It works per call,
// stores nothing and writes no audit row.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::editor {

using platform::OrderedJson;

// One row of a mode's table: the field, its replacement rule and the name shown in the changes.
struct PHIField {
  std::string_view path;
  std::string_view strategy;
  std::string_view label;
};

inline constexpr std::string_view kModeBasic = "basic";
inline constexpr std::string_view kModeAdvanced = "advanced";
inline constexpr std::string_view kModeFull = "full";

// `PHI_FIELDS`: the rows of a mode in processing order; empty for a mode that is not one of the
// three.
const std::vector<PHIField>& PHI_FIELDS(std::string_view mode);

// Seed constants: pieces count from 4 characters; short name seeds are 2 or 3 ASCII letters from
// the first 3 components of each repetition; short identifier seeds have at least 3 ASCII letters
// or digits.
inline constexpr size_t kSeedMinLength = 4;
inline constexpr size_t kNameComponentSlice = 3;
inline constexpr size_t kShortIdMinLength = 3;

// The replacement for a value under a strategy; an unknown strategy counts as "redact". The
// random part is drawn anew on every call and never derived from the value.
std::string replacement_token(std::string_view strategy);

// The seeds of one replaced value, longest first (`_seed_candidates`).
std::vector<std::string> seed_candidates(std::string_view value, std::string_view strategy);

// The removed values to look for elsewhere: seed text to the token and strategy of the first
// field that produced it, in the order they were first added.
class ContextSeeds {
 public:
  struct Entry {
    std::string seed;
    std::string replacement;
    std::string strategy;
  };

  // Keeps an existing seed's pair (first field wins).
  void add(std::string_view seed, std::string_view replacement, std::string_view strategy);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view seed) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// The case folding that decides which seeds count as one: simple Unicode lower-casing of the
// Latin, Greek and Cyrillic letters (other characters stay as they are).
std::string fold_case(std::string_view text);

// One folded seed with what a scan found of it.
struct SeedOccurrences {
  std::string seed;  // the form inserted first
  std::string replacement;
  std::string strategy;
  int64_t occurrences = 0;
};

// The seeds that count as one under case folding collapse to the form added first, which keeps
// its token and strategy; longest first (equal lengths keep their order). Seeds with bytes
// outside UTF-8 are left out: no scan could match them.
std::vector<SeedOccurrences> fold_seeds(const ContextSeeds& seeds);

// Pattern text matching `text` literally, and whether its first or last character is a word
// character (letter, digit or underscore) that takes a boundary anchor.
std::string escape_pattern_literal(std::string_view text);
bool begins_with_word_char(std::string_view text);
bool ends_with_word_char(std::string_view text);

// A span (offset, length) of a text.
using TextSpan = std::pair<size_t, size_t>;

struct SeedScan {
  std::string text;                      // the text with every match replaced
  std::vector<SeedOccurrences> matched;  // folded seeds that matched, longest first
  int64_t total = 0;
};

// The seed matching (`_seed_pattern` with `_apply_seeds`): one case-insensitive, left-to-right
// scan of the text for all seeds at once, longest seed first at each position, word-boundary
// anchors on the sides of a seed that are letters, digits or underscores, each match replaced by
// the token of its folded seed. Replaced text is never scanned again. The `skip` spans (sorted,
// not overlapping) are left out of the scan and kept as they are: each stretch between them is
// scanned on its own, so no match reaches into a skipped span.
SeedScan apply_seeds(std::string_view text, const ContextSeeds& seeds,
                     const std::vector<TextSpan>& skip = {});

// The first 20 characters of a value, followed by "..." when it was longer.
std::string change_preview(std::string_view value);

struct AnonymizeResult {
  std::string raw;
  std::string mode;
  int64_t fields_redacted = 0;
  int64_t context_redactions = 0;
  int64_t embedded_document_redactions = 0;
  bool full_context = false;
  std::vector<OrderedJson> changes;

  // raw, mode, fields_redacted, context_redactions, embedded_document_redactions, full_context,
  // changes.
  OrderedJson to_json() const;
};

// What the pass over embedded PDF documents may spend on one document. A document past any of
// these is not redacted: the anonymisation is refused with a message naming the bound, never
// answered with a document that may still hold patient text.
struct PdfRedactionLimits {
  size_t stream_bytes = size_t{64} << 20;     // decoded bytes of one stream
  size_t document_bytes = size_t{256} << 20;  // decoded bytes of all streams read in a document
  std::chrono::milliseconds time{std::chrono::seconds(60)};  // reading and redacting a document
  size_t held_tokens =
      size_t{4} << 20;  // text operands of a run and operands awaiting their operator
  size_t depth = 100;   // levels of the page tree, of nested forms and of form fields' parents
};

// The message for a mode that is not one of the three.
std::string invalid_mode_message(std::string_view mode);

class AnonymizerService {
 public:
  // The configuration is handed on to the pass over embedded documents.
  explicit AnonymizerService(std::shared_ptr<const platform::Config> config = nullptr,
                             PdfRedactionLimits pdf_limits = {})
      : config_(std::move(config)), pdf_limits_(pdf_limits) {}

  // Throws EditorInvalidInput for a mode other than the three (compared exactly).
  AnonymizeResult anonymize(std::string_view content, std::string_view mode = kModeBasic,
                            bool full_context = false) const;
  static std::vector<std::string> modes();
  // {mode, description, field_count}; "Unknown mode" and 0 for any other mode.
  static OrderedJson mode_description(std::string_view mode);

 private:
  std::shared_ptr<const platform::Config> config_;
  PdfRedactionLimits pdf_limits_;
};

}  // namespace tavrin::editor
