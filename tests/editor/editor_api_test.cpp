/*
 * Drives the editor's HTTP routes from request to answer and checks the status, the JSON shape and
 * what was stored. Tests that send requests make a new EditorApp, so sign-in and database rows do
 * not carry over; the cache of the definition catalog does, and is cleared by hand where it
 * matters. The edit routes take the whole message each time and answer the new text in raw, which
 * a test sends again as the content of its next call. The last tests cover refusals: error shapes,
 * the CSRF token, sign-in and roles.
 */
#include <gtest/gtest.h>

#include "editor/editor_api.h"
#include "editor/editor_fixture.h"
#include "hl7/codec/charset.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "platform/crypto.h"
#include "platform/database.h"
#include "platform/text.h"
#include "support/converted_bytes.h"

namespace tavrin::editor {
namespace {

using platform::OrderedJson;
using testing::adt_a01;
using testing::EditorApp;

// Keeps the order in which the object lists its keys, so comparing the result with a vector checks
// the order of an answer's keys as well as their names.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Takes the JSON value of raw. If an answer has no string there, as with an error answer, get
// throws and the test fails at that point.
std::vector<std::string> lines(const OrderedJson& raw) {
  return platform::split(raw.get<std::string>(), '\r');
}

TEST(EditorApi, ParseAnswersTheModelInCamelCaseWithSnakeCaseMetadata) {
  EditorApp app;
  const auto answer = app.post("/api/editor/parse", {{"content", adt_a01()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const OrderedJson result = answer.json();
  EXPECT_EQ(
      keys_of(result),
      (std::vector<std::string>{"raw", "version", "delimiters", "metadata", "segments",
                                "validation", "embeddedDocuments", "stats", "tree", "pathLookup"}));
  EXPECT_EQ(result["version"], "2.5.1");
  EXPECT_EQ(keys_of(result["metadata"]),
            (std::vector<std::string>{"message_type", "trigger_event", "control_id", "hl7_version",
                                      "sending_app", "sending_facility", "receiving_app",
                                      "receiving_facility", "message_datetime", "patient_id",
                                      "patient_name"}));
  EXPECT_EQ(result["metadata"]["control_id"], "A01001");
  EXPECT_EQ(result["metadata"]["sending_app"], "ADTApp");

  // Array places count from 0, while index and position inside the answer count from 1:
  // segments[2] has index 3, and fields[4] is PID-5.
  const OrderedJson& pid = result["segments"][2];
  EXPECT_EQ(pid["index"], 3);
  EXPECT_EQ(pid["name"], "PID");
  const OrderedJson& name = pid["fields"][4];
  EXPECT_EQ(keys_of(name), (std::vector<std::string>{"position", "value", "datatype", "required",
                                                     "maxLength", "repetitions"}));
  EXPECT_EQ(name["position"], 5);
  EXPECT_EQ(name["value"], "DOE^JANE^Q");
  EXPECT_EQ(name["datatype"], "XPN");
  EXPECT_EQ(name["repetitions"][0]["repetitionIndex"], 1);
  // JANE has no subcomponent separator, yet it is listed with one subcomponent of the same text,
  // so a client can read plain and divided components alike.
  EXPECT_EQ(name["repetitions"][0]["components"][1],
            OrderedJson::parse(
                R"({"index": 2, "raw": "JANE", "subcomponents": [{"index": 1, "raw": "JANE"}]})"));
  // An empty field is answered with one empty repetition.
  EXPECT_EQ(pid["fields"][1]["repetitions"],
            OrderedJson::parse(R"([{"repetitionIndex": 1, "raw": "", "components": []}])"));

  EXPECT_EQ(result["stats"]["segmentCount"], 4);
  EXPECT_EQ(
      result["tree"]["message"],
      OrderedJson::parse(R"({"type": "ADT^A01", "version": "2.5.1", "controlId": "A01001"})"));
  // Fields in the tree carry components directly and leave out maxLength and repetitions, unlike
  // the fields under segments.
  EXPECT_EQ(keys_of(result["tree"]["segments"][0]["fields"][0]),
            (std::vector<std::string>{"position", "value", "datatype", "required", "components"}));
  EXPECT_TRUE(result["pathLookup"].contains("node_map"));
  // The keys of node_map have the same form as the paths the edit routes take, so a client can go
  // from a node to an edit without building the path.
  EXPECT_TRUE(result["pathLookup"]["node_map"].contains("PID-5"));
  EXPECT_TRUE(result["embeddedDocuments"].empty());
}

TEST(EditorApi, ParseRefusesAMessageTooLargeToDescribe) {
  EditorApp app;
  std::string content = adt_a01();
  // The text grows by only 360,000 characters but by 60,000 segments. The refusal must be a 413
  // whose error says that the message is too large.
  for (int i = 0; i < 60'000; ++i) content += "\rOBX|1";
  const auto answer = app.post("/api/editor/parse", {{"content", content}});
  EXPECT_EQ(answer.status, 413) << answer.body;
  EXPECT_NE(answer.json()["error"].get<std::string>().find("too large"), std::string::npos);
}

TEST(EditorApi, FlagRuleOfTheGroup) {
  struct Case {
    OrderedJson value;
    bool expected;
  };
  // Text is trimmed and compared without regard to case, and true, on, yes and 1 count as true.
  // Null, the empty text and an unknown word such as maybe give false without an error, so a
  // mistyped value turns a flag off.
  const std::vector<Case> cases = {
      {true, true},  {false, false}, {nullptr, false}, {"true", true},   {" ON ", true},
      {"Yes", true}, {"1", true},    {1, true},        {"false", false}, {"0", false},
      {"no", false}, {"off", false}, {"maybe", false}, {"", false},      {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editor_flag(c.value), c.expected) << platform::to_json_text(c.value);
  }
}

TEST(EditorApi, IncludeTreeFlag) {
  EditorApp app;
  struct Case {
    OrderedJson value;  // discarded: leave the key out
    bool tree;
  };
  // Unlike the flag rule above, this option is on by default: a missing key and null both give the
  // tree. It takes an explicit false, no, off or 0 to leave it out.
  const std::vector<Case> cases = {
      {OrderedJson(OrderedJson::value_t::discarded), true},
      {nullptr, true},
      {true, true},
      {false, false},
      {"FALSE", false},
      {" no ", false},
      {"0", false},
      {"off", false},
      {"yes", true},
      {0, false},
  };
  for (const auto& c : cases) {
    OrderedJson body = {{"content", adt_a01()}};
    // A discarded value can never come from valid JSON, so it can stand for a missing key without
    // being mixed up with an explicit null.
    if (!c.value.is_discarded()) body["include_tree"] = c.value;
    const OrderedJson result = app.post("/api/editor/parse", body).json();
    // The text after << is evaluated only on failure. Its [] may then add a null key to body,
    // which does no harm: the request has been sent, and body is made anew for the next case.
    EXPECT_EQ(result.contains("tree"), c.tree) << platform::to_json_text(body["include_tree"]);
  }
}

TEST(EditorApi, EditingRoutesChangeTheText) {
  EditorApp app;
  auto answer = app.post("/api/editor/field",
                         {{"content", adt_a01()}, {"path", "PID-5.1"}, {"value", "ROE"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Carried from step to step: later requests edit the result of earlier ones, so their expected
  // lines hold the earlier changes too, such as ROE here. Moving or removing a step changes what
  // the following ones must expect.
  std::string text = answer.json()["raw"].get<std::string>();
  EXPECT_EQ(lines(answer.json()["raw"])[2], "PID|1||MRN12345^^^MAIN^MR||ROE^JANE^Q||19800101|F");

  // The four updates run in list order. PID-5.2.2 turns JANE into JANE&S, the update with an empty
  // path is skipped, and PV1-2 without a value is written as empty text, which leaves its
  // separators in place so that PV1-3 does not move.
  answer = app.post(
      "/api/editor/fields",
      {{"content", text}, {"updates", OrderedJson::parse(R"([{"path": "PID-3", "value": "A~B"},
                                                         {"path": "PID-5.2.2", "value": "S"},
                                                         {"path": ""},
                                                         {"path": "PV1-2"}])")}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(lines(answer.json()["raw"])[2], "PID|1||A~B||ROE^JANE&S^Q||19800101|F");
  EXPECT_EQ(lines(answer.json()["raw"])[3], "PV1|1||ER^01^A^MAIN||||1234^SMITH^ANNA");
  EXPECT_EQ(answer.json()["segments"][2]["fields"][2]["repetitions"].size(), 2u);
  text = answer.json()["raw"].get<std::string>();

  answer = app.post("/api/editor/segment", {{"content", text}, {"segment", "OBX|1|ST|X||1"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(lines(answer.json()["raw"]).back(), "OBX|1|ST|X||1");
  text = answer.json()["raw"].get<std::string>();

  // Occurrence 5 of a message with one OBX deletes nothing; a text occurrence is read as a number.
  answer = app.json("DELETE", "/api/editor/segment",
                    {{"content", text}, {"segment", "OBX"}, {"occurrence", 5}});
  EXPECT_EQ(answer.json()["raw"], text);
  // The text was not replaced after the previous call, so it still has 5 lines; deleting its one
  // OBX leaves 4.
  answer = app.json("DELETE", "/api/editor/segment",
                    {{"content", text}, {"segment", "OBX"}, {"occurrence", "1"}});
  EXPECT_EQ(lines(answer.json()["raw"]).size(), 4u);

  // The acknowledgement of the edited message answers its control id.
  answer = app.post("/api/editor/ack", {{"content", text}, {"code", "AE"}, {"text", "Bad | pipe"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const OrderedJson ack = answer.json();
  EXPECT_EQ(ack["ack_code"], "AE");
  EXPECT_EQ(ack["ack_text"], "Bad | pipe");
  const auto ack_lines = lines(ack["raw"]);
  ASSERT_EQ(ack_lines.size(), 2u);
  EXPECT_TRUE(ack_lines[1].starts_with("MSA|AE|A01001|")) << ack_lines[1];
  // A request without a code gets AA, the HL7 code for an accepted message.
  EXPECT_EQ(app.post("/api/editor/ack", {{"content", text}}).json()["ack_code"], "AA");
}

TEST(EditorApi, BuildFromDefaultsAndFromTemplates) {
  EditorApp app;
  // The keys of fields are MSH field numbers, so 3 sets the sending application. Lower-case oru
  // and r01 come back as ORU^R01. The 11 segments are MSH, PID, NK1, PV1, ORC, OBR, four OBX and
  // NTE.
  auto built =
      app.post("/api/editor/build",
               {{"message_type", "oru"}, {"trigger_event", "r01"}, {"fields", {{"3", "MYAPP"}}}});
  ASSERT_EQ(built.status, 200) << built.body;
  // Parsing normalises the text, so equal values mean that the builder already writes the normal
  // form.
  EXPECT_EQ(built.json()["parsed"]["raw"], built.json()["raw"]);
  EXPECT_EQ(built.json()["parsed"]["metadata"]["message_type"], "ORU^R01");
  EXPECT_EQ(built.json()["parsed"]["metadata"]["sending_app"], "MYAPP");
  EXPECT_EQ(built.json()["parsed"]["stats"]["segmentCount"], 11);

  // A seeded template's text opens in the editor like any message.
  const OrderedJson templates = app.request("GET", "/api/templates").json();
  // Index 1 relies on the order of the seeded templates: the second one must be the ORU^R01
  // message of version 2.3.
  const auto parsed = app.post("/api/editor/parse", {{"content", templates[1]["content"]}});
  ASSERT_EQ(parsed.status, 200);
  EXPECT_EQ(parsed.json()["metadata"]["message_type"], "ORU^R01");
  EXPECT_EQ(parsed.json()["version"], "2.3");
}

TEST(EditorApi, BuildWithACustomProfileWritesItsBaseVersion) {
  EditorApp app;
  // The catalog cache is not tied to one EditorApp, so it is emptied three times: here to drop
  // what earlier tests loaded, after the override so that the build cannot use definitions cached
  // before it, and at the end so that later tests do not meet this profile.
  hl7::clear_catalog_cache();
  const OrderedJson profile =
      hl7::create_profile("Clinic feed", "2.3", "", std::nullopt, app.dir().path());
  const std::string id = profile["id"].get<std::string>();
  // Stored in the app's own folder, where the routes look for profiles. PID-2 is made required,
  // which must show up in the answer at fields[1].
  hl7::upsert_field_override(id, "PID-2", {{"name", "Clinic number"}, {"required", true}},
                             app.dir().path());
  hl7::clear_catalog_cache();
  // Only the version is sent, so type and event take their defaults and the body is the ADT^A01
  // one, with PID third after MSH and EVN.
  const auto built = app.post("/api/editor/build", {{"version", id}});
  ASSERT_EQ(built.status, 200) << built.body;
  const auto header = platform::split(lines(built.json()["raw"])[0], '|');
  // The profile id is not an HL7 version, so MSH-12 gets the base version 2.3. The parsed answer
  // names the id instead, because that is the set of definitions it was read with.
  EXPECT_EQ(header.at(11), "2.3");
  const OrderedJson parsed = built.json()["parsed"];
  EXPECT_EQ(parsed["version"], id);
  // The profile's overlay applies to the answer.
  EXPECT_EQ(parsed["segments"][2]["name"], "PID");
  EXPECT_EQ(parsed["segments"][2]["fields"][1]["required"], true);
  hl7::clear_catalog_cache();
}

TEST(EditorApi, SaveStoresEveryCallAndLoadReadsItBack) {
  EditorApp app;
  // Normalisation would drop this LF, so finding it again in message_raw proves that the text is
  // stored as it came.
  const std::string content = adt_a01() + "\n";
  const auto first = app.post("/api/editor/save", {{"content", content}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["message_type"], "ADT^A01");
  EXPECT_EQ(first.json()["control_id"], "A01001");
  // The same text with the same control id becomes a new row with its own id; duplicates are not
  // merged, and the count below is therefore 2.
  const auto second = app.post("/api/editor/save", {{"content", content}});
  EXPECT_NE(first.json()["message_id"], second.json()["message_id"]);

  const auto loaded = app.request(
      "GET", "/api/editor/messages/" + std::to_string(first.json()["message_id"].get<int64_t>()));
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const OrderedJson record = loaded.json();
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"id", "message_raw", "message_type", "trigger_event",
                                      "hl7_version", "control_id", "sending_app",
                                      "sending_facility", "receiving_app", "receiving_facility",
                                      "patient_id", "patient_name", "direction", "created_at"}));
  EXPECT_EQ(record["message_raw"], content);  // as sent, not normalised
  EXPECT_EQ(record["direction"], "EDITOR");
  EXPECT_EQ(record["hl7_version"], "2.5.1");
  EXPECT_EQ(record["trigger_event"], "A01");

  // Opens the app's database file directly to see what the answers do not show: the source column,
  // and that saving and loading leave no message entry in the audit log.
  auto conn = platform::get_connection(app.config().text("DATABASE_PATH"));
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS n FROM messages")->at("n"), 2);
  EXPECT_EQ(conn.query_one("SELECT source FROM messages LIMIT 1")->at("source"), "editor");
  EXPECT_EQ(
      conn.query_one("SELECT COUNT(*) AS n FROM audit_log WHERE action LIKE '%MESSAGE%'")->at("n"),
      0);
}

TEST(EditorApi, ReportsAPdfCarriedInObx5) {
  EditorApp app;
  // The PDF marker line has 9 bytes and the filler 120, which gives the 129 expected in sizeBytes.
  // That is the decoded size; the Base64 text itself has 172 characters.
  const std::string pdf = platform::base64_encode("%PDF-1.5\n" + std::string(120, 'z'));
  const std::string content = adt_a01() + "\rOBX|1|ED|REPORT^Discharge||^AP^PDF^Base64^" + pdf;
  const OrderedJson result = app.post("/api/editor/parse", {{"content", content}}).json();
  ASSERT_EQ(result["embeddedDocuments"].size(), 1u);
  const OrderedJson& doc = result["embeddedDocuments"][0];
  // The bracket holds the segment's place in the message, 5 after the four of adt_a01, although
  // this is the first OBX. Edit paths count differently: there OBX[2] means the second OBX. The
  // final 5 is the component that carries the data.
  EXPECT_EQ(doc["path"], "OBX[5]-5.5");
  EXPECT_EQ(doc["segmentIndex"], 5);
  EXPECT_EQ(doc["observationId"], "REPORT^Discharge");
  EXPECT_EQ(doc["valueType"], "ED");
  EXPECT_EQ(doc["sizeBytes"], 129);
}

TEST(EditorApi, DefinitionRoutes) {
  EditorApp app;
  // This route takes the segment name in lower case, unlike the edit paths, where pid-5 is
  // refused.
  auto field = app.request("GET", "/api/editor/definition/field/pid/3");
  ASSERT_EQ(field.status, 200) << field.body;
  EXPECT_EQ(field.json()["name"], "Patient Identifier List");
  auto segment = app.request("GET", "/api/editor/definition/segment/ZZZ");
  ASSERT_EQ(segment.status, 200);
  EXPECT_EQ(segment.json()["description"], "Unknown segment");
  // A field that is not a number is answered as not found, not as a bad request.
  EXPECT_EQ(app.request("GET", "/api/editor/definition/field/PID/x").status, 404);
  // A query of blanks is valid and finds nothing. Leaving q out altogether is an error, as the
  // table of error answers shows.
  EXPECT_TRUE(app.request("GET", "/api/editor/definition/search?q=%20%20").json().empty());
  EXPECT_FALSE(
      app.request("GET", "/api/editor/definition/search?q=patient&version=2.3").json().empty());
}

TEST(EditorApi, FormsQueryStringsAndUploads) {
  EditorApp app;
  // The query string wins over a form field of the same name.
  const std::string query_message = "MSH|^~\\&|Q|||||||QRY1|P|2.5.1";
  auto answer = app.request(
      "POST", "/api/editor/parse?include_tree=off&content=" + http::url_encode(query_message),
      "content=" + http::url_encode(adt_a01()) + "&include_tree=1",
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["raw"], query_message);
  EXPECT_FALSE(answer.json().contains("tree"));
  answer = app.request("POST", "/api/editor/validate", "content=" + http::url_encode(adt_a01()),
                       {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(keys_of(answer.json()),
            (std::vector<std::string>{"is_valid", "error_count", "warning_count", "validation"}));

  const std::string boundary = "XyZboundary";
  // Sends path and value as text parts and the message as a file part, which takes the place of
  // content. The CR LF in front of a boundary belongs to the boundary, so it does not become part
  // of the file.
  const auto multipart = [&](const std::string& file) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nPID-8\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"value\"\r\n\r\nM\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.hl7\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--" + boundary + "--\r\n";
  };
  const std::map<std::string, std::string> form_type = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  answer = app.request("POST", "/api/editor/field", multipart(adt_a01()), form_type);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(lines(answer.json()["raw"])[2], "PID|1||MRN12345^^^MAIN^MR||DOE^JANE^Q||19800101|M");

  // A text field as large as the body allows is read whole.
  const std::string large = adt_a01() + "\rNTE|1||" + std::string(300 * 1024, 'n');
  const std::string large_form = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" +
                                 large + "\r\n--" + boundary + "--\r\n";
  answer = app.request("POST", "/api/editor/validate", large_form, form_type);
  EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 200);

  // An uploaded file is bytes, read as received bytes are: Latin-1 without a named set ...
  std::string latin1 = adt_a01();
  // The byte DC is a U with two dots in Latin-1, but followed by L it is not valid UTF-8. It
  // cannot pass unconverted: the answer must hold the same letter as a UTF-8 character.
  latin1.replace(latin1.find("DOE"), 3, "M\xDCLLER");
  answer = app.request("POST", "/api/editor/field", multipart(latin1), form_type);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(lines(answer.json()["raw"])[2],
            "PID|1||MRN12345^^^MAIN^MR||M\u00DCLLER^JANE^Q||19800101|M");
  // A multipart content field is bytes too, on every route that reads one.
  const auto content_form = [&](const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" +
           content + "\r\n--" + boundary + "--\r\n";
  };
  std::string named = latin1;
  // Inserts in front of the first CR, at the end of MSH. Six separators lead from a header that
  // ends at MSH-12 to MSH-18, the field that names the character set.
  named.replace(named.find('\r'), 0, "||||||8859/1");
  answer = app.request("POST", "/api/editor/parse", content_form(named), form_type);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(lines(answer.json()["raw"])[2],
            "PID|1||MRN12345^^^MAIN^MR||M\u00DCLLER^JANE^Q||19800101|F");
  // ... read from its header on when a byte order mark comes first ...
  answer = app.request("POST", "/api/editor/field", multipart("\xEF\xBB\xBF" + latin1), form_type);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(lines(answer.json()["raw"])[0].substr(0, 4), "MSH|");
  EXPECT_EQ(lines(answer.json()["raw"])[2],
            "PID|1||MRN12345^^^MAIN^MR||M\u00DCLLER^JANE^Q||19800101|M");
  // ... and refused, naming the set, when its bytes are not the set its header names.
  answer = app.request("POST", "/api/editor/field",
                       multipart("MSH|^~\\&|A|B|C|D|T||ADT^A01|1|P|2.5||||||UNICODE UTF-8\r"
                                 "PID|1||7||\xff\xfe"),
                       form_type);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json()["error"], "Bad request");
  EXPECT_NE(answer.json()["message"].get<std::string>().find("UNICODE UTF-8"), std::string::npos)
      << answer.body;
}

TEST(EditorApi, AMessageInIso2022AlternateSetsIsSavedAsItsCharactersAndWrittenBackAsItsBytes) {
  EditorApp app;
  // MSH-18 has an empty first repetition, which means the default set, and ISO IR87 as the second,
  // the Japanese alternate. MSH-20 names ISO 2022 as the scheme for switching between them.
  const std::string text =
      "MSH|^~\\&|HIS123|SEND|GW|RCV|20111220224447||ADT^A08^ADT_A01|JP1|P|2.5||||||~ISO IR87||"
      "ISO 2022-1994\rPID|0001||9999013^^^^PI||\u60a3\u8005^\u592a\u90ce^^^^^L^I||19480405|M";
  // ISO-2022-JP marks each change of set with an escape sequence, so the uploaded bytes differ
  // from the text and must be decoded before the names can be read.
  const std::string bytes = tavrin::testing::converted_bytes(text, "ISO-2022-JP");
  const std::string boundary = "JpBoundary";
  const std::string form =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.hl7\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      bytes + "\r\n--" + boundary + "--\r\n";
  const auto saved = app.request("POST", "/api/editor/save", form,
                                 {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto loaded = app.request(
      "GET", "/api/editor/messages/" + std::to_string(saved.json()["message_id"].get<int64_t>()));
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.json()["patient_name"], "\u60a3\u8005, \u592a\u90ce");
  const std::string raw = loaded.json()["message_raw"];
  EXPECT_EQ(raw, text);
  // The encoder is given nothing but the stored text, so it has to learn the sets from the header
  // kept there. Equal bytes show that neither direction loses anything.
  EXPECT_EQ(hl7::encoded_for_sending(raw), bytes);
}

TEST(EditorApi, ErrorAnswersHaveTheirShapes) {
  EditorApp app;
  // Already quoted and escaped, so it can be pasted into the JSON bodies below. The CRs of the
  // message may not stand unescaped in a JSON string.
  const std::string adt = platform::to_json_text(OrderedJson(adt_a01()));
  struct Case {
    const char* method;
    const char* path;
    std::string body;  // JSON unless it starts with "form:"
    int status;
    OrderedJson expected;
  };
  // Two shapes occur: error alone, as for missing input or an unknown message, and a general error
  // with a message beside it, as for a path or a body that cannot be read.
  const auto plain = [](const char* message) { return OrderedJson({{"error", message}}); };
  const auto group = [](const char* error, std::string message) {
    return OrderedJson({{"error", error}, {"message", message}});
  };
  // An empty object and null count as a request without content, while an array or broken JSON is
  // refused as a body. Message id 0 is a 400, but an id without a row is a 404. With several
  // updates, the answer names the path that failed, here the second.
  const std::vector<Case> cases = {
      {"POST", "/api/editor/parse", R"({"content": ""})", 400, plain("No HL7 content supplied.")},
      {"POST", "/api/editor/validate", "{}", 400, plain("No HL7 content supplied.")},
      {"POST", "/api/editor/save", "null", 400, plain("No HL7 content supplied.")},
      {"POST", "/api/editor/ack", R"({"code": "AA"})", 400, plain("No HL7 content supplied.")},
      {"POST", "/api/editor/field", R"({"content": )" + adt + "}", 400,
       plain("Field path is required (e.g., MSH-3)")},
      {"POST", "/api/editor/field", R"({"content": )" + adt + R"(, "path": "PID[*]-5.1"})", 400,
       group("Bad request",
             "Invalid HL7 path: PID[*]-5.1. Expected format: SEG, SEG-Field, "
             "SEG-Field.Component, or SEG[occ]-Field.Component")},
      {"POST", "/api/editor/fields", R"({"content": )" + adt + R"(, "updates": []})", 400,
       plain("No field updates provided.")},
      {"POST", "/api/editor/fields",
       R"({"content": )" + adt + R"(, "updates": [{"path": "PID-5"}, {"path": "pid-5"}]})", 400,
       group("Bad request",
             "Invalid HL7 path: pid-5. Expected format: SEG, SEG-Field, SEG-Field.Component, "
             "or SEG[occ]-Field.Component")},
      {"POST", "/api/editor/segment", R"({"content": )" + adt + "}", 400,
       plain("Segment content is required.")},
      {"DELETE", "/api/editor/segment", R"({"content": )" + adt + "}", 400,
       plain("Segment name is required.")},
      {"DELETE", "/api/editor/segment",
       R"({"content": )" + adt + R"(, "segment": "PID", "occurrence": "first"})", 400,
       group("Bad request", "Segment occurrence must be a whole number.")},
      {"GET", "/api/editor/definition/search", "", 400, plain("Search query is required.")},
      {"GET", "/api/editor/messages/0", "", 400, plain("message_id is required.")},
      {"GET", "/api/editor/messages/424242", "", 404, plain("Message not found.")},
      {"POST", "/api/editor/parse", "{not json", 400,
       group("Bad request", "The request body is not valid JSON.")},
      {"POST", "/api/editor/parse", R"(["MSH|"])", 400,
       group("Bad request", "The request body must be a JSON object.")},
  };
  for (const auto& c : cases) {
    const auto answer =
        app.request(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(answer.json(), c.expected) << c.method << " " << c.path << " " << answer.body;
  }

  // A failure inside a route is the group's 500, without the failure's own text.
  // (The settings file cannot be replaced while a folder stands in its place.)
  std::filesystem::create_directories(app.dir() / "connection_settings.json" / "x");
  const auto failed = app.post("/api/editor/connection-settings", {{"stop_all_on_close", true}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["error"], "Internal server error");
  EXPECT_EQ(failed.json()["message"],
            "The server encountered an internal error and was unable to complete your request.");
}

TEST(EditorApi, GateAndGuards) {
  {
    EditorApp app;
    // Sends requests without the token header. The field route is given a message and a path, and
    // the text of its 400 shows that the gate refused it, not the route's own checks.
    app.send_csrf(false);
    // Public routes pass the gate without the CSRF header; the others need it.
    EXPECT_EQ(app.post("/api/editor/parse", {{"content", adt_a01()}}).status, 200);
    EXPECT_EQ(app.post("/api/editor/build", OrderedJson::object()).status, 200);
    const auto refused = app.post("/api/editor/field", {{"content", adt_a01()}, {"path", "PID-5"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(
        refused.json(),
        OrderedJson({{"error", "CSRF token missing or invalid. Refresh the page and try again."}}));
    EXPECT_EQ(app.request("GET", "/api/editor/health").json(),
              OrderedJson::parse(R"({"status": "ok", "service": "editor_api"})"));
  }
  {
    // This app keeps the token header, so the refusals below come from sign-in. Parse needs no
    // token but does need a user here, while health answers without one.
    EditorApp app(platform::Json{{"AUTH_REQUIRED", true}});
    const OrderedJson unauthenticated = {{"error", "Authentication required."}};
    auto answer = app.post("/api/editor/parse", {{"content", adt_a01()}});
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.json(), unauthenticated);
    answer = app.post("/api/editor/save", {{"content", adt_a01()}});
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.json(), unauthenticated);
    EXPECT_EQ(app.request("GET", "/api/editor/health").status, 200);
    // A viewer is known but lacks the right, hence 403 and not 401. Signing in as the operator
    // then takes the viewer's place, and saving is allowed.
    app.sign_in_as(app.add_user("viewer1", "viewer"));
    EXPECT_EQ(app.post("/api/editor/parse", {{"content", adt_a01()}}).status, 403);
    app.sign_in_as(app.add_user("op1", "operator"));
    EXPECT_EQ(app.post("/api/editor/save", {{"content", adt_a01()}}).status, 200);
  }
}

}  // namespace
}  // namespace tavrin::editor
