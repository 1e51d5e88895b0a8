/*
 * Checks the expression evaluator and the template renderer built on it from the outside, mostly
 * by comparing the text form of a result or the exact wording of an error. A shared name table
 * gives expressions two HL7 messages, maps, lists and the standard functions, and a helper wraps
 * it in an evaluator with a long time limit. Tables of cases run through that evaluator, one for
 * values and one for failures, and a common checker sorts failures into timeout, complexity and
 * general errors. Further tests step just up to and just past each limit, replace limits through
 * options, and try small inputs that would build huge results. The last tests cover placeholders
 * in templates and attribute access on nested data.
 */
#include "engine/expression/expression_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavrin::engine {
namespace {

// PID-1 holds the text 0 here so that exists('PID-1') can show that a zero still counts as a
// present field. Segments end in a carriage return, as HL7 v2 requires.
const char* kCurrent =
    "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ADT^A01|MSG1|P|2.5\r"
    "PID|0||12345^^^MRN||DOE^JOHN\r";
// The patient differs from the one in kCurrent, so field('PID-5.1') giving DOE or ROE tells which
// message was read.
const char* kOriginal =
    "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ADT^A01|MSG1|P|2.5\r"
    "PID|1||999^^^MRN||ROE^JANE\r";

// Starts from the standard functions and adds data under further names, so functions and values
// share one table. Each call builds a fresh table, and no test can disturb another through it.
NameTable channel_names() {
  NameTable names = default_functions(
      field_getter_over_texts({{"current", kCurrent}, {"original", kOriginal}}),
      [](const std::string& scope, const std::string& key, const Value& fallback) -> Value {
        // One key in one scope is known and every other lookup hands back the fallback. That is
        // how map_get('channel', 'missing') shows its own default, an empty text, while default=7
        // gives 7.
        if (scope == "global" && key == "facility") return Value("HOSP");
        return fallback;
      });
  // An AttrDict allows summary.count as well as summary['count']. A missing key differs between
  // the two forms: summary.missing gives none, summary['missing'] is an error.
  names["summary"] = AttrDict::from({{"message_type", Value("ADT^A01")}, {"count", Value(3)}});
  // The "__secret" key really exists, so the refusal of data.__secret comes from the name's
  // leading underscores and not from a failed lookup. The nested items show that maps inside JSON
  // lists can be read with a dot too.
  names["data"] = value_from_json(platform::OrderedJson::parse(
      R"({"items": [{"name": "first"}, {"name": "second"}], "__secret": 1, "flag": false})"));
  // A plain map, the counterpart to summary: plain['k'] style lookups and plain.get('k') work on
  // it, but plain.k gives none.
  names["plain"] = Value::map({{Value("k"), Value(1)}});
  // upper(latin1) must give CAF followed by the same byte, so changing case has to pass an invalid
  // byte through instead of failing or replacing it.
  names["latin1"] = Value(std::string("caf\xe9"));  // not UTF-8
  // The value 1 lets the limit tests check sums by counting: 50 names joined by "+" must give 50.
  names["a"] = Value(1);
  names["b"] = Value(2);
  return names;
}

// Tests not about the time limit give an evaluation a minute: a busy machine may hold a process
// for seconds.
SafeExpressionEvaluator evaluator(EvaluatorOptions options = {}) {
  // Zero stands for "not set", so a test that passes only other options still gets the minute. A
  // test that needs a short limit has to build its evaluator directly, as the time limit test
  // does.
  if (options.timeout_seconds == 0) options.timeout_seconds = 60;
  return SafeExpressionEvaluator(channel_names(), options);
}

// Marks none with its own text, so that a none result (summary.missing) cannot be mistaken for an
// empty text (str(None)). Each call builds a new evaluator, which keeps the cases independent.
std::string value_text(const std::string& expression) {
  const Value value = evaluator().evaluate(expression);
  return value.is_none() ? "<none>" : text_form(value);
}

// Puts the separator between pieces only, so count pieces carry count - 1 separators: join("a", "
// + ", 3) gives "a + a + a". The limit tests depend on this when they count operators. A count of
// zero gives an empty text.
std::string join(const std::string& piece, const std::string& separator, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + piece;
  return out;
}

TEST(ExpressionValues, EvaluatesTheLanguage) {
  // Some expected values rest on rules that are easy to get wrong. A remainder takes the sign of
  // the divisor: 7 = (-3) * (-3) - 2, so 7 % -3 is -2, and -7 % 3 is 2. Division gives a float
  // even when exact, hence 2.0 for 4 / 2. The format %05.1f turns 2.25 into 002.2, because 2.25 is
  // an exact tie that rounds to the even digit and is then padded to five places.
  const std::pair<const char*, const char*> cases[] = {
      // arithmetic, precedence and the text form of numbers
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"-2 + +3", "1"},
      {"7 % -3", "-2"},
      {"-7 % 3", "2"},
      {"7.5 % 2", "1.5"},
      {"4 / 2", "2.0"},
      {"1 / 4", "0.25"},
      {"True + 1", "2"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {"123456.0", "123456.0"},
      {"0x1F + 0o7 + 0b1 + 1_000", "1039"},
      // texts, lists and fixed lists
      {"'ab' + \"cd\"", "abcd"},
      {"'ab' * 3", "ababab"},
      {"'ab' * -1", ""},
      {"[1] + [2, 'x']", "[1, 2, 'x']"},
      {"(1,) + (2,)", "(1, 2)"},
      {"(1,)", "(1,)"},
      {"{'a': 1, 'a': 2}", "{'a': 2}"},
      {"'tab\\there\\x41\\u00e9'", "tab\there\x41\xc3\xa9"},
      {"'%s-%05.1f|%-3d|%x' % ('a', 2.25, 7, 255)", "a-002.2|7  |ff"},
      {"'%(name)s!' % {'name': 'x'}", "x!"},
      {"'%d%%' % 5", "5%"},
      // comparisons and equality across kinds
      {"1 == 1.0", "True"},
      {"1 == '1'", "False"},
      {"True == 1", "True"},
      {"[1, 2] == [1, 2.0]", "True"},
      {"(1, 2) == [1, 2]", "False"},
      {"1 < 2 < 3", "True"},
      {"1 < 3 < 2", "False"},
      {"'abc' < 'abd'", "True"},
      {"[1, 2] < [1, 3]", "True"},
      {"'b' in 'abc'", "True"},
      {"2 in [1, 2]", "True"},
      {"2.0 in (1, 2)", "True"},
      {"'k' in plain", "True"},
      {"'z' not in plain", "True"},
      // boolean chains give an operand's value
      {"0 or '' or 'x'", "x"},
      {"1 and 0 and 2", "0"},
      {"1 and 'last'", "last"},
      {"not ''", "True"},
      {"not [0]", "False"},
      // methods
      {"'  a b  '.strip()", "a b"},
      {"'xxaxx'.lstrip('x')", "axx"},
      {"'a,b,,c'.split(',')", "['a', 'b', '', 'c']"},
      {"' a  b '.split()", "['a', 'b']"},
      {"'voil\xc3\xa0 x'.split()", "['voil\xc3\xa0', 'x']"},
      {"'a,b,c'.split(',', 1)", "['a', 'b,c']"},
      {"'abcb'.replace('b', 'X')", "aXcX"},
      {"'ab'.replace('', '-')", "-a-b-"},
      {"'h\xc3\xa9llo'.find('l')", "2"},
      {"'abc'.find('z')", "-1"},
      {"'ADT^A01'.startswith(('ORU', 'ADT'))", "True"},
      {"'abc'.upper().lower()", "abc"},
      {"[1, 2, 2].count(2)", "2"},
      {"(5, 6).index(6)", "1"},
      {"plain.get('k')", "1"},
      {"plain.get('z', 'd')", "d"},
      {"plain.items()", "[('k', 1)]"},
      {"summary.keys()", "['message_type', 'count']"},
      // access
      {"[1, 2, 3][-1]", "3"},
      {"'h\xc3\xa9llo'[1]", "\xc3\xa9"},
      {"summary.message_type", "ADT^A01"},
      {"summary['count'] + 1", "4"},
      {"data.items[1].name", "second"},
      {"data.items[0]['name']", "first"},
      {"data.flag", "False"},
      {"summary.missing", "<none>"},
      {"None.anything", "<none>"},
      {"plain.k", "<none>"},  // a plain map is not an AttrDict
      {"'abc'.zfill", "<none>"},
      // standard functions
      {"field('PID-5.1')", "DOE"},
      {"field(path='PID-5.1', message_name='original')", "ROE"},
      {"exists('PID-1')", "True"},  // the field holds the text 0
      {"exists('PID-30')", "False"},
      {"exists('ZZZ-1')", "False"},
      {"map_get('global', 'facility')", "HOSP"},
      {"map_get('channel', 'missing')", ""},
      {"map_get('channel', 'missing', default=7)", "7"},
      {"regex_match('^ADT\\\\^A0[1-4]$', summary.message_type)", "True"},
      {"regex_match('x', None)", "False"},
      {"regex_match('^$', 0)", "True"},
      {"contains('abc', '')", "True"},
      {"contains(None, 'a')", "False"},
      {"contains(123, 2)", "True"},
      {"upper(0)", ""},
      {"upper('abc')", "ABC"},
      {"upper('zo\xc3\xa9')", "ZO\xc3\x89"},
      {"'\xc3\x89'.lower()", "\xc3\xa9"},
      {"upper(latin1)", "CAF\xe9"},
      {"lower(None)", ""},
      {"str(None)", ""},
      {"str(2.0)", "2.0"},
      {"str(True)", "True"},
      {"int(' -42 ')", "-42"},
      {"int(-3.9)", "-3"},
      {"int(True)", "1"},
      {"float('1.5e3')", "1500.0"},
      {"float(2)", "2.0"},
      {"len('h\xc3\xa9llo')", "5"},
      {"len((1, 2))", "2"},
      {"len(summary)", "2"},
      {"len(now())", "14"},
      {"now('%Y') > '2000'", "True"},
      {"", "<none>"},
      {"   \t ", "<none>"},
  };
  for (const auto& [expression, expected] : cases) {
    // An error is caught for each case, so one failing expression is reported by name and the rest
    // of the table still runs.
    try {
      EXPECT_EQ(value_text(expression), expected) << expression;
    } catch (const ExpressionError& error) {
      ADD_FAILURE() << expression << " failed: " << error.what();
    }
  }
}

enum class Kind { Error, Complexity, Timeout };

// Passes only if evaluation throws the expected kind with the expected message. ExpressionError is
// caught last so that its handler cannot take a more specific error first. prefix_only has an
// effect in that last handler alone; timeout and complexity messages are compared in full.
void expect_failure(const SafeExpressionEvaluator& ev, const std::string& expression, Kind kind,
                    const std::string& message, bool prefix_only = false) {
  try {
    const Value v = ev.evaluate(expression);
    // Getting a value at all is the failure here. Both texts are cut to 80 characters because some
    // expressions run to thousands of characters and results may be far larger.
    ADD_FAILURE() << expression.substr(0, 80) << " gave " << text_form(v).substr(0, 80);
  } catch (const ExpressionTimeout& error) {
    EXPECT_EQ(kind, Kind::Timeout) << expression.substr(0, 80) << ": " << error.what();
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const ExpressionComplexityError& error) {
    EXPECT_EQ(kind, Kind::Complexity) << expression.substr(0, 80) << ": " << error.what();
    EXPECT_EQ(std::string(error.what()), message) << expression.substr(0, 80);
  } catch (const ExpressionError& error) {
    EXPECT_EQ(kind, Kind::Error) << expression.substr(0, 80) << ": " << error.what();
    const std::string what = error.what();
    // Used where the tail of the message is a detail the test does not fix, such as the parser's
    // or the regular expression library's own wording.
    if (prefix_only) {
      EXPECT_EQ(what.substr(0, message.size()), message)
          << expression.substr(0, 80) << ": " << what;
    } else {
      EXPECT_EQ(what, message) << expression.substr(0, 80);
    }
  }
}

TEST(ExpressionValues, FailuresCarryTheirKindAndMessage) {
  // Errors raised while evaluating carry this prefix; syntax errors, found before evaluation
  // starts, do not. A case that expects the bare syntax text therefore also checks at which stage
  // the expression was refused.
  const std::string e = "Expression evaluation error: ";
  // Each entry holds the expression, the message and whether only the start of the message counts.
  // The sum 9223372036854775807 + 1 begins at the largest signed 64-bit integer, so it checks that
  // overflow is reported and does not wrap to a negative number.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"nope + 1", e + "Unknown name: nope", false},
      {"1 +", "Invalid expression syntax: ", true},
      {"'open", "Invalid expression syntax: ", true},
      {"a b", "Invalid expression syntax: ", true},
      {"1 < 'a'", e + "cannot compare a number with text using '<'", false},
      // every operand of a boolean chain is evaluated, even after a false one
      {"False and int('x')", e + "cannot read 'x' as a whole number", false},
      {"summary['missing']", e + "Key not found: 'missing'", false},
      {"data.__secret", e + "Access to dunder attributes is not allowed: __secret", false},
      {"plain['__class__']", e + "Access to dunder attributes is not allowed: __class__", false},
      {"'abc'.zfill(5)", e + "Only whitelisted functions may be called.", false},
      {"summary()", e + "Only whitelisted functions may be called.", false},
      {"a if b else 0", e + "Unsupported expression: IfExp", false},
      {"lambda: 1", e + "Unsupported expression: Lambda", false},
      {"[x for x in [1]]", e + "Unsupported expression: ListComp", false},
      {"{1, 2}", e + "Unsupported expression: Set", false},
      {"f'{a}'", e + "Unsupported expression: JoinedStr", false},
      {"[1, 2][0:1]", e + "Unsupported expression: Slice", false},
      {"len(*[1])", e + "Unsupported expression: Starred", false},
      {"2 ** 3", e + "Unsupported binary operator", false},
      {"7 // 2", e + "Unsupported binary operator", false},
      {"~1", e + "Unsupported unary operator", false},
      {"a is None", e + "Unsupported comparison operator", false},
      {"1 / 0", e + "division by zero", false},
      {"1 % 0", e + "division by zero", false},
      {"'a' - 'b'", e + "cannot apply '-' to text and text", false},
      {"[1][3]", e + "index 3 is outside the list", false},
      {"len(5)", e + "a number has no length", false},
      {"float('1e')", e + "cannot read '1e' as a number", false},
      {"int([1])", e + "int() needs text or a number, not a list", false},
      {"field()", e + "field() missing required argument: 'path'", false},
      {"upper(1, 2)", e, true},
      {"field('not a path')",
       e + "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format.", false},
      {"regex_match('(', 'x')", e + "regex_match() failed: ", true},
      {"'%d' % 'x'", e + "%d format: a number is required, not text", false},
      {"'%s %s' % ('a',)", e + "not enough arguments for format string", false},
      {"9223372036854775807 + 1", e + "integer result out of range", false},
      {"{[1]: 2}", e + "a list cannot be a map key", false},
  };
  // One evaluator serves the whole table, so a failure that left something behind would show up in
  // the cases after it.
  const auto ev = evaluator();
  for (const auto& [expression, message, prefix_only] : cases) {
    expect_failure(ev, expression, Kind::Error, message, prefix_only);
  }
}

TEST(ExpressionLimits, BoundariesAreInclusive) {
  const auto ev = evaluator();
  // length: counted on the trimmed text
  const std::string at_limit = "'" + std::string(4998, 'x') + "'";
  // 4998 letters and two quotes make exactly 5000 characters. The four blanks around them would
  // bring the text to 5004 if it were not trimmed before counting.
  EXPECT_EQ(text_form(ev.evaluate("  " + at_limit + "  ")).size(), 4998u);
  expect_failure(ev, "'" + std::string(4999, 'x') + "'", Kind::Complexity,
                 "Expression exceeds maximum length of 5000 characters");
  // nodes: 50 names joined by "+" count 199
  EXPECT_EQ(text_form(ev.evaluate(join("a", " + ", 50))), "50");
  // One more name also brings one more operator, so the count goes from 199 to at least 201 and
  // never lands on 200 itself.
  expect_failure(ev, join("a", " + ", 51), Kind::Complexity,
                 "Expression exceeds maximum node count of 200");
  // depth: the literal under 50 signs sits at depth 50
  EXPECT_EQ(text_form(ev.evaluate(std::string(50, '-') + "1")), "1");
  // With 51 signs the literal sits at depth 51. The passing case above has an even number of
  // signs, which is why its result is 1 and not -1.
  expect_failure(ev, std::string(51, '-') + "1", Kind::Complexity,
                 "Expression exceeds maximum depth of 50");
  // boolean chains: one run is one chain, parentheses start another
  EXPECT_EQ(text_form(ev.evaluate(join("a", " and ", 50))), "1");
  // This limit counts operands, so 50 names pass and 51 fail.
  expect_failure(ev, join("a", " and ", 51), Kind::Complexity,
                 "Boolean operation chain exceeds maximum length of 50");
  // There are 51 names in all, but the chains hold 25 and 26 operands and the outer one holds two,
  // so none comes near 50.
  EXPECT_EQ(text_form(ev.evaluate("(" + join("a", " and ", 25) + ") and (" +
                                  join("a", " and ", 26) + ")")),
            "1");
  // comparison chains
  EXPECT_EQ(text_form(ev.evaluate(join("1", " <= ", 51))), "True");
  // Here operators are counted, not operands: 51 literals have 50 comparisons and pass, while 52
  // literals have 51.
  expect_failure(ev, join("1", " <= ", 52), Kind::Complexity,
                 "Comparison chain exceeds maximum length of 50");
  // access chains
  EXPECT_TRUE(ev.evaluate("summary" + join(".x", "", 25)).is_none());
  // The 25 hops that pass also rely on attribute access on none giving none again: summary.x is
  // none already, and each further .x keeps it so.
  expect_failure(ev, "summary" + join(".x", "", 26), Kind::Complexity,
                 "Attribute/subscript access chain exceeds maximum length of 25");
}

TEST(ExpressionLimits, OptionsReplaceTheDefaults) {
  // operation chain: 76 literals summed make a chain of 75 (and nest 75 deep)
  const auto wide = evaluator({.max_depth = 100, .max_nodes = 1000});
  // 76 literals have 75 operators, exactly the limit. Depth and node count are raised for this
  // evaluator because the default depth of 50 would otherwise stop the sum before its chain length
  // mattered.
  EXPECT_EQ(text_form(wide.evaluate(join("1", "+", 76))), "76");
  expect_failure(wide, join("1", "+", 77), Kind::Complexity,
                 "Expression operation chain exceeds maximum length of 75");
  // steps: ((1+2)+3)+4 takes ten, and the counters start afresh for every evaluation
  const auto ten_steps = evaluator({.max_eval_steps = 10});
  EXPECT_EQ(text_form(ten_steps.evaluate("1+2+3+4")), "10");
  EXPECT_THROW(ten_steps.evaluate("1+2+3+4+5"), ExpressionComplexityError);
  // Repeats the expression that needs all ten steps straight after one that ran out, so steps left
  // over from the failed evaluation would make it fail.
  EXPECT_EQ(text_form(ten_steps.evaluate("1+2+3+4")), "10");
  // The same expression with one step less fails, which fixes its cost at exactly ten.
  expect_failure(evaluator({.max_eval_steps = 9}), "1+2+3+4", Kind::Complexity,
                 "Expression exceeds maximum evaluation step count of 9");
  expect_failure(evaluator({.max_depth = 2}), "[[[1]]]", Kind::Complexity,
                 "Expression exceeds maximum depth of 2");
  // One attribute and one subscript make two hops, so both kinds of access add to the same count.
  expect_failure(evaluator({.max_access_hops = 1}), "data.items[0]", Kind::Complexity,
                 "Attribute/subscript access chain exceeds maximum length of 1");
  expect_failure(evaluator({.max_expression_length = 3}), "1234", Kind::Complexity,
                 "Expression exceeds maximum length of 3 characters");
  // a zero option keeps the default
  EXPECT_EQ(evaluator({.max_nodes = 0}).limits().max_nodes, SafeExpressionEvaluator::MAX_NODES);
}

TEST(ExpressionLimits, HostileExpressionsEndWithAnError) {
  const auto ev = evaluator();
  const std::string e = "Expression evaluation error: ";
  // The text has 4801 characters and stays under the length limit, so it reaches the parser, which
  // must refuse the nesting itself. The result is a syntax error, unlike the 51 signs above, which
  // parse and then exceed the depth limit.
  expect_failure(ev, std::string(2400, '(') + "1" + std::string(2400, ')'), Kind::Error,
                 "Invalid expression syntax: ", true);
  expect_failure(ev, std::string(4000, '-') + "1", Kind::Error,
                 "Invalid expression syntax: ", true);
  expect_failure(ev, std::string(2000, '[') + std::string(2000, ']'), Kind::Error,
                 "Invalid expression syntax: ", true);
  // A short expression asks for 200,000,000 bytes, well over the text limit of 16,777,216.
  expect_failure(ev, "'ab' * 100000000", Kind::Error, e + "Result exceeds maximum text size", true);
  // The first product, one million bytes, is allowed. The second would reach 10^12 bytes, so the
  // limit has to hold for intermediate results as well as for literals.
  expect_failure(ev, "('x' * 1000000) * 1000000", Kind::Error,
                 e + "Result exceeds maximum text size", true);
  expect_failure(ev, "[0] * 100001", Kind::Error, e + "Result exceeds maximum list size", true);
  // A hundred elements are few, but their texts add up to 100,000,000 bytes, so the size of a list
  // includes what its elements hold.
  expect_failure(ev, "['x' * 1000000] * 100", Kind::Error, e + "Result exceeds maximum size", true);
  // Each list stays within bounds with 9,000,000 bytes; only the joined list, with 18,000,000,
  // does not.
  expect_failure(ev, "[['x' * 9000000]] + [['y' * 9000000]]", Kind::Error,
                 e + "Result exceeds maximum size", true);
  // A million bytes spread over 1000 elements is still accepted, so the size check does not refuse
  // ordinary repetition.
  EXPECT_EQ(text_form(ev.evaluate("len(['x' * 1000] * 1000)")), "1000");
  // results kept alive together are bounded as a whole
  expect_failure(ev, "[" + join("'x' * 9000000", ", ", 10) + "]", Kind::Error,
                 e + "Expression builds more than", true);
  // The chain would return just its last operand, yet all ten texts of 9,000,000 bytes are
  // evaluated and count towards the total.
  expect_failure(ev, join("('x' * 9000000)", " and ", 10), Kind::Error,
                 e + "Expression builds more than", true);
  // Replacing each of 4,000,000 letters by five gives 20,000,000 bytes, so growth inside a method
  // is bounded too.
  expect_failure(ev, "('a' * 4000000).replace('a', 'aaaaa')", Kind::Error,
                 e + "Result exceeds maximum text size", true);
  // The padded text would fit within the text limit, but a format width has a tighter bound and a
  // message of its own.
  expect_failure(ev, "'%9999999d' % 1", Kind::Error, e + "width or precision too big", false);
  // catastrophic backtracking stops at the regular-expression match limit
  expect_failure(ev, "regex_match('(a+)+$', 'a' * 40 + 'b')", Kind::Error,
                 e + "regex_match() failed: ", true);
}

TEST(ExpressionLimits, TimeLimitEndsTheEvaluation) {
  NameTable names;
  int calls = 0;
  // The function holds a reference to calls, so calls must outlive every evaluator built from this
  // table. It counts before sleeping, so a call is recorded as soon as it starts.
  names["slow"] = Value::function("slow", [&calls](const CallArguments&) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Value(1);
  });
  const SafeExpressionEvaluator ev(names, {.timeout_seconds = 0.001});
  expect_failure(ev, "slow() + slow() + slow()", Kind::Timeout,
                 "Expression evaluation exceeded 0.001 seconds");
  // The bound is "at most one" because a busy machine may use up the millisecond before the first
  // call begins.
  EXPECT_LE(calls, 1);  // nothing more runs once the limit has passed
  // a per-call limit replaces the evaluator's; a negative one means no limit
  try {
    ev.evaluate("slow()", 0.002);
    ADD_FAILURE() << "no timeout";
  } catch (const ExpressionTimeout& error) {
    EXPECT_STREQ(error.what(), "Expression evaluation exceeded 0.002 seconds");
  }
  // Two calls sleep for at least 60 milliseconds, far beyond this evaluator's own limit, so a
  // result proves that the negative value switched the limit off.
  EXPECT_EQ(text_form(ev.evaluate("slow() + slow()", -1)), "2");
  EXPECT_EQ(text_form(SafeExpressionEvaluator(names).evaluate("slow()")), "1");
}

TEST(ExpressionTemplates, PlaceholdersRenderInPlace) {
  const auto ev = evaluator();
  // An absent template renders as empty text, and a failing placeholder writes its error in place
  // while the others still render. In "{{a}}}" the first pair of closing braces ends the
  // placeholder and the last brace stays as text. "{{}}" alone does not close: the expression runs
  // on to the next closing pair, so "}} {{ a" is parsed and fails at its first character. Line
  // breaks may surround an expression but not stand inside it.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"no placeholders { here }", "no placeholders { here }"},
      {"type={{ summary.message_type }};n={{summary.count*2}}", "type=ADT^A01;n=6"},
      {"[{{   }}]", "[]"},
      {"[{{ None }}]", "[]"},
      {"{{ 2.0 }} {{ True }} {{ [1, 'a'] }}", "2.0 True [1, 'a']"},
      {"{{ nope }} and {{ 1 + 1 }}",
       "{!ERROR: Expression evaluation error: Unknown name: nope} and 2"},
      {"{{ '}' }}", "}"},
      {"{{a}}}", "1}"},
      {"{{ a\nb }}", "{{ a\nb }}"},  // an expression never crosses a line
      {"{{\n a \n}}", "1"},
      {"<{{ \n }}>", "<>"},
      {"<{{\n}}>", "<{{\n}}>"},
      {"{{}} {{ a }}", "{!ERROR: Invalid expression syntax: unexpected '}' at position 1}"},
      {"{{ {{ a }}", "{!ERROR: Invalid expression syntax: unexpected end of expression}"},
      {"{{ 1/0 }}|{{ field('PID-5.2') }}",
       "{!ERROR: Expression evaluation error: division by zero}|JOHN"},
      {"{{ 'x' * 100000000 }}!",
       "{!ERROR: Expression evaluation error: Result exceeds maximum text size of 16777216 "
       "bytes}!"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(render_template(text, ev), expected) << text.value_or("<absent>");
  }
  const std::string long_placeholder = "{{ " + join("a", " + ", 51) + " }}";
  // A limit error is rendered in place like any other, but without the "Expression evaluation
  // error" prefix.
  EXPECT_EQ(render_template(long_placeholder, ev),
            "{!ERROR: Expression exceeds maximum node count of 200}");
}

TEST(ExpressionTemplates, UnclosedOpeningsDoNotSlowRendering) {
  // Many openings without a close and long blank runs stay linear in the template's size.
  const std::string hostile = join("{{ " + std::string(50, ' '), "x", 20000);
  // The template is 20000 pieces of 53 characters with an x between them, 1,079,999 characters in
  // all. No opening is ever closed, so the text must come back unchanged; rescanning the rest from
  // every opening would make the run time grow with the square of the size.
  EXPECT_EQ(render_template(hostile, evaluator()), hostile);
}

TEST(ExpressionData, AttrDictWrapsNestedMapsAndLists) {
  const Value raw = Value::map(
      {{Value("outer"),
        Value::map({{Value("inner"), Value::list({Value::map({{Value("v"), Value(5)}})})}})}});
  // The same data goes in under two names, so any difference between the results below comes from
  // the wrapping alone.
  NameTable names{{"raw", raw}, {"wrapped", AttrDict::wrap(raw)}};
  const SafeExpressionEvaluator ev(names);
  // Dot access on a plain map gives none and not an error, even though the key exists.
  EXPECT_TRUE(ev.evaluate("raw.outer").is_none());
  // Wrapping has to reach through the list as well: the final .v works only if the map inside the
  // list was wrapped too.
  EXPECT_EQ(text_form(ev.evaluate("wrapped.outer.inner[0].v")), "5");
  EXPECT_EQ(text_form(ev.evaluate("raw['outer']['inner'][0]['v']")), "5");
  // The evaluator keeps its data as it was after a failing evaluation.
  EXPECT_THROW(ev.evaluate("wrapped.outer.inner[9]"), ExpressionError);
  // The wrapped data prints just like a plain map, so wrapping does not show in rendered text.
  EXPECT_EQ(text_form(ev.evaluate("wrapped")), "{'outer': {'inner': [{'v': 5}]}}");
}

}  // namespace
}  // namespace tavrin::engine
