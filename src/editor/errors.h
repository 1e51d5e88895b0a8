// The two kinds of failure the editor's services report to their callers: invalid input with a
// message meant for people (answered 400 with that message), and a missing record (answered 404).
#pragma once

#include <stdexcept>
#include <string>

namespace tavrin::editor {

class EditorInvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class EditorNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrin::editor
