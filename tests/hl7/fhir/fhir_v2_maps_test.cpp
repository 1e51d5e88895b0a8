// The converter on real message shapes, each mapped code held against the row of HL7's
// v2-to-FHIR maps that gives it (named in each case) and the R4 value set it belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/fhir/fhir_converter.h"
#include "hl7/fhir/fhir_vocabulary.h"
#include "hl7/fhir/fhir_vocabulary_data.h"
#include "platform/text.h"

namespace tavrin::hl7 {
namespace {

using platform::OrderedJson;

// R4's value sets of the codes below.
const std::vector<std::string_view> kEncounterStatus = {
    "planned",  "arrived",   "triaged",          "in-progress", "onleave",
    "finished", "cancelled", "entered-in-error", "unknown"};
const std::vector<std::string_view> kAddressUse = {"home", "work", "temp", "old", "billing"};
const std::vector<std::string_view> kAddressType = {"postal", "physical", "both"};
const std::vector<std::string_view> kContactPointSystem = {"phone", "fax", "email", "pager",
                                                           "url",   "sms", "other"};
const std::vector<std::string_view> kContactPointUse = {"home", "work", "temp", "old", "mobile"};

bool in(const std::vector<std::string_view>& codes, const OrderedJson& code) {
  return code.is_string() &&
         std::find(codes.begin(), codes.end(), code.get<std::string>()) != codes.end();
}

std::vector<OrderedJson> all_of_type(const OrderedJson& bundle, const std::string& type) {
  std::vector<OrderedJson> out;
  for (const auto& entry : bundle["entry"]) {
    if (entry["resource"]["resourceType"] == type) out.push_back(entry["resource"]);
  }
  return out;
}

OrderedJson one(const OrderedJson& bundle, const std::string& type) {
  const auto found = all_of_type(bundle, type);
  if (found.size() != 1) throw std::runtime_error("not one " + type);
  return found.front();
}

std::string line_of(const std::string& hl7, const std::string& name) {
  for (const auto& line : platform::split(hl7, '\r')) {
    if (line.rfind(name + "|", 0) == 0) return line;
  }
  return "";
}

std::string field_of(const std::string& line, size_t n) {
  const auto fields = platform::split(line, '|');
  return n < fields.size() ? fields[n] : "";
}

// PV1-45 valued: finished; else PV1-2 by PatientClass[EncounterStatus]. PV1-2 is read by its
// first component, as PatientClass[EncounterClass] reads it (2.7 writes it as a CWE).
TEST(V2ToFhirMaps, EncounterStatusFromDischargeAndPatientClass) {
  struct Case {
    const char* pv1_2;
    const char* pv1_45;
    const char* status;
  };
  const Case cases[] = {
      {"E", "", "in-progress"},
      {"I", "", "in-progress"},
      {"O", "", "in-progress"},
      {"R", "", "in-progress"},
      {"B", "", "in-progress"},
      {"C", "", "in-progress"},
      {"N", "", "in-progress"},
      {"P", "", "planned"},
      {"U", "", "unknown"},
      {"I", "20240105120000", "finished"},
      {"E^EMERGENCY^HL70004", "", "in-progress"},
      {"Z", "", "unknown"},
      {"", "", "unknown"},
      {"", "20240105", "finished"},
  };
  for (const auto& c : cases) {
    std::string pv1 = std::string("PV1|1|") + c.pv1_2 + "|W1^101^A";
    if (*c.pv1_45) pv1 += std::string(42, '|') + c.pv1_45;
    const OrderedJson encounter = one(convert_hl7_to_fhir("PID|1||7\r" + pv1), "Encounter");
    EXPECT_EQ(encounter["status"], c.status) << pv1;
    EXPECT_TRUE(in(kEncounterStatus, encounter["status"])) << pv1;
  }

  // The discharge is the stay's end, which the reverse writes back as PV1-45: a finished stay
  // stays finished, one in progress stays in progress.
  for (const char* pv1_45 : {"20240105", "20240105130000", "20240105130000+0100", ""}) {
    const std::string pv1 = std::string("PV1|1|I|W1") + std::string(42, '|') + pv1_45;
    const OrderedJson bundle = convert_hl7_to_fhir("PID|1||7\r" + pv1);
    const std::string hl7 = convert_fhir_to_hl7(bundle);
    EXPECT_EQ(field_of(line_of(hl7, "PV1"), 45), pv1_45) << hl7;
    EXPECT_EQ(one(convert_hl7_to_fhir(hl7), "Encounter")["status"],
              one(bundle, "Encounter")["status"]);
  }
  EXPECT_EQ(one(convert_hl7_to_fhir("PV1|1|I|W1" + std::string(42, '|') + "20240105"),
                "Encounter")["period"]["end"],
            "2024-01-05");
}

TEST(V2ToFhirMaps, PatientClassWrittenAsACodedElement) {
  // HL7's own samples write PV1-2 as E^EMERGENCY^HL70004: E is EMER (PatientClass[EncounterClass]).
  const OrderedJson encounter =
      one(convert_hl7_to_fhir("PID|1||7\rPV1|1|E^EMERGENCY^HL70004|ER^1"), "Encounter");
  EXPECT_EQ(encounter["class"], OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v3-ActCode", "code": "EMER"})"));
  EXPECT_EQ(field_of(line_of(convert_fhir_to_hl7(
                                 convert_hl7_to_fhir("PID|1||7\rPV1|1|E^EMERGENCY^HL70004|ER^1")),
                             "PV1"),
                     2),
            "E");
}

// Each repetition of PID-11 and NK1-4 its own Address: lines from SAD-1..3 and XAD-2, use and
// type from XAD-7 by AddressType[Use] (BA old, BI billing, C temp, B and O work, H home) and
// AddressType[Type] (M and SH postal); none where the maps give none (L, P, ...).
TEST(V2ToFhirMaps, AddressesOnePerRepetitionWithTheirKind) {
  struct Case {
    const char* xad;
    const char* addresses;
  };
  const Case cases[] = {
      {"123 Main Street^^Anywhere^FL^33333~987 1st Avenue^^Somewhere^FL^33333",
       R"([{"line": ["123 Main Street"], "city": "Anywhere", "state": "FL", "postalCode": "33333"},
           {"line": ["987 1st Avenue"], "city": "Somewhere", "state": "FL",
            "postalCode": "33333"}])"},
      {"12 Home St~^^Work City^WS^99999^^B",
       R"([{"line": ["12 Home St"]},
           {"use": "work", "city": "Work City", "state": "WS", "postalCode": "99999"}])"},
      {"1000&Hospital Lane^Ste. 123^Ann Arbor^MI^99999^^M",
       R"([{"type": "postal", "line": ["1000", "Hospital Lane", "Ste. 123"], "city": "Ann Arbor",
            "state": "MI", "postalCode": "99999"}])"},
      {"1 A St^^X^^^^H", R"([{"use": "home", "line": ["1 A St"], "city": "X"}])"},
      {"1 A St^^X^^^^C", R"([{"use": "temp", "line": ["1 A St"], "city": "X"}])"},
      {"1 A St^^X^^^^O", R"([{"use": "work", "line": ["1 A St"], "city": "X"}])"},
      {"1 A St^^X^^^^BA", R"([{"use": "old", "line": ["1 A St"], "city": "X"}])"},
      {"1 A St^^X^^^^BI", R"([{"use": "billing", "line": ["1 A St"], "city": "X"}])"},
      {"1 A St^^X^^^^SH", R"([{"type": "postal", "line": ["1 A St"], "city": "X"}])"},
      {"1 A St^^X^^^^L", R"([{"line": ["1 A St"], "city": "X"}])"},
      {"^^^^^^H", "null"},
  };
  for (const auto& c : cases) {
    const OrderedJson bundle = convert_hl7_to_fhir(std::string("PID|1||7||DOE^JO||||||") + c.xad +
                                                   "\rNK1|1|DOE^JOHN|SPO|" + c.xad);
    const OrderedJson expected = OrderedJson::parse(c.addresses);
    for (const char* type : {"Patient", "RelatedPerson"}) {
      const OrderedJson addresses = one(bundle, type).value("address", OrderedJson());
      EXPECT_EQ(addresses, expected) << type << " " << c.xad;
      for (const auto& address : addresses) {
        EXPECT_TRUE(!address.contains("use") || in(kAddressUse, address["use"])) << c.xad;
        EXPECT_TRUE(!address.contains("type") || in(kAddressType, address["type"])) << c.xad;
      }
    }
  }

  // The reverse writes each address back in its repetition, its kind in XAD-7.
  const std::string pid11 =
      "1000&Hospital Lane^Ste. 123^Ann Arbor^MI^99999^^M~12 Home St^^Home Town^HT^11111^^H";
  const std::string hl7 = convert_fhir_to_hl7(
      convert_hl7_to_fhir("PID|1||7||DOE^JO||||||" + pid11 + "\rNK1|1|DOE^JOHN|SPO|" + pid11));
  EXPECT_EQ(field_of(line_of(hl7, "PID"), 11), pid11);
  EXPECT_EQ(field_of(line_of(hl7, "NK1"), 4), pid11);
}

// Each repetition of PID-5 and NK1-2 that holds a name its own HumanName (XPN[HumanName]):
// family from FN-1, given from XPN-2 and XPN-3.
TEST(V2ToFhirMaps, NamesOnePerRepetitionFamilyFromTheSurname) {
  struct Case {
    const char* xpn;
    const char* names;
  };
  const Case cases[] = {
      {"EVERYMAN&&&&Aniston^ADAM", R"([{"family": "EVERYMAN", "given": ["ADAM"]}])"},
      {"Smith~Jones^Bob", R"([{"family": "Smith"}, {"family": "Jones", "given": ["Bob"]}])"},
      {"^^^^^^L~Everyman^Fluffy", R"([{"family": "Everyman", "given": ["Fluffy"]}])"},
      {"DOE^JANE^Q^JR", R"([{"family": "DOE", "given": ["JANE", "Q"]}])"},
      {"^^^^^^L", "null"},
  };
  for (const auto& c : cases) {
    const OrderedJson bundle =
        convert_hl7_to_fhir(std::string("PID|1||7||") + c.xpn + "\rNK1|1|" + c.xpn + "|SPO");
    const OrderedJson expected = OrderedJson::parse(c.names);
    EXPECT_EQ(one(bundle, "Patient").value("name", OrderedJson()), expected) << c.xpn;
    EXPECT_EQ(one(bundle, "RelatedPerson").value("name", OrderedJson()), expected) << c.xpn;
  }

  // The reverse writes every name back, each in its repetition.
  const std::string hl7 = convert_fhir_to_hl7(
      convert_hl7_to_fhir("PID|1||7||Smith~Jones^Bob^Q\rNK1|1|Smith~Jones^Bob^Q|SPO"));
  EXPECT_EQ(field_of(line_of(hl7, "PID"), 5), "Smith^~Jones^Bob^Q");
  EXPECT_EQ(field_of(line_of(hl7, "NK1"), 2), "Smith^~Jones^Bob^Q");
}

// NK1-3 by the Relationship map: the mapped code, the coding the message wrote, its text.
TEST(V2ToFhirMaps, RelationshipIsACodeAndComesBackCoded) {
  struct Case {
    const char* nk1_3;
    const char* relationship;
    const char* back;  // NK1-3 written back
  };
  const Case cases[] = {
      {"MTH^Mother^HL70063",
       R"({"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v3-RoleCode",
                       "code": "MTH", "display": "mother"},
                      {"system": "http://terminology.hl7.org/CodeSystem/v2-0063",
                       "code": "MTH", "display": "Mother"}],
           "text": "Mother"})",
       "MTH^Mother^HL70063"},
      {"SPO",
       R"({"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v3-RoleCode",
                       "code": "SPS", "display": "spouse"},
                      {"system": "http://terminology.hl7.org/CodeSystem/v2-0063",
                       "code": "SPO"}],
           "text": "SPO"})",
       "SPO^^HL70063"},
      {"EMC^Emergency contact",
       R"({"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v2-0131",
                       "code": "C", "display": "Emergency Contact"},
                      {"system": "http://terminology.hl7.org/CodeSystem/v2-0063",
                       "code": "EMC", "display": "Emergency contact"}],
           "text": "Emergency contact"})",
       "EMC^Emergency contact^HL70063"},
      // A code of another system, or none of the map's, is kept as it was written.
      {"MTH^Mother^L",
       R"({"coding": [{"system": "urn:tavrin:coding-system:L", "code": "MTH",
                       "display": "Mother"}], "text": "Mother"})",
       "MTH^Mother^L"},
      {"NEIGHBOUR", R"({"coding": [{"code": "NEIGHBOUR"}], "text": "NEIGHBOUR"})", "NEIGHBOUR^"},
  };
  for (const auto& c : cases) {
    const OrderedJson bundle =
        convert_hl7_to_fhir(std::string("PID|1||7\rNK1|1|DOE^JO|") + c.nk1_3);
    EXPECT_EQ(one(bundle, "RelatedPerson")["relationship"],
              OrderedJson::array({OrderedJson::parse(c.relationship)}))
        << c.nk1_3;
    EXPECT_EQ(field_of(line_of(convert_fhir_to_hl7(bundle), "NK1"), 3), c.back) << c.nk1_3;
  }

  // A relationship made in FHIR with the mapped code alone is written as table 0063's code.
  const std::string hl7 = convert_fhir_to_hl7(OrderedJson::parse(R"({
      "resourceType": "RelatedPerson", "name": [{"family": "DOE"}],
      "relationship": [{"coding": [{"system": "http://terminology.hl7.org/CodeSystem/v3-RoleCode",
                                    "code": "FTH"}], "text": "Dad"}]})"));
  EXPECT_EQ(field_of(line_of(hl7, "NK1"), 3), "FTH^Dad^HL70063");
}

// A v2-nnnn system only for a table HL7 Terminology publishes, an event or message type only
// in HL7's table when the table has the code, urn:oid only for a valid OID.
TEST(V2ToFhirMaps, CodeSystemsThatExist) {
  const auto system_of = [](const std::string& cwe) {
    return one(convert_hl7_to_fhir("OBX|1|CWE|" + cwe + "||x"), "Observation")["code"]["coding"][0]
        .value("system", "");
  };
  EXPECT_EQ(system_of("A^Alpha^HL70063"), "http://terminology.hl7.org/CodeSystem/v2-0063");
  EXPECT_EQ(system_of("A^Alpha^HL70064"), "urn:tavrin:coding-system:HL70064");
  EXPECT_EQ(system_of("A^Alpha^hl70064"), "urn:tavrin:coding-system:hl70064");
  // and the local system comes back as the table's name.
  const std::string obx =
      line_of(convert_fhir_to_hl7(convert_hl7_to_fhir("OBX|1|CWE|A^Alpha^HL70064||x")), "OBX");
  EXPECT_EQ(field_of(obx, 3), "A^Alpha^HL70064");

  const auto event_of = [](const std::string& msh9) {
    return one(convert_hl7_to_fhir("MSH|^~\\&|A|B|C|D|20240101||" + msh9 + "|1|P|2.5"),
               "MessageHeader")["eventCoding"];
  };
  EXPECT_EQ(event_of("ADT^A01"), OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0003", "code": "A01"})"));
  EXPECT_EQ(event_of("ERP^Z99"), OrderedJson::parse(R"({
      "system": "urn:tavrin:coding-system:HL70003", "code": "Z99"})"));
  EXPECT_EQ(event_of("ACK"), OrderedJson::parse(R"({
      "system": "http://terminology.hl7.org/CodeSystem/v2-0076", "code": "ACK"})"));
  EXPECT_EQ(event_of("ZRP"), OrderedJson::parse(R"({
      "system": "urn:tavrin:coding-system:HL70076", "code": "ZRP"})"));

  struct Oid {
    const char* id;
    bool valid;
  };
  for (const Oid& c :
       {Oid{"1.2.840.113619", true}, Oid{"2.16.840.1", true}, Oid{"0.0", true},
        Oid{"1.02.3", false}, Oid{"3.1", false}, Oid{"1..2", false}, Oid{".1.2", false},
        Oid{"1", false}, Oid{"1.2.", false}, Oid{"12.3", false}}) {
    const OrderedJson patient =
        one(convert_hl7_to_fhir(std::string("PID|1||7^^^HOSP&") + c.id + "&ISO"), "Patient");
    const std::string system = patient["identifier"][0]["system"];
    EXPECT_EQ(system,
              c.valid ? "urn:oid:" + std::string(c.id) : "urn:tavrin:assigning-authority:HOSP")
        << c.id;
    const OrderedJson header = one(
        convert_hl7_to_fhir(std::string("MSH|^~\\&|APP^") + c.id + "^ISO|B|C|D|1||ADT^A01|1|P|2.5"),
        "MessageHeader");
    EXPECT_EQ(header["source"].contains("endpoint"), c.valid) << c.id << header.dump();
  }
}

// XTN-2 and XTN-3 by TelecommunicationUseCode (WPN work, PRN home) and
// TelecommunicationEquipmentType (FX fax, BP pager), written back so that the next conversion
// reads the same contact points.
TEST(V2ToFhirMaps, FaxAndPagerComeBackAsThemselves) {
  const std::string xtn = "^WPN^FX^^^555^5550000~^PRN^BP^^^555^5550001";
  const OrderedJson first = convert_hl7_to_fhir("PID|1||7||DOE^JO||||||||" + xtn);
  const OrderedJson expected = OrderedJson::parse(R"([
      {"system": "fax", "value": "(555) 5550000", "use": "work"},
      {"system": "pager", "value": "(555) 5550001", "use": "home"}])");
  EXPECT_EQ(one(first, "Patient")["telecom"], expected);
  for (const auto& telecom : expected) {
    EXPECT_TRUE(in(kContactPointSystem, telecom["system"]));
    EXPECT_TRUE(in(kContactPointUse, telecom["use"]));
  }
  const std::string hl7 = convert_fhir_to_hl7(first);
  EXPECT_EQ(field_of(line_of(hl7, "PID"), 13), "(555) 5550000^WPN^FX~(555) 5550001^PRN^BP");
  EXPECT_EQ(one(convert_hl7_to_fhir(hl7), "Patient")["telecom"], expected);
}

// Every FHIR code of each generated map is written back as a v2 code that reads as that code
// again, so that no mapped value turns into another on a round trip.
TEST(V2ToFhirMaps, EveryMappedCodeComesBackToItself) {
  namespace v = fhir::vocabulary;
  for (const v::ConceptMap* map : {&v::kAdministrativeSex, &v::kPatientClassEncounterClass,
                                   &v::kObservationResultStatus, &v::kRelationship, &v::kAddressUse,
                                   &v::kAddressType, &v::kTelecomUse, &v::kTelecomEquipment}) {
    for (const auto& row : map->rows) {
      if (row.code.empty()) continue;
      const auto* back = fhir::to_v2(*map, row.code, row.system);
      ASSERT_NE(back, nullptr) << map->name << " " << row.code;
      const auto* again = fhir::to_fhir(*map, back->v2, false);
      ASSERT_NE(again, nullptr) << map->name << " " << back->v2;
      EXPECT_EQ(again->code, row.code) << map->name << " " << row.v2;
      EXPECT_EQ(again->system, row.system) << map->name << " " << row.v2;
    }
  }
}

}  // namespace
}  // namespace tavrin::hl7
