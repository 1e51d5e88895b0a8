#include "hl7/codec/validation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <unordered_map>

#include "hl7/codec/charset.h"
#include "hl7/codec/message_version.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/segment_name_key.h"
#include "hl7/codec/validation_fields.h"
#include "hl7/definitions/catalog.h"
#include "hl7/definitions/hl7_defs.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/thread_local_cache.h"

namespace tavrin::hl7 {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

// Year, then month, day, hour, minute and second as two digits each, each only after the one
// before it; after the seconds a fraction of one to four digits; then an optional offset.
bool matches_timestamp(std::string_view v) {
  size_t digits = leading_digits(v);
  if (digits < 4 || digits > 14 || digits % 2 != 0) return false;
  size_t pos = digits;
  if (digits == 14 && pos < v.size() && v[pos] == '.') {
    size_t frac = leading_digits(v.substr(pos + 1));
    if (frac < 1 || frac > 4) return false;
    pos += 1 + frac;
  }
  if (pos == v.size()) return true;
  if (v[pos] != '+' && v[pos] != '-') return false;
  std::string_view offset = v.substr(pos + 1);
  return offset.size() == 4 && all_digits(offset);
}

bool matches_number(std::string_view v, bool fraction_allowed) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  size_t digits = leading_digits(v);
  if (digits == 0) return false;
  if (digits == v.size()) return true;
  if (!fraction_allowed || v[digits] != '.') return false;
  return all_digits(v.substr(digits + 1));
}

// Characters, not bytes: a UTF-8 sequence counts once.
int64_t character_length(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The data types whose values have a form to check, each with its own test.
enum class ValuePattern { none, date, timestamp, number, sequence };

ValuePattern pattern_of(std::string_view datatype) {
  if (datatype == "DT") return ValuePattern::date;
  if (datatype == "DTM" || datatype == "TS") return ValuePattern::timestamp;
  if (datatype == "NM") return ValuePattern::number;
  if (datatype == "SI") return ValuePattern::sequence;
  return ValuePattern::none;
}

bool matches_pattern(ValuePattern pattern, std::string_view value) {
  switch (pattern) {
    case ValuePattern::date:
      return (value.size() == 4 || value.size() == 6 || value.size() == 8) && all_digits(value);
    case ValuePattern::timestamp:
      return matches_timestamp(value);
    case ValuePattern::number:
      return matches_number(value, true);
    case ValuePattern::sequence:
      return matches_number(value, false);
    case ValuePattern::none:
      break;
  }
  return true;
}

// A finding's text in one allocation: findings are made for most messages, several at a time.
std::string joined(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

// A whole number as text without an allocation; the view lives as long as the buffer.
std::string_view number_text(int64_t number, std::array<char, 24>& buffer) {
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  (void)ec;  // 24 characters hold every 64-bit number
  return std::string_view(buffer.data(), static_cast<size_t>(end - buffer.data()));
}

std::string field_path_text(std::string_view segment, int64_t field) {
  std::array<char, 24> buffer;
  return joined({segment, "-", number_text(field, buffer)});
}

std::string repetition_path_text(std::string_view segment, int64_t field, size_t r) {
  std::array<char, 24> field_buffer;
  std::array<char, 24> r_buffer;
  if (r < 2) return joined({segment, "-", number_text(field, field_buffer)});
  return joined({segment, "-", number_text(field, field_buffer), "[",
                 number_text(static_cast<int64_t>(r), r_buffer), "]"});
}

// Where findings go. A hostile message can make one finding per two bytes (a field of 64 MB of
// repetition characters makes 64 million), so at most kMaxValidationFindings are kept, in order;
// past that only the first error is still kept when none was, so that "has an error" stays true
// for callers that reject on errors.
class FindingSink {
 public:
  explicit FindingSink(std::vector<ValidationIssue>& out) : out_(out) {}
  bool wants(bool error) const {
    return out_.size() < kMaxValidationFindings || (error && !has_error_);
  }
  // A new finding at the end of the list with its severity (also its type), code and message,
  // for the caller to fill in the rest where it lies; null when it is not kept. The pointer is
  // good until the next call.
  ValidationIssue* add(std::string_view severity, std::string_view code, std::string message) {
    const bool error = severity == "error";
    if (!wants(error)) return nullptr;
    // Room for the findings of a usual message at once, taken only when there is one.
    if (out_.empty()) out_.reserve(8);
    has_error_ = has_error_ || error;
    ValidationIssue& issue = out_.emplace_back();
    issue.severity = severity;
    issue.type = severity;
    issue.message = std::move(message);
    issue.code = code;
    return &issue;
  }

 private:
  std::vector<ValidationIssue>& out_;
  bool has_error_ = false;
};

// How many components a value of a data type (looked up upper-cased) may have in a version: the
// number of its component labels, or more where the version's standard gives it more (XPN-7, the
// name type, is in most real names). 0 when the type has no component list.
size_t component_count_of(std::string_view datatype, std::string_view version) {
  char upper[16];
  if (datatype.empty() || datatype.size() > sizeof upper) return 0;
  for (size_t i = 0; i < datatype.size(); ++i) {
    char c = datatype[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view code(upper, datatype.size());
  const std::vector<std::string_view>* labels = datatype_components(code);
  if (!labels) return 0;
  return std::max(labels->size(), defs::datatype_component_count(code, version));
}

// Where `c` is in `text` from `from` on, or npos. Most values are a few bytes: a loop over the
// first ones costs less than a library call, and memchr takes over for long values (documents).
size_t find_char(std::string_view text, char c, size_t from = 0) {
  const size_t size = text.size();
  const size_t short_end = std::min(size, from + 32);
  for (size_t i = from; i < short_end; ++i) {
    if (text[i] == c) return i;
  }
  if (short_end >= size) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + short_end, c, size - short_end);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

// Whether a text cut at `separator` has more than `limit` pieces, given the first separator at
// `first_cut`: counting stops at the first separator past the limit, so a long value is read
// once at most.
bool more_pieces_than(std::string_view text, char separator, size_t first_cut, size_t limit) {
  size_t pieces = 2;  // the cut at first_cut makes two
  size_t cut = first_cut;
  while (pieces <= limit) {
    cut = find_char(text, separator, cut + 1);
    if (cut == std::string_view::npos) return false;
    ++pieces;
  }
  return true;
}

// Calls visit(repetition, number) for each repetition of a non-empty value, given where its
// first repetition character is (npos: none, the value is one repetition).
template <class Visit>
void for_each_repetition(std::string_view value, char separator, size_t first_cut, Visit&& visit) {
  size_t number = 1;
  size_t begin = 0;
  size_t cut = first_cut;
  while (cut != std::string_view::npos) {
    visit(value.substr(begin, cut - begin), number++);
    begin = cut + 1;
    cut = find_char(value, separator, begin);
  }
  visit(value.substr(begin), number);
}

// Whether two repetition characters follow each other, from the first one on.
bool has_doubled(std::string_view value, char c, size_t first_cut) {
  for (size_t cut = first_cut; cut != std::string_view::npos; cut = find_char(value, c, cut + 1)) {
    if (cut + 1 < value.size() && value[cut + 1] == c) return true;
  }
  return false;
}

// What validation reads of one field definition, taken from it once: the definitions are large
// records spread over memory, and a message reads most of them.
struct FieldRule {
  const FieldDefinition* definition = nullptr;  // null: the placeholder (nothing to check)
  ValuePattern pattern = ValuePattern::none;
  bool has_allowed = false;  // a value that is not blank once trimmed is listed
  // The listed values trimmed, blank ones left out (views into the definition), and whether a
  // blank one is listed: the list is compared with most values of a message, trimmed once here.
  std::vector<std::string_view> allowed;
  bool blank_allowed = false;
  int64_t maxlen = 0;  // 0: no limit
  // How many components the data type has in the catalog's version; 0 when it has no component
  // list (nothing is checked).
  size_t components = 0;
};

struct RequiredRule {
  std::string_view number_text;  // the key as the definition writes it
  int64_t number = 0;
  bool numeric = false;   // the key is a whole number above 0
  std::string_view name;  // the definition's name, else "Field"
};

// One segment definition's rules: its fields by number (slot 0 unused) and its required fields
// in definition order.
struct SegmentRules {
  std::vector<FieldRule> fields;
  std::vector<RequiredRule> required;
};

FieldRule rule_of(const FieldDefinition* def, std::string_view version);

SegmentRules rules_of(const SegmentDefinition& def, std::string_view version) {
  SegmentRules rules;
  size_t highest = 0;
  for (const SegmentDefinition::Entry& entry : def.fields()) {
    int64_t number = 0;
    const std::string& text = entry.number;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    const bool numeric = ec == std::errc() && ptr == text.data() + text.size() && number > 0;
    if (numeric) highest = std::max(highest, static_cast<size_t>(number));
    if (!entry.definition.required) continue;
    const std::string_view name =
        entry.definition.name.empty() ? std::string_view("Field") : entry.definition.name;
    rules.required.push_back({text, number, numeric, name});
  }
  rules.fields.resize(highest + 1);
  for (size_t p = 1; p <= highest; ++p)
    rules.fields[p] = rule_of(def.field(static_cast<int>(p)), version);
  return rules;
}

// The rules of the segment definitions of one catalog, built as each definition is first met.
struct CatalogRules {
  // The version whose component counts apply: a custom profile's base version.
  std::string version;
  std::unordered_map<const SegmentDefinition*, SegmentRules> segments;
  // What the catalog says of the last message type looked up in it: most messages come with the
  // type of the one before, and the answers depend on the catalog alone.
  bool has_type = false;
  std::string type;
  bool type_known = false;
  const MessageStructure* type_structure = nullptr;

  const SegmentRules& of(const SegmentDefinition& def) {
    auto it = segments.find(&def);
    if (it == segments.end()) it = segments.emplace(&def, rules_of(def, version)).first;
    return it->second;
  }

  // The rules of the catalog's MSH, looked up once: every message asks for them.
  const SegmentRules* header(const DefinitionCatalog& catalog) {
    if (!header_known) {
      const SegmentDefinition* msh = catalog.segment("MSH");
      header_rules = msh ? &of(*msh) : nullptr;
      header_known = true;
    }
    return header_rules;
  }
  bool header_known = false;
  const SegmentRules* header_rules = nullptr;  // stays valid: entries are never erased
};

// Each thread keeps the rules of the last few catalogs it validated with: no lock on the way,
// and a catalog is read-only once handed out. The catalog is known by its owner, so no other
// catalog can be mistaken for it, and the views into it are read only while the caller holds it.
// `keep` is not given up for a new catalog.
CatalogRules& rules_for(const CatalogPtr& catalog, const CatalogRules* keep = nullptr) {
  constexpr size_t kCatalogsKept = 4;
  thread_local platform::ThreadLocalCache<platform::OwnerKey<const DefinitionCatalog>, CatalogRules,
                                          kCatalogsKept>
      kept;
  if (CatalogRules* rules = kept.find(catalog)) return *rules;
  CatalogRules rules;
  rules.version = catalog->base_version ? *catalog->base_version : catalog->version;
  return kept.put(catalog, std::move(rules), 0, keep);
}

// Whether a value's first component is one the rule lists (a blank one: whether blank is listed).
bool is_listed(const FieldRule& rule, std::string_view first) {
  return first.empty()
             ? rule.blank_allowed
             : std::find(rule.allowed.begin(), rule.allowed.end(), first) != rule.allowed.end();
}

// Whether a non-empty field surely makes no finding, from what the parse counted and the rule
// alone: one repetition, within the length, no component past the data type's list, and a first
// component of the right form and listed. Most fields of a message are such; the others go the
// whole way through validate_field, which makes the findings. The tests are those of
// validate_field for a value without a repetition character, in short.
bool surely_clean(std::string_view value, FieldMarks marks, const FieldRule& rule, char component) {
  if (marks.repetitions != 0) return false;
  if (!rule.definition) return true;
  if (rule.maxlen > 0 && static_cast<int64_t>(value.size()) > rule.maxlen) return false;
  if (marks.components != 0 && rule.components != 0 && marks.components + 1 > rule.components) {
    return false;
  }
  if (rule.pattern == ValuePattern::none && !rule.has_allowed) return true;
  const std::string_view first =
      marks.components == 0 ? value : value.substr(0, find_char(value, component));
  if (rule.pattern != ValuePattern::none && !matches_pattern(rule.pattern, first)) return false;
  return !rule.has_allowed || is_listed(rule, first);
}

// Paths and texts are built only for the findings made: a clean field costs no allocation, and
// each repetition is read once for its repetition and component characters (the components
// past the first only when the data type's list could be exceeded).
// `value` is the non-empty field at `position`, `rule` what its definition as the message was
// read asks, and `single` set for MSH-1 and MSH-2, one value at every level whatever they hold.
// The field's record is made only for a finding, for its column.
void validate_field(const ParsedSegment& segment, size_t position, std::string_view value,
                    const FieldRule& rule, bool single, const HL7Delimiters& d, FindingSink& out) {
  const FieldDefinition* def = rule.definition;
  const std::string_view name = segment.name();
  const int64_t pos = static_cast<int64_t>(position);

  auto located = [&](std::string_view severity, std::string_view code, std::string message,
                     std::string path, std::optional<int64_t> repetition) {
    ValidationIssue* i = out.add(severity, code, std::move(message));
    if (!i) return i;
    i->path = std::move(path);
    i->segment = name;
    i->field = pos;
    i->repetition = repetition;
    i->line = static_cast<int64_t>(segment.index());
    i->column = segment.field(position)->column_range().start + 1;
    return i;
  };
  auto base = [&] { return field_path_text(name, pos); };

  // What the parse counted spares reading a long value again: no repetition character, no
  // search for one; one repetition, its components known without counting them.
  const FieldMarks marks = segment.field_marks(position);
  const size_t first_repetition_cut =
      marks.repetitions == 0 ? std::string_view::npos : find_char(value, d.repetition);
  if (first_repetition_cut != std::string_view::npos) {
    if (has_doubled(value, d.repetition, first_repetition_cut)) {
      located("warning", validation_code::EMPTY_REPETITION,
              joined({"Empty repetition detected in ", base(), "."}), base(), std::nullopt);
    }
    if (!single) {
      for_each_repetition(
          value, d.repetition, first_repetition_cut, [&](std::string_view rep, size_t r) {
            if (!rep.empty() || !out.wants(false)) return;
            located("warning", validation_code::EMPTY_REPETITION,
                    joined({"Repetition ", std::to_string(r), " in ", base(), " is empty."}),
                    repetition_path_text(name, pos, r), static_cast<int64_t>(r));
          });
    }
  }
  if (!def) return;  // the placeholder: type ST, no length, no values

  const std::string_view datatype = def->type;
  const ValuePattern pattern = rule.pattern;
  const bool has_allowed = rule.has_allowed;
  const int64_t maxlen = rule.maxlen;
  // Every data type with a component list has at least one label, so only values with two or
  // more components can exceed it.
  const size_t component_count = rule.components;

  auto check = [&](std::string_view rep, size_t r) {
    if (rep.empty()) return;  // one empty component: nothing to check
    const int64_t rnum = static_cast<int64_t>(r);
    auto rpath = [&] { return repetition_path_text(name, pos, r); };
    if (maxlen > 0 && static_cast<int64_t>(rep.size()) > maxlen) {
      int64_t length = character_length(rep);
      if (length > maxlen && out.wants(false)) {
        located("warning", validation_code::FIELD_LENGTH,
                joined({rpath(), " length ", std::to_string(length), " exceeds max length ",
                        std::to_string(maxlen), "."}),
                rpath(), rnum);
      }
    }
    const bool whole_value = first_repetition_cut == std::string_view::npos;
    const size_t component_cut = single || (whole_value && marks.components == 0)
                                     ? std::string_view::npos
                                     : find_char(rep, d.component);
    const std::string_view first =
        component_cut == std::string_view::npos ? rep : rep.substr(0, component_cut);
    if (pattern != ValuePattern::none && out.wants(true) && !matches_pattern(pattern, first)) {
      located("error", validation_code::DATATYPE,
              joined({"Value does not conform to ", datatype, "."}), rpath(), rnum);
    }
    if (has_allowed && out.wants(true)) {
      const auto& values = def->allowed_values;
      if (!is_listed(rule, first)) {
        // The list in the text is sorted, without blanks or repeats.
        std::set<std::string> listed;
        for (const std::string& v : values) {
          std::string_view trimmed = platform::trim_view(v);
          if (!trimmed.empty()) listed.emplace(trimmed);
        }
        std::string joined;
        for (const std::string& v : listed) {
          if (!joined.empty()) joined += ", ";
          joined += v;
        }
        located("error", validation_code::ALLOWED_VALUES, "Value must be one of: " + joined + ".",
                rpath(), rnum);
      }
    }
    if (component_cut == std::string_view::npos) return;
    if (component_count != 0 && out.wants(false) &&
        (whole_value ? marks.components + 1 > component_count
                     : more_pieces_than(rep, d.component, component_cut, component_count))) {
      const int64_t extra = static_cast<int64_t>(component_count) + 1;
      ValidationIssue* i =
          located("warning", validation_code::EXTRA_COMPONENT,
                  joined({"Unexpected extra component for ", base(), " (", datatype, ")."}),
                  joined({rpath(), ".", std::to_string(extra)}), rnum);
      if (i) i->component = extra;
    }
  };
  if (single) {
    check(value, 1);
  } else {
    for_each_repetition(value, d.repetition, first_repetition_cut, check);
  }
}

FieldRule rule_of(const FieldDefinition* def, std::string_view version) {
  FieldRule rule;
  if (!def) return rule;
  rule.definition = def;
  rule.pattern = pattern_of(def->type);
  for (const std::string& v : def->allowed_values) {
    const std::string_view trimmed = platform::trim_view(v);
    if (trimmed.empty()) {
      rule.blank_allowed = true;
    } else {
      rule.has_allowed = true;
      rule.allowed.push_back(trimmed);
    }
  }
  rule.maxlen = def->maxlen ? *def->maxlen : 0;
  rule.components = component_count_of(def->type, version);
  return rule;
}

}  // namespace

// Asked for every field that has a value: compared character by character, no library call.
bool has_datatype_pattern(std::string_view datatype) {
  if (datatype.size() == 2) {
    const char a = datatype[0];
    const char b = datatype[1];
    return (a == 'D' && b == 'T') || (a == 'T' && b == 'S') || (a == 'N' && b == 'M') ||
           (a == 'S' && b == 'I');
  }
  return datatype.size() == 3 && datatype[0] == 'D' && datatype[1] == 'T' && datatype[2] == 'M';
}

bool matches_datatype_pattern(std::string_view datatype, std::string_view value) {
  return matches_pattern(pattern_of(datatype), value);
}

OrderedJson ValidationFinding::to_json() const {
  return OrderedJson{{"severity", severity}, {"message", message}, {"code", code}, {"path", path}};
}

std::vector<ValidationIssue> validate_message(const ParsedMessage& parsed,
                                              std::optional<std::string_view> requested_version,
                                              const ProfileSource* profiles) {
  std::vector<ValidationIssue> found;
  FindingSink out(found);
  CatalogPtr catalog = parsed.catalog;
  if (!catalog || parsed.version.empty()) {
    std::string_view wanted =
        !parsed.version.empty()
            ? std::string_view(parsed.version)
            : (requested_version && !requested_version->empty() ? *requested_version
                                                                : kDefaultVersion);
    catalog = get_catalog(normalize_version(wanted, profiles), profiles);
  }
  const std::string& catalog_version = catalog->version;

  if (parsed.segment_count() == 0) {
    out.add("error", validation_code::EMPTY, "Message is empty.");
    return found;
  }
  // The rules of the catalog that checks the segments.
  CatalogRules* rules = &rules_for(catalog);
  ParsedSegment first = parsed.segment(0);
  if (first.name() != "MSH") {
    if (ValidationIssue* i =
            out.add("error", validation_code::MISSING_MSH, "The first segment must be MSH.")) {
      i->line = 1;
    }
  } else {
    // The header fields the version's definition of MSH requires (the message's time is
    // optional up to 2.3.1), reported here, first, and not again with the segment's fields.
    if (const SegmentRules* header = rules->header(*catalog)) {
      for (const RequiredRule& required : header->required) {
        if (!required.numeric) continue;
        const int64_t n = required.number;
        if (!first.field_value(static_cast<size_t>(n)).empty()) continue;
        ValidationIssue* i = out.add("error", validation_code::REQUIRED_FIELD,
                                     joined({"MSH-", required.number_text, " is required."}));
        if (!i) continue;
        i->path = joined({"MSH-", required.number_text});
        i->segment = "MSH";
        i->field = n;
        i->line = 1;
      }
    }
    std::string_view msh12 =
        message_version_text(first.field_value(12), parsed.delimiters.component);
    if (!msh12.empty()) {
      const std::string& message_version = normalized_message_version(msh12, profiles);
      bool matches = message_version == catalog_version ||
                     (catalog->base_version &&
                      message_version == normalize_version(*catalog->base_version, profiles));
      if (!matches) {
        out.add("warning", validation_code::VERSION_MISMATCH,
                "Loaded catalog version " + catalog_version + " does not match message version " +
                    std::string(msh12) + ".");
      }
    }
  }

  const HL7Delimiters& d = parsed.delimiters;
  // The catalog that checks the segments, and the one the message was read with (its
  // definitions are the fields'); the two differ only for a message read without a version.
  CatalogRules* read_rules = parsed.catalog.get() == catalog.get() ? rules
                             : parsed.catalog ? &rules_for(parsed.catalog, rules)
                                              : nullptr;
  for (size_t slot = 0; slot < parsed.segment_count(); ++slot) {
    ParsedSegment segment = parsed.segment(slot);
    const std::string_view name = segment.name();
    const SegmentDefinition* def =
        catalog.get() == parsed.catalog.get() ? segment.definition() : catalog->segment(name);
    if (!def) {
      if (ValidationIssue* i = out.add(
              "warning", validation_code::UNKNOWN_SEGMENT,
              joined({"Segment ", name, " is not defined for HL7 ", catalog_version, "."}))) {
        i->path = name;
        i->segment = name;
        i->line = static_cast<int64_t>(segment.index());
      }
      continue;
    }
    // Fields are checked against the definitions the message was read with.
    const SegmentDefinition* read_with = segment.definition();
    // One look-up when the message is checked with the catalog it was read with (the usual case).
    const SegmentRules& segment_rules = rules->of(*def);
    const SegmentRules* field_rules = nullptr;
    if (read_with && read_rules) {
      field_rules =
          read_with == def && read_rules == rules ? &segment_rules : &read_rules->of(*read_with);
    }
    static const FieldRule none;
    const bool msh = name == "MSH";
    const size_t field_count = segment.field_count();
    for (size_t p = 1; p <= field_count; ++p) {
      FieldMarks marks;
      const std::string_view value = segment.field_value(p, marks);
      if (value.empty()) continue;  // no repetitions: nothing to check
      const FieldRule& rule =
          field_rules && p < field_rules->fields.size() ? field_rules->fields[p] : none;
      const bool single = msh && p <= 2;
      if (!single && surely_clean(value, marks, rule, d.component)) continue;
      validate_field(segment, p, value, rule, single, d, out);
    }
    // The header's numbered fields were checked with the header above.
    const bool header = slot == 0 && msh;
    for (const RequiredRule& required : segment_rules.required) {
      if (header && required.numeric) continue;
      std::string_view value = required.numeric
                                   ? segment.field_value(static_cast<size_t>(required.number))
                                   : std::string_view();
      if (!value.empty()) continue;
      ValidationIssue* i =
          out.add("error", validation_code::REQUIRED_FIELD,
                  joined({name, "-", required.number_text, " (", required.name, ") is required."}));
      if (!i) continue;
      i->path = joined({name, "-", required.number_text});
      i->segment = name;
      if (required.numeric) i->field = required.number;
      i->line = static_cast<int64_t>(segment.index());
    }
  }

  const std::string& type = parsed.summary.message_type;
  if (!type.empty()) {
    if (!rules->has_type || rules->type != type) {
      const auto& available = catalog->available_message_types;
      // The hashed look-up first; the list (sorted and distinct, as every catalog writes it) is
      // searched by halves for a type the map lacks.
      rules->type_known = catalog->message_type(type) != nullptr ||
                          std::binary_search(available.begin(), available.end(), type);
      const MessageStructure* structure = catalog->structure(type);
      if (!structure) structure = common_message_structures().find(type);
      rules->type_structure = structure;
      rules->type = type;
      rules->has_type = true;
    }
    if (!rules->type_known) {
      out.add("warning", validation_code::UNKNOWN_MESSAGE_TYPE,
              "Message type " + type + " is not recognized in the loaded catalog.");
    }
    if (const MessageStructure* structure = rules->type_structure) {
      for (const std::string& required : structure->required_segments) {
        // Names compared as numbers: a segment's name is empty or three characters long, and
        // packing is one to one up to three.
        bool present = false;
        if (required.size() <= 3) {
          const uint32_t key = pack_segment_name(required);
          for (size_t slot = 0; slot < parsed.segment_count() && !present; ++slot) {
            present = pack_segment_name(parsed.segment(slot).name()) == key;
          }
        }
        if (present) continue;
        if (ValidationIssue* i = out.add("error", validation_code::MISSING_SEGMENT,
                                         joined({type, " requires segment ", required, "."}))) {
          i->path = required;
          i->segment = required;
        }
      }
    }
  }
  return found;
}

std::vector<for_tests::FieldVerdict> for_tests::field_verdicts(const ParsedMessage& parsed) {
  std::vector<FieldVerdict> verdicts;
  const HL7Delimiters& d = parsed.delimiters;
  CatalogRules* rules = parsed.catalog ? &rules_for(parsed.catalog) : nullptr;
  static const FieldRule none;
  for (size_t slot = 0; slot < parsed.segment_count(); ++slot) {
    ParsedSegment segment = parsed.segment(slot);
    const SegmentDefinition* read_with = segment.definition();
    const SegmentRules* field_rules = rules && read_with ? &rules->of(*read_with) : nullptr;
    const bool msh = segment.name() == "MSH";
    for (size_t p = 1; p <= segment.field_count(); ++p) {
      FieldMarks marks;
      const std::string_view value = segment.field_value(p, marks);
      if (value.empty()) continue;
      const FieldRule& rule =
          field_rules && p < field_rules->fields.size() ? field_rules->fields[p] : none;
      const bool single = msh && p <= 2;
      std::vector<ValidationIssue> found;
      FindingSink out(found);
      validate_field(segment, p, value, rule, single, d, out);
      verdicts.push_back(
          {slot, p, !single && surely_clean(value, marks, rule, d.component), found.size()});
    }
  }
  return verdicts;
}

ParsedMessage parse_and_validate(std::string_view content,
                                 std::optional<std::string_view> requested_version,
                                 const ProfileSource* profiles) {
  ParsedMessage parsed = parse_message(content, requested_version, profiles);
  parsed.validation = validate_message(parsed, requested_version, profiles);
  return parsed;
}

ParsedMessage parse_and_validate_owned(std::string content,
                                       std::optional<std::string_view> requested_version,
                                       const ProfileSource* profiles) {
  ParsedMessage parsed = parse_owned_message(std::move(content), requested_version, profiles);
  parsed.validation = validate_message(parsed, requested_version, profiles);
  return parsed;
}

std::vector<ValidationFinding> validation_findings(const ParsedMessage& parsed) {
  std::vector<ValidationFinding> out;
  if (!parsed.validation) return out;
  for (const ValidationIssue& i : *parsed.validation) {
    ValidationFinding f;
    f.severity = !i.severity.empty() ? i.severity : i.type;
    f.message = i.message;
    f.code = i.code;
    f.path = i.path;
    out.push_back(std::move(f));
  }
  return out;
}

std::string unescape_hl7_text(std::string_view text, const HL7Delimiters& d) {
  return unescape_hl7_text(text, d, "");
}

std::string unescape_hl7_text(std::string_view text, const HL7Delimiters& d,
                              std::string_view charset) {
  if (d.escape == d.field || text.find(d.escape) == std::string_view::npos)
    return std::string(text);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find(d.escape, pos);
    if (start == std::string_view::npos) break;
    const size_t end = text.find(d.escape, start + 1);
    if (end == std::string_view::npos) break;
    out.append(text, pos, start - pos);
    const std::string_view code = text.substr(start + 1, end - start - 1);
    bool decoded = true;
    if (code == "F") {
      out.push_back(d.field);
    } else if (code == "S") {
      out.push_back(d.component);
    } else if (code == "R") {
      out.push_back(d.repetition);
    } else if (code == "E") {
      out.push_back(d.escape);
    } else if (code == "T") {
      out.push_back(d.subcomponent);
    } else if (code == ".br") {
      out.push_back('\n');
    } else if (code.size() >= 3 && code.size() % 2 == 1 && code[0] == 'X') {
      std::string bytes;
      for (size_t i = 1; i + 1 < code.size() && decoded; i += 2) {
        const int high = hex(code[i]);
        const int low = hex(code[i + 1]);
        if (high < 0 || low < 0)
          decoded = false;
        else
          bytes.push_back(static_cast<char>(high * 16 + low));
      }
      std::optional<std::string> characters;
      if (decoded) characters = decode_text(bytes, charset);
      if (characters) {
        out += *characters;
      } else {
        decoded = false;
      }
    } else {
      decoded = false;
    }
    if (!decoded) out.append(text, start, end - start + 1);
    pos = end + 1;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::string escape_hl7_text(std::string_view text, const HL7Delimiters& d) {
  std::string out;
  out.reserve(text.size());
  auto sequence = [&](std::string_view code) {
    out.push_back(d.escape);
    out.append(code);
    out.push_back(d.escape);
  };
  // A message whose field character is also its escape character (possible when MSH-2 is too
  // short and the defaults fill in) cannot carry an escape sequence: a sequence would itself
  // split the field. The characters that would break the structure become blanks there.
  const bool escapable = d.escape != d.field;
  for (char c : text) {
    if (!escapable && (c == d.field || c == '\r' || c == '\n')) {
      out.push_back(' ');
    } else if (!escapable) {
      out.push_back(c);
    } else if (c == d.escape) {
      sequence("E");
    } else if (c == d.field) {
      sequence("F");
    } else if (c == d.component) {
      sequence("S");
    } else if (c == d.subcomponent) {
      sequence("T");
    } else if (c == d.repetition) {
      sequence("R");
    } else if (c == '\r') {
      sequence("X0D");
    } else if (c == '\n') {
      sequence("X0A");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string build_ack(std::string_view inbound_message, std::string_view acknowledgment_code,
                      std::string_view text) {
  ParsedMessage inbound = parse_message(inbound_message);
  const HL7Delimiters& d = inbound.delimiters;
  const MessageSummary& s = inbound.summary;
  auto or_else = [](const std::string& value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : value;
  };
  std::string version;
  if (inbound.segment_count() > 0 && inbound.segment(0).name() == "MSH") {
    version = std::string(message_version_text(inbound.segment(0).field_value(12), d.component));
  }
  if (version.empty()) {
    version = inbound.detected_profile && !inbound.detected_profile->base_version.empty()
                  ? inbound.detected_profile->base_version
                  : std::string(kDefaultVersion);
  }
  const char fc = d.field;
  std::string ack = "MSH";
  for (const std::string& field :
       {d.encoding_characters(), or_else(s.receiving_app, "ZEZAZUZA7"),
        or_else(s.receiving_facility, "ZOVADIVUV"), or_else(s.sending_app, "REMOTEAPP"),
        or_else(s.sending_facility, "REMOTEFAC"), timestamp_now(), std::string(),
        std::string("ACK"), generate_control_id(), std::string("P"), version}) {
    ack.push_back(fc);
    ack += field;
  }
  // The acknowledgement is written in the character set of the message it answers, and says so.
  if (const std::string charset = msh18_field(inbound_message); !charset.empty()) {
    ack.append(6, fc);
    ack += charset;
  }
  ack.push_back('\r');
  ack += "MSA";
  ack.push_back(fc);
  ack.append(acknowledgment_code);
  ack.push_back(fc);
  ack += or_else(s.control_id, "UNKNOWN");
  ack.push_back(fc);
  ack += escape_hl7_text(text, d);
  return ack;
}

std::string parse_ack_code(std::string_view ack_message) {
  ParsedMessage parsed = parse_message(ack_message);
  auto msa = parsed.find_segment("MSA");
  return msa ? std::string(msa->field_value(1)) : std::string();
}

std::string generate_control_id() {
  // The 20 hexadecimal digits of a version 4 UUID's first ten bytes.
  std::string bytes = platform::identifier_bytes(10);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return platform::to_upper(platform::hex_encode(bytes));
}

std::string timestamp_now() { return platform::format_utc(platform::Clock::now(), "%Y%m%d%H%M%S"); }

}  // namespace tavrin::hl7
