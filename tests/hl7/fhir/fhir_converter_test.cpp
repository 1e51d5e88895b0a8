// The converter in both directions, without HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/codec/validation.h"
#include "hl7/fhir/fhir_converter.h"
#include "platform/json_decimal.h"
#include "platform/text.h"

namespace tavrin::hl7 {
namespace {

using platform::OrderedJson;

// A small admission used by several tests. The diagnosis has I9 as its coding method and I10 as
// its code, so mixing up DG1-2 and DG1-3 would show. The last result has blanks around its text to
// exercise trimming, and the message ends without a carriage return.
constexpr const char* kAdmission =
    "MSH|^~\\&|LAB|HOSP^1.2.3^ISO|EMR|HOSP|20240102030405||ADT^A01|CTRL1|P|2.5.1\r"
    "EVN|A01|20240102030405\r"
    "PID|1||12345^^^HOSP^MR||DOE^JANE^Q||19800101|F|||1 Main St^^Springfield^IL^62701||555-1234\r"
    "NK1|1|DOE^JOHN|SPO||555-9999\r"
    "PV1|1|I|WARD1^ROOM2^BED3\r"
    "DG1|1|I9|I10|Hypertension\r"
    "OBX|1|NM|GLU^Glucose||7.2^mmol/L\r"
    "OBX|2|ST|NOTE||  feeling fine  ";

// Copies the resources out of the entries, so a caller can erase members from them without
// touching the bundle.
std::vector<OrderedJson> resources(const OrderedJson& bundle) {
  std::vector<OrderedJson> out;
  for (const auto& entry : bundle["entry"]) out.push_back(entry["resource"]);
  return out;
}

// Finds the entry of the given type, counting matches from zero in bundle order. The returned
// reference points into the bundle, so with a temporary bundle the result has to be copied within
// the same statement.
const OrderedJson& entry_of(const OrderedJson& bundle, const std::string& type, size_t nth = 0) {
  for (const auto& entry : bundle["entry"]) {
    // The type is tested first, so nth counts down on matching entries and not on others. With nth
    // 1, the first match lowers it to 0 and the second match is returned.
    if (entry["resource"]["resourceType"] == type && nth-- == 0) return entry;
  }
  // A missing resource throws, which fails the calling test with the type in the message instead
  // of reading an invalid entry.
  throw std::runtime_error("no " + type);
}

// The PID fields of a converted message, by number.
std::vector<std::string> pid_fields(const std::string& hl7) {
  // The split is by carriage return alone, the separator the reverse conversion writes. In the
  // result element 0 is the segment name, so index 5 is PID-5.
  for (const auto& line : platform::split(hl7, '\r')) {
    if (line.rfind("PID|", 0) == 0) return platform::split(line, '|');
  }
  // Without a PID the list is empty, which a check for 20 fields catches before any field is
  // indexed.
  return {};
}

// The JSON text of a value, as the route writes it: how decimals are compared with their digits.
std::string text_of(const OrderedJson& value) { return platform::to_json_text(value); }

// JSON text read with the digits of its decimals, as the converter writes them.
OrderedJson exact_json(const std::string& text) {
  // OrderedJson::parse would read a decimal as a binary floating point number and forget how it
  // was written, so 1.50 would come out as 1.5.
  return platform::parse_json_keeping_decimals(text);
}

// Follows one message through the whole conversion: first the frame of the Bundle, then the order
// of the entries, then the content of the resources and the references that tie them together.
TEST(HL7ToFhir, BundleAndResourcesInOrder) {
  const OrderedJson bundle = convert_hl7_to_fhir(kAdmission);
  EXPECT_EQ(bundle["resourceType"], "Bundle");
  EXPECT_EQ(bundle["type"], "collection");
  // An instant: seconds and a zone.
  const std::string stamp = bundle["timestamp"];
  // The expected form is like 2024-01-02T03:04:00Z, which has 20 characters. The first 16 reach to
  // the minute, so what remains is ":00Z". The size is asserted first because substr throws when
  // its start lies beyond the end.
  ASSERT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.substr(16), ":00Z");
  std::vector<std::string> keys;
  for (auto it = bundle.begin(); it != bundle.end(); ++it) keys.push_back(it.key());
  // OrderedJson keeps its members in the order they were added, so the list also pins the order in
  // which the Bundle is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"resourceType", "id", "type", "timestamp", "entry"}));

  std::vector<std::string> types;
  for (const auto& resource : resources(bundle)) types.push_back(resource["resourceType"]);
  // The entries follow the order of the segments. The message has eight segments and the Bundle
  // seven entries, since EVN makes no resource of its own.
  EXPECT_EQ(types,
            (std::vector<std::string>{"MessageHeader", "Patient", "RelatedPerson", "Encounter",
                                      "Condition", "Observation", "Observation"}));
  for (const auto& entry : bundle["entry"]) {
    const std::string id = entry["resource"]["id"];
    // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    // The references between resources repeat this full URL, prefix included, so it has to be
    // built from the very id the resource carries.
    EXPECT_EQ(entry["fullUrl"], "urn:uuid:" + id);
  }

  const OrderedJson& header = entry_of(bundle, "MessageHeader")["resource"];
  EXPECT_EQ(header["eventCoding"]["code"], "A01");
  EXPECT_FALSE(header.contains("timestamp"));
  // MSH-7 is kept in an extension exactly as the message wrote it, without turning it into a FHIR
  // date.
  EXPECT_EQ(header["extension"][0]["valueString"], "20240102030405");
  // MSH-4 is HOSP^1.2.3^ISO in this message, and the display takes its first component.
  EXPECT_EQ(header["sender"]["display"], "HOSP");
  EXPECT_EQ(header["source"]["name"], "LAB");

  const OrderedJson& patient = entry_of(bundle, "Patient")["resource"];
  EXPECT_EQ(patient["identifier"][0]["value"], "12345");
  EXPECT_EQ(patient["name"][0]["family"], "DOE");
  // The given names are the second and third components of PID-5, gathered in one list in that
  // order.
  EXPECT_EQ(patient["name"][0]["given"], OrderedJson::array({"JANE", "Q"}));
  EXPECT_EQ(patient["birthDate"], "1980-01-01");
  EXPECT_EQ(patient["gender"], "female");
  // Comparing the whole object also shows that the empty second component of PID-11 adds nothing,
  // neither an empty line nor an empty member.
  EXPECT_EQ(patient["address"][0],
            OrderedJson::parse(R"({"line": ["1 Main St"], "city": "Springfield",
                                   "state": "IL", "postalCode": "62701"})"));
  EXPECT_EQ(patient["telecom"][0]["value"], "555-1234");

  const std::string patient_url = entry_of(bundle, "Patient")["fullUrl"];
  const std::string encounter_url = entry_of(bundle, "Encounter")["fullUrl"];
  const OrderedJson& person = entry_of(bundle, "RelatedPerson")["resource"];
  // The text keeps the relationship as the message has it, while the coding carries a translated
  // code: SPO becomes SPS.
  EXPECT_EQ(person["relationship"][0]["text"], "SPO");
  EXPECT_EQ(person["relationship"][0]["coding"][0]["code"], "SPS");
  EXPECT_EQ(person["telecom"][0]["value"], "555-9999");
  EXPECT_EQ(person["patient"]["reference"], patient_url);

  const OrderedJson& encounter = entry_of(bundle, "Encounter")["resource"];
  EXPECT_EQ(encounter["status"], "in-progress");  // an inpatient not yet discharged
  EXPECT_EQ(encounter["class"]["code"], "IMP");
  // PV1-3 is WARD1^ROOM2^BED3 here, and the display shows the second component.
  EXPECT_EQ(encounter["location"][0]["location"]["display"], "ROOM2");
  EXPECT_EQ(encounter["subject"]["reference"], patient_url);

  const OrderedJson& condition = entry_of(bundle, "Condition")["resource"];
  // The code is DG1-3. The I9 in DG1-2 is a coding method and must not end up as the code.
  EXPECT_EQ(condition["code"]["coding"][0]["code"], "I10");
  EXPECT_EQ(condition["code"]["text"], "Hypertension");
  EXPECT_EQ(condition["clinicalStatus"]["coding"][0]["code"], "active");

  const OrderedJson& glucose = entry_of(bundle, "Observation")["resource"];
  // OBX-3 names no coding system in its third component, so the coding has no system member. An
  // added one would fail this comparison.
  EXPECT_EQ(glucose["code"]["coding"][0],
            OrderedJson::parse(R"({"code": "GLU", "display": "Glucose"})"));
  EXPECT_EQ(glucose["code"]["text"], "Glucose");
  // The value is compared as JSON text, because the digits of the message matter and not only the
  // numeric value.
  EXPECT_EQ(text_of(glucose["valueQuantity"]["value"]), "7.2");
  EXPECT_EQ(glucose["valueQuantity"]["unit"], "mmol/L");
  EXPECT_EQ(glucose["subject"]["reference"], patient_url);
  EXPECT_EQ(glucose["encounter"]["reference"], encounter_url);
  const OrderedJson& note = entry_of(bundle, "Observation", 1)["resource"];
  // The text is trimmed, although the message has two blanks on either side.
  EXPECT_EQ(note["valueString"], "feeling fine");
  // OBX-3 is the bare code NOTE, so the display is left out and not filled with the code or an
  // empty text.
  EXPECT_FALSE(note["code"]["coding"][0].contains("display"));
}

// Converts the same message with CR, LF and CRLF line ends and expects equal resources. The blank
// lines before and after the CRLF form must not produce segments either.
TEST(HL7ToFhir, LineBreaksDoNotMatter) {
  const std::string cr = kAdmission;
  const std::string lf = platform::replace_all(cr, "\r", "\n");
  const std::string crlf = platform::replace_all(cr, "\r", "\r\n");
  // Reduces a bundle to what two conversions have in common. The ids, and the references built
  // from them, are generated by the conversion and need not be equal, and the Bundle's own
  // timestamp is left behind. Erasing a key that a resource lacks does nothing, so one list of
  // keys serves them all.
  const auto shape = [](const OrderedJson& bundle) {
    OrderedJson out = OrderedJson::array();
    for (auto resource : resources(bundle)) {
      resource.erase("id");
      for (const char* key : {"subject", "patient", "encounter"}) resource.erase(key);
      out.push_back(resource);
    }
    return out;
  };
  const OrderedJson expected = shape(convert_hl7_to_fhir(cr));
  EXPECT_EQ(shape(convert_hl7_to_fhir(lf)), expected);
  // With CRLF line ends a split at either character alone would leave a stray one inside a field,
  // such as in the last field of PV1.
  EXPECT_EQ(shape(convert_hl7_to_fhir("\n\n" + crlf + "\r\n\r\n")), expected);
}

// Covers two small translations: HL7 date and time texts to ISO form, and PID-8 codes to the
// genders of FHIR.
TEST(HL7ToFhir, DatesAndGenders) {
  struct DateCase {
    const char* hl7;
    std::optional<std::string> iso;
  };
  // The length of the text decides the precision: 8 digits give a date, 12 a time whose seconds
  // are filled with 00, 14 a full time, and 4 the year alone. Surrounding blanks are dropped.
  // Empty input gives no value at all, which differs from an empty text.
  const DateCase dates[] = {{"19800101", "1980-01-01"},
                            {"198001011230", "1980-01-01T12:30:00"},
                            {"19800101123045", "1980-01-01T12:30:45"},
                            {"1980", "1980"},
                            {"  19800101 ", "1980-01-01"},
                            {"", std::nullopt}};
  for (const auto& c : dates) EXPECT_EQ(hl7_dt_to_iso(c.hl7), c.iso) << c.hl7;

  // Codes are read without regard to case, so f is female. A becomes other and N becomes unknown,
  // and a code outside the table, such as X, is unknown as well.
  const std::pair<const char*, const char*> genders[] = {
      {"M", "male"},  {"f", "female"},  {"O", "other"},  {"U", "unknown"},
      {"A", "other"}, {"N", "unknown"}, {"X", "unknown"}};
  for (const auto& [code, gender] : genders) {
    // The code is appended behind the eighth separator of the PID, so it becomes PID-8.
    const OrderedJson bundle =
        convert_hl7_to_fhir(std::string("MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
                                        "PID|1||7||X^Y||19800101|") +
                            code);
    EXPECT_EQ(entry_of(bundle, "Patient")["resource"]["gender"], gender) << code;
  }
}

// NK1 lacks its name in NK1-2, DG1 its code in DG1-3 and OBX its identifier in OBX-3. Such
// segments are skipped without an error even when other fields are filled, as DG1-4 and OBX-5 are
// here. An unknown segment such as ZZZ is passed over too.
TEST(HL7ToFhir, SegmentsWithoutTheirKeyFieldMakeNothing) {
  const OrderedJson bundle = convert_hl7_to_fhir(
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
      "NK1|1||SPO\r"
      "DG1|1|I9||Nothing\r"
      "OBX|1|ST|||value\r"
      "ZZZ|1|2");
  // The size is asserted so that the index below is valid. Only the header is left of the five
  // segments.
  ASSERT_EQ(bundle["entry"].size(), 1u);
  EXPECT_EQ(bundle["entry"][0]["resource"]["resourceType"], "MessageHeader");
}

// The converter goes through the segments in order and remembers the latest patient and encounter.
// A resource is tied to the patient known at that moment, so the position of a segment in the
// message decides whom it belongs to. The message also shows that an MSH is not required.
TEST(HL7ToFhir, CurrentPatientAndEncounter) {
  const OrderedJson bundle = convert_hl7_to_fhir(
      "OBX|1|ST|EARLY||before\r"
      "PID|1||1||FIRST^A\r"
      "OBX|2|ST|MID||between\r"
      "PID|2||2||SECOND^B\r"
      "DG1|1|I9|X1\r");
  const std::string second = entry_of(bundle, "Patient", 1)["fullUrl"];
  const OrderedJson& early = entry_of(bundle, "Observation", 0)["resource"];
  // A result before any PID has no subject, and without a PV1 there is no encounter. Both members
  // are left out, not set to null.
  EXPECT_FALSE(early.contains("subject"));
  EXPECT_FALSE(early.contains("encounter"));
  // The second result stands between the two PIDs and belongs to the first, although another
  // patient follows later.
  EXPECT_EQ(entry_of(bundle, "Observation", 1)["resource"]["subject"]["reference"],
            entry_of(bundle, "Patient", 0)["fullUrl"]);
  const OrderedJson& condition = entry_of(bundle, "Condition")["resource"];
  EXPECT_EQ(condition["subject"]["reference"], second);
  // Without a fourth field the code stands in for the text.
  EXPECT_EQ(condition["code"]["text"], "X1");
  EXPECT_FALSE(condition["code"]["coding"][0].contains("display"));
}

// R4 requires the patient of a next of kin and the subject of a condition: before any PID the
// reference says that the message names none.
TEST(HL7ToFhir, RequiredPatientBeforeAnyPid) {
  // One NK1 and one DG1 come before the PID and one DG1 after it, so the same kind of segment is
  // seen in both states. An Observation in the same place simply goes without its subject, as R4
  // does not require it there.
  const OrderedJson bundle = convert_hl7_to_fhir(
      "NK1|1|DOE^JOHN|SPO\r"
      "DG1|1||R51^Headache^I10\r"
      "PID|1||1||FIRST^A\r"
      "DG1|2||R52^Pain^I10");
  const OrderedJson unknown = OrderedJson::parse(R"({"extension": [{
      "url": "http://hl7.org/fhir/StructureDefinition/data-absent-reason",
      "valueCode": "unknown"}]})");
  EXPECT_EQ(entry_of(bundle, "RelatedPerson")["resource"]["patient"], unknown);
  EXPECT_EQ(entry_of(bundle, "Condition", 0)["resource"]["subject"], unknown);
  // Once a PID has been read, the condition refers to that patient and the placeholder is gone.
  EXPECT_EQ(entry_of(bundle, "Condition", 1)["resource"]["subject"]["reference"],
            entry_of(bundle, "Patient")["fullUrl"]);
}

// Covers OBX-5 of type NM: which texts count as numbers, how a sign is written, and which texts
// stop the conversion.
TEST(HL7ToFhir, NumericObservationValues) {
  // Type codes are read without regard to case, which the lower-case nm checks. The lambda returns
  // a copy, since the bundle it reads from ends with the call.
  const auto value_of = [](const std::string& obx5) {
    const OrderedJson bundle = convert_hl7_to_fhir("OBX|1|nm|GLU||" + obx5);
    return entry_of(bundle, "Observation")["resource"]["valueQuantity"];
  };
  EXPECT_EQ(text_of(value_of("7.2^mmol/L")["value"]), "7.2");
  EXPECT_EQ(text_of(value_of("-3")["value"]), "-3");
  // JSON allows no plus sign in front of a number, so it is dropped.
  EXPECT_EQ(text_of(value_of("+4")["value"]), "4");
  EXPECT_FALSE(value_of("5").contains("unit"));
  // Words such as inf and nan are accepted by the C library's number parsing but have no JSON
  // form, so they must be refused. The same goes for two signs in a row, and for 1e999, which is
  // written correctly and still refused.
  for (const char* bad : {"abc", "7.2.1", "inf", "nan", "+-1", "1e999"}) {
    EXPECT_THROW(value_of(bad), FhirConversionError) << bad;
  }
}

// An NM without a number is a result nobody measured: no value at all, and R4's reason for it
// (which R4 allows only on an Observation without a value).
TEST(HL7ToFhir, NumericResultWithoutANumberHasNoValue) {
  const OrderedJson unknown = OrderedJson::parse(R"({"coding": [{
      "system": "http://terminology.hl7.org/CodeSystem/data-absent-reason", "code": "unknown"}]})");
  // Three ways to send no number: an empty first component followed by a unit, a lone component
  // separator with the unit in OBX-6, and a blank in place of the number. The last one also has
  // the final status F, which does not change the outcome.
  for (const char* obx :
       {"OBX|2|NM|2951-2^Sodium^LN||^mmol/L", "OBX|2|NM|2951-2^Sodium^LN||^|mmol/L",
        "OBX|2|NM|2951-2^Sodium^LN|| ^mmol/L|mmol/L^^UCUM|||||F"}) {
    const OrderedJson observation = entry_of(convert_hl7_to_fhir(obx), "Observation")["resource"];
    // value() with a default turns a missing member into null and so into a failed comparison.
    // Reading a missing key with [] is not allowed on a constant object.
    EXPECT_EQ(observation.value("dataAbsentReason", OrderedJson()), unknown) << obx;
    // The type of a value is part of its member name, as in valueQuantity or valueString, so the
    // names are checked by their prefix instead of testing for one of them.
    for (auto it = observation.begin(); it != observation.end(); ++it) {
      EXPECT_NE(it.key().rfind("value", 0), 0u) << obx << ": " << it.key();
    }
  }
  // With a number there is no reason for its absence.
  EXPECT_FALSE(entry_of(convert_hl7_to_fhir("OBX|2|NM|2951-2^Sodium^LN||139^mmol/L"),
                        "Observation")["resource"]
                   .contains("dataAbsentReason"));
}

// Shows how the event code is chosen from MSH-9: the trigger event if there is one, otherwise the
// message type, and A01 if the field is empty. The chosen code also decides which code system is
// named.
TEST(HL7ToFhir, HeaderRules) {
  // Returns a copy, because the header belongs to a bundle that ends with the statement.
  const auto header = [](const std::string& msh) {
    return entry_of(convert_hl7_to_fhir(msh), "MessageHeader")["resource"];
  };
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ORU^R01")["eventCoding"]["code"], "R01");
  // The type stands in for the missing trigger, so the code is ORU and not the default A01.
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ORU")["eventCoding"]["code"], "ORU");
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||")["eventCoding"]["code"], "A01");
  // A type with an empty trigger is the type, as a type alone is; nothing at all is the default.
  const OrderedJson message_type = OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0076", "code": "ACK"})");
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ACK^")["eventCoding"], message_type);
  // A trigger of blanks counts as empty, so the result is the same as without the second
  // component.
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ACK^ ^")["eventCoding"], message_type);
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ACK")["eventCoding"], message_type);
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||^")["eventCoding"], OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0003", "code": "A01"})"));
  // An empty MSH-7 leaves the extension out altogether.
  EXPECT_FALSE(header("MSH|^~\\&|A|B|C|D|||").contains("extension"));
  // This header ends at MSH-8 and so has no MSH-9 field, which is an error. One more separator
  // would make MSH-9 present but empty, and then the default A01 applies.
  EXPECT_THROW(convert_hl7_to_fhir("MSH|^~\\&|A|B|C|D|20240101|"), FhirConversionError);
}

// The reverse conversion writes MSH, then PID and PV1, wherever their resources stand in the
// Bundle, and after them the remaining resources in Bundle order. That is why the first
// Observation comes after the patient here.
TEST(FhirToHL7, MessageHeaderAndSegments) {
  const OrderedJson bundle = OrderedJson::parse(R"({
    "resourceType": "Bundle",
    "entry": [
      {"resource": {"resourceType": "Observation",
                    "code": {"coding": [{"code": "GLU", "display": "Glucose"}]},
                    "valueQuantity": {"value": 7.2, "unit": "mmol/L"}}},
      {"resource": {"resourceType": "Patient", "gender": "female",
                    "identifier": [{"system": "x", "value": "MRN1"},
                                   {"system": "http://example.org/SSN", "value": "123-45"}]}},
      {"resource": {"resourceType": "Patient", "identifier": [{"value": "SECOND"}]}},
      {"resource": {"resourceType": "Encounter", "class": {"code": "I"},
                    "location": [{"location": {"display": "WARD"}}]}},
      {"resource": {"resourceType": "RelatedPerson", "name": [{"family": "DOE", "given": "JOHN"}],
                    "relationship": [{"text": "SPO"}], "telecom": [{"value": "555"}]}},
      {"resource": {"resourceType": "Condition", "code": {"text": "Hypertension"}}},
      {"resource": {"resourceType": "Observation", "valueString": "fine"}},
      {"resource": {"resourceType": "Observation"}},
      {"resource": {"id": "no type"}},
      {"resource": {"resourceType": "Medication"}}
    ]})");
  const auto lines = platform::split(convert_fhir_to_hl7(bundle), '\r');
  // Of the ten entries seven become segments, which makes eight lines with the MSH. The second
  // Patient, the resource without a type and the Medication are left out without an error.
  ASSERT_EQ(lines.size(), 8u);
  const auto msh = platform::split(lines[0], '|');
  // MSH-1 is the field separator itself and disappears in the split, so for this segment the index
  // is one less than the field number: msh[8] is MSH-9 and msh[11] is MSH-12.
  ASSERT_EQ(msh.size(), 12u);
  // The compared start has 35 characters and ends with the separators around the empty MSH-5 and
  // MSH-6, just before the time, which changes from run to run.
  EXPECT_EQ(lines[0].substr(0, 35), "MSH|^~\\&|FHIR_CONVERTER|HOSPITAL|||");
  // Twelve characters are a date and time down to the minute, in the form yyyymmddhhmm.
  EXPECT_EQ(msh[6].size(), 12u);
  EXPECT_EQ(msh[8], "ADT^A01");
  // The control id varies, so only its form is checked: the prefix MSG and eight more characters.
  EXPECT_EQ(msh[9].size(), 11u);
  EXPECT_EQ(msh[9].substr(0, 3), "MSG");
  EXPECT_EQ(msh[10], "P");
  EXPECT_EQ(msh[11], "2.5.1");

  const auto pid = platform::split(lines[1], '|');
  // The PID has its name and 19 fields, empty ones included. Unlike in the MSH, index and field
  // number are the same here.
  ASSERT_EQ(pid.size(), 20u);
  EXPECT_EQ(pid[1], "1");
  // The identifier whose system names SSN is not written to PID-3 but goes to PID-19, so PID-3
  // holds the first one alone.
  EXPECT_EQ(pid[3], "MRN1");
  EXPECT_EQ(pid[8], "F");
  EXPECT_EQ(pid[19], "123-45");
  EXPECT_EQ(lines[2], "PV1|1|I|WARD");
  EXPECT_EQ(lines[3], "OBX|1|NM|GLU^Glucose||7.2^mmol/L");
  // The given name is a plain string in this JSON where FHIR has a list, and it is read all the
  // same. The empty field before the telephone number is NK1-4.
  EXPECT_EQ(lines[4], "NK1|1|DOE^JOHN|SPO||555");
  // With a text but no coding, DG1-3 stays empty, the text goes to DG1-4, and the coding method is
  // written as I9.
  EXPECT_EQ(lines[5], "DG1|1|I9||Hypertension");
  // A missing code still gives both components, so OBX-3 is a lone separator. The three OBX
  // segments all carry the set id 1, as the reverse conversion does not number them.
  EXPECT_EQ(lines[6], "OBX|1|ST|^||fine");
  // An Observation without a value is written as type ST with an empty OBX-5, so it is not lost.
  EXPECT_EQ(lines[7], "OBX|1|ST|^||");
}

// A resource that is not in a Bundle is converted too, and input may come as JSON text or as a
// parsed document.
TEST(FhirToHL7, SingleResourcesAndText) {
  const std::string patient_only = convert_fhir_to_hl7(
      std::string_view(R"({"resourceType": "Patient", "name": [{"family": "DOE"}]})"));
  const auto lines = platform::split(patient_only, '\r');
  ASSERT_EQ(lines.size(), 2u);
  // The component separator is written even though the name has no given part.
  EXPECT_EQ(pid_fields(patient_only)[5], "DOE^");
  // A patient without a gender gets U, and the field is not left empty.
  EXPECT_EQ(pid_fields(patient_only)[8], "U");

  const std::string empty_bundle =
      convert_fhir_to_hl7(OrderedJson::parse(R"({"resourceType": "Bundle"})"));
  // A Bundle without entries is valid input and gives a message of just the MSH.
  EXPECT_EQ(platform::split(empty_bundle, '\r').size(), 1u);
  // Lists, plain texts, null and malformed JSON raise the same exception, so a caller need not
  // handle parser errors separately.
  for (const char* bad : {"[]", "[1, 2]", "\"text\"", "null", "{not json"}) {
    EXPECT_THROW(convert_fhir_to_hl7(std::string_view(bad)), FhirConversionError) << bad;
  }
  // An entry member that is not a list is refused, whereas a missing one counts as empty.
  EXPECT_THROW(convert_fhir_to_hl7(OrderedJson::parse(R"({"resourceType": "Bundle", "entry": 5})")),
               FhirConversionError);
}

// Text from the resource must not be able to add fields, components or segments to the message.
// The family name holds two field separators and a carriage return, and the given names hold the
// other delimiters and the escape character.
TEST(FhirToHL7, DelimitersInsideValuesAreEscaped) {
  const std::string hl7 = convert_fhir_to_hl7(OrderedJson::parse(
      R"({"resourceType": "Patient",
          "name": [{"family": "O|Brien\rEVIL|x", "given": ["A^B", "C&D~E\\F"]}]})"));
  const auto lines = platform::split(hl7, '\r');
  // An unescaped carriage return would have started a third line in the middle of the name.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(pid_fields(hl7).size(), 20u);
  EXPECT_EQ(pid_fields(hl7)[5], "O\\F\\Brien\\X0D\\EVIL\\F\\x^A\\S\\B^C\\T\\D\\R\\E\\E\\F");
}

// Converts a message to FHIR and back and expects the patient's data in the same fields. This
// holds only as long as both directions agree on the field numbers, so a change to one needs the
// same change in the other.
TEST(RoundTrip, PatientFieldsComeBackWhereTheyWere) {
  // FHIR has four genders for the six codes, so two of them do not return unchanged: A comes back
  // as O and N as U.
  const std::pair<const char*, const char*> genders[] = {{"M", "M"}, {"F", "F"}, {"O", "O"},
                                                         {"U", "U"}, {"A", "O"}, {"N", "U"}};
  for (const auto& [sent, returned] : genders) {
    const std::string message = std::string(
                                    "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
                                    "PID|1||12345||DOE^JANE||19800101|") +
                                sent + "|||1 Main St^^Springfield^IL^62701||555-1234";
    const std::string back = convert_fhir_to_hl7(convert_hl7_to_fhir(message));
    const auto pid = pid_fields(back);
    // The fields below are indexed up to 13, so the size must be settled first.
    ASSERT_EQ(pid.size(), 20u) << back;
    EXPECT_EQ(pid[3], "12345");
    EXPECT_EQ(pid[5], "DOE^JANE");
    EXPECT_EQ(pid[7], "19800101");
    EXPECT_EQ(pid[8], returned) << sent;
    // The empty second component returns as well, since the city and what follows are written by
    // position.
    EXPECT_EQ(pid[11], "1 Main St^^Springfield^IL^62701");
    EXPECT_EQ(pid[13], "555-1234");
  }
}

// FHIR texts are plain: escape sequences are decoded on the way in and written on the way out,
// so every value comes back as it was.
TEST(RoundTrip, EscapedValuesArePlainInFhirAndComeBackEscaped) {
  // In the C++ text each escape character is doubled, so the patient number arrives as 12\F\345
  // and stands for 12|345.
  const std::string message =
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
      "PID|1||12\\F\\345||DOE\\T\\SMITH^JO\\S\\ANN||19800101|F|||1 Main\\X0A\\St^^Spring\\E\\field"
      "||555\\R\\1234";
  const OrderedJson bundle = convert_hl7_to_fhir(message);
  const OrderedJson& patient = entry_of(bundle, "Patient")["resource"];
  EXPECT_EQ(patient["identifier"][0]["value"], "12|345");
  EXPECT_EQ(patient["name"][0]["family"], "DOE&SMITH");
  EXPECT_EQ(patient["name"][0]["given"][0], "JO^ANN");
  EXPECT_EQ(patient["address"][0]["line"][0], "1 Main\nSt");
  EXPECT_EQ(patient["address"][0]["city"], "Spring\\field");
  EXPECT_EQ(patient["telecom"][0]["value"], "555~1234");
  const auto pid = pid_fields(convert_fhir_to_hl7(bundle));
  ASSERT_EQ(pid.size(), 20u);
  EXPECT_EQ(pid[3], "12\\F\\345");
  EXPECT_EQ(pid[5], "DOE\\T\\SMITH^JO\\S\\ANN");
  // The address has no state or postal code, and their places are written as two trailing
  // separators.
  EXPECT_EQ(pid[11], "1 Main\\X0A\\St^^Spring\\E\\field^^");
  EXPECT_EQ(pid[13], "555\\R\\1234");
  // Sequences that name no character stay as written.
  EXPECT_EQ(unescape_hl7_text("a\\H\\b\\N\\c\\X4\\d\\", HL7Delimiters{}), "a\\H\\b\\N\\c\\X4\\d\\");
  // A hex escape may hold several bytes: 41 and 42 are A and B. The line break command .br becomes
  // a line feed.
  EXPECT_EQ(unescape_hl7_text("\\X4142\\\\.br\\", HL7Delimiters{}), "AB\n");
}

// What R4 requires of the values themselves: no empty texts, lists or objects, nor nulls.
void expect_no_empty_values(const OrderedJson& value, const std::string& path = "") {
  // A text of nothing but blanks counts as empty too, so the text is trimmed before the check.
  if (value.is_string()) {
    EXPECT_FALSE(platform::trim(value.get<std::string>()).empty()) << path;
  } else if (value.is_object() || value.is_array()) {
    EXPECT_FALSE(value.empty()) << path;
    // The walk goes down through objects and lists and builds the path as it goes, so that a
    // failure names the place. Calling key() on a list iterator throws, so list elements are shown
    // as [].
    for (auto it = value.begin(); it != value.end(); ++it) {
      expect_no_empty_values(*it, path + "/" + (value.is_object() ? it.key() : "[]"));
    }
  } else {
    // Numbers and booleans have no empty form, so only null is wrong at this point.
    EXPECT_FALSE(value.is_null()) << path;
  }
}

// Returns the first resource of the type and does not check that there is just one. As with
// entry_of, the reference is valid only while the bundle exists.
const OrderedJson& only_resource(const OrderedJson& bundle, const std::string& type) {
  return entry_of(bundle, type)["resource"];
}

// The second message is built from fields that look filled but hold little: an identifier with an
// authority and no value, a name and an address of separators, a relative with a given name alone,
// and a result with an empty text. Conversion must leave out what such parts would produce, at any
// depth.
TEST(HL7ToFhir, NoEmptyValuesAnywhere) {
  for (const std::string& message :
       {std::string(kAdmission), std::string("MSH|^~\\&|||||||ORU^R01|1|P|2.5\r"
                                             "PID|1||^^^HOSP||^||||||^^^^\r"
                                             "NK1|1|^JO|||\r"
                                             "PV1|1||^\r"
                                             "DG1|1||X^^\r"
                                             "OBX|1|NM|^Glucose||5|^^\r"
                                             "OBX|2|ST|GLU^^^^^||")}) {
    expect_no_empty_values(convert_hl7_to_fhir(message));
  }
}

TEST(HL7ToFhir, MessageHeaderInTheR4Form) {
  const auto header = [](const std::string& msh) {
    return only_resource(convert_hl7_to_fhir(msh), "MessageHeader");
  };
  const OrderedJson unknown = OrderedJson::parse(R"({"extension": [{
      "url": "http://hl7.org/fhir/StructureDefinition/data-absent-reason",
      "valueCode": "unknown"}]})");

  const OrderedJson full = header(
      "MSH|^~\\&|LABSYS^1.2.840.114350^ISO|GOOD HEALTH^2.16.840.1.113883.19^ISO|EMR|GHH|"
      "20240102030405-0500||ADT^A01^ADT_A01|CTRL1|P|2.5.1");
  // R4's MessageHeader has no timestamp element, so the time goes to an extension, with its offset
  // left as the message wrote it.
  EXPECT_FALSE(full.contains("timestamp"));
  EXPECT_EQ(full["extension"], OrderedJson::parse(R"([{
      "url": "urn:tavrin:extension:message-date-time",
      "valueString": "20240102030405-0500"}])"));
  EXPECT_EQ(full["eventCoding"], OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0003", "code": "A01"})"));
  // The second and third components of MSH-4 are a universal id and its type. With the type ISO
  // the id becomes a urn:oid value, under the system that marks identifiers as URIs.
  EXPECT_EQ(full["sender"], OrderedJson::parse(R"({
      "identifier": {"system": "urn:ietf:rfc:3986", "value": "urn:oid:2.16.840.1.113883.19"},
      "display": "GOOD HEALTH"})"));
  // The source takes its endpoint from MSH-3 in the same way, here a URN of the object identifier.
  EXPECT_EQ(full["source"], OrderedJson::parse(R"({
      "name": "LABSYS", "endpoint": "urn:oid:1.2.840.114350"})"));

  // Without a universal id the source's endpoint is unknown, which R4 says in its own way.
  const OrderedJson plain = header("MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5");
  EXPECT_EQ(plain["source"]["name"], "A");
  // In FHIR's JSON form an extension on a primitive value stands in a member of the same name with
  // an underscore in front. The plain endpoint member must then be absent.
  EXPECT_EQ(plain["source"]["_endpoint"], unknown);
  EXPECT_FALSE(plain["source"].contains("endpoint"));
  EXPECT_EQ(plain["sender"], OrderedJson::parse(R"({"display": "B"})"));
  EXPECT_EQ(plain["eventCoding"]["code"], "R01");

  // A message type without its trigger event is a code of the message type table.
  const OrderedJson type_only = header("MSH|^~\\&|||||||ORU");
  EXPECT_EQ(type_only["eventCoding"], OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0076", "code": "ORU"})"));
  // An empty MSH-4 leaves the sender out, while the source stays with its unknown endpoint,
  // because R4 requires a source.
  EXPECT_FALSE(type_only.contains("sender"));
  EXPECT_EQ(type_only["source"], OrderedJson::parse(R"({"_endpoint": )" + unknown.dump() + "}"));
  // With nothing in MSH-9 the code is the default trigger event, so the system has to be that of
  // events and not that of message types.
  EXPECT_EQ(header("MSH|^~\\&|||||||")["eventCoding"]["system"],
            "http://terminology.hl7.org/CodeSystem/v2-0003");
  // A universal id of type UUID becomes a urn:uuid, and its letters are written in lower case:
  // A765 turns into a765.
  EXPECT_EQ(
      header("MSH|^~\\&|APP^f81d4fae-7dec-11d0-A765-00a0c91e6bf6^UUID||||||ADT^A08")["source"]
                                                                                    ["endpoint"],
      "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
}

// R4 requires a class on an Encounter, so a PV1 without a usable PV1-2 still gets one, holding the
// reason for its absence.
TEST(HL7ToFhir, EncounterAlwaysHasAClass) {
  const auto encounter_class = [](const std::string& pv1) {
    return only_resource(convert_hl7_to_fhir("PID|1||7\r" + pv1), "Encounter")["class"];
  };
  EXPECT_EQ(encounter_class("PV1|1|I|WARD"), OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v3-ActCode", "code": "IMP"})"));
  const OrderedJson unknown = OrderedJson::parse(R"({"extension": [{
      "url": "http://hl7.org/fhir/StructureDefinition/data-absent-reason",
      "valueCode": "unknown"}]})");
  // Empty, blank and missing PV1-2 are treated alike. The last case is a PV1 with no fields at
  // all, and it still makes an Encounter, unlike an NK1, DG1 or OBX without its key field.
  for (const char* pv1 : {"PV1|1||WARD", "PV1|1|  |WARD", "PV1"}) {
    EXPECT_EQ(encounter_class(pv1), unknown) << pv1;
  }
  // The reverse conversion writes an empty patient class for it.
  const auto lines =
      platform::split(convert_fhir_to_hl7(convert_hl7_to_fhir("PID|1||7\rPV1|1||WARD")), '\r');
  EXPECT_EQ(lines.back(), "PV1|1||WARD");
}

// Decides where the unit of a numeric result comes from. OBX-6 comes first, and the second
// component of OBX-5 is used if OBX-6 gives none.
TEST(HL7ToFhir, UnitsComeFromObx6) {
  struct Case {
    const char* obx;
    const char* quantity;
  };
  // OBX-6 is read as code, text and coding system. The text is the unit, and the code stands in
  // when there is no text, as with %. A code appears only together with a system, so plain mmol/L
  // gives a unit and nothing else. An unknown system name is escaped for use in a URN, which turns
  // ISO+ into ISO%2B. An empty OBX-6 after a bare number leaves the quantity without a unit.
  const Case cases[] = {
      {"OBX|1|NM|GLU||5.5|mmol/L", R"({"value": 5.5, "unit": "mmol/L"})"},
      {"OBX|1|NM|GLU||98|mg/dL^milligram per deciliter^UCUM",
       R"({"value": 98, "unit": "milligram per deciliter",
           "system": "http://unitsofmeasure.org", "code": "mg/dL"})"},
      {"OBX|1|NM|HCT||41|%^^ISO+",
       R"({"value": 41, "unit": "%", "system": "urn:tavrin:coding-system:ISO%2B", "code": "%"})"},
      {"OBX|1|NM|WBC||7.1|^10*3/uL", R"({"value": 7.1, "unit": "10*3/uL"})"},
      // Without OBX-6, the second component of OBX-5 (the reverse conversion's form).
      {"OBX|1|NM|GLU||7.2^mmol/L", R"({"value": 7.2, "unit": "mmol/L"})"},
      {"OBX|1|NM|GLU||7.2^mmol/L|mg/dL", R"({"value": 7.2, "unit": "mg/dL"})"},
      {"OBX|1|NM|GLU||5|", R"({"value": 5})"},
  };
  for (const auto& c : cases) {
    const OrderedJson observation = only_resource(convert_hl7_to_fhir(c.obx), "Observation");
    // Comparing the texts checks the digits of the value and the order of the members together.
    EXPECT_EQ(text_of(observation["valueQuantity"]), text_of(exact_json(c.quantity))) << c.obx;
  }
  // The unit comes back from the reverse conversion where it reads it again.
  const std::string back = convert_fhir_to_hl7(convert_hl7_to_fhir("OBX|1|NM|GLU||5.5|mmol/L"));
  // A unit without a coding system returns in OBX-5, next to the number, and no OBX-6 is written.
  // A coded unit such as mmol/L^^UCUM does fill OBX-6.
  EXPECT_EQ(platform::split(back, '\r').back(), "OBX|1|NM|GLU^||5.5^mmol/L");
}

// Reads DG1-3 and OBX-3 as up to two codings of three components each, code, display and system,
// with one text for the whole concept.
TEST(HL7ToFhir, CodedFieldsReadByComponent) {
  struct Case {
    const char* segment;
    const char* code;  // the CodeableConcept
  };
  // The text is the most specific one available. In the asthma case DG1-4 gives the text while the
  // coding keeps its own display. In the diabetes case the ninth component gives it, and the
  // seventh is the version of the first coding. With a code alone, as for GLU, the code is also
  // the text. A FHIR code allows no two blanks in a row, so the double blank in the last case
  // shrinks in the code but stays in the text.
  const Case cases[] = {
      {"DG1|1||440.21^ATHEROSCLEROSIS W/INT CLAUDCTN^I9",
       R"({"coding": [{"system": "http://hl7.org/fhir/sid/icd-9-cm", "code": "440.21",
                       "display": "ATHEROSCLEROSIS W/INT CLAUDCTN"}],
           "text": "ATHEROSCLEROSIS W/INT CLAUDCTN"})"},
      {"DG1|1|I10|J45.909^Asthma^I10|Unspecified asthma",
       R"({"coding": [{"system": "http://hl7.org/fhir/sid/icd-10", "code": "J45.909",
                       "display": "Asthma"}], "text": "Unspecified asthma"})"},
      // The coding method of DG1-2 names the system when DG1-3 does not; DG1-4 is the display.
      {"DG1|1|I9|71596|OSTEOARTHROS NOS-L/LEG |A",
       R"({"coding": [{"system": "http://hl7.org/fhir/sid/icd-9-cm", "code": "71596",
                       "display": "OSTEOARTHROS NOS-L/LEG"}], "text": "OSTEOARTHROS NOS-L/LEG"})"},
      {"DG1|1||E11.9^Type 2 diabetes^I10C^250.00^DM II^I9C^2019^^Diabetes type 2",
       R"({"coding": [{"system": "http://hl7.org/fhir/sid/icd-10-cm", "version": "2019",
                       "code": "E11.9", "display": "Type 2 diabetes"},
                      {"system": "http://hl7.org/fhir/sid/icd-9-cm", "code": "250.00",
                       "display": "DM II"}], "text": "Diabetes type 2"})"},
      {"DG1|1||A1^Local thing^99LOCAL",
       R"({"coding": [{"system": "urn:tavrin:coding-system:99LOCAL", "code": "A1",
                       "display": "Local thing"}], "text": "Local thing"})"},
      {"OBX|1|NM|2345-7^Glucose^LN||5",
       R"({"coding": [{"system": "http://loinc.org", "code": "2345-7", "display": "Glucose"}],
           "text": "Glucose"})"},
      {"OBX|1|ST|GLU||x", R"({"coding": [{"code": "GLU"}], "text": "GLU"})"},
      {"OBX|1|ST|^Free text note||x", R"({"coding": [{"display": "Free text note"}],
                                          "text": "Free text note"})"},
      {"OBX|1|CE|F^Female^HL70001||x",
       R"({"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0001", "code": "F",
                       "display": "Female"}], "text": "Female"})"},
      {"OBX|1|ST|GLU  SER^^^||x", R"({"coding": [{"code": "GLU SER"}], "text": "GLU  SER"})"},
  };
  for (const auto& c : cases) {
    const OrderedJson bundle = convert_hl7_to_fhir(c.segment);
    // The segment name at the start of the case tells which resource to look at: DG1 makes a
    // Condition, and the other cases are OBX.
    const std::string type =
        std::string(c.segment).rfind("DG1", 0) == 0 ? "Condition" : "Observation";
    EXPECT_EQ(only_resource(bundle, type)["code"], OrderedJson::parse(c.code)) << c.segment;
  }
  // The reverse conversion reads the code and display where it wrote them.
  const std::string back = convert_fhir_to_hl7(
      convert_hl7_to_fhir("DG1|1||440.21^ATHEROSCLEROSIS^I9\rOBX|1|ST|2345-7^Glucose^LN||high"));
  const auto lines = platform::split(back, '\r');
  ASSERT_EQ(lines.size(), 3u);
  // A diagnosis is spread over three fields on the way back: the system's name in DG1-2, the code
  // in DG1-3 and the display in DG1-4. OBX-3 keeps the three together as components.
  EXPECT_EQ(lines[1], "DG1|1|I9|440.21|ATHEROSCLEROSIS");
  EXPECT_EQ(lines[2], "OBX|1|ST|2345-7^Glucose^LN||high");
}

// A birth date in FHIR holds no time and must be a real date. PID-7 therefore has three outcomes:
// a plain date, a date with the original text beside it when the field said more, or no date but
// an error reason and the original text.
TEST(HL7ToFhir, BirthDatesAreChecked) {
  struct Case {
    const char* pid7;
    std::optional<std::string> birth_date;
    const char* element;  // the _birthDate element, or null for none
  };
  // The percent sign marks where the text of PID-7 is put in for each case.
  const std::string malformed = R"({"extension": [
      {"url": "http://hl7.org/fhir/StructureDefinition/data-absent-reason", "valueCode": "error"},
      {"url": "http://hl7.org/fhir/StructureDefinition/originalText", "valueString": "%"}]})";
  const std::string more = R"({"extension": [
      {"url": "http://hl7.org/fhir/StructureDefinition/originalText", "valueString": "%"}]})";
  // The malformed cases fail for different reasons: nine digits, day 52, month 13, 29 February in
  // a year that is not a leap year, year 0, hyphens, words, and minute 60. The leap day of 1980 is
  // accepted. With a valid time or offset behind it, the date is kept and the rest lives on in the
  // original text.
  const Case cases[] = {
      {"19620320", "1962-03-20", nullptr},
      {"1962", "1962", nullptr},
      {"196203", "1962-03", nullptr},
      {"19800229", "1980-02-29", nullptr},
      {"196203520", std::nullopt, "malformed"},
      {"19620352", std::nullopt, "malformed"},
      {"19811301", std::nullopt, "malformed"},
      {"19810229", std::nullopt, "malformed"},
      {"00000101", std::nullopt, "malformed"},
      {"1962-03-20", std::nullopt, "malformed"},
      {"March 1962", std::nullopt, "malformed"},
      {"198001011260", std::nullopt, "malformed"},
      {"198001011230", "1980-01-01", "more"},
      {"19800101123045.25-0500", "1980-01-01", "more"},
      {"19800101+0100", "1980-01-01", "more"},
  };
  for (const auto& c : cases) {
    const OrderedJson patient = only_resource(
        convert_hl7_to_fhir(std::string("PID|1||7||DOE^JO||") + c.pid7 + "|F"), "Patient");
    if (c.birth_date) {
      EXPECT_EQ(patient["birthDate"], *c.birth_date) << c.pid7;
    } else {
      EXPECT_FALSE(patient.contains("birthDate")) << c.pid7;
    }
    if (c.element) {
      const std::string form = std::string(c.element) == "malformed" ? malformed : more;
      // The default makes a missing element compare as null and fail, where [] on a constant
      // object would be undefined.
      EXPECT_EQ(patient.value("_birthDate", OrderedJson()),
                OrderedJson::parse(platform::replace_all(form, "%", c.pid7)))
          << c.pid7;
    } else {
      EXPECT_FALSE(patient.contains("_birthDate")) << c.pid7;
    }
    // The gender stands right behind the date, so it also shows that a bad date does not spoil the
    // fields after it.
    EXPECT_EQ(patient.value("gender", ""), "female") << c.pid7;
  }
  // A malformed birth date comes back from the reverse conversion as the message wrote it.
  const auto pid = pid_fields(convert_fhir_to_hl7(convert_hl7_to_fhir("PID|1||7||DOE||196203520")));
  ASSERT_EQ(pid.size(), 20u);
  // The date itself was dropped, so the nine digits can only come from the original text kept
  // beside it.
  EXPECT_EQ(pid[7], "196203520");
}

// A message declares its delimiters in its MSH, and the converter has to use those for splitting
// and for escapes. The same message is converted in both spellings and must give the same
// resources.
TEST(HL7ToFhir, MessageInItsOwnDelimiters) {
  const std::string usual =
      "MSH|^~\\&|BILLING|GHH|FIN|GHH|20240210150000||DFT^P03^DFT_P03|MSG00321|P|2.5\r"
      "EVN|P03|20240210150000\r"
      "PID|1||555444^^^GHH^MR||EVERYWOMAN^EVE^E||19620320|F|||2222 HOME STREET^^ANN ARBOR^MI^99999"
      "||555-555-2004\r"
      "PV1|1|O|OUTPT^101^1\r"
      "FT1|1|||20240210|20240210|CG|7788^X-RAY CHEST^L|||1\r"
      "DG1|1||786.50^CHEST PAIN NOS^I9\r"
      "OBX|1|NM|8302-2^Body height^LN||170|cm^centimeter^UCUM";
  std::string own;
  for (char c : usual) {
    // Exchanges the four delimiters character by character and leaves the escape character alone.
    // None of the new delimiters occurs in the original text, so no data turns into structure.
    own.push_back(c == '|' ? '*' : c == '^' ? '@' : c == '~' ? '+' : c == '&' ? '$' : c);
  }
  ASSERT_EQ(own.rfind("MSH*@+\\$*BILLING*", 0), 0u);
  // Drops ids and references, which are generated anew and would hide that the contents are equal.
  const auto shape = [](const OrderedJson& bundle) {
    OrderedJson out = OrderedJson::array();
    for (auto resource : resources(bundle)) {
      resource.erase("id");
      for (const char* key : {"subject", "patient", "encounter"}) resource.erase(key);
      out.push_back(resource);
    }
    return out;
  };
  const OrderedJson read = convert_hl7_to_fhir(own);
  EXPECT_EQ(shape(read), shape(convert_hl7_to_fhir(usual)));
  // Seven segments give five entries, since EVN and FT1 make no resource.
  ASSERT_EQ(read["entry"].size(), 5u);
  EXPECT_EQ(only_resource(read, "MessageHeader")["eventCoding"]["code"], "P03");
  EXPECT_EQ(only_resource(read, "Patient")["name"][0]["family"], "EVERYWOMAN");
  EXPECT_EQ(only_resource(read, "Observation")["valueQuantity"]["code"], "cm");
  // Its escape sequences stand for its own delimiters.
  const OrderedJson escaped = convert_hl7_to_fhir(
      "MSH*@+\\$*A*B*C*D*20240101**ADT@A01\rPID*1**7**O\\F\\NEIL\\S\\ANN\\T\\CO");
  EXPECT_EQ(only_resource(escaped, "Patient")["name"][0]["family"], "O*NEIL@ANN$CO");
}

// A text that yields no resource is an error and not an empty Bundle. The known segments here lack
// their key field, so they are skipped one by one and nothing remains. Behind an MSH the same
// segments would be left out quietly.
TEST(HL7ToFhir, NothingReadIsAFailure) {
  for (const char* text : {"hello world", "ZZZ|1|2", "EVN|A01|20240101\rNK1|1||SPO",
                           "DG1|1|I9||nothing", "OBX|1|ST|||value"}) {
    EXPECT_THROW(convert_hl7_to_fhir(text), FhirConversionError) << text;
  }
}

TEST(HL7ToFhir, TextsAreFhirStrings) {
  // Control characters have no place in a FHIR string. The form feed becomes a blank, and so does
  // the no-break space, while the vertical tab at the end is trimmed away.
  const OrderedJson patient = only_resource(
      convert_hl7_to_fhir("PID|1||7||DOE\\X0C\\SMITH^ANNA\xC2\xA0MARIE||||||1 Main\tSt\\X0B\\"),
      "Patient");
  EXPECT_EQ(patient["name"][0]["family"], "DOE SMITH");
  EXPECT_EQ(patient["name"][0]["given"][0], "ANNA MARIE");
  // The tab is one of the few control characters a FHIR string may hold, so it stays.
  EXPECT_EQ(patient["address"][0]["line"][0], "1 Main\tSt");
  // Other multi-byte characters stay as they are.
  const OrderedJson other = only_resource(
      convert_hl7_to_fhir("PID|1||7||M\xC3\xBCLLER^\xE2\x80\x9CJO\xE2\x80\x9D"), "Patient");
  EXPECT_EQ(other["name"][0]["family"], "M\xC3\xBCLLER");
  EXPECT_EQ(other["name"][0]["given"][0], "\xE2\x80\x9CJO\xE2\x80\x9D");
}

// The codes of the R4 value sets the converter's codes are bound to, as HL7 publishes them with
// the R4 definitions.
bool in_value_set(const std::vector<std::string_view>& codes, const OrderedJson& code) {
  // The type is checked first, because get<std::string>() throws on a value that is not a string.
  return code.is_string() &&
         std::find(codes.begin(), codes.end(), code.get<std::string>()) != codes.end();
}
// observation-status (required binding of Observation.status).
const std::vector<std::string_view> kObservationStatus = {
    "registered", "preliminary",      "final",  "amended", "corrected",
    "cancelled",  "entered-in-error", "unknown"};
// v3-ActEncounterCode (the binding of Encounter.class) and the codes of v2 table 0004.
const std::vector<std::string_view> kActEncounterCode = {
    "AMB", "EMER", "FLD", "HH", "IMP", "ACUTE", "NONAC", "OBSENC", "PRENC", "SS", "VR"};
const std::vector<std::string_view> kPatientClass = {"B", "C", "E", "I", "N", "O", "P", "R", "U"};
// data-absent-reason.
const std::vector<std::string_view> kDataAbsentReason = {
    "unknown",      "asked-unknown",     "temp-unknown",      "not-asked",     "asked-declined",
    "masked",       "not-applicable",    "unsupported",       "as-text",       "error",
    "not-a-number", "negative-infinity", "positive-infinity", "not-performed", "not-permitted"};
// quantity-comparator.
const std::vector<std::string_view> kQuantityComparator = {"<", "<=", ">=", ">"};

// The lines of the reverse conversion, by segment name.
std::string line_of(const std::string& hl7, const std::string& name) {
  for (const auto& line : platform::split(hl7, '\r')) {
    // The field separator is part of the search, so a segment is found by its full name. A segment
    // without any field would not be found.
    if (line.rfind(name + "|", 0) == 0) return line;
  }
  // The empty text makes a comparison with an expected line fail with a readable message.
  return "";
}

TEST(HL7ToFhir, ObservationStatusFromObx11) {
  const std::pair<const char*, const char*> cases[] = {
      {"F", "final"},
      {"P", "preliminary"},
      {"C", "corrected"},
      {"A", "amended"},
      {"X", "cancelled"},
      {"W", "entered-in-error"},
      {"D", "entered-in-error"},
      {"R", "registered"},
      {"I", "registered"},
      {"S", "preliminary"},
      {"f", "final"},
      {"U", "unknown"},
      {"N", "unknown"},
      {"O", "unknown"},
      {"V", "unknown"},
      {"Q", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [obx11, status] : cases) {
    // The code is appended behind the eleventh separator and so becomes OBX-11. OBX-7 and OBX-8
    // are filled to show that they do not disturb it.
    const std::string obx =
        std::string("OBX|1|NM|2951-2^Sodium^LN||139|mmol/L|136-145|N|||") + obx11;
    const OrderedJson observation = only_resource(convert_hl7_to_fhir(obx), "Observation");
    EXPECT_EQ(observation["status"], status) << obx11;
    EXPECT_TRUE(in_value_set(kObservationStatus, observation["status"])) << obx11;
  }
  // Without OBX-11 at all the status is unknown too.
  EXPECT_EQ(only_resource(convert_hl7_to_fhir("OBX|1|ST|X||y"), "Observation")["status"],
            "unknown");

  // The reverse conversion writes the status back to OBX-11; unknown writes none.
  const std::pair<const char*, const char*> back[] = {
      {"F", "F"}, {"P", "P"}, {"C", "C"}, {"A", "A"}, {"X", "X"},
      {"W", "W"}, {"D", "W"}, {"I", "I"}, {"R", "I"}, {"U", ""}};
  for (const auto& [sent, returned] : back) {
    const std::string hl7 = convert_fhir_to_hl7(convert_hl7_to_fhir(
        std::string("OBX|1|NM|2951-2^Sodium^LN||139|mmol/L^^UCUM|||||") + sent));
    const auto obx = platform::split(line_of(hl7, "OBX"), '|');
    // Trailing empty fields may be missing from the segment, so the field is read only if it is
    // there.
    EXPECT_EQ(obx.size() > 11 ? obx[11] : "", returned) << sent << ": " << hl7;
    ASSERT_GT(obx.size(), 6u) << hl7;
    // The unit names a coding system, so it is written to OBX-6 in full, code and system.
    EXPECT_EQ(obx[6], "mmol/L^^UCUM") << hl7;
  }
}

// PID-3 may repeat, and each repetition with a value becomes an identifier. Number, authority and
// type are read from components 1, 4 and 5.
TEST(HL7ToFhir, EveryPatientIdentifier) {
  const auto identifiers = [](const std::string& pid3) {
    return only_resource(convert_hl7_to_fhir("PID|1||" + pid3 + "||DOE^JO"),
                         "Patient")["identifier"];
  };
  const OrderedJson plain = identifiers("55555~66666");
  ASSERT_EQ(plain.size(), 2u) << plain.dump();
  // An identifier with neither authority nor type gets the converter's own system for record
  // numbers.
  EXPECT_EQ(plain[0],
            OrderedJson::parse(R"({"system": "urn:tavrin:identifier:mrn", "value": "55555"})"));
  EXPECT_EQ(plain[1]["value"], "66666");

  // The authority in component 4 has a name, a universal id and an id type, split by &. A name
  // alone gives a system built from that name, while ISO, UUID and URI ids give the system
  // directly. W1 has no name and so no assigner. ZZ is no known type and is kept as text, without
  // a coding. The last repetition has no number and is dropped, which leaves seven of eight.
  const OrderedJson typed = identifiers(
      "123456^^^NIST-MPI-1^MR~654321^^^ALA^SR~123-45-6789^^^USSSA^SS~"
      "X1^^^HOSP&2.16.840.1.113883.19&ISO^PI~"
      "U1^^^REG&f81d4fae-7dec-11d0-A765-00a0c91e6bf6&UUID^MR~"
      "W1^^^&http://example.org/ids&URI~Z9^^^^ZZ~^^^EMPTY^MR");
  const OrderedJson expected = OrderedJson::parse(R"([
      {"type": {"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0203", "code": "MR"}]},
       "system": "urn:tavrin:assigning-authority:NIST-MPI-1", "value": "123456",
       "assigner": {"display": "NIST-MPI-1"}},
      {"type": {"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0203", "code": "SR"}]},
       "system": "urn:tavrin:assigning-authority:ALA", "value": "654321",
       "assigner": {"display": "ALA"}},
      {"type": {"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0203", "code": "SS"}]},
       "system": "urn:tavrin:assigning-authority:USSSA", "value": "123-45-6789",
       "assigner": {"display": "USSSA"}},
      {"type": {"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0203", "code": "PI"}]},
       "system": "urn:oid:2.16.840.1.113883.19", "value": "X1", "assigner": {"display": "HOSP"}},
      {"type": {"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0203", "code": "MR"}]},
       "system": "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "value": "U1",
       "assigner": {"display": "REG"}},
      {"system": "http://example.org/ids", "value": "W1"},
      {"type": {"text": "ZZ"}, "value": "Z9"}])");
  EXPECT_EQ(typed, expected);

  // The reverse conversion writes every identifier back as a repetition of its own; the first
  // social security number also goes to PID-19, as before.
  const auto pid = pid_fields(convert_fhir_to_hl7(convert_hl7_to_fhir(
      "PID|1||123456^^^NIST-MPI-1^MR~654321^^^ALA^SR~X1^^^HOSP&2.16.840.1.113883.19&ISO^PI~"
      "55555||DOE^JO")));
  ASSERT_EQ(pid.size(), 20u);
  // The fourth number carries the default system, which is recognized on the way back and not
  // written as an authority.
  EXPECT_EQ(pid[3],
            "123456^^^NIST-MPI-1^MR~654321^^^ALA^SR~X1^^^HOSP&2.16.840.1.113883.19&ISO^PI~55555");
  // Identifiers may also come from other writers, without a type or an assigner.
  const auto ssn = pid_fields(convert_fhir_to_hl7(OrderedJson::parse(R"({
      "resourceType": "Patient", "identifier": [
        {"system": "urn:tavrin:identifier:mrn", "value": "M1"},
        {"system": "http://hl7.org/fhir/sid/us-ssn", "value": "123-45-6789"},
        {"system": "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "value": "U1"}]})")));
  // The system is taken apart again into the universal id and its type. No assigner gives the
  // name, so the first subcomponent stays empty. The number under the social security system is
  // left out of PID-3 and written to PID-19.
  EXPECT_EQ(ssn[3], "M1~U1^^^&f81d4fae-7dec-11d0-a765-00a0c91e6bf6&UUID");
  EXPECT_EQ(ssn[19], "123-45-6789");
}

// Patient class codes with a counterpart in the FHIR act codes are translated, and other codes of
// table 0004 keep their own code under the system of that table.
TEST(HL7ToFhir, EncounterClassByTheV2ToFhirMap) {
  struct Case {
    const char* pv1_2;
    const char* system;  // short: "act", "0004" or "absent"
    const char* code;
  };
  // E, I, O and P have counterparts. R, B, C, N and U do not, and translating them to the nearest
  // one would lose the difference. A, OP and X are not in the table, so the class says unknown and
  // keeps the sent text in an extension.
  const Case cases[] = {
      {"E", "act", "EMER"},       {"I", "act", "IMP"},         {"O", "act", "AMB"},
      {"P", "act", "PRENC"},      {"R", "0004", "R"},          {"B", "0004", "B"},
      {"C", "0004", "C"},         {"N", "0004", "N"},          {"U", "0004", "U"},
      {"A", "absent", "unknown"}, {"OP", "absent", "unknown"}, {"X", "absent", "unknown"},
  };
  for (const auto& c : cases) {
    const OrderedJson bundle =
        convert_hl7_to_fhir(std::string("PID|1||7\rPV1|1|") + c.pv1_2 + "|WARD");
    const OrderedJson& encounter_class = only_resource(bundle, "Encounter")["class"];
    const std::string system = c.system;
    if (system == "act") {
      EXPECT_EQ(encounter_class.value("system", ""),
                "http://terminology.hl7.org/CodeSystem/v3-ActCode");
      EXPECT_TRUE(in_value_set(kActEncounterCode, encounter_class["code"])) << c.pv1_2;
    } else if (system == "0004") {
      EXPECT_EQ(encounter_class.value("system", ""),
                "http://terminology.hl7.org/CodeSystem/v2-0004");
      EXPECT_TRUE(in_value_set(kPatientClass, encounter_class["code"])) << c.pv1_2;
    } else {
      EXPECT_EQ(encounter_class.value("system", ""),
                "http://terminology.hl7.org/CodeSystem/data-absent-reason");
      EXPECT_TRUE(in_value_set(kDataAbsentReason, encounter_class["code"])) << c.pv1_2;
      // The chain of defaults yields an empty text if the extension or its value is missing, so
      // the check reports a mismatch instead of throwing.
      EXPECT_EQ(
          encounter_class.value("extension", OrderedJson::array({OrderedJson::object()}))[0].value(
              "valueString", ""),
          c.pv1_2);
    }
    // Compared last and for the three groups alike, since R4 wants a code whichever system
    // applies.
    EXPECT_EQ(encounter_class["code"], c.code) << c.pv1_2;
    // The reverse conversion maps it back.
    EXPECT_EQ(line_of(convert_fhir_to_hl7(bundle), "PV1"),
              std::string("PV1|1|") + c.pv1_2 + "|WARD");
  }
}

// Translates the coding system names that messages use into the URIs of FHIR, and back again.
TEST(HL7ToFhir, CodingSystemsByTheirNames) {
  // Several spellings lead to one URI, and case does not matter, as loinc shows. Names made of HL7
  // and a table number are built by rule: HL70396 gives v2-0396. A name the converter does not
  // know, such as 99ZZZ or L, is kept behind a prefix so that it can be recovered.
  const std::pair<const char*, const char*> cases[] = {
      {"LN", "http://loinc.org"},
      {"LOINC", "http://loinc.org"},
      {"loinc", "http://loinc.org"},
      {"SCT", "http://snomed.info/sct"},
      {"SNOMED", "http://snomed.info/sct"},
      {"SNM", "http://snomed.info/sct"},
      {"SNOMEDCT", "http://snomed.info/sct"},
      {"I10", "http://hl7.org/fhir/sid/icd-10"},
      {"ICD10", "http://hl7.org/fhir/sid/icd-10"},
      {"I10C", "http://hl7.org/fhir/sid/icd-10-cm"},
      {"ICD10CM", "http://hl7.org/fhir/sid/icd-10-cm"},
      {"I9", "http://hl7.org/fhir/sid/icd-9-cm"},
      {"I9C", "http://hl7.org/fhir/sid/icd-9-cm"},
      {"I9CM", "http://hl7.org/fhir/sid/icd-9-cm"},
      {"CVX", "http://hl7.org/fhir/sid/cvx"},
      {"UCUM", "http://unitsofmeasure.org"},
      {"RXNORM", "http://www.nlm.nih.gov/research/umls/rxnorm"},
      {"RXN", "http://www.nlm.nih.gov/research/umls/rxnorm"},
      {"NDC", "http://hl7.org/fhir/sid/ndc"},
      {"CPT", "http://www.ama-assn.org/go/cpt"},
      {"C4", "http://www.ama-assn.org/go/cpt"},
      {"HL70396", "http://terminology.hl7.org/CodeSystem/v2-0396"},
      {"99ZZZ", "urn:tavrin:coding-system:99ZZZ"},
      {"L", "urn:tavrin:coding-system:L"},
  };
  for (const auto& [name, uri] : cases) {
    const OrderedJson observation = only_resource(
        convert_hl7_to_fhir(std::string("OBX|1|ST|2345-7^Glucose^") + name + "||high"),
        "Observation");
    EXPECT_EQ(observation["code"]["coding"][0]["system"], uri) << name;
  }
  // The reverse conversion writes the table 0396 name of each system.
  const std::pair<const char*, const char*> back[] = {
      {"LOINC", "LN"},    {"SNOMED", "SCT"},     {"ICD10", "I10"},  {"ICD10CM", "I10C"},
      {"I9C", "I9"},      {"CPT", "C4"},         {"RXN", "RXNORM"}, {"CVX", "CVX"},
      {"99ZZZ", "99ZZZ"}, {"HL70396", "HL70396"}};
  for (const auto& [name, returned] : back) {
    const std::string hl7 = convert_fhir_to_hl7(convert_hl7_to_fhir(
        std::string("OBX|1|ST|C1^Thing^") + name + "||x\rDG1|1||D1^Ill^" + name));
    // The name is the third component of OBX-3 but a field of its own in the DG1, so both places
    // are checked with the same system.
    EXPECT_EQ(line_of(hl7, "OBX"), std::string("OBX|1|ST|C1^Thing^") + returned + "||x") << name;
    EXPECT_EQ(line_of(hl7, "DG1"), std::string("DG1|1|") + returned + "|D1|Ill") << name;
  }
}

// OBX-2 says how OBX-5 is to be read, and with it which value member the Observation gets. The
// cases go through the coded types, structured numerics, dates and times, and plain text.
TEST(HL7ToFhir, CodedAndStructuredResults) {
  struct Case {
    const char* obx;
    const char* value;  // the value[x] members, as one JSON object
  };
  // An SN has the parts comparator, number, separator and second number. An equals sign adds
  // nothing and is dropped. A hyphen makes a range if the first number is not the larger, so 10 to
  // 20 is a range and 20 to 10 is text. A colon or slash makes a ratio. A time of day needs an
  // offset in FHIR, so 202403150830 keeps its date alone, with the full text beside it. With +0000
  // the seconds are filled with 00 and the original is kept too. Month 13 makes the whole field a
  // text.
  const Case cases[] = {
      {"OBX|1|CE|30963-3^Vaccine type^LN||03^MMR^CVX",
       R"({"valueCodeableConcept": {"coding": [{"system": "http://hl7.org/fhir/sid/cvx",
           "code": "03", "display": "MMR"}], "text": "MMR"}})"},
      {"OBX|1|CWE|5196-1^HBsAg^LN||260385009^Negative^SCT^NEG^Negative^L",
       R"({"valueCodeableConcept": {"coding": [
           {"system": "http://snomed.info/sct", "code": "260385009", "display": "Negative"},
           {"system": "urn:tavrin:coding-system:L", "code": "NEG", "display": "Negative"}],
           "text": "Negative"}})"},
      {"OBX|1|CNE|X^Y||^Positive",
       R"({"valueCodeableConcept": {"coding": [{"display": "Positive"}], "text": "Positive"}})"},
      {"OBX|1|SN|1234-5^Titer^LN||>^50|mg/dL^^UCUM",
       R"({"valueQuantity": {"value": 50, "comparator": ">", "unit": "mg/dL",
           "system": "http://unitsofmeasure.org", "code": "mg/dL"}})"},
      {"OBX|1|SN|X||<=^0.5", R"({"valueQuantity": {"value": 0.5, "comparator": "<="}})"},
      {"OBX|1|SN|X||<^3", R"({"valueQuantity": {"value": 3, "comparator": "<"}})"},
      {"OBX|1|SN|X||>=^7", R"({"valueQuantity": {"value": 7, "comparator": ">="}})"},
      {"OBX|1|SN|X||=^4", R"({"valueQuantity": {"value": 4}})"},
      {"OBX|1|SN|X||^182|mm", R"({"valueQuantity": {"value": 182, "unit": "mm"}})"},
      {"OBX|1|SN|X||^10^-^20|mmol/L",
       R"({"valueRange": {"low": {"value": 10, "unit": "mmol/L"},
                          "high": {"value": 20, "unit": "mmol/L"}}})"},
      {"OBX|1|SN|X||^1^:^128",
       R"({"valueRatio": {"numerator": {"value": 1}, "denominator": {"value": 128}}})"},
      {"OBX|1|SN|X||^1^/^2",
       R"({"valueRatio": {"numerator": {"value": 1}, "denominator": {"value": 2}}})"},
      // Forms R4 has no value for are text: their parts with blanks between.
      {"OBX|1|SN|X||<>^5", R"({"valueString": "<> 5"})"},
      {"OBX|1|SN|X||^2^+", R"({"valueString": "2 +"})"},
      {"OBX|1|SN|X||^20^-^10", R"({"valueString": "20 - 10"})"},
      {"OBX|1|SN|X||>^lots", R"({"valueString": "> lots"})"},
      {"OBX|1|DT|X||20240315", R"({"valueDateTime": "2024-03-15"})"},
      {"OBX|1|TS|X||202403", R"({"valueDateTime": "2024-03"})"},
      {"OBX|1|DTM|X||20240315083000-0500", R"({"valueDateTime": "2024-03-15T08:30:00-05:00"})"},
      {"OBX|1|TS|X||20240315083000.25+0100",
       R"({"valueDateTime": "2024-03-15T08:30:00.25+01:00"})"},
      {"OBX|1|TS|X||202403150830",
       R"({"valueDateTime": "2024-03-15", "_valueDateTime": {"extension": [{
           "url": "http://hl7.org/fhir/StructureDefinition/originalText",
           "valueString": "202403150830"}]}})"},
      {"OBX|1|TS|X||202403150830+0000",
       R"({"valueDateTime": "2024-03-15T08:30:00+00:00", "_valueDateTime": {"extension": [{
           "url": "http://hl7.org/fhir/StructureDefinition/originalText",
           "valueString": "202403150830+0000"}]}})"},
      {"OBX|1|TS|X||20241315", R"({"valueString": "20241315"})"},
      {"OBX|1|TX|X||Specimen slightly hemolyzed",
       R"({"valueString": "Specimen slightly hemolyzed"})"},
      {"OBX|1|FT|X||a^b", R"({"valueString": "a^b"})"},
      {"OBX|1|ST|X||03^MMR^CVX", R"({"valueString": "03^MMR^CVX"})"},
  };
  for (const auto& c : cases) {
    OrderedJson observation = only_resource(convert_hl7_to_fhir(c.obx), "Observation");
    OrderedJson value = OrderedJson::object();
    for (auto it = observation.begin(); it != observation.end(); ++it) {
      // Members with an underscore belong to a value as well, as they hold the original text of a
      // date.
      if (it.key().rfind("value", 0) == 0 || it.key().rfind("_value", 0) == 0) {
        value[it.key()] = it.value();
      }
    }
    // The text comparison covers the member names, their order and the digits at once. An
    // unexpected second value member would show up too.
    EXPECT_EQ(text_of(value), text_of(exact_json(c.value))) << c.obx;
    if (value.contains("valueQuantity") && value["valueQuantity"].contains("comparator")) {
      EXPECT_TRUE(in_value_set(kQuantityComparator, value["valueQuantity"]["comparator"]));
    }
  }

  // The reverse conversion reads what the forward one writes: converted again, each value is
  // the same.
  for (const auto& c : cases) {
    // The message written back need not equal the first one, so the test compares the two
    // Observations and not the two messages.
    const OrderedJson once = only_resource(convert_hl7_to_fhir(c.obx), "Observation");
    const std::string hl7 = convert_fhir_to_hl7(convert_hl7_to_fhir(c.obx));
    const OrderedJson twice = only_resource(convert_hl7_to_fhir(hl7), "Observation");
    for (auto it = once.begin(); it != once.end(); ++it) {
      if (it.key().rfind("value", 0) == 0 || it.key().rfind("_value", 0) == 0) {
        // The loop runs over the first result, so a member lost on the way is read as null the
        // second time and reported with the message in between.
        EXPECT_EQ(twice.value(it.key(), OrderedJson()), it.value()) << c.obx << " -> " << hl7;
      }
    }
  }
}

// A telephone field holds the number in different components, depending on its age and kind, and
// may hold an email address instead. The same reading is used for patients and for relatives.
TEST(HL7ToFhir, TelephoneNumbersWhereTheTypePutsThem) {
  struct Case {
    const char* xtn;
    const char* telecom;  // the telecom list
  };
  // Component 12 is a complete number and wins over the separate parts, as the case with both
  // shows. Otherwise the number is put together from country, area, local number and extension: 1,
  // 617 and 5551234 give +1 (617) 5551234. The equipment in component 3 decides the system, and CP
  // also makes the use mobile, even without a use code. An address in component 4 makes an email
  // without any other hint. Unknown equipment counts as a phone.
  const Case cases[] = {
      {"^PRS^CP^^^^^^^^^555-1212",
       R"([{"system": "phone", "value": "555-1212", "use": "mobile"}])"},
      {"^^CP^^^^^^^^^555-1212", R"([{"system": "phone", "value": "555-1212", "use": "mobile"}])"},
      {"^PRN^PH^^1^617^5551234",
       R"([{"system": "phone", "value": "+1 (617) 5551234", "use": "home"}])"},
      {"^WPN^PH^^^617^5551234^22",
       R"([{"system": "phone", "value": "(617) 5551234 ext. 22", "use": "work"}])"},
      {"^PRN^PH^^^^5551234^^^^^617-555-1234",
       R"([{"system": "phone", "value": "617-555-1234", "use": "home"}])"},
      {"555-1234", R"([{"system": "phone", "value": "555-1234"}])"},
      {"(555)555-2004^PRN^PH", R"([{"system": "phone", "value": "(555)555-2004", "use": "home"}])"},
      {"^NET^Internet^jo@example.org", R"([{"system": "email", "value": "jo@example.org"}])"},
      {"^NET^X.400^jo@example.org", R"([{"system": "email", "value": "jo@example.org"}])"},
      {"^^^jo@example.org", R"([{"system": "email", "value": "jo@example.org"}])"},
      {"^WPN^FX^^^617^5550000", R"([{"system": "fax", "value": "(617) 5550000", "use": "work"}])"},
      {"^ORN^BP^^^617^5550001", R"([{"system": "pager", "value": "(617) 5550001"}])"},
      {"555-0000^^TTY", R"([{"system": "other", "value": "555-0000"}])"},
      {"555-0000^^ZZ", R"([{"system": "phone", "value": "555-0000"}])"},
      {"555-1234~^NET^Internet^jo@example.org",
       R"([{"system": "phone", "value": "555-1234"}, {"system": "email", "value": "jo@example.org"}])"},
  };
  for (const auto& c : cases) {
    // The field is placed in PID-13 and NK1-5 of the same message, so both readers are tested with
    // identical input.
    const OrderedJson bundle = convert_hl7_to_fhir(std::string("PID|1||7||DOE^JO||||||||") + c.xtn +
                                                   "\rNK1|1|DOE^JOHN|SPO||" + c.xtn);
    EXPECT_EQ(only_resource(bundle, "Patient").value("telecom", OrderedJson()),
              OrderedJson::parse(c.telecom))
        << c.xtn;
    EXPECT_EQ(only_resource(bundle, "RelatedPerson").value("telecom", OrderedJson()),
              OrderedJson::parse(c.telecom))
        << c.xtn;
  }
  // Back in the message each number is XTN-1 and each address XTN-4 of a repetition, with the
  // use and equipment that give them back.
  const std::string hl7 = convert_fhir_to_hl7(convert_hl7_to_fhir(
      "PID|1||7||DOE^JO||||||||^PRS^CP^^^^^^^^^555-1212~^NET^Internet^jo@example.org\r"
      "NK1|1|DOE^JOHN|SPO||^PRN^PH^^1^617^5551234"));
  // The mobile number moves from component 12 to component 1, with PRS and CP carrying its use.
  // For the address, NET and Internet mark it as email again.
  EXPECT_EQ(pid_fields(hl7)[13], "555-1212^PRS^CP~^NET^Internet^jo@example.org");
  // The number returns in its assembled form, not as separate parts. The relationship now names
  // its table, HL70063, because the Observation of a coding made from SPO came with it.
  EXPECT_EQ(line_of(hl7, "NK1"), "NK1|1|DOE^JOHN|SPO^^HL70063||+1 (617) 5551234^PRN");
}

// Two patients in one message, the second without a visit of its own.
constexpr const char* kTwoPatients =
    "MSH|^~\\&|LAB|HOSP|EMR|HOSP|20240102030405||ORU^R01|CTRL2|P|2.5.1\r"
    "PID|1||A1^^^HOSP^MR||ALPHA^ANN\r"
    "PV1|1|I|W1^101^A\r"
    "OBX|1|NM|2951-2^Sodium^LN||140|mmol/L^^UCUM|||||F\r"
    "PID|2||B2^^^HOSP^MR||BETA^BEN\r"
    "OBX|1|NM|2951-2^Sodium^LN||120|mmol/L^^UCUM|||||F\r"
    "NK1|1|BETA^BOB|BRO\r"
    "PV1|1|O|CLINIC\r"
    "OBX|2|NM|2823-3^Potassium^LN||4.1|mmol/L^^UCUM|||||F\r";

// A new PID ends the current encounter along with the current patient. If it did not, a result of
// the second patient would be filed under a visit of the first.
TEST(HL7ToFhir, EachPatientsResultsAreInTheirOwnEncounter) {
  const OrderedJson bundle = convert_hl7_to_fhir(kTwoPatients);
  // The entries are told apart by their position among resources of the same type, which follows
  // the order of the segments.
  const std::string alpha = entry_of(bundle, "Patient", 0)["fullUrl"];
  const std::string beta = entry_of(bundle, "Patient", 1)["fullUrl"];
  const std::string stay = entry_of(bundle, "Encounter", 0)["fullUrl"];
  const std::string clinic = entry_of(bundle, "Encounter", 1)["fullUrl"];
  const OrderedJson& alphas = entry_of(bundle, "Observation", 0)["resource"];
  EXPECT_EQ(alphas["subject"]["reference"], alpha);
  EXPECT_EQ(alphas["encounter"]["reference"], stay);
  // Beta's first result follows Beta's PID and no PV1 of Beta's: in no encounter, not Alpha's.
  const OrderedJson& betas = entry_of(bundle, "Observation", 1)["resource"];
  EXPECT_EQ(betas["subject"]["reference"], beta);
  EXPECT_FALSE(betas.contains("encounter")) << betas.dump();
  EXPECT_EQ(entry_of(bundle, "Encounter", 1)["resource"]["subject"]["reference"], beta);
  const OrderedJson& later = entry_of(bundle, "Observation", 2)["resource"];
  EXPECT_EQ(later["subject"]["reference"], beta);
  // The PV1 of the second patient comes after its first result, so only the result behind it
  // belongs to the clinic visit.
  EXPECT_EQ(later["encounter"]["reference"], clinic);
}

// A message is about one patient: the reverse writes the first Patient and what belongs to it, or
// to no patient, and leaves the other patients' resources out.
TEST(FhirToHL7, OnlyTheWrittenPatientsResourcesComeUnderItsPid) {
  const std::string hl7 = convert_fhir_to_hl7(convert_hl7_to_fhir(kTwoPatients));
  const std::vector<std::string> lines = platform::split(hl7, '\r');
  // The four lines are MSH, PID, PV1 and one OBX, all about the first patient. The second patient
  // would have added another five segments.
  ASSERT_EQ(lines.size(), 4u) << hl7;
  EXPECT_EQ(pid_fields(hl7)[5], "ALPHA^ANN");
  EXPECT_EQ(lines[2].substr(0, 8), "PV1|1|I|") << hl7;
  EXPECT_NE(lines[3].find("||140^mmol/L|"), std::string::npos) << hl7;
  // The name occurs in the second PID and in the NK1, so this covers the relative as well.
  EXPECT_EQ(hl7.find("BETA"), std::string::npos) << hl7;

  // References by resource id (relative and absolute) tell the patients apart as well; a
  // resource that names no patient is written.
  const OrderedJson bundle = OrderedJson::parse(R"({"resourceType": "Bundle", "entry": [
      {"resource": {"resourceType": "Patient", "id": "p1", "name": [{"family": "ONE"}]}},
      {"resource": {"resourceType": "Patient", "id": "p2", "name": [{"family": "TWO"}]}},
      {"resource": {"resourceType": "Encounter", "id": "e2", "subject": {"reference": "Patient/p2"},
                    "class": {"code": "EMER"}}},
      {"resource": {"resourceType": "Observation", "code": {"coding": [{"code": "A"}]},
                    "subject": {"reference": "Patient/p2"}, "valueString": "two's"}},
      {"resource": {"resourceType": "Observation", "code": {"coding": [{"code": "B"}]},
                    "subject": {"reference": "http://example.org/fhir/Patient/p1"},
                    "valueString": "one's"}},
      {"resource": {"resourceType": "RelatedPerson", "patient": {"reference": "Patient/p2"},
                    "name": [{"family": "KIN"}]}},
      {"resource": {"resourceType": "Condition", "code": {"text": "nobody's"}}}]})");
  const std::string written = convert_fhir_to_hl7(bundle);
  const std::vector<std::string> segments = platform::split(written, '\r');
  // MSH, PID, one OBX and one DG1 remain. The visit, the result and the relative that refer to the
  // second patient are left out.
  ASSERT_EQ(segments.size(), 4u) << written;
  EXPECT_EQ(pid_fields(written)[5], "ONE^");
  // The absolute reference ends in the type and id of the first patient, which is enough to match
  // it, although the server part stands nowhere else in the Bundle.
  EXPECT_EQ(segments[2], "OBX|1|ST|B^||one's");
  EXPECT_EQ(segments[3], "DG1|1|I9||nobody's");
}

// A repeated OBX-5 is one Observation whose components hold the repetitions, each with the
// observation's code, as HL7's v2-to-FHIR map has it; the rest of the message is converted.
TEST(HL7ToFhir, RepeatedResultsAreComponentsOfTheObservation) {
  const std::string message =
      "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5.1\r"
      "PID|1||7||DOE^JO\r"
      "PV1|1|I|W1\r"
      "NK1|1|DOE^JIM|BRO\r"
      "DG1|1||I10^Hypertension^I10\r"
      "OBX|1|NM|8480-6^Systolic^LN||60~120|mm[Hg]^^UCUM|||||F\r"
      "OBX|2|CWE|X^Organisms^L||A^One^L~B^Two^L|||||F\r";
  const OrderedJson bundle = convert_hl7_to_fhir(message);
  // entry_of throws when a type is missing, so a call without an exception proves that the
  // resource exists. The repeated results must not keep the other segments from being converted.
  for (const char* type : {"Patient", "Encounter", "RelatedPerson", "Condition"}) {
    EXPECT_NO_THROW((void)entry_of(bundle, type)) << type;
  }
  const OrderedJson& numeric = entry_of(bundle, "Observation", 0)["resource"];
  // With components the value lies in them, so the Observation itself has none. A value here would
  // single out one repetition.
  EXPECT_FALSE(numeric.contains("valueQuantity"));
  ASSERT_EQ(numeric["component"].size(), 2u) << numeric.dump();
  EXPECT_EQ(numeric["component"][0]["code"], numeric["code"]);
  // OBX-6 is given once but applies to both repetitions, so the unit with its system and code is
  // repeated in each component.
  EXPECT_EQ(text_of(numeric["component"][0]["valueQuantity"]),
            R"({"value": 60, "unit": "mm[Hg]", "system": "http://unitsofmeasure.org", )"
            R"("code": "mm[Hg]"})");
  EXPECT_EQ(text_of(numeric["component"][1]["valueQuantity"]["value"]), "120");
  const OrderedJson& coded = entry_of(bundle, "Observation", 1)["resource"];
  ASSERT_EQ(coded["component"].size(), 2u);
  EXPECT_EQ(coded["component"][1]["valueCodeableConcept"]["coding"][0]["code"], "B");

  // Back to v2, the components are the repetitions again.
  const std::string hl7 = convert_fhir_to_hl7(bundle);
  // The unit appears beside each number and once more, coded, in OBX-6. Reading this message gives
  // the same quantities, since OBX-6 comes first.
  EXPECT_NE(hl7.find("OBX|1|NM|8480-6^Systolic^LN||60^mm[Hg]~120^mm[Hg]|mm[Hg]^^UCUM"),
            std::string::npos)
      << hl7;
  // The set id was 2 in the original message and is 1 here, as the reverse conversion writes that
  // number for its OBX segments.
  EXPECT_NE(hl7.find("OBX|1|CWE|X^Organisms^L||A^One^L~B^Two^L"), std::string::npos) << hl7;

  // Only a value that is no number at all still fails.
  EXPECT_THROW((void)convert_hl7_to_fhir("OBX|1|NM|X||60~abc"), FhirConversionError);
}

// An R4 decimal keeps its precision: the digits of the message, never a binary float's, and no
// exponent; the reverse writes a JSON number's digits as a v2 NM.
TEST(HL7ToFhir, NumbersKeepTheDigitsOfTheMessage) {
  struct Case {
    const char* obx5;
    const char* value;
  };
  // The form is normalized but the precision is not touched: plus signs and leading zeros go, .5
  // gains a zero, and trailing zeros stay, as in 62.0. An exponent is written out, so 1e3 becomes
  // 1000. Zero is a special case: with a huge exponent it stays 0 or 0.00 and is not expanded into
  // a long row of zeros.
  const Case cases[] = {
      {"2.30", "2.30"},
      {"62", "62"},
      {"62.0", "62.0"},
      {"0.000012", "0.000012"},
      {"12345678901234567890", "12345678901234567890"},
      {"3.14159265358979323846", "3.14159265358979323846"},
      {"+4", "4"},
      {"-0.50", "-0.50"},
      {".5", "0.5"},
      {"007.10", "7.10"},
      {"1e3", "1000"},
      {"0e999999999", "0"},
      {"0.00E-99999", "0.00"},
  };
  for (const Case& c : cases) {
    const OrderedJson bundle = convert_hl7_to_fhir(std::string("OBX|1|NM|X||") + c.obx5);
    const OrderedJson& quantity = only_resource(bundle, "Observation")["valueQuantity"];
    EXPECT_EQ(text_of(quantity["value"]), c.value) << c.obx5;
    // As the route writes the Bundle.
    EXPECT_NE(
        platform::to_json_file_text(bundle, 2).find(std::string("\"value\": ") + c.value + "\n"),
        std::string::npos)
        << c.obx5;
    // And back: the digits of the Bundle's text, as an NM.
    const std::string hl7 =
        convert_fhir_to_hl7(std::string_view(platform::to_json_file_text(bundle, 2)));
    // The number is followed by the separator of the unit component, which is empty here. That
    // also keeps a longer number from matching.
    EXPECT_NE(hl7.find(std::string("||") + c.value + "^"), std::string::npos) << hl7;
  }
  // Structured numerics keep theirs too.
  EXPECT_EQ(text_of(only_resource(convert_hl7_to_fhir("OBX|1|SN|X||^1.50^-^2.00"),
                                  "Observation")["valueRange"]),
            R"({"low": {"value": 1.50}, "high": {"value": 2.00}})");

  // JSON numbers of other writers, in their own forms, become NM digits without an exponent.
  struct Reverse {
    const char* json;
    const char* nm;
  };
  // JSON allows exponents where the message should have plain digits: 1.2e-05 becomes 0.000012 and
  // -2.5e1 becomes -25. Numbers already written plainly pass through with their zeros.
  const Reverse reverse[] = {
      {"1.2e-05", "0.000012"}, {"2.30", "2.30"},  {"62.0", "62.0"}, {"62", "62"},
      {"1E+3", "1000"},        {"-2.5e1", "-25"}, {"0", "0"},
  };
  for (const Reverse& r : reverse) {
    const std::string json = std::string(R"({"resourceType": "Observation", "code": {"coding": )"
                                         R"([{"code": "X"}]}, "valueQuantity": {"value": )") +
                             r.json + "}}";
    // The segment behind the MSH is the one of interest. at() throws if it is missing, which fails
    // the test and reads nothing beyond the list.
    EXPECT_EQ(platform::split(convert_fhir_to_hl7(std::string_view(json)), '\r').at(1),
              std::string("OBX|1|NM|X^||") + r.nm + "^")
        << r.json;
  }
  // A document given as a value holds floating point numbers: written without an exponent too.
  const OrderedJson tiny =
      OrderedJson::parse(R"({"resourceType": "Observation", "valueQuantity": {"value": 1.2e-05}})");
  // A parsed document no longer has the digits of its text, so they come from the floating point
  // value. The usual short form of so small a number has an exponent, which must be written out.
  EXPECT_EQ(platform::split(convert_fhir_to_hl7(tiny), '\r').at(1), "OBX|1|NM|^||0.000012^");
}

// Values of text types are text, without HL7's syntax: repetitions of TX and FT are lines, FT's
// formatting is read, SN forms R4 cannot express are their parts with blanks between, and an
// encapsulated or referenced document is an Attachment.
TEST(HL7ToFhir, TextValuesCarryNoHl7Syntax) {
  struct Case {
    const char* obx;
    const char* value;  // the value members, as JSON
  };
  const Case cases[] = {
      {"OBX|1|TX|X||Line one~Line two", R"({"valueString": "Line one\nLine two"})"},
      {"OBX|1|FT|X||\\H\\Note\\N\\", R"({"valueString": "Note"})"},
      {"OBX|1|FT|X||a\\.br\\b\\.sp 2\\c\\.sk 3\\d\\.in+4\\e\\.fi\\~f",
       R"({"valueString": "a\nb\n\nc   de\nf"})"},
      {"OBX|1|FT|X||Keep \\E\\H\\E\\ as written", R"({"valueString": "Keep \\H\\ as written"})"},
      {"OBX|1|ST|X||\\H\\High\\N\\ and low", R"({"valueString": "High and low"})"},
      {"OBX|1|SN|X||<>^5", R"({"valueString": "<> 5"})"},
      {"OBX|1|SN|X||^2^+", R"({"valueString": "2 +"})"},
      {"OBX|1|SN|X||<>^5|mg", R"({"valueString": "<> 5 mg"})"},
      {"OBX|1|ED|PDF^Report||^AP^PDF^Base64^JVBERi0xLjQK",
       R"({"extension": [{"url": "https://hl7.org/fhir/5.0/StructureDefinition/extension-Observation.valueAttachment",
           "valueAttachment": {"contentType": "application/pdf", "data": "JVBERi0xLjQK"}}]})"},
      {"OBX|1|ED|X||^TEXT^PLAIN^Hex^48690A",
       R"({"extension": [{"url": "https://hl7.org/fhir/5.0/StructureDefinition/extension-Observation.valueAttachment",
           "valueAttachment": {"contentType": "text/plain", "data": "SGkK"}}]})"},
      {"OBX|1|RP|X||http://images.example/1^^IM^JPEG",
       R"({"extension": [{"url": "https://hl7.org/fhir/5.0/StructureDefinition/extension-Observation.valueAttachment",
           "valueAttachment": {"contentType": "image/jpeg", "url": "http://images.example/1"}}]})"},
      // Data that is not what its encoding says is no document: the text stays.
      {"OBX|1|ED|X||^AP^PDF^Base64^not base64!",
       R"({"valueString": "^AP^PDF^Base64^not base64!"})"},
  };
  for (const Case& c : cases) {
    const OrderedJson observation = only_resource(convert_hl7_to_fhir(c.obx), "Observation");
    OrderedJson value = OrderedJson::object();
    for (auto it = observation.begin(); it != observation.end(); ++it) {
      // R4's Observation has no attachment value, so documents are carried in an extension, and
      // that member has to be collected too.
      if (it.key().rfind("value", 0) == 0 || it.key() == "extension") value[it.key()] = it.value();
    }
    EXPECT_EQ(value, OrderedJson::parse(c.value)) << c.obx;
  }
  // A document comes back as the encapsulated data it was.
  const std::string hl7 =
      convert_fhir_to_hl7(convert_hl7_to_fhir("OBX|1|ED|PDF^Report||^AP^PDF^Base64^JVBERi0xLjQK"));
  // The content type is split into the type and subtype components again, and the data returns
  // unchanged in the last component.
  EXPECT_EQ(platform::split(hl7, '\r').at(1), "OBX|1|ED|PDF^Report||^AP^PDF^Base64^JVBERi0xLjQK");
}

// Texts in the Bundle are the characters the message means: a hex escape is bytes of the set
// MSH-18 names, and text in a 7-bit set of code extension (ISO-2022-JP) is read in it.
TEST(HL7ToFhir, EscapesAndTextInTheMessagesCharacterSet) {
  // Returns the first name of the first patient as a copy, since the bundle is a temporary.
  const auto name_of = [](const std::string& message) {
    return entry_of(convert_hl7_to_fhir(message), "Patient")["resource"]["name"][0];
  };
  // The header ends right behind the separator that opens MSH-18, so a test can append the
  // character set and the following segments.
  const std::string msh = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5||||||";
  // In ISO 8859-1 the byte E9 is é. The Bundle is UTF-8, where the same letter takes the two bytes
  // C3 A9.
  const OrderedJson latin = name_of(msh + "8859/1\rPID|1||7||Ren\\XE9\\^Jos\\XE9\\");
  EXPECT_EQ(latin["family"], "Ren\xC3\xA9");
  EXPECT_EQ(latin["given"][0], "Jos\xC3\xA9");
  // Here the message itself is in UTF-8, so the escape has to hold both bytes of the letter.
  EXPECT_EQ(name_of(msh + "UNICODE UTF-8\rPID|1||7||Ren\\XC3A9\\")["family"], "Ren\xC3\xA9");
  // Bytes that are no character of the set keep their escape; nothing becomes U+FFFD.
  EXPECT_EQ(name_of(msh + "UNICODE UTF-8\rPID|1||7||Ren\\XE9\\")["family"], "Ren\\XE9\\");
  // 患者 in ISO-2022-JP: ESC $ B 45<T ESC ( B.
  const std::string patient = "\x1B$B45<T\x1B(B";
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII. The separator between the
  // names stands outside such a run and splits as usual.
  EXPECT_EQ(name_of(msh + "ISO IR87\rPID|1||7||" + patient + "^" + patient)["family"],
            "\xE6\x82\xA3\xE8\x80\x85");
  // Japanese storage messages name ASCII as the default set and JIS X 0208 as the alternate set
  // of ISO 2022 code extension; a delimiter byte inside a two-byte run is no delimiter.
  const std::string stored = msh + "~ISO IR87||ISO 2022-1994\rPID|1||7||" + patient +
                             "^\x1B$BB@O:\x1B(B\rOBX|1|ST|X||\x1B$B2sI|$;$:\x1B(B";
  // The set comes from the second repetition of MSH-18 and the first is empty. The name of the
  // code extension scheme is in MSH-20.
  const OrderedJson japanese = convert_hl7_to_fhir(stored);
  EXPECT_EQ(entry_of(japanese, "Patient")["resource"]["name"][0]["family"],
            "\xE6\x82\xA3\xE8\x80\x85");  // 患者
  EXPECT_EQ(entry_of(japanese, "Patient")["resource"]["name"][0]["given"][0],
            "\xE5\xA4\xAA\xE9\x83\x8E");  // 太郎
  // The second character is the byte pair I|. Splitting at that byte would cut the value after one
  // and a half characters, so the escape sequences have to be followed before or while the fields
  // are separated.
  EXPECT_EQ(entry_of(japanese, "Observation")["resource"]["valueString"],
            "\xE5\x9B\x9E\xE5\xBE\xA9\xE3\x81\x9B\xE3\x81\x9A");  // 回復せず
  // Characters the text already holds are taken as they are, whatever MSH-18 says.
  EXPECT_EQ(name_of(msh + "8859/1\rPID|1||7||Ren\xC3\xA9")["family"], "Ren\xC3\xA9");
}

}  // namespace
}  // namespace tavrin::hl7
