// A small two-way converter between an HL7 v2 admission-style message and a FHIR R4 Bundle:
// patient, next of kin, visit, diagnoses and observations (MSH, PID, NK1, PV1, DG1, OBX;
// MessageHeader, Patient, RelatedPerson, Encounter, Condition, Observation). It is a text
// transformation of its own: fields split at "|" and components at "^" whatever the message
// declares, nothing stored. Pure apart from the clock and the random resource ids.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::hl7 {

// Input the converter cannot read; the text is shown to people.
class FhirConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The identifier system written on a Patient's medical record number.
inline constexpr std::string_view kMrnIdentifierSystem = "urn:tavrin:identifier:mrn";

// HL7 v2 date and time (8, 12 or 14 characters) in the FHIR form; other lengths unchanged;
// none for an empty text.
std::optional<std::string> hl7_dt_to_iso(std::string_view value);

// HL7 v2 text to a FHIR "collection" Bundle. Throws FhirConversionError.
platform::OrderedJson convert_hl7_to_fhir(std::string_view text);

// A Bundle or a single resource to HL7 v2 text, segments separated by CR. The text form parses
// the JSON first. Throws FhirConversionError (also for JSON text that does not parse).
std::string convert_fhir_to_hl7(const platform::OrderedJson& input);
std::string convert_fhir_to_hl7(std::string_view json_text);

}  // namespace tavrin::hl7
