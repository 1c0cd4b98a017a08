// The platform's input backend (XTest) and pointer capture are not part of the fuzzing build: the
// harnesses give their injectors a recording backend of their own, and the pointer feed finds no
// source.
#include "capture/cursor.h"
#include "input/input.h"

namespace input {

base::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions&) {
  return base::Fail("no input backend in the fuzzing build");
}

}  // namespace input

namespace capture {

base::Result<std::unique_ptr<CursorSource>> OpenCursor() {
  return base::Fail("no pointer capture in the fuzzing build");
}

}  // namespace capture
