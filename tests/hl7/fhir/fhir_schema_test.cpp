// The bundles POST /api/fhir/convert answers, checked against the official FHIR R4 JSON schema
// (schema/fhir.schema.json) by validate_fhir.py with Debian's python3-jsonschema, all in one
// python process: the schema, no empty values, every reference resolving inside its bundle.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hl7/fhir/fhir_routes.h"
#include "hl7/routes/hl7_app.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::hl7::testing {
namespace {

using platform::OrderedJson;

// Messages as hospital systems write them: several versions, the usual segments around the ones
// the converter reads, results with units in OBX-6, coded fields of several coding systems.
struct Sample {
  // Labels failures and also names the files written for the validator, so it must be unique and
  // fit for a file name: a second sample with the same name would overwrite the first one's
  // bundle, which would then go unchecked.
  const char* name;
  // Segments end in \r, as HL7 v2 has it. Where the source breaks a long literal, the compiler
  // joins the pieces, so a line break in the table is no break in the message.
  const char* message;
};

const Sample kSamples[] = {
    {"adt-a01-v23",
     "MSH|^~\\&|ADT1|GOOD HEALTH HOSPITAL|GHH LAB, INC.|GOOD HEALTH HOSPITAL|198808181126|SECURITY|"
     "ADT^A01^ADT_A01|MSG00001|P|2.3|\r"
     "EVN|A01|200708181123||\r"
     "PID|1||PATID1234^5^M11^ADT1^MR^GOOD HEALTH HOSPITAL~123456789^^^USSSA^SS||EVERYMAN^ADAM^A^"
     "III||19610615|M||C|2222 HOME STREET^^GREENSBORO^NC^27401-1020|GL|(555) 555-2004|(555)555-"
     "2004||S||PATID12345001^2^M10^ADT1^AN^A|444333333|987654^NC|\r"
     "NK1|1|NUCLEAR^NELDA^W|SPO^SPOUSE||||NK^NEXT OF KIN\r"
     "PV1|1|I|2000^2012^01||||004777^ATTEND^AARON^A|||SUR||||ADM|A0|\r"
     "DG1|1||440.21^ATHEROSCLEROSIS W/INT CLAUDCTN^I9|||A\r"
     "OBX|1|NM|8302-2^Body height^LN||180|cm^centimeter^UCUM|||||F\r"},
    {"repetitions-kinds-and-coded-classes",
     "MSH|^~\\&|ADT|HOSP|||20240105120000||ADT^A03|7|P|2.7\r"
     "PID|1||555^^^HOSP^MR||EVERYMAN&&&&Aniston^ADAM^A~^^^^^^L~Smith||19610615|M|||"
     "1000&Hospital Lane^Ste. 123^Ann Arbor^MI^99999^^M~12 Home St^^Home Town^HT^11111^^H||"
     "^WPN^FX^^^555^5550000~^PRN^BP^^^555^5550001~^PRS^CP^^^555^5550002\r"
     "NK1|1|EVERYWOMAN^EVE|MTH^Mother^HL70063|12 Home St^^Home "
     "Town^HT^11111^^C|^PRN^PH^^^555^5550003\r"
     "PV1|1|E^EMERGENCY^HL70004|ER^1||||||||||||||||||||||||||||||||||||||||||20240105130000\r"
     "PV1|2|P|WARD\r"},
    {"adt-a08-v251",
     "MSH|^~\\&|REGADT^2.16.840.1.113883.3.72.5.20^ISO|MCM^2.16.840.1.113883.3.72.5.21^ISO|IFENG|"
     "MCM|20240315083000-0500||ADT^A08^ADT_A01|000001|P|2.5.1|||AL|NE\r"
     "EVN||20240315083000|||JSMITH^SMITH^JOHN\r"
     "PID|1||MR0012345^^^MCM^MR~999-00-1234^^^USSSA^SS||O'DONNELL^MARY^K^^MRS||19450704|F|||"
     "14 ELM ST^APT 2B^BOSTON^MA^02118^USA^H||^PRN^PH^^1^617^5551234|||M\r"
     "NK1|1|O'DONNELL^PATRICK|SPO^Spouse^HL70063|14 ELM "
     "ST^^BOSTON^MA^02118|^PRN^PH^^1^617^5551234\r"
     "PV1|1|O|CLINIC^EXAM3^1^MCM||||1234^WELBY^MARCUS^^^DR|||MED\r"
     "DG1|1|I10|J45.909^Unspecified asthma, uncomplicated^I10|Unspecified asthma|20240315|F\r"
     "DG1|2||E11.9^Type 2 diabetes mellitus without complications^I10C^250.00^DM II^I9C\r"},
    {"oru-r01-numeric-and-text",
     "MSH|^~\\&|LABSYS|CITYLAB|EMR|CITYCLINIC|20240402101500||ORU^R01^ORU_R01|LAB7788|P|2.5.1\r"
     "PID|1||445566^^^CITYCLINIC^MR||NGUYEN^THI^B||19880912|F\r"
     "PV1|1|O|LAB^^^CITYLAB\r"
     "ORC|RE|ORD448|FIL9921\r"
     "OBR|1|ORD448|FIL9921|24323-8^Comprehensive metabolic panel^LN|||20240402080000\r"
     "OBX|1|NM|2345-7^Glucose [Mass/volume] in Serum or Plasma^LN||98|mg/dL^milligram per "
     "deciliter^UCUM|70-99|N|||F\r"
     "OBX|2|NM|2951-2^Sodium^LN||139|mmol/L^^UCUM|136-145|N|||F\r"
     "OBX|3|NM|6690-2^Leukocytes^LN||7.1|10*3/uL|4.5-11.0|N|||F\r"
     "OBX|4|NM|4544-3^Hematocrit^LN||41.5|%^percent^ISO+|36-46|N|||F\r"
     "OBX|5|NM|GLU-POC^Glucose, point of care^L^2345-7^Glucose^LN||5.4|mmol/L|||||F\r"
     "OBX|6|ST|5778-6^Color of Urine^LN||Yellow||||||F\r"
     "OBX|7|TX|8251-1^Service comment^LN||Specimen slightly hemolyzed.\\.br\\Repeat if "
     "clinically indicated.||||||F\r"
     "OBX|8|CE|600-7^Bacteria identified in Blood by Culture^LN||3092008^Staphylococcus "
     "aureus^SCT||||||F\r"
     "OBX|9|NM|1975-2^Bilirubin^LN||0.4|mg/dL|0.1-1.2|N|||F\r"
     "NTE|1||Fasting specimen\r"},
    {"mdm-t02",
     "MSH|^~\\&|TRANSCRIPT|RADIOLOGY|EHR|MAIN|20240511143000||MDM^T02^MDM_T02|DOC0042|P|2.4\r"
     "EVN|T02|20240511143000\r"
     "PID|1||778899^^^MAIN^MR||BROWN^CHARLIE||19700101|M|||9 OAK AVE^^SPRINGFIELD^IL^62704\r"
     "PV1|1|E|ER^BAY4\r"
     "TXA|1|RAD|TX|20240511140000|||20240511143000||||DOC0042||||||AU\r"
     "OBX|1|TX|18748-4^Diagnostic imaging study^LN||CHEST, TWO VIEWS:~Lungs are clear. No "
     "effusion.~IMPRESSION: No acute disease.||||||F\r"},
    {"dft-p03",
     "MSH|^~\\&|BILLING|GHH|FINANCE|GHH|20240210150000||DFT^P03^DFT_P03|MSG00321|P|2.3\r"
     "EVN|P03|20240210150000\r"
     "PID|1||555444^^^GHH^MR||EVERYWOMAN^EVE^E||19620320|F|||2222 HOME STREET^^ANN ARBOR^MI^99999"
     "||555-555-2004\r"
     "PV1|1|O|OUTPT^101^1\r"
     "FT1|1|||20240210|20240210|CG|7788^X-RAY CHEST^L|||1|||||||||||||71020^CHEST XRAY^C4\r"
     "DG1|1|I9|786.50|CHEST PAIN NOS\r"},
    {"dft-p03-own-delimiters",
     "MSH*@+\\$*BILLING*GHH*FINANCE*GHH*20240210150000**DFT@P03@DFT_P03*MSG00322*P*2.3\r"
     "EVN*P03*20240210150000\r"
     "PID*1**555444@@@GHH@MR**EVERYWOMAN@EVE@E**19620320*F***2222 HOME STREET@@ANN ARBOR@MI@99999"
     "**555-555-2004\r"
     "PV1*1*O*OUTPT@101@1\r"
     "FT1*1****20240210*20240210*CG*7788@X-RAY CHEST@L***1\r"
     "DG1*1**786.50@CHEST PAIN NOS@I9\r"
     "OBX*1*NM*8302-2@Body height@LN**170*cm@centimeter@UCUM\r"},
    {"adt-a04-empty-class-malformed-birth-date",
     "MSH|^~\\&|REG|CLINIC|||20240601090000||ADT^A04|A04-1|P|2.3\r"
     "PID|1||C1001^^^CLINIC^MR||SMITH^ALEX||196203520|U\r"
     "PV1|1||^^^CLINIC\r"
     "DG1|1||R51^Headache\r"},
    {"adt-a28-birth-time-and-odd-texts",
     "MSH|^~\\&|APP^f81d4fae-7dec-11d0-a765-00a0c91e6bf6^UUID|SITE|||20240701||ADT^A28|X1|P|2.5\r"
     "PID|1||^^^SITE||M\\X0C\\\xC3\x9CLLER\xC2\xA0\\T\\ SONS^J\\S\\R||198001011230|X|||^^^^\r"
     "NK1|1|^ANNA|||\r"
     "PV1|1||\r"
     "OBX|1|ST|^||\r"
     "OBX|2|NM|WT^Weight||72.5|kg^^UCUM\r"},
    {"segments-before-pid",
     "MSH|^~\\&|ADT|WEST|||20240801120000||ADT^A05|P1|P|2.4\r"
     "NK1|1|LEE^SAM|BRO^Brother^HL70063\r"
     "DG1|1||R07.9^Chest pain, unspecified^I10\r"
     "OBX|1|NM|8867-4^Heart rate^LN||72|/min^per minute^UCUM\r"
     "PID|1||W-9^^^WEST^MR||LEE^KIM||19990909|F\r"},
    {"oru-r01-statuses-structured-and-coded-results",
     "MSH|^~\\&|LAB^2.16.840.1.113883.3.1^ISO|CITYLAB|||20240402101500-0500||ORU^R01^ORU_R01|L9|P|"
     "2.5.1\r"
     "PID|1||123456^^^NIST-MPI-1^MR~654321^^^ALA^SR~123-45-6789^^^USSSA^SS~"
     "X1^^^HOSP&2.16.840.1.113883.19&ISO^PI~Z9^^^^ZZ||DOE^JO||19800101|F|||||"
     "^PRS^CP^^^^^^^^^555-1212~^NET^Internet^jo@example.org\r"
     "NK1|1|DOE^JOHN|SPO||^PRN^PH^^1^617^5551234\r"
     "PV1|1|E|ER^BAY4\r"
     "OBX|1|NM|2951-2^Sodium^LN||^mmol/L||||||F\r"
     "OBX|2|NM|2345-7^Glucose^LN||98|mg/dL^^UCUM|||||P\r"
     "OBX|3|CE|30963-3^Vaccine type^LOINC||03^MMR^CVX||||||C\r"
     "OBX|4|CWE|5196-1^HBsAg^LN||260385009^Negative^SCT^NEG^Negative^L||||||W\r"
     "OBX|5|SN|1234-5^Titer^LN||>^50|mg/dL^^UCUM|||||X\r"
     "OBX|6|SN|X^Range||^10^-^20|mmol/L|||||R\r"
     "OBX|7|SN|X^Ratio||^1^:^128||||||U\r"
     "OBX|8|TS|X^Drawn||20240315083000-0500||||||S\r"
     "OBX|9|TS|X^Drawn||202403150830||||||D\r"
     "OBX|10|DT|X^Day||20240315||||||I\r"
     "OBX|11|SN|X^Plus||^2^+||||||F\r"
     "DG1|1||E11.9^Type 2 diabetes^ICD10CM\r"},
    {"ack-and-classes-outside-the-map",
     "MSH|^~\\&|A|B|C|D|20240101||ACK^|1|P|2.5\r"
     "PID|1||55555~66666||DOE^JO\r"
     "PV1|1|A|WARD\r"
     "PV1|2|R|WARD\r"},
    {"oru-two-patients-repeats-and-documents",
     "MSH|^~\\&|LAB|HOSP|EMR|HOSP|20240402101500||ORU^R01^ORU_R01|LAB9|P|2.5.1||||||8859/1\r"
     "PID|1||A1^^^HOSP^MR||Ren\\XE9\\^Jos\\XE9\\\r"
     "PV1|1|I|W1^101^A\r"
     "OBX|1|NM|2951-2^Sodium^LN||140|mmol/L^^UCUM|||||F\r"
     "OBX|2|NM|8480-6^Systolic blood pressure^LN||60~120|mm[Hg]^^UCUM|||||F\r"
     "OBX|3|CWE|X^Findings||A^One^L~B^Two^L|||||F\r"
     "OBX|4|ED|PDF^Report||^AP^PDF^Base64^JVBERi0xLjQK|||||F\r"
     "OBX|5|RP|IMG^Image||http://images.example/1^^IM^JPEG|||||F\r"
     "OBX|6|FT|8251-1^Comment^LN||\\H\\Note\\N\\\\.sp 2\\second|||||F\r"
     "OBX|7|NM|X^Tiny||0.000012|||||F\r"
     "OBX|8|SN|X^Unequal||<>^5|||||F\r"
     "PID|2||B2^^^HOSP^MR||BETA^B\r"
     "OBX|1|NM|2951-2^Sodium^LN||120|mmol/L^^UCUM|||||F\r"},
    {"oru-type-only",
     "MSH|^~\\&|LAB||||20240101||ORU|1|P|2.2\r"
     "OBX|1|NM|K^Potassium||4.1^mmol/L\r"},
};

// Gets bundles from the running app, writes each to a file of its own and hands all the paths to
// one run of the Python validator. A test therefore collects its files first and calls check()
// once at the end. The app comes before the client, which needs its port, and the directory
// belongs to the fixture, so the files stay in place until the test body is done.
class FhirSchema : public ::testing::Test {
 protected:
  Hl7App app{platform::Json::object(), {add_fhir_routes}};
  ApiClient client{app.port()};
  tavrin::testing::TempDir dir;

  // Runs the check over the files; its exit status and what it said.
  std::pair<int, std::string> check(const std::vector<std::string>& files) {
    // The script takes the schema path first and then any number of files. Both paths start from
    // TAVRIN_FHIR_CHECK_DIR, which the build has to define, as it does TAVRIN_PYTHON3.
    std::vector<std::string> args{std::string(TAVRIN_FHIR_CHECK_DIR) + "/validate_fhir.py",
                                  std::string(TAVRIN_FHIR_CHECK_DIR) + "/schema/fhir.schema.json"};
    args.insert(args.end(), files.begin(), files.end());
    tavrin::testing::ServerProcess python(TAVRIN_PYTHON3, args, {});
    // The limit covers the whole run, with loading the schema and checking all the files, and not
    // a single file.
    const auto result = python.wait(std::chrono::minutes(5));
    // An EXPECT, because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns a pair. After a timeout the test is marked failed and still goes on to
    // compare the exit status.
    EXPECT_FALSE(result.timed_out);
    // The validator reports its findings on stderr, so that text is what the callers search or
    // print.
    return {result.exit_code, result.stderr_text};
  }

  // Returns the path as text, ready to be passed to check(). The name without its extension is
  // what the caller gives, so "bad" is reported as bad.json.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir / (name + ".json")).string();
    // Binary mode keeps the bytes as the route answered them. The stream is a temporary, destroyed
    // at the end of this statement, so the file is flushed and closed before its path is returned
    // and Python can read it whole.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(FhirSchema, EveryAnswerValidatesAsR4) {
  std::vector<std::string> files;
  // Each sample adds two files: the bundle from the message itself, and the bundle from the
  // message that the reverse conversion made of it.
  for (const auto& sample : kSamples) {
    const auto result =
        client.send_json("POST", "/api/fhir/convert",
                         OrderedJson{{"message", sample.message}, {"direction", "toFhir"}});
    // An ASSERT ends the test here, so after one failed conversion the validator does not run for
    // any sample. The later steps need this bundle and would only fail with less telling messages.
    ASSERT_EQ(result.status, 200) << sample.name << ": " << result.body;
    const std::string bundle = result.json()["result"];
    // Every sample has an MSH, so a single entry could be the message header alone. A bundle that
    // small might be valid and still have lost the patient or the results.
    EXPECT_GT(OrderedJson::parse(bundle)["entry"].size(), 1u) << sample.name;
    files.push_back(write(sample.name, bundle));

    // What the reverse conversion writes converts again to valid R4.
    const auto back = client.send_json("POST", "/api/fhir/convert",
                                       OrderedJson{{"message", bundle}, {"direction", "toHl7"}});
    ASSERT_EQ(back.status, 200) << sample.name << ": " << back.body;
    // The third request closes the circle: message to bundle, bundle to message, and that message
    // to a bundle again. Only validity is asked of the last bundle; it is not compared with the
    // first.
    const auto again =
        client.send_json("POST", "/api/fhir/convert",
                         OrderedJson{{"message", back.json()["result"]}, {"direction", "toFhir"}});
    ASSERT_EQ(again.status, 200) << sample.name << ": " << again.body;
    // The suffix keeps the second bundle from overwriting the first, so a sample must not be named
    // like another one with "-again" added.
    files.push_back(write(std::string(sample.name) + "-again", again.json()["result"]));
  }
  // Called after the loop so that Python starts and reads the schema once. The findings name their
  // file, which leads back to the sample.
  const auto [status, said] = check(files);
  EXPECT_EQ(status, 0) << said;
}

// The check itself refuses what is not R4, so that its passing above means something: the forms
// the converter must not write, each named with its place.
TEST_F(FhirSchema, CheckRefusesWhatIsNotR4) {
  // Each entry breaks rules of its own. The bundle's timestamp has no time zone, which an instant
  // needs. Entry 0 gives MessageHeader a timestamp and its sender a name, neither of which R4 has.
  // Entry 1 has an empty unit and a reference that matches no fullUrl. Entry 2 lacks the required
  // class. Entry 3 has a nine-digit birth date and an empty given list. Entry 4 has both a value
  // and a reason for its absence, and the value is 0, which a plain truth test in Python would
  // take for missing. Entry 5 has a low of 20 above a high of 10.
  const std::string bad = R"({
    "resourceType": "Bundle", "id": "b1", "type": "collection",
    "timestamp": "2026-12-17T03:04:00",
    "entry": [
      {"fullUrl": "urn:uuid:1", "resource": {"resourceType": "MessageHeader", "id": "m1",
        "eventCoding": {"code": "A01"}, "timestamp": "2024-01-02T03:04:05",
        "sender": {"name": "HOSP"}, "source": {"endpoint": "urn:oid:1.2"}}},
      {"fullUrl": "urn:uuid:2", "resource": {"resourceType": "Observation", "id": "o1",
        "status": "final", "code": {"text": "GLU"}, "valueQuantity": {"value": 5, "unit": ""},
        "subject": {"reference": "urn:uuid:nowhere"}}},
      {"fullUrl": "urn:uuid:3", "resource": {"resourceType": "Encounter", "id": "e1",
        "status": "finished"}},
      {"fullUrl": "urn:uuid:4", "resource": {"resourceType": "Patient", "id": "p1",
        "birthDate": "196203520", "name": [{"family": "X", "given": []}]}},
      {"fullUrl": "urn:uuid:5", "resource": {"resourceType": "Observation", "id": "o2",
        "status": "final", "code": {"text": "NA"}, "valueQuantity": {"value": 0},
        "dataAbsentReason": {"text": "none"}}},
      {"fullUrl": "urn:uuid:6", "resource": {"resourceType": "Observation", "id": "o3",
        "status": "final", "code": {"text": "R"},
        "valueRange": {"low": {"value": 20}, "high": {"value": 10}}}}
    ]})";
  // A valid resource checked in the same run shows that the findings belong to one file and do not
  // spread to the next. It also shows that a resource outside a bundle is accepted.
  const std::string good = R"({"resourceType": "Patient", "id": "p1", "birthDate": "1962-03-20"})";
  const auto [status, said] = check({write("bad", bad), write("good", good)});
  // Python also exits with 1 when a script dies of an uncaught exception, so the status alone
  // would not prove that the check worked. The findings below do.
  EXPECT_EQ(status, 1) << said;
  // Places count entries from 0, so a new entry in the bad bundle belongs at its end, or the paths
  // here shift. obs-6 and rng-2 are FHIR invariants, rules between elements, and are reported by
  // their keys.
  for (const char* finding :
       {"bad.json: /timestamp", "bad.json: /entry/0/resource: Additional properties",
        "bad.json: /entry/0/resource/sender: Additional properties",
        "bad.json: /entry/1/resource/valueQuantity/unit: empty text",
        "bad.json: /entry/1/resource/subject/reference: reference urn:uuid:nowhere",
        "bad.json: /entry/2/resource: 'class' is a required property",
        "bad.json: /entry/3/resource/birthDate", "bad.json: /entry/3/resource/name/0/given: empty",
        "bad.json: /entry/4/resource: obs-6", "bad.json: /entry/5/resource/valueRange: rng-2"}) {
    // A search for part of the text, so the order of the findings, their further wording and
    // additional findings do not matter. The whole output is printed on failure to show what was
    // reported instead.
    EXPECT_NE(said.find(finding), std::string::npos) << finding << "\n" << said;
  }
  // The file name must not occur at all, so the validator has to stay silent about files that
  // pass: a line such as "good.json: ok" on stderr would fail this.
  EXPECT_EQ(said.find("good.json"), std::string::npos) << said;
}

}  // namespace
}  // namespace tavrin::hl7::testing
