#include "hl7/codec/mark_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tavrin::hl7 {
namespace {

// The clean whole blocks before the first of the five characters, or before the end.
size_t expected_run(const std::string& text, const std::string& stops) {
  const size_t first = text.find_first_of(stops);
  const size_t end = first == std::string::npos ? text.size() : first;
  return end / scan::kBlock * scan::kBlock;
}

// Every form the processor has gives the same answer and stores the same bytes, wherever the
// first delimiter falls, for the usual and for unusual delimiters, and for bytes above 0x7F.
TEST(MarkScan, EveryFormPassesOverTheSameRun) {
  struct Delimiters {
    char field, repetition, component;
  };
  const Delimiters sets[] = {{'|', '~', '^'}, {'#', '!', '$'}};
  std::mt19937 random(7);
  for (const scan::Variant& variant : scan::variants()) {
    for (const Delimiters& d : sets) {
      const std::string stops{'\r', '\n', d.field, d.repetition, d.component};
      for (const size_t length : {0, 1, 31, 32, 33, 64, 127, 128, 129, 200, 257, 8200}) {
        std::string clean(length, 'a');
        for (char& c : clean) {
          // Letters, '&', '\\' and high bytes: nothing the scan stops at.
          do {
            c = static_cast<char>(random() % 256);
          } while (stops.find(c) != std::string::npos);
        }
        std::vector<std::string> texts{clean};
        for (const char stop : stops) {
          for (const size_t at : {size_t{0}, size_t{5}, size_t{31}, size_t{32}, size_t{100},
                                  size_t{127}, size_t{128}, size_t{130}, length - 1}) {
            if (at >= length) continue;
            std::string text = clean;
            text[at] = stop;
            texts.push_back(text);
          }
        }
        for (const std::string& text : texts) {
          const size_t want = expected_run(text, stops);
          std::string out(text.size() + 1, '\x01');
          EXPECT_EQ(variant.skip(text.data(), text.size(), out.data(), d.field, d.repetition,
                                 d.component),
                    want)
              << variant.name << " length " << length;
          EXPECT_EQ(out.substr(0, want), text.substr(0, want)) << variant.name;
          EXPECT_EQ(out.find_first_not_of('\x01', want), std::string::npos)
              << variant.name << ": wrote past the run";
          EXPECT_EQ(
              variant.skip(text.data(), text.size(), nullptr, d.field, d.repetition, d.component),
              want)
              << variant.name << " without a copy";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::hl7
