// Throughput of the HL7 v2 codec over corpus files of one message per line (segments split by
// CR): parse, parse_and_validate and build_ack, each reported in bytes/s and messages/s, and the
// reading of received bytes: as UTF-8 kept as it is, and through the converter (a byte that is
// not UTF-8 added to each message, so that it is read as windows-1252).
//
//   hl7_codec_bench --corpus=DIR [google benchmark flags]
//
// DIR holds adt.hl7, oru.hl7 and mdm.hl7 (make_corpus.py); files that are missing are skipped.
// The custom profile store that every parse consults points at an empty temp folder, so the
// figures include the detection's look at an empty profile index.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hl7/codec/charset.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/profiles/stored_profiles.h"

namespace {

using namespace tavrin;

struct Corpus {
  std::string name;
  std::vector<std::string> messages;
  int64_t bytes = 0;
};

std::vector<Corpus> load_corpora(const std::filesystem::path& dir) {
  std::vector<Corpus> out;
  for (const char* name : {"adt", "oru", "mdm"}) {
    std::ifstream in(dir / (std::string(name) + ".hl7"), std::ios::binary);
    if (!in) continue;
    Corpus c;
    c.name = name;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      c.bytes += static_cast<int64_t>(line.size());
      c.messages.push_back(std::move(line));
    }
    if (!c.messages.empty()) out.push_back(std::move(c));
  }
  return out;
}

template <class Work>
void run_over(benchmark::State& state, const Corpus& corpus, Work work) {
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& message = corpus.messages[next];
    benchmark::DoNotOptimize(work(message));
    bytes += static_cast<int64_t>(message.size());
    if (++next == corpus.messages.size()) next = 0;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path corpus_dir = "/tmp/corpus";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--corpus=", 0) == 0) {
      corpus_dir = arg.substr(9);
    } else {
      args.push_back(argv[i]);
    }
  }
  const std::filesystem::path profiles =
      std::filesystem::temp_directory_path() / ("tavrin-codec-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profiles);
  // The parses of the MLLP road consult the application's (here empty) profile store.
  static const hl7::StoredProfiles stored(profiles);

  static std::vector<Corpus> corpora = load_corpora(corpus_dir);
  if (corpora.empty()) {
    std::cerr << "no corpus files in " << corpus_dir << " (run make_corpus.py first)\n";
    return 2;
  }
  for (const Corpus& corpus : corpora) {
    benchmark::RegisterBenchmark(("parse/" + corpus.name).c_str(), [&corpus](benchmark::State& s) {
      run_over(s, corpus, [](const std::string& m) {
        return hl7::parse_message(m, std::nullopt, &stored).segment_count();
      });
    });
    // With a requested version the parser skips MSH-12 and the profile detection: the codec alone.
    benchmark::RegisterBenchmark(("parse_requested_version/" + corpus.name).c_str(),
                                 [&corpus](benchmark::State& s) {
                                   run_over(s, corpus, [](const std::string& m) {
                                     return hl7::parse_message(m, "2.5.1", &stored).segment_count();
                                   });
                                 });
    benchmark::RegisterBenchmark(
        ("parse_and_validate/" + corpus.name).c_str(), [&corpus](benchmark::State& s) {
          run_over(s, corpus, [](const std::string& m) {
            return hl7::parse_and_validate(m, std::nullopt, &stored).validation->size();
          });
        });
    benchmark::RegisterBenchmark(
        ("parse_and_validate_requested_version/" + corpus.name).c_str(),
        [&corpus](benchmark::State& s) {
          run_over(s, corpus, [](const std::string& m) {
            return hl7::parse_and_validate(m, "2.5.1", &stored).validation->size();
          });
        });
    benchmark::RegisterBenchmark(
        ("build_ack/" + corpus.name).c_str(), [&corpus](benchmark::State& s) {
          run_over(s, corpus, [](const std::string& m) { return hl7::build_ack(m).size(); });
        });
    benchmark::RegisterBenchmark(
        ("read_received/" + corpus.name).c_str(), [&corpus](benchmark::State& s) {
          run_over(s, corpus,
                   [](const std::string& m) { return hl7::read_received_text(m).text.size(); });
        });
    static std::deque<Corpus> converted;  // keeps each element in place as it grows
    Corpus& cp1252 = converted.emplace_back(corpus);
    for (std::string& m : cp1252.messages) m += "\xDC";
    benchmark::RegisterBenchmark(
        ("read_received_windows_1252/" + corpus.name).c_str(), [&cp1252](benchmark::State& s) {
          run_over(s, cp1252,
                   [](const std::string& m) { return hl7::read_received_text(m).text.size(); });
        });
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(profiles, ignored);
  return 0;
}
