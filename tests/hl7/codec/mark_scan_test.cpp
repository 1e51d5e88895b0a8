#include "hl7/codec/mark_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace tavrin::hl7 {
namespace {

struct Delimiters {
  char field, repetition, component;
};

// The clean whole blocks before the first of the five characters, or before the end.
size_t expected_run(const std::string& text, const std::string& stops) {
  const size_t first = text.find_first_of(stops);
  const size_t end = first == std::string::npos ? text.size() : first;
  return end / scan::kBlock * scan::kBlock;
}

// Every form the processor has gives the same answer and stores the same bytes, wherever the
// first delimiter falls, for the usual and for unusual delimiters, and for bytes above 0x7F.
TEST(MarkScan, EveryFormPassesOverTheSameRun) {
  const Delimiters sets[] = {{'|', '~', '^'}, {'#', '!', '$'}};
  std::mt19937 random(7);
  const std::vector<scan::Variant> variants = scan::variants();
  ASSERT_FALSE(variants.empty());
  EXPECT_STREQ(variants.back().name, "plain") << "every build has the plain form";
  for (const scan::Variant& variant : variants) {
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

// The usual delimiters, unusual ones, and a repetition character that is also the field
// character (a delimiter may equal another).
const Delimiters kDelimiterSets[] = {{'|', '~', '^'}, {'#', '!', '$'}, {'|', '|', '^'}};

// Random bytes (high ones too) of the given length, none of them one of `stops`.
std::string clean_bytes(std::mt19937& random, size_t length, const std::string& stops) {
  std::string text(length, 'a');
  for (char& c : text) {
    do {
      c = static_cast<char>(random() % 256);
    } while (stops.find(c) != std::string::npos);
  }
  return text;
}

// Texts of every length up to 300: clean, with one of the five characters at each offset in
// turn, and with a few of them strewn at random.
template <class Check>
void for_each_marked_text(const Delimiters& d, Check&& check) {
  const std::string stops{'\r', '\n', d.field, d.repetition, d.component};
  std::mt19937 random(11);
  for (size_t length = 0; length <= 300; ++length) {
    const std::string clean = clean_bytes(random, length, stops);
    check(clean);
    for (size_t at = 0; at < length; ++at) {
      std::string text = clean;
      text[at] = stops[(at + length) % stops.size()];
      check(text);
    }
    for (int k = 0; k < 4 && length > 0; ++k) {
      std::string text = clean;
      for (int marks = 0; marks < 1 + k * 3; ++marks) {
        text[random() % length] = stops[random() % stops.size()];
      }
      check(text);
    }
  }
}

// Each form of the pass answers as the plain one does over short texts with a delimiter at every
// offset, and stores the same bytes.
TEST(MarkScan, EveryFormAgreesWithThePlainOneAtEveryOffset) {
  const std::vector<scan::Variant> variants = scan::variants();
  ASSERT_FALSE(variants.empty());
  const scan::Variant plain = variants.back();
  ASSERT_STREQ(plain.name, "plain");
  for (const Delimiters& d : kDelimiterSets) {
    for_each_marked_text(d, [&](const std::string& text) {
      std::string want_out(text.size() + 1, '\x01');
      const size_t want =
          plain.skip(text.data(), text.size(), want_out.data(), d.field, d.repetition, d.component);
      for (const scan::Variant& variant : variants) {
        std::string out(text.size() + 1, '\x01');
        ASSERT_EQ(
            variant.skip(text.data(), text.size(), out.data(), d.field, d.repetition, d.component),
            want)
            << variant.name << " length " << text.size();
        ASSERT_EQ(out, want_out) << variant.name << " length " << text.size();
      }
    });
  }
}

// The marks of each block as the parser reads a text (whole blocks by the vector form, the end
// by the block that ends there, or byte by byte when the text is shorter than a block) are those
// the byte-by-byte reading of the same bytes gives, and every byte is stored once read.
TEST(MarkScan, BlockMarksAgreeWithTheByteByByteReading) {
  constexpr size_t kBlock = scan::MarkScanner::kBlock;
  for (const Delimiters& d : kDelimiterSets) {
    HL7Delimiters delimiters;
    delimiters.field = d.field;
    delimiters.repetition = d.repetition;
    delimiters.component = d.component;
    const scan::MarkScanner scanner(delimiters);
    for_each_marked_text(d, [&](const std::string& text) {
      const size_t size = text.size();
      std::string copy(size, '\x01');
      for (size_t base = 0; base < size; base += kBlock) {
        const size_t width = std::min(kBlock, size - base);
        const scan::BlockMarks want = scanner.tail(text.data() + base, width, nullptr);
        scan::BlockMarks got;
        if (width == kBlock) {
          got = scanner.block(text.data() + base, copy.data() + base);
          ASSERT_EQ(scanner.block(text.data() + base, nullptr), want);
        } else if (size >= kBlock) {
          got = scanner.last(text.data() + size, width, copy.data() + size);
        } else {
          got = scanner.tail(text.data() + base, width, copy.data() + base);
        }
        ASSERT_EQ(got.stops, want.stops) << "length " << size << " block at " << base;
        ASSERT_EQ(got.repetitions, want.repetitions) << "length " << size << " block at " << base;
        ASSERT_EQ(got.components, want.components) << "length " << size << " block at " << base;
      }
      ASSERT_EQ(copy, text) << "length " << size;
    });
  }
}

// The byte-by-byte reading itself: bit k of each mask is byte k of the block.
TEST(MarkScan, TailMarksEachByteByItsBit) {
  HL7Delimiters delimiters;
  const scan::MarkScanner scanner(delimiters);
  const std::string text = "PID|1~2^a\r\nx|";
  const scan::BlockMarks b = scanner.tail(text.data(), text.size(), nullptr);
  EXPECT_EQ(b.stops, (1u << 3) | (1u << 9) | (1u << 10) | (1u << 12));
  EXPECT_EQ(b.repetitions, 1u << 5);
  EXPECT_EQ(b.components, 1u << 7);
}

}  // namespace
}  // namespace tavrin::hl7
