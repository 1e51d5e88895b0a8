// The code maps generated from HL7's v2-to-FHIR maps and HL7 Terminology
// (fhir_vocabulary_data.cpp, written by scripts/generate_fhir_vocabulary.py): one table per
// concept, read in both directions by fhir_vocabulary.cpp. Constant data; any thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace tavrin::hl7::fhir::vocabulary {

// One v2 code of a concept map with the FHIR code the map gives it.
struct ConceptRow {
  std::string_view v2;       // the v2 code, as the table writes it
  std::string_view code;     // the FHIR code; empty where the map gives none
  std::string_view display;  // the FHIR code's display, where the map gives one
  std::string_view system;   // the FHIR code's system; empty with the code
  // The v2 code the reverse writes for this FHIR code: one row of each FHIR code has it.
  bool written_back;
};

struct ConceptMap {
  std::string_view name;      // the IG's name of the map
  std::string_view v2_table;  // the v2 table of its codes (HL7nnnn)
  std::span<const ConceptRow> rows;
};

extern const ConceptMap kAdministrativeSex;            // PID-8 and Patient.gender
extern const ConceptMap kPatientClassEncounterClass;   // PV1-2 and Encounter.class
extern const ConceptMap kPatientClassEncounterStatus;  // PV1-2 and Encounter.status
extern const ConceptMap kObservationResultStatus;      // OBX-11 and Observation.status
extern const ConceptMap kRelationship;                 // NK1-3 and RelatedPerson.relationship
extern const ConceptMap kAddressUse;                   // XAD-7 and Address.use
extern const ConceptMap kAddressType;                  // XAD-7 and Address.type
extern const ConceptMap kTelecomUse;                   // XTN-2 and ContactPoint.use
extern const ConceptMap kTelecomEquipment;             // XTN-3 and ContactPoint.system

// The codes of the published tables 0003 (events), 0076 (message types) and 0203 (identifier
// types), and the numbers (four digits) of every v2 table HL7 Terminology publishes; sorted.
extern const std::span<const std::string_view> kTriggerEventCodes;
extern const std::span<const std::string_view> kMessageTypeCodes;
extern const std::span<const std::string_view> kIdentifierTypeCodes;
extern const std::span<const std::string_view> kPublishedTables;

}  // namespace tavrin::hl7::fhir::vocabulary
