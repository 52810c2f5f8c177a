// The self-check's screenshots on real windows (under Wine with an X server
// in CI): a plain Win32 window painted in four known colours, captured from
// the screen, through its own print when it is covered, and refused when it
// is black.
#include "self_check/ui_capture.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "support/temp_dir.hpp"
#include "windows_support.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The test window covers x 64 to 223 and y 48 to 167 on the screen. Width and height are even, so
// each quadrant is exactly 80 by 60 and the midpoints used for painting agree with the halves used
// for checking. With an odd size the two could round differently.
constexpr int LEFT = 64;
constexpr int TOP = 48;
constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// Top left, top right, bottom left, bottom right: a picture whose rows or
// columns come out swapped or flipped shows it.
using Quadrants = std::array<COLORREF, 4>;
constexpr Quadrants PAINTED{RGB(200, 30, 40), RGB(20, 180, 60), RGB(10, 40, 220), RGB(250, 220, 0)};
constexpr Quadrants BLACK{RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0)};

// Splits the area at its midpoints: a client area of 160 by 120 gives mid_x 80 and mid_y 60.
// FillRect leaves out the right and bottom edges of a rectangle, so neighbours share an edge value
// without a gap or an overlap.
void paint(HDC dc, const RECT& area, const Quadrants& colours) {
  const LONG mid_x = (area.left + area.right) / 2;
  const LONG mid_y = (area.top + area.bottom) / 2;
  const std::array<RECT, 4> parts{RECT{area.left, area.top, mid_x, mid_y}, RECT{mid_x, area.top, area.right, mid_y},
                                  RECT{area.left, mid_y, mid_x, area.bottom},
                                  RECT{mid_x, mid_y, area.right, area.bottom}};
  // The index picks both the rectangle and the colour, so parts must stay in the order of
  // Quadrants.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    HBRUSH brush = CreateSolidBrush(colours[i]);
    FillRect(dc, &parts[i], brush);
    DeleteObject(brush);
  }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until PaintedWindow stores its pointer, and CreateWindowExW already sends messages here
  // before that. Hence the checks before painting.
  const auto* colours = reinterpret_cast<const Quadrants*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint and EndPaint run even without colours: they mark the area as drawn, and without
      // them WM_PAINT would keep coming and pump() would not finish.
      HDC dc = BeginPaint(window, &ps);
      RECT client;
      GetClientRect(window, &client);
      if (colours) paint(dc, client, *colours);
      EndPaint(window, &ps);
      return 0;
    }
    // A request to draw into the caller's device context, which arrives in wparam. It paints the
    // same quadrants as WM_PAINT, so a covered window can still hand over its picture.
    case WM_PRINTCLIENT: {
      RECT client;
      GetClientRect(window, &client);
      if (colours) paint(reinterpret_cast<HDC>(wparam), client, *colours);
      return 0;
    }
    // A nonzero answer says the background is dealt with, so no erasing shows between two
    // paintings.
    case WM_ERASEBKGND:
      return 1;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

const wchar_t* window_class() {
  // The static initialiser registers the class on the first call only; a second registration under
  // the same name would fail.
  static const wchar_t* name = [] {
    WNDCLASSW type{};
    type.lpfnWndProc = window_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VelgoraCaptureTest";
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&type);
    return L"VelgoraCaptureTest";
  }();
  return name;
}

void pump() {
  MSG message;
  // PeekMessageW returns at once when the queue is empty, so this never waits for a message. The
  // null window takes in messages for every window of this thread.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

COLORREF screen_pixel(int x, int y) {
  // The device context of a null window is the whole screen, so x and y are screen coordinates and
  // the pixel belongs to whatever lies on top there.
  HDC screen = GetDC(nullptr);
  const COLORREF colour = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return colour;
}

// A borderless top-most window whose client area is exactly the given place.
class PaintedWindow {
 public:
  PaintedWindow(const Quadrants& colours, int left, int top, int width, int height) : colours_(colours) {
    handle_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, window_class(), L"Окно проверки", WS_POPUP, left, top,
                              width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!handle_) throw std::runtime_error("CreateWindowExW failed");
    // Must come before the window is shown: a first WM_PAINT without colours would draw nothing
    // and still count as done. The window keeps a pointer into this object, which is why the
    // object cannot be copied.
    SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&colours_));
    ShowWindow(handle_, SW_SHOWNOACTIVATE);
    UpdateWindow(handle_);
  }
  ~PaintedWindow() {
    // Runs while colours_ is still alive, since messages sent during destruction read the pointer.
    // The pump then clears what is left in the queue for the next window.
    DestroyWindow(handle_);
    pump();
  }
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;

  HWND handle() const { return handle_; }

 private:
  Quadrants colours_;
  HWND handle_ = nullptr;
};

// Pumps messages until the screen shows `colour` at (x, y): the window
// system maps and draws windows in its own time.
bool screen_shows(int x, int y, COLORREF colour) {
  return testing::wait_until(
      [&] {
        // Pumping belongs inside the condition: the windows live on this thread, so their queued
        // messages are handled only when it dispatches them.
        pump();
        return screen_pixel(x, y) == colour;
      },
      std::chrono::seconds(10));
}

// Little-endian, built from the highest byte down: 36 00 00 00 in hex gives 54. The cast to
// unsigned char keeps bytes above 127 from being sign-extended, and at() throws past the end.
std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}
std::uint16_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                    (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}
// The height needs the signed view: a top-down picture of 120 rows stores FFFFFF88 in hex, which
// is -120.
std::int32_t s32(const std::string& bytes, std::size_t at) { return static_cast<std::int32_t>(u32(bytes, at)); }

// The header fields of a top-down 32-bit picture of the given size.
void expect_header(const std::string& bmp, int width, int height) {
  // Four bytes a pixel need no row padding: 160 by 120 gives 76800 bytes, and 76854 with the
  // 14-byte file header and the 40-byte info header.
  const auto pixels = static_cast<std::uint32_t>(width * height * 4);
  ASSERT_EQ(bmp.size(), 54u + pixels);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(u32(bmp, 2), 54u + pixels);
  EXPECT_EQ(u16(bmp, 6), 0u);
  EXPECT_EQ(u16(bmp, 8), 0u);
  EXPECT_EQ(u32(bmp, 10), 54u);
  EXPECT_EQ(u32(bmp, 14), 40u);
  EXPECT_EQ(s32(bmp, 18), width);
  // A negative height means that the top row is stored first, which expect_quadrants relies on.
  EXPECT_EQ(s32(bmp, 22), -height);
  EXPECT_EQ(u16(bmp, 26), 1u);
  EXPECT_EQ(u16(bmp, 28), 32u);
  EXPECT_EQ(u32(bmp, 30), 0u);
  EXPECT_EQ(u32(bmp, 34), pixels);
  EXPECT_EQ(s32(bmp, 38), 0);
  EXPECT_EQ(s32(bmp, 42), 0);
  EXPECT_EQ(u32(bmp, 46), 0u);
  EXPECT_EQ(u32(bmp, 50), 0u);
}

// Every pixel carries its quadrant's colour as blue, green, red.
void expect_quadrants(const std::string& bmp, int width, int height, const Quadrants& colours) {
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Lower half adds 2, right half adds 1. In a 160 by 120 picture pixel (100, 70) falls in
      // quadrant 3, and its bytes start at 54 + (70 * 160 + 100) * 4 = 45254.
      const std::size_t quadrant = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
      const std::size_t at = 54 + (static_cast<std::size_t>(y) * width + x) * 4;
      const COLORREF want = colours[quadrant];
      const bool same = static_cast<unsigned char>(bmp[at]) == GetBValue(want) &&
                        static_cast<unsigned char>(bmp[at + 1]) == GetGValue(want) &&
                        static_cast<unsigned char>(bmp[at + 2]) == GetRValue(want);
      // Every wrong pixel is counted but only the first five are reported, so a wholly wrong
      // picture does not flood the log.
      if (!same && wrong++ < 5) ADD_FAILURE() << "pixel " << x << "," << y << " of quadrant " << quadrant;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(UiCapture, APaintedWindowIsCapturedFromTheScreenWithTheBmpHeaderAndItsPixels) {
  TempDir dir;
  PaintedWindow window(PAINTED, LEFT, TOP, WIDTH, HEIGHT);
  // Probes just inside the bottom right corner, in the quadrant that paint() fills last.
  ASSERT_TRUE(screen_shows(LEFT + WIDTH - 2, TOP + HEIGHT - 2, PAINTED[3])) << "the window never reached the screen";
  const auto area = client_area(window.handle());
  EXPECT_EQ(area.left, LEFT);
  EXPECT_EQ(area.top, TOP);
  EXPECT_EQ(area.width, WIDTH);
  EXPECT_EQ(area.height, HEIGHT);

  const fs::path path = dir.path() / L"снимок окна.bmp";
  save_window(window.handle(), path);
  const std::string bmp = read_file(path);
  expect_header(bmp, WIDTH, HEIGHT);
  expect_quadrants(bmp, WIDTH, HEIGHT, PAINTED);
}

TEST(UiCapture, AGivenAreaIsTakenAsItIs) {
  TempDir dir;
  PaintedWindow window(PAINTED, LEFT, TOP, WIDTH, HEIGHT);
  ASSERT_TRUE(screen_shows(LEFT + WIDTH - 2, TOP + HEIGHT - 2, PAINTED[3]));
  // The left half only: the two left quadrants stacked.
  const fs::path path = dir.path() / "left.bmp";
  save_window(window.handle(), ScreenArea{LEFT, TOP, WIDTH / 2, HEIGHT}, path);
  const std::string bmp = read_file(path);
  expect_header(bmp, WIDTH / 2, HEIGHT);
  // The 80-pixel picture is halved at 40, and both halves come from the window's left side, so
  // each left colour stands twice.
  expect_quadrants(bmp, WIDTH / 2, HEIGHT, Quadrants{PAINTED[0], PAINTED[0], PAINTED[2], PAINTED[2]});
}

TEST(UiCapture, ACoveredWindowThatTheScreenShowsBlackPrintsItself) {
  TempDir dir;
  PaintedWindow window(PAINTED, LEFT, TOP, WIDTH, HEIGHT);
  ASSERT_TRUE(screen_shows(LEFT + WIDTH - 2, TOP + HEIGHT - 2, PAINTED[3]));
  // Eight pixels larger on each side and created later, so it lies above the other top-most
  // window. The probes below check two opposite corners.
  PaintedWindow cover(BLACK, LEFT - 8, TOP - 8, WIDTH + 16, HEIGHT + 16);
  ASSERT_TRUE(screen_shows(LEFT + WIDTH - 2, TOP + HEIGHT - 2, RGB(0, 0, 0))) << "the cover never reached the screen";
  ASSERT_TRUE(screen_shows(LEFT + 1, TOP + 1, RGB(0, 0, 0)));

  const fs::path path = dir.path() / "covered.bmp";
  save_window(window.handle(), path);
  const std::string bmp = read_file(path);
  expect_header(bmp, WIDTH, HEIGHT);
  // The screen was black at both probes, so these colours can only come from the window's own
  // drawing.
  expect_quadrants(bmp, WIDTH, HEIGHT, PAINTED);
}

TEST(UiCapture, ABlackWindowIsRefusedAsBlankAndNoFileIsWritten) {
  TempDir dir;
  PaintedWindow window(BLACK, LEFT, TOP, WIDTH, HEIGHT);
  ASSERT_TRUE(screen_shows(LEFT + WIDTH / 2, TOP + HEIGHT / 2, RGB(0, 0, 0)));
  const fs::path path = dir.path() / "blank.bmp";
  // Here the window's own print is as black as the screen, so neither source gives a usable
  // picture.
  EXPECT_FAILS_WITH(save_window(window.handle(), path), OperationFailed, "Native operator screenshot is blank");
  EXPECT_FALSE(fs::exists(path));
}

TEST(UiCapture, AnEmptyAreaIsAFailedScreenshot) {
  TempDir dir;
  PaintedWindow window(PAINTED, LEFT, TOP, WIDTH, HEIGHT);
  // The window itself is painted and visible; only the zero width makes this fail, with another
  // message than a blank picture.
  EXPECT_FAILS_WITH(save_window(window.handle(), ScreenArea{LEFT, TOP, 0, HEIGHT}, dir.path() / "none.bmp"),
                    OperationFailed, "Native operator screenshot failed");
}

}  // namespace
}  // namespace velgora
