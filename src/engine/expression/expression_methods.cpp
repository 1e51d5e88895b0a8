// The methods of texts, lists and maps, and subscripts.
#include "engine/expression/expression_runtime.h"
#include "engine/expression/expression_support.h"

namespace tavrin::engine::detail {

namespace {

// Blanks for strip and split: ASCII white space and the separators 0x1C-0x1F. Bytes of
// multi-byte characters never count, so splitting never cuts a character apart.
bool is_blank(uint32_t c) {
  // The range from tab to carriage return is codes 9 to 13, which also covers newline, vertical
  // tab and form feed.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// The offsets carry one extra entry for the end of the text, so character i spans offsets[i] to
// offsets[i + 1]. "aé" has offsets 0, 1, 3 and gives "a" and "é".
std::vector<std::string> characters(std::string_view text) {
  const auto offsets = detail::character_offsets(text);
  std::vector<std::string> out;
  out.reserve(offsets.size() - 1);
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    out.emplace_back(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
  }
  return out;
}

// The chars argument is a set of characters, not a prefix or suffix: stripping "xy" from "xyabx"
// leaves "ab". None selects blanks instead. Working on whole characters keeps a multi-byte one
// from being stripped in part.
Value strip_text(const std::string& text, const Value& chars, bool left, bool right) {
  const auto pieces = characters(text);
  std::vector<std::string> set;
  const bool blanks = chars.is_none();
  if (!blanks) set = characters(detail::require_text("strip", chars));
  auto strippable = [&](const std::string& piece) {
    if (blanks) return piece.size() == 1 && is_blank(static_cast<unsigned char>(piece[0]));
    for (const auto& s : set) {
      if (s == piece) return true;
    }
    return false;
  };
  size_t begin = 0;
  size_t end = pieces.size();
  // If the whole text is strippable, begin reaches end here, the second loop stops at once and the
  // result is empty.
  if (left) {
    while (begin < end && strippable(pieces[begin])) ++begin;
  }
  if (right) {
    while (end > begin && strippable(pieces[end - 1])) --end;
  }
  std::string out;
  for (size_t i = begin; i < end; ++i) out += pieces[i];
  return Value(std::move(out));
}

// The affix is one text or a fixed list of alternatives. The list is tried in order up to the
// first match, so an item of the wrong kind after that match raises no error. An empty list
// matches nothing, an empty text matches everything.
bool affix_matches(const std::string& method, const std::string& text, const Value& affix,
                   bool prefix) {
  auto one = [&](const Value& v) {
    const std::string& a = detail::require_text(method, v);
    // Has to come before the suffix comparison, where text.size() - a.size() would wrap around for
    // a longer affix.
    if (a.size() > text.size()) return false;
    return prefix ? text.compare(0, a.size(), a) == 0
                  : text.compare(text.size() - a.size(), a.size(), a) == 0;
  };
  if (affix.kind() == Value::Kind::FixedList) {
    for (const auto& item : affix.items()) {
      if (one(item)) return true;
    }
    return false;
  }
  return one(affix);
}

// The two modes treat neighbouring separators differently. Blanks in a row count as one, so "a  b"
// gives "a" and "b"; with a given separator each one cuts, so "a,,b" on "," gives "a", "" and "b".
// A negative maxsplit sets no limit.
Value split_text(const std::string& text, const Value& separator, const Value& max_split_value) {
  int64_t max_split = -1;
  if (!max_split_value.is_none()) {
    if (!is_exact(max_split_value)) fail("split() maxsplit must be an integer");
    max_split = exact(max_split_value);
  }
  ValueList parts;
  // The list size is checked after each piece, so an oversized result stops while it is being
  // built.
  auto push = [&](std::string piece) {
    parts.emplace_back(std::move(piece));
    check_list_size(parts.size());
  };
  if (separator.is_none()) {
    charge(text.size());
    size_t i = 0;
    int64_t done = 0;
    while (true) {
      while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
      // Checked after skipping blanks, so trailing blanks add no empty piece and a blank text
      // gives an empty list.
      if (i >= text.size()) break;
      // Once the limit is reached, what is left becomes one piece: "a b c" with maxsplit 1 gives
      // "a" and "b c".
      if (max_split >= 0 && done >= max_split) {
        size_t end = text.size();
        while (end > i && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
        push(text.substr(i, end - i));
        break;
      }
      size_t j = i;
      while (j < text.size() && !is_blank(static_cast<unsigned char>(text[j]))) ++j;
      push(text.substr(i, j - i));
      ++done;
      i = j;
    }
    return Value::list(std::move(parts));
  }
  charge(text.size());
  const std::string& sep = detail::require_text("split", separator);
  // An empty separator would be found at start each time without moving it, and without a limit
  // the loop below would not end.
  if (sep.empty()) fail("empty separator");
  size_t start = 0;
  int64_t done = 0;
  while (max_split < 0 || done < max_split) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    push(text.substr(start, at - start));
    start = at + sep.size();
    ++done;
  }
  // The rest is pushed even when empty, so n cuts give n + 1 pieces: "a," gives "a" and "", and a
  // text without the separator comes back whole.
  push(text.substr(start));
  return Value::list(std::move(parts));
}

// Matches are counted first and the text is built afterwards, so the size can be checked before
// the output grows. A negative count replaces every match, 0 replaces none.
Value replace_text(const std::string& text, const Value& old_value, const Value& new_value,
                   const Value& count_value) {
  const std::string& from = detail::require_text("replace", old_value);
  const std::string& to = detail::require_text("replace", new_value);
  int64_t count = -1;
  if (!count_value.is_none()) {
    if (!is_exact(count_value)) fail("replace() count must be an integer");
    count = exact(count_value);
  }
  if (from.empty()) {
    // An empty pattern matches before every character and at the end.
    const auto offsets = detail::character_offsets(text);
    // There is one slot before each character and one at the end. "ab" has 3, so "-" gives
    // "-a-b-", and with count 2 it gives "-a-b".
    const size_t slots = offsets.size();
    const size_t used = count < 0 ? slots : std::min(slots, static_cast<size_t>(count));
    check_text_size(text.size() + used * to.size());
    charge(text.size() + used * to.size());
    std::string out;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      if (i < used) out += to;
      out.append(text, offsets[i], offsets[i + 1] - offsets[i]);
    }
    if (slots - 1 < used) out += to;
    return Value(std::move(out));
  }
  // The search resumes behind each match, so matches do not overlap: "aaa" holds "aa" once.
  size_t occurrences = 0;
  for (size_t at = text.find(from);
       at != std::string::npos && (count < 0 || occurrences < static_cast<size_t>(count));
       at = text.find(from, at + from.size())) {
    ++occurrences;
  }
  // Only a longer replacement can make the text grow. The test also keeps the unsigned difference
  // from wrapping.
  if (to.size() > from.size())
    check_text_size(text.size() + occurrences * (to.size() - from.size()));
  charge(text.size() + occurrences * to.size());
  std::string out;
  size_t start = 0;
  // This repeats the search of the counting loop, so each find succeeds and at needs no npos test.
  for (size_t done = 0; done < occurrences; ++done) {
    const size_t at = text.find(from, start);
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return Value(std::move(out));
}

// Expects a name from the text_methods list in bound_method. A name that no branch matches runs as
// find, so a method added to that list needs its own branch here. The qualified name is used for
// argument errors.
Value text_method(const std::string& name, const std::string& text, const CallArguments& args) {
  using detail::bind_arguments;
  const std::string qualified = "str." + name;
  if (name == "upper" || name == "lower") {
    // The result is unused; the call is there to check the arguments against an empty parameter
    // list.
    bind_arguments(qualified, args, {});
    return Value(detail::change_case(text, name == "upper"));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const auto a = bind_arguments(qualified, args, {{"chars", false, Value()}});
    // The name picks the sides: "lstrip" turns off the right one, "rstrip" the left one, and
    // "strip" keeps both.
    return strip_text(text, a[0], name != "rstrip", name != "lstrip");
  }
  if (name == "startswith" || name == "endswith") {
    const auto a = bind_arguments(qualified, args,
                                  {{name == "startswith" ? "prefix" : "suffix", true, Value()}});
    return Value(affix_matches(qualified, text, a[0], name == "startswith"));
  }
  if (name == "split") {
    const auto a =
        bind_arguments(qualified, args, {{"sep", false, Value()}, {"maxsplit", false, Value()}});
    return split_text(text, a[0], a[1]);
  }
  if (name == "replace") {
    const auto a =
        bind_arguments(qualified, args,
                       {{"old", true, Value()}, {"new", true, Value()}, {"count", false, Value()}});
    return replace_text(text, a[0], a[1], a[2]);
  }
  // find
  const auto a = bind_arguments(qualified, args, {{"sub", true, Value()}});
  const size_t at = text.find(detail::require_text(qualified, a[0]));
  if (at == std::string::npos) return Value(int64_t{-1});
  // find gives a byte position, so the characters before it are counted: "a" in "éa" is at byte 2
  // but index 1.
  return Value(static_cast<int64_t>(detail::character_count(std::string_view(text).substr(0, at))));
}

// Handles count and index; a name other than "count" runs as index, which fails when no item is
// equal.
Value sequence_method(const std::string& name, const Value& sequence, const CallArguments& args) {
  const bool fixed = sequence.kind() == Value::Kind::FixedList;
  const std::string qualified = std::string(fixed ? "tuple." : "list.") + name;
  const auto a = detail::bind_arguments(qualified, args, {{"value", true, Value()}});
  const ValueList& items = sequence.items();
  if (name == "count") {
    int64_t n = 0;
    for (const auto& item : items) n += values_equal(item, a[0]) ? 1 : 0;
    return Value(n);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (values_equal(items[i], a[0])) return Value(static_cast<int64_t>(i));
  }
  fail(fixed ? "tuple.index(x): x not in tuple" : display(a[0]) + " is not in list");
}

Value map_method(const std::string& name, const Value& map, const CallArguments& args) {
  const std::string qualified = "dict." + name;
  const ValueMap& m = map.as_map();
  if (name == "get") {
    const auto a = detail::bind_arguments(qualified, args,
                                          {{"key", true, Value()}, {"default", false, Value()}});
    // The key is checked before the lookup, as subscript does too. Unlike subscript, a missing key
    // is no error here and gives the default, which is none unless passed.
    check_hashable(a[0]);
    const Value* found = m.find(a[0]);
    return found ? AttrDict::wrap(*found) : a[1];
  }
  detail::bind_arguments(qualified, args, {});
  ValueList out;
  out.reserve(m.items.size());
  // Keys, values and items follow the stored order, so their results line up position by position.
  // The last branch builds the key and value pairs of items.
  for (const auto& [key, value] : m.items) {
    if (name == "keys")
      out.push_back(key);
    else if (name == "values")
      out.push_back(AttrDict::wrap(value));
    else
      out.push_back(Value::fixed_list({key, AttrDict::wrap(value)}));
  }
  return Value::list(std::move(out));
}

bool is_dunder_key(const Value& key) {
  if (!key.is_text()) return false;
  const std::string& k = key.as_text();
  // The length test keeps the two ends from sharing underscores: "___" does not count, "____"
  // does.
  return k.size() >= 4 && k.compare(0, 2, "__") == 0 && k.compare(k.size() - 2, 2, "__") == 0;
}

}  // namespace

// Gives a callable tied to the object, or nullopt when this kind of value has no method of that
// name, which leaves the error to the caller. The closures hold their own copy of the text or
// value, so the callable can be kept after the expression that made it.
std::optional<Value> bound_method(const Value& object, const std::string& name) {
  // These lists decide what can be called at all; their names must agree with the branches in the
  // method functions above.
  static const std::vector<std::string> text_methods = {
      "upper",      "lower",    "strip", "lstrip",  "rstrip",
      "startswith", "endswith", "split", "replace", "find"};
  static const std::vector<std::string> sequence_methods = {"count", "index"};
  static const std::vector<std::string> map_methods = {"get", "keys", "values", "items"};
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (object.is_text() && listed(text_methods)) {
    return Value::function(name, [name, text = object.as_text()](const CallArguments& args) {
      return text_method(name, text, args);
    });
  }
  if (object.is_sequence() && listed(sequence_methods)) {
    return Value::function(name, [name, object](const CallArguments& args) {
      return sequence_method(name, object, args);
    });
  }
  if (object.kind() == Value::Kind::Map && listed(map_methods)) {
    return Value::function(
        name, [name, object](const CallArguments& args) { return map_method(name, object, args); });
  }
  return std::nullopt;
}

// The test for dunder keys comes first, so it also applies to maps that hold such a key. Texts are
// indexed by character, sequences by item, and maps by key.
Value subscript(const Value& object, const Value& key) {
  if (is_dunder_key(key)) fail("Access to dunder attributes is not allowed: " + key.as_text());
  if (object.is_sequence() || object.is_text()) {
    const std::string kind = kind_name(object);
    if (!is_exact(key)) {
      fail("an index into a " + kind + " must be a whole number, not " + kind_phrase(key));
    }
    const int64_t asked = exact(key);
    // The index as asked is kept for the message. With size 3, -1 becomes 2, while -4 becomes -1
    // and is reported as -4.
    int64_t index = asked;
    const auto outside = [&] {
      return "index " + std::to_string(asked) + " is outside the " + kind;
    };
    if (object.is_text()) {
      const auto offsets = detail::character_offsets(object.as_text());
      // The offsets include the end of the text, so there is one more of them than characters.
      const int64_t size = static_cast<int64_t>(offsets.size()) - 1;
      if (index < 0) index += size;
      if (index < 0 || index >= size) fail(outside());
      const size_t at = offsets[static_cast<size_t>(index)];
      return Value(object.as_text().substr(at, offsets[static_cast<size_t>(index) + 1] - at));
    }
    const int64_t size = static_cast<int64_t>(object.items().size());
    if (index < 0) index += size;
    if (index < 0 || index >= size) fail(outside());
    return object.items()[static_cast<size_t>(index)];
  }
  if (object.kind() == Value::Kind::Map) {
    check_hashable(key);
    const Value* found = object.as_map().find(key);
    if (!found) fail("Key not found: " + display(key));
    // Values are wrapped only if the map itself allows attribute access; map_method wraps without
    // this test.
    return object.as_map().attribute_access ? AttrDict::wrap(*found) : *found;
  }
  fail(kind_phrase(object) + " cannot be indexed");
}

}  // namespace tavrin::engine::detail
