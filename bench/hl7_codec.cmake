# The HL7 v2 codec over the shared corpus (run_codec.sh generates it and runs the peers too).
tavrin_benchmark(hl7_codec_bench hl7_codec_bench.cpp)
