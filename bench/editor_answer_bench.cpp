// The editor's parse answer for one typical ADT^A01 (the first message of the shared corpus; an
// answer of about 167 KB): the parse the answer is made from, then its text built as a document
// and written by to_json_text (how the answer used to be made) beside the same text written
// straight to the output, and the whole answer (parse and text) as the route makes it. The
// custom profile store points at an empty temp folder. bytes_per_second is answer text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "adt_a01_message.h"
#include "editor/editor_service.h"
#include "hl7/codec/answer_bound.h"
#include "hl7/profiles/stored_profiles.h"

namespace {

using namespace tavrin;

const std::string& kMessage = bench::kAdtA01Message;

// The (empty) profile store the editor's parses consult, as the route's do; set in main.
const hl7::ProfileSource* profiles = nullptr;

// As the route writes it: into a body reserved for the expected size.
std::string written(const editor::EditorParseResult& result) {
  std::string text;
  text.reserve(hl7::count_message_values(result.raw()) * hl7::kDescribedValueBytes);
  platform::JsonTextWriter out(text);
  result.write_json(out);
  return text;
}

void editor_parse_model(benchmark::State& state) {
  const editor::EditorService editor(nullptr, profiles);
  for (auto _ : state) benchmark::DoNotOptimize(editor.parse_message(kMessage));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(editor_parse_model);

void editor_answer_as_document(benchmark::State& state) {
  const editor::EditorParseResult result =
      editor::EditorService(nullptr, profiles).parse_message(kMessage);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = platform::to_json_text(result.to_json());
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(editor_answer_as_document);

void editor_answer_written(benchmark::State& state) {
  const editor::EditorParseResult result =
      editor::EditorService(nullptr, profiles).parse_message(kMessage);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = written(result);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(editor_answer_written);

// What the route does per request, on 1 to 8 threads: parse, model, answer text.
void editor_parse_answer(benchmark::State& state) {
  const editor::EditorService editor(nullptr, profiles);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = written(editor.parse_message(kMessage));
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(editor_parse_answer)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tavrin-editor-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const hl7::StoredProfiles stored(dir);
  profiles = &stored;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
