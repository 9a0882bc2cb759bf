/*
 * Keeps a client-sized Cairo image as a child window's back buffer and turns mouse messages into
 * touch calls on the owner. A picture enters through drawFrame or withBackBuffer, Invalidate
 * follows, and the WM_PAINT branch copies the buffer to the screen. Window messages keep the
 * client size and a live flag current, so the drawing side never has to ask the window for its
 * size. One mutex covers the surfaces, sizes and status text; the mouse state is used without it.
 * Drawing does nothing before InitWindow or after WM_DESTROY.
 */
#include "app/phone_window/pad_view.h"

#include <cairo.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "app/core/debug_log.h"
#include "app/phone_window/render_geometry.h"
#include "app/session/pad_form_base.h"
#include "platform/kit/ui/render.h"

namespace {

// Cairo's create calls report failure through an error surface rather than a null pointer, so the
// status has to be checked as well.
bool validSurface(cairo_surface_t* s) { return s && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }

// A picture-sized surface on pages of its own: closing a window gives them
// back to the system at once, where the allocator would keep freed
// megabyte blocks for later.
struct Mapping {
  void* data;
  size_t bytes;
};
cairo_user_data_key_t g_mappingKey;

// The caller owns the returned surface. The pages live exactly as long as it does: the callback
// attached below unmaps them when the last reference goes. Returns null on any failure, with
// nothing left allocated.
cairo_surface_t* createMappedSurface(int width, int height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  // Cairo returns -1 as the stride of a width it cannot handle; cast to size_t, that would become
  // a huge length.
  if (stride <= 0 || height <= 0) return nullptr;
  const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(static_cast<unsigned char*>(mem), CAIRO_FORMAT_RGB24, width, height, stride);
  auto* mapping = new Mapping{mem, bytes};
  if (!validSurface(s) || cairo_surface_set_user_data(s, &g_mappingKey, mapping, [](void* d) {
        auto* m = static_cast<Mapping*>(d);
        munmap(m->data, m->bytes);
        delete m;
      }) != CAIRO_STATUS_SUCCESS) {
    // The callback was not attached, so destroying the surface frees neither the pages nor the
    // record; both are freed by hand, after the surface that points into them.
    if (s) cairo_surface_destroy(s);
    munmap(mem, bytes);
    delete mapping;
    return nullptr;
  }
  return s;
}

}  // namespace

PadView::PadView(PadFormBase* owner) : m_owner(owner) {}

PadView::~PadView() {
  std::lock_guard<std::mutex> lock(m_mutex);
  releaseBackBuffer();
  releaseFrameCopy();
}

void PadView::OnFinalMessage(HWND hWnd) { ui::WindowImplBase::OnFinalMessage(hWnd); }

// Until this has run, m_live is false and drawFrame and withBackBuffer return early. The size is
// taken here so that a frame can be drawn before the first WM_SIZE.
void PadView::InitWindow() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ui::UiRect rc = GetClientRect();
  m_clientWidth = rc.GetWidth();
  m_clientHeight = rc.GetHeight();
  m_live = true;
}

void PadView::releaseBackBuffer() {
  if (m_mem) cairo_surface_destroy(m_mem);
  m_mem = nullptr;
  m_memWidth = m_memHeight = 0;
}

void PadView::releaseFrameCopy() {
  if (m_dib) cairo_surface_destroy(m_dib);
  m_dib = nullptr;
  m_dibWidth = m_dibHeight = 0;
}

// Builds a new buffer only when the client size differs from the present one. The old buffer goes
// first, so a failed allocation leaves none at all and the next call tries again. The caller must
// hold m_mutex.
bool PadView::ensureBackBuffer(int cw, int ch) {
  if (cw <= 0 || ch <= 0) return false;
  if (m_mem && cw == m_memWidth && ch == m_memHeight) return true;
  releaseBackBuffer();
  cairo_surface_t* mem = createMappedSurface(cw, ch);
  if (!mem) return false;
  cairo_t* cr = cairo_create(mem);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  m_mem = mem;
  m_memWidth = cw;
  m_memHeight = ch;
  ++m_memBuilds;
  return true;
}

void PadView::drawFrame(int width, int height, const uint8_t* pixels, int destX, int destY, int destWidth,
                        int destHeight, int stride) {
  if (!pixels || width <= 0 || height <= 0) return;
  // A row is width x 4 bytes; the products must fit before anything is read.
  if (width > INT_MAX / 4) return;
  const int64_t rowBytes = static_cast<int64_t>(width) * 4;
  // The cast fits because width was limited to INT_MAX / 4 above.
  if (stride <= 0) stride = static_cast<int>(rowBytes);
  if (stride < rowBytes) {
    // Once per run of such frames: a source that sends them sends them all.
    if (!m_strideWarned.exchange(true)) {
      LogWarn("PadView::drawFrame stride {} below width {} x 4, frames dropped", stride, width);
    }
    return;
  }
  m_strideWarned.store(false);
  // The product of two ints stays below 2^63, so the check itself cannot overflow in int64_t.
  if (static_cast<int64_t>(stride) * height > static_cast<int64_t>(SIZE_MAX / 2)) return;

  std::lock_guard<std::mutex> lock(m_mutex);
  // Tested under the lock that WM_DESTROY also takes, so the window cannot be marked dead between
  // this test and the Invalidate at the end.
  if (!m_live) return;
  const int cw = m_clientWidth;
  const int ch = m_clientHeight;
  if (!ensureBackBuffer(cw, ch)) return;

  cairo_t* cr = cairo_create(m_mem);
  // What the rectangle leaves of the client area turns black.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, cw, ch);
  cairo_rectangle(cr, destX, destY, destWidth, destHeight);
  // With the even-odd rule a point inside both rectangles counts twice and is left alone, so only
  // the surroundings are painted. In a 400 x 800 client with a 400 x 600 picture at y = 100, the
  // strips 0 to 100 and 700 to 800 turn black.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);

  // The frame is read in place when Cairo can take its rows as they are (a
  // stride that is a multiple of 4); otherwise its rows are copied into
  // the kept frame copy first.
  cairo_surface_t* source = nullptr;
  // For a width of 101 a row holds 404 bytes: a stride of 404 or 408 is read in place, one of 406
  // goes through the copy.
  if (stride % 4 == 0) {
    // The cast only satisfies Cairo's signature; the surface serves as a source and is not
    // written. It is dropped before the method returns, so the caller's pixels need to stay valid
    // only for the call.
    source = cairo_image_surface_create_for_data(const_cast<uint8_t*>(pixels), CAIRO_FORMAT_RGB24, width, height,
                                                 stride);
    if (!validSurface(source)) {
      if (source) cairo_surface_destroy(source);
      cairo_destroy(cr);
      return;
    }
  } else {
    if (!m_dib || width != m_dibWidth || height != m_dibHeight) {
      releaseFrameCopy();
      cairo_surface_t* dib = createMappedSurface(width, height);
      if (!dib) {
        cairo_destroy(cr);
        return;
      }
      m_dib = dib;
      m_dibWidth = width;
      m_dibHeight = height;
      ++m_dibBuilds;
    }
    // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
    // may go on using what it had cached.
    cairo_surface_flush(m_dib);
    uint8_t* dst = cairo_image_surface_get_data(m_dib);
    const int dstStride = cairo_image_surface_get_stride(m_dib);
    for (int i = 0; i < height; ++i) {
      std::memcpy(dst + static_cast<size_t>(i) * dstStride, pixels + static_cast<size_t>(i) * stride,
                  static_cast<size_t>(rowBytes));
    }
    cairo_surface_mark_dirty(m_dib);
    // The extra reference balances the destroy at the end, which serves both branches; without it
    // that destroy would free the copy m_dib still points to.
    source = cairo_surface_reference(m_dib);
  }

  if (destWidth > 0 && destHeight > 0) {
    cairo_save(cr);
    cairo_rectangle(cr, destX, destY, destWidth, destHeight);
    cairo_clip(cr);
    cairo_translate(cr, destX, destY);
    // After this one unit is one frame pixel: a 1080 x 2400 frame shown at 270 x 600 gets a factor
    // of 0.25 both ways.
    cairo_scale(cr, static_cast<double>(destWidth) / width, static_cast<double>(destHeight) / height);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // The frame's edge pixels reach the edge of the rectangle, not a blend
    // with what lies outside the frame.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(source);
  cairo_surface_flush(m_mem);

  m_destX = destX;
  m_destY = destY;
  m_destWidth = destWidth;
  m_destHeight = destHeight;
  m_hasFrame = true;
  Invalidate(ui::UiRect());
}

// `fn` runs with m_mutex held, and the mutex is not recursive: calling drawFrame, clientSize or
// another locking method of this view from inside it would deadlock. The data pointer must not be
// kept, since a later size change unmaps the buffer.
void PadView::withBackBuffer(const std::function<void(uint8_t*, int, int, int)>& fn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_live || !ensureBackBuffer(m_clientWidth, m_clientHeight)) return;
  cairo_surface_flush(m_mem);
  if (fn) fn(cairo_image_surface_get_data(m_mem), m_memWidth, m_memHeight, cairo_image_surface_get_stride(m_mem));
  cairo_surface_mark_dirty(m_mem);
  // A presented picture brings its own layout, so the destination rectangle becomes the whole
  // buffer.
  m_destX = m_destY = 0;
  m_destWidth = m_memWidth;
  m_destHeight = m_memHeight;
  m_hasFrame = true;
  Invalidate(ui::UiRect());
}

void PadView::setStatusText(const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unchanged text costs no repaint, so callers may set it repeatedly.
    if (m_status == text) return;
    m_status = text;
  }
  Invalidate(ui::UiRect());
}

std::wstring PadView::statusText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status;
}

LRESULT PadView::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_PAINT: {
      auto* ctx = reinterpret_cast<ui::IRenderContext*>(wParam);
      if (!ctx) return 0;
      // Held while the buffer is copied to the screen, so the frame thread can neither redraw nor
      // replace it halfway through.
      std::lock_guard<std::mutex> lock(m_mutex);
      // m_hasFrame alone is not enough: a failed rebuild in ensureBackBuffer can leave m_mem null
      // after frames have been shown.
      if (m_hasFrame && m_mem) {
        // The whole back buffer: the picture and the black beside it. (The
        // screen keeps nothing between paints here, so the bars are shown
        // with the picture rather than left from an earlier paint.)
        cairo_surface_flush(m_mem);
        ctx->DrawBitmap(cairo_image_surface_get_data(m_mem), m_memWidth, m_memHeight,
                        cairo_image_surface_get_stride(m_mem), ui::UiRect(0, 0, m_memWidth, m_memHeight), false);
      } else if (m_erased) {
        // What the first erase left stays until a frame comes.
        ctx->FillRect(GetClientRect(), 0xFFFFFFFF);
      }
      if (!m_status.empty()) {
        // A dark band across the middle, the text white on it: readable
        // over a frozen picture and over the empty view alike.
        const ui::UiRect rc = GetClientRect();
        const int band = 36;
        // Centred by halving what the band leaves: a client height of 800 gives (800 - 36) / 2 =
        // 382, so the band runs from 382 to 418.
        const int top = rc.top + (rc.GetHeight() - band) / 2;
        const ui::UiRect line(rc.left, top, rc.right, top + band);
        ctx->FillRect(line, 0xB4000000);
        ctx->DrawText(m_status, line, 0xFFFFFFFF, 13, ui::DT_CENTER | ui::DT_VCENTER | ui::DT_SINGLELINE);
      }
      return 0;
    }
    case WM_ERASEBKGND: {
      auto* ctx = reinterpret_cast<ui::IRenderContext*>(wParam);
      // Only the first erase paints; later ones are merely reported as done, which avoids a white
      // flash between pictures.
      if (!m_erased) {
        if (ctx) ctx->FillRect(GetClientRect(), 0xFFFFFFFF);
        m_erased = true;
      }
      return 1;
    }
    case WM_SIZE: {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        ui::UiRect rc = GetClientRect();
        // Only the size is recorded. The buffer keeps its old size and picture until the next
        // drawFrame or withBackBuffer rebuilds it.
        m_clientWidth = rc.GetWidth();
        m_clientHeight = rc.GetHeight();
      }
      break;
    }
    case WM_DESTROY: {
      // Taking the lock waits for a drawing call in progress; later ones see m_live false and
      // return. The lock is released before the base class handles the message.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_live = false;
      break;
    }
    case WM_LBUTTONDOWN:
      LogDebug("PadView DOWN ");
      break;
    default:
      break;
  }
  return ui::WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

PadView::PicturePoint PadView::mapToPicture(int x, int y, int clientWidth, int clientHeight, int screenMode) {
  const render::Viewport picture = render::pictureViewport(clientWidth, clientHeight, screenMode);
  PicturePoint p{x - static_cast<int>(picture.x), y - static_cast<int>(picture.y), static_cast<int>(picture.width),
                 static_cast<int>(picture.height)};
  // Right and bottom edges are exclusive. For a picture at x = 100 that is 400 wide, client x =
  // 100 maps to 0 and is inside, 500 maps to 400 and is not, and 90 maps to -10.
  p.inside = p.x >= 0 && p.y >= 0 && p.x < p.width && p.y < p.height;
  return p;
}

PadView::PicturePoint PadView::mapWheelToPicture(int x, int y, int clientWidth, int clientHeight, int screenMode) {
  PicturePoint p = mapToPicture(x, y, clientWidth, clientHeight, screenMode);
  // The inner max keeps the upper bound from dropping below 0 for an empty picture, which
  // std::clamp does not allow. `inside` still describes the point before clamping.
  p.x = std::clamp(p.x, 0, std::max(0, p.width - 1));
  p.y = std::clamp(p.y, 0, std::max(0, p.height - 1));
  return p;
}

int PadView::screenMode() const { return m_owner ? m_owner->getScreenMode() : 1; }

// The coordinates are read as signed values, so a captured drag to the left of or above the client
// area gives negative ones.
PadView::PicturePoint PadView::mapped(LPARAM lParam) const {
  ui::UiRect rc = GetClientRect();
  return mapToPicture(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), rc.GetWidth(), rc.GetHeight(), screenMode());
}

LRESULT PadView::OnLButtonDown(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
  bHandled = TRUE;
  PicturePoint p = mapped(lParam);
  if (!p.inside) {
    m_pressOffPicture = true;
    return 0;
  }
  m_pressOffPicture = false;
  // Capture keeps moves and the release coming when the pointer leaves the view. The first
  // argument of onTouchEvent tells the kinds apart: 0 press, 1 move, 2 release, 3 wheel.
  SetCapture();
  if (m_owner) m_owner->onTouchEvent(0, p.x, p.y, p.width, p.height, 0);
  m_mouseDown = true;
  return 0;
}

LRESULT PadView::OnLButtonUp(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
  bHandled = TRUE;
  // Pairs with the refused press: no capture was taken and the owner heard of no press, so it must
  // not hear of a release.
  if (m_pressOffPicture) {
    m_pressOffPicture = false;
    return 0;
  }
  ReleaseCapture();
  PicturePoint p = mapped(lParam);
  if (m_owner) m_owner->onTouchEvent(2, p.x, p.y, p.width, p.height, 0);
  m_mouseDown = false;
  return 0;
}

LRESULT PadView::OnMouseMove(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
  bHandled = TRUE;
  if (!m_mouseDown) return 0;
  // `inside` is not consulted during a drag, so the owner can get points below 0 or beyond the
  // given width and height.
  PicturePoint p = mapped(lParam);
  if (m_owner) m_owner->onTouchEvent(1, p.x, p.y, p.width, p.height, 0);
  return 0;
}

LRESULT PadView::OnMouseWheel(UINT, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  bHandled = TRUE;
  const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
  ui::UiPoint pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  // Wheel messages carry screen coordinates, unlike the button and move messages, so they are
  // converted before mapping.
  ScreenToClient(pt);
  ui::UiRect rc = GetClientRect();
  PicturePoint p = mapWheelToPicture(pt.x, pt.y, rc.GetWidth(), rc.GetHeight(), screenMode());
  if (m_owner) m_owner->onTouchEvent(3, p.x, p.y, p.width, p.height, delta);
  // Turning the wheel ends a drag: further moves are ignored until the next press.
  m_mouseDown = false;
  return 0;
}

// ------------------------------------------------------------ read-back

int64_t PadView::backBufferPixel(int x, int y) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_mem || x < 0 || y < 0 || x >= m_memWidth || y >= m_memHeight) return -1;
  cairo_surface_flush(m_mem);
  const uint8_t* p = cairo_image_surface_get_data(m_mem) + static_cast<size_t>(y) * cairo_image_surface_get_stride(m_mem) +
                     static_cast<size_t>(x) * 4;
  // Bytes lie as B, G, R, so 0x10, 0x20, 0x30 gives 0x302010. The fourth byte is unused, and black
  // gives 0, distinct from the -1 for no pixel.
  return (static_cast<int64_t>(p[2]) << 16) | (static_cast<int64_t>(p[1]) << 8) | p[0];
}

ui::UiSize PadView::clientSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_live) return ui::UiSize{0, 0};
  return ui::UiSize{m_clientWidth, m_clientHeight};
}

// May differ from clientSize after a resize, until the next picture rebuilds the buffer.
ui::UiSize PadView::backBufferSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ui::UiSize{m_memWidth, m_memHeight};
}

ui::UiSize PadView::frameSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ui::UiSize{m_dibWidth, m_dibHeight};
}

ui::UiRect PadView::destRect() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ui::UiRect(m_destX, m_destY, m_destX + m_destWidth, m_destY + m_destHeight);
}

// Once true it stays true; neither a resize nor WM_DESTROY clears it.
bool PadView::hasFrame() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hasFrame;
}

int PadView::backBufferBuilds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_memBuilds;
}

int PadView::frameBuilds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dibBuilds;
}
