// Folders of this checkout and of its build, for tests that read files of the source tree, run
// programs of the build or write artefacts. They are compiled into one small file of their own
// (made by CMake), so that no other object names the folder of a clone and the compiler cache
// serves a fresh clone with the objects of an earlier one.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The source tree's folder, or rel inside it ("tests/rtc/testdata").
std::string SourcePath(std::string_view rel = {});
// The build's folder (its CMake binary folder), or rel inside it ("banner" for artefacts).
std::string BuildPath(std::string_view rel = {});

}  // namespace testsupport
