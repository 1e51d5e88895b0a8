/*
 * Compares an answer with a stored file byte for byte and, when they differ, explains the
 * difference in two views: the bytes around the first mismatch and a line diff of the indented
 * JSON. matches_golden drives it all. In update mode it writes the file and returns before any
 * comparison; otherwise it reads the file and calls the helpers only on a mismatch. The helpers
 * work purely on text in memory.
 */
#include "support/golden.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/json_text.h"

#ifndef TAVRIN_GOLDEN_DIR
#error "TAVRIN_GOLDEN_DIR names the folder of the golden files"
#endif

namespace tavrin::testing {
namespace {

constexpr size_t kContextBytes = 60;
constexpr size_t kContextLines = 3;
constexpr size_t kMostLinesShown = 20;

// Only the exact value 1 turns updating on; an unset variable, an empty one or "true" leaves the
// comparison in force.
bool updating() {
  const char* value = std::getenv("TAVRIN_UPDATE_GOLDEN");
  return value != nullptr && std::string_view(value) == "1";
}

// Control characters and bytes outside ASCII written as escapes, so that they stay visible.
std::string visible(std::string_view bytes) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // Taken as unsigned, since a signed char from 0x80 up would be negative and index kHex out of
  // bounds.
  for (const unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Shows up to 60 bytes on each side of the offset, with [>>] at the place itself. Offset 100 in
// 130 bytes gives from 40 and to 130, so dots stand in front but not behind. The offset may equal
// the size, and then nothing follows the mark.
std::string around(std::string_view bytes, size_t offset) {
  const size_t from = offset > kContextBytes ? offset - kContextBytes : 0;
  const size_t to = std::min(bytes.size(), offset + kContextBytes);
  std::string out = from > 0 ? "..." : "";
  out += visible(bytes.substr(from, offset - from));
  out += "[>>]";
  out += visible(bytes.substr(offset, to - offset));
  if (to < bytes.size()) out += "...";
  return out;
}

// Throws on text that is not JSON, which line_diff catches and turns into an empty diff.
std::vector<std::string> indented_lines(std::string_view json_text) {
  const std::string indented = platform::OrderedJson::parse(json_text).dump(
      2, ' ', false, platform::OrderedJson::error_handler_t::replace);
  std::vector<std::string> lines;
  std::istringstream in(indented);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The differing middle of the two indented documents, after their common first and last lines,
// with a few common lines before it.
std::string line_diff(std::string_view expected, std::string_view actual) {
  std::vector<std::string> want;
  std::vector<std::string> got;
  try {
    want = indented_lines(expected);
    got = indented_lines(actual);
  } catch (const std::exception&) {
    return "";  // not both JSON: the byte context says it all
  }
  size_t head = 0;
  while (head < want.size() && head < got.size() && want[head] == got[head]) ++head;
  // The tail counts only lines the head has left over, so the two never overlap. With golden lines
  // a, b, b and actual a, b, the head is 2 and the tail stays 0, and the diff shows the one extra
  // b.
  size_t tail = 0;
  while (tail < want.size() - head && tail < got.size() - head &&
         want[want.size() - 1 - tail] == got[got.size() - 1 - tail]) {
    ++tail;
  }
  std::ostringstream out;
  out << "first differing line " << head + 1 << " of the indented JSON (- golden, + actual):\n";
  for (size_t i = head > kContextLines ? head - kContextLines : 0; i < head; ++i) {
    out << "  " << want[i] << "\n";
  }
  const auto show = [&](const std::vector<std::string>& lines, const char* mark) {
    // Never below head, thanks to the bound on tail, so the subtraction further down cannot wrap.
    // With 25 differing lines, 20 are printed and then "5 more lines".
    const size_t end = lines.size() - tail;
    for (size_t i = head; i < end && i < head + kMostLinesShown; ++i) {
      out << mark << lines[i] << "\n";
    }
    if (end > head + kMostLinesShown) {
      out << mark << "... " << end - head - kMostLinesShown << " more lines\n";
    }
  };
  show(want, "- ");
  show(got, "+ ");
  return out.str();
}

}  // namespace

std::string golden_path(std::string_view relative) {
  return (std::filesystem::path(TAVRIN_GOLDEN_DIR) / relative).string();
}

::testing::AssertionResult matches_golden(std::string_view relative, std::string_view actual) {
  const std::string path = golden_path(relative);
  if (updating()) {
    // An ofstream creates a file but not its folders, so a golden file in a new folder needs them
    // made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    if (!out) return ::testing::AssertionFailure() << "could not write " << path;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "no golden file " << path << " (TAVRIN_UPDATE_GOLDEN=1 writes it)";
  }
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (expected == actual) return ::testing::AssertionSuccess();

  // The four-iterator form stops at the end of the shorter text: golden "abcd" against actual "ab"
  // gives offset 2, the whole size of the actual answer.
  const size_t offset = static_cast<size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first -
      expected.begin());
  return ::testing::AssertionFailure()
         << "the answer differs from " << path << "\n"
         << "sizes: golden " << expected.size() << ", actual " << actual.size()
         << "; first differing byte at offset " << offset << "\n"
         << "golden: " << around(expected, offset) << "\n"
         << "actual: " << around(actual, offset) << "\n"
         << line_diff(expected, actual)
         << "(TAVRIN_UPDATE_GOLDEN=1 rewrites the file with the actual answer)";
}

}  // namespace tavrin::testing
