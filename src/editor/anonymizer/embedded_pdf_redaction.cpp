#include "editor/anonymizer/embedded_pdf_redaction.h"

#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "editor/message_model.h"
#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"
#include "platform/crypto.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::editor {

namespace {

// ---- message layout ---------------------------------------------------------------------------

struct Span {
  size_t start = 0;
  size_t length = 0;
};

// CR LF, CR and LF all end a line.
std::vector<Span> split_lines(std::string_view text) {
  std::vector<Span> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back({start, i - start});
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

std::vector<Span> split_spans(std::string_view text, char separator) {
  std::vector<Span> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator) continue;
    parts.push_back({start, i - start});
    start = i + 1;
  }
  return parts;
}

std::vector<std::string> split_text(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (const Span& span : split_spans(text, separator)) parts.emplace_back(text.substr(span.start, span.length));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string line_break_of(std::string_view text) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos && text.find('\r') == std::string_view::npos) return "\n";
  return "\r";
}

// The part of a segment line that holds field `field` (part n is field n, but for MSH, whose
// first field is the separator itself).
size_t part_of_field(std::string_view line, int64_t field) {
  const bool header = line.substr(0, 3) == "MSH";
  return static_cast<size_t>(header ? field - 1 : field);
}

// The component number k of a path SEG[n]-f.k, else none.
std::optional<size_t> path_component(std::string_view path) {
  const size_t close = path.find("]-");
  if (close == std::string_view::npos) return std::nullopt;
  const size_t dot = path.find('.', close);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = path.substr(dot + 1);
  size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<int64_t> whole_number(std::string_view text) {
  return platform::parse_integer(platform::trim_view(text));
}

std::vector<EmbeddedDocument> documents_of(std::string_view content) {
  return find_embedded_documents(hl7::parse_message(content));
}

// ---- seeds inside a run -----------------------------------------------------------------------

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// UTF-8 characters of a text, each as its bytes.
std::vector<std::string> utf8_chars(std::string_view text) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    chars.emplace_back(text.substr(i, next - i));
    i = next;
  }
  return chars;
}

// The seeds of one document as one split-tolerant pattern: any amount of white space may stand
// between two characters of a seed (a name cut over two operands or two lines still matches),
// and a match is attributed by its letters without white space.
class RunPattern {
 public:
  explicit RunPattern(const ContextSeeds& seeds) : folded_(fold_seeds(seeds)) {
    std::string pattern = "(*UCP)(?:";
    bool any = false;
    for (size_t index = 0; index < folded_.size(); ++index) {
      const std::string& seed = folded_[index].seed;
      const std::vector<std::string> chars = utf8_chars(seed);
      if (chars.empty()) continue;
      if (any) pattern += '|';
      any = true;
      if (begins_with_word_char(seed)) pattern += "\\b";
      for (size_t k = 0; k < chars.size(); ++k) {
        if (k) pattern += "\\s*";
        pattern += chars[k].size() == 1 && is_space_byte(chars[k][0]) ? "\\s" : escape_pattern_literal(chars[k]);
      }
      if (ends_with_word_char(seed)) pattern += "\\b";
      by_letters_.emplace(fold_case(remove_white_space(seed)), index);
    }
    pattern += ')';
    if (any) regex_.emplace(pattern, platform::RegexOptions{.ignore_case = true});
  }

  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const {
    return regex_ ? regex_->find_all(text) : std::vector<std::pair<size_t, size_t>>{};
  }
  // The token of the seed whose letters the matched text has, or none.
  const std::string* token_of(std::string_view matched) const {
    const auto it = by_letters_.find(fold_case(remove_white_space(matched)));
    return it == by_letters_.end() ? nullptr : &folded_[it->second].replacement;
  }

 private:
  std::vector<SeedOccurrences> folded_;
  std::unordered_map<std::string, size_t> by_letters_;
  std::optional<platform::Regex> regex_;
};

// Ligatures read as the letters they stand for, so a seed spelled with "ffi" finds "ﬃ".
std::string_view ligature_letters(std::string_view ch) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"\xEF\xAC\x80", "ff"}, {"\xEF\xAC\x81", "fi"},  {"\xEF\xAC\x82", "fl"}, {"\xEF\xAC\x83", "ffi"},
      {"\xEF\xAC\x84", "ffl"}, {"\xEF\xAC\x85", "st"}, {"\xEF\xAC\x86", "st"},
  };
  for (const auto& [ligature, letters] : table) {
    if (ch == ligature) return letters;
  }
  return ch;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// One UTF-8 character as a Latin-1 byte; "?" for a character outside Latin-1.
char utf8_char_to_latin1(std::string_view ch) {
  if (ch.size() == 1) return ch[0];
  if (ch.size() == 2) {
    const auto lead = static_cast<unsigned char>(ch[0]);
    if (lead == 0xC2 || lead == 0xC3) {
      return static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F));
    }
  }
  return '?';
}

// One string operand of a text-showing operator (`_PdfTextSegment`). A string that carries the
// UTF-16 byte-order mark is a text string and is read as such; any other is read as raw bytes,
// one Latin-1 character per byte, which is how simple fonts map their codes to letters.
struct TextSegment {
  size_t token = 0;  // index of the string token in the stream
  bool text_kind = false;
  std::vector<std::string> chars;

  static TextSegment of(size_t token, const std::string& value) {
    TextSegment segment;
    segment.token = token;
    segment.text_kind = value.size() >= 2 && ((value[0] == '\xFE' && value[1] == '\xFF') ||
                                              (value[0] == '\xFF' && value[1] == '\xFE'));
    segment.chars = utf8_chars(segment.text_kind ? QPDFObjectHandle::newString(value).getUTF8Value()
                                                 : latin1_to_utf8(value));
    return segment;
  }

  // The operand's new value: a text string again for the text kind, Latin-1 bytes otherwise.
  std::string encode(const std::string& utf8) const {
    if (text_kind) return QUtil::utf8_to_utf16(utf8);
    std::string bytes;
    for (const std::string& ch : utf8_chars(utf8)) bytes.push_back(utf8_char_to_latin1(ch));
    return bytes;
  }
};

constexpr int kSeparator = -1;

// One content stream's tokens, collected whole and redacted as one run at its end. Only when
// something matched is the stream written out again, token by token, with the changed strings.
class RunRedactor : public QPDFObjectHandle::TokenFilter {
 public:
  explicit RunRedactor(const RunPattern& pattern) : pattern_(pattern) {}

  void handleToken(QPDFTokenizer::Token const& token) override { tokens_.push_back(token); }

  void handleEOF() override {
    collect_run();
    redact_run();
    if (matches_ == 0) return;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const auto it = rewritten_.find(i);
      if (it == rewritten_.end()) {
        writeToken(tokens_[i]);
      } else {
        writeToken(QPDFTokenizer::Token(QPDFTokenizer::tt_string, it->second));
      }
    }
  }

  int64_t matches() const { return matches_; }

 private:
  struct Operand {
    enum Kind { kScalar, kArray, kOther } kind = kScalar;
    size_t token = 0;
    std::vector<std::optional<size_t>> elements;  // of an array; none for a nested value
  };

  bool is_string(size_t token) const { return tokens_[token].getType() == QPDFTokenizer::tt_string; }

  std::optional<double> number(size_t token) const {
    const auto type = tokens_[token].getType();
    if (type != QPDFTokenizer::tt_integer && type != QPDFTokenizer::tt_real) return std::nullopt;
    const std::string& text = tokens_[token].getValue();
    double value = 0;
    const char* begin = text.data();
    if (!text.empty() && text[0] == '+') ++begin;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }

  void separator() { run_.push_back(kSeparator); }

  void string_operand(const Operand* operand) {
    if (!operand || operand->kind != Operand::kScalar || !is_string(operand->token)) {
      separator();
      return;
    }
    run_.push_back(static_cast<int>(segments_.size()));
    segments_.push_back(TextSegment::of(operand->token, tokens_[operand->token].getValue()));
  }

  void apply(const std::string& op, const std::vector<Operand>& operands) {
    const auto at = [&](size_t i) -> const Operand* { return i < operands.size() ? &operands[i] : nullptr; };
    if (op == "BT" || op == "ET" || op == "T*" || op == "Tm") {
      separator();
    } else if (op == "Tj") {
      string_operand(at(0));
    } else if (op == "'") {
      separator();
      string_operand(at(0));
    } else if (op == "\"") {
      separator();
      string_operand(at(2));
    } else if (op == "TJ") {
      const Operand* array = at(0);
      if (!array || array->kind != Operand::kArray) return;
      for (const auto& element : array->elements) {
        if (!element) continue;
        if (is_string(*element)) {
          Operand piece;
          piece.token = *element;
          string_operand(&piece);
        } else if (const auto gap = number(*element); gap && std::fabs(*gap) >= kPdfWordGapThreshold) {
          separator();
        }
      }
    } else if (op == "Td" || op == "TD") {
      const Operand* vertical = at(1);
      const auto offset = vertical && vertical->kind == Operand::kScalar ? number(vertical->token) : std::nullopt;
      if (!offset || *offset != 0) separator();
    }
  }

  // Operands gathered between operators: scalars, arrays (their top-level elements kept) and
  // dictionaries (kept opaque).
  void collect_run() {
    std::vector<Operand> operands;
    int depth = 0;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const auto type = tokens_[i].getType();
      if (type == QPDFTokenizer::tt_space || type == QPDFTokenizer::tt_comment ||
          type == QPDFTokenizer::tt_eof) {
        continue;
      }
      const bool opens = type == QPDFTokenizer::tt_array_open || type == QPDFTokenizer::tt_dict_open;
      const bool closes = type == QPDFTokenizer::tt_array_close || type == QPDFTokenizer::tt_dict_close;
      if (depth == 0) {
        if (opens) {
          Operand operand;
          operand.kind = type == QPDFTokenizer::tt_array_open ? Operand::kArray : Operand::kOther;
          operands.push_back(std::move(operand));
          depth = 1;
        } else if (closes) {
          // A stray closing mark belongs to nothing.
        } else if (type == QPDFTokenizer::tt_word) {
          apply(tokens_[i].getValue(), operands);
          operands.clear();
        } else {
          Operand operand;
          operand.token = i;
          operands.push_back(std::move(operand));
        }
        continue;
      }
      Operand& open = operands.back();
      if (opens) {
        if (depth == 1 && open.kind == Operand::kArray) open.elements.emplace_back(std::nullopt);
        ++depth;
      } else if (closes) {
        --depth;
      } else if (depth == 1 && open.kind == Operand::kArray) {
        open.elements.emplace_back(i);
      }
    }
  }

  // `_redact_pdf_run`: the run's text with each character's source, one scan of the pattern,
  // the token put before the first source character of a match and every other one removed.
  void redact_run() {
    struct Source {
      int segment;
      size_t position;
      bool operator<(const Source& other) const {
        return segment != other.segment ? segment < other.segment : position < other.position;
      }
      bool operator==(const Source& other) const {
        return segment == other.segment && position == other.position;
      }
    };
    std::string text;
    std::vector<std::optional<Source>> sources;  // one per byte of `text`
    for (const int item : run_) {
      if (item == kSeparator) {
        text.push_back(' ');
        sources.emplace_back(std::nullopt);
        continue;
      }
      const TextSegment& segment = segments_[static_cast<size_t>(item)];
      for (size_t position = 0; position < segment.chars.size(); ++position) {
        const std::string_view letters = ligature_letters(segment.chars[position]);
        text.append(letters);
        sources.insert(sources.end(), letters.size(), Source{item, position});
      }
    }
    if (platform::trim_view(text).empty()) return;

    std::map<Source, std::vector<std::string>> insertions;
    std::set<Source> deletions;
    for (const auto& [start, length] : pattern_.find_all(text)) {
      const std::string* token = pattern_.token_of(std::string_view(text).substr(start, length));
      if (!token) continue;
      std::optional<Source> first;
      for (size_t i = start; i < start + length; ++i) {
        if (!sources[i]) continue;
        if (!first) first = sources[i];
        deletions.insert(*sources[i]);
      }
      if (!first) continue;
      insertions[*first].push_back(*token);
      ++matches_;
    }
    if (matches_ == 0) return;

    std::set<int> touched;
    for (const Source& source : deletions) touched.insert(source.segment);
    for (const int index : touched) {
      const TextSegment& segment = segments_[static_cast<size_t>(index)];
      std::string utf8;
      for (size_t position = 0; position < segment.chars.size(); ++position) {
        const Source here{index, position};
        if (const auto it = insertions.find(here); it != insertions.end()) {
          for (const std::string& token : it->second) utf8 += token;
        }
        if (!deletions.count(here)) utf8 += segment.chars[position];
      }
      rewritten_[segment.token] = segment.encode(utf8);
    }
  }

  const RunPattern& pattern_;
  std::vector<QPDFTokenizer::Token> tokens_;
  std::vector<TextSegment> segments_;
  std::vector<int> run_;  // segment indexes and separators in stream order
  std::unordered_map<size_t, std::string> rewritten_;
  int64_t matches_ = 0;
};

// Redacts one content stream (a page's, all its streams read as one, or a Form XObject's):
// the matches and, when there were any, the edited stream data.
template <typename Owner>
std::pair<int64_t, std::string> redact_stream(Owner&& owner, const RunPattern& pattern) {
  RunRedactor redactor(pattern);
  std::string edited;
  Pl_String sink("redacted content", nullptr, edited);
  owner.filterContents(&redactor, &sink);
  return {redactor.matches(), std::move(edited)};
}

// `_redact_pdf_xobjects`: every Form XObject of a resources dictionary, drawn or not, once per
// document, and the XObjects of its own resources.
int64_t redact_xobjects(QPDF& pdf, QPDFObjectHandle resources, std::set<QPDFObjGen>& visited,
                        const RunPattern& pattern) {
  if (!resources.isDictionary()) return 0;
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return 0;
  int64_t total = 0;
  for (const std::string& name : xobjects.getKeys()) {
    QPDFObjectHandle xobject = xobjects.getKey(name);
    if (!xobject.isStream() || !xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
    if (!visited.insert(xobject.getObjGen()).second) continue;
    auto [matches, edited] = redact_stream(QPDFPageObjectHelper(xobject), pattern);
    total += matches + redact_xobjects(pdf, xobject.getDict().getKey("/Resources"), visited, pattern);
    if (matches == 0) continue;
    try {
      xobject.replaceStreamData(edited, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    } catch (const std::exception&) {
      // A stream the library will not re-encode is replaced by a new unfiltered one.
      QPDFObjectHandle fresh = QPDFObjectHandle::newStream(&pdf, edited);
      QPDFObjectHandle old_dict = xobject.getDict();
      for (const std::string& key : old_dict.getKeys()) {
        if (key == "/Filter" || key == "/DecodeParms" || key == "/Length") continue;
        fresh.getDict().replaceKey(key, old_dict.getKey(key));
      }
      xobjects.replaceKey(name, fresh);
    }
  }
  return total;
}

// `_pdf_info_seed_matches`: seed matches in the document information's values; the values stay
// as they are, since a rewritten document leaves the dictionary out.
int64_t info_seed_matches(QPDF& pdf, const ContextSeeds& seeds) {
  try {
    QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
    if (!info.isDictionary()) return 0;
    int64_t total = 0;
    for (const std::string& key : info.getKeys()) {
      QPDFObjectHandle value = info.getKey(key);
      std::string text;
      if (value.isString()) {
        text = value.getUTF8Value();
      } else if (value.isName()) {
        text = value.getName();
      } else {
        continue;
      }
      total += apply_seeds(text, seeds).total;
    }
    return total;
  } catch (const std::exception&) {
    return 0;
  }
}

OrderedJson change_record(const EmbeddedDocument& document, int64_t occurrences) {
  OrderedJson change = OrderedJson::object();
  change["path"] = document.path.empty() ? "EMBEDDED-PDF" : document.path;
  change["strategy"] = "embedded_pdf";
  change["label"] = "Embedded PDF text";
  change["redacted"] = !document.file_name.empty() ? document.file_name
                       : !document.title.empty()   ? document.title
                                                   : "embedded PDF";
  change["replacement"] = "PDF text redacted";
  change["occurrences"] = occurrences;
  return change;
}

}  // namespace

bool value_contains_pdf_payload(std::string_view value) {
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '^' && value[i] != '~' && value[i] != '&') continue;
    const std::string piece = remove_white_space(value.substr(start, i - start));
    start = i + 1;
    if (piece.size() < kPdfPayloadMinLength) continue;
    const std::optional<std::string> bytes = lenient_base64_decode(piece);
    if (bytes && looks_like_pdf(*bytes)) return true;
  }
  return false;
}

PdfRedaction redact_pdf_bytes(std::string_view bytes, const ContextSeeds& seeds) {
  PdfRedaction result{std::string(bytes), 0};
  if (seeds.empty()) return result;
  const RunPattern pattern(seeds);

  // The library reads the buffer in place; `result.bytes` outlives both documents.
  QPDF source;
  source.setSuppressWarnings(true);
  source.processMemoryFile("embedded document", result.bytes.data(), result.bytes.size());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(source).getAllPages();
  std::set<QPDFObjGen> visited;
  int64_t total = 0;
  for (QPDFPageObjectHelper& page : pages) {
    QPDFObjectHandle object = page.getObjectHandle();
    if (object.hasKey("/Contents") && !object.getKey("/Contents").isNull()) {
      auto [matches, edited] = redact_stream(page, pattern);
      if (matches > 0) object.replaceKey("/Contents", QPDFObjectHandle::newStream(&source, edited));
      total += matches;
    }
    total += redact_xobjects(source, page.getAttribute("/Resources", false), visited, pattern);
  }
  total += info_seed_matches(source, seeds);
  if (total == 0) return result;

  // A new document of the edited pages and what they refer to: the source's document
  // information and XMP metadata stay behind.
  QPDF redacted;
  redacted.setSuppressWarnings(true);
  redacted.emptyPDF();
  QPDFPageDocumentHelper target(redacted);
  for (QPDFPageObjectHelper& page : pages) target.addPage(page, false);
  QPDFWriter writer(redacted);
  writer.setOutputMemory();
  writer.setMinimumPDFVersion(source.getPDFVersion());
  writer.write();
  const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  return {std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()), total};
}

std::vector<TextSpan> embedded_payload_spans(std::string_view content) {
  std::vector<TextSpan> spans;
  const std::vector<EmbeddedDocument> documents = documents_of(content);
  if (documents.empty()) return spans;
  const hl7::HL7Delimiters delimiters = hl7::detect_delimiters(content);
  const std::vector<Span> lines = split_lines(content);
  const auto field_span = [&](const Span& line, int64_t field) -> std::optional<Span> {
    const std::string_view text = content.substr(line.start, line.length);
    const std::vector<Span> parts = split_spans(text, delimiters.field);
    const size_t part = part_of_field(text, field);
    if (field < 1 || part >= parts.size()) return std::nullopt;
    return Span{line.start + parts[part].start, parts[part].length};
  };
  for (const EmbeddedDocument& document : documents) {
    if (document.value_type == "ZEF") {
      for (const Span& line : lines) {
        if (content.substr(line.start, 3) != "ZEF") continue;
        if (const auto span = field_span(line, 2)) spans.emplace_back(span->start, span->length);
      }
      continue;
    }
    if (document.segment_index < 1 || static_cast<size_t>(document.segment_index) > lines.size()) continue;
    const auto field = field_span(lines[static_cast<size_t>(document.segment_index) - 1], document.field_position);
    if (!field) continue;
    Span span = *field;
    if (const auto component = path_component(document.path)) {
      const std::string_view value = content.substr(field->start, field->length);
      const Span first_repetition = split_spans(value, delimiters.repetition).front();
      const std::vector<Span> components =
          split_spans(value.substr(0, first_repetition.length), delimiters.component);
      if (*component > components.size()) continue;
      span = Span{field->start + components[*component - 1].start, components[*component - 1].length};
    }
    spans.emplace_back(span.start, span.length);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<TextSpan> merged;
  for (const TextSpan& span : spans) {
    if (!merged.empty() && span.first < merged.back().first + merged.back().second) {
      merged.back().second = std::max(merged.back().first + merged.back().second, span.first + span.second) -
                             merged.back().first;
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

bool first_observation_holds_document(std::string_view content) {
  const hl7::ParsedMessage parsed = hl7::parse_message(content);
  const auto first = parsed.find_segment("OBX");
  if (!first) return false;
  for (const EmbeddedDocument& document : find_embedded_documents(parsed)) {
    if (document.segment == "OBX" &&
        document.segment_index == static_cast<int64_t>(first->index())) {
      return true;
    }
  }
  return false;
}

std::set<size_t> observation_document_lines(std::string_view kept_lines) {
  std::set<size_t> lines;
  for (const EmbeddedDocument& document : documents_of(kept_lines)) {
    if (document.segment == "OBX" && document.segment_index >= 1) {
      lines.insert(static_cast<size_t>(document.segment_index - 1));
    }
  }
  return lines;
}

std::string replace_embedded_payload(std::string_view content, const EmbeddedDocument& document,
                                     std::string_view payload) {
  if (document.segment_index < 1 || document.field_position < 1) {
    return hl7::set_hl7_path(content, document.path, payload);
  }
  const std::optional<size_t> component = path_component(document.path);
  const hl7::HL7Delimiters delimiters = hl7::detect_delimiters(content);
  const std::string line_break = line_break_of(content);
  std::vector<std::string> lines;
  for (const Span& span : split_lines(content)) lines.emplace_back(content.substr(span.start, span.length));
  const auto index = static_cast<size_t>(document.segment_index);
  if (index > lines.size()) return std::string(content);

  std::vector<std::string> parts = split_text(lines[index - 1], delimiters.field);
  const size_t part = part_of_field(lines[index - 1], document.field_position);
  while (parts.size() <= part) parts.emplace_back();
  if (component) {
    // Only the first repetition's component is the payload; other repetitions stay.
    std::vector<std::string> repetitions = split_text(parts[part], delimiters.repetition);
    std::vector<std::string> components = split_text(repetitions.front(), delimiters.component);
    while (components.size() < *component) components.emplace_back();
    components[*component - 1] = std::string(payload);
    repetitions.front() = join(components, std::string(1, delimiters.component));
    parts[part] = join(repetitions, std::string(1, delimiters.repetition));
  } else {
    parts[part] = std::string(payload);
  }
  lines[index - 1] = join(parts, std::string(1, delimiters.field));
  return join(lines, line_break);
}

std::string replace_zef_payload(std::string_view content, std::string_view payload) {
  const hl7::HL7Delimiters delimiters = hl7::detect_delimiters(content);
  const std::string line_break = line_break_of(content);
  std::vector<std::string> lines;
  for (const Span& span : split_lines(content)) lines.emplace_back(content.substr(span.start, span.length));

  struct Chunk {
    size_t line;
    int64_t sequence;
    size_t former_size;
  };
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("ZEF", 0) != 0) continue;
    const std::vector<std::string> parts = split_text(lines[i], delimiters.field);
    const auto sequence = parts.size() > 1 ? whole_number(parts[1]) : std::nullopt;
    chunks.push_back({i, sequence ? *sequence : static_cast<int64_t>(i + 1),
                      parts.size() > 2 ? remove_white_space(parts[2]).size() : 0});
  }
  if (chunks.empty()) return std::string(content);
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.sequence < b.sequence; });

  size_t offset = 0;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const size_t left = payload.size() - offset;
    // Every chunk but the last keeps its former size (a chunk that was empty takes the rest);
    // the last takes whatever remains.
    const bool last = k + 1 == chunks.size();
    const size_t take = !last && chunks[k].former_size > 0 ? std::min(chunks[k].former_size, left) : left;
    std::vector<std::string> parts = split_text(lines[chunks[k].line], delimiters.field);
    while (parts.size() <= 2) parts.emplace_back();
    parts[2] = std::string(payload.substr(offset, take));
    offset += take;
    lines[chunks[k].line] = join(parts, std::string(1, delimiters.field));
  }
  return join(lines, line_break);
}

EmbeddedPdfRedaction redact_embedded_pdfs(std::string_view content, const ContextSeeds& seeds,
                                          const platform::Config* /*config*/) {
  EmbeddedPdfRedaction result{std::string(content), {}, 0};
  if (seeds.empty()) return result;
  // The list is taken once: writing a document back does not move the others.
  for (const EmbeddedDocument& document : documents_of(content)) {
    if (document.mime_type != "application/pdf" || document.base64.empty()) continue;
    const std::optional<std::string> bytes = lenient_base64_decode(document.base64);
    if (!bytes) continue;
    const PdfRedaction redacted = redact_pdf_bytes(*bytes, seeds);
    if (redacted.occurrences == 0) continue;
    const std::string payload = platform::base64_encode(redacted.bytes);
    if (document.value_type == "ZEF") {
      result.text = replace_zef_payload(result.text, payload);
    } else if (!document.path.empty()) {
      result.text = replace_embedded_payload(result.text, document, payload);
    } else {
      continue;
    }
    result.changes.push_back(change_record(document, redacted.occurrences));
    result.occurrences += redacted.occurrences;
  }
  return result;
}

}  // namespace tavrin::editor
