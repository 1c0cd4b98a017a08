// The platform's input backend (XTest) is not part of the fuzzing build: the harnesses give their
// injectors a recording backend of their own.
#include "input/input.h"

namespace input {

base::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions&) {
  return base::Fail("no input backend in the fuzzing build");
}

}  // namespace input
