#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrin::platform::hex_encode;
using tavrin::platform::hmac_sha256;

struct HmacCase {
  std::string key;
  std::string message;
  std::string expected;  // hex
};

// Published vectors (RFC 4231 cases 2 and 6: a short key, a key longer than a block) and the
// empty key, each computed on one thread right after the others, so that a context re-keyed
// badly (an empty key keeping the key before it) shows.
const std::vector<HmacCase>& cases() {
  static const std::vector<HmacCase> kCases = {
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  return kCases;
}

TEST(Hmac, MatchesPublishedVectorsCallAfterCall) {
  for (const HmacCase& c : cases()) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.message)), c.expected) << c.message;
  }
}

TEST(Hmac, EachThreadSignsWithItsOwnKey) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 200; ++round) {
        const HmacCase& c = cases()[(t + static_cast<size_t>(round)) % cases().size()];
        if (hex_encode(hmac_sha256(c.key, c.message)) != c.expected) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : wrong) EXPECT_EQ(count, 0);
}

// Identifiers drawn in blocks per thread: across many blocks and several threads at once, and
// for a request larger than a block, no identifier comes out twice.
TEST(IdentifierBytes, NeverRepeatAcrossBlocksAndThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;  // ten bytes each: about five blocks a thread
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(tavrin::platform::identifier_bytes(10));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& list : drawn) {
    for (const std::string& bytes : list) {
      ASSERT_EQ(bytes.size(), 10u);
      EXPECT_TRUE(seen.insert(bytes).second);
    }
  }
  const std::string large = tavrin::platform::identifier_bytes(10000);
  EXPECT_EQ(large.size(), 10000u);
  EXPECT_NE(large.substr(0, 5000), large.substr(5000));
}

}  // namespace
