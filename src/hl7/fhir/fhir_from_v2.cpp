// HL7 v2 to FHIR R4: the message read segment by segment into a collection Bundle.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "hl7/codec/charset.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/fhir/fhir_converter.h"
#include "hl7/fhir/fhir_values.h"
#include "hl7/fhir/fhir_vocabulary.h"
#include "platform/crypto.h"
#include "platform/http/http_message.h"
#include "platform/json_decimal.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using namespace fhir;

namespace {

// The lines trimmed, empty ones left out, joined by CR: the text the parser reads.
std::string message_text(std::string_view text) {
  const std::string unified =
      platform::replace_all(platform::replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::string out;
  for (const auto& line : platform::split(unified, '\n')) {
    const std::string_view trimmed = platform::trim_view(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back('\r');
    out.append(trimmed);
  }
  return out;
}

// The message as the characters it means, and the set its hex escapes are bytes of. The text
// comes as characters already, but a message in a 7-bit set of code extension (ISO-2022-JP, as
// Japanese systems write it) still holds its escape sequences: ASCII text is read as the codec
// reads received bytes, in the sets MSH-18 names. Text with characters outside ASCII, and text
// the codec would refuse, is taken as it is.
struct MessageCharacters {
  std::string text;
  std::string escape_charset;
};

MessageCharacters message_characters(std::string text) {
  MessageCharacters out;
  out.escape_charset = msh18_charset(text);
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    ReceivedText received = read_received_text(text);
    if (!received.refused()) {
      if (!received.encoding.empty()) out.escape_charset = received.encoding;
      out.text = std::move(received.text);
      return out;
    }
  }
  out.text = std::move(text);
  return out;
}

// One parsed segment read with its message's delimiters; `raw(n)` is SEG-n as the parser counts
// it (MSH-1 the field character).
class Segment {
 public:
  // `charset` names the set the message's \Xhh..\ escapes are bytes of.
  Segment(const ParsedSegment& segment, const HL7Delimiters& delimiters, std::string_view charset)
      : segment_(segment), delimiters_(delimiters), charset_(charset) {
    const std::string_view line = segment_.raw();
    name_ = line.substr(0, line.find(delimiters_.field));
  }

  std::string_view name() const { return name_; }
  char repetition_character() const { return delimiters_.repetition; }
  bool has(size_t n) const { return n >= 1 && n <= segment_.field_count(); }
  // The field as written, or none past the end of the line.
  std::optional<std::string_view> raw(size_t n) const {
    if (!has(n)) return std::nullopt;
    return segment_.field_value(n);
  }
  // The field's plain text: escape sequences decoded (FHIR texts carry no HL7 escaping).
  std::string text(size_t n) const { return decoded(raw(n).value_or("")); }
  std::string trimmed(size_t n) const { return platform::trim(text(n)); }
  bool present(size_t n) const { return !trimmed(n).empty(); }
  // Component k (from 1) of the whole field, trimmed and decoded; repetitions are not split.
  std::string component(size_t n, size_t k) const {
    const auto piece = Pieces(raw(n).value_or(""), delimiters_.component).at(k);
    return piece ? platform::trim(decoded(*piece)) : "";
  }
  std::vector<std::string_view> components(size_t n) const {
    return pieces(raw(n).value_or(""), delimiters_.component);
  }
  // The field's repetitions as written, blank ones left out.
  std::vector<std::string_view> repetitions(size_t n) const {
    std::vector<std::string_view> out;
    for (std::string_view piece : pieces(raw(n).value_or(""), delimiters_.repetition)) {
      if (!platform::trim_view(piece).empty()) out.push_back(piece);
    }
    return out;
  }
  // Component k (from 1) of one repetition as written, or empty.
  std::string_view raw_part(std::string_view repetition, size_t k) const {
    return Pieces(repetition, delimiters_.component).at(k).value_or("");
  }
  // Component k of one repetition, and subcomponent s of one component, trimmed and decoded.
  std::string part(std::string_view repetition, size_t k) const {
    return platform::trim(decoded(raw_part(repetition, k)));
  }
  std::string subpart(std::string_view component, size_t s) const {
    const auto piece = Pieces(component, delimiters_.subcomponent).at(s);
    return piece ? platform::trim(decoded(*piece)) : "";
  }
  std::string decoded(std::string_view raw_text) const {
    return unescape_hl7_text(raw_text, delimiters_, charset_);
  }

 private:
  static std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::string_view piece : Pieces(text, separator)) out.push_back(piece);
    return out;
  }

  ParsedSegment segment_;
  const HL7Delimiters& delimiters_;
  std::string_view charset_;
  std::string_view name_;
};

// One HumanName per repetition of a name field (XPN) that holds a name: the family name from the
// surname (FN-1, the first subcomponent of XPN-1), the given names from XPN-2 and XPN-3.
OrderedJson human_names(const Segment& segment, size_t field) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view repetition : segment.repetitions(field)) {
    OrderedJson name = OrderedJson::object();
    name["family"] = segment.subpart(segment.raw_part(repetition, 1), 1);
    OrderedJson given = OrderedJson::array();
    for (const size_t k : {size_t{2}, size_t{3}}) {
      const std::string part = segment.part(repetition, k);
      if (!part.empty()) given.push_back(part);
    }
    name["given"] = std::move(given);
    if (name["family"].get_ref<const std::string&>().empty() && name["given"].empty()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// One Address per repetition of an address field (XAD): the lines from the street address
// (XAD-1, whose subcomponents are the street or mailing address, the street name and the dwelling
// number) and the other designation (XAD-2), the city, state and postal code (XAD-3 to XAD-5),
// and the use and type the address type (XAD-7) has by HL7's maps.
OrderedJson addresses(const Segment& segment, size_t field) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view repetition : segment.repetitions(field)) {
    OrderedJson address = OrderedJson::object();
    const AddressKind kind = address_kind(segment.part(repetition, 7));
    address["use"] = kind.use;
    address["type"] = kind.type;
    OrderedJson lines = OrderedJson::array();
    const std::string_view street = segment.raw_part(repetition, 1);
    for (const size_t s : {size_t{1}, size_t{2}, size_t{3}}) {
      const std::string line = segment.subpart(street, s);
      if (!line.empty()) lines.push_back(line);
    }
    if (const std::string other = segment.part(repetition, 2); !other.empty()) {
      lines.push_back(other);
    }
    address["line"] = std::move(lines);
    address["city"] = segment.part(repetition, 3);
    address["state"] = segment.part(repetition, 4);
    address["postalCode"] = segment.part(repetition, 5);
    // An address of nothing but its type says nothing.
    if (address["line"].empty() && address["city"] == "" && address["state"] == "" &&
        address["postalCode"] == "") {
      continue;
    }
    out.push_back(std::move(address));
  }
  return out;
}

// One contact point per repetition of a telephone field (XTN). The number is XTN-1; a message
// that leaves it empty puts the number in the unformatted XTN-12 or in its parts (country code,
// area code, local number and extension, XTN-5 to XTN-8). An Internet address (XTN-3) is the
// e-mail address of XTN-4. The system and use are the equipment type's (XTN-3) and the use
// code's (XTN-2) by HL7's maps; a number of no known equipment is a phone.
OrderedJson telecoms(const Segment& segment, size_t field) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view repetition : segment.repetitions(field)) {
    const auto part = [&](size_t k) { return segment.part(repetition, k); };
    const TelecomKind kind = telecom_kind(part(2), part(3));
    std::string value = part(1);
    std::string system = kind.system.empty() ? "phone" : kind.system;
    if (system == "email") {
      if (!part(4).empty()) value = part(4);
    } else {
      if (value.empty()) value = part(12);
      if (value.empty()) {
        std::string country = part(5);
        if (!country.empty() && country.front() != '+') country.insert(0, "+");
        const std::string area = part(6);
        const std::string extension = part(8);
        for (const std::string& piece : {country, area.empty() ? area : "(" + area + ")", part(7),
                                         extension.empty() ? extension : "ext. " + extension}) {
          if (piece.empty()) continue;
          if (!value.empty()) value.push_back(' ');
          value += piece;
        }
      }
      if (value.empty() && !part(4).empty()) {
        system = "email";
        value = part(4);
      }
    }
    if (value.empty()) continue;
    OrderedJson telecom = OrderedJson::object();
    telecom["system"] = system;
    telecom["value"] = value;
    telecom["use"] = kind.use;
    out.push_back(std::move(telecom));
  }
  return out;
}

OrderedJson reference_to(const std::string& full_url) {
  OrderedJson reference = OrderedJson::object();
  reference["reference"] = full_url;
  return reference;
}

// The patient a next of kin or a diagnosis belongs to, which R4 requires: before any PID the
// message names none, and the reference says so rather than being left out.
OrderedJson patient_reference(const std::optional<std::string>& full_url) {
  return full_url ? reference_to(*full_url) : absent("unknown");
}

OrderedJson resource_start(std::string_view type, const std::string& id) {
  OrderedJson resource = OrderedJson::object();
  resource["resourceType"] = std::string(type);
  resource["id"] = id;
  return resource;
}

// What a coded field's segment says of it elsewhere: the coding system (DG1-2 of older versions),
// a display and a text (DG1-4).
struct CodedContext {
  std::string system;
  std::string display;
  std::string text;
};

// A coded v2 value (CE, CNE, CWE): identifier, text and coding system (components 1 to 3), the
// alternate triplet (4 to 6), their versions (7, 8) and the original text (9), as a FHIR
// CodeableConcept. Nothing is left out: without any coding the field's whole text is the
// concept's text.
OrderedJson codeable_concept(const Segment& segment, std::string_view raw,
                             const CodedContext& context = {}) {
  const auto part = [&](size_t k) { return segment.part(raw, k); };
  OrderedJson codings = OrderedJson::array();
  const auto add_coding = [&](size_t first, size_t version, const CodedContext& fallback) {
    const std::string code = fhir_code(part(first));
    std::string display = part(first + 1);
    if (display.empty()) display = fallback.display;
    if (code.empty() && display.empty()) return;
    std::string system_name = part(first + 2);
    if (system_name.empty()) system_name = fallback.system;
    OrderedJson coding = OrderedJson::object();
    if (!system_name.empty()) coding["system"] = coding_system_uri(system_name);
    coding["version"] = part(version);
    coding["code"] = code;
    coding["display"] = display;
    codings.push_back(std::move(coding));
  };
  add_coding(1, 7, context);
  add_coding(4, 8, {});
  std::string text = context.text;
  for (const size_t k : {size_t{9}, size_t{2}, size_t{5}, size_t{1}, size_t{4}}) {
    if (text.empty()) text = part(k);
  }
  if (text.empty()) text = platform::trim(segment.decoded(raw));
  OrderedJson out = OrderedJson::object();
  out["coding"] = std::move(codings);
  out["text"] = text;
  return out;
}

// A decimal in the forms people write in OBX-5 ("7.2", "-3", "+4", "1e3") with the digits the
// message wrote, as an R4 decimal; none for text and for values no double can hold.
std::optional<OrderedJson> decimal(const std::string& text) {
  if (auto digits = plain_decimal(text)) return platform::json_decimal(*digits);
  return std::nullopt;
}

// The number of a numeric (NM) result; one that is no number fails the conversion.
OrderedJson decimal_value(const std::string& text) {
  if (auto value = decimal(text)) return std::move(*value);
  throw FhirConversionError("The OBX-5 value '" + text +
                            "' of a numeric (NM) observation is not a number.");
}

// The units of a numeric result: OBX-6 (identifier, text, coding system); a message without
// OBX-6 may carry the unit of an NM value as the second component of OBX-5, as the reverse
// conversion writes it. R4 allows a unit code only with its system.
void put_units(const Segment& obx, OrderedJson& quantity, bool unit_in_value = true) {
  if (!obx.present(6)) {
    if (unit_in_value) quantity["unit"] = obx.component(5, 2);
    return;
  }
  const std::string code = fhir_code(obx.component(6, 1));
  const std::string display = obx.component(6, 2);
  const std::string system_name = obx.component(6, 3);
  quantity["unit"] = display.empty() ? code : display;
  if (!system_name.empty() && !code.empty()) {
    quantity["system"] = coding_system_uri(system_name);
    quantity["code"] = code;
  }
}

// The URI of a universal id (HD-2) by its type (HD-3): an ISO OID, a UUID, or a URI.
// An OID as R4's oid type has it: a first arc of 0, 1 or 2, then one or more arcs, each a
// number without leading zeros.
bool is_oid(std::string_view id) {
  if (id.size() < 3 || id[0] < '0' || id[0] > '2' || id[1] != '.') return false;
  for (const std::string_view arc : Pieces(id.substr(2), '.')) {
    if (arc.empty() || !std::all_of(arc.begin(), arc.end(), is_digit) ||
        (arc.size() > 1 && arc[0] == '0')) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> universal_id_uri(const std::string& id, const std::string& id_type) {
  const std::string type = platform::to_upper(id_type);
  if (id.empty()) return std::nullopt;
  const auto only = [&](auto allowed) { return std::all_of(id.begin(), id.end(), allowed); };
  if (type == "ISO" && is_oid(id)) {
    return "urn:oid:" + id;
  }
  if (type == "UUID" && id.size() == 36 &&
      only([](char c) { return is_hex_digit(c) || c == '-'; })) {
    return "urn:uuid:" + platform::to_lower(id);
  }
  if (type == "URI" && id.find(':') != std::string::npos &&
      only([](char c) { return !platform::is_blank_char(c); })) {
    return id;
  }
  return std::nullopt;
}

// The URI of a hierarchic designator field (HD: namespace, universal id, its type) when its
// universal id has one.
std::optional<std::string> hd_uri(const Segment& segment, size_t field) {
  return universal_id_uri(segment.component(field, 2), segment.component(field, 3));
}

OrderedJson message_header(const Segment& msh, const std::string& id) {
  if (!msh.has(9)) {
    throw FhirConversionError("The MSH segment is too short: it must reach MSH-9.");
  }
  OrderedJson header = resource_start("MessageHeader", id);
  const std::string sent_at = msh.trimmed(7);
  if (!sent_at.empty()) {
    header["extension"] =
        OrderedJson::array({extension(kMessageDateTimeExtension, "valueString", sent_at)});
  }
  std::string_view type = msh.raw(9).value_or("");
  std::vector<std::string_view> pieces = msh.components(9);
  if (type.empty()) pieces = {"ADT", "A01"};
  // The trigger event (MSH-9.2) is a code of table 0003; a message type alone, or with an empty
  // trigger (an "ACK^"), one of table 0076.
  std::string code = pieces.size() > 1 ? fhir_code(msh.decoded(pieces[1])) : "";
  const bool trigger = !code.empty();
  if (!trigger) code = fhir_code(msh.decoded(pieces[0]));
  const bool defaulted = code.empty();
  if (defaulted) code = "A01";
  OrderedJson coding = OrderedJson::object();
  coding["system"] = event_system(code, trigger || defaulted);
  coding["code"] = code;
  header["eventCoding"] = coding;
  // The sending facility (MSH-4) is the organisation that sends; the sending application
  // (MSH-3), or the network address of MSH-24, is the source.
  OrderedJson sender = OrderedJson::object();
  if (auto uri = hd_uri(msh, 4)) {
    OrderedJson identifier = OrderedJson::object();
    identifier["system"] = std::string(kUriIdentifierSystem);
    identifier["value"] = *uri;
    sender["identifier"] = identifier;
  }
  sender["display"] = msh.component(4, 1);
  header["sender"] = sender;
  OrderedJson source = OrderedJson::object();
  source["name"] = msh.component(3, 1);
  std::optional<std::string> endpoint = hd_uri(msh, 24);
  if (!endpoint) endpoint = hd_uri(msh, 3);
  if (endpoint) {
    source["endpoint"] = *endpoint;
  } else {
    source["_endpoint"] = absent("unknown");
  }
  header["source"] = source;
  return header;
}

// A structured numeric (SN: comparator, number, separator or suffix, number) in its R4 form: a
// Quantity, with its comparator when it has one of R4's, a Range ("10-20") or a Ratio ("1:128",
// "1/2"); none for the forms R4 has no value for ("<>", "2+", a range whose ends are reversed).
std::optional<std::pair<std::string, OrderedJson>> structured_numeric(const Segment& obx,
                                                                      std::string_view sn) {
  const std::string comparator = obx.part(sn, 1);
  const std::string first_text = obx.part(sn, 2);
  const std::optional<OrderedJson> first = decimal(first_text);
  const std::string separator = obx.part(sn, 3);
  const std::string second_text = obx.part(sn, 4);
  if (!first) return std::nullopt;
  const auto quantity = [&](const OrderedJson& value, const std::string& sign = "") {
    OrderedJson out = OrderedJson::object();
    out["value"] = value;
    out["comparator"] = sign;
    put_units(obx, out, false);
    return out;
  };
  if (separator.empty() && second_text.empty()) {
    if (comparator.empty() || comparator == "=") {
      return std::pair{"valueQuantity", quantity(*first)};
    }
    for (const char* sign : {"<", "<=", ">", ">="}) {
      if (comparator == sign) return std::pair{"valueQuantity", quantity(*first, comparator)};
    }
    return std::nullopt;
  }
  const std::optional<OrderedJson> second = decimal(second_text);
  if (!second || !(comparator.empty() || comparator == "=")) return std::nullopt;
  OrderedJson out = OrderedJson::object();
  if (separator == "-" &&
      std::stod(*plain_decimal(first_text)) <= std::stod(*plain_decimal(second_text))) {
    out["low"] = quantity(*first);
    out["high"] = quantity(*second);
    return std::pair{"valueRange", out};
  }
  if (separator == ":" || separator == "/") {
    OrderedJson numerator = OrderedJson::object();
    numerator["value"] = *first;
    OrderedJson denominator = OrderedJson::object();
    denominator["value"] = *second;
    out["numerator"] = numerator;
    out["denominator"] = denominator;
    return std::pair{"valueRatio", out};
  }
  return std::nullopt;
}

// An SN that R4 has no value for, as text: its parts and the units (OBX-6) with a blank between
// them, as HL7's v2-to-FHIR map writes it ("<> 5", "2 +").
std::string structured_numeric_text(const Segment& obx, std::string_view sn) {
  std::string out;
  const auto add = [&](const std::string& piece) {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += piece;
  };
  for (size_t k = 1; k <= 4; ++k) add(obx.part(sn, k));
  const std::string unit = obx.component(6, 1);
  add(unit.empty() ? obx.component(6, 2) : unit);
  return out;
}

// A formatted text (FT) with its formatting read: highlighting (\H\ \N\) and fill mode
// (\.fi\ \.nf\) leave no mark, indents (\.in\ \.ti\) neither, \.sp n\ is n line breaks (one
// without a number), \.sk n\ n spaces and \.ce\ a line break before the centred line. What
// remains is decoded as any text is. A plain text (ST, TX) loses only the highlighting.
std::string formatted_text(const Segment& obx, std::string_view raw, bool formatted) {
  const char escape = '\\';
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t start = raw.find(escape, pos);
    if (start == std::string_view::npos) break;
    const size_t end = raw.find(escape, start + 1);
    if (end == std::string_view::npos) break;
    out.append(raw, pos, start - pos);
    const std::string_view code = raw.substr(start + 1, end - start - 1);
    const auto count = [&](size_t from) {
      const std::optional<int64_t> n = platform::parse_integer(code.substr(from));
      return code.size() == from ? 1 : std::clamp<int64_t>(n.value_or(1), 0, 100);
    };
    if (code == "H" || code == "N") {
      // no mark
    } else if (formatted && (code == ".fi" || code == ".nf" || code.starts_with(".in") ||
                             code.starts_with(".ti"))) {
      // no mark
    } else if (formatted && code.starts_with(".sp")) {
      for (int64_t i = count(3); i > 0; --i) out += "\\.br\\";
    } else if (formatted && code.starts_with(".sk")) {
      out.append(static_cast<size_t>(count(3)), ' ');
    } else if (formatted && code == ".ce") {
      out += "\\.br\\";
    } else {
      out.append(raw, start, end - start + 1);
    }
    pos = end + 1;
  }
  out.append(raw, pos, std::string_view::npos);
  return obx.decoded(out);
}

// A MIME type from an encapsulated data's type of data (table 0191) and its subtype ("AP" and
// "PDF" make application/pdf); the subtype alone when the type is none the table has.
std::string media_type(const std::string& type_of_data, const std::string& subtype) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"AP", "application"},
      {"AU", "audio"},
      {"IM", "image"},
      {"TEXT", "text"},
      {"MULTIPART", "multipart"},
      {"NS", "application"},
      {"SD", "application"},
      {"SI", "application"},
      {"TX", "text"}};
  const std::string type = platform::to_upper(type_of_data);
  const std::string sub = platform::to_lower(subtype);
  for (const auto& [v2, mime] : kTypes) {
    if (type == v2 && !sub.empty() && sub.find('/') == std::string::npos) {
      return fhir_code(std::string(mime) + "/" + sub);
    }
  }
  return fhir_code(subtype);
}

// An encapsulated document (ED: source, type of data, subtype, encoding, data) or a reference
// pointer (RP: pointer, application, type of data, subtype) as R4 has no value for them: the
// Attachment of the cross-version valueAttachment extension, as HL7's v2-to-FHIR map does.
// Base64 data is the attachment's data, hexadecimal and ASCII data are made Base64.
std::optional<OrderedJson> attachment(const Segment& obx, const std::string& type,
                                      std::string_view value) {
  OrderedJson out = OrderedJson::object();
  if (type == "RP") {
    out["contentType"] = media_type(obx.part(value, 3), obx.part(value, 4));
    out["url"] = obx.part(value, 1);
  } else {
    out["contentType"] = media_type(obx.part(value, 2), obx.part(value, 3));
    const std::string encoding = platform::to_upper(obx.part(value, 4));
    std::string data;
    for (const char c : obx.part(value, 5)) {
      if (!platform::is_blank_char(c) && c != '\r' && c != '\n') data.push_back(c);
    }
    if (encoding == "HEX") {
      const auto nibble = [](char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
      std::string bytes;
      if (data.size() % 2 != 0 || !std::all_of(data.begin(), data.end(), is_hex_digit)) {
        return std::nullopt;
      }
      for (size_t i = 0; i < data.size(); i += 2) {
        bytes.push_back(static_cast<char>(nibble(data[i]) * 16 + nibble(data[i + 1])));
      }
      data = platform::base64_encode(bytes);
    } else if (encoding == "A") {
      data = platform::base64_encode(obx.part(value, 5));
    } else if (encoding != "BASE64" || !platform::base64_decode(data)) {
      return std::nullopt;
    }
    out["data"] = data;
  }
  if (!out.contains("data") && platform::trim(out["url"].get<std::string>()).empty()) {
    return std::nullopt;
  }
  return out;
}

// One OBX-5 repetition as the value members of an Observation or of one of its components. An
// NM without a number is no measured 0 but a result the message does not give. Any structure R4
// has no value for stays text.
void put_value(const Segment& obx, const std::string& type, std::string_view value,
               OrderedJson& target) {
  if (type == "NM") {
    const std::string number = obx.part(value, 1);
    if (number.empty()) {
      target["dataAbsentReason"] = data_absent_concept("unknown");
      return;
    }
    OrderedJson quantity = OrderedJson::object();
    quantity["value"] = decimal_value(number);
    if (!obx.present(6)) {
      quantity["unit"] = obx.part(value, 2);
    } else {
      put_units(obx, quantity);
    }
    target["valueQuantity"] = quantity;
    return;
  }
  if (type == "CE" || type == "CWE" || type == "CNE") {
    target["valueCodeableConcept"] = codeable_concept(obx, value);
    return;
  }
  if (type == "SN") {
    if (auto structured = structured_numeric(obx, value)) {
      target[structured->first] = std::move(structured->second);
    } else {
      target["valueString"] = structured_numeric_text(obx, value);
    }
    return;
  }
  if (type == "TS" || type == "DTM" || type == "DT") {
    const std::string written = platform::trim(obx.decoded(value));
    if (auto date = v2_date_time(written)) {
      target["valueDateTime"] = date->value;
      if (!date->exact) {
        OrderedJson element = OrderedJson::object();
        element["extension"] =
            OrderedJson::array({extension(kOriginalTextExtension, "valueString", written)});
        target["_valueDateTime"] = std::move(element);
      }
      return;
    }
  }
  target["valueString"] = platform::trim(obx.decoded(value));
}

// OBX-5 as the Observation's value, by its value type (OBX-2). Text (ST, TX, FT) is one string,
// a repetition a line; any other value that repeats is one component per repetition, each with
// the observation's code, as HL7's v2-to-FHIR map has it (R4's value does not repeat).
void put_observation_value(const Segment& obx, OrderedJson& observation) {
  const std::string type = platform::to_upper(obx.trimmed(2));
  const std::string_view whole = obx.raw(5).value_or("");
  if (type == "ST" || type == "TX" || type == "FT") {
    std::string text;
    bool first = true;
    for (std::string_view repetition : Pieces(whole, obx.repetition_character())) {
      if (!first) text.push_back('\n');
      first = false;
      text += formatted_text(obx, repetition, type == "FT");
    }
    observation["valueString"] = platform::trim(text);
    return;
  }
  if (type == "ED" || type == "RP") {
    if (auto value = attachment(obx, type, whole)) {
      OrderedJson element = OrderedJson::object();
      element["url"] = std::string(kObservationAttachmentExtension);
      element["valueAttachment"] = std::move(*value);
      observation["extension"] = OrderedJson::array({std::move(element)});
      return;
    }
    observation["valueString"] = obx.trimmed(5);
    return;
  }
  const std::vector<std::string_view> repetitions = obx.repetitions(5);
  if (repetitions.size() <= 1) {
    put_value(obx, type, repetitions.empty() ? whole : repetitions.front(), observation);
    return;
  }
  OrderedJson components = OrderedJson::array();
  for (std::string_view repetition : repetitions) {
    OrderedJson component = OrderedJson::object();
    component["code"] = observation["code"];
    put_value(obx, type, repetition, component);
    components.push_back(std::move(component));
  }
  observation["component"] = std::move(components);
}

// Each repetition of PID-3 (CX) with a value is an identifier of its own. The assigning
// authority (CX-4, a hierarchic designator) gives the system: its universal id when that is an
// OID, a UUID or a URI, else a URN of its namespace id, which is also the assigner's name. A
// repetition that names no authority is a medical record number unless its type says otherwise.
OrderedJson patient_identifiers(const Segment& pid) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view repetition : pid.repetitions(3)) {
    const std::string value = pid.part(repetition, 1);
    if (value.empty()) continue;
    const std::string type = fhir_code(pid.part(repetition, 5));
    const std::string_view authority = pid.raw_part(repetition, 4);
    const std::string namespace_id = pid.subpart(authority, 1);
    std::optional<std::string> system =
        universal_id_uri(pid.subpart(authority, 2), pid.subpart(authority, 3));
    if (!system && !namespace_id.empty()) {
      system = std::string(kAssigningAuthorityPrefix) + http::url_encode(namespace_id);
    }
    if (!system && (type.empty() || type == "MR")) system = std::string(kMrnIdentifierSystem);

    OrderedJson identifier = OrderedJson::object();
    if (!type.empty()) {
      OrderedJson type_concept = OrderedJson::object();
      if (is_identifier_type(type)) {
        OrderedJson coding = OrderedJson::object();
        coding["system"] = std::string(kIdentifierTypeSystem);
        coding["code"] = type;
        type_concept["coding"] = OrderedJson::array({coding});
      } else {
        type_concept["text"] = type;
      }
      identifier["type"] = type_concept;
    }
    identifier["system"] = system.value_or("");
    identifier["value"] = value;
    if (!namespace_id.empty()) {
      OrderedJson assigner = OrderedJson::object();
      assigner["display"] = namespace_id;
      identifier["assigner"] = assigner;
    }
    out.push_back(std::move(identifier));
  }
  return out;
}

// NK1-3 (CWE of table 0063) as a CodeableConcept: the code HL7's relationship map gives it,
// then the coding the message wrote (of table 0063 when it names no system and the code is the
// table's), the text as the message gave it.
OrderedJson relationship(const Segment& nk1) {
  const std::string_view raw = nk1.raw(3).value_or("");
  const std::string code = fhir_code(nk1.part(raw, 1));
  const std::string written_system = nk1.part(raw, 3);
  std::optional<OrderedJson> mapped;
  if (written_system.empty() || platform::iequals(written_system, "HL70063")) {
    mapped = relationship_coding(code);
  }
  OrderedJson out = codeable_concept(nk1, raw, {mapped ? "HL70063" : "", "", ""});
  if (mapped) out["coding"].insert(out["coding"].begin(), std::move(*mapped));
  return out;
}

OrderedJson patient(const Segment& pid, const std::string& id) {
  OrderedJson resource = resource_start("Patient", id);
  if (pid.present(3)) resource["identifier"] = patient_identifiers(pid);
  if (pid.present(5)) resource["name"] = human_names(pid, 5);
  if (pid.present(7)) {
    // A birth date is a date: a malformed one is no birthDate, and what the message wrote stays
    // on the element, as does a birth time that the date alone would drop.
    const std::string written = pid.trimmed(7);
    const std::optional<V2Date> date = v2_date(written);
    if (date) resource["birthDate"] = date->date;
    if (!date || date->more) {
      OrderedJson extensions = OrderedJson::array();
      if (!date) {
        extensions.push_back(
            extension(kDataAbsentReasonExtension, "valueCode", std::string("error")));
      }
      extensions.push_back(extension(kOriginalTextExtension, "valueString", written));
      OrderedJson element = OrderedJson::object();
      element["extension"] = std::move(extensions);
      resource["_birthDate"] = std::move(element);
    }
  }
  if (pid.present(8)) resource["gender"] = gender_from_hl7(pid.text(8));
  if (pid.present(11)) resource["address"] = addresses(pid, 11);
  if (pid.present(13)) resource["telecom"] = telecoms(pid, 13);
  return resource;
}

}  // namespace

OrderedJson convert_hl7_to_fhir(std::string_view text) {
  OrderedJson bundle = OrderedJson::object();
  bundle["resourceType"] = "Bundle";
  bundle["id"] = platform::random_uuid();
  bundle["type"] = "collection";
  // An instant: to the second, with its zone.
  bundle["timestamp"] = utc_now("%Y-%m-%dT%H:%M:00Z");
  bundle["entry"] = OrderedJson::array();

  std::optional<std::string> current_patient;  // full URLs
  std::optional<std::string> current_encounter;
  const auto append = [&](OrderedJson resource) {
    const std::string full_url = "urn:uuid:" + resource["id"].get<std::string>();
    OrderedJson entry = OrderedJson::object();
    entry["fullUrl"] = full_url;
    entry["resource"] = std::move(resource);
    bundle["entry"].push_back(std::move(entry));
    return full_url;
  };

  // The parser reads the message with the delimiters its MSH declares, in the characters the
  // message means (see message_characters).
  const MessageCharacters characters = message_characters(message_text(text));
  const ParsedMessage parsed = parse_message(characters.text);
  for (const ParsedSegment& parsed_segment : parsed.segments()) {
    const Segment segment(parsed_segment, parsed.delimiters, characters.escape_charset);
    const std::string_view name = segment.name();
    if (name == "MSH") {
      append(message_header(segment, platform::random_uuid()));
    } else if (name == "PID") {
      current_patient = append(patient(segment, platform::random_uuid()));
      // A visit belongs to its patient: what follows another patient's PID is in no encounter
      // until that patient's own PV1.
      current_encounter.reset();
    } else if (name == "NK1" && segment.present(2)) {
      OrderedJson person = resource_start("RelatedPerson", platform::random_uuid());
      person["name"] = human_names(segment, 2);
      if (segment.present(3)) {
        person["relationship"] = OrderedJson::array({relationship(segment)});
      }
      if (segment.present(4)) person["address"] = addresses(segment, 4);
      if (segment.present(5)) person["telecom"] = telecoms(segment, 5);
      person["patient"] = patient_reference(current_patient);
      append(std::move(person));
    } else if (name == "PV1") {
      OrderedJson encounter = resource_start("Encounter", platform::random_uuid());
      // PV1-2 is an IS in older versions and a CWE from 2.7: its code is the first component.
      const std::string patient_class = fhir_code(segment.component(2, 1));
      const std::string discharged = segment.trimmed(45);
      encounter["status"] = encounter_status(patient_class, !discharged.empty());
      if (!patient_class.empty()) {
        encounter["class"] = encounter_class(patient_class, segment.trimmed(2));
      } else {
        // R4 requires a class; the message gives none, and none is made up for it.
        encounter["class"] = absent("unknown");
      }
      if (segment.present(3)) {
        const std::string room = segment.component(3, 2);
        OrderedJson location = OrderedJson::object();
        location["display"] = room.empty() ? segment.component(3, 1) : room;
        OrderedJson wrapper = OrderedJson::object();
        wrapper["location"] = location;
        encounter["location"] = OrderedJson::array({wrapper});
      }
      // The discharge time (PV1-45) ends the stay; a time R4 cannot hold stays as written.
      if (auto end = v2_date_time(discharged)) {
        OrderedJson period = OrderedJson::object();
        period["end"] = end->value;
        if (!end->exact) {
          OrderedJson element = OrderedJson::object();
          element["extension"] =
              OrderedJson::array({extension(kOriginalTextExtension, "valueString", discharged)});
          period["_end"] = std::move(element);
        }
        encounter["period"] = std::move(period);
      }
      if (current_patient) encounter["subject"] = reference_to(*current_patient);
      current_encounter = append(std::move(encounter));
    } else if (name == "DG1" && segment.present(3)) {
      OrderedJson condition = resource_start("Condition", platform::random_uuid());
      OrderedJson status_coding = OrderedJson::object();
      status_coding["system"] = std::string(kConditionClinicalSystem);
      status_coding["code"] = "active";
      OrderedJson clinical = OrderedJson::object();
      clinical["coding"] = OrderedJson::array({status_coding});
      condition["clinicalStatus"] = clinical;
      // DG1-2, the coding method of older versions, names the system when DG1-3 does not;
      // DG1-4, the description, is the display and the text.
      const std::string description = segment.trimmed(4);
      condition["code"] = codeable_concept(segment, segment.raw(3).value_or(""),
                                           {segment.trimmed(2), description, description});
      condition["subject"] = patient_reference(current_patient);
      append(std::move(condition));
    } else if (name == "OBX" && segment.present(3)) {
      OrderedJson observation = resource_start("Observation", platform::random_uuid());
      observation["status"] = observation_status(segment.trimmed(11));
      observation["code"] = codeable_concept(segment, segment.raw(3).value_or(""));
      if (segment.present(5)) put_observation_value(segment, observation);
      if (current_patient) observation["subject"] = reference_to(*current_patient);
      if (current_encounter) observation["encounter"] = reference_to(*current_encounter);
      append(std::move(observation));
    }
  }
  // A text the converter reads nothing from failed: an empty Bundle would say it succeeded.
  if (bundle["entry"].empty()) {
    throw FhirConversionError(
        "The message holds no segment the converter reads (MSH, PID, NK1 with a name, PV1, DG1 "
        "with a code, OBX with an identifier).");
  }
  prune(bundle);
  return bundle;
}

}  // namespace tavrin::hl7
