// Answers kept as files under tests/golden and compared byte for byte, so that a changed answer
// shows where it changed rather than only that it did.
//
// To rewrite the files with what the code answers now, run the suite with TAVRIN_UPDATE_GOLDEN=1
// (e.g. `TAVRIN_UPDATE_GOLDEN=1 ./tests/editor/editor_tests --gtest_filter=EditorParseAnswer*`)
// and review the change of each file before committing it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavrin::testing {

// The file's path: `relative` under the golden folder of the source tree.
std::string golden_path(std::string_view relative);

// Success when the golden file holds exactly `actual`; else a failure that names the first
// differing offset with the bytes around it on both sides, and, when both are JSON, the first
// differing lines of their indented forms. With TAVRIN_UPDATE_GOLDEN=1 the file is rewritten with
// `actual` instead and the check succeeds.
::testing::AssertionResult matches_golden(std::string_view relative, std::string_view actual);

}  // namespace tavrin::testing
