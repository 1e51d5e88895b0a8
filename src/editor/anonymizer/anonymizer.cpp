#include "editor/anonymizer/anonymizer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "editor/anonymizer/embedded_pdf_redaction.h"
#include "editor/errors.h"
#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"
#include "platform/crypto.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::editor {

namespace {

// List A: the patient and next-of-kin fields every mode starts with.
constexpr PHIField kListA[] = {
    {"PID-3", "redact_id", "Patient ID"},
    {"PID-5", "redact_name", "Patient Name"},
    {"PID-6", "redact_name", "Mother's Maiden Name"},
    {"PID-7", "redact_date", "Date of Birth"},
    {"PID-8", "redact", "Sex / Gender"},
    {"PID-9", "redact_name", "Patient Alias"},
    {"PID-11", "redact_address", "Patient Address"},
    {"PID-12", "redact", "County Code"},
    {"PID-13", "redact", "Phone Home"},
    {"PID-14", "redact", "Phone Business"},
    {"PID-16", "redact", "Marital Status"},
    {"PID-18", "redact_id", "Patient Account Number"},
    {"PID-19", "redact_id", "SSN Number - Patient"},
    {"PID-20", "redact", "Drivers License"},
    {"PID-23", "redact", "Birth Place"},
    {"PID-24", "redact", "Multiple Birth Indicator"},
    {"PID-25", "redact", "Birth Order"},
    {"PID-33", "redact_date", "Last Update DateTime"},
    {"NK1-2", "redact_name", "NK Name"},
    {"NK1-3", "redact", "NK Relationship"},
    {"NK1-4", "redact_address", "NK Address"},
    {"NK1-5", "redact", "NK Phone"},
    {"NK1-6", "redact", "NK Work Phone"},
    {"NK1-7", "redact", "NK Contact Role"},
    {"NK1-8", "redact_date", "NK Start Date"},
    {"NK1-9", "redact_date", "NK End Date"},
    {"NK1-13", "redact_id", "Organization Name - NK1"},
    {"NK1-26", "redact_name", "Mother's Maiden Name"},
    {"NK1-30", "redact_name", "Contact Person's Name"},
    {"NK1-31", "redact", "NK Maiden Name"},
};

// What "basic" adds to list A.
constexpr PHIField kBasicExtra[] = {
    {"PV1-7", "redact_name", "Attending Doctor"},
    {"GT1-3", "redact_name", "Guarantor Name"},
};

// List B: visit, guarantor and insurance fields of "advanced".
constexpr PHIField kListB[] = {
    {"PV1-7", "redact_name", "Attending Doctor"},
    {"PV1-8", "redact_name", "Referring Doctor"},
    {"PV1-9", "redact_name", "Consulting Doctor"},
    {"PV1-17", "redact_name", "Admitting Doctor"},
    {"PV1-19", "redact_id", "Visit Number / Account No."},
    {"PV1-44", "redact_name", "Admitting Doctor 2"},
    {"PV2-3", "redact", "Admission Type"},
    {"PV2-8", "redact_date", "Expected Admit Date/Time"},
    {"GT1-2", "redact_id", "Guarantor Number"},
    {"GT1-3", "redact_name", "Guarantor Name"},
    {"GT1-4", "redact_address", "Guarantor Address"},
    {"GT1-6", "redact", "Guarantor Phone"},
    {"GT1-7", "redact_date", "Guarantor DOB"},
    {"GT1-8", "redact", "Guarantor Sex"},
    {"GT1-16", "redact", "Guarantor Type"},
    {"GT1-25", "redact", "Guarantor Amount"},
    {"GT1-42", "redact_name", "Mother's Maiden Name"},
    {"IN1-2", "redact_id", "Insurance Plan ID"},
    {"IN1-3", "redact", "Insurance Company ID"},
    {"IN1-4", "redact_name", "Insurance Company Name"},
    {"IN1-5", "redact_address", "Insurance Company Address"},
    {"IN1-6", "redact", "Insurance Phone"},
    {"IN1-7", "redact_id", "Group Number"},
    {"IN1-8", "redact_name", "Group Name"},
    {"IN1-9", "redact_address", "Insured Address"},
    {"IN1-10", "redact", "Insured Sex"},
    {"IN1-11", "redact_date", "Insured DOB"},
    {"IN1-12", "redact", "Insured Employment Status"},
    {"IN1-15", "redact_id", "Insured ID"},
    {"IN1-16", "redact_name", "Name Of Insured"},
    {"IN1-17", "redact", "Insured's Relationship To Patient"},
    {"IN1-20", "redact_id", "Insured Employer ID"},
    {"IN1-36", "redact_date", "Insured Employment Date"},
    {"IN1-47", "redact", "Insured Email"},
    {"IN1-49", "redact", "Insured Country"},
    {"IN1-50", "redact", "Insured Phone Home"},
    {"IN1-52", "redact", "Insured Phone Business"},
    {"IN1-53", "redact_id", "Insured Employer Org"},
};

// List C: the clinical fields of "full". The diagnosis code (DG1-3) names the illness as plainly
// as its description does, so it goes with it.
constexpr PHIField kListC[] = {
    {"DG1-3", "redact", "Diagnosis Code"},
    {"DG1-4", "redact", "Diagnosis Description"},
    {"DG1-5", "redact_date", "Diagnosis Date"},
    {"PR1-3", "redact", "Procedure Code"},
    {"PR1-4", "redact", "Procedure Description"},
    {"PR1-5", "redact_date", "Procedure Date"},
    {"PR1-6", "redact", "Procedure Functional Type"},
    {"OBX-3", "redact", "Observation Identifier"},
    {"OBX-5", "redact", "Observation Value"},
    {"OBX-6", "redact", "Observation Units"},
    {"AL1-2", "redact", "Allergen Code"},
    {"AL1-3", "redact", "Allergen Description"},
    {"AL1-4", "redact", "Allergy Severity"},
};

template <size_t... N>
std::vector<PHIField> concat(const PHIField (&... lists)[N]) {
  std::vector<PHIField> out;
  (out.insert(out.end(), std::begin(lists), std::end(lists)), ...);
  return out;
}

constexpr std::string_view kObservationValuePath = "OBX-5";

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

bool has_ascii_alnum(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_ascii_alnum);
}

// Characters, not bytes: a UTF-8 continuation byte does not start a character.
size_t char_length(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A name piece: an ASCII letter followed by letters, apostrophes, blanks, periods or hyphens.
bool is_name_word(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return is_ascii_alpha(c) || c == '\'' || c == ' ' || c == '.' || c == '-';
  });
}

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

char32_t fold_char(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return 's';
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c | 1;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Pattern text that matches `text` literally: every ASCII character that is not a letter or digit
// is escaped (a backslash before such a character always means the character itself).
std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Word characters as the scan's boundary anchors see them (Unicode letters, digits, underscore).
const platform::Regex& first_is_word() {
  static const platform::Regex regex("(*UCP)\\A\\w");
  return regex;
}
const platform::Regex& last_is_word() {
  static const platform::Regex regex("(*UCP)\\w\\z");
  return regex;
}

// One field of every segment of a name, found by the same line rule as the writer so that what
// is reported and seeded is exactly what gets replaced: the message's kept lines with their
// delimiters, and for each segment of that name its occurrence (from 1), its line and the raw
// text of the field (repetitions, components and escapes untouched; the empty text when the
// segment is shorter).
struct FieldOccurrence {
  int64_t occurrence = 0;
  size_t line = 0;
  std::string value;
};

// The lines look into the table's own text, so a table is built in place and never moved.
struct FieldTable {
  explicit FieldTable(std::string_view content)
      : normalized(hl7::normalize_hl7_text(content)), lines(hl7::split_kept_lines(normalized)) {
    if (!lines.empty()) delimiters = hl7::detect_delimiters(lines.front());
  }
  FieldTable(const FieldTable&) = delete;
  FieldTable& operator=(const FieldTable&) = delete;

  std::string normalized;
  std::vector<std::string_view> lines;
  hl7::HL7Delimiters delimiters;
};

// Every segment's field at the path's segment and field (the rows name no occurrence). MSH-1 is
// the field separator and MSH-n the (n-1)-th part after the segment name.
std::vector<FieldOccurrence> field_occurrences(const FieldTable& table,
                                               const hl7::FieldPathRef& ref) {
  std::vector<FieldOccurrence> out;
  if (!ref.field || *ref.field < 1) return out;
  const size_t field = static_cast<size_t>(*ref.field);
  int64_t seen = 0;
  for (size_t i = 0; i < table.lines.size(); ++i) {
    const std::string_view line = table.lines[i];
    if (line.size() < 3 || line.substr(0, 3) != ref.segment) continue;
    ++seen;
    if (ref.segment == "MSH" && field == 1) {
      out.push_back({seen, i, std::string(1, table.delimiters.field)});
      continue;
    }
    const size_t part = ref.segment == "MSH" ? field - 1 : field;
    const std::vector<std::string_view> parts =
        split_any(line, std::string_view(&table.delimiters.field, 1));
    out.push_back({seen, i, part < parts.size() ? std::string(parts[part]) : std::string()});
  }
  return out;
}

// The line with its field replaced as the writer would (`set_hl7_path` for one segment).
std::string write_field(std::string_view line, const hl7::FieldPathRef& ref, std::string_view value,
                        const hl7::HL7Delimiters& delimiters) {
  const size_t field = static_cast<size_t>(*ref.field);
  const size_t part = ref.segment == "MSH" ? field - 1 : field;
  std::vector<std::string_view> parts = split_any(line, std::string_view(&delimiters.field, 1));
  if (parts.size() < part + 1) parts.resize(part + 1);
  parts[part] = value;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(delimiters.field);
    out.append(parts[i]);
  }
  return out;
}

// The row's path for the first segment of its name, and the same path with the segment's
// occurrence in brackets for every later one.
std::string occurrence_path(std::string_view path, const hl7::FieldPathRef& ref,
                            int64_t occurrence) {
  if (occurrence <= 1) return std::string(path);
  return ref.segment + "[" + std::to_string(occurrence) + "]-" + std::to_string(*ref.field);
}

}  // namespace

const std::vector<PHIField>& PHI_FIELDS(std::string_view mode) {
  static const std::vector<PHIField> basic = concat(kListA, kBasicExtra);
  static const std::vector<PHIField> advanced = concat(kListA, kListB);
  static const std::vector<PHIField> full = concat(kListA, kListB, kListC);
  static const std::vector<PHIField> none;
  if (mode == kModeBasic) return basic;
  if (mode == kModeAdvanced) return advanced;
  if (mode == kModeFull) return full;
  return none;
}

std::string replacement_token(std::string_view strategy) {
  if (strategy == "redact_date") return "REDACTED-DATE";
  if (strategy == "redact_address") return "REDACTED-ADDR";
  // Twelve random hexadecimal digits, upper-cased: the same value in two fields gets two tokens.
  const std::string random = platform::to_upper(platform::token_hex(6));
  if (strategy == "redact_name") return "REDACTED-NAME-" + random;
  if (strategy == "redact_id") return "ID-" + random;
  return "REDACTED-" + random;
}

std::vector<std::string> seed_candidates(std::string_view value, std::string_view strategy) {
  std::vector<std::string> candidates{std::string(value)};
  std::vector<std::string> short_seeds;
  const std::vector<std::string_view> pieces = split_any(value, "|^~&");
  const auto long_piece = [](std::string_view piece) {
    return char_length(piece) >= kSeedMinLength && has_ascii_alnum(piece);
  };

  if (strategy == "redact_id") {
    const std::string first = platform::trim(pieces.front());
    if (long_piece(first)) candidates.push_back(first);
    if (first.size() >= kShortIdMinLength &&
        std::all_of(first.begin(), first.end(), is_ascii_alnum)) {
      short_seeds.push_back(first);
    }
  } else if (strategy == "redact_date" || strategy == "redact_name" ||
             strategy == "redact_address") {
    for (std::string_view piece : pieces) {
      const std::string trimmed = platform::trim(piece);
      if (long_piece(trimmed)) candidates.push_back(trimmed);
    }
  }
  if (strategy == "redact_name") {
    for (std::string_view piece : pieces) {
      const std::string trimmed = platform::trim(piece);
      if (trimmed.size() >= kSeedMinLength && is_name_word(trimmed)) candidates.push_back(trimmed);
    }
    for (std::string_view repetition : split_any(value, "~")) {
      const std::vector<std::string_view> components = split_any(repetition, "^");
      for (size_t i = 0; i < components.size() && i < kNameComponentSlice; ++i) {
        const std::string trimmed = platform::trim(components[i]);
        if ((trimmed.size() == 2 || trimmed.size() == 3) &&
            std::all_of(trimmed.begin(), trimmed.end(), is_ascii_alpha)) {
          short_seeds.push_back(trimmed);
        }
      }
    }
  }

  std::vector<std::string> seeds;
  const auto add = [&seeds](std::string seed) {
    if (std::find(seeds.begin(), seeds.end(), seed) == seeds.end())
      seeds.push_back(std::move(seed));
  };
  for (const std::string& candidate : candidates) {
    // A seed with blanks around it would only ever match where the same blanks stand.
    std::string trimmed = platform::trim(candidate);
    if (long_piece(trimmed)) add(std::move(trimmed));
  }
  for (std::string& seed : short_seeds) add(std::move(seed));
  std::stable_sort(seeds.begin(), seeds.end(), [](const std::string& a, const std::string& b) {
    return char_length(a) > char_length(b);
  });
  return seeds;
}

void ContextSeeds::add(std::string_view seed, std::string_view replacement,
                       std::string_view strategy) {
  std::string key(seed);
  if (index_.count(key)) return;
  index_.emplace(key, entries_.size());
  entries_.push_back({std::move(key), std::string(replacement), std::string(strategy)});
}

const ContextSeeds::Entry* ContextSeeds::find(std::string_view seed) const {
  const auto it = index_.find(std::string(seed));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const platform::Utf8Step step = platform::next_code_point(text.substr(i));
    if (step.code) {
      platform::append_utf8(out, fold_char(*step.code));
      i += step.length;
    } else {
      out.push_back(text[i++]);  // an invalid byte stays as it is
    }
  }
  return out;
}

std::vector<SeedOccurrences> fold_seeds(const ContextSeeds& seeds) {
  std::vector<SeedOccurrences> folded;
  std::unordered_map<std::string, size_t> by_fold;
  for (const ContextSeeds::Entry& entry : seeds.entries()) {
    // A seed with bytes outside UTF-8 can never be matched by the scan (and could not be put
    // into its pattern); its readable pieces are seeds of their own.
    if (entry.seed.empty() || !platform::is_valid_utf8(entry.seed)) continue;
    if (by_fold.emplace(fold_case(entry.seed), folded.size()).second) {
      folded.push_back({entry.seed, entry.replacement, entry.strategy, 0});
    }
  }
  std::stable_sort(folded.begin(), folded.end(),
                   [](const SeedOccurrences& a, const SeedOccurrences& b) {
                     return char_length(a.seed) > char_length(b.seed);
                   });
  return folded;
}

std::string escape_pattern_literal(std::string_view text) { return escape_literal(text); }
bool begins_with_word_char(std::string_view text) { return first_is_word().search(text); }
bool ends_with_word_char(std::string_view text) { return last_is_word().search(text); }

SeedScan apply_seeds(std::string_view text, const ContextSeeds& seeds,
                     const std::vector<TextSpan>& skip) {
  SeedScan scan;
  scan.text = std::string(text);
  if (seeds.empty()) return scan;

  // Seeds equal under case folding share the first form's token.
  std::vector<SeedOccurrences> folded = fold_seeds(seeds);
  if (folded.empty()) return scan;
  std::unordered_map<std::string, size_t> by_fold;
  for (size_t i = 0; i < folded.size(); ++i) by_fold.emplace(fold_case(folded[i].seed), i);

  std::string pattern = "(*UCP)(?:";
  for (size_t k = 0; k < folded.size(); ++k) {
    const std::string& seed = folded[k].seed;
    if (k) pattern += '|';
    if (begins_with_word_char(seed)) pattern += "\\b";
    pattern += escape_literal(seed);
    if (ends_with_word_char(seed)) pattern += "\\b";
  }
  pattern += ')';
  const platform::Regex regex(pattern, platform::RegexOptions{.ignore_case = true});

  // The rare match whose folding differs from the scan's own case rules is attributed by asking
  // the scan's engine which seed it is.
  std::vector<std::optional<platform::Regex>> exact(folded.size());
  const auto seed_of = [&](std::string_view matched) -> std::optional<size_t> {
    if (const auto it = by_fold.find(fold_case(matched)); it != by_fold.end()) return it->second;
    for (size_t index = 0; index < folded.size(); ++index) {
      if (!exact[index]) {
        exact[index].emplace("\\A" + escape_literal(folded[index].seed) + "\\z",
                             platform::RegexOptions{.ignore_case = true});
      }
      if (exact[index]->search(matched)) return index;
    }
    return std::nullopt;
  };

  // One scan finds every match; replaced text is never scanned again. Skipped spans are copied
  // unchanged and cut the text into stretches scanned one after the other.
  std::string out;
  out.reserve(text.size());
  const auto scan_stretch = [&](std::string_view stretch) {
    size_t pos = 0;
    for (const auto& [start, length] : regex.find_all(stretch)) {
      out.append(stretch, pos, start - pos);
      const std::string_view matched = stretch.substr(start, length);
      if (const auto index = seed_of(matched)) {
        out += folded[*index].replacement;
        ++folded[*index].occurrences;
        ++scan.total;
      } else {
        out.append(matched);
      }
      pos = start + length;
    }
    out.append(stretch.substr(pos));
  };
  size_t pos = 0;
  for (const auto& [start, length] : skip) {
    if (start < pos || start > text.size()) continue;
    scan_stretch(text.substr(pos, start - pos));
    out.append(text.substr(start, length));
    pos = std::min(text.size(), start + length);
  }
  scan_stretch(text.substr(pos));
  scan.text = std::move(out);
  for (const SeedOccurrences& seed : folded) {
    if (seed.occurrences > 0) scan.matched.push_back(seed);
  }
  return scan;
}

std::string change_preview(std::string_view value) {
  size_t chars = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (chars == 20) return std::string(value.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(value);
}

OrderedJson AnonymizeResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["raw"] = raw;
  out["mode"] = mode;
  out["fields_redacted"] = fields_redacted;
  out["context_redactions"] = context_redactions;
  out["embedded_document_redactions"] = embedded_document_redactions;
  out["full_context"] = full_context;
  out["changes"] = OrderedJson::array();
  for (const OrderedJson& change : changes) out["changes"].push_back(change);
  return out;
}

std::string invalid_mode_message(std::string_view mode) {
  return "Invalid mode '" + std::string(mode) + "'. Must be one of: basic, advanced, full.";
}

std::vector<std::string> AnonymizerService::modes() {
  return {std::string(kModeBasic), std::string(kModeAdvanced), std::string(kModeFull)};
}

OrderedJson AnonymizerService::mode_description(std::string_view mode) {
  std::string description = "Unknown mode";
  if (mode == kModeBasic) {
    description =
        "Redacts patient name, ID, DOB, address, phone, and SSN from PID and NK1 segments.";
  } else if (mode == kModeAdvanced) {
    description =
        "Redacts all basic fields plus attending/referring/guarantor doctor names, visit numbers, "
        "and insurance/guarantor fields in PV1, PV2, GT1, and IN1.";
  } else if (mode == kModeFull) {
    description =
        "Redacts all advanced fields plus DG1 diagnosis descriptions, PR1 procedure descriptions, "
        "OBX observation values, and AL1 allergy information.";
  }
  OrderedJson out = OrderedJson::object();
  out["mode"] = std::string(mode);
  out["description"] = description;
  out["field_count"] = static_cast<int64_t>(PHI_FIELDS(mode).size());
  return out;
}

AnonymizeResult AnonymizerService::anonymize(std::string_view content, std::string_view mode,
                                             bool full_context) const {
  const std::vector<PHIField>& fields = PHI_FIELDS(mode);
  if (fields.empty()) throw EditorInvalidInput(invalid_mode_message(mode));

  AnonymizeResult result;
  result.mode = std::string(mode);
  result.full_context = full_context;
  std::string working(content);
  ContextSeeds seeds;

  for (const PHIField& field : fields) {
    // Every segment of the row's name is reached; the same value in one row keeps one token, so
    // a patient named twice reads the same in every segment.
    const hl7::FieldPathRef ref = hl7::parse_field_path(field.path);
    std::optional<FieldTable> table;
    std::vector<FieldOccurrence> found;
    // Reading never fails the request: whatever cannot be read counts as an empty value.
    try {
      table.emplace(working);
      found = field_occurrences(*table, ref);
    } catch (const std::exception&) {
      found.clear();
    }
    std::unordered_map<std::string, std::string> tokens;
    std::optional<std::set<size_t>> document_lines;
    std::map<size_t, std::string> written;  // line to its new text
    for (const FieldOccurrence& occurrence : found) {
      const std::string& value = occurrence.value;
      if (platform::trim_view(value).empty()) continue;
      // A document in the observation value stays for the document pass to redact its text, but
      // only one that pass will find: any other value is replaced here, so none escapes both.
      if (mode == kModeFull && field.path == kObservationValuePath &&
          value_contains_pdf_payload(value)) {
        if (!document_lines) {
          std::string kept;
          for (size_t i = 0; i < table->lines.size(); ++i) {
            if (i) kept.push_back('\r');
            kept.append(table->lines[i]);
          }
          document_lines = observation_document_lines(kept);
        }
        if (document_lines->count(occurrence.line)) continue;
      }
      auto [slot, fresh] = tokens.try_emplace(value);
      if (fresh) slot->second = replacement_token(field.strategy);
      const std::string& token = slot->second;
      const std::string path = occurrence_path(field.path, ref, occurrence.occurrence);
      written[occurrence.line] =
          write_field(table->lines[occurrence.line], ref, token, table->delimiters);
      for (const std::string& seed : seed_candidates(value, field.strategy)) {
        seeds.add(seed, token, field.strategy);
      }
      OrderedJson change = OrderedJson::object();
      change["path"] = path;
      change["strategy"] = std::string(field.strategy);
      change["label"] = std::string(field.label);
      change["redacted"] = change_preview(value);
      change["replacement"] = token;
      result.changes.push_back(std::move(change));
      ++result.fields_redacted;
    }
    if (written.empty()) continue;
    std::string next;
    next.reserve(table->normalized.size() + written.size() * 32);
    for (size_t i = 0; i < table->lines.size(); ++i) {
      if (i) next.push_back('\r');
      const auto it = written.find(i);
      if (it == written.end()) {
        next.append(table->lines[i]);
      } else {
        next += it->second;
      }
    }
    working = std::move(next);
  }

  if (full_context && !seeds.empty()) {
    // Embedded payloads are left to the document pass: a seed bounded by "+", "/" or "|" could
    // otherwise match inside base64 and break the document.
    SeedScan scan = apply_seeds(working, seeds, embedded_payload_spans(working));
    working = std::move(scan.text);
    result.context_redactions = scan.total;
    for (const SeedOccurrences& seed : scan.matched) {
      OrderedJson change = OrderedJson::object();
      change["path"] = "FULL-CONTEXT";
      change["strategy"] = seed.strategy;
      change["label"] = "Full-context match";
      change["redacted"] = change_preview(seed.seed);
      change["replacement"] = seed.replacement;
      change["occurrences"] = seed.occurrences;
      result.changes.push_back(std::move(change));
    }
  }

  if (!seeds.empty()) {
    EmbeddedPdfRedaction documents =
        redact_embedded_pdfs(working, seeds, config_.get(), pdf_limits_);
    working = std::move(documents.text);
    result.embedded_document_redactions = documents.occurrences;
    for (OrderedJson& change : documents.changes) result.changes.push_back(std::move(change));
  }

  result.raw = result.fields_redacted == 0 ? std::string(content) : std::move(working);
  return result;
}

}  // namespace tavrin::editor
