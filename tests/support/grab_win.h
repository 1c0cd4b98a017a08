// What a window shows now, read back through GDI, for the Windows tests that check colours at
// places and save what a window looks like (Windows and Wine).
#pragma once

#include <windows.h>

#include <vector>

#include "png.h"

namespace testsupport {

struct Grab {
  int width = 0, height = 0;
  std::vector<RGB> px;  // top row first
};

// The client area of hwnd.
Grab GrabClient(HWND hwnd);
// The top left width × height of the screen.
Grab GrabScreen(int width, int height);

}  // namespace testsupport
