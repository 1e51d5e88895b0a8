// A small two-way converter between an HL7 v2 admission-style message and a FHIR R4 Bundle:
// patient, next of kin, visit, diagnoses and observations (MSH, PID, NK1, PV1, DG1, OBX;
// MessageHeader, Patient, RelatedPerson, Encounter, Condition, Observation). The message is read
// by the parser, with the delimiters its MSH declares; what comes out is FHIR R4 JSON as the
// official schema has it (no empty values, required elements present, a value that has no valid
// R4 form kept as written in an extension). v2 codes become FHIR codes as HL7's published
// v2-to-FHIR maps have them (sex, patient class and encounter status, result status,
// relationship, address and telephone kinds, identifier types; generated from those maps, see
// fhir_vocabulary_data.h), and the reverse conversion maps them back. Nothing is stored. Pure
// apart from the clock and the random resource ids.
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

// The identifier system written on a Patient's medical record number whose message names no
// assigning authority for it.
inline constexpr std::string_view kMrnIdentifierSystem = "urn:tavrin:identifier:mrn";
// The prefix of the identifier system of an assigning authority known by its name alone (a CX-4
// without a universal id): this prefix and the name, percent-encoded.
inline constexpr std::string_view kAssigningAuthorityPrefix = "urn:tavrin:assigning-authority:";
// The extension on the MessageHeader that carries MSH-7 as the message wrote it: R4's
// MessageHeader has no time of its own, and a v2 time without a zone has no R4 dateTime form.
inline constexpr std::string_view kMessageDateTimeExtension =
    "urn:tavrin:extension:message-date-time";
// The system of a code whose v2 coding system (CWE-3, CWE-6, DG1-2) has no known FHIR URI: this
// prefix and the v2 name, percent-encoded.
inline constexpr std::string_view kV2CodingSystemPrefix = "urn:tavrin:coding-system:";
// Core R4 extensions the converter writes.
inline constexpr std::string_view kDataAbsentReasonExtension =
    "http://hl7.org/fhir/StructureDefinition/data-absent-reason";
inline constexpr std::string_view kOriginalTextExtension =
    "http://hl7.org/fhir/StructureDefinition/originalText";
// The extension that carries an encapsulated or referenced document (OBX-5 of type ED or RP) as
// an Attachment: R5's Observation.value[x] in its cross-version form, as HL7's v2-to-FHIR map
// writes it for R4, which has no Attachment value.
inline constexpr std::string_view kObservationAttachmentExtension =
    "https://hl7.org/fhir/5.0/StructureDefinition/extension-Observation.valueAttachment";

// HL7 v2 date and time (8, 12 or 14 characters) in the FHIR form; other lengths unchanged;
// none for an empty text.
std::optional<std::string> hl7_dt_to_iso(std::string_view value);

// HL7 v2 text to a FHIR "collection" Bundle. Throws FhirConversionError, also for a text that
// gives no resource at all.
platform::OrderedJson convert_hl7_to_fhir(std::string_view text);

// A Bundle or a single resource to HL7 v2 text, segments separated by CR. The text form parses
// the JSON first. Throws FhirConversionError (also for JSON text that does not parse).
std::string convert_fhir_to_hl7(const platform::OrderedJson& input);
std::string convert_fhir_to_hl7(std::string_view json_text);

}  // namespace tavrin::hl7
