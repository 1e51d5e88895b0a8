#include "hl7/fhir/fhir_vocabulary.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "hl7/fhir/fhir_converter.h"
#include "platform/http/http_message.h"
#include "platform/text.h"

namespace tavrin::hl7::fhir {

namespace {

constexpr std::string_view kActCodeSystem = "http://terminology.hl7.org/CodeSystem/v3-ActCode";
constexpr std::string_view kPatientClassSystem = "http://terminology.hl7.org/CodeSystem/v2-0004";
constexpr std::string_view kV2TableUriPrefix = "http://terminology.hl7.org/CodeSystem/v2-";

// v2 coding system names (table 0396, and the spellings systems commonly send) with the code
// systems FHIR names for them. The first name of each system is its table 0396 name, the one the
// reverse conversion writes.
struct KnownCodingSystem {
  std::string_view uri;
  std::initializer_list<std::string_view> names;
};
const KnownCodingSystem kKnownCodingSystems[] = {
    {"http://loinc.org", {"LN", "LOINC"}},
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

// OBX-11 (table 0085) and R4's observation-status, as HL7's v2-to-FHIR map has them; R4 has no
// "partial", and partial results are not final. The reverse writes the first v2 code of each
// status.
constexpr std::pair<std::string_view, std::string_view> kResultStatuses[] = {
    {"F", "final"},           {"P", "preliminary"}, {"S", "preliminary"},
    {"C", "corrected"},       {"A", "amended"},     {"X", "cancelled"},
    {"I", "registered"},      {"R", "registered"},  {"W", "entered-in-error"},
    {"D", "entered-in-error"}};

// PV1-2 (table 0004) and the v3 ActCode encounter codes, as HL7's v2-to-FHIR map has them; the
// other codes of the table stay codes of table 0004.
constexpr std::pair<std::string_view, std::string_view> kActEncounterCodes[] = {
    {"E", "EMER"}, {"I", "IMP"}, {"O", "AMB"}, {"P", "PRENC"}};
constexpr std::string_view kPatientClassTableCodes[] = {"R", "B", "C", "N", "U"};

// Identifier types of table 0203 that a CX-5 may name. Any other type is kept as the type's text:
// a coding would claim a code the table does not have.
constexpr std::string_view kIdentifierTypes[] = {
    "ACSN", "AM", "AN",  "ANON", "BA",  "BR",  "BRN",  "DI",   "DL",  "DN",  "DR",  "DS",  "EI",
    "EN",   "FI", "GI",  "GN",   "HC",  "JHN", "LN",   "LR",   "MA",  "MB",  "MC",  "MCN", "MD",
    "MI",   "MR", "MS",  "NE",   "NH",  "NI",  "NII",  "NIIP", "NP",  "NPI", "OD",  "PEN", "PI",
    "PLAC", "PN", "PPN", "PRC",  "PRN", "PT",  "RI",   "RN",   "RRI", "SB",  "SL",  "SN",  "SNO",
    "SR",   "SS", "TAX", "TN",   "U",   "UDI", "UPIN", "VN",   "VS",  "WC",  "WCN", "XX",  "FILL"};

}  // namespace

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
  return std::string(kV2CodingSystemPrefix) + http::url_encode(name);
}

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
    return http::url_decode(uri.substr(kV2CodingSystemPrefix.size()), false);
  }
  return "";
}

std::string gender_from_hl7(const std::string& value) {
  const std::string code = platform::to_upper(value);
  if (code == "M") return "male";
  if (code == "F") return "female";
  if (code == "O" || code == "A") return "other";
  return "unknown";  // U, N and anything else
}

std::string gender_to_hl7(const OrderedJson& gender) {
  const std::string value = gender.is_string() ? gender.get<std::string>() : "";
  if (value == "male") return "M";
  if (value == "female") return "F";
  if (value == "other") return "O";
  return "U";
}

// A status the map leaves out, or none, is unknown.
std::string observation_status(const std::string& result_status) {
  const std::string code = platform::to_upper(result_status);
  for (const auto& [v2, fhir] : kResultStatuses) {
    if (code == v2) return std::string(fhir);
  }
  return "unknown";
}

std::string result_status(const std::string& status) {
  for (const auto& [v2, fhir] : kResultStatuses) {
    if (status == fhir) return std::string(v2);
  }
  return "";
}

// A code outside the table has no class; what the message wrote stays on the element.
OrderedJson encounter_class(const std::string& patient_class) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [v2, act] : kActEncounterCodes) {
    if (patient_class == v2) {
      out["system"] = std::string(kActCodeSystem);
      out["code"] = std::string(act);
      return out;
    }
  }
  if (std::find(std::begin(kPatientClassTableCodes), std::end(kPatientClassTableCodes),
                patient_class) != std::end(kPatientClassTableCodes)) {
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

// The v3 ActCode encounter codes go back to table 0004, the data-absent class as the text the
// message wrote, any other code as it stands.
std::string patient_class_to_hl7(const OrderedJson& encounter_class) {
  const std::string system = plain_text(member(encounter_class, "system"));
  const std::string code = plain_text(member(encounter_class, "code"));
  if (system == kActCodeSystem) {
    for (const auto& [v2, act] : kActEncounterCodes) {
      if (code == act) return std::string(v2);
    }
  }
  if (system == kDataAbsentReasonSystem) return escaped(original_text(encounter_class));
  return escaped(code);
}

bool is_identifier_type(std::string_view type) {
  return std::find(std::begin(kIdentifierTypes), std::end(kIdentifierTypes), type) !=
         std::end(kIdentifierTypes);
}

}  // namespace tavrin::hl7::fhir
