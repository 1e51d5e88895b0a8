// Catalog construction (a cache miss: copy of the built-in tables, version options, option
// lists) and field look-ups on a cached catalog, the work every parse and validation repeats;
// and the first validation of a process, which reads the full definitions catalog file
// (data/hl7_spec_catalog.json, copied beside the program by the build) and builds the message's
// catalog from it, against the same with the built-in tables alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "adt_a01_message.h"
#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"

namespace {

using namespace tavrin::hl7;

// No custom profiles and no reference catalog file.
void use_empty_store() { use_spec_catalog_file(""); }

void BM_CatalogConstruction(benchmark::State& state) {
  use_empty_store();
  for (auto _ : state) {
    clear_catalog_cache();
    CatalogPtr catalog = get_catalog("2.5.1");
    benchmark::DoNotOptimize(catalog.get());
  }
}
BENCHMARK(BM_CatalogConstruction)->Unit(benchmark::kMicrosecond);

void BM_CatalogCacheHit(benchmark::State& state) {
  use_empty_store();
  get_catalog("2.5.1");
  for (auto _ : state) benchmark::DoNotOptimize(get_catalog("2.5.1").get());
}
BENCHMARK(BM_CatalogCacheHit);

// One million look-ups per iteration over the fields a typical ORU message carries, known and
// unknown alike.
void BM_MillionFieldLookups(benchmark::State& state) {
  use_empty_store();
  const CatalogPtr catalog = get_catalog("2.5.1");
  std::vector<std::pair<std::string, int>> keys;
  for (const char* segment : {"MSH", "PID", "PV1", "ORC", "OBR", "OBX", "NTE", "ZEF", "EVN"}) {
    for (int n = 1; n <= 25; ++n) keys.emplace_back(segment, n);
  }
  constexpr size_t kLookups = 1'000'000;
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < kLookups; ++i) {
      const auto& [segment, number] = keys[i % keys.size()];
      const FieldDefinition* field = catalog->field(segment, number);
      found += field != nullptr;
      benchmark::DoNotOptimize(field);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}
BENCHMARK(BM_MillionFieldLookups)->Unit(benchmark::kMillisecond);

// The same through the version-text entry point (cache look-up plus a copy of the definition).
void BM_MillionGetFieldCalls(benchmark::State& state) {
  use_empty_store();
  get_catalog("2.5.1");
  constexpr size_t kLookups = 1'000'000;
  for (auto _ : state) {
    for (size_t i = 0; i < kLookups; ++i) {
      FieldDefinition field = get_field("PID", static_cast<int>(i % 19) + 1, "2.5.1");
      benchmark::DoNotOptimize(field.name.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}
BENCHMARK(BM_MillionGetFieldCalls)->Unit(benchmark::kMillisecond)->Iterations(1);

// What an editor waits for on its first validation: the file read, the message's version entry
// parsed and merged into its catalog, the message parsed and validated.
void BM_FirstValidationFullCatalog(benchmark::State& state) {
  const std::filesystem::path file = default_spec_catalog_path();
  if (!std::filesystem::is_regular_file(file)) {
    state.SkipWithError(("no " + file.string()).c_str());
    return;
  }
  for (auto _ : state) {
    use_spec_catalog_file(file);
    benchmark::DoNotOptimize(parse_and_validate(tavrin::bench::kAdtA01Message).validation->size());
  }
  use_empty_store();
}
BENCHMARK(BM_FirstValidationFullCatalog)->Unit(benchmark::kMillisecond);

void BM_FirstValidationBuiltinCatalog(benchmark::State& state) {
  for (auto _ : state) {
    use_empty_store();
    benchmark::DoNotOptimize(parse_and_validate(tavrin::bench::kAdtA01Message).validation->size());
  }
}
BENCHMARK(BM_FirstValidationBuiltinCatalog)->Unit(benchmark::kMillisecond);

// A later cache miss with the file already read: the catalog built again from the parsed entry.
void BM_CatalogConstructionFullCatalog(benchmark::State& state) {
  const std::filesystem::path file = default_spec_catalog_path();
  if (!std::filesystem::is_regular_file(file)) {
    state.SkipWithError(("no " + file.string()).c_str());
    return;
  }
  use_spec_catalog_file(file);
  get_catalog("2.5.1");
  for (auto _ : state) {
    clear_catalog_cache();
    benchmark::DoNotOptimize(get_catalog("2.5.1").get());
  }
  use_empty_store();
}
BENCHMARK(BM_CatalogConstructionFullCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
