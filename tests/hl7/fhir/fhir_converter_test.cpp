// The converter in both directions, without HTTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/codec/validation.h"
#include "hl7/fhir/fhir_converter.h"
#include "platform/text.h"

namespace tavrin::hl7 {
namespace {

using platform::OrderedJson;

constexpr const char* kAdmission =
    "MSH|^~\\&|LAB|HOSP^1.2.3^ISO|EMR|HOSP|20240102030405||ADT^A01|CTRL1|P|2.5.1\r"
    "EVN|A01|20240102030405\r"
    "PID|1||12345^^^HOSP^MR||DOE^JANE^Q||19800101|F|||1 Main St^^Springfield^IL^62701||555-1234\r"
    "NK1|1|DOE^JOHN|SPO||555-9999\r"
    "PV1|1|I|WARD1^ROOM2^BED3\r"
    "DG1|1|I9|I10|Hypertension\r"
    "OBX|1|NM|GLU^Glucose||7.2^mmol/L\r"
    "OBX|2|ST|NOTE||  feeling fine  ";

std::vector<OrderedJson> resources(const OrderedJson& bundle) {
  std::vector<OrderedJson> out;
  for (const auto& entry : bundle["entry"]) out.push_back(entry["resource"]);
  return out;
}

const OrderedJson& entry_of(const OrderedJson& bundle, const std::string& type, size_t nth = 0) {
  for (const auto& entry : bundle["entry"]) {
    if (entry["resource"]["resourceType"] == type && nth-- == 0) return entry;
  }
  throw std::runtime_error("no " + type);
}

// The PID fields of a converted message, by number.
std::vector<std::string> pid_fields(const std::string& hl7) {
  for (const auto& line : platform::split(hl7, '\r')) {
    if (line.rfind("PID|", 0) == 0) return platform::split(line, '|');
  }
  return {};
}

TEST(HL7ToFhir, BundleAndResourcesInOrder) {
  const OrderedJson bundle = convert_hl7_to_fhir(kAdmission);
  EXPECT_EQ(bundle["resourceType"], "Bundle");
  EXPECT_EQ(bundle["type"], "collection");
  const std::string stamp = bundle["timestamp"];
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp.substr(16), ":00");
  std::vector<std::string> keys;
  for (auto it = bundle.begin(); it != bundle.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resourceType", "id", "type", "timestamp", "entry"}));

  std::vector<std::string> types;
  for (const auto& resource : resources(bundle)) types.push_back(resource["resourceType"]);
  EXPECT_EQ(types,
            (std::vector<std::string>{"MessageHeader", "Patient", "RelatedPerson", "Encounter",
                                      "Condition", "Observation", "Observation"}));
  for (const auto& entry : bundle["entry"]) {
    const std::string id = entry["resource"]["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(entry["fullUrl"], "urn:uuid:" + id);
  }

  const OrderedJson& header = entry_of(bundle, "MessageHeader")["resource"];
  EXPECT_EQ(header["eventCoding"]["code"], "A01");
  EXPECT_EQ(header["timestamp"], "2024-01-02T03:04:05");
  EXPECT_EQ(header["sender"]["name"], "HOSP");

  const OrderedJson& patient = entry_of(bundle, "Patient")["resource"];
  EXPECT_EQ(patient["identifier"][0]["value"], "12345");
  EXPECT_EQ(patient["name"][0]["family"], "DOE");
  EXPECT_EQ(patient["name"][0]["given"], OrderedJson::array({"JANE"}));
  EXPECT_EQ(patient["birthDate"], "1980-01-01");
  EXPECT_EQ(patient["gender"], "female");
  EXPECT_EQ(patient["address"][0],
            OrderedJson::parse(R"({"use": "home", "line": ["1 Main St"], "city": "Springfield",
                                   "state": "IL", "postalCode": "62701"})"));
  EXPECT_EQ(patient["telecom"][0]["value"], "555-1234");

  const std::string patient_url = entry_of(bundle, "Patient")["fullUrl"];
  const std::string encounter_url = entry_of(bundle, "Encounter")["fullUrl"];
  const OrderedJson& person = entry_of(bundle, "RelatedPerson")["resource"];
  EXPECT_EQ(person["relationship"][0]["text"], "SPO");
  EXPECT_EQ(person["telecom"][0]["value"], "555-9999");
  EXPECT_EQ(person["patient"]["reference"], patient_url);

  const OrderedJson& encounter = entry_of(bundle, "Encounter")["resource"];
  EXPECT_EQ(encounter["status"], "finished");
  EXPECT_EQ(encounter["class"]["code"], "I");
  EXPECT_EQ(encounter["location"][0]["location"]["display"], "ROOM2");
  EXPECT_EQ(encounter["subject"]["reference"], patient_url);

  const OrderedJson& condition = entry_of(bundle, "Condition")["resource"];
  EXPECT_EQ(condition["code"]["coding"][0]["code"], "I10");
  EXPECT_EQ(condition["code"]["text"], "Hypertension");
  EXPECT_EQ(condition["clinicalStatus"]["coding"][0]["code"], "active");

  const OrderedJson& glucose = entry_of(bundle, "Observation")["resource"];
  EXPECT_EQ(glucose["code"]["coding"][0],
            OrderedJson::parse(R"({"code": "GLU", "display": "Glucose"})"));
  EXPECT_EQ(glucose["code"]["text"], "GLU^Glucose");
  EXPECT_DOUBLE_EQ(glucose["valueQuantity"]["value"].get<double>(), 7.2);
  EXPECT_EQ(glucose["valueQuantity"]["unit"], "mmol/L");
  EXPECT_EQ(glucose["subject"]["reference"], patient_url);
  EXPECT_EQ(glucose["encounter"]["reference"], encounter_url);
  const OrderedJson& note = entry_of(bundle, "Observation", 1)["resource"];
  EXPECT_EQ(note["valueString"], "feeling fine");
  EXPECT_EQ(note["code"]["coding"][0]["display"], "");
}

TEST(HL7ToFhir, LineBreaksDoNotMatter) {
  const std::string cr = kAdmission;
  const std::string lf = platform::replace_all(cr, "\r", "\n");
  const std::string crlf = platform::replace_all(cr, "\r", "\r\n");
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
  EXPECT_EQ(shape(convert_hl7_to_fhir("\n\n" + crlf + "\r\n\r\n")), expected);
}

TEST(HL7ToFhir, DatesAndGenders) {
  struct DateCase {
    const char* hl7;
    std::optional<std::string> iso;
  };
  const DateCase dates[] = {{"19800101", "1980-01-01"},
                            {"198001011230", "1980-01-01T12:30:00"},
                            {"19800101123045", "1980-01-01T12:30:45"},
                            {"1980", "1980"},
                            {"  19800101 ", "1980-01-01"},
                            {"", std::nullopt}};
  for (const auto& c : dates) EXPECT_EQ(hl7_dt_to_iso(c.hl7), c.iso) << c.hl7;

  const std::pair<const char*, const char*> genders[] = {
      {"M", "male"},  {"f", "female"},  {"O", "other"},  {"U", "unknown"},
      {"A", "other"}, {"N", "unknown"}, {"X", "unknown"}};
  for (const auto& [code, gender] : genders) {
    const OrderedJson bundle =
        convert_hl7_to_fhir(std::string("MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
                                        "PID|1||7||X^Y||19800101|") +
                            code);
    EXPECT_EQ(entry_of(bundle, "Patient")["resource"]["gender"], gender) << code;
  }
}

TEST(HL7ToFhir, SegmentsWithoutTheirKeyFieldMakeNothing) {
  const OrderedJson bundle = convert_hl7_to_fhir(
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
      "NK1|1||SPO\r"
      "DG1|1|I9||Nothing\r"
      "OBX|1|ST|||value\r"
      "ZZZ|1|2");
  ASSERT_EQ(bundle["entry"].size(), 1u);
  EXPECT_EQ(bundle["entry"][0]["resource"]["resourceType"], "MessageHeader");
}

TEST(HL7ToFhir, CurrentPatientAndEncounter) {
  const OrderedJson bundle = convert_hl7_to_fhir(
      "OBX|1|ST|EARLY||before\r"
      "PID|1||1||FIRST^A\r"
      "OBX|2|ST|MID||between\r"
      "PID|2||2||SECOND^B\r"
      "DG1|1|I9|X1\r");
  const std::string second = entry_of(bundle, "Patient", 1)["fullUrl"];
  const OrderedJson& early = entry_of(bundle, "Observation", 0)["resource"];
  EXPECT_FALSE(early.contains("subject"));
  EXPECT_FALSE(early.contains("encounter"));
  EXPECT_EQ(entry_of(bundle, "Observation", 1)["resource"]["subject"]["reference"],
            entry_of(bundle, "Patient", 0)["fullUrl"]);
  const OrderedJson& condition = entry_of(bundle, "Condition")["resource"];
  EXPECT_EQ(condition["subject"]["reference"], second);
  // Without a fourth field the code stands in for the text.
  EXPECT_EQ(condition["code"]["text"], "X1");
  EXPECT_EQ(condition["code"]["coding"][0]["display"], "");
}

TEST(HL7ToFhir, NumericObservationValues) {
  const auto value_of = [](const std::string& obx5) {
    const OrderedJson bundle = convert_hl7_to_fhir("OBX|1|nm|GLU||" + obx5);
    return entry_of(bundle, "Observation")["resource"]["valueQuantity"];
  };
  EXPECT_DOUBLE_EQ(value_of("7.2^mmol/L")["value"].get<double>(), 7.2);
  EXPECT_DOUBLE_EQ(value_of("^mmol/L")["value"].get<double>(), 0.0);
  EXPECT_EQ(value_of("^mmol/L")["unit"], "mmol/L");
  EXPECT_DOUBLE_EQ(value_of("-3")["value"].get<double>(), -3.0);
  EXPECT_DOUBLE_EQ(value_of("+4")["value"].get<double>(), 4.0);
  EXPECT_EQ(value_of("5")["unit"], "");
  for (const char* bad : {"abc", "7.2.1", "inf", "nan", "+-1", "1e999"}) {
    EXPECT_THROW(value_of(bad), FhirConversionError) << bad;
  }
}

TEST(HL7ToFhir, HeaderRules) {
  const auto header = [](const std::string& msh) {
    return entry_of(convert_hl7_to_fhir(msh), "MessageHeader")["resource"];
  };
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ORU^R01")["eventCoding"]["code"], "R01");
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||ORU")["eventCoding"]["code"], "ORU");
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||")["eventCoding"]["code"], "A01");
  EXPECT_EQ(header("MSH|^~\\&|A|B|C|D|||")["timestamp"], "");
  EXPECT_THROW(convert_hl7_to_fhir("MSH|^~\\&|A|B|C|D|20240101|"), FhirConversionError);
}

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
  ASSERT_EQ(lines.size(), 8u);
  const auto msh = platform::split(lines[0], '|');
  ASSERT_EQ(msh.size(), 12u);
  EXPECT_EQ(lines[0].substr(0, 35), "MSH|^~\\&|FHIR_CONVERTER|HOSPITAL|||");
  EXPECT_EQ(msh[6].size(), 12u);
  EXPECT_EQ(msh[8], "ADT^A01");
  EXPECT_EQ(msh[9].size(), 11u);
  EXPECT_EQ(msh[9].substr(0, 3), "MSG");
  EXPECT_EQ(msh[10], "P");
  EXPECT_EQ(msh[11], "2.5.1");

  const auto pid = platform::split(lines[1], '|');
  ASSERT_EQ(pid.size(), 20u);
  EXPECT_EQ(pid[1], "1");
  EXPECT_EQ(pid[3], "MRN1");
  EXPECT_EQ(pid[8], "F");
  EXPECT_EQ(pid[19], "123-45");
  EXPECT_EQ(lines[2], "PV1|1|I|WARD");
  EXPECT_EQ(lines[3], "OBX|1|NM|GLU^Glucose||7.2^mmol/L");
  EXPECT_EQ(lines[4], "NK1|1|DOE^JOHN|SPO||555");
  EXPECT_EQ(lines[5], "DG1|1|I9||Hypertension");
  EXPECT_EQ(lines[6], "OBX|1|ST|^||fine");
  EXPECT_EQ(lines[7], "OBX|1|ST|^||");
}

TEST(FhirToHL7, SingleResourcesAndText) {
  const std::string patient_only = convert_fhir_to_hl7(
      std::string_view(R"({"resourceType": "Patient", "name": [{"family": "DOE"}]})"));
  const auto lines = platform::split(patient_only, '\r');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(pid_fields(patient_only)[5], "DOE^");
  EXPECT_EQ(pid_fields(patient_only)[8], "U");

  const std::string empty_bundle =
      convert_fhir_to_hl7(OrderedJson::parse(R"({"resourceType": "Bundle"})"));
  EXPECT_EQ(platform::split(empty_bundle, '\r').size(), 1u);
  for (const char* bad : {"[]", "[1, 2]", "\"text\"", "null", "{not json"}) {
    EXPECT_THROW(convert_fhir_to_hl7(std::string_view(bad)), FhirConversionError) << bad;
  }
  EXPECT_THROW(convert_fhir_to_hl7(OrderedJson::parse(R"({"resourceType": "Bundle", "entry": 5})")),
               FhirConversionError);
}

TEST(FhirToHL7, DelimitersInsideValuesAreEscaped) {
  const std::string hl7 = convert_fhir_to_hl7(OrderedJson::parse(
      R"({"resourceType": "Patient",
          "name": [{"family": "O|Brien\rEVIL|x", "given": ["A^B", "C&D~E\\F"]}]})"));
  const auto lines = platform::split(hl7, '\r');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(pid_fields(hl7).size(), 20u);
  EXPECT_EQ(pid_fields(hl7)[5], "O\\F\\Brien\\X0D\\EVIL\\F\\x^A\\S\\B^C\\T\\D\\R\\E\\E\\F");
}

TEST(RoundTrip, PatientFieldsComeBackWhereTheyWere) {
  const std::pair<const char*, const char*> genders[] = {{"M", "M"}, {"F", "F"}, {"O", "O"},
                                                         {"U", "U"}, {"A", "O"}, {"N", "U"}};
  for (const auto& [sent, returned] : genders) {
    const std::string message = std::string(
                                    "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r"
                                    "PID|1||12345||DOE^JANE||19800101|") +
                                sent + "|||1 Main St^^Springfield^IL^62701||555-1234";
    const std::string back = convert_fhir_to_hl7(convert_hl7_to_fhir(message));
    const auto pid = pid_fields(back);
    ASSERT_EQ(pid.size(), 20u) << back;
    EXPECT_EQ(pid[3], "12345");
    EXPECT_EQ(pid[5], "DOE^JANE");
    EXPECT_EQ(pid[7], "19800101");
    EXPECT_EQ(pid[8], returned) << sent;
    EXPECT_EQ(pid[11], "1 Main St^^Springfield^IL^62701");
    EXPECT_EQ(pid[13], "555-1234");
  }
}

// FHIR texts are plain: escape sequences are decoded on the way in and written on the way out,
// so every value comes back as it was.
TEST(RoundTrip, EscapedValuesArePlainInFhirAndComeBackEscaped) {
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
  EXPECT_EQ(pid[11], "1 Main\\X0A\\St^^Spring\\E\\field^^");
  EXPECT_EQ(pid[13], "555\\R\\1234");
  // Sequences that name no character stay as written.
  EXPECT_EQ(unescape_hl7_text("a\\H\\b\\N\\c\\X4\\d\\", HL7Delimiters{}), "a\\H\\b\\N\\c\\X4\\d\\");
  EXPECT_EQ(unescape_hl7_text("\\X4142\\\\.br\\", HL7Delimiters{}), "AB\n");
}

}  // namespace
}  // namespace tavrin::hl7
