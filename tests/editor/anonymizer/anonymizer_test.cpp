/*
 * Checks the anonymizer from its small parts up to whole HL7 messages. The first tests pin the
 * field table of each mode, the replacement tokens, the search seeds taken from a field value, and
 * the single scan that swaps seeds for tokens. The later ones run anonymize() on complete messages
 * and compare the rewritten text with the list of changes reported beside it. Tokens are partly
 * random, so expectations either match a token's shape or read it from one field of the output and
 * look for it elsewhere. The tests share no state: each builds its own message, seeds and result.
 */
#include "editor/anonymizer/anonymizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "editor/anonymizer/embedded_pdf_redaction.h"
#include "editor/errors.h"
#include "hl7/codec/field_path.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace tavrin::editor {
namespace {

using Seeds = std::vector<std::string>;

std::string adt(std::string_view extra = "") {
  return "MSH|^~\\&|SENDINGAPP|HOSP|EMR|CLINIC|20260313090000||ADT^A01|A01001|P|2.5.1\r"
         "EVN|A01|20260313090000\r"
         "PID|1||999^^^HOSP^MR||DOE^JOHN^Q||19800101|M\r"
         "NTE|1||Patient Doe (id 999) seen on 19991231 by doe family; NG SENDINGAPP" +
         std::string(extra);
}

std::vector<std::string> lines(const std::string& raw) { return platform::split(raw, '\r'); }

// The test reads tokens with a pattern of its own; the product code never uses std::regex.
bool matches(const std::string& text, const std::string& pattern) {
  // regex_match needs the whole text to fit, so a token with 13 hex digits, or with anything
  // before or after it, fails a 12-digit pattern.
  return std::regex_match(text, std::regex(pattern));
}

// Returns a pointer into result.changes, so the result must outlive its use. The first row with
// the path wins; FULL-CONTEXT rows all share one path, so tests that need each of them loop over
// the changes instead.
const OrderedJson* change_for(const AnonymizeResult& result, const std::string& path) {
  for (const OrderedJson& change : result.changes) {
    if (change["path"] == path) return &change;
  }
  return nullptr;
}

TEST(AnonymizerModes, TablesDescriptionsAndCounts) {
  EXPECT_EQ(AnonymizerService::modes(), (std::vector<std::string>{"basic", "advanced", "full"}));
  struct Case {
    std::string mode;
    int64_t count;
    std::string description_start;
  };
  // Mode names are matched by exact case: "FULL" is unknown here. An unknown mode is not an error
  // for the description; it gives back the name as asked, a count of 0 and a text that says so.
  for (const Case& c : std::vector<Case>{{"basic", 32, "Redacts patient name"},
                                         {"advanced", 68, "Redacts all basic fields"},
                                         {"full", 81, "Redacts all advanced fields"},
                                         {"FULL", 0, "Unknown mode"},
                                         {"", 0, "Unknown mode"}}) {
    const OrderedJson d = AnonymizerService::mode_description(c.mode);
    EXPECT_EQ(d["mode"], c.mode);
    EXPECT_EQ(d["field_count"], c.count) << c.mode;
    EXPECT_TRUE(
        platform::starts_with_icase(d["description"].get<std::string>(), c.description_start))
        << c.mode;
  }
  // Order decides which field's token a seed carries: list A first in every mode.
  EXPECT_EQ(PHI_FIELDS("basic")[30].path, "PV1-7");
  EXPECT_EQ(PHI_FIELDS("basic")[31].path, "GT1-3");
  EXPECT_EQ(PHI_FIELDS("advanced")[30].path, "PV1-7");
  // With 68 advanced fields, index 67 is the last of them and index 68 in "full" is the first one
  // past that count. Inserting a field in the middle of a table shifts these positions and fails
  // here even if the counts above are updated.
  EXPECT_EQ(PHI_FIELDS("advanced")[67].path, "IN1-53");
  EXPECT_EQ(PHI_FIELDS("full")[68].path, "DG1-3");
  EXPECT_EQ(PHI_FIELDS("full")[69].path, "DG1-4");
  EXPECT_EQ(PHI_FIELDS("full")[80].label, "Allergy Severity");
}

TEST(AnonymizerTokens, FormatPerStrategyAndFreshEveryTime) {
  struct Case {
    std::string strategy;
    std::string pattern;
  };
  // An unknown strategy falls back to the generic token. Dates and addresses get fixed text
  // without a random part, so two different dates become indistinguishable, while names and ids
  // stay distinguishable by their hex digits.
  for (const Case& c : std::vector<Case>{{"redact", "REDACTED-[0-9A-F]{12}"},
                                         {"redact_name", "REDACTED-NAME-[0-9A-F]{12}"},
                                         {"redact_id", "ID-[0-9A-F]{12}"},
                                         {"redact_date", "REDACTED-DATE"},
                                         {"redact_address", "REDACTED-ADDR"},
                                         {"something_else", "REDACTED-[0-9A-F]{12}"}}) {
    EXPECT_TRUE(matches(replacement_token(c.strategy), c.pattern)) << c.strategy;
  }
  // Two calls must differ, so keeping one token for a repeated value is the job of the caller, not
  // of this function. With 12 hex digits there are 2^48 values, so a chance collision does not
  // matter.
  EXPECT_NE(replacement_token("redact_id"), replacement_token("redact_id"));
}

TEST(AnonymizerSeeds, CandidatesPerStrategy) {
  struct Case {
    std::string value;
    std::string strategy;
    Seeds seeds;
  };
  // The whole value comes first, then its parts. Name parts run from longest to shortest, with
  // ties in field order: 1234^SMITH^ANNA~LEE^BO^X gives SMITH (5), 1234 and ANNA (4), LEE (3), BO
  // (2), and the single X is dropped. Length alone does not decide, since DR in the fifth
  // component gives no seed although BO does. Blanks around a value do not count towards its
  // length, so " 12 " is as short as "12" and gives nothing.
  const std::vector<Case> cases = {
      {"DOE^JOHN^Q", "redact_name", {"DOE^JOHN^Q", "JOHN", "DOE"}},
      {"999^^^HOSP^MR", "redact_id", {"999^^^HOSP^MR", "999"}},
      {"MRN12345^^^MAIN^MR", "redact_id", {"MRN12345^^^MAIN^MR", "MRN12345"}},
      {"AB", "redact_id", {}},
      {" 12 ", "redact_id", {}},
      {"A-12^^^X", "redact_id", {"A-12^^^X", "A-12"}},  // not alphanumeric: no short seed
      {"MARRIED", "redact", {"MARRIED"}},
      {"M", "redact", {}},
      {"SMITH^ANNA^^^DR", "redact", {"SMITH^ANNA^^^DR"}},  // generic: only the whole value
      {"19800101", "redact_date", {"19800101"}},
      {"123 MAIN ST^^SPRINGFIELD^IL^62701",
       "redact_address",
       {"123 MAIN ST^^SPRINGFIELD^IL^62701", "123 MAIN ST", "SPRINGFIELD", "62701"}},
      {"O'BRIEN^MARY-JO^^^DR", "redact_name", {"O'BRIEN^MARY-JO^^^DR", "O'BRIEN", "MARY-JO"}},
      {"1234^SMITH^ANNA~LEE^BO^X",
       "redact_name",
       {"1234^SMITH^ANNA~LEE^BO^X", "SMITH", "1234", "ANNA", "LEE", "BO"}},
      {"  ", "redact_name", {}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors checks the order of the seeds too, not just which ones are present.
    EXPECT_EQ(seed_candidates(c.value, c.strategy), c.seeds) << c.value << " / " << c.strategy;
  }
}

TEST(AnonymizerSeeds, FirstFieldKeepsItsSeed) {
  ContextSeeds seeds;
  // The second add must leave both the token and the strategy of the first alone. Full-context
  // replacement relies on this: free text gets the token of the field that registered the seed
  // first.
  seeds.add("DOE", "T1", "redact_name");
  seeds.add("DOE", "T2", "redact");
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds.find("DOE")->replacement, "T1");
  EXPECT_EQ(seeds.find("DOE")->strategy, "redact_name");
}

// One row of the scan table: the seeds in the order they are added, the input text, the text
// expected back, and the hits expected per seed.
struct ScanCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> seeds;  // seed, token
  std::string text;
  std::string expected;
  std::vector<std::pair<std::string, int64_t>> counts;  // folded seed, occurrences (longest first)
};

// A seed edge that is a letter or digit must not touch another letter or digit in the text. So 999
// is left alone in 19991231 (a 1 follows) and in x999 (an x precedes), but is replaced in "id
// 999,". An edge that is punctuation has no such condition, which is why -42- is found inside
// X-42-Y. Where two seeds fit at one position the longer is taken: DOE^JOHN becomes <2>, not
// <1>^JOHN.
TEST(AnonymizerSeedMatching, OneAnchoredCaseInsensitiveScan) {
  const std::vector<ScanCase> cases = {
      {"short word only as a word",
       {{"NG", "<T>"}},
       "SENDINGAPP NG ng.",
       "SENDINGAPP <T> <T>.",
       {{"NG", 2}}},
      {"digits not inside a longer number",
       {{"999", "<I>"}},
       "id 999, born 19991231, x999",
       "id <I>, born 19991231, x999",
       {{"999", 1}}},
      {"any case", {{"DOE", "<N>"}}, "Doe doe DOE dOE", "<N> <N> <N> <N>", {{"DOE", 4}}},
      {"longest seed wins at a position",
       {{"DOE", "<1>"}, {"DOE^JOHN", "<2>"}},
       "DOE^JOHN and DOE",
       "<2> and <1>",
       {{"DOE^JOHN", 1}, {"DOE", 1}}},
      {"a token is never scanned again",
       {{"SMITH", "JONES-1"}, {"JONES", "<J>"}},
       "SMITH JONES",
       "JONES-1 <J>",
       {{"SMITH", 1}, {"JONES", 1}}},
      {"seeds equal under folding share the first token",
       {{"Müller", "<A>"}, {"MÜLLER", "<B>"}},
       "MÜLLER müller Müller",
       "<A> <A> <A>",
       {{"Müller", 3}}},
      {"non-ASCII letters are word characters",
       {{"ÜBER", "<U>"}},
       "XÜBER über",
       "XÜBER <U>",
       {{"ÜBER", 1}}},
      {"an apostrophe name ends at a letter",
       {{"O'BRIEN", "<O>"}},
       "O'BRIENS o'brien",
       "O'BRIENS <O>",
       {{"O'BRIEN", 1}}},
      {"punctuation sides carry no anchor", {{"-42-", "<P>"}}, "X-42-Y", "X<P>Y", {{"-42-", 1}}},
      {"pattern characters are literal",
       {{"A.B*C", "<L>"}, {"(1)", "<R>"}},
       "AxBBC A.B*C (1) 1",
       "AxBBC <L> <R> 1",
       {{"A.B*C", 1}, {"(1)", 1}}},
      {"delimiters inside a seed",
       {{"999^^^HOSP^MR", "<W>"}},
       "PID|999^^^HOSP^MR|",
       "PID|<W>|",
       {{"999^^^HOSP^MR", 1}}},
      {"no match", {{"ZZZZ", "<Z>"}}, "nothing here", "nothing here", {}},
  };
  for (const ScanCase& c : cases) {
    // Seeds are built afresh for each row; leftovers from an earlier row would replace words that
    // a later row expects to keep.
    ContextSeeds seeds;
    for (const auto& [seed, token] : c.seeds) seeds.add(seed, token, "redact");
    const SeedScan scan = apply_seeds(c.text, seeds);
    EXPECT_EQ(scan.text, c.expected) << c.name;
    // Seeds without a hit must not be listed at all, as the "no match" row expects an empty list,
    // and the order of the listed ones is compared as well.
    std::vector<std::pair<std::string, int64_t>> counts;
    int64_t total = 0;
    for (const SeedOccurrences& s : scan.matched) {
      counts.emplace_back(s.seed, s.occurrences);
      total += s.occurrences;
    }
    EXPECT_EQ(counts, c.counts) << c.name;
    EXPECT_EQ(scan.total, total) << c.name;
  }
}

TEST(AnonymizerSeedMatching, ManySeedsInOneScan) {
  ContextSeeds seeds;
  std::string text;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // The closing X keeps one seed from being the start of another: SEED1X is no prefix of
    // SEED12X, so each word has exactly one possible seed.
    const std::string seed = "SEED" + std::to_string(i) + "X";
    seeds.add(seed, "<" + std::to_string(i) + ">", "redact");
    text += seed + " ";
    expected += "<" + std::to_string(i) + "> ";
  }
  // The text is scanned doubled, so each of the 300 seeds has to be found twice, giving the 600
  // below.
  const SeedScan scan = apply_seeds(text + text, seeds);
  EXPECT_EQ(scan.text, expected + expected);
  EXPECT_EQ(scan.total, 600);
}

TEST(AnonymizerFieldPass, BasicModeReplacesWholeFieldsOfEverySegment) {
  const std::string content =
      adt("\rPID|2||555^^^HOSP^MR||ROE^RICHARD||19700101|F"
          "\rPV1|1|I|ER||||1234^SMITH^ANNA");
  const AnonymizeResult result = AnonymizerService().anonymize(content);
  const std::vector<std::string> out = lines(result.raw);
  ASSERT_EQ(out.size(), 6u);
  // After a split on the field separator, index 0 is the segment name, so for segments other than
  // MSH the index equals the HL7 field number: pid[5] is PID-5.
  const std::vector<std::string> pid = platform::split(out[2], '|');
  EXPECT_TRUE(matches(pid[3], "ID-[0-9A-F]{12}")) << pid[3];
  EXPECT_TRUE(matches(pid[5], "REDACTED-NAME-[0-9A-F]{12}")) << pid[5];
  EXPECT_EQ(pid[7], "REDACTED-DATE");
  EXPECT_TRUE(matches(pid[8], "REDACTED-[0-9A-F]{12}"));
  // The second PID is replaced as well, with tokens of its own; the free text is untouched
  // without the full-context pass.
  const std::vector<std::string> second = platform::split(out[4], '|');
  // Stops the test before second[8] is read if the segment has lost fields.
  ASSERT_EQ(second.size(), 9u);
  EXPECT_EQ(second[1], "2");
  EXPECT_TRUE(matches(second[3], "ID-[0-9A-F]{12}")) << second[3];
  EXPECT_NE(second[3], pid[3]);
  EXPECT_TRUE(matches(second[5], "REDACTED-NAME-[0-9A-F]{12}")) << second[5];
  EXPECT_NE(second[5], pid[5]);
  EXPECT_EQ(second[7], "REDACTED-DATE");
  EXPECT_TRUE(matches(second[8], "REDACTED-[0-9A-F]{12}"));
  EXPECT_EQ(out[3], lines(content)[3]);
  EXPECT_TRUE(platform::split(out[5], '|')[7].starts_with("REDACTED-NAME-"));

  EXPECT_EQ(result.mode, "basic");
  // Four fields (3, 5, 7 and 8) in each of two PID segments, plus PV1-7, make 9.
  EXPECT_EQ(result.fields_redacted, 9);
  EXPECT_EQ(result.context_redactions, 0);
  EXPECT_FALSE(result.full_context);
  ASSERT_EQ(result.changes.size(), 9u);
  // Table order; a later segment of a name carries its occurrence in brackets.
  const std::vector<std::string> order = {"PID-3",    "PID[2]-3", "PID-5",    "PID[2]-5", "PID-7",
                                          "PID[2]-7", "PID-8",    "PID[2]-8", "PV1-7"};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(result.changes[i]["path"], order[i]);
  // Row 3 is PID[2]-5 in the order above. Its replacement has to be the very token found in the
  // second PID, which ties the report to the rewritten text.
  EXPECT_EQ(result.changes[3]["redacted"], "ROE^RICHARD");
  EXPECT_EQ(result.changes[3]["replacement"], second[5]);
  EXPECT_EQ(result.changes[3]["label"], "Patient Name");
  const OrderedJson& name = result.changes[2];
  EXPECT_EQ(name["strategy"], "redact_name");
  EXPECT_EQ(name["label"], "Patient Name");
  EXPECT_EQ(name["redacted"], "DOE^JOHN^Q");
  EXPECT_EQ(name["replacement"], pid[5]);

  const OrderedJson json = result.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The keys are compared as a sequence, so this fixes their order in the JSON as well as their
  // names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"raw", "mode", "fields_redacted", "context_redactions",
                                      "embedded_document_redactions", "full_context", "changes"}));
}

TEST(AnonymizerFieldPass, RepeatedValuesKeepOneTokenPerField) {
  // The same patient in the first and third PID reads the same tokens in both; the second
  // patient gets tokens of its own.
  const std::string content =
      "MSH|^~\\&|A|B|C|D|20260101||ADT^A17|1|P|2.5\r"
      "PID|1||111||DOE^JOHN\rPID|2||222||ROE^ANN\rPID|3||111||DOE^JOHN";
  const AnonymizeResult result = AnonymizerService().anonymize(content, "basic", true);
  const std::vector<std::string> out = lines(result.raw);
  ASSERT_EQ(out.size(), 4u);
  // The lambda returns a copy of the string. That matters because the vector made by split is gone
  // when the call ends, and a reference into it would dangle.
  const auto field = [&](size_t line, size_t index) {
    return platform::split(out[line], '|')[index];
  };
  EXPECT_EQ(field(1, 3), field(3, 3));
  EXPECT_EQ(field(1, 5), field(3, 5));
  EXPECT_NE(field(1, 5), field(2, 5));
  EXPECT_NE(field(1, 3), field(2, 3));
  // Each field is replaced whole: its value, and each of its components, differ from the
  // original. (The replacements are drawn at random, so a test of the whole text for "ANN" or
  // "222" would fail whenever a drawn name or number happens to hold it.)
  const std::vector<std::pair<size_t, std::pair<std::string, std::string>>> originals = {
      {1, {"111", "DOE^JOHN"}}, {2, {"222", "ROE^ANN"}}, {3, {"111", "DOE^JOHN"}}};
  for (const auto& [line, values] : originals) {
    SCOPED_TRACE(line);
    EXPECT_NE(field(line, 3), values.first);
    const std::vector<std::string> name = platform::split(field(line, 5), '^');
    for (const std::string& part : platform::split(values.second, '^')) {
      EXPECT_EQ(std::find(name.begin(), name.end(), part), name.end()) << part;
    }
  }
  // Two fields in each of three PID segments. Reusing a token still counts as a redaction, and
  // although the full-context pass is on, no seed is left outside the replaced fields for it to
  // find.
  EXPECT_EQ(result.fields_redacted, 6);
  EXPECT_EQ(result.context_redactions, 0);
  ASSERT_NE(change_for(result, "PID[3]-5"), nullptr);
  EXPECT_EQ((*change_for(result, "PID[3]-5"))["replacement"], field(1, 5));
}

TEST(AnonymizerFieldPass, OneSegmentOfEachNameKeepsItsAnswer) {
  // The paths of a message with one segment of each name carry no occurrence.
  const AnonymizeResult result =
      AnonymizerService().anonymize(adt("\rNK1|1|ROE^ANN|SPO"), "basic", true);
  std::vector<std::string> paths;
  for (const OrderedJson& change : result.changes) paths.push_back(change["path"]);
  // The context pass adds one row per seed, not per hit: the NTE text holds 999 once and DOE
  // twice, which makes two rows. ROE and ANN occur nowhere else, so they add none.
  EXPECT_EQ(paths, (std::vector<std::string>{"PID-3", "PID-5", "PID-7", "PID-8", "NK1-2", "NK1-3",
                                             "FULL-CONTEXT", "FULL-CONTEXT"}));
}

TEST(AnonymizerFieldPass, FullContextReplacesSeedsElsewhereWithTheFirstFieldsToken) {
  const std::string content = adt("\rNK1|1|DOE^JOHN^Q|SPO\rNK1|2|DOE^JOHN^Q|BRO");
  // The field pass replaces both NK1 names whole before the context result is counted, so the only
  // hits left are those in the NTE text.
  const AnonymizeResult result = AnonymizerService().anonymize(content, "basic", true);
  const std::vector<std::string> out = lines(result.raw);
  const std::string id_token = platform::split(out[2], '|')[3];
  const std::string name_token = platform::split(out[2], '|')[5];
  const std::string nk_token = platform::split(out[4], '|')[2];
  EXPECT_NE(name_token, nk_token);  // same value, two fields, two tokens
  EXPECT_TRUE(nk_token.starts_with("REDACTED-NAME-"));
  // Three things must survive in this line: the date 19991231, although it contains the id's
  // digits, the word SENDINGAPP, and the text between the hits. "Doe" and "doe" both become the
  // token of PID-5, not that of NK1-2, because PID-5 comes first.
  EXPECT_EQ(out[3], "NTE|1||Patient " + name_token + " (id " + id_token + ") seen on 19991231 by " +
                        name_token + " family; NG SENDINGAPP");
  // The second NK1 is reached by the field pass, and its same name reads the same token.
  const std::vector<std::string> second = platform::split(out[5], '|');
  EXPECT_EQ(second[2], nk_token);
  EXPECT_TRUE(second[3].starts_with("REDACTED-"));

  EXPECT_TRUE(result.full_context);
  int64_t total = 0;
  std::vector<std::string> seeds_listed;
  for (const OrderedJson& change : result.changes) {
    if (change["path"] != "FULL-CONTEXT") continue;
    seeds_listed.push_back(change["redacted"]);
    total += change["occurrences"].get<int64_t>();
    EXPECT_EQ(change["label"], "Full-context match");
    // The row shows the seed as the field spelled it, DOE, although the text has it as "Doe" and
    // "doe"; the two spellings are counted together.
    if (change["redacted"] == "DOE") {
      EXPECT_EQ(change["replacement"], name_token);
      EXPECT_EQ(change["strategy"], "redact_name");
      EXPECT_EQ(change["occurrences"], 2);
    }
  }
  ASSERT_NE(change_for(result, "NK1[2]-2"), nullptr);
  EXPECT_EQ((*change_for(result, "NK1[2]-2"))["replacement"], nk_token);
  // Longest first; seeds of one length in the order their fields came.
  EXPECT_EQ(seeds_listed, (Seeds{"999", "DOE"}));
  EXPECT_EQ(total, result.context_redactions);
  // Two hits for DOE and one for 999. The sum over the rows must agree with this total.
  EXPECT_EQ(result.context_redactions, 3);
}

TEST(AnonymizerFieldPass, BlankAbsentAndLongValues) {
  const std::string address = "1234 LONG AVENUE NORTH^^METROPOLIS";
  const std::string content =
      "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5\r"
      "PID|1||||SMITH^ANNA|||   |||" +
      address;
  const AnonymizeResult result = AnonymizerService().anonymize(content);
  // Only PID-5 and PID-11 hold a value; PID-8 is three blanks, and those blanks must come through
  // unchanged.
  ASSERT_EQ(result.fields_redacted, 2);
  EXPECT_EQ(result.changes[0]["path"], "PID-5");
  const OrderedJson* addr = change_for(result, "PID-11");
  ASSERT_NE(addr, nullptr);
  // The change list shows at most the first 20 characters followed by three dots; "1234 LONG
  // AVENUE NOR" is exactly 20. The message itself loses the whole address, not just the part
  // shown.
  EXPECT_EQ((*addr)["redacted"], "1234 LONG AVENUE NOR...");
  EXPECT_EQ((*addr)["replacement"], "REDACTED-ADDR");
  EXPECT_EQ(change_for(result, "PID-8"), nullptr);  // blanks are not a value
  EXPECT_EQ(platform::split(lines(result.raw)[1], '|')[8], "   ");
  // The cut counts characters, not bytes: the 24 letters are two bytes each in UTF-8, and 20 whole
  // letters remain. Cutting at 20 bytes would leave only ten.
  EXPECT_EQ(change_preview("äöüäöüäöüäöüäöüäöüäöüäöü"), "äöüäöüäöüäöüäöüäöüäö...");
}

// DG1-3 is the diagnosis code, DG1-4 its description and DG1-5 its date: all three go, the coding
// method in DG1-2 and the diagnosis type stay.
TEST(AnonymizerFieldPass, FullModeRedactsTheDiagnosisCodeDescriptionAndDate) {
  struct Case {
    std::string dg1;
    std::string code;  // DG1-3 as sent
    int redacted;
  };
  // The first row has a code and a description, hence 2. The second has the description only as a
  // component of DG1-3, with DG1-4 and DG1-5 empty, hence 1: empty fields are not counted.
  for (const Case& c :
       std::vector<Case>{{"DG1|1|I10|E11.9|Type 2 diabetes", "E11.9", 2},
                         {"DG1|1|I10|E11.9^Type 2 diabetes mellitus^I10|||A", "E11.9^Type 2", 1}}) {
    const AnonymizeResult result = AnonymizerService().anonymize(
        "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5\r" + c.dg1, "full");
    EXPECT_EQ(result.fields_redacted, c.redacted) << c.dg1;
    const OrderedJson* code = change_for(result, "DG1-3");
    ASSERT_NE(code, nullptr) << c.dg1;
    EXPECT_EQ((*code)["label"], "Diagnosis Code");
    // Only the first five characters, E11.9, are compared, because the second value is longer than
    // the preview and is reported cut off. rfind with position 0 tests for a prefix.
    EXPECT_EQ((*code)["redacted"].get<std::string>().rfind(c.code.substr(0, 5), 0), 0u);
    const std::vector<std::string> dg1 = platform::split(lines(result.raw)[1], '|');
    EXPECT_EQ(dg1[2], "I10");
    EXPECT_EQ(dg1[3].rfind("REDACTED-", 0), 0u) << dg1[3];
    EXPECT_EQ(result.raw.find("E11.9"), std::string::npos) << result.raw;
    // Covers both places the wording can stand: DG1-4 in the first row and the second component of
    // DG1-3 in the second row, which goes because the field is replaced whole.
    EXPECT_EQ(result.raw.find("diabetes"), std::string::npos) << result.raw;
  }

  const std::string content =
      "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5\r"
      "DG1|1|I10|C22.0^Liver cell carcinoma^I10|MAL NEO LIVER, PRIMARY|20240301|A";
  const AnonymizeResult result = AnonymizerService().anonymize(content, "full");
  ASSERT_EQ(result.fields_redacted, 3);
  ASSERT_NE(change_for(result, "DG1-3"), nullptr);
  const OrderedJson* description = change_for(result, "DG1-4");
  ASSERT_NE(description, nullptr);
  EXPECT_EQ((*description)["label"], "Diagnosis Description");
  EXPECT_EQ((*description)["redacted"], "MAL NEO LIVER, PRIMA...");
  const OrderedJson* date = change_for(result, "DG1-5");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ((*date)["redacted"], "20240301");
  const std::vector<std::string> dg1 = platform::split(lines(result.raw)[1], '|');
  EXPECT_EQ(dg1[2], "I10");
  EXPECT_EQ(dg1[3].rfind("REDACTED-", 0), 0u) << dg1[3];
  EXPECT_EQ(result.raw.find("C22.0"), std::string::npos) << result.raw;
  EXPECT_EQ(dg1[4].rfind("REDACTED-", 0), 0u) << dg1[4];
  // Checks only that the sent date is gone, leaving the form of its replacement open.
  EXPECT_NE(dg1[5], "20240301");
  EXPECT_EQ(dg1[6], "A");
}

TEST(AnonymizerFieldPass, FullModeRedactsTheProcedureByItsOwnFields) {
  // PR1-2 is the coding method, so the code, description, date and functional type follow it.
  const std::string content =
      "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5\r"
      "PR1|1|C4|47562^Laparoscopic cholecystectomy^C4|LAP CHOLECYSTECTOMY|20240301093000|A";
  const AnonymizeResult result = AnonymizerService().anonymize(content, "full");
  // PR1-3 to PR1-6 are replaced, while C4 in PR1-2 stays. The C4 inside PR1-3 goes with the rest
  // of that field.
  ASSERT_EQ(result.fields_redacted, 4);
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"PR1-3", "Procedure Code"},
      {"PR1-4", "Procedure Description"},
      {"PR1-5", "Procedure Date"},
      {"PR1-6", "Procedure Functional Type"}};
  for (const auto& [field, label] : labels) {
    const OrderedJson* change = change_for(result, field);
    ASSERT_NE(change, nullptr) << field;
    EXPECT_EQ((*change)["label"], label) << field;
  }
  const std::vector<std::string> pr1 = platform::split(lines(result.raw)[1], '|');
  EXPECT_EQ(pr1[2], "C4");
  EXPECT_EQ(pr1[3].rfind("REDACTED-", 0), 0u) << pr1[3];
  EXPECT_EQ(result.raw.find("47562"), std::string::npos) << result.raw;
  EXPECT_EQ(pr1[4].find("CHOLECYSTECTOMY"), std::string::npos) << pr1[4];
  EXPECT_NE(pr1[5], "20240301093000");
}

TEST(AnonymizerFieldPass, NothingToReplaceLeavesTheTextAsGiven) {
  for (const std::string& content :
       {std::string("MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5\nEVN|A01\n\nNTE|1||DOE"),
        std::string("this is not a message"), std::string("PID")}) {
    // The strictest settings are used on purpose: the widest table and the context pass. The DOE
    // in the NTE text still stays, since no replaced field supplies it as a seed.
    const AnonymizeResult result = AnonymizerService().anonymize(content, "full", true);
    // The output must equal the input exactly, so the \n line ends and the empty line may not be
    // normalised on the way through.
    EXPECT_EQ(result.raw, content);
    EXPECT_EQ(result.fields_redacted, 0);
    EXPECT_TRUE(result.changes.empty());
  }
}

TEST(AnonymizerFieldPass, OtherDelimitersAreDetected) {
  // MSH declares # between fields and * between components. A reader fixed on | would find no
  // PID-5 here and replace nothing.
  const std::string content = "MSH#*~\\&#A#B#C#D#20260101##ADT*A01#1#P#2.5\rPID#1####DOE*JOHN";
  const AnonymizeResult result = AnonymizerService().anonymize(content, "basic", true);
  ASSERT_EQ(result.fields_redacted, 1);
  EXPECT_TRUE(platform::split(lines(result.raw)[1], '#')[5].starts_with("REDACTED-NAME-"));
}

TEST(AnonymizerFieldPass, FullModeLeavesAnEmbeddedPdfForTheDocumentPass) {
  // The two blanks before %PDF are encoded too, so detection has to accept a payload whose decoded
  // bytes do not start with the signature right away.
  const std::string pdf = platform::base64_encode(
      "  %PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  ASSERT_GE(pdf.size(), kPdfPayloadMinLength);
  EXPECT_TRUE(value_contains_pdf_payload("^application^pdf^Base64^" + pdf));
  EXPECT_FALSE(value_contains_pdf_payload(platform::base64_encode(std::string(80, 'x'))));
  // The first 40 characters still decode to a text with the %PDF header, yet are rejected: a
  // signature in a short fragment is not enough.
  EXPECT_FALSE(value_contains_pdf_payload(pdf.substr(0, 40)));

  const std::string base = "MSH|^~\\&|A|B|C|D|20260101||ORU^R01|1|P|2.5\rPID|1||||DOE^JOHN\r";
  const AnonymizeResult with_pdf = AnonymizerService().anonymize(
      base + "OBX|1|ED|PDF^Report||^application^pdf^Base64^" + pdf, "full");
  EXPECT_EQ(platform::split(lines(with_pdf.raw)[2], '|')[5], "^application^pdf^Base64^" + pdf);
  EXPECT_EQ(change_for(with_pdf, "OBX-5"), nullptr);
  // OBX-3 is still replaced, so the exception holds for the one field with the PDF, not for its
  // whole segment.
  EXPECT_NE(change_for(with_pdf, "OBX-3"), nullptr);
  EXPECT_EQ(with_pdf.embedded_document_redactions, 0);

  const AnonymizeResult plain =
      AnonymizerService().anonymize(base + "OBX|1|TX|NOTE||Patient feels fine", "full");
  EXPECT_TRUE(platform::split(lines(plain.raw)[2], '|')[5].starts_with("REDACTED-"));
  ASSERT_NE(change_for(plain, "OBX-5"), nullptr);
  // Outside "full" OBX-5 is not a table field at all.
  EXPECT_EQ(
      change_for(AnonymizerService().anonymize(base + "OBX|1|TX|NOTE||x", "advanced"), "OBX-5"),
      nullptr);
}

TEST(AnonymizerFieldPass, OnlyTheThreeModesExactly) {
  // Unlike mode_description, which answers for an unknown name, anonymize() throws. Wrong case is
  // refused rather than corrected, and the empty string does not select a default.
  for (const std::string mode : {"FULL", "", "Basic", "none"}) {
    try {
      AnonymizerService().anonymize(adt(), mode);
      // Reached only when nothing was thrown, which would otherwise let the test pass without
      // checking the message.
      ADD_FAILURE() << mode;
    } catch (const EditorInvalidInput& error) {
      EXPECT_EQ(std::string(error.what()),
                "Invalid mode '" + mode + "'. Must be one of: basic, advanced, full.");
    }
  }
}

}  // namespace
}  // namespace tavrin::editor
