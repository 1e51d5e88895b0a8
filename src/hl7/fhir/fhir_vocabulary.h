// The code maps of the FHIR converter, each concept with both of its directions: v2 coding
// system names and FHIR system URIs, administrative sex and gender, result status and
// observation status, patient class and encounter class, identifier types. Internal to the
// converter; pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hl7/fhir/fhir_values.h"
#include "hl7/fhir/fhir_vocabulary_data.h"

namespace tavrin::hl7::fhir {

// v2 trigger events (table 0003) and message types (table 0076), by their HL7 terminology URIs.
inline constexpr std::string_view kV2EventSystem = "http://terminology.hl7.org/CodeSystem/v2-0003";
inline constexpr std::string_view kV2MessageTypeSystem =
    "http://terminology.hl7.org/CodeSystem/v2-0076";
inline constexpr std::string_view kIdentifierTypeSystem =
    "http://terminology.hl7.org/CodeSystem/v2-0203";
inline constexpr std::string_view kConditionClinicalSystem =
    "http://terminology.hl7.org/CodeSystem/condition-clinical";
// The identifier system whose values are URIs (an OID or UUID as urn:oid: or urn:uuid:).
inline constexpr std::string_view kUriIdentifierSystem = "urn:ietf:rfc:3986";

// The row of a v2 code in a generated map that gives it a FHIR code (the code compared exactly or
// in any case); none for a code the map leaves out.
const vocabulary::ConceptRow* to_fhir(const vocabulary::ConceptMap& map, std::string_view v2_code,
                                      bool any_case);
// The row the reverse writes for a FHIR code (of the system, when one is given); none for a
// code the map does not give.
const vocabulary::ConceptRow* to_v2(const vocabulary::ConceptMap& map, std::string_view code,
                                    std::string_view system = {});
// Whether HL7 Terminology publishes v2 table nnnn (four digits) as a code system.
bool is_published_table(std::string_view table);

// The FHIR system URI of a v2 coding system name (CWE-3, CWE-6, DG1-2): the code systems FHIR
// names for them, the HL7 tables (HL7nnnn) HL7 Terminology publishes by their URIs, and any other
// name (an unpublished table too) under the local prefix, so that the name is kept and the system
// stays an absolute URI.
std::string coding_system_uri(const std::string& name);
// The v2 coding system name of a FHIR system URI, the reverse of the above; empty for a URI that
// names no v2 coding system.
std::string coding_system_name(std::string_view uri);

// PID-8 (table 0001) as R4's administrative gender, and back.
std::string gender_from_hl7(const std::string& value);
std::string gender_to_hl7(const OrderedJson& gender);

// OBX-11 (table 0085) as R4's observation-status, and back (nothing for "unknown" and for no
// status).
std::string observation_status(const std::string& result_status);
std::string result_status(const std::string& status);

// PV1-2's code (table 0004) as the Encounter's class (a Coding); a code the map does not give is
// the data-absent class, with the field as the message wrote it. And the class back as PV1-2.
OrderedJson encounter_class(const std::string& patient_class, const std::string& written);
std::string patient_class_to_hl7(const OrderedJson& encounter_class);

// The Encounter's status: finished once the patient is discharged (PV1-45 valued), else by
// the patient class (PV1-2.1); unknown for a class the map does not give.
std::string encounter_status(const std::string& patient_class, bool discharged);

// XAD-7 (table 0190) as an Address's use and type (each empty where the maps give none), and
// an Address's use or type back as XAD-7.
struct AddressKind {
  std::string use;
  std::string type;
};
AddressKind address_kind(const std::string& address_type);
std::string address_type_to_hl7(const std::string& use, const std::string& type);

// XTN-2 (table 0201) and XTN-3 (table 0202) as a ContactPoint's use and system; the system is
// empty for an equipment type the map does not give. And back: XTN-2 and XTN-3 of a use and a
// system (each empty where the maps give none).
struct TelecomKind {
  std::string system;
  std::string use;
};
TelecomKind telecom_kind(const std::string& use_code, const std::string& equipment);
TelecomKind telecom_kind_to_hl7(const std::string& system, const std::string& use);

// NK1-3 (table 0063) as the Coding the relationship map gives it; none for a code it does not
// map. And a relationship Coding back as a table 0063 code, empty for one the map does not give.
std::optional<OrderedJson> relationship_coding(const std::string& code);
std::string relationship_to_hl7(const OrderedJson& coding);

// The system of a trigger event (table 0003) or message type (table 0076) code: HL7's table
// where it holds the code, else the table under the local prefix.
std::string event_system(const std::string& code, bool trigger);

// Whether a CX-5 names an identifier type of table 0203.
bool is_identifier_type(std::string_view type);

}  // namespace tavrin::hl7::fhir
