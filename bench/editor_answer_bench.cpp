// The editor's parse answer for one typical ADT^A01 (the first message of the shared corpus; an
// answer of about 167 KB): the parse the answer is made from, then its text built as a document
// and written by to_json_text (how the answer used to be made) beside the same text written
// straight to the output, and the whole answer (parse and text) as the route makes it. The
// custom profile store points at an empty temp folder. bytes_per_second is answer text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "editor/editor_service.h"
#include "hl7/codec/answer_bound.h"
#include "hl7/profiles/profile_store.h"

namespace {

using namespace tavrin;

const std::string kMessage =
    "MSH|^~\\&|ADTApp|MainHospital|RecvApp|RecvFac|20240119073356||ADT^A01^ADT_A01|MSG00000000|P|"
    "2.5.1\r"
    "EVN|A01|20241226015016\r"
    "PID|1||288143^^^MRN^MR~339423^^^SSA^SS||DOE^JOHN^Q^JR^^MD~DOE^JOHNNY^^^^^A||19961206|M||2106-"
    "3^White^HL70005|1081 MAIN ST^APT 98^ANYTOWN^NY^92914^USA^H||(555)220-6017^PRN^PH~^NET^"
    "Internet^john.doe0@example.com|||M|CHR|ACCT0000000|500-54-5018\r"
    "NK1|1|DOE^JANE^^^^|SPO^Spouse^HL70063||(555)411-8481\r"
    "PV1|1|I|4E^182^B^MainHospital||||5266^SMITH^ROBERT^^^DR|1945^JONES^ALICE^^^DR||MED||||ADM|"
    "A0||8073^WHITE^BOB^^^DR|IN||||||||||||||||||||||||||20241228013214\r"
    "AL1|1|DA|70618^Penicillin^RXNORM|SV|Hives\\T\\Rash\r"
    "DG1|1|I10|E11.9^Type 2 diabetes mellitus without complications^I10|Diabetes|20241020074036|A\r"
    "IN1|1|BCBS|INS001|Blue Cross|||||GRP5155";

// As the route writes it: into a body reserved for the expected size.
std::string written(const editor::EditorParseResult& result) {
  std::string text;
  text.reserve(hl7::count_message_values(result.model.raw) * hl7::kDescribedValueBytes);
  platform::JsonTextWriter out(text);
  result.write_json(out);
  return text;
}

void editor_parse_model(benchmark::State& state) {
  const editor::EditorService editor;
  for (auto _ : state) benchmark::DoNotOptimize(editor.parse_message(kMessage));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(editor_parse_model);

void editor_answer_as_document(benchmark::State& state) {
  const editor::EditorParseResult result = editor::EditorService().parse_message(kMessage);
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
  const editor::EditorParseResult result = editor::EditorService().parse_message(kMessage);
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
  const editor::EditorService editor;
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
  const std::filesystem::path profiles = std::filesystem::temp_directory_path() /
                                         ("tavrin-editor-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profiles);
  hl7::set_default_profile_data_dir(profiles);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(profiles, ignored);
  return 0;
}
