// The parent link of every segment: for each segment type, the types it may hang under, and
// the nearest earlier segment of one of them.
#include <algorithm>
#include <array>

#include "hl7/codec/parser.h"
#include "hl7/codec/segment_name_key.h"

namespace tavrin::hl7 {

namespace {

constexpr std::array<std::string_view, 5> kRootSegments = {"MSH", "EVN", "MSA", "ERR", "SFT"};

struct ParentRow {
  std::string_view segment;
  std::vector<std::string_view> candidates;
};

const std::vector<ParentRow>& parent_candidates() {
  static const std::vector<ParentRow> rows = {
      {"PD1", {"PID"}},
      {"NK1", {"PID"}},
      {"PV1", {"PID"}},
      {"PV2", {"PV1"}},
      {"AL1", {"PID", "PV1"}},
      {"GT1", {"PID", "PV1"}},
      {"IN1", {"PID", "PV1"}},
      {"ORC", {"PID", "PV1"}},
      {"DG1", {"PV1", "PID"}},
      {"PR1", {"PV1", "PID"}},
      {"ACC", {"PV1", "PID"}},
      {"DRG", {"DG1", "PV1"}},
      {"IN2", {"IN1"}},
      {"IN3", {"IN1", "IN2"}},
      {"OBR", {"ORC", "PID", "PV1"}},
      {"OBX", {"OBR", "ORC", "PID"}},
      {"SPM", {"OBR", "ORC"}},
      {"TQ1", {"ORC", "OBR"}},
      {"TQ2", {"TQ1", "ORC", "OBR"}},
      {"RXA", {"ORC", "RXE"}},
      {"RXE", {"ORC"}},
      {"RXR", {"RXE", "RXA", "ORC"}},
      {"RXC", {"RXE", "RXA"}},
      {"ROL", {"PV1", "ORC", "PID"}},
      {"NTE",
       {"OBX", "OBR", "ORC", "PID", "PV1", "IN1", "AL1", "DG1", "PR1", "GT1", "RXA", "RXE", "SPM",
        "MSH"}},
  };
  return rows;
}

const ParentRow* parent_row(std::string_view name) {
  if (std::find(kRootSegments.begin(), kRootSegments.end(), name) != kRootSegments.end()) {
    return nullptr;
  }
  for (const ParentRow& row : parent_candidates()) {
    if (row.segment == name) return &row;
  }
  return nullptr;
}

// The segment types that take part in parent links, numbered, with each type's candidates as
// numbers, so a pass over many segments keeps the last position of each type instead of walking
// back (a message of 100,000 NTE lines would otherwise take quadratic time).
struct LinkTable {
  std::vector<uint32_t> types;               // packed names, by id
  std::vector<std::vector<int>> candidates;  // by id; empty: no parent ever
  std::vector<bool> has_row;

  // The ids by packed name, open addressing over a table far larger than the types (every
  // segment of every message is looked up; no type packs to 0, the empty slot).
  static constexpr size_t kSlots = 256;
  std::array<uint32_t, kSlots> slot_keys{};
  std::array<int, kSlots> slot_ids{};

  static size_t slot_of(uint32_t packed) { return (packed * 2654435761u) >> 24; }

  int id_of(uint32_t packed) const {
    for (size_t s = slot_of(packed);; s = (s + 1) % kSlots) {
      if (slot_keys[s] == packed) return slot_keys[s] == 0 ? -1 : slot_ids[s];
      if (slot_keys[s] == 0) return -1;
    }
  }

  int add(uint32_t packed) {
    const int id = static_cast<int>(types.size());
    types.push_back(packed);
    candidates.emplace_back();
    has_row.push_back(false);
    size_t s = slot_of(packed);
    while (slot_keys[s] != 0) s = (s + 1) % kSlots;
    slot_keys[s] = packed;
    slot_ids[s] = id;
    return id;
  }
};

const LinkTable& link_table() {
  static const LinkTable table = [] {
    LinkTable t;
    auto ensure = [&](std::string_view name) {
      uint32_t packed = pack_segment_name(name);
      int id = t.id_of(packed);
      if (id >= 0) return id;
      return t.add(packed);
    };
    for (const ParentRow& row : parent_candidates()) {
      int id = ensure(row.segment);
      std::vector<int> ids;
      for (std::string_view c : row.candidates) ids.push_back(ensure(c));
      t.candidates[static_cast<size_t>(id)] = ids;
      t.has_row[static_cast<size_t>(id)] = true;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::optional<size_t> parent_index_for(std::span<const std::string_view> names, size_t position) {
  if (position == 0 || position >= names.size()) return std::nullopt;
  const ParentRow* row = parent_row(names[position]);
  if (!row) return std::nullopt;
  for (size_t p = position; p-- > 0;) {
    if (std::find(row->candidates.begin(), row->candidates.end(), names[p]) !=
        row->candidates.end()) {
      return p;
    }
  }
  return std::nullopt;
}

void link_parent_segments(std::span<const uint32_t> keys, std::span<int64_t> parents) {
  const LinkTable& table = link_table();
  // The last position of each type, on the stack for the table as it is (some forty types).
  constexpr size_t kOnStack = 64;
  std::array<int64_t, kOnStack> small;
  std::vector<int64_t> large;
  int64_t* last_seen = small.data();
  if (table.types.size() > kOnStack) {
    large.resize(table.types.size());
    last_seen = large.data();
  }
  std::fill(last_seen, last_seen + table.types.size(), int64_t{-1});
  for (size_t p = 0; p < keys.size(); ++p) {
    parents[p] = -1;
    int id = table.id_of(keys[p]);
    if (id < 0) continue;
    if (p > 0 && table.has_row[static_cast<size_t>(id)]) {
      int64_t best = -1;
      for (int candidate : table.candidates[static_cast<size_t>(id)]) {
        best = std::max(best, last_seen[static_cast<size_t>(candidate)]);
      }
      parents[p] = best;
    }
    last_seen[static_cast<size_t>(id)] = static_cast<int64_t>(p);
  }
}

std::vector<std::optional<size_t>> assign_parent_indexes(std::span<const std::string_view> names) {
  std::vector<uint32_t> keys(names.size());
  for (size_t p = 0; p < names.size(); ++p) keys[p] = pack_segment_name(names[p]);
  std::vector<int64_t> links(names.size());
  link_parent_segments(keys, links);
  std::vector<std::optional<size_t>> parents(names.size());
  for (size_t p = 0; p < names.size(); ++p) {
    if (links[p] >= 0) parents[p] = static_cast<size_t>(links[p]);
  }
  return parents;
}

}  // namespace tavrin::hl7
