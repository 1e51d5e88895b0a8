// Catalog construction (a cache miss: copy of the built-in tables, version options, option
// lists) and field look-ups on a cached catalog, the work every parse and validation repeats;
// and the first validation of a process, which reads the full definitions catalog file
// (data/hl7_spec_catalog.json, copied beside the program by the build) and builds the message's
// catalog from it, against the same with the built-in tables alone: for each version, with the
// heap the catalogs then hold ("heap_MiB"), and after one, four and all twelve versions.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "adt_a01_message.h"
#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"

// The allocator's count of bytes in use: tcmalloc's when the program runs with it (the server
// does, and so do the Release benchmarks), the C library's otherwise (0 under a sanitizer, whose
// allocator neither counts).
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace {

using namespace tavrin::hl7;

double heap_mib() {
  size_t bytes = 0;
  if (MallocExtension_GetNumericProperty) {
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes);
  } else {
    const struct mallinfo2 info = mallinfo2();
    bytes = info.uordblks + info.hblkhd;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Drops the file and every catalog built from it, also those the thread keeps for its next
// calls (a validation with the built-in tables takes their places).
void forget_catalogs(const std::string& message) {
  use_spec_catalog_file("");
  benchmark::DoNotOptimize(parse_and_validate(message).validation->size());
}

const std::vector<std::string>& versions() { return supported_versions(); }

// The benchmark's ADT^A01 written in `version`.
std::string message_in(const std::string& version) {
  std::string text = tavrin::bench::kAdtA01Message;
  const std::string from = "|P|2.5.1\r";
  text.replace(text.find(from), from.size(), "|P|" + version + "\r");
  return text;
}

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

// The same for each version (the argument is its place among the supported versions), with the
// heap its catalog holds once the message is validated.
void BM_FirstValidationPerVersion(benchmark::State& state) {
  const std::filesystem::path file = default_spec_catalog_path();
  if (!std::filesystem::is_regular_file(file)) {
    state.SkipWithError(("no " + file.string()).c_str());
    return;
  }
  const std::string& version = versions().at(static_cast<size_t>(state.range(0)));
  const std::string message = message_in(version);
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget_catalogs(message);
    const double before = heap_mib();
    state.ResumeTiming();
    use_spec_catalog_file(file);
    benchmark::DoNotOptimize(parse_and_validate(message).validation->size());
    state.PauseTiming();
    held += heap_mib() - before;
    state.ResumeTiming();
  }
  state.SetLabel(version);
  state.counters["heap_MiB"] = held / static_cast<double>(state.iterations());
  use_empty_store();
}
BENCHMARK(BM_FirstValidationPerVersion)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

// The heap the catalogs hold after the first validation of one message in each of the first
// `range(0)` versions (2.5.1 first, the default), against no catalog at all.
void BM_HeapAfterVersions(benchmark::State& state) {
  const std::filesystem::path file = default_spec_catalog_path();
  std::vector<std::string> order = {"2.5.1", "2.3.1", "2.4", "2.8"};
  for (const auto& v : versions()) {
    if (std::find(order.begin(), order.end(), v) == order.end()) order.push_back(v);
  }
  order.resize(static_cast<size_t>(state.range(0)));
  double held = 0;
  for (auto _ : state) {
    forget_catalogs(message_in("2.5.1"));
    const double before = heap_mib();
    use_spec_catalog_file(file);
    for (const auto& v : order) {
      benchmark::DoNotOptimize(parse_and_validate(message_in(v)).validation->size());
    }
    held = heap_mib() - before;
  }
  state.counters["heap_MiB"] = held;
  use_empty_store();
}
BENCHMARK(BM_HeapAfterVersions)
    ->Arg(1)
    ->Arg(4)
    ->Arg(12)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_FirstValidationBuiltinCatalog(benchmark::State& state) {
  for (auto _ : state) {
    use_empty_store();
    benchmark::DoNotOptimize(parse_and_validate(tavrin::bench::kAdtA01Message).validation->size());
  }
}
BENCHMARK(BM_FirstValidationBuiltinCatalog)->Unit(benchmark::kMillisecond);

// A later cache miss (after a custom profile changed) with the file's index already read: the
// version's entry read and parsed again and the catalog built from it.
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
