#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/utf8_path.hpp"
#include "self_check/ui_capture.hpp"

namespace velgora {

namespace {

constexpr DWORD COPY = SRCCOPY;            // 0xCC0020
constexpr UINT CLIENT_FULLY_RENDERED = 3;  // PW_CLIENTONLY | PW_RENDERFULLCONTENT
constexpr std::uint32_t FILE_HEADER_BYTES = 14;

// What step 2 makes, released in reverse order on every path: the previous
// object back into the memory context, the bitmap, the memory context, the
// screen's context.
class Capture {
 public:
  Capture(int width, int height) {
    screen_ = GetDC(nullptr);
    if (!screen_) throw OperationFailed("Native operator screenshot failed");
    memory_ = CreateCompatibleDC(screen_);
    bitmap_ = memory_ ? CreateCompatibleBitmap(screen_, width, height) : nullptr;
    if (!bitmap_) {
      release();
      throw OperationFailed("Native operator screenshot failed");
    }
    previous_ = SelectObject(memory_, bitmap_);
  }
  ~Capture() { release(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  HDC screen() const { return screen_; }
  HDC memory() const { return memory_; }
  HBITMAP bitmap() const { return bitmap_; }
  void select_bitmap() { previous_ = SelectObject(memory_, bitmap_); }
  void select_previous() const { SelectObject(memory_, previous_); }

 private:
  void release() {
    if (memory_ && previous_) SelectObject(memory_, previous_);
    if (bitmap_) DeleteObject(bitmap_);
    if (memory_) DeleteDC(memory_);
    if (screen_) ReleaseDC(nullptr, screen_);
    previous_ = nullptr;
    bitmap_ = nullptr;
    memory_ = nullptr;
    screen_ = nullptr;
  }

  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

// The 40-byte info header of a top-down 32-bit picture, as the pixel read
// expects it; the read may fill in more of it.
BITMAPINFO info_header(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 4;
  return info;
}

int read_pixels(const Capture& capture, int height, BITMAPINFO& info, std::vector<unsigned char>& pixels) {
  return GetDIBits(capture.screen(), capture.bitmap(), 0, static_cast<UINT>(height), pixels.data(), &info,
                   DIB_RGB_COLORS);
}

// Blank: blue, green and red are zero in every pixel; the fourth byte is not
// looked at.
bool blank(const std::vector<unsigned char>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    if (pixels[i] || pixels[i + 1] || pixels[i + 2]) return false;
  }
  return true;
}

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void write_bmp(const std::filesystem::path& path, const BITMAPINFOHEADER& header,
               const std::vector<unsigned char>& pixels) {
  const auto pixel_bytes = static_cast<std::uint32_t>(pixels.size());
  const std::uint32_t offset = FILE_HEADER_BYTES + sizeof(BITMAPINFOHEADER);
  std::string head;
  head.reserve(offset);
  head += "BM";
  put32(head, offset + pixel_bytes);
  put16(head, 0);
  put16(head, 0);
  put32(head, offset);
  head.append(reinterpret_cast<const char*>(&header), sizeof header);  // little-endian, as the platform is
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  out.close();
  if (!out) throw IoError("cannot write " + utf8_text(path));
}

}  // namespace

ScreenArea client_area(NativeWindow window) {
  const auto handle = static_cast<HWND>(window);
  RECT client{};
  POINT corner{0, 0};
  if (!GetClientRect(handle, &client) || !ClientToScreen(handle, &corner)) {
    throw OperationFailed("Native operator screenshot failed");
  }
  return ScreenArea{corner.x, corner.y, client.right - client.left, client.bottom - client.top};
}

void save_window(NativeWindow window, const std::filesystem::path& path) {
  save_window(window, client_area(window), path);
}

void save_window(NativeWindow window, const ScreenArea& area, const std::filesystem::path& path) {
  if (area.width <= 0 || area.height <= 0) throw OperationFailed("Native operator screenshot failed");
  const auto handle = static_cast<HWND>(window);
  Capture capture(area.width, area.height);
  if (!BitBlt(capture.memory(), 0, 0, area.width, area.height, capture.screen(), area.left, area.top, COPY)) {
    throw OperationFailed("Native operator screenshot failed");
  }
  // The bitmap must not be selected into a context while its pixels are read.
  capture.select_previous();
  BITMAPINFO info = info_header(area.width, area.height);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4);
  if (read_pixels(capture, area.height, info, pixels) == 0) throw OperationFailed("Native screenshot pixels failed");
  if (blank(pixels)) {
    // The desktop is not drawn where the window is (covered, or no
    // composition): the window draws itself into the bitmap.
    capture.select_bitmap();
    PrintWindow(GetAncestor(handle, GA_ROOT), capture.memory(), CLIENT_FULLY_RENDERED);
    capture.select_previous();
    read_pixels(capture, area.height, info, pixels);
    if (blank(pixels)) throw OperationFailed("Native operator screenshot is blank");
  }
  write_bmp(path, info.bmiHeader, pixels);
}

}  // namespace velgora
