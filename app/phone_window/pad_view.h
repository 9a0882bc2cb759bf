// The child window over a phone window's picture. It turns the mouse into
// touch input for its owner (press, drag, release and wheel, with the size
// of the picture the point refers to; a press on the black beside the
// picture touches nothing) and shows decoded frames that the
// GDI-style path of a renderer hands it (drawFrame), or pictures presented
// into its back buffer.
//
// The owner makes it (new PadView(owner)) and creates the native window as
// a child of its own: Create(owner->GetHWND(), L"PadView", WS_CHILD |
// WS_VISIBLE, 0, false); the kit deletes it when the owner's window is
// destroyed, right after the owner's WM_DESTROY and before the owner's
// final message. The owner stops whatever draws into the view (and stops
// handing the view out through getPadView) by its WM_DESTROY at the latest.
//
// Threads: mouse handling and painting on the UI thread; drawFrame and
// withBackBuffer on any thread (the frame thread). One mutex guards the
// back buffer, the frame copy and the destination rectangle, for the frame
// thread's drawing and the UI thread's paint alike. Pixels are 32-bit
// B, G, R, x (Cairo's RGB24), rows top down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/kit/ui/window.h"

class PadFormBase;
typedef struct _cairo_surface cairo_surface_t;

class PadView : public ui::WindowImplBase {
 public:
  explicit PadView(PadFormBase* owner);
  ~PadView() override;

  std::wstring GetWindowClassName() const override { return L"PadView"; }
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"pad_view.xml"; }
  // Without CS_DBLCLKS: the two clicks of a double click reach the owner as
  // two presses and releases.
  UINT GetClassStyle() const override { return 0; }
  void OnFinalMessage(HWND hWnd) override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void InitWindow() override;
  LRESULT OnMouseWheel(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnLButtonDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnLButtonUp(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnMouseMove(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

  // Draws one frame (height rows of width pixels, `stride` bytes apart; 0
  // or less means width x 4) scaled with smooth filtering into
  // (destX, destY, destWidth, destHeight) of the client area; the client
  // area around that rectangle turns black. A
  // null frame, a size of 0 or less, a positive stride below width x 4 (it
  // would read past each row) or sizes whose products do not fit are
  // dropped. Any thread.
  void drawFrame(int width, int height, const uint8_t* pixels, int destX, int destY, int destWidth, int destHeight,
                 int stride);

  // Hands `fn` the back buffer (client-sized, made black when new) under
  // the lock, then shows all of it: where presented pictures land. Nothing
  // without a native window or with an empty client area. Any thread.
  void withBackBuffer(const std::function<void(uint8_t* data, int width, int height, int stride)>& fn);

  // Where a client point lands in the picture: the picture lies where the
  // renderers draw it (render::pictureViewport of the client size and the
  // screen mode, 1 portrait, 0 landscape), the black beside it is no part
  // of it; the point is taken from the picture's corner, the picture's size
  // given with it. `inside` says whether it lies on the picture.
  struct PicturePoint {
    int x = 0, y = 0, width = 0, height = 0;
    bool inside = false;
  };
  static PicturePoint mapToPicture(int x, int y, int clientWidth, int clientHeight, int screenMode);
  // The same for the wheel, clamped into the picture.
  static PicturePoint mapWheelToPicture(int x, int y, int clientWidth, int clientHeight, int screenMode);

  // A line over the picture (or over the black before the first picture)
  // telling what the session does while it shows nothing new; empty: none.
  // UI thread.
  void setStatusText(const std::wstring& text);
  std::wstring statusText() const;

  // --- what tests and the renderers read (any thread) ---
  // The client area's size as the last WM_SIZE left it; (0, 0) without a
  // native window. What a renderer draws for, whoever sized the view.
  ui::UiSize clientSize() const;
  // A back-buffer pixel as 0xRRGGBB; -1 outside it or before it exists.
  int64_t backBufferPixel(int x, int y) const;
  ui::UiSize backBufferSize() const;
  // The kept frame copy (made only for frames whose stride Cairo cannot
  // read in place, a stride that is no multiple of 4).
  ui::UiSize frameSize() const;
  ui::UiRect destRect() const;
  bool hasFrame() const;
  // How often the back buffer and the frame copy were made.
  int backBufferBuilds() const;
  int frameBuilds() const;
  bool mouseDown() const { return m_mouseDown; }

 private:
  int screenMode() const;
  PicturePoint mapped(LPARAM lParam) const;
  void releaseBackBuffer();
  void releaseFrameCopy();
  bool ensureBackBuffer(int cw, int ch);  // under the lock

  bool m_mouseDown = false;
  // A press on the black beside the picture: it and its release touch
  // nothing.
  bool m_pressOffPicture = false;
  bool m_erased = false;
  PadFormBase* m_owner;
  mutable std::mutex m_mutex;
  cairo_surface_t* m_mem = nullptr;  // back buffer, client-sized
  int m_memWidth = 0, m_memHeight = 0;
  cairo_surface_t* m_dib = nullptr;  // copy of the last frame
  int m_dibWidth = 0, m_dibHeight = 0;
  int m_destX = 0, m_destY = 0, m_destWidth = 0, m_destHeight = 0;
  bool m_hasFrame = false;
  std::wstring m_status;
  int m_clientWidth = 0, m_clientHeight = 0;  // kept for the frame thread
  bool m_live = false;                        // the native window exists
  int m_memBuilds = 0, m_dibBuilds = 0;
  std::atomic<bool> m_strideWarned{false};
};
