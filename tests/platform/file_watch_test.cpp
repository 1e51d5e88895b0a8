#include "platform/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every kind of change to the watched file, made after the generation was read and before the
// watch is asked again, is reported at once: no change is missed for want of waiting.
TEST(FileWatch, EveryChangeToTheFileIsReportedOnTheNextAsk) {
  struct Case {
    const char* name;
    bool file_exists;
    std::function<void(const fs::path& file, const fs::path& folder)> change;
  };
  const Case cases[] = {
      {"written in place", true, [](const fs::path& f, const fs::path&) { write_file(f, "[1]"); }},
      {"replaced by rename", true,
       [](const fs::path& f, const fs::path& dir) {
         write_file(dir / "next.json", "[2]");
         fs::rename(dir / "next.json", f);
       }},
      {"deleted", true, [](const fs::path& f, const fs::path&) { fs::remove(f); }},
      {"created", false, [](const fs::path& f, const fs::path&) { write_file(f, "[3]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir / "profiles.json";
    if (c.file_exists) write_file(file, "[]");
    FileWatch watch(file);
    ASSERT_TRUE(watch.usable());
    const uint64_t seen = watch.generation();
    EXPECT_TRUE(watch.unchanged(seen));
    EXPECT_TRUE(watch.unchanged(seen));  // asking takes nothing off the queue
    c.change(file, dir.path());
    EXPECT_FALSE(watch.unchanged(seen));
    EXPECT_TRUE(watch.take_events());
    EXPECT_FALSE(watch.unchanged(seen));  // the generation moved on with the events taken
  }
}

TEST(FileWatch, AQueueThatOverflowedStillReportsAChangeAndLeavesTheWatchBroken) {
  testing::TempDir dir;
  const fs::path file = dir / "profiles.json";
  write_file(file, "[]");
  FileWatch watch(file);
  ASSERT_TRUE(watch.usable());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto write_in_place = [&](int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
  };
  // Bytes written keep the watches as they are.
  write_in_place(3);
  EXPECT_FALSE(watch.unchanged(watch.generation()));
  EXPECT_TRUE(watch.take_events());
  EXPECT_FALSE(watch.broken());
  EXPECT_TRUE(watch.unchanged(watch.generation()));
  // Each write is reported for the file and for its folder in turn, so the kernel cannot merge
  // them: more events than its queue holds, which then ends in its lost-events record. Events
  // were lost, so the watch can no longer vouch for the file.
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit > (1 << 20)) {
    ::close(fd);
    GTEST_SKIP() << "an inotify queue of " << queue_limit;
  }
  const uint64_t seen = watch.generation();
  write_in_place(queue_limit / 2 + 1000);
  ::close(fd);
  EXPECT_FALSE(watch.unchanged(seen));
  EXPECT_TRUE(watch.take_events());
  EXPECT_TRUE(watch.broken());
  EXPECT_FALSE(watch.unchanged(watch.generation()));
}

}  // namespace
}  // namespace tavrin::platform
