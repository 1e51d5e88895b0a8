// Messages whose parse answers are pinned byte for byte, and the requests of the editor's and the
// parse routes whose answers are kept as golden files (see golden.h). A corpus ADT^A01 and ORU^R01,
// and edge cases of escaping, non-ASCII text, bad UTF-8, repetitions, empty fields and lines, other
// delimiters, a message without a header and an embedded PDF.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/definitions/catalog.h"
#include "platform/http/http_message.h"
#include "platform/text.h"
#include "support/route_harness.h"

namespace tavrin::testing {

// The answers were pinned with the built-in definitions alone: a check of them runs without the
// definitions catalog file, which is read again afterwards.
struct PinnedDefinitions {
  // The choice of catalog is kept outside this object, so the guard must stay alive until the
  // answers to be compared have come back, not just while the requests are put together.
  PinnedDefinitions() { hl7::use_spec_catalog_file(""); }
  // Turns to the default catalog path, not to whatever was in use before the guard. With two
  // guards nested, the end of the inner one would bring the catalog back while the outer one still
  // stands.
  ~PinnedDefinitions() { hl7::use_spec_catalog_file(hl7::default_spec_catalog_path()); }
  // A copy would run the destructor a second time, and the first of the two to go would end the
  // state the other still stands for.
  PinnedDefinitions(const PinnedDefinitions&) = delete;
  PinnedDefinitions& operator=(const PinnedDefinitions&) = delete;
};

// One input, which several requests may share. corpus_adt serves six rows of pinned_answers(), so
// a change to its text touches the answers kept in six golden files.
struct PinnedMessage {
  // Must be unique in the list, since pinned_message returns the first entry that matches.
  std::string_view name;
  // The raw bytes of the message, which need not be valid UTF-8; send_pinned tests that and
  // chooses the kind of request by it.
  std::string text;
};

inline const std::vector<PinnedMessage>& pinned_messages() {
  // Built on the first call and kept until the program ends, so references into it stay valid.
  // Mind where the literals are split: in "escapes" the break after \x01 ends the hex escape,
  // which would otherwise take in the c of "ctl" and become the single byte 0x1c. In
  // "other_delimiters" the header itself declares # between fields and $ between components.
  // "repetitions" repeats whole segments too, which gives the delete request an occurrence to
  // pick.
  static const std::vector<PinnedMessage> messages = {
      {"corpus_adt",
       "MSH|^~\\&|ADTApp|MainHospital|RecvApp|RecvFac|20240119073356||ADT^A01^ADT_A01|MSG0000000"
       "0|P|2.5.1\rEVN|A01|20241226015016\rPID|1||288143^^^MRN^MR~339423^^^SSA^SS||DOE^JOHN^Q^JR"
       "^^MD~DOE^JOHNNY^^^^^A||19961206|M||2106-3^White^HL70005|1081 MAIN ST^APT 98^ANYTOWN^NY^9"
       "2914^USA^H||(555)220-6017^PRN^PH~^NET^Internet^john.doe0@example.com|||M|CHR|ACCT0000000"
       "|500-54-5018\rNK1|1|DOE^JANE^^^^|SPO^Spouse^HL70063||(555)411-8481\rPV1|1|I|4E^182^B^Mai"
       "nHospital||||5266^SMITH^ROBERT^^^DR|1945^JONES^ALICE^^^DR||MED||||ADM|A0||8073^WHITE^BOB"
       "^^^DR|IN||||||||||||||||||||||||||20241228013214\rAL1|1|DA|70618^Penicillin^RXNORM|SV|Hi"
       "ves\\T\\Rash\rDG1|1|I10|E11.9^Type 2 diabetes mellitus without complications^I10|Diabete"
       "s|20241020074036|A\rIN1|1|BCBS|INS001|Blue Cross|||||GRP5155"},
      {"corpus_oru",
       "MSH|^~\\&|LabSys|MainLab|EHR|MainHospital|20240508143824||ORU^R01^ORU_R01|LAB00000000|P|"
       "2.5.1|||AL|NE\rPID|1||481490^^^MRN^MR||ROE^RICHARD^A||19590901|M\rORC|RE|ORD000000|FIL00"
       "0000||CM\rOBR|1|ORD000000|FIL000000|24323-8^Comprehensive metabolic panel^LN|||202408231"
       "41128|||||||20240623061317||8665^SMITH^ROBERT|||||||||F\rOBX|1|NM|2345-7^Glucose^LN||17."
       "9|mg/dL^mg/dL^UCUM|70-99|L|||F|||20240408112220\rOBX|2|NM|2160-0^Creatinine^LN||95.0|mg/"
       "dL^mg/dL^UCUM|0.7-1.3||||F|||20240501012618\rOBX|3|NM|2951-2^Sodium^LN||26.1|mmol/L^mmol"
       "/L^UCUM|135-145|H|||F|||20240817052909\rOBX|4|NM|2823-3^Potassium^LN||82.3|mmol/L^mmol/L"
       "^UCUM|3.5-5.1|H|||F|||20240205100818\rOBX|5|NM|2075-0^Chloride^LN||73.1|mmol/L^mmol/L^UC"
       "UM|98-107|H|||F|||20240827150955\rOBX|6|NM|2028-9^CO2^LN||91.7|mmol/L^mmol/L^UCUM|22-29|"
       "N|||F|||20240926154010\rOBX|7|NM|3094-0^BUN^LN||95.6|mg/dL^mg/dL^UCUM|7-20|L|||F|||20240"
       "606234823\rOBX|8|NM|17861-6^Calcium^LN||4.6|mg/dL^mg/dL^UCUM|8.6-10.3|L|||F|||2024041107"
       "2855\rOBX|9|NM|2885-2^Protein^LN||31.5|g/dL^g/dL^UCUM|6.0-8.3||||F|||20241128233941\rOBX"
       "|10|NM|1751-7^Albumin^LN||34.1|g/dL^g/dL^UCUM|3.5-5.0|N|||F|||20240322044128\rOBX|11|NM|"
       "1975-2^Bilirubin^LN||23.2|mg/dL^mg/dL^UCUM|0.1-1.2|L|||F|||20240418102531\rOBX|12|NM|676"
       "8-6^ALP^LN||134.0|U/L^U/L^UCUM|44-147|H|||F|||20240815064546\rOBX|13|NM|1742-6^ALT^LN||1"
       "38.9|U/L^U/L^UCUM|7-56|N|||F|||20240620185936\rOBX|14|NM|1920-8^AST^LN||113.0|U/L^U/L^UC"
       "UM|10-40|H|||F|||20241103031703\rNTE|1|L|Specimen slightly hemolyzed\\.br\\Results verif"
       "ied by \\H\\lab\\N\\ staff"},
      {"escapes",
       "MSH|^~\\&|APP|FAC|||20240101||ADT^A08|E1|P|2.5.1\rPID|1||\"quoted\"^back\\slash\\E\\||NA"
       "ME\\T\\X^Y\\S\\Z\rNTE|1||tab\there\x01"
       "ctl\x1f end/slash"},
      {"non_ascii",
       "MSH|^~\\&|APP|FAC|||20240101||ADT^A01|U1|P|2.5.1\rPID|1||7||M\xc3\xbcller^Zo\xc3\xab^Jos"
       "\xc3\xa9||19800101|F\rNTE|1||\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 \xe2"
       "\x80\xa8 \x7f"},
      {"bad_utf8",
       "MSH|^~\\&|APP|FAC|||20240101||ADT^A01|B1|P|2.5.1\rPID|1||7||M\xfcller^\xc3^\xc0\xaf||"
       "\x80\xed\xa0\x80\rNTE|1||end\xff"},
      {"repetitions",
       "MSH|^~\\&|APP|FAC|||20240101||ORU^R01|R1|P|2.5.1\rPID|1||1^^^A^MR~2^^^B^SS~~||DOE^J&K^^~"
       "ROE||\rOBX|1|ST|A^B||v1~v2|u\rOBX|2|ST|A^B||w&x&y^z\rPID|2||9||LATER\rOBX|3"},
      {"empty_fields",
       "\r\nMSH|^~\\&\r\n\r\nPID|||||\r\nZZ|\r\nAB\r\n  \r\nEVN\r\npid|1||\r\n\r\n"},
      {"other_delimiters", "MSH#$~\\&#APP#FAC#####ADT$A08$ADT_A01#C1#P#2.4\rPID#1##7$$$MR~8#"},
      {"no_header", "PID|1||7\rOBX|1|ST|X||v"},
      {"embedded_pdf",
       "MSH|^~\\&|LAB|FAC|||20240101||ORU^R01|C1|P|2.5.1\rPID|1||7\rOBX|1|ED|PDF^Report||^applic"
       "ation^pdf^Base64^JVBERi0xLjQKeHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh"
       "4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHgKJSVFT0Y=||||||F"},
  };
  return messages;
}

// One request and, through golden_file, the file that holds its answer. Name and path together
// form the file name, so no two rows may share both; the method and the fields play no part in it.
struct PinnedAnswer {
  // Differs from the message's name when the fields change the answer: corpus_adt_no_tree sends
  // the text of corpus_adt to the same route, and under the plain name it would land on the same
  // file.
  std::string_view name;
  std::string_view method;
  // Must start with "/api/", which golden_file cuts off by length alone.
  std::string_view path;
  std::string_view message;  // a name of pinned_messages()
  // Further fields of the request body, as JSON; the message goes in "content". A message that
  // is not UTF-8 cannot travel in JSON, so its request is a URL-encoded form instead.
  std::string_view fields;
};

inline const std::vector<PinnedAnswer>& pinned_answers() {
  static const std::vector<PinnedAnswer> answers = {
      {"corpus_adt", "POST", "/api/editor/parse", "corpus_adt", R"({})"},
      {"corpus_adt", "POST", "/api/parse", "corpus_adt", R"({})"},
      {"corpus_oru", "POST", "/api/editor/parse", "corpus_oru", R"({})"},
      {"corpus_oru", "POST", "/api/parse", "corpus_oru", R"({})"},
      {"escapes", "POST", "/api/editor/parse", "escapes", R"({})"},
      {"escapes", "POST", "/api/parse", "escapes", R"({})"},
      {"non_ascii", "POST", "/api/editor/parse", "non_ascii", R"({})"},
      {"non_ascii", "POST", "/api/parse", "non_ascii", R"({})"},
      {"bad_utf8", "POST", "/api/editor/parse", "bad_utf8", R"({})"},
      {"bad_utf8", "POST", "/api/parse", "bad_utf8", R"({})"},
      {"repetitions", "POST", "/api/editor/parse", "repetitions", R"({})"},
      {"repetitions", "POST", "/api/parse", "repetitions", R"({})"},
      {"empty_fields", "POST", "/api/editor/parse", "empty_fields", R"({})"},
      {"empty_fields", "POST", "/api/parse", "empty_fields", R"({})"},
      {"other_delimiters", "POST", "/api/editor/parse", "other_delimiters", R"({})"},
      {"other_delimiters", "POST", "/api/parse", "other_delimiters", R"({})"},
      {"no_header", "POST", "/api/editor/parse", "no_header", R"({})"},
      {"no_header", "POST", "/api/parse", "no_header", R"({})"},
      {"embedded_pdf", "POST", "/api/editor/parse", "embedded_pdf", R"({})"},
      {"embedded_pdf", "POST", "/api/parse", "embedded_pdf", R"({})"},
      {"corpus_adt_no_tree", "POST", "/api/editor/parse", "corpus_adt",
       R"({"include_tree": false})"},
      {"corpus_adt_v23", "POST", "/api/editor/parse", "corpus_adt", R"({"version": "2.3"})"},
      {"corpus_adt_v23", "POST", "/api/parse", "corpus_adt", R"({"version": "2.3"})"},
      {"corpus_adt_field", "POST", "/api/editor/field", "corpus_adt",
       R"({"path": "PID-5.2", "value": "Zo\u00eb \"Q\""})"},
      {"repetitions_delete", "DELETE", "/api/editor/segment", "repetitions",
       R"({"segment": "OBX", "occurrence": 2})"},
  };
  return answers;
}

// Finds a text by its exact name. An unknown name gives an empty text and no error, so a new row's
// message must be spelled as in pinned_messages().
inline const std::string& pinned_message(std::string_view name) {
  for (const auto& message : pinned_messages()) {
    if (message.name == name) return message.text;
  }
  // Static because the function returns a reference, which must outlive the call.
  static const std::string none;
  return none;
}

// Sends the pinned request: JSON when the message is UTF-8, else a URL-encoded form.
inline HttpResult send_pinned(RouteHarness& app, const PinnedAnswer& pinned) {
  const std::string& message = pinned_message(pinned.message);
  // Has to be a JSON object, as both branches walk its keys; {} adds nothing to the request.
  platform::OrderedJson fields = platform::OrderedJson::parse(pinned.fields);
  if (platform::is_valid_utf8(message)) {
    platform::OrderedJson body = platform::OrderedJson::object();
    body["content"] = message;
    // Assigned after the content, so a field that is itself named "content" would replace the
    // message.
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
    return app.json(std::string(pinned.method), std::string(pinned.path), body);
  }
  std::string form = "content=" + http::url_encode(message);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // Strings go into the form bare and other values as their JSON text: "2.3" becomes version=2.3
    // and false becomes include_tree=false. Writing a string as JSON would send its quotes along.
    const std::string value =
        it->is_string() ? it->get<std::string>() : platform::to_json_text(it.value());
    form += "&" + http::url_encode(it.key()) + "=" + http::url_encode(value);
  }
  return app.request(std::string(pinned.method), std::string(pinned.path), form,
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// The answer's golden file: parse/<name>.<route>.json, the route being the path after "/api/"
// with "_" for "/", e.g. parse/corpus_adt.editor_parse.json.
inline std::string golden_file(const PinnedAnswer& pinned) {
  // Drops the first five characters unchecked, so "/api/editor/parse" leaves "editor/parse". A
  // path shorter than that makes substr throw std::out_of_range.
  std::string route(pinned.path.substr(std::string_view("/api/").size()));
  // A slash left in the route would turn part of the file name into a folder, as in
  // parse/corpus_adt.editor/parse.json.
  std::replace(route.begin(), route.end(), '/', '_');
  // Relative to the golden folder, which is the form golden_path and matches_golden take.
  return "parse/" + std::string(pinned.name) + "." + route + ".json";
}

}  // namespace tavrin::testing
