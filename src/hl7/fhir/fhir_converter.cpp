#include "hl7/fhir/fhir_converter.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "hl7/codec/validation.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

namespace {

constexpr std::string_view kEventCodeSystem = "http://terminology.hl7.org/CodeSystem/v3-EventCode";
constexpr std::string_view kActCodeSystem = "http://terminology.hl7.org/CodeSystem/v3-ActCode";
constexpr std::string_view kConditionClinicalSystem =
    "http://terminology.hl7.org/CodeSystem/condition-clinical";

std::string utc_now(const char* format) {
  return platform::format_utc(platform::Clock::now(), format);
}

// ---- HL7 side -----------------------------------------------------------------------------

std::vector<std::string> message_lines(std::string_view text) {
  const std::string unified =
      platform::replace_all(platform::replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines;
  for (const auto& line : platform::split(unified, '\n')) {
    std::string trimmed = platform::trim(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

// One segment's "|"-separated parts; `field(n)` is SEG-n, and for MSH, where the separator
// itself is MSH-1, the part one place earlier.
class Segment {
 public:
  explicit Segment(const std::string& line) : parts_(platform::split(line, '|')) {}

  const std::string& name() const { return parts_[0]; }
  bool has(size_t n) const { return index(n) < parts_.size(); }
  // The field as written, or none past the end of the line.
  std::optional<std::string> raw(size_t n) const {
    if (!has(n)) return std::nullopt;
    return parts_[index(n)];
  }
  // The field's plain text: escape sequences decoded (FHIR texts carry no HL7 escaping).
  std::string text(size_t n) const {
    return unescape_hl7_text(raw(n).value_or(""), HL7Delimiters{});
  }
  std::string trimmed(size_t n) const { return platform::trim(text(n)); }
  bool present(size_t n) const { return !trimmed(n).empty(); }
  // Component k (from 1) of the whole field, trimmed and decoded; repetitions are not split.
  std::string component(size_t n, size_t k) const {
    const auto pieces = platform::split(raw(n).value_or(""), '^');
    return k - 1 < pieces.size() ? platform::trim(unescape_hl7_text(pieces[k - 1], HL7Delimiters{}))
                                 : "";
  }

 private:
  size_t index(size_t n) const { return name() == "MSH" ? n - 1 : n; }
  std::vector<std::string> parts_;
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

OrderedJson phone(const Segment& segment, size_t field) {
  OrderedJson telecom = OrderedJson::object();
  telecom["system"] = "phone";
  telecom["value"] = segment.component(field, 1);
  return OrderedJson::array({telecom});
}

OrderedJson reference_to(const std::string& full_url) {
  OrderedJson reference = OrderedJson::object();
  reference["reference"] = full_url;
  return reference;
}

OrderedJson resource_start(std::string_view type, const std::string& id) {
  OrderedJson resource = OrderedJson::object();
  resource["resourceType"] = std::string(type);
  resource["id"] = id;
  return resource;
}

// A decimal in the forms people write in OBX-5 ("7.2", "-3", "+4", "1e3"); refuses text and
// values that have no JSON form (infinities, NaN).
double decimal_value(const std::string& text) {
  if (text.empty()) return 0.0;
  std::string_view digits = text;
  const bool signed_plus = digits.front() == '+';
  if (signed_plus) digits.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || (signed_plus && digits.front() == '-') || error != std::errc() ||
      end != digits.data() + digits.size() || !std::isfinite(value)) {
    throw FhirConversionError("The OBX-5 value '" + text +
                              "' of a numeric (NM) observation is not a number.");
  }
  return value;
}

OrderedJson message_header(const Segment& msh, const std::string& id) {
  if (!msh.has(9)) {
    throw FhirConversionError("The MSH segment is too short: it must reach MSH-9.");
  }
  OrderedJson header = resource_start("MessageHeader", id);
  std::string type = msh.raw(9).value_or("");
  if (type.empty()) type = "ADT^A01";
  const auto pieces = platform::split(type, '^');
  std::string code = unescape_hl7_text(pieces.size() > 1 ? pieces[1] : pieces[0], HL7Delimiters{});
  if (code.empty()) code = "A01";
  OrderedJson coding = OrderedJson::object();
  coding["system"] = std::string(kEventCodeSystem);
  coding["code"] = code;
  header["eventCoding"] = coding;
  header["timestamp"] = hl7_dt_to_iso(msh.text(7)).value_or("");
  OrderedJson sender = OrderedJson::object();
  // The sending facility names the sending side (an organisation); its first component is the
  // facility's own name.
  sender["name"] = msh.component(4, 1);
  header["sender"] = sender;
  return header;
}

OrderedJson patient(const Segment& pid, const std::string& id) {
  OrderedJson resource = resource_start("Patient", id);
  if (pid.present(3)) {
    OrderedJson identifier = OrderedJson::object();
    identifier["system"] = std::string(kMrnIdentifierSystem);
    identifier["value"] = pid.component(3, 1);
    resource["identifier"] = OrderedJson::array({identifier});
  }
  if (pid.present(5)) resource["name"] = human_name(pid, 5);
  if (pid.present(7)) resource["birthDate"] = hl7_dt_to_iso(pid.text(7)).value_or("");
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
  if (pid.present(13)) resource["telecom"] = phone(pid, 13);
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

std::string pid_segment(const OrderedJson& patient) {
  std::vector<std::string> fields(20);
  fields[1] = "1";
  const OrderedJson& identifiers = member(patient, "identifier");
  fields[3] = escaped(member(first_of(identifiers), "value"));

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
  fields[8] = gender_to_hl7(member(patient, "gender"));

  const OrderedJson& address = first_of(member(patient, "address"));
  const OrderedJson& line = member(address, "line");
  fields[11] = (line.is_array() ? escaped(first_of(line)) : escaped(line)) + "^^" +
               escaped(member(address, "city")) + "^" + escaped(member(address, "state")) + "^" +
               escaped(member(address, "postalCode"));

  fields[13] = escaped(member(first_of(member(patient, "telecom")), "value"));
  if (identifiers.is_array()) {
    for (const auto& identifier : identifiers) {
      const std::string system = plain_text(member(identifier, "system"));
      if (platform::to_lower(system).find("ssn") != std::string::npos) {
        fields[19] = escaped(member(identifier, "value"));
        break;
      }
    }
  }
  std::string out = "PID";
  for (size_t i = 1; i < fields.size(); ++i) out += "|" + fields[i];
  return out;
}

std::string pv1_segment(const OrderedJson& encounter) {
  const OrderedJson& location = member(first_of(member(encounter, "location")), "location");
  return "PV1|1|" + escaped(member(member(encounter, "class"), "code")) + "|" +
         escaped(member(location, "display"));
}

std::optional<std::string> other_segment(const std::string& type, const OrderedJson& resource) {
  if (type == "RelatedPerson") {
    const OrderedJson& name = first_of(member(resource, "name"));
    return "NK1|1|" + escaped(member(name, "family")) + "^" + first_given(name) + "|" +
           escaped(member(first_of(member(resource, "relationship")), "text")) + "||" +
           escaped(member(first_of(member(resource, "telecom")), "value"));
  }
  if (type == "Condition") {
    const OrderedJson& code = member(resource, "code");
    const OrderedJson& codings = member(code, "coding");
    if (codings.is_array() && !codings.empty()) {
      return "DG1|1|I9|" + escaped(member(codings[0], "code")) + "|" +
             escaped(member(codings[0], "display"));
    }
    return "DG1|1|I9||" + escaped(member(code, "text"));
  }
  if (type == "Observation") {
    const OrderedJson& coding = first_of(member(member(resource, "code"), "coding"));
    std::string value_type = "ST";
    std::string value;
    const OrderedJson& quantity = member(resource, "valueQuantity");
    if (quantity.is_object()) {
      value_type = "NM";
      value = escaped(member(quantity, "value")) + "^" + escaped(member(quantity, "unit"));
    } else if (resource.contains("valueString")) {
      value = escaped(member(resource, "valueString"));
    }
    return "OBX|1|" + value_type + "|" + escaped(member(coding, "code")) + "^" +
           escaped(member(coding, "display")) + "||" + value;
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
  bundle["timestamp"] = utc_now("%Y-%m-%dT%H:%M:00");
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

  for (const auto& line : message_lines(text)) {
    const Segment segment(line);
    const std::string& name = segment.name();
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
      if (segment.present(5)) person["telecom"] = phone(segment, 5);
      if (current_patient) person["patient"] = reference_to(*current_patient);
      append(std::move(person));
    } else if (name == "PV1") {
      OrderedJson encounter = resource_start("Encounter", platform::random_uuid());
      encounter["status"] = "finished";
      if (segment.present(2)) {
        OrderedJson encounter_class = OrderedJson::object();
        encounter_class["code"] = segment.trimmed(2);
        encounter_class["system"] = std::string(kActCodeSystem);
        encounter["class"] = encounter_class;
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
      OrderedJson coding = OrderedJson::object();
      coding["code"] = segment.trimmed(3);
      coding["display"] = segment.trimmed(4);
      OrderedJson code = OrderedJson::object();
      code["coding"] = OrderedJson::array({coding});
      code["text"] = segment.has(4) ? segment.trimmed(4) : segment.trimmed(3);
      condition["code"] = code;
      if (current_patient) condition["subject"] = reference_to(*current_patient);
      append(std::move(condition));
    } else if (name == "OBX" && segment.present(3)) {
      OrderedJson observation = resource_start("Observation", platform::random_uuid());
      observation["status"] = "final";
      const std::string identifier = segment.text(3);
      OrderedJson coding = OrderedJson::object();
      coding["code"] = segment.component(3, 1);
      coding["display"] = identifier.find('^') != std::string::npos ? segment.component(3, 2) : "";
      OrderedJson code = OrderedJson::object();
      code["coding"] = OrderedJson::array({coding});
      code["text"] = identifier;
      observation["code"] = code;
      if (segment.present(5)) {
        if (platform::to_upper(segment.text(2)) == "NM") {
          OrderedJson quantity = OrderedJson::object();
          quantity["value"] = decimal_value(segment.component(5, 1));
          quantity["unit"] = segment.component(5, 2);
          observation["valueQuantity"] = quantity;
        } else {
          observation["valueString"] = segment.trimmed(5);
        }
      }
      if (current_patient) observation["subject"] = reference_to(*current_patient);
      if (current_encounter) observation["encounter"] = reference_to(*current_encounter);
      append(std::move(observation));
    }
  }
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
