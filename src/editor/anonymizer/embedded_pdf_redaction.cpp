#include "editor/anonymizer/embedded_pdf_redaction.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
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
#include <chrono>
#include <cmath>
#include <exception>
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
        pattern += chars[k].size() == 1 && is_space_byte(chars[k][0])
                       ? "\\s"
                       : escape_pattern_literal(chars[k]);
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
      {"\xEF\xAC\x80", "ff"},  {"\xEF\xAC\x81", "fi"},  {"\xEF\xAC\x82", "fl"},
      {"\xEF\xAC\x83", "ffi"}, {"\xEF\xAC\x84", "ffl"}, {"\xEF\xAC\x85", "st"},
      {"\xEF\xAC\x86", "st"},
  };
  for (const auto& [ligature, letters] : table) {
    if (ch == ligature) return letters;
  }
  return ch;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (char c : bytes) platform::append_utf8(out, static_cast<unsigned char>(c));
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
// one Latin-1 character per byte, which is how simple fonts map their codes to letters. Only
// where the operand stands is kept: its characters are read again for the few that change.
struct TextSegment {
  size_t offset = 0;        // of the string token in the decoded stream
  size_t length = 0;        // of the token's raw text
  uint32_t first_char = 0;  // the run's number of the segment's first character
  bool text_kind = false;

  static bool is_text_kind(const std::string& value) {
    return value.size() >= 2 && ((value[0] == '\xFE' && value[1] == '\xFF') ||
                                 (value[0] == '\xFF' && value[1] == '\xFE'));
  }
  static std::vector<std::string> chars_of(const std::string& value) {
    return utf8_chars(is_text_kind(value) ? QPDFObjectHandle::newString(value).getUTF8Value()
                                          : latin1_to_utf8(value));
  }

  // The operand's new value: a text string again for the text kind, Latin-1 bytes otherwise.
  std::string encode(const std::string& utf8) const {
    if (text_kind) return QUtil::utf8_to_utf16(utf8);
    std::string bytes;
    for (const std::string& ch : utf8_chars(utf8)) bytes.push_back(utf8_char_to_latin1(ch));
    return bytes;
  }
};

std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

[[noreturn]] void refuse(const std::string& reason) {
  throw PdfRedactionRefused("The embedded PDF document was not redacted: " + reason + ".");
}

// What one document has spent of its limits: the decoded bytes of every stream read and the
// time since its reading began (steady clock).
class Budget {
 public:
  explicit Budget(const PdfRedactionLimits& limits)
      : limits_(limits), start_(std::chrono::steady_clock::now()) {}

  const PdfRedactionLimits& limits() const { return limits_; }

  void check_time() const {
    if (std::chrono::steady_clock::now() - start_ >= limits_.time) {
      refuse("reading it takes longer than " + std::to_string(limits_.time.count()) + " ms");
    }
  }

  // `what` is the phrase before "deeper than", e.g. "its forms nest".
  void check_depth(size_t depth, std::string_view what) const {
    if (depth > limits_.depth) {
      refuse(std::string(what) + " deeper than " + std::to_string(limits_.depth) + " levels");
    }
  }

  // Adds decoded bytes of the stream being read; refuses past either size.
  void add(size_t& stream_total, size_t bytes) {
    if (bytes > limits_.stream_bytes - std::min(stream_total, limits_.stream_bytes)) {
      refuse("one of its streams inflates past " + size_text(limits_.stream_bytes));
    }
    if (bytes > limits_.document_bytes - std::min(document_total_, limits_.document_bytes)) {
      refuse("its streams inflate past " + size_text(limits_.document_bytes) + " in all");
    }
    stream_total += bytes;
    document_total_ += bytes;
  }

 private:
  const PdfRedactionLimits& limits_;
  std::chrono::steady_clock::time_point start_;
  size_t document_total_ = 0;
};

// Keeps a stream's decoded bytes within the budget, and keeps the bytes themselves when given a
// text for them: past a bound the decoding stops at once, and the refusal is raised again once
// the library has given the call back.
class BoundedSink : public Pipeline {
 public:
  BoundedSink(std::string* out, Budget& budget)
      : Pipeline(out ? "bounded stream data" : "counted stream data", nullptr),
        out_(out),
        budget_(budget) {}

  void write(unsigned char const* data, size_t length) override {
    try {
      budget_.add(stream_total_, length);
      budget_.check_time();
    } catch (const PdfRedactionRefused&) {
      refusal_ = std::current_exception();
      throw;
    }
    if (out_) out_->append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}

  void rethrow_refusal() const {
    if (refusal_) std::rethrow_exception(refusal_);
  }

 private:
  std::string* out_;
  Budget& budget_;
  size_t stream_total_ = 0;
  std::exception_ptr refusal_;
};

// The library inflates a whole object stream as soon as one object in it is read: each is
// measured against the bounds first. One that cannot be decoded is left to the library, which
// reads around it.
void check_object_streams(QPDF& pdf, Budget& budget) {
  std::set<int> numbers;
  for (const auto& [object, entry] : pdf.getXRefTable()) {
    if (entry.getType() == 2) numbers.insert(entry.getObjStreamNumber());
  }
  for (const int number : numbers) {
    QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
    if (!stream.isStream()) continue;
    BoundedSink sink(nullptr, budget);
    bool filtered = false;
    stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
    sink.rethrow_refusal();
  }
}

// The decoded data of one stream, appended to `out`; throws when the library cannot decode it
// and refuses past a bound.
void decode_stream(QPDFObjectHandle stream, std::string& out, Budget& budget) {
  BoundedSink sink(&out, budget);
  bool filtered = false;
  const bool ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
  sink.rethrow_refusal();
  if (!ok) throw std::runtime_error("errors while decoding a stream of the document");
}

// The content of a page (its streams read as one, a line break between two when the first does
// not end with one) or of a form.
std::string content_data(QPDFObjectHandle contents, Budget& budget) {
  std::string data;
  std::vector<QPDFObjectHandle> streams;
  if (contents.isStream()) {
    streams.push_back(contents);
  } else if (contents.isArray()) {
    for (int i = 0; i < contents.getArrayNItems(); ++i) {
      QPDFObjectHandle item = contents.getArrayItem(i);
      if (item.isStream()) streams.push_back(item);
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0 && (data.empty() || data.back() != '\n')) data.push_back('\n');
    decode_stream(streams[i], data, budget);
  }
  return data;
}

constexpr uint32_t kNoSource = UINT32_MAX;

// One content stream read token by token, and the text operands redacted as one run at its end.
// Only the operands awaiting their operator and the places of the run's text operands are held;
// when something matched, the stream is written out again with the changed strings put in
// place of the old ones, everything else byte for byte.
class RunRedactor {
 public:
  RunRedactor(const RunPattern& pattern, Budget& budget) : pattern_(pattern), budget_(budget) {}

  // The matches and, with any, the edited data.
  std::pair<int64_t, std::string> redact(const std::string& data) {
    data_ = &data;
    scan();
    redact_run();
    if (matches_ == 0) return {0, std::string()};
    std::string edited;
    edited.reserve(data.size());
    size_t pos = 0;
    for (const auto& [index, value] : rewritten_) {
      const TextSegment& segment = segments_[index];
      edited.append(data, pos, segment.offset - pos);
      edited += QPDFTokenizer::Token(QPDFTokenizer::tt_string, value).getRawValue();
      pos = segment.offset + segment.length;
    }
    edited.append(data, pos, std::string::npos);
    return {matches_, std::move(edited)};
  }

 private:
  // A token kept while it awaits its operator: only what the run needs of it.
  struct Held {
    QPDFTokenizer::token_type_e type = QPDFTokenizer::tt_bad;
    size_t offset = 0;
    size_t length = 0;
    std::string value;  // of a string or a number
  };
  struct Operand {
    enum Kind { kScalar, kArray, kOther } kind = kScalar;
    Held scalar;
    std::vector<std::optional<Held>> elements;  // of an array; none for a nested value
  };

  static bool is_string(const Held& held) { return held.type == QPDFTokenizer::tt_string; }

  static std::optional<double> number(const Held& held) {
    if (held.type != QPDFTokenizer::tt_integer && held.type != QPDFTokenizer::tt_real)
      return std::nullopt;
    const std::string& text = held.value;
    double value = 0;
    const char* begin = text.data();
    if (!text.empty() && text[0] == '+') ++begin;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }

  // One more token held: a segment of the run or an operand awaiting its operator.
  void count_held() {
    if (segments_.size() + operand_tokens_ + 1 > budget_.limits().held_tokens) {
      refuse("a content stream holds more than " + std::to_string(budget_.limits().held_tokens) +
             " operands at once");
    }
  }

  void separator() {
    text_.push_back(' ');
    sources_.push_back(kNoSource);
  }

  void string_operand(const Held* held) {
    if (!held || !is_string(*held)) {
      separator();
      return;
    }
    count_held();  // the segment stays for the run
    TextSegment segment;
    segment.offset = held->offset;
    segment.length = held->length;
    segment.first_char = next_char_;
    segment.text_kind = TextSegment::is_text_kind(held->value);
    const std::vector<std::string> chars = TextSegment::chars_of(held->value);
    if (chars.size() >= kNoSource - next_char_) refuse("a content stream holds too much text");
    for (const std::string& ch : chars) {
      const std::string_view letters = ligature_letters(ch);
      text_.append(letters);
      sources_.insert(sources_.end(), letters.size(), next_char_);
      ++next_char_;
    }
    segments_.push_back(segment);
  }

  void apply(const std::string& op, const std::vector<Operand>& operands) {
    const auto at = [&](size_t i) -> const Operand* {
      return i < operands.size() ? &operands[i] : nullptr;
    };
    const auto scalar = [&](size_t i) -> const Held* {
      const Operand* operand = at(i);
      return operand && operand->kind == Operand::kScalar ? &operand->scalar : nullptr;
    };
    if (op == "BT" || op == "ET" || op == "T*" || op == "Tm") {
      separator();
    } else if (op == "Tj") {
      string_operand(scalar(0));
    } else if (op == "'") {
      separator();
      string_operand(scalar(0));
    } else if (op == "\"") {
      separator();
      string_operand(scalar(2));
    } else if (op == "TJ") {
      const Operand* array = at(0);
      if (!array || array->kind != Operand::kArray) return;
      for (const auto& element : array->elements) {
        if (!element) continue;
        if (is_string(*element)) {
          string_operand(&*element);
        } else if (const auto gap = number(*element);
                   gap && std::fabs(*gap) >= kPdfWordGapThreshold) {
          separator();
        }
      }
    } else if (op == "Td" || op == "TD") {
      const Held* vertical = scalar(1);
      const auto offset = vertical ? number(*vertical) : std::nullopt;
      if (!offset || *offset != 0) separator();
    }
  }

  // Operands gathered between operators: scalars, arrays (their top-level elements kept) and
  // dictionaries (kept opaque). An inline image's data is read as one token.
  void scan() {
    const std::string& data = *data_;
    Buffer buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size());
    auto input = std::make_shared<BufferInputSource>("content stream", &buffer);
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();
    std::vector<Operand> operands;
    int depth = 0;
    size_t since_check = 0;
    while (true) {
      if (++since_check == 4096) {
        since_check = 0;
        budget_.check_time();
      }
      const auto before = input->tell();
      const QPDFTokenizer::Token token = tokenizer.readToken(input, "content stream", true);
      const auto type = token.getType();
      if (type == QPDFTokenizer::tt_eof || input->tell() == before) break;
      const size_t start = static_cast<size_t>(input->getLastOffset());
      const size_t end = static_cast<size_t>(input->tell());
      if (type == QPDFTokenizer::tt_space || type == QPDFTokenizer::tt_comment) continue;
      const auto held_of = [&]() {
        Held held;
        held.type = type;
        held.offset = start;
        held.length = end - start;
        if (type == QPDFTokenizer::tt_string || type == QPDFTokenizer::tt_integer ||
            type == QPDFTokenizer::tt_real) {
          held.value = token.getValue();
        }
        return held;
      };
      const bool opens =
          type == QPDFTokenizer::tt_array_open || type == QPDFTokenizer::tt_dict_open;
      const bool closes =
          type == QPDFTokenizer::tt_array_close || type == QPDFTokenizer::tt_dict_close;
      if (depth == 0) {
        if (opens) {
          Operand operand;
          operand.kind = type == QPDFTokenizer::tt_array_open ? Operand::kArray : Operand::kOther;
          count_held();
          ++operand_tokens_;
          operands.push_back(std::move(operand));
          depth = 1;
        } else if (closes) {
          // A stray closing mark belongs to nothing.
        } else if (type == QPDFTokenizer::tt_word) {
          apply(token.getValue(), operands);
          operand_tokens_ = 0;
          operands.clear();
          if (token.getValue() == "ID") {
            // The byte after the operator belongs to it; the image's data follows.
            char ch = ' ';
            input->read(&ch, 1);
            tokenizer.expectInlineImage(input);
          }
        } else {
          Operand operand;
          operand.scalar = held_of();
          count_held();
          ++operand_tokens_;
          operands.push_back(std::move(operand));
        }
        continue;
      }
      Operand& open = operands.back();
      if (opens) {
        if (depth == 1 && open.kind == Operand::kArray) {
          count_held();
          ++operand_tokens_;
          open.elements.emplace_back(std::nullopt);
        }
        ++depth;
      } else if (closes) {
        --depth;
      } else if (depth == 1 && open.kind == Operand::kArray) {
        count_held();
        ++operand_tokens_;
        open.elements.emplace_back(held_of());
      }
    }
  }

  // `_redact_pdf_run`: the run's text with each character's source, one scan of the pattern,
  // the token put before the first source character of a match and every other one removed.
  void redact_run() {
    if (platform::trim_view(text_).empty()) return;
    std::map<uint32_t, std::vector<std::string>> insertions;
    std::set<uint32_t> deletions;
    for (const auto& [start, length] : pattern_.find_all(text_)) {
      const std::string* token = pattern_.token_of(std::string_view(text_).substr(start, length));
      if (!token) continue;
      std::optional<uint32_t> first;
      for (size_t i = start; i < start + length; ++i) {
        if (sources_[i] == kNoSource) continue;
        if (!first) first = sources_[i];
        deletions.insert(sources_[i]);
      }
      if (!first) continue;
      insertions[*first].push_back(*token);
      ++matches_;
    }
    if (matches_ == 0) return;

    // The segment of a character: the last whose first character is not after it.
    const auto segment_of = [&](uint32_t ch) {
      const auto it =
          std::upper_bound(segments_.begin(), segments_.end(), ch,
                           [](uint32_t c, const TextSegment& s) { return c < s.first_char; });
      return static_cast<size_t>(it - segments_.begin()) - 1;
    };
    std::set<size_t> touched;
    for (const uint32_t ch : deletions) touched.insert(segment_of(ch));
    for (const size_t index : touched) {
      const TextSegment& segment = segments_[index];
      const std::vector<std::string> chars = TextSegment::chars_of(value_at(segment));
      std::string utf8;
      for (size_t position = 0; position < chars.size(); ++position) {
        const uint32_t here = segment.first_char + static_cast<uint32_t>(position);
        if (const auto it = insertions.find(here); it != insertions.end()) {
          for (const std::string& token : it->second) utf8 += token;
        }
        if (!deletions.count(here)) utf8 += chars[position];
      }
      rewritten_[index] = segment.encode(utf8);
    }
  }

  // The value of a segment's string, read again from its place in the stream.
  std::string value_at(const TextSegment& segment) const {
    const std::string raw = data_->substr(segment.offset, segment.length);
    auto input = std::make_shared<BufferInputSource>("content string", raw);
    QPDFTokenizer tokenizer;
    return tokenizer.readToken(input, "content string", true).getValue();
  }

  const RunPattern& pattern_;
  Budget& budget_;
  const std::string* data_ = nullptr;
  std::vector<TextSegment> segments_;
  std::string text_;               // the run's text
  std::vector<uint32_t> sources_;  // per byte of the text: its character's number, or none
  uint32_t next_char_ = 0;
  size_t operand_tokens_ = 0;                // operands and array elements awaiting their operator
  std::map<size_t, std::string> rewritten_;  // segment to its new value, in stream order
  int64_t matches_ = 0;
};

// Redacts one content stream (a page's, all its streams read as one, or a Form XObject's):
// the matches and, when there were any, the edited stream data.
std::pair<int64_t, std::string> redact_stream(QPDFObjectHandle contents, const RunPattern& pattern,
                                              Budget& budget) {
  const std::string data = content_data(contents, budget);
  return RunRedactor(pattern, budget).redact(data);
}

// Stores a form's edited content; a stream the library will not re-encode is replaced by a new
// unfiltered one, put in its place in the dictionary that holds it.
void store_form(QPDF& pdf, QPDFObjectHandle holder, const std::string& key, QPDFObjectHandle form,
                const std::string& edited) {
  try {
    form.replaceStreamData(edited, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  } catch (const std::exception&) {
    QPDFObjectHandle fresh = QPDFObjectHandle::newStream(&pdf, edited);
    QPDFObjectHandle old_dict = form.getDict();
    for (const std::string& name : old_dict.getKeys()) {
      if (name == "/Filter" || name == "/DecodeParms" || name == "/Length") continue;
      fresh.getDict().replaceKey(name, old_dict.getKey(name));
    }
    holder.replaceKey(key, fresh);
  }
}

// `_redact_pdf_xobjects`: every Form XObject of a resources dictionary, drawn or not, once per
// document, and the XObjects of its own resources, walked with a list of its own rather than
// the call stack so that no nesting can exhaust it; `depth` is the level of the resources'
// owner (1 for a page or an appearance), and a form deeper than the bound is refused.
int64_t redact_xobjects(QPDF& pdf, QPDFObjectHandle resources, std::set<QPDFObjGen>& visited,
                        const RunPattern& pattern, Budget& budget, size_t depth = 1) {
  struct Pending {
    QPDFObjectHandle resources;
    size_t depth;
  };
  std::vector<Pending> pending{{resources, depth}};
  int64_t total = 0;
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    if (!next.resources.isDictionary()) continue;
    QPDFObjectHandle xobjects = next.resources.getKey("/XObject");
    if (!xobjects.isDictionary()) continue;
    const std::set<std::string> names = xobjects.getKeys();
    std::vector<Pending> below;
    for (const std::string& name : names) {
      budget.check_time();
      QPDFObjectHandle xobject = xobjects.getKey(name);
      if (!xobject.isStream() || !xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form"))
        continue;
      if (!visited.insert(xobject.getObjGen()).second) continue;
      budget.check_depth(next.depth, "its forms nest");
      auto [matches, edited] = redact_stream(xobject, pattern, budget);
      total += matches;
      if (matches > 0) store_form(pdf, xobjects, name, xobject, edited);
      below.push_back({xobject.getDict().getKey("/Resources"), next.depth + 1});
    }
    // The first form's own forms are read next, as a walk down would.
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
  return total;
}

// ---- annotations ------------------------------------------------------------------------------

// The seed matches of a text replaced by their tokens (the run's split-tolerant matching).
std::pair<int64_t, std::string> redact_text(std::string_view text, const RunPattern& pattern) {
  std::string out;
  int64_t matches = 0;
  size_t pos = 0;
  for (const auto& [start, length] : pattern.find_all(text)) {
    const std::string* token = pattern.token_of(text.substr(start, length));
    if (!token) continue;
    out.append(text, pos, start - pos);
    out += *token;
    pos = start + length;
    ++matches;
  }
  if (matches == 0) return {0, std::string()};
  out.append(text.substr(pos));
  return {matches, std::move(out)};
}

// Stream data as UTF-8 text: as it is when it is UTF-8, else read one Latin-1 character per byte.
std::string latin1_or_utf8(const std::string& data) {
  return platform::is_valid_utf8(data) ? data : latin1_to_utf8(data);
}

// A text string (or a stream of text, as rich text may be) redacted in place.
int64_t redact_text_value(QPDFObjectHandle holder, const std::string& key,
                          const RunPattern& pattern, Budget& budget) {
  QPDFObjectHandle value = holder.getKey(key);
  if (value.isString()) {
    auto [matches, text] = redact_text(value.getUTF8Value(), pattern);
    if (matches > 0) holder.replaceKey(key, QPDFObjectHandle::newUnicodeString(text));
    return matches;
  }
  if (value.isStream()) {
    std::string data;
    decode_stream(value, data, budget);
    auto [matches, text] = redact_text(latin1_or_utf8(data), pattern);
    if (matches > 0)
      value.replaceStreamData(text, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    return matches;
  }
  if (value.isArray()) {
    int64_t matches = 0;
    for (int i = 0; i < value.getArrayNItems(); ++i) {
      QPDFObjectHandle item = value.getArrayItem(i);
      if (item.isString()) {
        auto [found, text] = redact_text(item.getUTF8Value(), pattern);
        if (found > 0) value.setArrayItem(i, QPDFObjectHandle::newUnicodeString(text));
        matches += found;
      } else if (item.isArray()) {
        // A choice field's option: [export value, shown text].
        for (int k = 0; k < item.getArrayNItems(); ++k) {
          QPDFObjectHandle part = item.getArrayItem(k);
          if (!part.isString()) continue;
          auto [found, text] = redact_text(part.getUTF8Value(), pattern);
          if (found > 0) item.setArrayItem(k, QPDFObjectHandle::newUnicodeString(text));
          matches += found;
        }
      }
    }
    return matches;
  }
  return 0;
}

// The entries of an annotation or form field that hold text people read: its contents, title,
// rich text, subject, field names and values and choices, and the captions of its appearance
// characteristics.
constexpr const char* kAnnotationTextKeys[] = {"/Contents", "/T", "/RC", "/Subj", "/TU",
                                               "/TM",       "/V", "/DV", "/Opt",  "/NM"};
constexpr const char* kCaptionKeys[] = {"/CA", "/RC", "/AC"};

int64_t redact_text_entries(QPDFObjectHandle dict, const RunPattern& pattern, Budget& budget) {
  int64_t total = 0;
  for (const char* key : kAnnotationTextKeys) {
    if (dict.hasKey(key)) total += redact_text_value(dict, key, pattern, budget);
  }
  QPDFObjectHandle characteristics = dict.getKey("/MK");
  if (characteristics.isDictionary()) {
    for (const char* key : kCaptionKeys) {
      if (characteristics.hasKey(key))
        total += redact_text_value(characteristics, key, pattern, budget);
    }
  }
  return total;
}

// An appearance (a form of its own) and the forms it draws.
int64_t redact_appearance(QPDF& pdf, QPDFObjectHandle holder, const std::string& key,
                          std::set<QPDFObjGen>& visited, const RunPattern& pattern,
                          Budget& budget) {
  QPDFObjectHandle appearance = holder.getKey(key);
  if (!appearance.isStream()) return 0;
  if (appearance.isIndirect() && !visited.insert(appearance.getObjGen()).second) return 0;
  auto [matches, edited] = redact_stream(appearance, pattern, budget);
  if (matches > 0) store_form(pdf, holder, key, appearance, edited);
  return matches + redact_xobjects(pdf, appearance.getDict().getKey("/Resources"), visited, pattern,
                                   budget, 2);
}

// Every annotation of a page: its text entries, those of the form fields above it (walked up
// with a bound rather than followed without end), its appearance streams in every state, and its
// pop-up.
int64_t redact_annotations(QPDF& pdf, QPDFObjectHandle page, std::set<QPDFObjGen>& visited,
                           std::set<QPDFObjGen>& seen_annotations, const RunPattern& pattern,
                           Budget& budget) {
  QPDFObjectHandle annotations = page.getKey("/Annots");
  if (!annotations.isArray()) return 0;
  std::vector<QPDFObjectHandle> pending;
  for (int i = 0; i < annotations.getArrayNItems(); ++i)
    pending.push_back(annotations.getArrayItem(i));
  int64_t total = 0;
  while (!pending.empty()) {
    QPDFObjectHandle annotation = pending.back();
    pending.pop_back();
    budget.check_time();
    if (!annotation.isDictionary()) continue;
    if (annotation.isIndirect() && !seen_annotations.insert(annotation.getObjGen()).second)
      continue;
    total += redact_text_entries(annotation, pattern, budget);
    QPDFObjectHandle field = annotation.getKey("/Parent");
    for (size_t level = 1; field.isDictionary(); ++level) {
      if (field.isIndirect() && !seen_annotations.insert(field.getObjGen()).second) break;
      budget.check_depth(level, "its form fields nest");
      total += redact_text_entries(field, pattern, budget);
      field = field.getKey("/Parent");
    }
    QPDFObjectHandle appearances = annotation.getKey("/AP");
    if (appearances.isDictionary()) {
      for (const char* kind : {"/N", "/R", "/D"}) {
        QPDFObjectHandle entry = appearances.getKey(kind);
        if (entry.isStream()) {
          total += redact_appearance(pdf, appearances, kind, visited, pattern, budget);
        } else if (entry.isDictionary()) {
          for (const std::string& state : entry.getKeys()) {
            total += redact_appearance(pdf, entry, state, visited, pattern, budget);
          }
        }
      }
    }
    QPDFObjectHandle popup = annotation.getKey("/Popup");
    if (popup.isDictionary()) pending.push_back(popup);
  }
  return total;
}

// ---- depth ------------------------------------------------------------------------------------

// The page tree's depth, walked with a list of its own before the library walks it (which it
// does by recursion): a tree deeper than the bound is refused.
void check_page_tree(QPDF& pdf, Budget& budget) {
  QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
  std::vector<std::pair<QPDFObjectHandle, size_t>> pending{{root, 1}};
  std::set<QPDFObjGen> seen;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node.isDictionary()) continue;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    budget.check_depth(depth, "its page tree goes");
    budget.check_time();
    for (int i = 0; i < kids.getArrayNItems(); ++i)
      pending.emplace_back(kids.getArrayItem(i), depth + 1);
  }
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

PdfRedaction redact_pdf_bytes(std::string_view bytes, const ContextSeeds& seeds,
                              const PdfRedactionLimits& limits) {
  PdfRedaction result{std::string(bytes), 0};
  if (seeds.empty()) return result;
  const RunPattern pattern(seeds);
  Budget budget(limits);

  // The library reads the buffer in place; `result.bytes` outlives the document.
  QPDF source;
  source.setSuppressWarnings(true);
  source.processMemoryFile("embedded document", result.bytes.data(), result.bytes.size());
  check_object_streams(source, budget);
  check_page_tree(source, budget);
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(source).getAllPages();
  std::set<QPDFObjGen> visited;
  std::set<QPDFObjGen> annotations;
  int64_t total = 0;
  for (QPDFPageObjectHelper& page : pages) {
    budget.check_time();
    QPDFObjectHandle object = page.getObjectHandle();
    if (object.hasKey("/Contents") && !object.getKey("/Contents").isNull()) {
      auto [matches, edited] = redact_stream(object.getKey("/Contents"), pattern, budget);
      if (matches > 0) object.replaceKey("/Contents", QPDFObjectHandle::newStream(&source, edited));
      total += matches;
    }
    total +=
        redact_xobjects(source, page.getAttribute("/Resources", false), visited, pattern, budget);
    total += redact_annotations(source, object, visited, annotations, pattern, budget);
  }
  total += info_seed_matches(source, seeds);
  if (total == 0) return result;

  // The document is written again with a catalogue of only its pages, so that the pages and
  // what they refer to are all it holds: the source's document information, XMP metadata and
  // other catalogue entries stay behind. The library writes it from a queue of objects rather
  // than by walking down references, and the depth checks above bound what it walks itself.
  QPDFPageDocumentHelper(source).pushInheritedAttributesToPage();
  QPDFObjectHandle tree = source.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages >>"));
  QPDFObjectHandle kids = QPDFObjectHandle::newArray();
  for (QPDFPageObjectHelper& page : pages) {
    QPDFObjectHandle object = page.getObjectHandle();
    object.replaceKey("/Parent", tree);
    kids.appendItem(object);
  }
  tree.replaceKey("/Kids", kids);
  tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
  QPDFObjectHandle catalog =
      source.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Catalog >>"));
  catalog.replaceKey("/Pages", tree);
  const std::string version = source.getPDFVersion();
  QPDFObjectHandle trailer = source.getTrailer();
  for (const std::string& key : trailer.getKeys()) trailer.removeKey(key);
  trailer.replaceKey("/Root", catalog);

  QPDFWriter writer(source);
  writer.setOutputMemory();
  writer.setPreserveEncryption(false);
  writer.setObjectStreamMode(qpdf_o_disable);
  // Streams the pass left alone are copied as they are, never inflated again to be written.
  writer.setDecodeLevel(qpdf_dl_none);
  writer.setMinimumPDFVersion(version);
  writer.write();
  const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  return {std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()),
          total};
}

EmbeddedPdfRedaction redact_embedded_pdfs(std::string_view content, const ContextSeeds& seeds,
                                          const platform::Config* /*config*/,
                                          const PdfRedactionLimits& limits) {
  EmbeddedPdfRedaction result{std::string(content), {}, 0};
  if (seeds.empty()) return result;
  // The list is taken once: writing a document back does not move the others.
  for (const EmbeddedDocument& document : find_embedded_documents(hl7::parse_message(content))) {
    if (document.mime_type != "application/pdf" || document.base64.empty()) continue;
    const std::optional<std::string> bytes = lenient_base64_decode(document.base64);
    if (!bytes) continue;
    PdfRedaction redacted;
    try {
      redacted = redact_pdf_bytes(*bytes, seeds, limits);
    } catch (const PdfRedactionRefused& refusal) {
      // The place is the message's own; the document's values never reach the answer.
      const std::string place = document.path.empty() ? "" : " at " + document.path;
      std::string message = refusal.what();
      const std::string_view lead = "The embedded PDF document";
      if (message.rfind(lead, 0) == 0) message.insert(lead.size(), place);
      throw PdfRedactionRefused(message);
    }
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
