// The heuristics follow one family of partner specifications: a field table with the columns
// "Seg/Field", "Req", "HL7 Name", "Length" and "Truso Comments", page headers ending in
// "Interface (Inbound)" or "Interface (Outbound)", and example messages introduced by "Example ".
// Text comes from poppler; every pattern goes through the project's one regex wrapper.
#include "hl7/profiles/pdf_drafting.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "hl7/profiles/profile_store.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::hl7 {

namespace {

using platform::OrderedJson;
using platform::Regex;

constexpr size_t kDescriptionLimit = 500;
constexpr const char* kNotes =
    "Auto-extracted from the imported specification. Review before production use.";

// ---- text extraction --------------------------------------------------------------------------

// poppler reports problems through one process-wide callback; each thread keeps the last message
// it produced so that concurrent extractions do not mix up their reasons.
thread_local std::string t_last_poppler_error;

void capture_poppler_error(const std::string& message, void*) { t_last_poppler_error = message; }

void route_poppler_errors() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(capture_poppler_error, nullptr); });
}

std::string unable(std::string_view error) {
  return "Unable to extract PDF text: " + std::string(error);
}

PdfTextResult failed(std::string failure) {
  PdfTextResult result;
  result.failure = std::move(failure);
  return result;
}

// ---- drafting patterns ------------------------------------------------------------------------

const Regex& re(const char* pattern) {
  // Patterns are compiled once per distinct text; the map only grows by the fixed set below.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[pattern];
  if (!slot) slot = std::make_unique<Regex>(pattern);
  return *slot;
}

// Three capital letters or digits, a hyphen or en dash with blanks (or a line break) around it,
// then a digit: "PID - 3" and "PID –\n 3" read "PID-3".
constexpr const char* kSplitReference = "([A-Z0-9]{3})\\s*[-\\x{2013}]\\s*(?:\\n\\s*)?(\\d)";
// A heading "PV1 – Patient Visit" reads "PV1-Patient Visit".
constexpr const char* kSpacedDash = "([A-Z0-9]{3})\\s*[-\\x{2013}]\\s+";
constexpr const char* kTableHeader =
    "Seg/Fiel\\s*d\\s+Req|Seg/Field\\s+Req|Seg/Field\\s+HL7 Name";
constexpr const char* kRowStart = "\\A([A-Z][A-Z0-9]{2})-(\\d+(?:\\.\\d+)?)\\b\\s*(.*)\\z";
constexpr const char* kExampleSegment = "\\A[A-Z][A-Z0-9]{2}\\|";
constexpr const char* kSegmentHeading =
    "\\A[A-Z][A-Z0-9]{2}[-\\x{2013}]\\s*[A-Z][A-Za-z/ ]*(?:[-\\x{2013}].*)?\\z";
constexpr const char* kRepeatedHeader =
    "(?i)\\A(?:Seg/Fiel\\b|Seg/Field\\b|Req(?:['\\x{2019}]|\\b)|HL7 Name\\b|Truso Comments\\b)";
constexpr const char* kPageHeader = "\\bInterface \\((?:Inbound|Outbound)\\)\\z";
constexpr const char* kPageNumber = "(?i)\\APage\\s+\\d+\\s+of\\s+\\d+\\z";
constexpr const char* kLoneHeaderWord =
    "(?i)\\A(?:Seg/Field|Seg/Fiel|Req['\\x{2019}]?|HL7 Name|Length|Lengh)\\z";
constexpr const char* kSpacedSegmentDash = "\\A[A-Z][A-Z0-9]{2}\\s+[-\\x{2013}]{1,2}\\s";
constexpr const char* kCodeDefinition =
    "[\\x{2018}'`]([^'\\x{2019}`]{1,24})[\\x{2019}'`]\\s*=";
constexpr const char* kLengthNumber = "\\b\\d{1,4}\\b";
constexpr const char* kLeadingFlag = "\\A[YN]\\s+";
constexpr const char* kMessageType = "\\b[A-Z]{3}\\^[A-Z0-9]{3}\\b";

bool matches(const char* pattern, std::string_view text) { return re(pattern).search(text); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every run of white space one blank, trimmed.
std::string collapse_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != '\f') continue;
    lines.push_back(text.substr(start, i - start));
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

struct FieldRow {
  std::string path;          // PID-3
  std::string source_field;  // PID-3 or PID-3.1 as printed
  std::string text;
};

bool ends_row(std::string_view line) {
  if (line.substr(0, 8) == "Example ") return true;
  if (matches(kExampleSegment, line)) return true;
  if (matches(kSegmentHeading, line)) return true;
  // A whole repeated table header ends the row; a header word standing alone on its line is the
  // table's own furniture (a header wrapped over several lines) and leaves the row open.
  if (matches(kRepeatedHeader, line) && !matches(kLoneHeaderWord, line) && line != "Truso Comments") {
    return true;
  }
  return matches(kPageHeader, line);
}

bool is_furniture(std::string_view line) {
  if (line.empty()) return true;
  if (matches(kPageNumber, line) || matches(kPageHeader, line)) return true;
  if (line == "Name" || line == "Truso Comments" || line == "Segment Fields" ||
      line == "Length Truso Comments") {
    return true;
  }
  if (matches(kLoneHeaderWord, line)) return true;
  if (line.substr(0, 8) == "Example ") return true;
  return matches(kExampleSegment, line) || matches(kSpacedSegmentDash, line);
}

std::vector<FieldRow> extract_field_rows(std::string_view text) {
  std::vector<FieldRow> rows;
  std::optional<FieldRow> open;
  std::vector<std::string> open_lines;
  const auto close = [&] {
    if (!open) return;
    std::string joined;
    for (const std::string& line : open_lines) {
      if (!joined.empty()) joined.push_back(' ');
      joined += line;
    }
    open->text = collapse_space(joined);
    rows.push_back(std::move(*open));
    open.reset();
    open_lines.clear();
  };
  for (std::string_view raw : text_lines(text)) {
    const std::string line = platform::trim(raw);
    if (const auto groups = re(kRowStart).match_groups(line)) {
      close();
      const std::string segment = (*groups)[1].value_or("");
      // Diagnosis codes such as ICD-10 look like field references but are none.
      if (segment == "ICD") continue;
      const std::string number = (*groups)[2].value_or("");
      open = FieldRow{segment + "-" + number.substr(0, number.find('.')), segment + "-" + number, ""};
      open_lines.push_back((*groups)[3].value_or(""));
      continue;
    }
    if (ends_row(line)) {
      close();
      continue;
    }
    if (is_furniture(line)) continue;
    if (open) open_lines.push_back(line);
  }
  close();
  return rows;
}

std::vector<std::string> allowed_codes(std::string_view text) {
  std::vector<std::string> codes;
  const auto groups_of = [&](size_t start, size_t length) {
    return re(kCodeDefinition).match_groups(text.substr(start, length));
  };
  for (const auto& [start, length] : re(kCodeDefinition).find_all(text)) {
    const auto groups = groups_of(start, length);
    if (!groups || !(*groups)[1]) continue;
    std::string code = platform::trim(*(*groups)[1]);
    if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(std::move(code));
  }
  return codes;
}

std::optional<int64_t> length_limit(std::string_view text) {
  const std::string without_codes = re(kCodeDefinition).replace_all(text, " ");
  for (const auto& [start, length] : re(kLengthNumber).find_all(without_codes)) {
    const int64_t value = std::stoll(without_codes.substr(start, length));
    if (value > 0) return value;
  }
  return std::nullopt;
}

std::string strip_punctuation(std::string_view word) {
  const std::string_view marks = ".,;:()";
  while (!word.empty() && marks.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && marks.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return std::string(word);
}

bool all_digits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string drafted_name(std::string_view display) {
  std::vector<std::string> words;
  std::istringstream stream{std::string(display)};
  for (std::string word; stream >> word;) words.push_back(word);
  size_t i = 0;
  if (!words.empty() && (platform::iequals(words[0], "Y") || platform::iequals(words[0], "N"))) i = 1;
  std::vector<std::string> taken;
  for (; i < words.size() && taken.size() < 5; ++i) {
    if (!taken.empty()) {
      const std::string stripped = platform::to_lower(strip_punctuation(words[i]));
      if (all_digits(stripped) || stripped == "expect" || stripped == "provided" ||
          stripped == "depending" || stripped == "formatted" ||
          platform::to_lower(words[i]) == "components:") {
        break;
      }
    }
    taken.push_back(words[i]);
  }
  if (taken.empty()) return "Custom field";
  std::string name;
  for (const std::string& word : taken) {
    if (!name.empty()) name.push_back(' ');
    name += word;
  }
  return name;
}

OrderedJson sorted_values(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());  // UTF-8 byte order is code-point order
  values.erase(std::unique(values.begin(), values.end()), values.end());
  OrderedJson out = OrderedJson::array();
  for (std::string& value : values) out.push_back(std::move(value));
  return out;
}

std::string source_label(std::string_view source_name) {
  return source_name.empty() ? "imported PDF" : std::string(source_name);
}

std::mutex& limits_mutex() {
  static std::mutex mutex;
  return mutex;
}

PdfTextLimits& current_limits() {
  static PdfTextLimits limits;
  return limits;
}

std::string stop_notice(const PdfTextResult& result, const PdfTextLimits& limits) {
  std::string notice = "Reading stopped after page " + std::to_string(result.last_page) + " of " +
                       std::to_string(result.page_count) + ": ";
  switch (result.stopped) {
    case PdfReadStop::page_limit:
      notice += "the page limit is " + std::to_string(limits.max_pages) + " pages.";
      break;
    case PdfReadStop::time_limit:
      notice += "the time limit of " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count()) +
                " s was reached.";
      break;
    case PdfReadStop::none:
      break;
  }
  return notice;
}

}  // namespace

std::string_view pdf_read_stop_text(PdfReadStop stop) {
  switch (stop) {
    case PdfReadStop::page_limit:
      return "page_limit";
    case PdfReadStop::time_limit:
      return "time_limit";
    case PdfReadStop::none:
      break;
  }
  return "";
}

PdfTextLimits pdf_text_limits() {
  std::lock_guard lock(limits_mutex());
  return current_limits();
}

void set_pdf_text_limits(const PdfTextLimits& limits) {
  std::lock_guard lock(limits_mutex());
  current_limits() = limits;
}

PdfTextResult extract_text_from_pdf(const std::filesystem::path& path, const PdfTextLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(unable("cannot open " + path.filename().string()));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return failed(unable("cannot read " + path.filename().string()));
  return extract_text_from_pdf_bytes(bytes, limits);
}

PdfTextResult extract_text_from_pdf_bytes(std::string_view bytes, const PdfTextLimits& limits) {
  route_poppler_errors();
  t_last_poppler_error.clear();
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return failed(unable("the document is too large"));
  }
  const auto started = std::chrono::steady_clock::now();
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) {
    return failed(unable(t_last_poppler_error.empty() ? "the document could not be opened"
                                                    : t_last_poppler_error));
  }
  if (document->is_locked()) return failed(unable("the document is protected by a password"));
  PdfTextResult result;
  result.page_count = document->pages();
  std::string& text = result.text;
  for (int index = 0; index < result.page_count; ++index) {
    if (index >= limits.max_pages) {
      result.stopped = PdfReadStop::page_limit;
    } else if (index > 0 && std::chrono::steady_clock::now() - started >= limits.time_limit) {
      result.stopped = PdfReadStop::time_limit;
    }
    if (result.stopped != PdfReadStop::none) break;
    if (index > 0) text.push_back('\n');
    result.last_page = index + 1;
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    text.append(utf8.begin(), utf8.end());
  }
  if (result.stopped != PdfReadStop::none) result.notice = stop_notice(result, limits);
  // A document whose every page is empty has no text at all.
  if (platform::trim_view(text).empty()) text.clear();
  return result;
}

OrderedJson extract_overlay_from_text(std::string_view raw_text, std::string_view source_name) {
  std::string text = re(kSplitReference).replace_all(raw_text, "$1-$2");
  text = re(kSpacedDash).replace_all(text, "$1-");

  // Only the field table counts: from its header, else from "Segment Fields", else everything.
  const auto header = re(kTableHeader).find_all(text);
  if (!header.empty()) {
    text.erase(0, header.front().first);
  } else if (const size_t at = text.find("Segment Fields"); at != std::string::npos) {
    text.erase(0, at);
  }

  const std::string label = source_label(source_name);
  OrderedJson overlay = empty_overlay();
  OrderedJson& segments = overlay["segments"];
  OrderedJson& overrides = overlay["field_overrides"];
  for (const FieldRow& row : extract_field_rows(text)) {
    if (row.text.empty()) continue;
    std::string upper_start = platform::to_upper(platform::trim(first_chars(row.text, 3)));
    const bool required = !upper_start.empty() && upper_start.front() == 'Y';
    const std::string display = platform::trim(re(kLeadingFlag).replace_all(row.text, ""));
    const std::vector<std::string> codes = allowed_codes(display);
    const std::optional<int64_t> length = length_limit(display);

    OrderedJson rule;
    if (overrides.contains(row.path)) {
      rule = overrides[row.path];
      if (required) rule["required"] = true;
      if (!codes.empty()) {
        std::vector<std::string> all = codes;
        for (const auto& value : rule.value("allowed_values", OrderedJson::array())) {
          if (value.is_string()) all.push_back(value.get<std::string>());
        }
        rule["allowed_values"] = sorted_values(std::move(all));
      }
      if (length) {
        rule["maxlen"] = *length;
        rule["max_length"] = *length;
      }
    } else {
      rule = OrderedJson::object();
      rule["name"] = drafted_name(display);
      rule["desc"] = first_chars(display, kDescriptionLimit);
      rule["custom_usage"] = "Drafted from " + label;
      rule["custom_notes"] = kNotes;
      rule["source"] = "pdf_auto_extract";
      rule["source_field"] = row.source_field;
      if (required) rule["required"] = true;
      if (!codes.empty()) rule["allowed_values"] = sorted_values(codes);
      if (length) {
        rule["maxlen"] = *length;
        rule["max_length"] = *length;
      }
    }
    overrides[row.path] = rule;
    const size_t dash = row.path.find('-');
    const std::string segment = row.path.substr(0, dash);
    if (!segments.contains(segment)) {
      OrderedJson entry = OrderedJson::object();
      entry["name"] = segment;
      entry["description"] = segment + " fields drafted from imported specification.";
      entry["required"] = false;
      entry["fields"] = OrderedJson::object();
      segments[segment] = entry;
    }
    segments[segment]["fields"][row.path.substr(dash + 1)] = rule;
  }

  std::set<std::string> types;
  for (const auto& [start, length] : re(kMessageType).find_all(text)) types.insert(text.substr(start, length));
  for (const std::string& type : types) {
    OrderedJson definition = OrderedJson::object();
    definition["name"] = type;
    definition["category"] = "Custom imported profile";
    definition["desc"] = "Drafted from " + label + ".";
    overlay["message_types"][type] = definition;
  }

  overlay["validation_rules"] = derive_validation_rules(overrides);
  if (!source_name.empty()) {
    OrderedJson rule = OrderedJson::object();
    rule["type"] = "document_name";
    rule["value"] = std::string(source_name);
    rule["confidence"] = "draft";
    overlay["autodetect_rules"].push_back(rule);
  }
  OrderedJson stats = OrderedJson::object();
  stats["field_count"] = overrides.size();
  stats["segment_count"] = segments.size();
  stats["message_type_count"] = types.size();
  overlay["extraction_stats"] = stats;
  return overlay;
}

}  // namespace tavrin::hl7
