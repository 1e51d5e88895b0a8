// Parse with profile detection against the number of approved custom profiles: one typical
// ADT^A01 parsed with detection (no requested version) with 0, 10 and 100 approved profiles in
// the store, on 1, 4 and 8 threads, beside the same parse with a requested version (the codec
// alone, no detection). items_per_second is messages per second of all threads together.
//
// Each profile is made through the store as a user makes one (created, given field rules,
// approved): four rules on fields of the message, so detection reads the message's values and
// scores every profile, and none wins (the usual case: profiles of other senders).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "adt_a01_message.h"
#include "hl7/codec/parser.h"
#include "hl7/profiles/profile_store.h"
#include "hl7/profiles/stored_profiles.h"

namespace {

using namespace tavrin;

const std::string& kMessage = bench::kAdtA01Message;

std::filesystem::path data_root() {
  static const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                            ("tavrin-profiles-bench-" + std::to_string(::getpid()));
  return root;
}

// A data directory holding `count` approved profiles, made once.
std::filesystem::path data_dir_with(int count) {
  const std::filesystem::path dir = data_root() / std::to_string(count);
  if (std::filesystem::exists(dir)) return dir;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string id = hl7::create_profile("Sender " + std::to_string(i), "2.5.1",
                                               "Interface of one sender", std::nullopt, dir)["id"];
    const auto rule = [&](const char* path, const std::string& allowed, const char* name) {
      hl7::upsert_field_override(
          id, path,
          {{"name", name}, {"allowed_values", allowed}, {"required", true}, {"max_length", 40}},
          dir);
    };
    rule("MSH-3", "APP" + std::to_string(i) + ", APP" + std::to_string(i) + "B",
         "Sending application");
    rule("MSH-4", "FAC" + std::to_string(i), "Sending facility");
    rule("PV1-2", "I, O, E", "Patient class");
    rule("PID-8", "M, F, U", "Administrative sex");
    hl7::update_profile_review_status(id, "approved", dir);
  }
  return dir;
}

void parse_with_detection(benchmark::State& state) {
  const hl7::StoredProfiles profiles(data_dir_with(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hl7::parse_message(kMessage, std::nullopt, &profiles).segment_count());
  }
  state.SetItemsProcessed(state.iterations());
}

void parse_requested_version(benchmark::State& state) {
  const hl7::StoredProfiles profiles(data_dir_with(100));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hl7::parse_message(kMessage, "2.5.1", &profiles).segment_count());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(parse_with_detection)
    ->ArgName("profiles")
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(parse_requested_version)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Made before any timing: the first runs would otherwise include the store's writes.
  for (int count : {0, 10, 100}) data_dir_with(count);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(data_root(), ignored);
  return 0;
}
