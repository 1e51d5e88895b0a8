# The editor's parse answer: the parse, the answer as a document then text beside the answer
# written straight to text, and the whole route's work on 1 to 8 threads.
tavrin_benchmark(editor_answer_bench ${CMAKE_CURRENT_LIST_DIR}/editor_answer_bench.cpp)
