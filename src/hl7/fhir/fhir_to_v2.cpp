// FHIR R4 to HL7 v2: a Bundle or a single resource written as MSH, PID, PV1 and a segment for
// each other resource the converter reads.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Field repetitions joined with the repetition separator.
std::string repeated(const std::vector<std::string>& repetitions) {
  std::string out;
  for (size_t i = 0; i < repetitions.size(); ++i) out += (i ? "~" : "") + repetitions[i];
  return out;
}

// A list of the values of a text or a list of texts.
std::vector<std::string> texts_of(const OrderedJson& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(escaped(item));
  } else if (!value.is_null()) {
    out.push_back(escaped(value));
  }
  return out;
}

// HumanNames as XPN repetitions: the family name, then the given names (XPN-2, XPN-3 and, for a
// further one, the components after it). No name is written as an empty one ("^"), as the
// converter always has.
std::string names_to_xpn(const OrderedJson& names) {
  std::vector<std::string> repetitions;
  if (names.is_array()) {
    for (const auto& name : names) {
      std::string xpn = escaped(json_member(name, "family")) + "^";
      const std::vector<std::string> given = texts_of(json_member(name, "given"));
      for (size_t i = 0; i < given.size(); ++i) xpn += (i ? "^" : "") + given[i];
      repetitions.push_back(std::move(xpn));
    }
  }
  return repetitions.empty() ? "^" : repeated(repetitions);
}

// Addresses as XAD repetitions: one or two lines are XAD-1 and XAD-2; of more, the last is
// XAD-2 and the others the subcomponents of XAD-1's street address (as they were read). Then
// the city, state, postal code, and the address type (XAD-7) of the use or type. `none` is what
// a field without any address holds.
std::string addresses_to_xad(const OrderedJson& addresses, const std::string& none = "") {
  std::vector<std::string> repetitions;
  if (!addresses.is_array() || addresses.empty()) return none;
  for (const auto& address : addresses) {
    const std::vector<std::string> lines = texts_of(json_member(address, "line"));
    std::string street;
    std::string other;
    if (lines.size() <= 2) {
      street = lines.empty() ? "" : lines[0];
      other = lines.size() == 2 ? lines[1] : "";
    } else {
      for (size_t i = 0; i + 1 < lines.size(); ++i) street += (i ? "&" : "") + lines[i];
      other = lines.back();
    }
    std::string xad = street + "^" + other + "^" + escaped(json_member(address, "city")) + "^" +
                      escaped(json_member(address, "state")) + "^" +
                      escaped(json_member(address, "postalCode"));
    const std::string type = address_type_to_hl7(plain_text(json_member(address, "use")),
                                                 plain_text(json_member(address, "type")));
    if (!type.empty()) xad += "^^" + type;
    repetitions.push_back(std::move(xad));
  }
  return repeated(repetitions);
}

// An identifier as a CX: the value, the assigning authority (CX-4) from the assigner's name and
// the system, and the type (CX-5) of table 0203; the plain value when there is neither.
std::string identifier_to_cx(const OrderedJson& identifier) {
  std::string out = escaped(json_member(identifier, "value"));
  const std::string system = plain_text(json_member(identifier, "system"));
  std::string namespace_id =
      plain_text(json_member(json_member(identifier, "assigner"), "display"));
  std::string universal_id;
  std::string universal_type;
  if (system.rfind(kAssigningAuthorityPrefix, 0) == 0) {
    if (namespace_id.empty()) {
      namespace_id = http::url_decode(system.substr(kAssigningAuthorityPrefix.size()), false);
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
  const OrderedJson& codings = json_member(json_member(identifier, "type"), "coding");
  if (codings.is_array()) {
    for (const auto& coding : codings) {
      if (plain_text(json_member(coding, "system")) == kIdentifierTypeSystem) {
        type = escaped(json_member(coding, "code"));
        break;
      }
    }
  }
  if (type.empty()) type = escaped(json_member(json_member(identifier, "type"), "text"));
  if (!authority.empty() || !type.empty()) out += "^^^" + authority;
  if (!type.empty()) out += "^" + type;
  return out;
}

// Contact points as XTN repetitions: a number in XTN-1, an e-mail address in XTN-4, and the use
// (XTN-2) and equipment type (XTN-3) by HL7's maps, so that a fax, a pager or a mobile number
// is read back as one. An e-mail address is a network address (NET) whatever its use.
std::string telecoms_to_xtn(const OrderedJson& telecoms) {
  std::vector<std::string> repetitions;
  if (telecoms.is_array()) {
    for (const auto& telecom : telecoms) {
      const std::string value = escaped(json_member(telecom, "value"));
      if (value.empty()) continue;
      const std::string system = plain_text(json_member(telecom, "system"));
      if (system == "email") {
        repetitions.push_back("^NET^Internet^" + value);
        continue;
      }
      const TelecomKind kind = telecom_kind_to_hl7(system, plain_text(json_member(telecom, "use")));
      std::string xtn = value;
      if (!kind.use.empty() || !kind.system.empty()) xtn += "^" + kind.use;
      if (!kind.system.empty()) xtn += "^" + kind.system;
      repetitions.push_back(std::move(xtn));
    }
  }
  return repeated(repetitions);
}

std::string pid_segment(const OrderedJson& patient) {
  std::vector<std::string> fields(20);
  fields[1] = "1";
  const OrderedJson& identifiers = json_member(patient, "identifier");
  const OrderedJson* ssn = nullptr;
  if (identifiers.is_array()) {
    for (const auto& identifier : identifiers) {
      const std::string system = plain_text(json_member(identifier, "system"));
      if (platform::to_lower(system).find("ssn") != std::string::npos) {
        ssn = &identifier;
        break;
      }
    }
    std::vector<std::string> repetitions;
    for (const auto& identifier : identifiers) {
      if (&identifier != ssn && !plain_text(json_member(identifier, "value")).empty()) {
        repetitions.push_back(identifier_to_cx(identifier));
      }
    }
    fields[3] = repeated(repetitions);
  }

  fields[5] = names_to_xpn(json_member(patient, "name"));

  const std::string birth = plain_text(json_member(patient, "birthDate"));
  fields[7] = platform::replace_all(escaped(hl7_dt_to_iso(birth).value_or("")), "-", "");
  if (fields[7].empty()) {
    // A birth date the message wrote in no valid form comes back as it was written.
    const OrderedJson& extensions = json_member(json_member(patient, "_birthDate"), "extension");
    if (extensions.is_array()) {
      for (const auto& item : extensions) {
        if (plain_text(json_member(item, "url")) == kOriginalTextExtension) {
          fields[7] = escaped(json_member(item, "valueString"));
        }
      }
    }
  }
  fields[8] = gender_to_hl7(json_member(patient, "gender"));

  // PID-11 has always been written with its components when there is no address.
  fields[11] = addresses_to_xad(json_member(patient, "address"), "^^^^");

  fields[13] = telecoms_to_xtn(json_member(patient, "telecom"));
  if (ssn) fields[19] = escaped(json_member(*ssn, "value"));
  std::string out = "PID";
  for (size_t i = 1; i < fields.size(); ++i) out += "|" + fields[i];
  return out;
}

std::string date_time_to_hl7(const std::string& value);

// PV1-2 and PV1-3; the end of the stay, when the Encounter has one, is the discharge time of
// PV1-45, which is what a finished encounter is read from.
std::string pv1_segment(const OrderedJson& encounter) {
  const OrderedJson& location =
      json_member(first_of(json_member(encounter, "location")), "location");
  std::string out = "PV1|1|" + patient_class_to_hl7(json_member(encounter, "class")) + "|" +
                    escaped(json_member(location, "display"));
  const OrderedJson& period = json_member(encounter, "period");
  std::string end = escaped(original_text(json_member(period, "_end")));
  if (end.empty()) end = date_time_to_hl7(plain_text(json_member(period, "end")));
  if (!end.empty()) out += std::string(42, '|') + end;
  return out;
}

// A coding as the first triplet of a CWE: code, display and the v2 name of its system (left out
// when the system has none).
std::string coded_to_hl7(const OrderedJson& coding) {
  std::string out =
      escaped(json_member(coding, "code")) + "^" + escaped(json_member(coding, "display"));
  const std::string name = coding_system_name(plain_text(json_member(coding, "system")));
  if (!name.empty()) out += "^" + escaped(name);
  return out;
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

// An Attachment as OBX-5: a document with data as an ED (type of data and subtype from its
// MIME type, the data in Base64), one by reference as an RP (pointer, type, subtype).
ObxValue attachment_value(const OrderedJson& attachment) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"application", "AP"},
      {"audio", "AU"},
      {"image", "IM"},
      {"text", "TEXT"},
      {"multipart", "MULTIPART"}};
  const std::string media = platform::to_lower(plain_text(json_member(attachment, "contentType")));
  const size_t slash = media.find('/');
  std::string type;
  std::string subtype =
      platform::to_upper(media.substr(slash == std::string::npos ? 0 : slash + 1));
  for (const auto& [mime, v2] : kTypes) {
    if (slash != std::string::npos && media.substr(0, slash) == mime) type = v2;
  }
  ObxValue out;
  const std::string data = plain_text(json_member(attachment, "data"));
  if (!data.empty()) {
    out.type = "ED";
    out.value = "^" + escaped(type) + "^" + escaped(subtype) + "^Base64^" + escaped(data);
  } else {
    out.type = "RP";
    out.value =
        escaped(json_member(attachment, "url")) + "^^" + escaped(type) + "^" + escaped(subtype);
  }
  return out;
}

ObxValue obx_value(const OrderedJson& resource) {
  ObxValue out;
  // A number as v2 writes it (NM): its JSON digits without an exponent.
  const auto number = [](const OrderedJson& quantity) {
    const OrderedJson& value = json_member(quantity, "value");
    if (value.is_number() || platform::is_json_decimal(value)) {
      if (auto digits = plain_decimal(plain_text(value))) return *digits;
    }
    return escaped(value);
  };
  // OBX-6 of a quantity: its UCUM (or other) code with the unit's text and the system's v2 name
  // when it has them, else the unit alone.
  const auto unit = [](const OrderedJson& quantity) {
    const std::string text = escaped(json_member(quantity, "unit"));
    const std::string code = escaped(json_member(quantity, "code"));
    const std::string name = coding_system_name(plain_text(json_member(quantity, "system")));
    if (code.empty() || name.empty()) return text;
    return code + "^" + (text == code ? "" : text) + "^" + escaped(name);
  };
  if (const OrderedJson& quantity = json_member(resource, "valueQuantity"); quantity.is_object()) {
    const std::string comparator = plain_text(json_member(quantity, "comparator"));
    if (comparator.empty()) {
      out.type = "NM";
      out.value = number(quantity) + "^" + escaped(json_member(quantity, "unit"));
      if (quantity.contains("code")) out.units = unit(quantity);
    } else {
      out.type = "SN";
      out.value = escaped(comparator) + "^" + number(quantity);
      out.units = unit(quantity);
    }
  } else if (const OrderedJson& range = json_member(resource, "valueRange"); range.is_object()) {
    out.type = "SN";
    out.value =
        "^" + number(json_member(range, "low")) + "^-^" + number(json_member(range, "high"));
    out.units = unit(json_member(range, "low"));
  } else if (const OrderedJson& ratio = json_member(resource, "valueRatio"); ratio.is_object()) {
    out.type = "SN";
    out.value = "^" + number(json_member(ratio, "numerator")) + "^:^" +
                number(json_member(ratio, "denominator"));
  } else if (const OrderedJson& value_concept = json_member(resource, "valueCodeableConcept");
             value_concept.is_object()) {
    out.type = "CWE";
    const OrderedJson& codings = json_member(value_concept, "coding");
    if (codings.is_array() && !codings.empty()) {
      out.value = coded_to_hl7(codings[0]);
      if (codings.size() > 1) {
        // The alternate triplet starts at CWE-4.
        const size_t carets =
            static_cast<size_t>(std::count(out.value.begin(), out.value.end(), '^'));
        out.value += std::string(3 - carets, '^') + coded_to_hl7(codings[1]);
      }
    } else {
      out.value = "^" + escaped(json_member(value_concept, "text"));
    }
  } else if (resource.contains("valueDateTime")) {
    const std::string written = original_text(json_member(resource, "_valueDateTime"));
    const std::string value = plain_text(json_member(resource, "valueDateTime"));
    out.value = escaped(written.empty() ? date_time_to_hl7(value) : written);
    out.type = value.size() <= 10 && written.empty() ? "DT" : "TS";
  } else if (resource.contains("valueString")) {
    out.value = escaped(json_member(resource, "valueString"));
  } else if (const OrderedJson& extensions = json_member(resource, "extension");
             extensions.is_array()) {
    for (const auto& item : extensions) {
      if (plain_text(json_member(item, "url")) == kObservationAttachmentExtension) {
        return attachment_value(json_member(item, "valueAttachment"));
      }
    }
  }
  return out;
}

// An Observation's value as OBX-2, OBX-5 and OBX-6: its own value, or, for one whose value came
// as components (a repeated OBX-5), each component's value a repetition.
ObxValue observation_value(const OrderedJson& resource) {
  for (auto it = resource.begin(); it != resource.end(); ++it) {
    if (it.key().starts_with("value")) return obx_value(resource);
  }
  const OrderedJson& components = json_member(resource, "component");
  if (!components.is_array() || components.empty()) return obx_value(resource);
  ObxValue out = obx_value(components[0]);
  for (size_t i = 1; i < components.size(); ++i) {
    const ObxValue next = obx_value(components[i]);
    if (next.type != out.type) continue;
    out.value += "~" + next.value;
  }
  return out;
}

// A relationship as NK1-3, a code of table 0063: the coding of the table as it stands, else the
// table's code for the coding HL7's relationship map gives (with the concept's text), else the
// first coding as it stands, else the text alone.
std::string relationship_to_cwe(const OrderedJson& relationship) {
  const OrderedJson& codings = json_member(relationship, "coding");
  const std::string text = escaped(json_member(relationship, "text"));
  if (codings.is_array()) {
    for (const auto& coding : codings) {
      if (coding_system_name(plain_text(json_member(coding, "system"))) == "HL70063") {
        return coded_to_hl7(coding);
      }
    }
    for (const auto& coding : codings) {
      if (const std::string code = relationship_to_hl7(coding); !code.empty()) {
        return code + "^" + text + "^HL70063";
      }
    }
    if (!codings.empty()) return coded_to_hl7(codings[0]);
  }
  return text;
}

std::optional<std::string> other_segment(const std::string& type, const OrderedJson& resource) {
  if (type == "RelatedPerson") {
    return "NK1|1|" + names_to_xpn(json_member(resource, "name")) + "|" +
           relationship_to_cwe(first_of(json_member(resource, "relationship"))) + "|" +
           addresses_to_xad(json_member(resource, "address")) + "|" +
           telecoms_to_xtn(json_member(resource, "telecom"));
  }
  if (type == "Condition") {
    const OrderedJson& code = json_member(resource, "code");
    const OrderedJson& codings = json_member(code, "coding");
    if (codings.is_array() && !codings.empty()) {
      // DG1-2, the coding method, names the code's system.
      std::string method = coding_system_name(plain_text(json_member(codings[0], "system")));
      if (method.empty()) method = "I9";
      return "DG1|1|" + escaped(method) + "|" + escaped(json_member(codings[0], "code")) + "|" +
             escaped(json_member(codings[0], "display"));
    }
    return "DG1|1|I9||" + escaped(json_member(code, "text"));
  }
  if (type == "Observation") {
    const OrderedJson& coding = first_of(json_member(json_member(resource, "code"), "coding"));
    const ObxValue value = observation_value(resource);
    std::string line = "OBX|1|" + value.type + "|" + coded_to_hl7(coding) + "||" + value.value;
    const std::string status = result_status(plain_text(json_member(resource, "status")));
    if (!value.units.empty() || !status.empty()) line += "|" + value.units;
    if (!status.empty()) line += "|||||" + status;
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::string convert_fhir_to_hl7(std::string_view json_text) {
  // Decimals keep the digits they were written with.
  const OrderedJson parsed = platform::parse_json_keeping_decimals(json_text);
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
  std::vector<std::pair<const OrderedJson*, std::string>> resources;  // with their full URLs
  std::string patient_url;
  if (plain_text(json_member(input, "resourceType")) == "Bundle") {
    const OrderedJson& entries = json_member(input, "entry");
    if (!entries.is_null() && !entries.is_array()) {
      throw FhirConversionError("The Bundle's entry must be a list.");
    }
    if (entries.is_array()) {
      for (const auto& entry : entries) {
        const OrderedJson& resource = json_member(entry, "resource");
        if (resource.is_object()) {
          resources.emplace_back(&resource, plain_text(json_member(entry, "fullUrl")));
        }
      }
    }
  } else {
    resources.emplace_back(&input, "");
  }

  // One message is about one patient: the first. What belongs to another patient is not written
  // under its PID.
  const OrderedJson* patient = nullptr;
  for (const auto& [resource, full_url] : resources) {
    if (plain_text(json_member(*resource, "resourceType")) == "Patient") {
      patient = resource;
      patient_url = full_url;
      break;
    }
  }
  const auto of_the_patient = [&](const OrderedJson& resource) {
    if (!patient) return true;
    for (const char* key : {"subject", "patient"}) {
      const std::string reference =
          plain_text(json_member(json_member(resource, key), "reference"));
      if (reference.empty()) continue;
      if (!patient_url.empty() && reference == patient_url) return true;
      const std::string id = plain_text(json_member(*patient, "id"));
      const std::string local = "Patient/" + id;
      return !id.empty() && (reference == local || reference.ends_with("/" + local));
    }
    return true;  // names no patient
  };
  const OrderedJson* encounter = nullptr;
  std::vector<std::pair<std::string, const OrderedJson*>> others;
  for (const auto& [resource, full_url] : resources) {
    const std::string type = plain_text(json_member(*resource, "resourceType"));
    if (type.empty() || resource == patient || !of_the_patient(*resource)) continue;
    if (type == "Encounter" && !encounter) {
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
