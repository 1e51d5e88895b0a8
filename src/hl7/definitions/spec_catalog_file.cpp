#include "hl7/definitions/spec_catalog_file.h"

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/config.h"

namespace tavrin::hl7 {

namespace fs = std::filesystem;
using platform::OrderedJson;

namespace {

// The positions of a JSON text's structure, found without building values: the full catalog file
// holds every version while a process mostly reads one or two, so each version's entry is parsed
// only when its catalog is first built. The entry itself is then checked by the JSON parser.
class JsonScanner {
 public:
  // `text` must be the whole of a std::string (see skip_value).
  explicit JsonScanner(const std::string& text) : text_(text) {}

  size_t skip_blanks(size_t p) const {
    while (p < text_.size() &&
           (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) {
      ++p;
    }
    return p;
  }

  // From the opening quote to just past the closing one. The searches run in the C library, so
  // that even a build without optimisation passes the whole file quickly.
  std::optional<size_t> skip_string(size_t p) const {
    if (p >= text_.size() || text_[p] != '"') return std::nullopt;
    const char* data = text_.data();
    for (size_t from = p + 1; from < text_.size();) {
      const void* quote = std::memchr(data + from, '"', text_.size() - from);
      if (!quote) return std::nullopt;
      const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - data);
      size_t backslashes = 0;
      while (q - backslashes > p + 1 && data[q - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q + 1;
      from = q + 1;
    }
    return std::nullopt;
  }

  // From a value's first character to just past its last. `text_` ends in a NUL (it is a
  // std::string's), which JSON never holds outside the end.
  std::optional<size_t> skip_value(size_t p) const {
    if (p >= text_.size()) return std::nullopt;
    if (text_[p] == '"') return skip_string(p);
    const char* data = text_.data();
    if (text_[p] == '{' || text_[p] == '[') {
      size_t depth = 0;
      while (p < text_.size()) {
        p += std::strcspn(data + p, "\"{}[]");
        if (p >= text_.size() || data[p] == '\0') return std::nullopt;
        const char c = data[p];
        if (c == '"') {
          // Strings are skipped here rather than by skip_string: the file holds half a million.
          // (The quote at p stops the count of backslashes before a closing quote.)
          size_t from = p + 1;
          while (true) {
            const void* quote = std::memchr(data + from, '"', text_.size() - from);
            if (!quote) return std::nullopt;
            const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - data);
            size_t backslashes = 0;
            while (data[q - backslashes - 1] == '\\') ++backslashes;
            from = q + 1;
            if (backslashes % 2 == 0) break;
          }
          p = from;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (--depth == 0) {
          return p + 1;
        }
        ++p;
      }
      return std::nullopt;
    }
    const size_t end = p + std::strcspn(data + p, ",}] \t\r\n");
    return end == p ? std::nullopt : std::optional<size_t>(std::min(end, text_.size()));
  }

  struct Member {
    std::string key;
    size_t begin = 0;  // the value's range
    size_t end = 0;
  };
  // The members of the object whose "{" is at `p`, and the position just past its "}".
  std::optional<std::pair<std::vector<Member>, size_t>> members(size_t p) const {
    if (p >= text_.size() || text_[p] != '{') return std::nullopt;
    std::vector<Member> out;
    p = skip_blanks(p + 1);
    if (p < text_.size() && text_[p] == '}') return std::make_pair(std::move(out), p + 1);
    while (true) {
      const auto key_end = skip_string(p);
      if (!key_end) return std::nullopt;
      const OrderedJson key = platform::parse_json_or_discarded(text_.substr(p, *key_end - p));
      if (!key.is_string()) return std::nullopt;
      p = skip_blanks(*key_end);
      if (p >= text_.size() || text_[p] != ':') return std::nullopt;
      p = skip_blanks(p + 1);
      const auto value_end = skip_value(p);
      if (!value_end) return std::nullopt;
      out.push_back({key.get<std::string>(), p, *value_end});
      p = skip_blanks(*value_end);
      if (p < text_.size() && text_[p] == ',') {
        p = skip_blanks(p + 1);
        continue;
      }
      if (p < text_.size() && text_[p] == '}') return std::make_pair(std::move(out), p + 1);
      return std::nullopt;
    }
  }

 private:
  std::string_view text_;
};

// Where each version's entry lies in the reference file, and the entries asked for. A file that
// opens with an "index" (each version's entry as [first byte, byte after the last]) is read only
// there and where the versions asked for lie: a process mostly reads one or two of its twelve
// versions. A file without one is read whole and its structure scanned for the entries.
class SpecCatalog {
 public:
  SpecCatalog() = default;
  // `whole`: the text is read whole even when it opens with an index.
  explicit SpecCatalog(fs::path path, bool whole = false) : path_(std::move(path)) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path_, ec);
    if (ec) return;
    if (!whole && read_index(size)) return;
    // No usable index: the whole text, scanned for the entries.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text_ = std::move(buffer).str();
    const JsonScanner scan(text_);
    const std::string_view view(text_);
    const auto top = scan.members(scan.skip_blanks(bom_length(view)));
    if (!top || scan.skip_blanks(top->second) != view.size()) {
      // A broken delivery file must not take the catalog down: the built-in definitions stand.
      std::cerr << "hl7 reference catalog " << path_.string()
                << " is not a JSON object; using the built-in definitions" << std::endl;
      return;
    }
    for (const auto& member : top->first) {
      if (member.key != "versions") continue;
      const auto versions = scan.members(member.begin);
      ranges_.clear();
      if (!versions) continue;
      for (const auto& v : versions->first) ranges_[v.key] = {v.begin, v.end};
    }
  }

  // The entry of a version, read and parsed anew on each ask (the catalog built from it is
  // cached, so that happens once per version until the cache is cleared), or null when the
  // file has none or it is not a JSON object.
  std::shared_ptr<const OrderedJson> entry(std::string_view version) const {
    auto range = ranges_.find(version);
    if (range == ranges_.end()) return nullptr;
    const auto [begin, end] = range->second;
    std::string piece;
    std::string_view text;
    if (indexed_) {
      std::ifstream in(path_, std::ios::binary);
      piece.resize(end - begin);
      if (in.seekg(static_cast<std::streamoff>(begin)) &&
          in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) {
        text = piece;
      }
    } else {
      text = std::string_view(text_).substr(begin, end - begin);
    }
    auto value = std::make_shared<OrderedJson>(platform::parse_json_or_discarded(text));
    if (value->is_object()) return value;
    if (indexed_) {
      // The index no longer fits the text (a file edited by hand): the file is read whole.
      std::shared_ptr<const SpecCatalog> whole;
      {
        std::lock_guard lock(mutex_);
        if (!whole_) whole_ = std::make_shared<const SpecCatalog>(path_, true);
        whole = whole_;
      }
      return whole->entry(version);
    }
    std::lock_guard lock(mutex_);
    if (warned_.insert(std::string(version)).second) {
      std::cerr << "hl7 reference catalog " << path_.string() << ": the entry of " << version
                << " is not a JSON object; using the built-in definitions" << std::endl;
    }
    return nullptr;
  }

 private:
  static size_t bom_length(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  }

  // The index among the first members of the file's object, before "versions"; false when
  // there is none or it does not fit the file.
  bool read_index(uintmax_t size) {
    constexpr size_t kHead = 64 * 1024;
    std::string head(static_cast<size_t>(std::min<uintmax_t>(size, kHead)), '\0');
    std::ifstream in(path_, std::ios::binary);
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    const JsonScanner scan(head);
    size_t p = scan.skip_blanks(bom_length(head));
    if (p >= head.size() || head[p] != '{') return false;
    p = scan.skip_blanks(p + 1);
    while (p < head.size()) {
      const auto key_end = scan.skip_string(p);
      if (!key_end) return false;
      const OrderedJson key = platform::parse_json_or_discarded(head.substr(p, *key_end - p));
      p = scan.skip_blanks(*key_end);
      if (!key.is_string() || p >= head.size() || head[p] != ':') return false;
      p = scan.skip_blanks(p + 1);
      const auto value_end = scan.skip_value(p);
      if (!value_end) return false;
      if (key == "versions") return false;
      if (key == "index") {
        const OrderedJson index =
            platform::parse_json_or_discarded(std::string_view(head).substr(p, *value_end - p));
        if (!index.is_object()) return false;
        std::map<std::string, std::pair<size_t, size_t>, std::less<>> ranges;
        for (const auto& [version, range] : index.items()) {
          if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
              !range[1].is_number_unsigned()) {
            return false;
          }
          const auto begin = range[0].get<uint64_t>();
          const auto end = range[1].get<uint64_t>();
          if (begin >= end || end > size) return false;
          ranges[version] = {static_cast<size_t>(begin), static_cast<size_t>(end)};
        }
        ranges_ = std::move(ranges);
        indexed_ = true;
        return true;
      }
      p = scan.skip_blanks(*value_end);
      if (p >= head.size() || head[p] != ',') return false;
      p = scan.skip_blanks(p + 1);
    }
    return false;
  }

  fs::path path_;
  bool indexed_ = false;
  std::string text_;  // the whole file, when it has no index
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> ranges_;
  mutable std::mutex mutex_;
  mutable std::set<std::string, std::less<>> warned_;
  mutable std::shared_ptr<const SpecCatalog> whole_;  // read when the index does not fit
};

std::shared_ptr<const SpecCatalog> read_spec_catalog(const fs::path& path) {
  if (path.empty()) return std::make_shared<SpecCatalog>();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::make_shared<SpecCatalog>();
  return std::make_shared<SpecCatalog>(path);
}

std::mutex spec_mutex;
std::shared_ptr<const SpecCatalog> spec_instance;

std::shared_ptr<const SpecCatalog> spec_catalog() {
  std::lock_guard lock(spec_mutex);
  if (!spec_instance) spec_instance = read_spec_catalog(default_spec_catalog_path());
  return spec_instance;
}

}  // namespace

fs::path default_spec_catalog_path() {
  return platform::HostPaths::current().program_root / "data" / "hl7_spec_catalog.json";
}

std::shared_ptr<const OrderedJson> spec_catalog_entry(std::string_view version) {
  return spec_catalog()->entry(version);
}

void replace_spec_catalog(const fs::path& path) {
  std::lock_guard lock(spec_mutex);
  spec_instance = read_spec_catalog(path);
}

}  // namespace tavrin::hl7
