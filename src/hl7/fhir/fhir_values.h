// The value helpers both directions of the FHIR converter share: FHIR strings, codes and
// extensions, v2 dates in their FHIR forms, and reading JSON values as HL7 text. Internal to the
// converter (fhir_from_v2.cpp, fhir_to_v2.cpp, fhir_vocabulary.cpp); pure apart from the clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "platform/json_values.h"

namespace tavrin::hl7::fhir {

using platform::json_member;
using platform::OrderedJson;

// The code system of R4's data-absent-reason codes.
inline constexpr std::string_view kDataAbsentReasonSystem =
    "http://terminology.hl7.org/CodeSystem/data-absent-reason";

// The current UTC time in a strftime format.
std::string utc_now(const char* format);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ---- FHIR values (v2 to FHIR) --------------------------------------------------------------

// A text as an R4 string: white space other than space, tab, CR and LF, and control characters,
// become spaces.
std::string fhir_text(std::string_view text);
// A FHIR code: no white space at either end, single spaces inside.
std::string fhir_code(std::string_view text);
// Leaves out every empty value, from the innermost out, and makes every text a FHIR string.
void prune(OrderedJson& value);
OrderedJson extension(std::string_view url, std::string_view value_key, const std::string& value);
// A required element whose value the message does not give: R4's data-absent-reason.
OrderedJson absent(std::string_view reason);
// A CodeableConcept of one data-absent-reason code.
OrderedJson data_absent_concept(std::string_view reason);

// A v2 date and time (DTM: YYYY[MM[DD[HH[MM[SS[.S[S[S[S]]]]]]]]][+/-ZZZZ]) checked for a real
// calendar day and clock time; `date` is its date in the FHIR form (YYYY, YYYY-MM or
// YYYY-MM-DD), `more` whether it says more than that date.
struct V2Date {
  std::string date;
  bool more = false;
};
std::optional<V2Date> v2_date(std::string_view text);

// A v2 date and time (DT, DTM, TS) as a FHIR dateTime, to the precision it was written. R4's
// dateTime carries a time of day only with seconds and a zone: a time without a zone keeps its
// date alone, and `exact` says that the text said more.
struct V2DateTime {
  std::string value;
  bool exact = true;
};
std::optional<V2DateTime> v2_date_time(std::string_view text);

// A decimal as the digits that were written, in the form R4's decimal and v2's NM share: an
// optional "-", digits and an optional fraction, with no "+", no exponent and no leading zeros
// but the one before the point ("+4" 4, "2.30" 2.30, ".5" 0.5, "1.2e-05" 0.000012). None for a
// text that is no number, and for one no double can hold (1e999), so that no value is made up.
std::optional<std::string> plain_decimal(std::string_view text);

// ---- JSON values as HL7 text (FHIR to v2) --------------------------------------------------

// The first item of a list; a null value for an empty list and for what is no list.
const OrderedJson& first_of(const OrderedJson& list);
// A value as HL7 text: texts as they are, numbers and flags in their JSON form, nothing for
// absent and null values.
std::string plain_text(const OrderedJson& value);
// A value written into a field with the HL7 escape sequences.
std::string escaped(const OrderedJson& value);
// The text the message wrote, kept in an element's originalText extension.
std::string original_text(const OrderedJson& element);

}  // namespace tavrin::hl7::fhir
