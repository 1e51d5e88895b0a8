// The heuristics follow one family of partner specifications: a field table with the columns
// "Seg/Field", "Req", "HL7 Name", "Length" and "Truso Comments", page headers ending in
// "Interface (Inbound)" or "Interface (Outbound)", and example messages introduced by "Example ".
// Text comes from poppler; every pattern goes through the project's one regex wrapper.
#include "hl7/profiles/pdf_drafting.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>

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
#include <stdexcept>
#include <vector>

#include "hl7/profiles/profile_overlay.h"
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

// ---- content bounds ---------------------------------------------------------------------------

// poppler cannot be interrupted inside a page, and laying out one page's text grows faster than
// the text does, so each page is weighed with qpdf before poppler reads it: the inflated bytes of
// what reading it decodes (its content streams, the forms it draws, counted each time they are
// drawn, its fonts' streams and its annotations' appearances) and the bytes of text it shows.
// Images are left out: text extraction never decodes them.

struct Weight {
  uint64_t bytes = 0;    // inflated bytes of content interpreted
  uint64_t text = 0;     // bytes of text strings shown
  uint64_t decoded = 0;  // every inflated byte, fonts included
};

// Far past every bound; sums and products saturate here.
constexpr uint64_t kFar = std::numeric_limits<uint64_t>::max() / 4;

uint64_t add(uint64_t a, uint64_t b) { return std::min(kFar, a + b); }
uint64_t times(uint64_t count, uint64_t value) {
  if (count == 0 || value == 0) return 0;
  return count > kFar / value ? kFar : std::min(kFar, count * value);
}
void add_to(Weight& total, const Weight& part, uint64_t count = 1) {
  total.bytes = add(total.bytes, times(count, part.bytes));
  total.text = add(total.text, times(count, part.text));
  total.decoded = add(total.decoded, times(count, part.decoded));
}

// Why a page is not read; the text completes "Reading stopped after page N of M: ".
struct PastBound {
  std::string why;
};

std::string text_past_bound(int page, const PdfTextLimits& limits) {
  return "page " + std::to_string(page) + " shows more than " +
         std::to_string(limits.max_page_text_bytes) + " bytes of text.";
}

// Takes a decoded stream and stops the decode (qpdf ends it on the exception) once the stream has
// given more than its bound.
class BoundedSink final : public Pipeline {
 public:
  BoundedSink(uint64_t bound, std::string* keep)
      : Pipeline("bounded stream", nullptr), bound_(bound), keep_(keep) {}
  void write(unsigned char const* data, size_t length) override {
    written_ += length;
    if (written_ > bound_) {
      past_ = true;
      throw std::length_error("stream past its bound");
    }
    if (keep_) keep_->append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}
  uint64_t written() const { return written_; }
  bool past() const { return past_; }

 private:
  uint64_t bound_;
  std::string* keep_;
  uint64_t written_ = 0;
  bool past_ = false;
};

class PageWeigher {
 public:
  explicit PageWeigher(const PdfTextLimits& limits) : limits_(limits) {}

  // The weight of the page numbered `number` (from 1); throws PastBound.
  Weight weigh(QPDFObjectHandle page, int number) {
    number_ = number;
    forms_.clear();
    fonts_seen_.clear();
    fonts_ = Weight{};
    QPDFObjectHandle resources = inherited_resources(page);
    Weight total;
    std::map<std::string, uint64_t> draws;
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isStream()) {
      add_to(total, content_stream(contents, draws));
    } else if (contents.isArray()) {
      for (QPDFObjectHandle part : contents.getArrayAsVector()) {
        if (part.isStream()) add_to(total, content_stream(part, draws));
      }
    }
    add_to(total, drawn_forms(resources, draws));
    add_fonts(resources);
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (annotations.isArray()) {
      for (QPDFObjectHandle annotation : annotations.getArrayAsVector()) {
        if (annotation.isDictionary()) add_to(total, appearances(annotation));
      }
    }
    add_to(total, fonts_);
    return total;
  }

 private:
  std::string page_text() const { return "page " + std::to_string(number_); }

  // The stream's inflated bytes, kept in `keep` when given; throws PastBound past `bound` or for a
  // filter qpdf cannot undo (poppler might inflate it without limit).
  uint64_t decode(QPDFObjectHandle stream, std::string* keep, uint64_t bound) {
    BoundedSink sink(bound, keep);
    bool filtered = false;
    stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_all, true, false);
    if (sink.past()) {
      throw PastBound{"a stream of " + page_text() + " inflates past " + std::to_string(bound) +
                      " bytes."};
    }
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    const bool has_filter = filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
    if (has_filter && !filtered) {
      throw PastBound{"a stream of " + page_text() +
                      " uses a filter whose output cannot be weighed."};
    }
    // A damaged stream counts with what it gave before the damage, as poppler reads it.
    return sink.written();
  }

  // A content stream's weight and the forms it draws by name (with how often).
  Weight content_stream(QPDFObjectHandle stream, std::map<std::string, uint64_t>& draws) {
    std::string content;
    Weight weight;
    // Content past the page's bound is past it whatever else the page holds.
    weight.bytes =
        decode(stream, &content, std::min(limits_.max_stream_bytes, limits_.max_page_bytes));
    weight.decoded = weight.bytes;
    auto input = std::make_shared<BufferInputSource>("content", content);
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();
    std::string last_name;
    for (;;) {
      const qpdf_offset_t before = input->tell();
      const QPDFTokenizer::Token token = tokenizer.readToken(input, "content", true);
      const QPDFTokenizer::token_type_e type = token.getType();
      if (type == QPDFTokenizer::tt_eof ||
          (input->tell() == before && type == QPDFTokenizer::tt_bad))
        break;
      if (type == QPDFTokenizer::tt_name) {
        last_name = token.getValue();
        continue;
      }
      if (type == QPDFTokenizer::tt_string) {
        weight.text = add(weight.text, token.getValue().size());
        if (weight.text > limits_.max_page_text_bytes)
          throw PastBound{text_past_bound(number_, limits_)};
      } else if (type == QPDFTokenizer::tt_word && token.getValue() == "Do" && !last_name.empty()) {
        ++draws[last_name];
      } else if (type == QPDFTokenizer::tt_word && token.getValue() == "ID") {
        // Inline image data is skipped whole (it is part of the stream's bytes already).
        char after_operator = 0;
        input->read(&after_operator, 1);
        tokenizer.expectInlineImage(input);
      }
      last_name.clear();
    }
    return weight;
  }

  // The weight of the forms a content stream draws from `resources`, each as often as drawn.
  Weight drawn_forms(QPDFObjectHandle resources, const std::map<std::string, uint64_t>& draws) {
    Weight total;
    if (!resources.isDictionary()) return total;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return total;
    for (const auto& [name, count] : draws) {
      QPDFObjectHandle xobject = xobjects.getKey(name);
      if (xobject.isStream() && xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form")) {
        add_to(total, form(xobject), count);
      }
    }
    return total;
  }

  // One drawing of a form: its content and the forms it draws; its fonts count once for the page.
  // poppler stops a form drawing itself only at a depth that multiplies its work far past any
  // bound.
  Weight form(QPDFObjectHandle stream) {
    const QPDFObjGen id = stream.getObjGen();
    if (const auto known = forms_.find(id); known != forms_.end()) return known->second;
    if (!open_forms_.insert(id).second)
      throw PastBound{page_text() + " draws a form that draws itself."};
    std::map<std::string, uint64_t> draws;
    Weight weight = content_stream(stream, draws);
    QPDFObjectHandle resources = stream.getDict().getKey("/Resources");
    add_to(weight, drawn_forms(resources, draws));
    add_fonts(resources);
    open_forms_.erase(id);
    forms_[id] = weight;
    return weight;
  }

  // Adds the streams of the fonts in `resources` that this page has not counted yet.
  void add_fonts(QPDFObjectHandle resources) {
    if (!resources.isDictionary()) return;
    QPDFObjectHandle fonts = resources.getKey("/Font");
    if (!fonts.isDictionary()) return;
    for (auto [name, font] : fonts.getDictAsMap()) add_font(font, 0);
  }

  void add_font(QPDFObjectHandle font, int depth) {
    if (!font.isDictionary() || depth > 1) return;
    const auto add_stream = [&](QPDFObjectHandle stream) {
      if (!stream.isStream() || !fonts_seen_.insert(stream.getObjGen()).second) return;
      fonts_.decoded = add(fonts_.decoded, decode(stream, nullptr, limits_.max_stream_bytes));
    };
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    if (descriptor.isDictionary()) {
      for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"})
        add_stream(descriptor.getKey(key));
    }
    for (const char* key : {"/ToUnicode", "/Encoding", "/CIDToGIDMap"})
      add_stream(font.getKey(key));
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (descendants.isArray()) {
      for (QPDFObjectHandle descendant : descendants.getArrayAsVector())
        add_font(descendant, depth + 1);
    }
  }

  // The normal appearances of an annotation, every state of it.
  Weight appearances(QPDFObjectHandle annotation) {
    Weight total;
    QPDFObjectHandle streams = annotation.getKey("/AP");
    if (!streams.isDictionary()) return total;
    QPDFObjectHandle normal = streams.getKey("/N");
    if (normal.isStream()) {
      add_to(total, form(normal));
    } else if (normal.isDictionary()) {
      for (auto [state, stream] : normal.getDictAsMap()) {
        if (stream.isStream()) add_to(total, form(stream));
      }
    }
    return total;
  }

  // A page's resources, its own or the nearest ones up its page tree.
  static QPDFObjectHandle inherited_resources(QPDFObjectHandle node) {
    for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
      QPDFObjectHandle resources = node.getKey("/Resources");
      if (resources.isDictionary()) return resources;
      node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
  }

  const PdfTextLimits& limits_;
  int number_ = 0;
  std::map<QPDFObjGen, Weight> forms_;  // one drawing of each form the page draws
  std::set<QPDFObjGen> open_forms_;
  std::set<QPDFObjGen> fonts_seen_;
  Weight fonts_;  // the page's font streams
};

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
constexpr const char* kTableHeader = "Seg/Fiel\\s*d\\s+Req|Seg/Field\\s+Req|Seg/Field\\s+HL7 Name";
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
constexpr const char* kCodeDefinition = "[\\x{2018}'`]([^'\\x{2019}`]{1,24})[\\x{2019}'`]\\s*=";
constexpr const char* kLengthNumber = "\\b\\d{1,4}\\b";
constexpr const char* kLeadingFlag = "\\A[YN]\\s+";
constexpr const char* kMessageType = "\\b[A-Z]{3}\\^[A-Z0-9]{3}\\b";

bool matches(const char* pattern, std::string_view text) { return re(pattern).search(text); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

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
  if (matches(kRepeatedHeader, line) && !matches(kLoneHeaderWord, line) &&
      line != "Truso Comments") {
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
      open =
          FieldRow{segment + "-" + number.substr(0, number.find('.')), segment + "-" + number, ""};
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
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string drafted_name(std::string_view display) {
  std::vector<std::string> words;
  std::istringstream stream{std::string(display)};
  for (std::string word; stream >> word;) words.push_back(word);
  size_t i = 0;
  if (!words.empty() && (platform::iequals(words[0], "Y") || platform::iequals(words[0], "N")))
    i = 1;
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

// Why the page numbered `number` is not to be read, or "" when it is within every content bound;
// a page read adds its bytes to `document_bytes`.
std::string page_past_bounds(PageWeigher& weigher, QPDFObjectHandle page, int number,
                             const PdfTextLimits& limits, uint64_t& document_bytes) {
  const std::string name = "page " + std::to_string(number);
  Weight weight;
  try {
    weight = weigher.weigh(page, number);
  } catch (const PastBound& past) {
    return past.why;
  } catch (const std::exception& error) {
    return "the content of " + name + " cannot be weighed: " + error.what();
  }
  if (weight.bytes > limits.max_page_bytes) {
    return "the content of " + name + ", with the forms it draws, comes to more than " +
           std::to_string(limits.max_page_bytes) + " bytes.";
  }
  if (weight.text > limits.max_page_text_bytes) return text_past_bound(number, limits);
  if (add(document_bytes, weight.decoded) > limits.max_document_bytes) {
    return (number == 1 ? std::string("page 1 inflates")
                        : "pages 1 to " + std::to_string(number) + " inflate") +
           " past " + std::to_string(limits.max_document_bytes) + " bytes in all.";
  }
  document_bytes = add(document_bytes, weight.decoded);
  return "";
}

std::string stop_notice(const PdfTextResult& result, const PdfTextLimits& limits,
                        std::string_view past) {
  std::string notice = "Reading stopped after page " + std::to_string(result.last_page) + " of " +
                       std::to_string(result.page_count) + ": ";
  switch (result.stopped) {
    case PdfReadStop::page_limit:
      notice += "the page limit is " + std::to_string(limits.max_pages) + " pages.";
      break;
    case PdfReadStop::time_limit:
      notice += "the time limit of " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count()) +
                " s was reached.";
      break;
    case PdfReadStop::content_limit:
      notice += past;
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
    case PdfReadStop::content_limit:
      return "content_limit";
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

PdfTextResult extract_text_from_pdf(const std::filesystem::path& path,
                                    const PdfTextLimits& limits) {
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

  // The same pages as qpdf sees them, to weigh each before poppler reads it.
  QPDF weighed;
  std::vector<QPDFObjectHandle> weighed_pages;
  try {
    weighed.setSuppressWarnings(true);
    weighed.processMemoryFile("document", bytes.data(), bytes.size());
    weighed_pages = weighed.getAllPages();
  } catch (const std::exception& error) {
    return failed(unable(std::string("the document's content cannot be weighed: ") + error.what()));
  }
  if (weighed_pages.size() != static_cast<size_t>(result.page_count)) {
    return failed(unable("the document's pages cannot be weighed"));
  }
  PageWeigher weigher(limits);
  uint64_t document_bytes = 0;

  std::string& text = result.text;
  std::string past;
  for (int index = 0; index < result.page_count; ++index) {
    if (index >= limits.max_pages) {
      result.stopped = PdfReadStop::page_limit;
    } else if (index > 0 && std::chrono::steady_clock::now() - started >= limits.time_limit) {
      result.stopped = PdfReadStop::time_limit;
    } else {
      past = page_past_bounds(weigher, weighed_pages[static_cast<size_t>(index)], index + 1, limits,
                              document_bytes);
      if (!past.empty()) result.stopped = PdfReadStop::content_limit;
    }
    if (result.stopped == PdfReadStop::content_limit && index == 0) return failed(unable(past));
    if (result.stopped != PdfReadStop::none) break;
    if (index > 0) text.push_back('\n');
    result.last_page = index + 1;
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    text.append(utf8.begin(), utf8.end());
  }
  if (result.stopped != PdfReadStop::none) result.notice = stop_notice(result, limits, past);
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
  for (const auto& [start, length] : re(kMessageType).find_all(text))
    types.insert(text.substr(start, length));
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
