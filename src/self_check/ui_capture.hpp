#pragma once

// Screenshots of a window for the self-check's report, on Windows only: the
// screen's pixels at the window's place, or the window's own print when the
// screen shows nothing there. Never used in normal operation.
#include <filesystem>

namespace velgora {

// A window's native handle (an HWND), as the widget toolkit hands it out.
using NativeWindow = void*;

// The window's area in screen pixels: its top left corner and its size.
struct ScreenArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The client area of `window` on the screen, as the system reports it.
ScreenArea client_area(NativeWindow window);

// Writes the pixels of `area` of the screen as an uncompressed 32-bit BMP,
// rows from top to bottom; when they are all black, the window's top-level
// ancestor prints its client area instead. OperationFailed "Native operator
// screenshot failed" when the screen copy fails, "Native screenshot pixels
// failed" when the pixels cannot be read, "Native operator screenshot is
// blank" when the print is black too; IoError when the file cannot be written.
void save_window(NativeWindow window, const ScreenArea& area, const std::filesystem::path& path);

// The same for the window's client area as the system reports it.
void save_window(NativeWindow window, const std::filesystem::path& path);

}  // namespace velgora
