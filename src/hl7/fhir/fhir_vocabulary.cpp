/*
 * Translates single codes and coding system names between HL7 v2 and FHIR. Two linear searches
 * carry the code maps: to_fhir finds the row of a v2 code, to_v2 the row to write back for a FHIR
 * code. The functions per concept choose the map, decide whether case counts, and supply the
 * fallback when no row is found. Rows belong to constant tables, so their texts are copied into
 * the strings or JSON returned. Nothing here keeps state between calls.
 */
#include "hl7/fhir/fhir_vocabulary.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "hl7/fhir/fhir_converter.h"
#include "hl7/fhir/fhir_vocabulary_data.h"
#include "platform/http/http_message.h"
#include "platform/text.h"

namespace tavrin::hl7::fhir {

namespace {

constexpr std::string_view kV2TableUriPrefix = "http://terminology.hl7.org/CodeSystem/v2-";

// v2 coding system names (table 0396, and the spellings systems commonly send) with the code
// systems FHIR names for them. The first name of each system is its table 0396 name, the one the
// reverse conversion writes.
struct KnownCodingSystem {
  std::string_view uri;
  // Spelled in upper case, because coding_system_uri compares them with an upper-cased name; a
  // lower-case entry would never match.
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

// Binary search by byte value: the list must be sorted that way, and the code must match in case
// and length.
bool contains(std::span<const std::string_view> sorted, std::string_view code) {
  return std::binary_search(sorted.begin(), sorted.end(), code);
}

}  // namespace

const vocabulary::ConceptRow* to_fhir(const vocabulary::ConceptMap& map, std::string_view v2_code,
                                      bool any_case) {
  for (const auto& row : map.rows) {
    // A row without a FHIR code counts as no row, so callers need test only for null and never
    // copy out an empty code.
    if (row.code.empty()) continue;
    if (any_case ? platform::iequals(row.v2, v2_code) : row.v2 == v2_code) return &row;
  }
  return nullptr;
}

// Several v2 codes may share one FHIR code; written_back picks the one to write, so a round trip
// can change the v2 code to its preferred equivalent. An empty system accepts a row of whichever
// system comes first.
const vocabulary::ConceptRow* to_v2(const vocabulary::ConceptMap& map, std::string_view code,
                                    std::string_view system) {
  for (const auto& row : map.rows) {
    if (row.written_back && row.code == code && (system.empty() || row.system == system)) {
      return &row;
    }
  }
  return nullptr;
}

// Takes the bare number, "0203" and not "HL70203"; callers strip the prefix first.
bool is_published_table(std::string_view table) {
  return contains(vocabulary::kPublishedTables, table);
}

std::string coding_system_uri(const std::string& name) {
  // The trimmed, upper-cased key serves the comparisons only. The fallback below encodes the name
  // as it was given, so its case and spacing survive the way back.
  const std::string key = platform::to_upper(platform::trim(name));
  for (const auto& known : kKnownCodingSystems) {
    for (std::string_view v2_name : known.names) {
      if (key == v2_name) return std::string(known.uri);
    }
  }
  // The length is tested first, so that exactly four digits follow "HL7". If table 0203 is
  // published, "hl70203" becomes the key "HL70203" and gives the prefix plus "0203"; an
  // unpublished number falls through to the local prefix.
  if (key.size() == 7 && key.rfind("HL7", 0) == 0 &&
      std::all_of(key.begin() + 3, key.end(), is_digit) && is_published_table(key.substr(3))) {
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
    // Four digits are enough here, and the published list is not asked: a URI ending in "v2-0203"
    // gives "HL70203". Another ending goes on to the checks below.
    if (table.size() == 4 && std::all_of(table.begin(), table.end(), is_digit)) {
      return "HL7" + std::string(table);
    }
  }
  if (uri.rfind(kV2CodingSystemPrefix, 0) == 0) {
    // Undoes the url_encode of coding_system_uri, which gives back a name that had no known
    // system.
    return http::url_decode(uri.substr(kV2CodingSystemPrefix.size()), false);
  }
  return "";
}

std::string gender_from_hl7(const std::string& value) {
  const auto* row = to_fhir(vocabulary::kAdministrativeSex, value, true);
  return row ? std::string(row->code) : "unknown";
}

std::string gender_to_hl7(const OrderedJson& gender) {
  // A gender that is absent or no string is looked up as an empty text. The row found belongs to
  // the map, so it outlives the temporary string passed in.
  const auto* row =
      to_v2(vocabulary::kAdministrativeSex, gender.is_string() ? gender.get<std::string>() : "");
  return row ? std::string(row->v2) : "U";
}

// A status the map leaves out, or none, is unknown.
std::string observation_status(const std::string& result_status) {
  const auto* row = to_fhir(vocabulary::kObservationResultStatus, result_status, true);
  return row ? std::string(row->code) : "unknown";
}

std::string result_status(const std::string& status) {
  const auto* row = to_v2(vocabulary::kObservationResultStatus, status);
  return row ? std::string(row->v2) : "";
}

// A code outside the table has no class; what the message wrote stays on the element.
OrderedJson encounter_class(const std::string& patient_class, const std::string& written) {
  OrderedJson out = OrderedJson::object();
  // The class is compared exactly, unlike sex and result status: a code in another case than the
  // table's takes the data-absent branch and is kept as written.
  if (const auto* row = to_fhir(vocabulary::kPatientClassEncounterClass, patient_class, false)) {
    out["system"] = std::string(row->system);
    out["code"] = std::string(row->code);
    return out;
  }
  out["extension"] =
      OrderedJson::array({extension(kOriginalTextExtension, "valueString", written)});
  out["system"] = std::string(kDataAbsentReasonSystem);
  out["code"] = "unknown";
  return out;
}

// The data-absent class goes back as the text the message wrote, a code outside the map as it
// stands.
std::string patient_class_to_hl7(const OrderedJson& encounter_class) {
  const std::string system = plain_text(json_member(encounter_class, "system"));
  const std::string code = plain_text(json_member(encounter_class, "code"));
  // Tested before the map, so that the placeholder code "unknown" is not written out as if it were
  // a patient class.
  if (system == kDataAbsentReasonSystem) return escaped(original_text(encounter_class));
  // A Coding without a system passes an empty one here, which lets the code alone decide the row.
  if (const auto* row = to_v2(vocabulary::kPatientClassEncounterClass, code, system)) {
    return std::string(row->v2);
  }
  return escaped(code);
}

std::string encounter_status(const std::string& patient_class, bool discharged) {
  // Discharge outranks the class, so the map is not consulted even for a class it lacks.
  if (discharged) return "finished";
  const auto* row = to_fhir(vocabulary::kPatientClassEncounterStatus, patient_class, false);
  return row ? std::string(row->code) : "unknown";
}

AddressKind address_kind(const std::string& address_type) {
  AddressKind out;
  // The two maps are searched independently with the same code, so one address type can fill the
  // use, the type, both or neither.
  if (const auto* row = to_fhir(vocabulary::kAddressUse, address_type, true)) {
    out.use = std::string(row->code);
  }
  if (const auto* row = to_fhir(vocabulary::kAddressType, address_type, true)) {
    out.type = std::string(row->code);
  }
  return out;
}

// The use names the kind of address more often than the type does (home, work, temporary): it
// is written when the map has it, the type (postal) otherwise.
std::string address_type_to_hl7(const std::string& use, const std::string& type) {
  if (const auto* row = to_v2(vocabulary::kAddressUse, use)) return std::string(row->v2);
  if (const auto* row = to_v2(vocabulary::kAddressType, type)) return std::string(row->v2);
  return "";
}

// The equipment map gives most types a system; a cellular phone (CP) it gives a use (mobile)
// instead, which is a phone's, and which XTN-2 overrides when it gives one.
constexpr std::string_view kContactPointSystem = "http://hl7.org/fhir/contact-point-system";

TelecomKind telecom_kind(const std::string& use_code, const std::string& equipment) {
  TelecomKind out;
  if (const auto* row = to_fhir(vocabulary::kTelecomEquipment, equipment, true)) {
    if (row->system == kContactPointSystem) {
      out.system = std::string(row->code);
    } else {
      // The row's code is a use and not a system here, so the system has to be set by hand.
      out.system = "phone";
      out.use = std::string(row->code);
    }
  }
  // Must come after the equipment lookup, since it overwrites the use that a row there may have
  // set. A use code without a row leaves that one standing.
  if (const auto* row = to_fhir(vocabulary::kTelecomUse, use_code, true)) {
    out.use = std::string(row->code);
  }
  return out;
}

TelecomKind telecom_kind_to_hl7(const std::string& system, const std::string& use) {
  TelecomKind out;
  if (const auto* row = to_v2(vocabulary::kTelecomUse, use)) out.use = std::string(row->v2);
  if (system != "phone") {
    // Limited to the contact point system, so that a row whose code is a use cannot answer for a
    // system of the same spelling.
    if (const auto* row = to_v2(vocabulary::kTelecomEquipment, system, kContactPointSystem)) {
      out.system = std::string(row->v2);
    }
  } else if (const auto* row = to_v2(vocabulary::kTelecomEquipment, use)) {
    // A plain phone names no equipment: XTN-3 is filled only if the use itself has a row in the
    // equipment map, and stays empty otherwise.
    out.system = std::string(row->v2);  // a mobile phone
  }
  return out;
}

std::optional<OrderedJson> relationship_coding(const std::string& code) {
  const auto* row = to_fhir(vocabulary::kRelationship, code, true);
  if (!row) return std::nullopt;
  OrderedJson coding = OrderedJson::object();
  coding["system"] = std::string(row->system);
  coding["code"] = std::string(row->code);
  coding["display"] = std::string(row->display);
  return coding;
}

// Code and system must both match a row; a Coding that gives no system is matched by its code
// alone.
std::string relationship_to_hl7(const OrderedJson& coding) {
  const auto* row = to_v2(vocabulary::kRelationship, plain_text(json_member(coding, "code")),
                          plain_text(json_member(coding, "system")));
  return row ? std::string(row->v2) : "";
}

std::string event_system(const std::string& code, bool trigger) {
  const auto codes = trigger ? vocabulary::kTriggerEventCodes : vocabulary::kMessageTypeCodes;
  if (contains(codes, code)) return std::string(trigger ? kV2EventSystem : kV2MessageTypeSystem);
  // Has the same form as coding_system_uri's fallback for an unpublished table, so
  // coding_system_name turns it back into "HL70003" or "HL70076".
  return std::string(kV2CodingSystemPrefix) + (trigger ? "HL70003" : "HL70076");
}

bool is_identifier_type(std::string_view type) {
  return contains(vocabulary::kIdentifierTypeCodes, type);
}

}  // namespace tavrin::hl7::fhir
