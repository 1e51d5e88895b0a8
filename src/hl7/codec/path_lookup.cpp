// The path lookup: the node of every display path ("PID-5[2].1.3") of a parsed message, built on
// demand from its segments, and the whole lookup as JSON.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "hl7/codec/parser.h"

namespace tavrin::hl7 {

using platform::operator""_key;
using platform::operator""_raw;

namespace {

template <class Text>
void append_number(Text& out, size_t number) {
  // Most numbers of a lookup are places within a segment: one or two digits.
  if (number < 10) {
    out += static_cast<char>('0' + number);
    return;
  }
  if (number < 100) {
    out += static_cast<char>('0' + number / 10);
    out += static_cast<char>('0' + number % 10);
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

template <class Text>
void set_field_path(Text& out, std::string_view seg, size_t f) {
  out.assign(seg);
  out += '-';
  append_number(out, f);
}

template <class Text>
void set_repetition_path(Text& out, std::string_view seg, size_t f, size_t r) {
  set_field_path(out, seg, f);
  if (r >= 2) {
    out += '[';
    append_number(out, r);
    out += ']';
  }
}

std::string repetition_path(std::string_view seg, size_t f, size_t r) {
  std::string out;
  set_repetition_path(out, seg, f, r);
  return out;
}

// The nodes of a lookup are built one after another into the same few PathNode objects, so each
// member is assigned, never appended to, and every member a kind does not set is cleared: the
// strings and the children keep their storage from node to node.
void clear_node(PathNode& n) {
  n.label.clear();
  n.index = 0;
  n.parent_segment.reset();
  n.parent.clear();
  n.segment_index = 0;
  n.field_position.reset();
  n.repetition_index.reset();
  n.component_index.reset();
  n.subcomponent_index.reset();
  n.datatype.clear();
  n.required = false;
  n.max_length.reset();
}

// The children of `n`: its path followed by ".1" to ".count".
void set_numbered_children(PathNode& n, size_t count) {
  n.children.resize(count);
  for (size_t k = 1; k <= count; ++k) {
    std::string& child = n.children[k - 1];
    child.assign(n.path);
    child += '.';
    append_number(child, k);
  }
}

void fill_segment_node(PathNode& n, const ParsedSegment& s) {
  clear_node(n);
  n.kind = "segment";
  n.path.assign(s.name());
  const SegmentDefinition* def = s.definition();
  n.label.assign(def ? std::string_view(def->description) : std::string_view("Unknown segment"));
  n.index = static_cast<int64_t>(s.index());
  n.value.assign(s.raw());
  if (auto p = s.parent_index()) n.parent_segment = static_cast<int64_t>(*p);
  n.segment_name.assign(s.name());
  n.segment_index = static_cast<int64_t>(s.index() - 1);
  n.children.resize(s.field_count());
  for (size_t f = 1; f <= s.field_count(); ++f) set_field_path(n.children[f - 1], s.name(), f);
}

PathNode segment_node(const ParsedSegment& s) {
  PathNode n;
  fill_segment_node(n, s);
  return n;
}

void fill_common(PathNode& n, const ParsedSegment& s, const ParsedField& f) {
  n.segment_name.assign(s.name());
  n.segment_index = static_cast<int64_t>(s.index() - 1);
  n.field_position = f.position();
}

void fill_field_node(PathNode& n, const ParsedSegment& s, const ParsedField& f) {
  clear_node(n);
  n.kind = "field";
  set_field_path(n.path, s.name(), static_cast<size_t>(f.position()));
  n.label = f.label();
  n.index = f.position();
  n.value.assign(f.value());
  n.parent.assign(s.name());
  fill_common(n, s, f);
  size_t reps = f.repetition_count();
  if (reps <= 1) {
    n.repetition_index = 1;
    set_numbered_children(n, reps == 1 ? f.components(f.repetitions().first()).size() : 0);
  } else {
    n.children.resize(reps);
    for (size_t r = 1; r <= reps; ++r) {
      set_repetition_path(n.children[r - 1], s.name(), static_cast<size_t>(f.position()), r);
    }
  }
  n.datatype.assign(f.datatype());
  const FieldDefinition* def = f.definition();
  n.required = def ? def->required : false;
  if (def) n.max_length = def->maxlen;
}

void fill_repetition_node(PathNode& n, const ParsedSegment& s, const ParsedField& f, size_t r,
                          std::string_view rep) {
  clear_node(n);
  n.kind = "repetition";
  set_repetition_path(n.path, s.name(), static_cast<size_t>(f.position()), r);
  n.label.assign("Repetition ");
  append_number(n.label, r);
  n.index = static_cast<int64_t>(r);
  n.value.assign(rep);
  set_field_path(n.parent, s.name(), static_cast<size_t>(f.position()));
  fill_common(n, s, f);
  n.repetition_index = static_cast<int64_t>(r);
  set_numbered_children(n, f.components(rep).size());
}

void fill_component_node(PathNode& n, const ParsedSegment& s, const ParsedField& f, size_t r,
                         std::string_view base, size_t c, std::string_view comp) {
  clear_node(n);
  n.kind = "component";
  n.path.assign(base);
  n.path += '.';
  append_number(n.path, c);
  n.label = component_label(f.datatype(), c);
  n.index = static_cast<int64_t>(c);
  n.value.assign(comp);
  n.parent.assign(base);
  fill_common(n, s, f);
  n.repetition_index = static_cast<int64_t>(r);
  n.component_index = static_cast<int64_t>(c);
  set_numbered_children(n, f.subcomponents(comp).size());
  n.datatype.assign(f.datatype());
}

void fill_subcomponent_node(PathNode& n, const ParsedSegment& s, const ParsedField& f, size_t r,
                            size_t c, std::string_view component_path, size_t k,
                            std::string_view sub) {
  clear_node(n);
  n.kind = "subcomponent";
  n.path.assign(component_path);
  n.path += '.';
  append_number(n.path, k);
  n.label.assign("Subcomponent ");
  append_number(n.label, k);
  n.index = static_cast<int64_t>(k);
  n.value.assign(sub);
  n.parent.assign(component_path);
  fill_common(n, s, f);
  n.repetition_index = static_cast<int64_t>(r);
  n.component_index = static_cast<int64_t>(c);
  n.subcomponent_index = static_cast<int64_t>(k);
  n.children.clear();
}

// The nodes a field produces, in the documented order, each handed to `emit` as it is built.
// The nodes live in `scratch` (one per level, reused from field to field) and are valid only
// during the call.
struct ScratchNodes {
  PathNode field, repetition, component, subcomponent;
};

template <class Emit>
void field_nodes(const ParsedSegment& s, const ParsedField& f, ScratchNodes& scratch, Emit&& emit) {
  const size_t reps = f.repetition_count();
  auto emit_components = [&](size_t r, std::string_view rep, const std::string& base) {
    size_t c = 0;
    for (std::string_view comp : f.components(rep)) {
      ++c;
      PathNode& cn = scratch.component;
      fill_component_node(cn, s, f, r, base, c, comp);
      emit(static_cast<const PathNode&>(cn));
      size_t k = 0;
      for (std::string_view sub : f.subcomponents(comp)) {
        fill_subcomponent_node(scratch.subcomponent, s, f, r, c, cn.path, ++k, sub);
        emit(static_cast<const PathNode&>(scratch.subcomponent));
      }
    }
  };
  fill_field_node(scratch.field, s, f);
  emit(static_cast<const PathNode&>(scratch.field));
  if (reps == 1) {
    emit_components(1, f.repetitions().first(), scratch.field.path);
  } else if (reps >= 2) {
    size_t r = 0;
    for (std::string_view rep : f.repetitions()) {
      ++r;
      fill_repetition_node(scratch.repetition, s, f, r, rep);
      emit(static_cast<const PathNode&>(scratch.repetition));
      emit_components(r, rep, scratch.repetition.path);
    }
  }
}

struct DisplayPathRef {
  std::string_view segment;
  size_t field = 0;  // 0: the segment itself
  size_t repetition = 1;
  bool repetition_written = false;
  size_t component = 0;
  size_t subcomponent = 0;
};

// Reads a canonical positive number (no leading zero) at `pos`.
bool read_number(std::string_view text, size_t& pos, size_t& out) {
  if (pos >= text.size() || text[pos] < '1' || text[pos] > '9') return false;
  size_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (value > 100000000) return false;
    value = value * 10 + static_cast<size_t>(text[pos] - '0');
    ++pos;
  }
  out = value;
  return true;
}

std::optional<DisplayPathRef> read_display_path(std::string_view rest, std::string_view name) {
  DisplayPathRef ref;
  ref.segment = name;
  if (rest.empty()) return ref;
  size_t pos = 0;
  if (rest[pos++] != '-') return std::nullopt;
  if (!read_number(rest, pos, ref.field)) return std::nullopt;
  if (pos < rest.size() && rest[pos] == '[') {
    ++pos;
    if (!read_number(rest, pos, ref.repetition) || ref.repetition < 2) return std::nullopt;
    if (pos >= rest.size() || rest[pos] != ']') return std::nullopt;
    ++pos;
    ref.repetition_written = true;
  }
  if (pos < rest.size() && rest[pos] == '.') {
    ++pos;
    if (!read_number(rest, pos, ref.component)) return std::nullopt;
    if (pos < rest.size() && rest[pos] == '.') {
      ++pos;
      if (!read_number(rest, pos, ref.subcomponent)) return std::nullopt;
    }
  }
  if (pos != rest.size()) return std::nullopt;
  return ref;
}

// Whether one segment stores a node under a path; the node is built into `node` when it is given.
// Most callers only ask whether a path names a node, which needs none of its strings.
bool node_in_segment(const ParsedSegment& s, const DisplayPathRef& ref, PathNode* node) {
  if (ref.field == 0) {
    if (node) fill_segment_node(*node, s);
    return true;
  }
  auto f = s.field(ref.field);
  if (!f) return false;
  const size_t reps = f->repetition_count();
  if (ref.component == 0) {
    if (!ref.repetition_written) {
      if (!node) return true;
      if (reps <= 1) {
        fill_field_node(*node, s, *f);
      } else {
        fill_repetition_node(*node, s, *f, 1, f->repetitions().first());
      }
      return true;
    }
    if (ref.repetition > reps) return false;
    if (node)
      fill_repetition_node(*node, s, *f, ref.repetition, *f->repetitions().at(ref.repetition));
    return true;
  }
  if (reps == 0 || ref.repetition > reps) return false;
  std::string_view rep = *f->repetitions().at(ref.repetition);
  auto comp = f->components(rep).at(ref.component);
  if (!comp) return false;
  if (ref.subcomponent == 0) {
    if (node) {
      const std::string base = repetition_path(s.name(), ref.field, ref.repetition);
      fill_component_node(*node, s, *f, ref.repetition, base, ref.component, *comp);
    }
    return true;
  }
  auto sub = f->subcomponents(*comp).at(ref.subcomponent);
  if (!sub) return false;
  if (node) {
    const std::string cpath =
        repetition_path(s.name(), ref.field, ref.repetition) + "." + std::to_string(ref.component);
    fill_subcomponent_node(*node, s, *f, ref.repetition, ref.component, cpath, ref.subcomponent,
                           *sub);
  }
  return true;
}

// Finds the nodes of one message by their paths. Segment names are the first three characters of
// a line (or empty), so the names the message has are tried, longest first; the last segment of a
// name that produces the path owns it.
class NodeFinder {
 public:
  explicit NodeFinder(const ParsedMessage& parsed) : parsed_(parsed) {
    names_.reserve(parsed.segment_count());
    for (size_t i = 0; i < parsed.segment_count(); ++i) names_.push_back(parsed.segment(i).name());
    std::sort(names_.begin(), names_.end(), [](std::string_view a, std::string_view b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }

  // Whether a path names a node, and that node into `node` when it is given.
  bool find(std::string_view display_path, PathNode* node) const {
    for (std::string_view name : names_) {
      if (display_path.substr(0, name.size()) != name) continue;
      auto ref = read_display_path(display_path.substr(name.size()), name);
      if (!ref) continue;
      for (size_t i = parsed_.segment_count(); i-- > 0;) {
        ParsedSegment s = parsed_.segment(i);
        if (s.name() != name) continue;
        if (node_in_segment(s, *ref, node)) return true;
      }
    }
    return false;
  }

 private:
  const ParsedMessage& parsed_;
  std::vector<std::string_view> names_;
};

}  // namespace

std::optional<PathNode> find_path_node(const ParsedMessage& parsed, std::string_view display_path) {
  PathNode node;
  if (!NodeFinder(parsed).find(display_path, &node)) return std::nullopt;
  return node;
}

std::vector<PathNode> segment_nodes(const ParsedMessage& parsed, std::string_view name) {
  std::vector<PathNode> out;
  for (size_t i = 0; i < parsed.segment_count(); ++i) {
    ParsedSegment s = parsed.segment(i);
    if (s.name() == name) out.push_back(segment_node(s));
  }
  return out;
}

std::vector<const ValidationIssue*> validation_for_path(const ParsedMessage& parsed,
                                                        std::string_view display_path) {
  std::vector<const ValidationIssue*> out;
  if (!parsed.validation || display_path.empty()) return out;
  bool checked = false;
  bool exists = false;
  for (const ValidationIssue& issue : *parsed.validation) {
    if (issue.path != display_path) continue;
    if (!checked) {
      exists = NodeFinder(parsed).find(display_path, nullptr);
      checked = true;
    }
    if (!exists) break;
    out.push_back(&issue);
  }
  return out;
}

namespace {

// The nodes of the node map in the order their paths first appear, each the last node stored
// under its path: a later node replaces an earlier one but keeps its place. Paths collide within
// a field (the first repetition's node has the field's path) and between segments of one name.
class NodeMap {
 public:
  void put(PathNode&& node) {
    auto [it, inserted] = slots_.try_emplace(node.path, nodes_.size());
    if (inserted) {
      nodes_.push_back(std::move(node));
    } else {
      nodes_[it->second] = std::move(node);
    }
  }
  bool contains(const std::string& path) const { return slots_.count(path) > 0; }
  const std::vector<PathNode>& nodes() const { return nodes_; }

 private:
  std::vector<PathNode> nodes_;
  std::unordered_map<std::string, size_t> slots_;
};

// Items grouped under a key, keys in the order they first appear. The keys point into records
// that outlive the groups.
template <class Item>
class Groups {
 public:
  void add(std::string_view key, Item item) {
    auto [it, inserted] = slots_.try_emplace(key, groups_.size());
    if (inserted) groups_.emplace_back(key, std::vector<Item>());
    groups_[it->second].second.push_back(item);
  }
  const std::vector<std::pair<std::string_view, std::vector<Item>>>& groups() const {
    return groups_;
  }

 private:
  std::vector<std::pair<std::string_view, std::vector<Item>>> groups_;
  std::unordered_map<std::string_view, size_t> slots_;
};

// Whether paths can be shared only inside a field: there a field of several repetitions shares
// its path with its first repetition, and segments of distinct three-character names produce
// distinct paths, since each path starts with its segment's name. Two segments of one name share
// paths, and an empty name (a line shorter than three characters) gives paths like "-1" that
// another name could produce.
bool paths_unique_by_segment(const ParsedMessage& parsed) {
  std::vector<std::string_view> names;
  names.reserve(parsed.segment_count());
  for (size_t i = 0; i < parsed.segment_count(); ++i) {
    const std::string_view name = parsed.segment(i).name();
    if (name.empty()) return false;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// A path or label of the lookup, put together without a call into the string library: a path is
// a segment name of at most three characters and at most four numbers of at most 20 digits with
// their separators, and a label a word and one number, so 128 characters always hold it.
class ShortText {
 public:
  void assign(std::string_view text) {
    size_ = 0;
    append(text);
  }
  void append(std::string_view text) {
    const size_t n = std::min(text.size(), kCapacity - size_);
    std::memcpy(data_ + size_, text.data(), n);
    size_ += n;
  }
  ShortText& operator+=(char c) {
    if (size_ < kCapacity) data_[size_++] = c;
    return *this;
  }
  size_t size() const { return size_; }
  // Only ever shortens.
  void resize(size_t size) { size_ = std::min(size, size_); }
  std::string_view view() const { return {data_, size_}; }

 private:
  static constexpr size_t kCapacity = 128;
  char data_[kCapacity];
  size_t size_ = 0;
};

// The nodes of the lookup written straight to the text as they are read from the message, in
// the layout of `PathNode::write_json`, with nothing built per node: the paths and labels are
// put together in a few buffers the writer keeps for the whole lookup, and each node is written
// as one value of constant pieces (its keys and their separators) and the values between them.
// Used when every path is produced once (see `paths_unique_by_segment`), so each node is written
// where it is produced.
class LookupTextWriter {
 public:
  explicit LookupTextWriter(platform::JsonTextWriter& out) : out_(out) {}

  void segment(const ParsedSegment& s) {
    enter(s);
    const SegmentDefinition* def = s.definition();
    out_.begin_value();
    begin(R"({"kind": "segment", "path": )"_raw, segment_name_,
          def ? std::string_view(def->description) : std::string_view("Unknown segment"),
          static_cast<int64_t>(s.index()), s.raw());
    out_.raw(R"(, "parent": )"_raw);
    if (auto p = s.parent_index()) {
      out_.raw_number(static_cast<int64_t>(*p));
    } else {
      out_.raw(R"(null)"_raw);
    }
    out_.raw_text(where_.view().substr(0, segment_where_));
    out_.raw(R"(, "children": [)"_raw);
    for (size_t f = 1; f <= s.field_count(); ++f) {
      if (f > 1) out_.raw(R"(, )"_raw);
      set_field_path(child_, segment_name_, f);
      out_.raw_string(child_.view());
    }
    out_.raw(R"(]})"_raw);
    out_.end_value();
  }

  // The nodes of a field in the documented order; a field of several repetitions is written as
  // its repetitions, the first of which has the field's path.
  void field(const ParsedSegment& s, const ParsedField& f) {
    enter(s);
    const size_t position = static_cast<size_t>(f.position());
    const size_t reps = f.repetition_count();
    set_field_path(field_path_, segment_name_, position);
    const std::string_view datatype = f.datatype();
    // Only components are labelled by their data type, and an empty field has none.
    labels_ = reps == 0 ? nullptr : datatype_components(datatype);
    // ", \"segmentName\": ..., \"fieldPosition\": n, \"repetitionIndex\": ": the same in every
    // node of the field but for the repetition that follows.
    where_.resize(where_stem_);
    append_number(where_, position);
    where_.append(R"(, "repetitionIndex": )");
    if (reps <= 1) {
      const FieldDefinition* def = f.definition();
      std::string_view label;
      if (def && !def->name.empty()) {
        label = def->name;
      } else {
        label_.assign("Field ");
        append_number(label_, position);
        label = label_.view();
      }
      open_child(R"({"kind": "field", "path": )"_raw, field_path_.view(), label, f.position(),
                 f.value(), segment_name_, 1);
      out_.raw(R"(, "componentIndex": null, "subcomponentIndex": null)"_raw);
      const std::string_view first = reps == 1 ? f.repetitions().first() : std::string_view();
      numbered_children(field_path_.view(), reps == 1 ? f.components(first).size() : 0);
      out_.raw(R"(, "datatype": )"_raw);
      out_.raw_string(datatype);
      out_.raw(def && def->required ? R"(, "required": true, "maxLength": )"_raw
                                    : R"(, "required": false, "maxLength": )"_raw);
      out_.raw_optional(def ? def->maxlen : std::nullopt);
      out_.raw(R"(})"_raw);
      out_.end_value();
      if (reps == 1) components(f, 1, first, field_path_.view());
      return;
    }
    size_t r = 0;
    for (std::string_view rep : f.repetitions()) {
      ++r;
      set_repetition_path(repetition_path_, segment_name_, position, r);
      label_.assign("Repetition ");
      append_number(label_, r);
      open_child(R"({"kind": "repetition", "path": )"_raw, repetition_path_.view(), label_.view(),
                 static_cast<int64_t>(r), rep, field_path_.view(), r);
      out_.raw(R"(, "componentIndex": null, "subcomponentIndex": null)"_raw);
      numbered_children(repetition_path_.view(), f.components(rep).size());
      out_.raw(R"(})"_raw);
      out_.end_value();
      components(f, r, rep, repetition_path_.view());
    }
  }

 private:
  void components(const ParsedField& f, size_t r, std::string_view rep, std::string_view base) {
    size_t c = 0;
    for (std::string_view comp : f.components(rep)) {
      ++c;
      component_path_.assign(base);
      component_path_ += '.';
      append_number(component_path_, c);
      std::string_view label;
      if (labels_ && c <= labels_->size()) {
        label = (*labels_)[c - 1];
      } else {
        label_.assign("Component ");
        append_number(label_, c);
        label = label_.view();
      }
      const Pieces subs = f.subcomponents(comp);
      open_child(R"({"kind": "component", "path": )"_raw, component_path_.view(), label,
                 static_cast<int64_t>(c), comp, base, r);
      out_.raw(R"(, "componentIndex": )"_raw);
      out_.raw_number(static_cast<int64_t>(c));
      out_.raw(R"(, "subcomponentIndex": null)"_raw);
      numbered_children(component_path_.view(), subs.size());
      out_.raw(R"(, "datatype": )"_raw);
      out_.raw_string(f.datatype());
      out_.raw(R"(})"_raw);
      out_.end_value();
      size_t k = 0;
      for (std::string_view sub : subs) {
        ++k;
        child_.assign(component_path_.view());
        child_ += '.';
        append_number(child_, k);
        label_.assign("Subcomponent ");
        append_number(label_, k);
        open_child(R"({"kind": "subcomponent", "path": )"_raw, child_.view(), label_.view(),
                   static_cast<int64_t>(k), sub, component_path_.view(), r);
        out_.raw(R"(, "componentIndex": )"_raw);
        out_.raw_number(static_cast<int64_t>(c));
        out_.raw(R"(, "subcomponentIndex": )"_raw);
        out_.raw_number(static_cast<int64_t>(k));
        out_.raw(R"(})"_raw);
        out_.end_value();
      }
    }
  }

  // A node below the segment: its key, the members `begin` writes, its parent, its place and
  // its repetition; the node's value is left open for the members that follow.
  void open_child(platform::JsonFragment head, std::string_view path, std::string_view label,
                  int64_t index, std::string_view value, std::string_view parent,
                  size_t repetition) {
    out_.key(path);
    out_.begin_value();
    begin(head, path, label, index, value);
    out_.raw(R"(, "parent": )"_raw);
    out_.raw_string(parent);
    out_.raw_text(where_.view());
    out_.raw_number(static_cast<int64_t>(repetition));
  }

  // `head` ({"kind": ..., "path": ), then path, label, index, value and rawValue.
  void begin(platform::JsonFragment head, std::string_view path, std::string_view label,
             int64_t index, std::string_view value) {
    out_.raw(head);
    out_.raw_string(path);
    out_.raw(R"(, "label": )"_raw);
    out_.raw_string(label);
    out_.raw(R"(, "index": )"_raw);
    out_.raw_number(index);
    out_.raw(R"(, "value": )"_raw);
    out_.raw_string_twice(value, R"(, "rawValue": )"_raw);
  }
  // The segment's name and place are read once per segment and field, not once per node, and
  // put into text once per segment.
  void enter(const ParsedSegment& s) {
    const int64_t index = static_cast<int64_t>(s.index() - 1);
    if (where_stem_ != 0 && index == segment_index_ && s.name() == segment_name_) return;
    segment_name_ = s.name();
    segment_index_ = index;
    name_text_.clear();
    platform::append_json_string(segment_name_, name_text_);
    where_.assign(R"(, "segmentName": )");
    where_.append(name_text_);
    where_.append(R"(, "segmentIndex": )");
    append_number(where_, static_cast<size_t>(segment_index_));
    segment_where_ = where_.size();
    where_.append(R"(, "fieldPosition": )");
    where_stem_ = where_.size();
  }
  // ", \"children\": [...]": the path followed by ".1" to ".count".
  void numbered_children(std::string_view path, size_t count) {
    out_.raw(R"(, "children": [)"_raw);
    child_.assign(path);
    child_ += '.';
    const size_t stem = child_.size();
    for (size_t k = 1; k <= count; ++k) {
      if (k > 1) out_.raw(R"(, )"_raw);
      child_.resize(stem);
      append_number(child_, k);
      out_.raw_string(child_.view());
    }
    out_.raw(R"(])"_raw);
  }

  platform::JsonTextWriter& out_;
  std::string_view segment_name_;
  int64_t segment_index_ = 0;
  const std::vector<std::string_view>* labels_ = nullptr;  // the field's component labels
  ShortText field_path_, repetition_path_, component_path_, child_, label_;
  std::string name_text_;  // the segment's name as JSON text
  // The place of the nodes: the segment's name and index, then the field's position (see
  // `field`); the segment's name and index are segment_where_ long, and where_stem_ with the
  // key of the position.
  ShortText where_;
  size_t segment_where_ = 0;
  size_t where_stem_ = 0;
};

// "validation_map": the findings under the paths that name a node (`names_node`), by path in
// the order first found.
template <class Out, class NamesNode>
void write_validation_map(const ParsedMessage& parsed, Out& out, NamesNode&& names_node) {
  Groups<const ValidationIssue*> validation_map;
  if (parsed.validation) {
    std::unordered_map<std::string_view, bool> named;
    for (const ValidationIssue& issue : *parsed.validation) {
      if (issue.path.empty()) continue;
      auto [it, first] = named.try_emplace(issue.path, false);
      if (first) it->second = names_node(std::string_view(issue.path));
      if (it->second) validation_map.add(issue.path, &issue);
    }
  }
  out.key("validation_map"_key);
  out.begin_object();
  for (const auto& [path, issues] : validation_map.groups()) {
    out.key(path);
    out.begin_array();
    for (const ValidationIssue* issue : issues) issue->write_json(out);
    out.end_array();
  }
  out.end_object();
}

// "segment_map": each segment name, in order of first appearance, with its segments' nodes.
template <class Out, class PutSegment>
void write_segment_map(Out& out, const Groups<size_t>& segment_map, const PutSegment& put_segment) {
  out.key("segment_map"_key);
  out.begin_object();
  for (const auto& [name, slots] : segment_map.groups()) {
    out.key(name);
    out.begin_array();
    for (size_t slot : slots) put_segment(slot);
    out.end_array();
  }
  out.end_object();
}

// The lookup of a message whose paths are each produced once, written as the nodes are read.
void write_unique_lookup(const ParsedMessage& parsed, platform::JsonTextWriter& out) {
  LookupTextWriter nodes(out);
  Groups<size_t> segment_map;  // segment name: the segments' slots
  // Each segment node appears in both maps: it is written once, here, and copied into both.
  std::string segment_text;
  std::vector<size_t> segment_starts;
  segment_starts.reserve(parsed.segment_count() + 1);
  {
    platform::JsonTextWriter segment_out(segment_text);
    LookupTextWriter segments(segment_out);
    for (size_t i = 0; i < parsed.segment_count(); ++i) {
      segment_starts.push_back(segment_text.size());
      segments.segment(parsed.segment(i));
    }
  }
  segment_starts.push_back(segment_text.size());
  const auto put_segment = [&](size_t slot) {
    out.begin_value();
    out.raw_text(
        std::string_view(segment_text)
            .substr(segment_starts[slot], segment_starts[slot + 1] - segment_starts[slot]));
    out.end_value();
  };
  out.begin_object();
  out.key("node_map"_key);
  out.begin_object();
  for (size_t i = 0; i < parsed.segment_count(); ++i) {
    const ParsedSegment s = parsed.segment(i);
    segment_map.add(s.name(), i);
    out.key(s.name());
    put_segment(i);
    for (size_t p = 1; p <= s.field_count(); ++p) nodes.field(s, *s.field(p));
  }
  out.end_object();
  write_segment_map(out, segment_map, put_segment);
  write_validation_map(parsed, out, [finder = NodeFinder(parsed)](std::string_view path) {
    return finder.find(path, nullptr);
  });
  out.end_object();
}

// The one layout of the lookup: {"node_map", "segment_map", "validation_map"}.
template <class Out>
void write_lookup(const ParsedMessage& parsed, Out& out) {
  const auto write_node = [&out](const PathNode& node) {
    if constexpr (std::is_same_v<Out, platform::JsonTextWriter>) {
      node.write_json(out);
    } else {
      out.value(node.to_json());
    }
  };
  // Usually every segment name is distinct: then the nodes are written as they are produced,
  // the field node of a field of several repetitions left out for its first repetition, which
  // takes its place. Otherwise they are gathered first, the last node of a path winning.
  const bool unique = paths_unique_by_segment(parsed);
  if constexpr (std::is_same_v<Out, platform::JsonTextWriter>) {
    if (unique) {
      write_unique_lookup(parsed, out);
      return;
    }
  }
  NodeMap node_map;
  ScratchNodes scratch;
  PathNode segment;
  Groups<size_t> segment_map;  // segment name: the segments' slots
  out.begin_object();
  out.key("node_map"_key);
  out.begin_object();
  for (size_t i = 0; i < parsed.segment_count(); ++i) {
    const ParsedSegment s = parsed.segment(i);
    segment_map.add(s.name(), i);
    fill_segment_node(segment, s);
    if (unique) {
      out.key(segment.path);
      write_node(segment);
    } else {
      node_map.put(PathNode(segment));
    }
    for (size_t p = 1; p <= s.field_count(); ++p) {
      const ParsedField f = *s.field(p);
      const bool repeated = f.repetition_count() >= 2;
      field_nodes(s, f, scratch, [&](const PathNode& node) {
        if (!unique) {
          node_map.put(PathNode(node));
        } else if (!repeated || node.kind != "field") {
          out.key(node.path);
          write_node(node);
        }
      });
    }
  }
  if (!unique) {
    for (const PathNode& node : node_map.nodes()) {
      out.key(node.path);
      write_node(node);
    }
  }
  out.end_object();
  write_segment_map(out, segment_map, [&](size_t slot) {
    fill_segment_node(segment, parsed.segment(slot));
    write_node(segment);
  });
  const NodeFinder finder(parsed);
  write_validation_map(parsed, out, [&](std::string_view path) {
    return unique ? finder.find(path, nullptr) : node_map.contains(std::string(path));
  });
  out.end_object();
}

}  // namespace

OrderedJson path_lookup_to_json(const ParsedMessage& parsed) {
  platform::JsonTreeBuilder out;
  write_lookup(parsed, out);
  return out.take();
}

void write_path_lookup(const ParsedMessage& parsed, platform::JsonTextWriter& out) {
  write_lookup(parsed, out);
}

}  // namespace tavrin::hl7
