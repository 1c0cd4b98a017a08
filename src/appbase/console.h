// The console of the console-facing roles, and the few facts of the platform the entry
// point needs.
#pragma once

#include <cstdio>

namespace app {

// Gives the process a console for its output when it has none (attach to the parent's, or
// with allocate a new one). True when a console was attached or created by this call.
bool useConsole(bool allocate);

// UTF-8 output and virtual-terminal processing; records whether colour escapes may be used.
void setupConsole();

// Whether colour escapes may be written to standard output (read by the link-code printer).
bool colorEnabled();

// "windows" or "linux".
const char* osName();

}  // namespace app
