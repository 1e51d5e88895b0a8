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
  // An instant: seconds and a zone.
  const std::string stamp = bundle["timestamp"];
  ASSERT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.substr(16), ":00Z");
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
  EXPECT_FALSE(header.contains("timestamp"));
  EXPECT_EQ(header["extension"][0]["valueString"], "20240102030405");
  EXPECT_EQ(header["sender"]["display"], "HOSP");
  EXPECT_EQ(header["source"]["name"], "LAB");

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
  EXPECT_EQ(glucose["code"]["text"], "Glucose");
  EXPECT_DOUBLE_EQ(glucose["valueQuantity"]["value"].get<double>(), 7.2);
  EXPECT_EQ(glucose["valueQuantity"]["unit"], "mmol/L");
  EXPECT_EQ(glucose["subject"]["reference"], patient_url);
  EXPECT_EQ(glucose["encounter"]["reference"], encounter_url);
  const OrderedJson& note = entry_of(bundle, "Observation", 1)["resource"];
  EXPECT_EQ(note["valueString"], "feeling fine");
  EXPECT_FALSE(note["code"]["coding"][0].contains("display"));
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
  EXPECT_FALSE(condition["code"]["coding"][0].contains("display"));
}

// R4 requires the patient of a next of kin and the subject of a condition: before any PID the
// reference says that the message names none.
TEST(HL7ToFhir, RequiredPatientBeforeAnyPid) {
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
  EXPECT_EQ(entry_of(bundle, "Condition", 1)["resource"]["subject"]["reference"],
            entry_of(bundle, "Patient")["fullUrl"]);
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
  EXPECT_FALSE(value_of("5").contains("unit"));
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
  EXPECT_FALSE(header("MSH|^~\\&|A|B|C|D|||").contains("extension"));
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

// What R4 requires of the values themselves: no empty texts, lists or objects, nor nulls.
void expect_no_empty_values(const OrderedJson& value, const std::string& path = "") {
  if (value.is_string()) {
    EXPECT_FALSE(platform::trim(value.get<std::string>()).empty()) << path;
  } else if (value.is_object() || value.is_array()) {
    EXPECT_FALSE(value.empty()) << path;
    for (auto it = value.begin(); it != value.end(); ++it) {
      expect_no_empty_values(*it, path + "/" + (value.is_object() ? it.key() : "[]"));
    }
  } else {
    EXPECT_FALSE(value.is_null()) << path;
  }
}

const OrderedJson& only_resource(const OrderedJson& bundle, const std::string& type) {
  return entry_of(bundle, type)["resource"];
}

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
  EXPECT_FALSE(full.contains("timestamp"));
  EXPECT_EQ(full["extension"], OrderedJson::parse(R"([{
      "url": "urn:tavrin:extension:message-date-time",
      "valueString": "20240102030405-0500"}])"));
  EXPECT_EQ(full["eventCoding"], OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0003", "code": "A01"})"));
  EXPECT_EQ(full["sender"], OrderedJson::parse(R"({
      "identifier": {"system": "urn:ietf:rfc:3986", "value": "urn:oid:2.16.840.1.113883.19"},
      "display": "GOOD HEALTH"})"));
  EXPECT_EQ(full["source"], OrderedJson::parse(R"({
      "name": "LABSYS", "endpoint": "urn:oid:1.2.840.114350"})"));

  // Without a universal id the source's endpoint is unknown, which R4 says in its own way.
  const OrderedJson plain = header("MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5");
  EXPECT_EQ(plain["source"]["name"], "A");
  EXPECT_EQ(plain["source"]["_endpoint"], unknown);
  EXPECT_FALSE(plain["source"].contains("endpoint"));
  EXPECT_EQ(plain["sender"], OrderedJson::parse(R"({"display": "B"})"));
  EXPECT_EQ(plain["eventCoding"]["code"], "R01");

  // A message type without its trigger event is a code of the message type table.
  const OrderedJson type_only = header("MSH|^~\\&|||||||ORU");
  EXPECT_EQ(type_only["eventCoding"], OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0076", "code": "ORU"})"));
  EXPECT_FALSE(type_only.contains("sender"));
  EXPECT_EQ(type_only["source"], OrderedJson::parse(R"({"_endpoint": )" + unknown.dump() + "}"));
  EXPECT_EQ(header("MSH|^~\\&|||||||")["eventCoding"]["system"],
            "http://terminology.hl7.org/CodeSystem/v2-0003");
  EXPECT_EQ(
      header("MSH|^~\\&|APP^f81d4fae-7dec-11d0-A765-00a0c91e6bf6^UUID||||||ADT^A08")["source"]
                                                                                    ["endpoint"],
      "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
}

TEST(HL7ToFhir, EncounterAlwaysHasAClass) {
  const auto encounter_class = [](const std::string& pv1) {
    return only_resource(convert_hl7_to_fhir("PID|1||7\r" + pv1), "Encounter")["class"];
  };
  EXPECT_EQ(encounter_class("PV1|1|I|WARD"), OrderedJson::parse(R"({
      "code": "I", "system": "http://terminology.hl7.org/CodeSystem/v3-ActCode"})"));
  const OrderedJson unknown = OrderedJson::parse(R"({"extension": [{
      "url": "http://hl7.org/fhir/StructureDefinition/data-absent-reason",
      "valueCode": "unknown"}]})");
  for (const char* pv1 : {"PV1|1||WARD", "PV1|1|  |WARD", "PV1"}) {
    EXPECT_EQ(encounter_class(pv1), unknown) << pv1;
  }
  // The reverse conversion writes an empty patient class for it.
  const auto lines =
      platform::split(convert_fhir_to_hl7(convert_hl7_to_fhir("PID|1||7\rPV1|1||WARD")), '\r');
  EXPECT_EQ(lines.back(), "PV1|1||WARD");
}

TEST(HL7ToFhir, UnitsComeFromObx6) {
  struct Case {
    const char* obx;
    const char* quantity;
  };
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
    const OrderedJson expected = OrderedJson::parse(c.quantity);
    EXPECT_EQ(observation["valueQuantity"], expected) << c.obx;
  }
  // The unit comes back from the reverse conversion where it reads it again.
  const std::string back = convert_fhir_to_hl7(convert_hl7_to_fhir("OBX|1|NM|GLU||5.5|mmol/L"));
  EXPECT_EQ(platform::split(back, '\r').back(), "OBX|1|NM|GLU^||5.5^mmol/L");
}

TEST(HL7ToFhir, CodedFieldsReadByComponent) {
  struct Case {
    const char* segment;
    const char* code;  // the CodeableConcept
  };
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
    const std::string type =
        std::string(c.segment).rfind("DG1", 0) == 0 ? "Condition" : "Observation";
    EXPECT_EQ(only_resource(bundle, type)["code"], OrderedJson::parse(c.code)) << c.segment;
  }
  // The reverse conversion reads the code and display where it wrote them.
  const std::string back = convert_fhir_to_hl7(
      convert_hl7_to_fhir("DG1|1||440.21^ATHEROSCLEROSIS^I9\rOBX|1|ST|2345-7^Glucose^LN||high"));
  const auto lines = platform::split(back, '\r');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "DG1|1|I9|440.21|ATHEROSCLEROSIS");
  EXPECT_EQ(lines[2], "OBX|1|ST|2345-7^Glucose||high");
}

TEST(HL7ToFhir, BirthDatesAreChecked) {
  struct Case {
    const char* pid7;
    std::optional<std::string> birth_date;
    const char* element;  // the _birthDate element, or null for none
  };
  const std::string malformed = R"({"extension": [
      {"url": "http://hl7.org/fhir/StructureDefinition/data-absent-reason", "valueCode": "error"},
      {"url": "http://hl7.org/fhir/StructureDefinition/originalText", "valueString": "%"}]})";
  const std::string more = R"({"extension": [
      {"url": "http://hl7.org/fhir/StructureDefinition/originalText", "valueString": "%"}]})";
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
      EXPECT_EQ(patient.value("_birthDate", OrderedJson()),
                OrderedJson::parse(platform::replace_all(form, "%", c.pid7)))
          << c.pid7;
    } else {
      EXPECT_FALSE(patient.contains("_birthDate")) << c.pid7;
    }
    EXPECT_EQ(patient.value("gender", ""), "female") << c.pid7;
  }
  // A malformed birth date comes back from the reverse conversion as the message wrote it.
  const auto pid = pid_fields(convert_fhir_to_hl7(convert_hl7_to_fhir("PID|1||7||DOE||196203520")));
  ASSERT_EQ(pid.size(), 20u);
  EXPECT_EQ(pid[7], "196203520");
}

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
    own.push_back(c == '|' ? '*' : c == '^' ? '@' : c == '~' ? '+' : c == '&' ? '$' : c);
  }
  ASSERT_EQ(own.rfind("MSH*@+\\$*BILLING*", 0), 0u);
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
  ASSERT_EQ(read["entry"].size(), 5u);
  EXPECT_EQ(only_resource(read, "MessageHeader")["eventCoding"]["code"], "P03");
  EXPECT_EQ(only_resource(read, "Patient")["name"][0]["family"], "EVERYWOMAN");
  EXPECT_EQ(only_resource(read, "Observation")["valueQuantity"]["code"], "cm");
  // Its escape sequences stand for its own delimiters.
  const OrderedJson escaped = convert_hl7_to_fhir(
      "MSH*@+\\$*A*B*C*D*20240101**ADT@A01\rPID*1**7**O\\F\\NEIL\\S\\ANN\\T\\CO");
  EXPECT_EQ(only_resource(escaped, "Patient")["name"][0]["family"], "O*NEIL@ANN$CO");
}

TEST(HL7ToFhir, NothingReadIsAFailure) {
  for (const char* text : {"hello world", "ZZZ|1|2", "EVN|A01|20240101\rNK1|1||SPO",
                           "DG1|1|I9||nothing", "OBX|1|ST|||value"}) {
    EXPECT_THROW(convert_hl7_to_fhir(text), FhirConversionError) << text;
  }
}

TEST(HL7ToFhir, TextsAreFhirStrings) {
  const OrderedJson patient = only_resource(
      convert_hl7_to_fhir("PID|1||7||DOE\\X0C\\SMITH^ANNA\xC2\xA0MARIE||||||1 Main\tSt\\X0B\\"),
      "Patient");
  EXPECT_EQ(patient["name"][0]["family"], "DOE SMITH");
  EXPECT_EQ(patient["name"][0]["given"][0], "ANNA MARIE");
  EXPECT_EQ(patient["address"][0]["line"][0], "1 Main\tSt");
  // Other multi-byte characters stay as they are.
  const OrderedJson other = only_resource(
      convert_hl7_to_fhir("PID|1||7||M\xC3\xBCLLER^\xE2\x80\x9CJO\xE2\x80\x9D"), "Patient");
  EXPECT_EQ(other["name"][0]["family"], "M\xC3\xBCLLER");
  EXPECT_EQ(other["name"][0]["given"][0], "\xE2\x80\x9CJO\xE2\x80\x9D");
}

}  // namespace
}  // namespace tavrin::hl7
