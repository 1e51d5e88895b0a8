#include "hl7/fhir/fhir_converter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include <Poco/URI.h>

#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

namespace {

// v2 trigger events (table 0003) and message types (table 0076), by their HL7 terminology URIs.
constexpr std::string_view kV2EventSystem = "http://terminology.hl7.org/CodeSystem/v2-0003";
constexpr std::string_view kV2MessageTypeSystem = "http://terminology.hl7.org/CodeSystem/v2-0076";
constexpr std::string_view kActCodeSystem = "http://terminology.hl7.org/CodeSystem/v3-ActCode";
constexpr std::string_view kPatientClassSystem = "http://terminology.hl7.org/CodeSystem/v2-0004";
constexpr std::string_view kDataAbsentReasonSystem =
    "http://terminology.hl7.org/CodeSystem/data-absent-reason";
constexpr std::string_view kIdentifierTypeSystem = "http://terminology.hl7.org/CodeSystem/v2-0203";
constexpr std::string_view kConditionClinicalSystem =
    "http://terminology.hl7.org/CodeSystem/condition-clinical";
// The identifier system whose values are URIs (an OID or UUID as urn:oid: or urn:uuid:).
constexpr std::string_view kUriIdentifierSystem = "urn:ietf:rfc:3986";

std::string utc_now(const char* format) {
  return platform::format_utc(platform::Clock::now(), format);
}

// ---- FHIR values --------------------------------------------------------------------------

// The R4 schema's strings hold no white space but space, tab, CR and LF, and people's values are
// better without control characters: a no-break space, a form feed, a vertical tab (a v2 \X0B\)
// or another control character becomes a space. Each UTF-8 sequence matched here is one white
// space character; bytes of other sequences are never taken for one.
std::string fhir_text(std::string_view text) {
  static constexpr std::string_view kWideSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (c >= 0xC2) {
      bool matched = false;
      for (std::string_view space : kWideSpaces) {
        if (text.substr(i, space.size()) == space) {
          out.push_back(' ');
          i += space.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// A FHIR code: no white space at either end, single spaces inside.
std::string fhir_code(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : fhir_text(text)) {
    if (platform::is_blank_char(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// FHIR JSON has no empty values: empty texts (and texts of white space alone), lists and
// objects, and nulls, are left out, from the innermost out, and every text is made a FHIR
// string. Values the converter writes only when they hold something need no test of their own.
void prune(OrderedJson& value) {
  const auto empty = [](const OrderedJson& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return platform::trim_view(v.get_ref<const std::string&>()).empty();
    return (v.is_object() || v.is_array()) && v.empty();
  };
  if (value.is_string()) {
    value = fhir_text(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      prune(it.value());
      it = empty(it.value()) ? value.erase(it) : std::next(it);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size();) {
      prune(value[i]);
      if (empty(value[i])) {
        value.erase(i);
      } else {
        ++i;
      }
    }
  }
}

OrderedJson extension(std::string_view url, std::string_view value_key, const std::string& value) {
  OrderedJson out = OrderedJson::object();
  out["url"] = std::string(url);
  out[std::string(value_key)] = value;
  return out;
}

// A required element whose value the message does not give: R4's data-absent-reason.
OrderedJson absent(std::string_view reason) {
  OrderedJson out = OrderedJson::object();
  out["extension"] =
      OrderedJson::array({extension(kDataAbsentReasonExtension, "valueCode", std::string(reason))});
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_letter(ch) || is_digit(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// v2 coding system names (table 0396, and the spellings systems commonly send) with the code
// systems FHIR names for them. The first name of each system is its table 0396 name, the one the
// reverse conversion writes.
struct KnownCodingSystem {
  std::string_view uri;
  std::initializer_list<std::string_view> names;
};
constexpr std::string_view kLoincUri = "http://loinc.org";
const KnownCodingSystem kKnownCodingSystems[] = {
    {kLoincUri, {"LN", "LOINC"}},
    {"http://snomed.info/sct", {"SCT", "SNOMED", "SNM", "SNM3", "SNOMEDCT", "SNOMED-CT"}},
    {"http://hl7.org/fhir/sid/icd-10", {"I10", "ICD10", "ICD-10"}},
    {"http://hl7.org/fhir/sid/icd-10-cm", {"I10C", "ICD10CM", "ICD-10-CM"}},
    {"http://hl7.org/fhir/sid/icd-9-cm", {"I9", "I9C", "I9CM", "ICD9", "ICD9CM", "ICD-9-CM"}},
    {"http://hl7.org/fhir/sid/cvx", {"CVX"}},
    {"http://unitsofmeasure.org", {"UCUM"}},
    {"http://www.nlm.nih.gov/research/umls/rxnorm", {"RXNORM", "RXN"}},
    {"http://hl7.org/fhir/sid/ndc", {"NDC"}},
    {"http://www.ama-assn.org/go/cpt", {"C4", "CPT4", "CPT", "CPT-4"}},
};
constexpr std::string_view kV2TableUriPrefix = "http://terminology.hl7.org/CodeSystem/v2-";

// The FHIR system URI of a v2 coding system name: the code systems FHIR names for them, the HL7
// tables (HL7nnnn) by their terminology URIs, and any other name under the local prefix, so that
// the name is kept and the system stays an absolute URI.
std::string coding_system_uri(const std::string& name) {
  const std::string key = platform::to_upper(platform::trim(name));
  for (const auto& known : kKnownCodingSystems) {
    for (std::string_view v2_name : known.names) {
      if (key == v2_name) return std::string(known.uri);
    }
  }
  if (key.size() == 7 && key.rfind("HL7", 0) == 0 &&
      std::all_of(key.begin() + 3, key.end(), is_digit)) {
    return std::string(kV2TableUriPrefix) + key.substr(3);
  }
  return std::string(kV2CodingSystemPrefix) + percent_encoded(name);
}

// The v2 coding system name of a FHIR system URI, the reverse of the above; empty for a URI that
// names no v2 coding system.
std::string coding_system_name(std::string_view uri) {
  for (const auto& known : kKnownCodingSystems) {
    if (uri == known.uri) return std::string(*known.names.begin());
  }
  if (uri.rfind(kV2TableUriPrefix, 0) == 0) {
    const std::string_view table = uri.substr(kV2TableUriPrefix.size());
    if (table.size() == 4 && std::all_of(table.begin(), table.end(), is_digit)) {
      return "HL7" + std::string(table);
    }
  }
  if (uri.rfind(kV2CodingSystemPrefix, 0) == 0) {
    std::string name;
    Poco::URI::decode(std::string(uri.substr(kV2CodingSystemPrefix.size())), name);
    return name;
  }
  return "";
}

// ---- HL7 side -----------------------------------------------------------------------------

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

// One parsed segment read with its message's delimiters; `raw(n)` is SEG-n as the parser counts
// it (MSH-1 the field character).
class Segment {
 public:
  Segment(const ParsedSegment& segment, const HL7Delimiters& delimiters)
      : segment_(segment), delimiters_(delimiters) {
    const std::string_view line = segment_.raw();
    name_ = line.substr(0, line.find(delimiters_.field));
  }

  std::string_view name() const { return name_; }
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
    return unescape_hl7_text(raw_text, delimiters_);
  }

 private:
  static std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::string_view piece : Pieces(text, separator)) out.push_back(piece);
    return out;
  }

  ParsedSegment segment_;
  const HL7Delimiters& delimiters_;
  std::string_view name_;
};

std::string gender_from_hl7(const std::string& value) {
  const std::string code = platform::to_upper(value);
  if (code == "M") return "male";
  if (code == "F") return "female";
  if (code == "O" || code == "A") return "other";
  return "unknown";  // U, N and anything else
}

OrderedJson human_name(const Segment& segment, size_t field) {
  OrderedJson name = OrderedJson::object();
  name["family"] = segment.component(field, 1);
  const std::string given = segment.component(field, 2);
  name["given"] = given.empty() ? OrderedJson::array() : OrderedJson::array({given});
  return OrderedJson::array({name});
}

// One contact point per repetition of a telephone field (XTN). The number is XTN-1; a message
// that leaves it empty puts the number in the unformatted XTN-12 or in its parts (country code,
// area code, local number and extension, XTN-5 to XTN-8). An Internet address (XTN-3) is the
// e-mail address of XTN-4.
OrderedJson telecoms(const Segment& segment, size_t field) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view repetition : segment.repetitions(field)) {
    const auto part = [&](size_t k) { return segment.part(repetition, k); };
    const std::string equipment = platform::to_upper(part(3));
    std::string value = part(1);
    std::string system = "phone";
    if (equipment == "INTERNET" || equipment == "X.400") {
      system = "email";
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
      } else if (equipment == "FX") {
        system = "fax";
      } else if (equipment == "BP") {
        system = "pager";
      }
    }
    if (value.empty()) continue;
    OrderedJson telecom = OrderedJson::object();
    telecom["system"] = system;
    telecom["value"] = value;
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

// A decimal in the forms people write in OBX-5 ("7.2", "-3", "+4", "1e3"); none for text and
// for values that have no JSON form (infinities, NaN).
std::optional<double> parse_decimal(const std::string& text) {
  std::string_view digits = text;
  const bool signed_plus = !digits.empty() && digits.front() == '+';
  if (signed_plus) digits.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || (signed_plus && digits.front() == '-') || error != std::errc() ||
      end != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The number of a numeric (NM) result; one that is no number fails the conversion.
double decimal_value(const std::string& text) {
  if (auto value = parse_decimal(text)) return *value;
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
std::optional<std::string> universal_id_uri(const std::string& id, const std::string& id_type) {
  const std::string type = platform::to_upper(id_type);
  if (id.empty()) return std::nullopt;
  const auto only = [&](auto allowed) { return std::all_of(id.begin(), id.end(), allowed); };
  if (type == "ISO" && only([](char c) { return is_digit(c) || c == '.'; })) {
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
  coding["system"] = std::string(trigger || defaulted ? kV2EventSystem : kV2MessageTypeSystem);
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

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A v2 date and time (DTM: YYYY[MM[DD[HH[MM[SS[.S[S[S[S]]]]]]]]][+/-ZZZZ]) checked for a real
// calendar day and clock time; `date` is its date in the FHIR form (YYYY, YYYY-MM or
// YYYY-MM-DD), `more` whether it says more than that date.
struct V2Date {
  std::string date;
  bool more = false;
};

std::optional<V2Date> v2_date(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits < 4 || digits > 14 || digits % 2 != 0) return std::nullopt;
  const auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  size_t rest = digits;
  if (digits == 14 && rest < text.size() && text[rest] == '.') {
    size_t fraction = 0;
    while (rest + 1 + fraction < text.size() && is_digit(text[rest + 1 + fraction])) {
      ++fraction;
    }
    if (fraction < 1 || fraction > 4) return std::nullopt;
    rest += 1 + fraction;
  }
  if (rest < text.size()) {
    const std::string_view zone = text.substr(rest);
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
        !std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
      return std::nullopt;
    }
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (hours > 14 || minutes > 59) return std::nullopt;
  }
  const int year = number(0) * 100 + number(2);
  if (year == 0) return std::nullopt;
  V2Date out{std::string(text.substr(0, 4)), text.size() > 8};
  if (digits >= 6) {
    const int month = number(4);
    if (month < 1 || month > 12) return std::nullopt;
    out.date += "-" + std::string(text.substr(4, 2));
    if (digits >= 8) {
      const int day = number(6);
      if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
      out.date += "-" + std::string(text.substr(6, 2));
    }
  }
  if ((digits >= 10 && number(8) > 23) || (digits >= 12 && number(10) > 59) ||
      (digits >= 14 && number(12) > 59)) {
    return std::nullopt;
  }
  return out;
}

// A v2 date and time (DT, DTM, TS) as a FHIR dateTime, to the precision it was written. R4's
// dateTime carries a time of day only with seconds and a zone: a time without a zone keeps its
// date alone, and `exact` says that the text said more.
struct V2DateTime {
  std::string value;
  bool exact = true;
};

std::optional<V2DateTime> v2_date_time(std::string_view text) {
  const std::optional<V2Date> date = v2_date(text);
  if (!date) return std::nullopt;
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits <= 8) return V2DateTime{date->date, !date->more};
  size_t rest = digits;
  std::string fraction;
  if (rest < text.size() && text[rest] == '.') {
    while (++rest < text.size() && is_digit(text[rest])) fraction.push_back(text[rest]);
  }
  const std::string_view zone = text.substr(rest);
  // R4's zones run from -13:59 to +14:00.
  if (zone.empty() || (zone.substr(1, 2) == "14" && zone.substr(3) != "00")) {
    return V2DateTime{date->date, false};
  }
  const auto pair_at = [&](size_t at) {
    return at + 2 <= digits ? std::string(text.substr(at, 2)) : std::string("00");
  };
  std::string value = date->date + "T" + pair_at(8) + ":" + pair_at(10) + ":" + pair_at(12);
  if (!fraction.empty()) value += "." + fraction;
  value += std::string(zone.substr(0, 3)) + ":" + std::string(zone.substr(3));
  return V2DateTime{value, digits == 14};
}

OrderedJson data_absent_concept(std::string_view reason) {
  OrderedJson coding = OrderedJson::object();
  coding["system"] = std::string(kDataAbsentReasonSystem);
  coding["code"] = std::string(reason);
  OrderedJson absent_concept = OrderedJson::object();
  absent_concept["coding"] = OrderedJson::array({coding});
  return absent_concept;
}

// A structured numeric (SN: comparator, number, separator or suffix, number) in its R4 form: a
// Quantity, with its comparator when it has one of R4's, a Range ("10-20") or a Ratio ("1:128",
// "1/2"); none for the forms R4 has no value for ("<>", "2+", a range whose ends are reversed),
// which stay text.
std::optional<std::pair<std::string, OrderedJson>> structured_numeric(const Segment& obx) {
  const std::string comparator = obx.component(5, 1);
  const std::optional<double> first = parse_decimal(obx.component(5, 2));
  const std::string separator = obx.component(5, 3);
  const std::string second_text = obx.component(5, 4);
  if (!first) return std::nullopt;
  const auto quantity = [&](double value, const std::string& sign = "") {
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
  const std::optional<double> second = parse_decimal(second_text);
  if (!second || !(comparator.empty() || comparator == "=")) return std::nullopt;
  OrderedJson out = OrderedJson::object();
  if (separator == "-" && *first <= *second) {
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

// OBX-5 as the Observation's value, by its value type (OBX-2). An NM without a number is no
// measured 0 but a result the message does not give. Text, and any structure R4 has no value
// for, stays as the message wrote it.
void put_observation_value(const Segment& obx, OrderedJson& observation) {
  const std::string type = platform::to_upper(obx.trimmed(2));
  if (type == "NM") {
    const std::string number = obx.component(5, 1);
    if (number.empty()) {
      observation["dataAbsentReason"] = data_absent_concept("unknown");
      return;
    }
    OrderedJson quantity = OrderedJson::object();
    quantity["value"] = decimal_value(number);
    put_units(obx, quantity);
    observation["valueQuantity"] = quantity;
    return;
  }
  if (type == "CE" || type == "CWE" || type == "CNE") {
    const std::vector<std::string_view> repetitions = obx.repetitions(5);
    observation["valueCodeableConcept"] =
        codeable_concept(obx, repetitions.empty() ? obx.raw(5).value_or("") : repetitions.front());
    return;
  }
  if (type == "SN") {
    if (auto value = structured_numeric(obx)) {
      observation[value->first] = std::move(value->second);
      return;
    }
  }
  if (type == "TS" || type == "DTM" || type == "DT") {
    const std::string written = obx.trimmed(5);
    if (auto value = v2_date_time(written)) {
      observation["valueDateTime"] = value->value;
      if (!value->exact) {
        OrderedJson element = OrderedJson::object();
        element["extension"] =
            OrderedJson::array({extension(kOriginalTextExtension, "valueString", written)});
        observation["_valueDateTime"] = std::move(element);
      }
      return;
    }
  }
  observation["valueString"] = obx.trimmed(5);
}

// OBX-11 (table 0085) as R4's observation-status, as HL7's v2-to-FHIR map has it; R4 has no
// "partial", and partial results are not final. A status the map leaves out, or none, is unknown.
std::string observation_status(const std::string& result_status) {
  static constexpr std::pair<std::string_view, std::string_view> kStatuses[] = {
      {"F", "final"},           {"P", "preliminary"}, {"S", "preliminary"},
      {"C", "corrected"},       {"A", "amended"},     {"X", "cancelled"},
      {"R", "registered"},      {"I", "registered"},  {"W", "entered-in-error"},
      {"D", "entered-in-error"}};
  const std::string code = platform::to_upper(result_status);
  for (const auto& [v2, fhir] : kStatuses) {
    if (code == v2) return std::string(fhir);
  }
  return "unknown";
}

// PV1-2 (table 0004) as the Encounter's class, as HL7's v2-to-FHIR map has it: four classes are
// v3 ActCode encounter codes, the others of the table stay codes of table 0004. A code outside the
// table has no class; what the message wrote stays on the element.
OrderedJson encounter_class(const std::string& patient_class) {
  static constexpr std::pair<std::string_view, std::string_view> kActCodes[] = {
      {"E", "EMER"}, {"I", "IMP"}, {"O", "AMB"}, {"P", "PRENC"}};
  static constexpr std::string_view kTableCodes[] = {"R", "B", "C", "N", "U"};
  OrderedJson out = OrderedJson::object();
  for (const auto& [v2, act] : kActCodes) {
    if (patient_class == v2) {
      out["system"] = std::string(kActCodeSystem);
      out["code"] = std::string(act);
      return out;
    }
  }
  if (std::find(std::begin(kTableCodes), std::end(kTableCodes), patient_class) !=
      std::end(kTableCodes)) {
    out["system"] = std::string(kPatientClassSystem);
    out["code"] = patient_class;
    return out;
  }
  out["extension"] =
      OrderedJson::array({extension(kOriginalTextExtension, "valueString", patient_class)});
  out["system"] = std::string(kDataAbsentReasonSystem);
  out["code"] = "unknown";
  return out;
}

// Identifier types of table 0203 that a CX-5 may name. Any other type is kept as the type's text:
// a coding would claim a code the table does not have.
constexpr std::string_view kIdentifierTypes[] = {
    "ACSN", "AM", "AN",  "ANON", "BA",  "BR",  "BRN",  "DI",   "DL",  "DN",  "DR",  "DS",  "EI",
    "EN",   "FI", "GI",  "GN",   "HC",  "JHN", "LN",   "LR",   "MA",  "MB",  "MC",  "MCN", "MD",
    "MI",   "MR", "MS",  "NE",   "NH",  "NI",  "NII",  "NIIP", "NP",  "NPI", "OD",  "PEN", "PI",
    "PLAC", "PN", "PPN", "PRC",  "PRN", "PT",  "RI",   "RN",   "RRI", "SB",  "SL",  "SN",  "SNO",
    "SR",   "SS", "TAX", "TN",   "U",   "UDI", "UPIN", "VN",   "VS",  "WC",  "WCN", "XX",  "FILL"};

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
      system = std::string(kAssigningAuthorityPrefix) + percent_encoded(namespace_id);
    }
    if (!system && (type.empty() || type == "MR")) system = std::string(kMrnIdentifierSystem);

    OrderedJson identifier = OrderedJson::object();
    if (!type.empty()) {
      OrderedJson type_concept = OrderedJson::object();
      if (std::find(std::begin(kIdentifierTypes), std::end(kIdentifierTypes), type) !=
          std::end(kIdentifierTypes)) {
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

OrderedJson patient(const Segment& pid, const std::string& id) {
  OrderedJson resource = resource_start("Patient", id);
  if (pid.present(3)) resource["identifier"] = patient_identifiers(pid);
  if (pid.present(5)) resource["name"] = human_name(pid, 5);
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
  if (pid.present(11)) {
    OrderedJson address = OrderedJson::object();
    address["use"] = "home";
    const auto put = [&](const char* key, size_t component, bool as_list) {
      const std::string value = pid.component(11, component);
      if (value.empty()) return;
      address[key] = as_list ? OrderedJson::array({value}) : OrderedJson(value);
    };
    put("line", 1, true);
    put("city", 3, false);
    put("state", 4, false);
    put("postalCode", 5, false);
    resource["address"] = OrderedJson::array({address});
  }
  if (pid.present(13)) resource["telecom"] = telecoms(pid, 13);
  return resource;
}

// ---- FHIR side ----------------------------------------------------------------------------

const OrderedJson& member(const OrderedJson& record, std::string_view key) {
  static const OrderedJson none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

const OrderedJson& first_of(const OrderedJson& list) {
  static const OrderedJson none;
  return list.is_array() && !list.empty() ? list[0] : none;
}

// A value as HL7 text: texts as they are, numbers and flags in their JSON form, nothing for
// absent and null values.
std::string plain_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return platform::to_json_text(value);
  return "";
}

// Writes a value into a field with the HL7 escape sequences, so that a "|", "^", "~", "&" or
// line break inside a FHIR text cannot open another field, component or segment.
std::string escaped(const OrderedJson& value) {
  return escape_hl7_text(plain_text(value), HL7Delimiters{});
}

std::string first_given(const OrderedJson& name) {
  const OrderedJson& given = member(name, "given");
  return given.is_array() ? escaped(first_of(given)) : escaped(given);
}

std::string gender_to_hl7(const OrderedJson& gender) {
  const std::string value = gender.is_string() ? gender.get<std::string>() : "";
  if (value == "male") return "M";
  if (value == "female") return "F";
  if (value == "other") return "O";
  return "U";
}

// Field repetitions joined with the repetition separator.
std::string repeated(const std::vector<std::string>& repetitions) {
  std::string out;
  for (size_t i = 0; i < repetitions.size(); ++i) out += (i ? "~" : "") + repetitions[i];
  return out;
}

// An identifier as a CX: the value, the assigning authority (CX-4) from the assigner's name and
// the system, and the type (CX-5) of table 0203; the plain value when there is neither.
std::string identifier_to_cx(const OrderedJson& identifier) {
  std::string out = escaped(member(identifier, "value"));
  const std::string system = plain_text(member(identifier, "system"));
  std::string namespace_id = plain_text(member(member(identifier, "assigner"), "display"));
  std::string universal_id;
  std::string universal_type;
  if (system.rfind(kAssigningAuthorityPrefix, 0) == 0) {
    if (namespace_id.empty()) {
      Poco::URI::decode(system.substr(kAssigningAuthorityPrefix.size()), namespace_id);
    }
  } else if (system.rfind("urn:oid:", 0) == 0) {
    universal_id = system.substr(8);
    universal_type = "ISO";
  } else if (system.rfind("urn:uuid:", 0) == 0) {
    universal_id = system.substr(9);
    universal_type = "UUID";
  } else if (system != kMrnIdentifierSystem && system.find(':') != std::string::npos) {
    universal_id = system;
    universal_type = "URI";
  }
  std::string authority = escaped(namespace_id);
  if (!universal_id.empty()) authority += "&" + escaped(universal_id) + "&" + universal_type;
  std::string type;
  const OrderedJson& codings = member(member(identifier, "type"), "coding");
  if (codings.is_array()) {
    for (const auto& coding : codings) {
      if (plain_text(member(coding, "system")) == kIdentifierTypeSystem) {
        type = escaped(member(coding, "code"));
        break;
      }
    }
  }
  if (type.empty()) type = escaped(member(member(identifier, "type"), "text"));
  if (!authority.empty() || !type.empty()) out += "^^^" + authority;
  if (!type.empty()) out += "^" + type;
  return out;
}

// Contact points as XTN repetitions: a number in XTN-1, an e-mail address in XTN-4.
std::string telecoms_to_xtn(const OrderedJson& telecoms) {
  std::vector<std::string> repetitions;
  if (telecoms.is_array()) {
    for (const auto& telecom : telecoms) {
      const std::string value = escaped(member(telecom, "value"));
      if (value.empty()) continue;
      repetitions.push_back(
          plain_text(member(telecom, "system")) == "email" ? "^NET^Internet^" + value : value);
    }
  }
  return repeated(repetitions);
}

std::string pid_segment(const OrderedJson& patient) {
  std::vector<std::string> fields(20);
  fields[1] = "1";
  const OrderedJson& identifiers = member(patient, "identifier");
  const OrderedJson* ssn = nullptr;
  if (identifiers.is_array()) {
    for (const auto& identifier : identifiers) {
      const std::string system = plain_text(member(identifier, "system"));
      if (platform::to_lower(system).find("ssn") != std::string::npos) {
        ssn = &identifier;
        break;
      }
    }
    std::vector<std::string> repetitions;
    for (const auto& identifier : identifiers) {
      if (&identifier != ssn && !plain_text(member(identifier, "value")).empty()) {
        repetitions.push_back(identifier_to_cx(identifier));
      }
    }
    fields[3] = repeated(repetitions);
  }

  const OrderedJson& name = first_of(member(patient, "name"));
  std::string pid5 = escaped(member(name, "family")) + "^";
  const OrderedJson& given = member(name, "given");
  if (given.is_array()) {
    for (size_t i = 0; i < given.size(); ++i) pid5 += (i ? "^" : "") + escaped(given[i]);
  } else {
    pid5 += escaped(given);
  }
  fields[5] = pid5;

  const std::string birth = plain_text(member(patient, "birthDate"));
  fields[7] = platform::replace_all(escaped(hl7_dt_to_iso(birth).value_or("")), "-", "");
  if (fields[7].empty()) {
    // A birth date the message wrote in no valid form comes back as it was written.
    const OrderedJson& extensions = member(member(patient, "_birthDate"), "extension");
    if (extensions.is_array()) {
      for (const auto& item : extensions) {
        if (plain_text(member(item, "url")) == kOriginalTextExtension) {
          fields[7] = escaped(member(item, "valueString"));
        }
      }
    }
  }
  fields[8] = gender_to_hl7(member(patient, "gender"));

  const OrderedJson& address = first_of(member(patient, "address"));
  const OrderedJson& line = member(address, "line");
  fields[11] = (line.is_array() ? escaped(first_of(line)) : escaped(line)) + "^^" +
               escaped(member(address, "city")) + "^" + escaped(member(address, "state")) + "^" +
               escaped(member(address, "postalCode"));

  fields[13] = telecoms_to_xtn(member(patient, "telecom"));
  if (ssn) fields[19] = escaped(member(*ssn, "value"));
  std::string out = "PID";
  for (size_t i = 1; i < fields.size(); ++i) out += "|" + fields[i];
  return out;
}

// The text the message wrote, kept in an element's originalText extension.
std::string original_text(const OrderedJson& element) {
  const OrderedJson& extensions = member(element, "extension");
  if (extensions.is_array()) {
    for (const auto& item : extensions) {
      if (plain_text(member(item, "url")) == kOriginalTextExtension) {
        return plain_text(member(item, "valueString"));
      }
    }
  }
  return "";
}

// The Encounter's class as PV1-2: the v3 ActCode encounter codes back to table 0004, the
// data-absent class as the text the message wrote, any other code as it stands.
std::string patient_class_to_hl7(const OrderedJson& encounter_class) {
  const std::string system = plain_text(member(encounter_class, "system"));
  const std::string code = plain_text(member(encounter_class, "code"));
  if (system == kActCodeSystem) {
    static constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
        {"EMER", "E"}, {"IMP", "I"}, {"AMB", "O"}, {"PRENC", "P"}};
    for (const auto& [act, v2] : kClasses) {
      if (code == act) return std::string(v2);
    }
  }
  if (system == kDataAbsentReasonSystem) return escaped(original_text(encounter_class));
  return escaped(code);
}

std::string pv1_segment(const OrderedJson& encounter) {
  const OrderedJson& location = member(first_of(member(encounter, "location")), "location");
  return "PV1|1|" + patient_class_to_hl7(member(encounter, "class")) + "|" +
         escaped(member(location, "display"));
}

// A coding as the first triplet of a CWE: code, display and the v2 name of its system (left out
// when the system has none).
std::string coded_to_hl7(const OrderedJson& coding) {
  std::string out = escaped(member(coding, "code")) + "^" + escaped(member(coding, "display"));
  const std::string name = coding_system_name(plain_text(member(coding, "system")));
  if (!name.empty()) out += "^" + escaped(name);
  return out;
}

// R4's observation-status as OBX-11 (table 0085); nothing for "unknown" and for no status.
std::string result_status(const std::string& status) {
  static constexpr std::pair<std::string_view, std::string_view> kStatuses[] = {
      {"final", "F"},     {"preliminary", "P"}, {"corrected", "C"},       {"amended", "A"},
      {"cancelled", "X"}, {"registered", "I"},  {"entered-in-error", "W"}};
  for (const auto& [fhir, v2] : kStatuses) {
    if (status == fhir) return std::string(v2);
  }
  return "";
}

// A FHIR dateTime as a v2 DTM: the digits, and the zone without its colon.
std::string date_time_to_hl7(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == 'Z') {
      out += "+0000";
    } else if (is_digit(c) || c == '+' || (c == '-' && i > 10) || (c == '.' && i > 10)) {
      out.push_back(c);
    }
  }
  return out;
}

// What the reverse conversion writes for an Observation's value: OBX-2, OBX-5 and OBX-6.
struct ObxValue {
  std::string type = "ST";
  std::string value;
  std::string units;
};

ObxValue obx_value(const OrderedJson& resource) {
  ObxValue out;
  const auto number = [](const OrderedJson& quantity) {
    return escaped(member(quantity, "value"));
  };
  // OBX-6 of a quantity: its UCUM (or other) code with the unit's text and the system's v2 name
  // when it has them, else the unit alone.
  const auto unit = [](const OrderedJson& quantity) {
    const std::string text = escaped(member(quantity, "unit"));
    const std::string code = escaped(member(quantity, "code"));
    const std::string name = coding_system_name(plain_text(member(quantity, "system")));
    if (code.empty() || name.empty()) return text;
    return code + "^" + (text == code ? "" : text) + "^" + escaped(name);
  };
  if (const OrderedJson& quantity = member(resource, "valueQuantity"); quantity.is_object()) {
    const std::string comparator = plain_text(member(quantity, "comparator"));
    if (comparator.empty()) {
      out.type = "NM";
      out.value = number(quantity) + "^" + escaped(member(quantity, "unit"));
      if (quantity.contains("code")) out.units = unit(quantity);
    } else {
      out.type = "SN";
      out.value = escaped(comparator) + "^" + number(quantity);
      out.units = unit(quantity);
    }
  } else if (const OrderedJson& range = member(resource, "valueRange"); range.is_object()) {
    out.type = "SN";
    out.value = "^" + number(member(range, "low")) + "^-^" + number(member(range, "high"));
    out.units = unit(member(range, "low"));
  } else if (const OrderedJson& ratio = member(resource, "valueRatio"); ratio.is_object()) {
    out.type = "SN";
    out.value =
        "^" + number(member(ratio, "numerator")) + "^:^" + number(member(ratio, "denominator"));
  } else if (const OrderedJson& value_concept = member(resource, "valueCodeableConcept");
             value_concept.is_object()) {
    out.type = "CWE";
    const OrderedJson& codings = member(value_concept, "coding");
    if (codings.is_array() && !codings.empty()) {
      out.value = coded_to_hl7(codings[0]);
      if (codings.size() > 1) {
        // The alternate triplet starts at CWE-4.
        const size_t carets =
            static_cast<size_t>(std::count(out.value.begin(), out.value.end(), '^'));
        out.value += std::string(3 - carets, '^') + coded_to_hl7(codings[1]);
      }
    } else {
      out.value = "^" + escaped(member(value_concept, "text"));
    }
  } else if (resource.contains("valueDateTime")) {
    const std::string written = original_text(member(resource, "_valueDateTime"));
    const std::string value = plain_text(member(resource, "valueDateTime"));
    out.value = escaped(written.empty() ? date_time_to_hl7(value) : written);
    out.type = value.size() <= 10 && written.empty() ? "DT" : "TS";
  } else if (resource.contains("valueString")) {
    out.value = escaped(member(resource, "valueString"));
  }
  return out;
}

std::optional<std::string> other_segment(const std::string& type, const OrderedJson& resource) {
  if (type == "RelatedPerson") {
    const OrderedJson& name = first_of(member(resource, "name"));
    return "NK1|1|" + escaped(member(name, "family")) + "^" + first_given(name) + "|" +
           escaped(member(first_of(member(resource, "relationship")), "text")) + "||" +
           telecoms_to_xtn(member(resource, "telecom"));
  }
  if (type == "Condition") {
    const OrderedJson& code = member(resource, "code");
    const OrderedJson& codings = member(code, "coding");
    if (codings.is_array() && !codings.empty()) {
      // DG1-2, the coding method, names the code's system.
      std::string method = coding_system_name(plain_text(member(codings[0], "system")));
      if (method.empty()) method = "I9";
      return "DG1|1|" + escaped(method) + "|" + escaped(member(codings[0], "code")) + "|" +
             escaped(member(codings[0], "display"));
    }
    return "DG1|1|I9||" + escaped(member(code, "text"));
  }
  if (type == "Observation") {
    const OrderedJson& coding = first_of(member(member(resource, "code"), "coding"));
    const ObxValue value = obx_value(resource);
    std::string line = "OBX|1|" + value.type + "|" + coded_to_hl7(coding) + "||" + value.value;
    const std::string status = result_status(plain_text(member(resource, "status")));
    if (!value.units.empty() || !status.empty()) line += "|" + value.units;
    if (!status.empty()) line += "|||||" + status;
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hl7_dt_to_iso(std::string_view value) {
  const std::string text = platform::trim(value);
  if (text.empty()) return std::nullopt;
  switch (text.size()) {
    case 8:
      return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
    case 12:
      return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
             text.substr(8, 2) + ":" + text.substr(10, 2) + ":00";
    case 14:
      return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
             text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
    default:
      return text;
  }
}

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

  // The parser reads the message with the delimiters its MSH declares.
  const ParsedMessage parsed = parse_message(message_text(text));
  for (const ParsedSegment& parsed_segment : parsed.segments()) {
    const Segment segment(parsed_segment, parsed.delimiters);
    const std::string_view name = segment.name();
    if (name == "MSH") {
      append(message_header(segment, platform::random_uuid()));
    } else if (name == "PID") {
      current_patient = append(patient(segment, platform::random_uuid()));
    } else if (name == "NK1" && segment.present(2)) {
      OrderedJson person = resource_start("RelatedPerson", platform::random_uuid());
      person["name"] = human_name(segment, 2);
      if (segment.present(3)) {
        OrderedJson relationship = OrderedJson::object();
        relationship["text"] = segment.trimmed(3);
        person["relationship"] = OrderedJson::array({relationship});
      }
      if (segment.present(5)) person["telecom"] = telecoms(segment, 5);
      person["patient"] = patient_reference(current_patient);
      append(std::move(person));
    } else if (name == "PV1") {
      OrderedJson encounter = resource_start("Encounter", platform::random_uuid());
      encounter["status"] = "finished";
      const std::string patient_class = fhir_code(segment.trimmed(2));
      if (!patient_class.empty()) {
        encounter["class"] = encounter_class(patient_class);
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

std::string convert_fhir_to_hl7(std::string_view json_text) {
  const OrderedJson parsed = platform::parse_json_or_discarded(json_text);
  if (parsed.is_discarded()) throw FhirConversionError("The FHIR input is not valid JSON.");
  return convert_fhir_to_hl7(parsed);
}

std::string convert_fhir_to_hl7(const OrderedJson& input) {
  if (input.is_string()) {
    return convert_fhir_to_hl7(std::string_view(input.get_ref<const std::string&>()));
  }
  if (!input.is_object()) {
    throw FhirConversionError("The FHIR input must be a Bundle or a resource (a JSON object).");
  }
  std::vector<const OrderedJson*> resources;
  if (plain_text(member(input, "resourceType")) == "Bundle") {
    const OrderedJson& entries = member(input, "entry");
    if (!entries.is_null() && !entries.is_array()) {
      throw FhirConversionError("The Bundle's entry must be a list.");
    }
    if (entries.is_array()) {
      for (const auto& entry : entries) {
        const OrderedJson& resource = member(entry, "resource");
        if (resource.is_object()) resources.push_back(&resource);
      }
    }
  } else {
    resources.push_back(&input);
  }

  const OrderedJson* patient = nullptr;
  const OrderedJson* encounter = nullptr;
  std::vector<std::pair<std::string, const OrderedJson*>> others;
  for (const OrderedJson* resource : resources) {
    const std::string type = plain_text(member(*resource, "resourceType"));
    if (type.empty()) continue;
    if (type == "Patient" && !patient) {
      patient = resource;
    } else if (type == "Encounter" && !encounter) {
      encounter = resource;
    } else {
      others.emplace_back(type, resource);
    }
  }

  std::vector<std::string> lines;
  lines.push_back("MSH|^~\\&|FHIR_CONVERTER|HOSPITAL|||" + utc_now("%Y%m%d%H%M") + "||ADT^A01|MSG" +
                  platform::random_uuid().substr(0, 8) + "|P|2.5.1");
  if (patient) lines.push_back(pid_segment(*patient));
  if (encounter) lines.push_back(pv1_segment(*encounter));
  for (const auto& [type, resource] : others) {
    if (auto line = other_segment(type, *resource)) lines.push_back(std::move(*line));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\r');
    out += lines[i];
  }
  return out;
}

}  // namespace tavrin::hl7
