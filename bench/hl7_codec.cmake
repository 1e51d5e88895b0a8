# The HL7 v2 codec over the shared corpus (run_codec.sh generates it and runs the peers too).
tavrin_benchmark(hl7_codec_bench hl7_codec_bench.cpp)
# Parse with custom profile detection against the number of approved profiles, 1 to 8 threads.
tavrin_benchmark(hl7_profiles_bench ${CMAKE_CURRENT_LIST_DIR}/hl7_profiles_bench.cpp)
