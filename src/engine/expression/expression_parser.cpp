// Tokenizer and recursive-descent parser of the expression language.
#include "engine/expression/expression_parser.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/text.h"

namespace tavrin::engine::detail {
namespace {

// Deeper nesting than this is refused before the parser's stack could grow with it.
constexpr int kMaxParseNesting = 400;

// Keywords come out as Name and are told apart by spelling in the parser. FormattedText stays
// separate from Text so that the parser can mark it as unsupported.
enum class TokenKind { Name, Number, Text, FormattedText, Op, End };

// Which field counts depends on kind: number for Number, text for the others except End. A default
// token is an End token, which Tokenizer::run relies on.
struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // name, operator or decoded text
  Value number;
  // Byte offset from 0; the error messages add 1.
  size_t position = 0;
};

// None of these may serve as a variable, attribute or argument name. parse_atom handles True,
// False and None before it consults this set.
const std::set<std::string, std::less<>> kKeywords = {
    "and",    "as",   "assert", "async",  "await",    "break", "class", "continue", "def",
    "del",    "elif", "else",   "except", "finally",  "for",   "from",  "global",   "if",
    "import", "in",   "is",     "lambda", "nonlocal", "not",   "or",    "pass",     "raise",
    "return", "try",  "while",  "with",   "yield",    "True",  "False", "None"};

// Bytes from 0x80 up are accepted undecoded, so non-ASCII UTF-8 characters can be part of names.
bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Turns the text into tokens in one pass. It only views the source, which must stay alive during
// run(), while the tokens own their strings and can outlive it.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The list ends with exactly one End token, so it is not empty even for a blank text.
  // Parser::peek depends on that.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    while (true) {
      skip_blanks();
      Token token;
      token.position = pos_;
      if (pos_ >= text_.size()) {
        tokens.push_back(token);
        return tokens;
      }
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // A point starts a number only when a digit follows, so ".5" is a number and the point in
      // "a.b" stays an operator.
      if (std::isdigit(c) || (c == '.' && pos_ + 1 < text_.size() &&
                              std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
        token.kind = TokenKind::Number;
        token.number = read_number();
      } else if (is_name_start(c)) {
        const size_t start = pos_;
        while (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        std::string word(text_.substr(start, pos_ - start));
        // Only a known prefix that touches the quote belongs to the literal. Other words become a
        // name, followed by a separate text token.
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"') && is_prefix(word)) {
          read_text(token, to_lower_ascii(word));
        } else {
          token.kind = TokenKind::Name;
          token.text = std::move(word);
        }
      } else if (c == '\'' || c == '"') {
        read_text(token, "");
      } else {
        token.kind = TokenKind::Op;
        token.text = read_operator();
      }
      tokens.push_back(std::move(token));
    }
  }

 private:
  static std::string to_lower_ascii(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  static bool is_prefix(const std::string& word) {
    static const std::set<std::string> prefixes = {"r", "u", "f", "b", "rb", "br", "fr", "rf"};
    return prefixes.count(to_lower_ascii(word)) > 0;
  }

  [[noreturn]] void fault(const std::string& what, size_t at) const {
    throw SyntaxFault(what + " at position " + std::to_string(at + 1));
  }

  // Line breaks count as blanks, so an expression may span lines. A comment runs up to the line
  // break or the end of the text.
  void skip_blanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < text_.size() &&
                 (text_[pos_ + 1] == '\n' || text_[pos_ + 1] == '\r')) {
        // For a backslash before "\r\n" this skips the backslash and "\r"; the "\n" goes as a
        // blank in the next round.
        pos_ += 2;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Reads digits and drops the single underscores between them: "1_000" gives "1000". The flag
  // starts as true, so a leading underscore fails just like a doubled one.
  std::string digits_of(bool (*ok)(char)) {
    std::string out;
    bool last_underscore = true;
    const size_t start = pos_;
    while (pos_ < text_.size() && (ok(text_[pos_]) || text_[pos_] == '_')) {
      if (text_[pos_] == '_') {
        if (last_underscore) fault("invalid number literal", start);
        last_underscore = true;
      } else {
        out += text_[pos_];
        last_underscore = false;
      }
      ++pos_;
    }
    // An empty result is allowed through, because ".5" has no digits before its point.
    if (!out.empty() && last_underscore) fault("invalid number literal", start);
    return out;
  }

  // Expects pos_ on a digit or on a point followed by a digit. The sign is not part of the
  // literal; parse_unary handles it.
  Value read_number() {
    const size_t start = pos_;
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() &&
        std::string_view("xXoObB").find(text_[pos_ + 1]) != std::string_view::npos) {
      const char base_char =
          static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_ + 1])));
      pos_ += 2;
      // One underscore may follow the base prefix, as in "0x_ff"; digits_of would refuse it as a
      // leading one.
      if (pos_ < text_.size() && text_[pos_] == '_') ++pos_;
      std::string digits;
      if (base_char == 'x')
        digits =
            digits_of([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
      if (base_char == 'o') digits = digits_of([](char c) { return c >= '0' && c <= '7'; });
      if (base_char == 'b') digits = digits_of([](char c) { return c == '0' || c == '1'; });
      if (digits.empty()) fault("invalid number literal", start);
      // In "0b12" the digits stop at "2", and this call turns the remainder into an error instead
      // of a second token.
      check_number_end(start);
      const int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
      errno = 0;
      const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
      // Both tests are needed: 0x8000000000000000 fits an unsigned 64-bit value, so ERANGE is not
      // set, yet it exceeds INT64_MAX.
      if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) {
        fault("integer literal too large", start);
      }
      return Value(static_cast<int64_t>(v));
    }
    std::string literal = digits_of(dec);
    bool fraction = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      fraction = true;
      ++pos_;
      literal += '.';
      // Digits are optional after the point, so "5." is valid. The test keeps digits_of from being
      // called on other characters.
      if (pos_ < text_.size() && dec(text_[pos_])) literal += digits_of(dec);
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // Looks ahead before consuming, because "e" starts an exponent only if digits follow, with
      // or without a sign. Otherwise "e" stays in place and check_number_end refuses it.
      size_t look = pos_ + 1;
      if (look < text_.size() && (text_[look] == '+' || text_[look] == '-')) ++look;
      if (look < text_.size() && dec(text_[look])) {
        fraction = true;
        literal += 'e';
        if (text_[pos_ + 1] == '+' || text_[pos_ + 1] == '-') literal += text_[pos_ + 1];
        pos_ = look;
        literal += digits_of(dec);
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'j' || text_[pos_] == 'J')) {
      fault("imaginary numbers are not supported", start);
    }
    check_number_end(start);
    if (fraction) return Value(std::strtod(literal.c_str(), nullptr));
    // Refuses "007" but allows "0" and "000". Fractions have returned already, so "00.5" is
    // accepted.
    if (literal.size() > 1 && literal[0] == '0' &&
        literal.find_first_not_of('0') != std::string::npos) {
      fault("leading zeros in decimal integer literals are not permitted", start);
    }
    errno = 0;
    const long long v = std::strtoll(literal.c_str(), nullptr, 10);
    if (errno == ERANGE) fault("integer literal too large", start);
    return Value(static_cast<int64_t>(v));
  }

  // A number must not run into a name: without this "12abc" would become the number 12 and the
  // name abc.
  void check_number_end(size_t start) {
    if (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) {
      fault("invalid number literal", start);
    }
  }

  // Starts with pos_ on the opening quote, the prefix already read and in lower case. Leaves pos_
  // behind the closing quote and the decoded content in token.text.
  void read_text(Token& token, const std::string& prefix) {
    const size_t start = pos_;
    const bool raw = prefix.find('r') != std::string::npos;
    if (prefix.find('b') != std::string::npos) fault("byte texts are not supported", start);
    token.kind = prefix.find('f') != std::string::npos ? TokenKind::FormattedText : TokenKind::Text;
    const char quote = text_[pos_];
    // An empty literal such as "" has only two quotes in a row, so it is read as a single-quoted
    // text that closes at once.
    const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fault("unterminated text literal", start);
      const char c = text_[pos_];
      if (triple ? text_.substr(pos_, 3) == std::string(3, quote) : c == quote) {
        pos_ += triple ? 3 : 1;
        break;
      }
      // A bare line break ends the hope of a closing quote unless the literal is triple-quoted.
      // One behind a backslash does not get here, as both characters are consumed together below.
      if (!triple && c == '\n') fault("unterminated text literal", start);
      // A backslash at the very end of the source has no partner; it is added as it is, and the
      // next round reports the unterminated literal.
      if (c == '\\' && pos_ + 1 < text_.size()) {
        // Raw texts keep the backslash and the character after it. Taking both at once keeps an
        // escaped quote from closing the literal.
        if (raw) {
          out += c;
          out += text_[pos_ + 1];
          pos_ += 2;
          continue;
        }
        read_escape(out);
        continue;
      }
      out += c;
      ++pos_;
    }
    token.text = std::move(out);
  }

  // Numeric escapes name code points, not bytes, and are written as UTF-8: "\xe9" adds the two
  // bytes of "é". pos_ is moved past the backslash and the letter before the switch, so hex_digits
  // starts on the first digit.
  void read_escape(std::string& out) {
    const size_t start = pos_;
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '\n':
        // A backslash before a line break joins the lines and adds nothing.
        return;
      case '\\':
        out += '\\';
        return;
      case '\'':
        out += '\'';
        return;
      case '"':
        out += '"';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x':
        platform::append_utf8(out, hex_digits(2, start));
        return;
      case 'u':
        platform::append_utf8(out, hex_digits(4, start));
        return;
      case 'U': {
        const uint32_t cp = hex_digits(8, start);
        // Only the eight-digit form needs this test, since two or four hex digits cannot exceed
        // 0x10FFFF.
        if (cp > 0x10FFFF) fault("invalid \\U escape", start);
        platform::append_utf8(out, cp);
        return;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t cp = static_cast<uint32_t>(e - '0');
          // Up to two more octal digits follow the first: "\101" goes 1, then 8, then 65, which is
          // "A".
          for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
               ++i) {
            cp = cp * 8 + static_cast<uint32_t>(text_[pos_++] - '0');
          }
          platform::append_utf8(out, cp);
          return;
        }
        // An unknown escape keeps its backslash, so "\d" stays two characters and can be used in a
        // regex pattern without the raw prefix.
        out += '\\';
        out += e;
    }
  }

  // Requires exactly count digits and fails on fewer. Eight digits just fill the 32 bits. "4f"
  // gives 4, then 4 * 16 + 15 = 79.
  uint32_t hex_digits(int count, size_t start) {
    uint32_t cp = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_]))) {
        fault("truncated escape in text literal", start);
      }
      const char h = text_[pos_++];
      cp = cp * 16 +
           static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                     ? h - '0'
                                     : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
    }
    return cp;
  }

  // Two-character operators are tried first, or "<=" would split into "<" and "=". A "!" is valid
  // only as part of "!=".
  std::string read_operator() {
    static const char* const kLong[] = {"**", "//", "==", "!=", "<=", ">=", "<<", ">>", "->", ":="};
    for (const char* op : kLong) {
      if (text_.substr(pos_, 2) == op) {
        pos_ += 2;
        return op;
      }
    }
    const char c = text_[pos_];
    if (std::string_view("+-*/%@<>()[]{},:.~&|^=").find(c) == std::string_view::npos) {
      fault(std::string("invalid character '") + c + "'", pos_);
    }
    ++pos_;
    return std::string(1, c);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

using NodePtr = std::unique_ptr<Node>;

NodePtr make(NodeKind kind, std::string text = {}) {
  auto node = std::make_unique<Node>();
  node->kind = kind;
  node->text = std::move(text);
  return node;
}

// Recursive descent over the token list, one method per precedence level, each calling the next
// tighter one. Constructs outside the language, such as lambda, conditionals and slices, are still
// parsed but become Unsupported nodes whose text names the construct. Others, such as map
// unpacking, throw SyntaxFault right away.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The whole input must be used up; "a b" parses a and then fails on b.
  NodePtr parse_all() {
    NodePtr node = parse_test();
    if (peek().kind != TokenKind::End) unexpected();
    return node;
  }

 private:
  // Counts nesting for as long as the object lives. A bracket costs two levels, one in parse_atom
  // and one in the inner parse_test, so with the limit of 400 a name may stand in 199 pairs of
  // parentheses but not in 200. If the constructor throws, the destructor does not run and the
  // count stays raised, but the parse ends there anyway.
  struct Nest {
    explicit Nest(Parser& p) : parser(p) {
      if (++parser.nesting_ > kMaxParseNesting) {
        throw SyntaxFault("too many nested parentheses or operators");
      }
    }
    ~Nest() { --parser.nesting_; }
    Parser& parser;
  };

  // Clamped to the last token, so looking or moving past the end keeps giving End.
  const Token& peek(size_t ahead = 0) const {
    const size_t i = std::min(index_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  bool is_op(const char* op, size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::Op && peek(ahead).text == op;
  }
  bool is_word(const char* word, size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::Name && peek(ahead).text == word;
  }
  // Returns a copy, so the token's text can be used after index_ has moved on.
  Token take() { return tokens_[std::min(index_++, tokens_.size() - 1)]; }
  void expect_op(const char* op) {
    if (!is_op(op)) unexpected();
    ++index_;
  }
  // Numbers and plain texts are named only by kind; other tokens are shown with their text. End
  // has its own message because it has no useful position.
  [[noreturn]] void unexpected() const {
    const Token& t = peek();
    if (t.kind == TokenKind::End) throw SyntaxFault("unexpected end of expression");
    std::string shown = t.kind == TokenKind::Text     ? "text literal"
                        : t.kind == TokenKind::Number ? "number"
                                                      : "'" + t.text + "'";
    throw SyntaxFault("unexpected " + shown + " at position " + std::to_string(t.position + 1));
  }

  // test: or_test ["if" or_test "else" test] | lambda
  NodePtr parse_test() {
    Nest nest(*this);
    if (is_word("lambda")) {
      ++index_;
      // The parameters are skipped unchecked up to the first ":"; only the body is parsed into the
      // node.
      while (!is_op(":")) {
        if (peek().kind == TokenKind::End) unexpected();
        ++index_;
      }
      ++index_;
      auto node = make(NodeKind::Unsupported, "Lambda");
      node->children.push_back(parse_test());
      return node;
    }
    NodePtr body = parse_or();
    if (is_word("if")) {
      ++index_;
      // The children are stored in source order: the value if true, the condition, the value if
      // false. The last part calls parse_test again, so a chain of conditionals nests to the
      // right.
      auto node = make(NodeKind::Unsupported, "IfExp");
      node->children.push_back(std::move(body));
      node->children.push_back(parse_or());
      if (!is_word("else")) unexpected();
      ++index_;
      node->children.push_back(parse_test());
      return node;
    }
    return body;
  }

  // Without the word the operand is returned unwrapped. Otherwise the chain stays flat: "a or b or
  // c" is one node with three children.
  NodePtr parse_bool(const char* word, NodePtr (Parser::*next)()) {
    NodePtr first = (this->*next)();
    if (!is_word(word)) return first;
    auto node = make(NodeKind::BoolChain, word);
    node->children.push_back(std::move(first));
    while (is_word(word)) {
      ++index_;
      node->children.push_back((this->*next)());
    }
    return node;
  }
  NodePtr parse_or() { return parse_bool("or", &Parser::parse_and); }
  NodePtr parse_and() { return parse_bool("and", &Parser::parse_not); }

  NodePtr parse_not() {
    if (is_word("not")) {
      Nest nest(*this);
      ++index_;
      auto node = make(NodeKind::Unary, "not");
      // "not" binds looser than comparisons, so "not a == b" negates the whole comparison.
      node->children.push_back(parse_not());
      return node;
    }
    return parse_comparison();
  }

  // Only looks and consumes nothing. width tells the caller how many tokens to skip: 2 for "not
  // in" and "is not", 1 for the others. A "not" without "in" after it is no comparison.
  bool comparison_operator(std::string& op, size_t& width) const {
    const Token& t = peek();
    width = 1;
    if (t.kind == TokenKind::Op) {
      static const std::set<std::string> ops = {"==", "!=", "<", "<=", ">", ">="};
      if (ops.count(t.text)) {
        op = t.text;
        return true;
      }
      return false;
    }
    if (t.kind != TokenKind::Name) return false;
    if (t.text == "in") {
      op = "in";
      return true;
    }
    if (t.text == "not" && is_word("in", 1)) {
      op = "not in";
      width = 2;
      return true;
    }
    if (t.text == "is") {
      if (is_word("not", 1)) {
        op = "is not";
        width = 2;
      } else {
        op = "is";
      }
      return true;
    }
    return false;
  }

  // A chain stays in one node: "a < b < c" has three children and two operators, with ops[i]
  // standing between children[i] and children[i + 1].
  NodePtr parse_comparison() {
    NodePtr first = parse_binary(0);
    std::string op;
    size_t width = 0;
    if (!comparison_operator(op, width)) return first;
    auto node = make(NodeKind::Compare);
    node->children.push_back(std::move(first));
    while (comparison_operator(op, width)) {
      index_ += width;
      node->ops.push_back(op);
      node->children.push_back(parse_binary(0));
    }
    return node;
  }

  // Binary levels from loosest to tightest: | ^ & (<< >>) (+ -) (* / // % @).
  static int level_of(const Token& t) {
    // The kind must be tested, or a text literal that contains "+" would pass for an operator.
    if (t.kind != TokenKind::Op) return -1;
    static const std::vector<std::set<std::string>> levels = {
        {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "//", "%", "@"}};
    for (size_t i = 0; i < levels.size(); ++i) {
      if (levels[i].count(t.text)) return static_cast<int>(i);
    }
    return -1;
  }

  // The right side is parsed one level tighter and the loop folds to the left, so "8 - 3 - 2"
  // becomes (8 - 3) - 2. Level 5 is the last row of the table in level_of; a new row needs this
  // bound raised.
  NodePtr parse_binary(int level) {
    if (level > 5) return parse_unary();
    NodePtr left = parse_binary(level + 1);
    while (level_of(peek()) == level) {
      auto node = make(NodeKind::Binary, take().text);
      node->children.push_back(std::move(left));
      node->children.push_back(parse_binary(level + 1));
      left = std::move(node);
    }
    return left;
  }

  // The operand includes a following power, so "-2 ** 2" is -(2 ** 2).
  NodePtr parse_unary() {
    if (is_op("-") || is_op("+") || is_op("~")) {
      Nest nest(*this);
      auto node = make(NodeKind::Unary, take().text);
      node->children.push_back(parse_unary());
      return node;
    }
    return parse_power();
  }

  NodePtr parse_power() {
    NodePtr base = parse_primary();
    if (is_op("**")) {
      Nest nest(*this);
      ++index_;
      auto node = make(NodeKind::Binary, "**");
      node->children.push_back(std::move(base));
      // The exponent goes back to parse_unary, which allows "2 ** -1" and groups to the right: "2
      // ** 3 ** 2" is 2 ** (3 ** 2).
      node->children.push_back(parse_unary());
      return node;
    }
    return base;
  }

  // Each suffix wraps the node built so far as its first child, so in "a.b[0]" the subscript is
  // the outer node and the attribute the inner one.
  NodePtr parse_primary() {
    NodePtr node = parse_atom();
    while (true) {
      if (is_op(".")) {
        ++index_;
        if (peek().kind != TokenKind::Name || kKeywords.count(peek().text)) unexpected();
        auto attr = make(NodeKind::Attribute, take().text);
        attr->children.push_back(std::move(node));
        node = std::move(attr);
      } else if (is_op("[")) {
        Nest nest(*this);
        ++index_;
        auto sub = make(NodeKind::Subscript);
        sub->children.push_back(std::move(node));
        sub->children.push_back(parse_subscript_key());
        expect_op("]");
        node = std::move(sub);
      } else if (is_op("(")) {
        Nest nest(*this);
        ++index_;
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Gives null when the part is left out, as in "a[:2]". parse_subscript_key accepts that around a
  // ":" but refuses "a[]".
  NodePtr parse_slice_part() {
    if (is_op(":") || is_op("]") || is_op(",")) return nullptr;
    return parse_test();
  }

  NodePtr parse_subscript_key() {
    NodePtr first = parse_slice_part();
    if (is_op(":")) {
      auto slice = make(NodeKind::Unsupported, "Slice");
      if (first) slice->children.push_back(std::move(first));
      while (is_op(":")) {
        ++index_;
        if (NodePtr part = parse_slice_part()) slice->children.push_back(std::move(part));
      }
      return slice;
    }
    if (!first) unexpected();
    // A comma makes the key a fixed list, even a trailing one: "a[1,]" has a key with one item.
    if (is_op(",")) {
      auto tuple = make(NodeKind::FixedList);
      tuple->children.push_back(std::move(first));
      while (is_op(",")) {
        ++index_;
        if (is_op("]")) break;
        tuple->children.push_back(parse_test());
      }
      return tuple;
    }
    return first;
  }

  // The children are the callee, then the positional arguments, then the named values in the order
  // of their names in ops. "f(1, x=2)" has children f, 1, 2, positional 1 and ops x. Named values
  // are collected apart and added at the end.
  NodePtr parse_call(NodePtr callee) {
    auto call = make(NodeKind::Call);
    call->children.push_back(std::move(callee));
    std::vector<NodePtr> named;
    while (!is_op(")")) {
      if (is_op("*") || is_op("**")) {
        ++index_;
        auto star = make(NodeKind::Unsupported, "Starred");
        star->children.push_back(parse_test());
        if (!named.empty()) throw SyntaxFault("argument unpacking after named arguments");
        call->children.push_back(std::move(star));
        ++call->positional;
      } else if (peek().kind == TokenKind::Name && is_op("=", 1)) {
        const Token name = take();
        if (kKeywords.count(name.text)) unexpected();
        ++index_;
        for (const auto& existing : call->ops) {
          if (existing == name.text) throw SyntaxFault("keyword argument repeated: " + name.text);
        }
        call->ops.push_back(name.text);
        named.push_back(parse_test());
      } else {
        if (!named.empty()) {
          throw SyntaxFault("positional argument follows keyword argument at position " +
                            std::to_string(peek().position + 1));
        }
        NodePtr arg = parse_test();
        if (is_word("for")) throw_comprehension_call();
        call->children.push_back(std::move(arg));
        ++call->positional;
      }
      // A comma may come last: the loop then sees ")" and stops.
      if (!is_op(",")) break;
      ++index_;
    }
    expect_op(")");
    for (auto& n : named) call->children.push_back(std::move(n));
    return call;
  }

  [[noreturn]] void throw_comprehension_call() const {
    throw SyntaxFault("generator arguments are not supported");
  }

  // Skips a comprehension's "for ... in ... [if ...]" clauses up to the closing bracket.
  NodePtr comprehension(const char* kind, NodePtr element, const char* close) {
    auto node = make(NodeKind::Unsupported, kind);
    node->children.push_back(std::move(element));
    int depth = 0;
    while (true) {
      const Token& t = peek();
      if (t.kind == TokenKind::End) unexpected();
      if (t.kind == TokenKind::Op && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
      if (t.kind == TokenKind::Op && (t.text == ")" || t.text == "]" || t.text == "}")) {
        // Brackets of all three kinds share one depth count, so the skip ends at the first closing
        // one that was not opened inside. Whether it is the right kind is checked by expect_op
        // below.
        if (depth == 0) break;
        --depth;
      }
      ++index_;
    }
    expect_op(close);
    return node;
  }

  // had_comma lets the caller tell the grouping "(a)" from the one-item list "(a,)". The opening
  // bracket is already consumed, and the closing one is consumed here.
  NodePtr parse_items(NodeKind kind, const char* close, bool& had_comma) {
    auto node = make(kind);
    had_comma = false;
    while (!is_op(close)) {
      if (is_op("*")) {
        ++index_;
        auto star = make(NodeKind::Unsupported, "Starred");
        star->children.push_back(parse_or());
        node->children.push_back(std::move(star));
      } else {
        node->children.push_back(parse_test());
      }
      // Only the first item can turn the brackets into a comprehension; a "for" after a later item
      // fails at expect_op.
      if (node->children.size() == 1 && is_word("for")) {
        return comprehension(kind == NodeKind::List ? "ListComp" : "GeneratorExp",
                             std::move(node->children[0]), close);
      }
      if (!is_op(",")) break;
      had_comma = true;
      ++index_;
    }
    expect_op(close);
    return node;
  }

  NodePtr parse_atom() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::End:
        unexpected();
      case TokenKind::Number: {
        auto node = make(NodeKind::Literal);
        node->literal = take().number;
        return node;
      }
      case TokenKind::Text:
      case TokenKind::FormattedText: {
        bool formatted = false;
        std::string joined;
        // Neighbouring literals join: 'a' 'b' gives "ab". One formatted piece makes the whole
        // group unsupported.
        while (peek().kind == TokenKind::Text || peek().kind == TokenKind::FormattedText) {
          formatted = formatted || peek().kind == TokenKind::FormattedText;
          joined += take().text;
        }
        if (formatted) return make(NodeKind::Unsupported, "JoinedStr");
        auto node = make(NodeKind::Literal);
        node->literal = Value(std::move(joined));
        return node;
      }
      case TokenKind::Name: {
        const std::string& word = t.text;
        // Must come before the keyword test, because these three words are in kKeywords as well.
        if (word == "True" || word == "False" || word == "None") {
          auto node = make(NodeKind::Literal);
          node->literal = word == "None" ? Value() : Value(word == "True");
          ++index_;
          return node;
        }
        if (kKeywords.count(word)) unexpected();
        return make(NodeKind::Name, take().text);
      }
      case TokenKind::Op:
        break;
    }
    // Only operator tokens get here, so names, numbers and texts do not add to the nesting count.
    Nest nest(*this);
    if (is_op("(")) {
      ++index_;
      if (is_op(")")) {
        ++index_;
        return make(NodeKind::FixedList);
      }
      bool had_comma = false;
      NodePtr items = parse_items(NodeKind::FixedList, ")", had_comma);
      if (items->kind != NodeKind::FixedList) return items;  // a generator expression
      // Parentheses around one item without a comma only group, so the item itself is returned and
      // no list node is made.
      if (!had_comma && items->children.size() == 1) return std::move(items->children[0]);
      return items;
    }
    if (is_op("[")) {
      ++index_;
      bool had_comma = false;
      return parse_items(NodeKind::List, "]", had_comma);
    }
    if (is_op("{")) {
      ++index_;
      return parse_braces();
    }
    unexpected();
  }

  // Called after the "{" is consumed. What follows the first item decides: a ":" makes it a map,
  // anything else a set or set comprehension, which are unsupported. Map children alternate
  // between key and value, so {"a": 1, "b": 2} has four.
  NodePtr parse_braces() {
    if (is_op("}")) {
      ++index_;
      return make(NodeKind::Map);
    }
    if (is_op("**")) unsupported_map_unpacking();
    NodePtr first = parse_test();
    if (!is_op(":")) {
      // A set display or set comprehension.
      auto set = make(NodeKind::Unsupported, is_word("for") ? "SetComp" : "Set");
      if (is_word("for")) return comprehension("SetComp", std::move(first), "}");
      set->children.push_back(std::move(first));
      while (is_op(",")) {
        ++index_;
        if (is_op("}")) break;
        set->children.push_back(parse_test());
      }
      expect_op("}");
      return set;
    }
    auto map = make(NodeKind::Map);
    ++index_;
    NodePtr value = parse_test();
    if (is_word("for")) {
      map->children.push_back(std::move(first));
      return comprehension("DictComp", std::move(value), "}");
    }
    map->children.push_back(std::move(first));
    map->children.push_back(std::move(value));
    while (is_op(",")) {
      ++index_;
      if (is_op("}")) break;
      if (is_op("**")) unsupported_map_unpacking();
      map->children.push_back(parse_test());
      expect_op(":");
      map->children.push_back(parse_test());
    }
    expect_op("}");
    return map;
  }

  [[noreturn]] void unsupported_map_unpacking() const {
    throw SyntaxFault("map unpacking is not supported");
  }

  std::vector<Token> tokens_;
  // Index of the next token; it may run past the end, which peek and take allow for.
  size_t index_ = 0;
  int nesting_ = 0;
};

}  // namespace

// The whole text is split into tokens before parsing starts, so a bad character or number is
// reported ahead of any grammar error, wherever it stands. Both stages throw SyntaxFault. The tree
// owns its texts and does not refer back to the source.
std::unique_ptr<Node> parse_expression(std::string_view text) {
  Parser parser(Tokenizer(text).run());
  return parser.parse_all();
}

}  // namespace tavrin::engine::detail
