/*
 * Copies the pixels of a window's client area or of the screen into memory through GDI and returns
 * them as RGB; both entry points share one helper, where a null window means the screen.
 */
#include "grab_win.h"

namespace testsupport {

namespace {

// width × height from dc's top left, through a bitmap of 32-bit pixels.
Grab grab(HWND hwnd, int width, int height) {
  Grab g;
  if (width <= 0 || height <= 0) return g;
  HDC dc = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, width, height);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, width, height, dc, 0, 0, SRCCOPY);
  // GetDIBits needs the bitmap deselected from any device context.
  SelectObject(mem, old);
  BITMAPINFO bi{};
  // The negative height asks for the top row first, as Grab::px holds it.
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  GetDIBits(mem, bmp, 0, static_cast<UINT>(height), bgra.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(hwnd, dc);
  g.width = width;
  g.height = height;
  g.px.reserve(bgra.size() / 4);
  // GDI stores blue first; the fourth byte is dropped.
  for (size_t i = 0; i < bgra.size(); i += 4) g.px.push_back({bgra[i + 2], bgra[i + 1], bgra[i]});
  return g;
}

}  // namespace

Grab GrabClient(HWND hwnd) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  return grab(hwnd, rc.right, rc.bottom);
}

Grab GrabScreen(int width, int height) { return grab(nullptr, width, height); }

}  // namespace testsupport
