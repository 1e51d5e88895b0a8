// The per-thread cache of the codec and the catalog: what it finds, what it gives up, and that an
// owner made where a destroyed one was is never taken for it.
#include "platform/thread_local_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "hl7/definitions/catalog.h"

namespace tavrin::hl7 {
namespace {

using platform::OwnerKey;
using platform::ThreadLocalCache;

TEST(ThreadLocalCache, FindsAnEqualKeyOfTheSameGenerationOnly) {
  ThreadLocalCache<std::string, int, 2> cache;
  EXPECT_EQ(cache.find(std::string_view("2.5.1")), nullptr);
  cache.put(std::string_view("2.5.1"), 1, 7);
  ASSERT_NE(cache.find(std::string_view("2.5.1"), 7), nullptr);
  EXPECT_EQ(*cache.find(std::string_view("2.5.1"), 7), 1);
  EXPECT_EQ(cache.find(std::string_view("2.5.1"), 8), nullptr) << "the owner moved on";
  EXPECT_EQ(cache.find(std::string_view("2.5"), 7), nullptr);
}

TEST(ThreadLocalCache, GivesUpTheOldestButNeverTheOneKeptAndReusesAnEqualKey) {
  ThreadLocalCache<int, int, 2> cache;
  cache.put(1, 10);
  cache.put(2, 20);
  cache.put(1, 11);  // in place of the answer under 1, not of the oldest
  ASSERT_NE(cache.find(2), nullptr);
  EXPECT_EQ(*cache.find(1), 11);
  const int* kept = cache.find(1);
  cache.put(3, 30, 0, kept);  // the oldest slot holds 1, which is kept: 2 goes
  EXPECT_EQ(cache.find(2), nullptr);
  EXPECT_EQ(*cache.find(1), 11);
  EXPECT_EQ(*cache.find(3), 30);
}

TEST(ThreadLocalCache, LetsGoTheAnswersOfAnOlderGenerationAtTheNextPut) {
  ThreadLocalCache<int, std::shared_ptr<int>, 4> cache;
  auto held = std::make_shared<int>(1);
  cache.put(1, held, 1);
  EXPECT_EQ(held.use_count(), 2);
  cache.put(2, std::make_shared<int>(2), 2);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(cache.find(1, 1), nullptr);
}

// The owner is destroyed and another made in the very same storage: same address, another owner.
TEST(ThreadLocalCache, AnOwnerMadeWhereADestroyedOneWasIsNotTakenForIt) {
  alignas(int) static unsigned char storage[sizeof(int)];
  auto in_storage = [](int value) {
    return std::shared_ptr<const int>(new (storage) int(value), [](const int*) {});
  };
  ThreadLocalCache<OwnerKey<const int>, std::string, 4> cache;
  std::shared_ptr<const int> first = in_storage(1);
  cache.put(first, std::string("answer of the first"));
  ASSERT_NE(cache.find(first), nullptr);
  const void* address = first.get();
  first.reset();
  std::shared_ptr<const int> second = in_storage(2);
  ASSERT_EQ(static_cast<const void*>(second.get()), address);
  EXPECT_EQ(cache.find(second), nullptr);
  EXPECT_EQ(cache.find(std::shared_ptr<const int>()), nullptr);
}

// A cleared catalog cache hands out a fresh catalog, not one a thread kept for itself.
TEST(ThreadLocalCache, ACatalogCacheClearedIsNotAnsweredFromTheThreadsOwn) {
  const CatalogPtr before = get_catalog("2.5.1");
  EXPECT_EQ(get_catalog("2.5.1"), before);
  clear_catalog_cache();
  const CatalogPtr after = get_catalog("2.5.1");
  EXPECT_NE(after, before);
  EXPECT_EQ(get_catalog("2.5.1"), after);
  EXPECT_EQ(after->version, "2.5.1");
}

}  // namespace
}  // namespace tavrin::hl7
