// Direct3D 9 stand-in: every object lives in system memory and the pixel
// work is done on the CPU; only Present touches the window, through SDL2.
#include "platform/gfx/gfx.h"

#include <SDL2/SDL.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <pixman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/gfx/gfx_internal.h"

namespace gfx {

namespace {

// Guards g_profile and g_counts. Profile() and Count() each take it for themselves and it isn't
// recursive, so code that already holds it must not call either of them.
std::mutex g_mutex;
AdapterProfile g_profile;
CallCounts g_counts;

// Returns a copy, so a caller that takes it once works from one consistent set of values, even if
// SetAdapterProfile runs on another thread halfway through the call.
AdapterProfile Profile() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_profile;
}

// The member pointer picks the counter, as in Count(&CallCounts::draw). Callers count before they
// check their arguments, so rejected calls are included in the totals.
void Count(int CallCounts::*field) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++(g_counts.*field);
}

// Windows that take presented pictures themselves. The registry's mutex is
// held while a picture is handed over, so unregistering waits for it.
std::mutex g_targets_mutex;
// The pointers are not owned. PresentTarget methods run while g_targets_mutex is held, so a target
// must not register, unregister or create a device from inside them: each of those locks the same
// mutex again.
std::map<HWND, PresentTarget*> g_targets;

bool HasPresentTarget(HWND window) {
  std::lock_guard<std::mutex> lock(g_targets_mutex);
  return window != nullptr && g_targets.count(window) != 0;
}

bool AnyPresentTarget() {
  std::lock_guard<std::mutex> lock(g_targets_mutex);
  return !g_targets.empty();
}

// Starts the video system once. Phone windows make their devices on their
// own frame threads, often several at once; the start is not safe to run
// twice at a time (two starts crashed in its display connection).
bool StartVideo() {
  static std::mutex startMutex;
  std::lock_guard<std::mutex> lock(startMutex);
  return SDL_WasInit(SDL_INIT_VIDEO) != 0 || SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// Reference counting shared by all the interface objects here. The count starts at 1, which is the
// creator's own reference, so a freshly made object is handed out without AddRef. Release keeps
// the new count in a local because the members are gone once the object has deleted itself.
template <typename Interface>
class RefCounted : public Interface {
 public:
  unsigned long AddRef() override { return ++refs_; }
  unsigned long Release() override {
    const unsigned long left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<unsigned long> refs_{1};
};

class Device;

// A block of pixels in system memory. LockRect hands out the storage itself, so writes through the
// pointer take effect at once and UnlockRect only clears the flag.
class Surface final : public RefCounted<IDirect3DSurface9> {
 public:
  Surface(Device* device, unsigned int w, unsigned int h, D3DFORMAT format, unsigned int row_padding = 0);
  ~Surface() override;

  HRESULT GetDesc(D3DSURFACE_DESC* desc) override {
    if (desc == nullptr) return D3DERR_INVALIDCALL;
    desc->Format = image_.format;
    desc->Width = image_.width;
    desc->Height = image_.height;
    return D3D_OK;
  }
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t) override {
    // Only the whole surface can be locked, and only once at a time: a sub-rectangle or a second
    // lock before UnlockRect is refused.
    if (locked == nullptr || rect != nullptr || locked_) return D3DERR_INVALIDCALL;
    locked_ = true;
    // Rows are this many bytes apart, which can exceed width times 4 when the surface was made
    // with row padding. Code that fills the surface has to step by it.
    locked->Pitch = image_.pitch;
    locked->pBits = image_.bytes.data();
    return D3D_OK;
  }
  HRESULT UnlockRect() override {
    if (!locked_) return D3DERR_INVALIDCALL;
    locked_ = false;
    return D3D_OK;
  }
  HRESULT GetDevice(IDirect3DDevice9** device) override;

  Image& image() { return image_; }

 private:
  Device* device_;
  Image image_;
  bool locked_ = false;
};

// A texture with a single level, held as one Surface. The texture keeps the reference the surface
// was born with and drops it in its destructor, so a surface got through GetSurfaceLevel can
// outlive the texture.
class Texture final : public RefCounted<IDirect3DTexture9> {
 public:
  Texture(Device* device, unsigned int w, unsigned int h, D3DFORMAT format = D3DFMT_X8R8G8B8,
          unsigned int row_padding = 0)
      : level0_(new Surface(device, w, h, format, row_padding)) {}
  ~Texture() override { level0_->Release(); }
  HRESULT GetSurfaceLevel(unsigned int level, IDirect3DSurface9** surface) override {
    if (level != 0 || surface == nullptr) return D3DERR_INVALIDCALL;
    level0_->AddRef();
    *surface = level0_;
    return D3D_OK;
  }
  HRESULT LockRect(unsigned int level, D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags) override {
    if (level != 0) return D3DERR_INVALIDCALL;
    return level0_->LockRect(locked, rect, flags);
  }
  HRESULT UnlockRect(unsigned int level) override {
    if (level != 0) return D3DERR_INVALIDCALL;
    return level0_->UnlockRect();
  }
  // Lends the surface without adding a reference; it is good only while the texture lives.
  Surface* level0() { return level0_; }

 private:
  Surface* level0_;
};

class VertexBuffer final : public RefCounted<IDirect3DVertexBuffer9> {
 public:
  explicit VertexBuffer(unsigned int length) : bytes_(length) {}
  HRESULT Lock(unsigned int offset, unsigned int size, void** data, uint32_t) override {
    // A size of 0 skips the check of the end, and the caller gets a pointer from the offset
    // onwards.
    if (data == nullptr || offset > bytes_.size() || (size != 0 && offset + size > bytes_.size()))
      return D3DERR_INVALIDCALL;
    *data = bytes_.data() + offset;
    return D3D_OK;
  }
  // Nothing to write back, since Lock gave out the buffer's own bytes.
  HRESULT Unlock() override { return D3D_OK; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The adapter. Its answers come from the current AdapterProfile, read afresh in each call, so a
// result code set there makes the matching call fail after the arguments have passed their checks.
class D3D9 final : public RefCounted<IDirect3D9> {
 public:
  HRESULT GetAdapterDisplayMode(unsigned int adapter, D3DDISPLAYMODE* mode) override {
    if (adapter != D3DADAPTER_DEFAULT || mode == nullptr) return D3DERR_INVALIDCALL;
    const AdapterProfile p = Profile();
    if (p.display_mode_result != D3D_OK) return p.display_mode_result;
    *mode = p.display_mode;
    return D3D_OK;
  }
  HRESULT GetDeviceCaps(unsigned int adapter, D3DDEVTYPE, D3DCAPS9* caps) override {
    if (adapter != D3DADAPTER_DEFAULT || caps == nullptr) return D3DERR_INVALIDCALL;
    const AdapterProfile p = Profile();
    if (p.device_caps_result != D3D_OK) return p.device_caps_result;
    // Only these two fields are written; the rest of the structure keeps what the caller had in
    // it.
    caps->DevCaps = 0;  // software vertex processing
    caps->VertexProcessingCaps = p.vertex_processing_caps;
    return D3D_OK;
  }
  HRESULT GetAdapterIdentifier(unsigned int adapter, uint32_t, D3DADAPTER_IDENTIFIER9* id) override {
    if (adapter != D3DADAPTER_DEFAULT || id == nullptr) return D3DERR_INVALIDCALL;
    const AdapterProfile p = Profile();
    // Zeroing first, then copying at most one byte less than the array holds, keeps the text
    // terminated: a description that is too long is cut short.
    std::memset(id, 0, sizeof *id);
    std::strncpy(id->Description, p.description.c_str(), sizeof id->Description - 1);
    id->VendorId = p.vendor_id;
    return D3D_OK;
  }
  HRESULT CheckDeviceMultiSampleType(unsigned int adapter, D3DDEVTYPE, D3DFORMAT, int, D3DMULTISAMPLE_TYPE samples,
                                     uint32_t* quality_levels) override {
    const AdapterProfile p = Profile();
    if (adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
    // A profile with 0 quality levels stands for an adapter without multisampling, so every sample
    // type is then turned down.
    if (samples == D3DMULTISAMPLE_NONE || p.multisample_quality_levels == 0) return D3DERR_NOTAVAILABLE;
    if (quality_levels != nullptr) *quality_levels = p.multisample_quality_levels;
    return D3D_OK;
  }
  HRESULT CreateDevice(unsigned int adapter, D3DDEVTYPE type, HWND focus_window, uint32_t flags,
                       D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) override;
};

// Draws into a back buffer in memory and shows it with Present. State set beforehand (texture,
// stream, vertex format, filter, viewport) is read when DrawPrimitive runs. A Clear is only noted
// down and carried out by the next draw, Present, ReadBackBuffer or further Clear. The device's
// own state has no lock, so calls on one device must not overlap.
class Device final : public RefCounted<IDirect3DDevice9> {
 public:
  // A null sdl means that a registered present target takes the pictures. The device holds a
  // reference to its D3D9, which is released last in the destructor.
  Device(D3D9* d3d, HWND window, SDL_Window* sdl) : d3d_(d3d), window_(window), sdl_(sdl) { d3d_->AddRef(); }
  ~Device() override {
    if (texture_ != nullptr) texture_->Release();
    if (stream_ != nullptr) stream_->Release();
    if (sdl_ != nullptr) SDL_DestroyWindow(sdl_);  // a foreign window: only SDL's record goes
    d3d_->Release();
  }

  // Sets up the back buffer for a new device and for Reset. A width or height of 0 is taken from
  // the window, each on its own: 0 x 600 on a window of 800 x 450 gives 800 x 600. If no size can
  // be had the missing side becomes 1, so the buffer is not empty.
  HRESULT Configure(const D3DPRESENT_PARAMETERS& params) {
    unsigned int w = params.BackBufferWidth;
    unsigned int h = params.BackBufferHeight;
    if (w == 0 || h == 0) {
      int ww = 0, wh = 0;
      if (sdl_ != nullptr) {
        SDL_PumpEvents();  // picks up a resize of the foreign window
        SDL_GetWindowSize(sdl_, &ww, &wh);
      } else {
        std::lock_guard<std::mutex> lock(g_targets_mutex);
        auto it = g_targets.find(window_);
        unsigned int cw = 0, ch = 0;
        if (it != g_targets.end() && it->second->ClientSize(&cw, &ch)) {
          ww = static_cast<int>(cw);
          wh = static_cast<int>(ch);
        }
      }
      if (w == 0) w = static_cast<unsigned int>(std::max(ww, 1));
      if (h == 0) h = static_cast<unsigned int>(std::max(wh, 1));
    }
    back_.assign(static_cast<size_t>(w) * h, 0);
    // A clear noted for the old buffer may reach beyond the new one, and the new buffer is already
    // zeroed.
    pending_clear_.reset();
    back_w_ = w;
    back_h_ = h;
    viewport_ = D3DVIEWPORT9{0, 0, w, h, 0.0f, 1.0f};
    return D3D_OK;
  }

  HRESULT CreateOffscreenPlainSurface(unsigned int width, unsigned int height, D3DFORMAT format, D3DPOOL,
                                      IDirect3DSurface9** surface, void*) override {
    const AdapterProfile p = Profile();
    if (surface == nullptr || width == 0 || height == 0) return D3DERR_INVALIDCALL;
    if (p.create_surface_result != D3D_OK) return p.create_surface_result;
    if (format != D3DFMT_X8R8G8B8 && format != D3DFMT_YV12 && format != D3DFMT_NV12) return D3DERR_NOTAVAILABLE;
    *surface = new Surface(this, width, height, format);
    return D3D_OK;
  }
  HRESULT CreateTexture(unsigned int width, unsigned int height, unsigned int levels, uint32_t, D3DFORMAT format,
                        D3DPOOL, IDirect3DTexture9** texture, void*) override {
    Count(&CallCounts::create_texture);
    const AdapterProfile p = Profile();
    if (texture == nullptr || width == 0 || height == 0 || levels > 1) return D3DERR_INVALIDCALL;
    if (p.create_texture_result != D3D_OK) return p.create_texture_result;
    // Only this format gets the profile's row padding; X8R8G8B8 textures below have tightly packed
    // rows.
    if (format == D3DFMT_A8R8G8B8) {
      *texture = new Texture(this, width, height, format, p.texture_row_padding);
      return D3D_OK;
    }
    if (format != D3DFMT_X8R8G8B8) return D3DERR_NOTAVAILABLE;
    *texture = new Texture(this, width, height);
    return D3D_OK;
  }
  HRESULT SetTexture(uint32_t stage, IDirect3DTexture9* texture) override {
    if (stage != 0) return D3DERR_INVALIDCALL;
    // The new texture gains its reference before the old one loses its own. When both are the same
    // object, the opposite order could delete it in between.
    if (texture != nullptr) texture->AddRef();
    if (texture_ != nullptr) texture_->Release();
    // The cast relies on the texture having been made by this implementation; another class behind
    // the interface would be misread.
    texture_ = static_cast<Texture*>(texture);
    return D3D_OK;
  }
  HRESULT CreateVertexBuffer(unsigned int length, uint32_t, uint32_t, D3DPOOL, IDirect3DVertexBuffer9** buffer,
                             void*) override {
    Count(&CallCounts::create_vertex_buffer);
    const AdapterProfile p = Profile();
    if (buffer == nullptr || length == 0) return D3DERR_INVALIDCALL;
    if (p.create_vertex_buffer_result != D3D_OK) return p.create_vertex_buffer_result;
    *buffer = new VertexBuffer(length);
    return D3D_OK;
  }
  HRESULT SetStreamSource(unsigned int stream, IDirect3DVertexBuffer9* buffer, unsigned int offset,
                          unsigned int stride) override {
    if (stream != 0) return D3DERR_INVALIDCALL;
    // Same order as in SetTexture, for the case where the bound buffer is set again.
    if (buffer != nullptr) buffer->AddRef();
    if (stream_ != nullptr) stream_->Release();
    stream_ = static_cast<VertexBuffer*>(buffer);
    stream_offset_ = offset;
    stride_ = stride;
    return D3D_OK;
  }
  HRESULT SetFVF(uint32_t fvf) override {
    fvf_ = fvf;
    return D3D_OK;
  }
  // Copies with scaling and converts to 32-bit on the way, so a YV12 or NV12 source is allowed
  // while the destination has to be X8R8G8B8. The filter argument is ignored and the nearest
  // source pixel is taken. Rectangles that reach outside their surface make the call fail; they
  // are not clipped.
  HRESULT StretchRect(IDirect3DSurface9* src, const RECT* src_rect, IDirect3DSurface9* dst, const RECT* dst_rect,
                      D3DTEXTUREFILTERTYPE) override {
    if (src == nullptr || dst == nullptr) return D3DERR_INVALIDCALL;
    Image& s = static_cast<Surface*>(src)->image();
    Image& d = static_cast<Surface*>(dst)->image();
    if (d.format != D3DFMT_X8R8G8B8) return D3DERR_INVALIDCALL;
    const RECT sr = src_rect != nullptr ? *src_rect : RECT{0, 0, static_cast<long>(s.width), static_cast<long>(s.height)};
    const RECT dr = dst_rect != nullptr ? *dst_rect : RECT{0, 0, static_cast<long>(d.width), static_cast<long>(d.height)};
    return StretchToXrgb(s, sr, d, dr) ? D3D_OK : D3DERR_INVALIDCALL;
  }
  HRESULT SetSamplerState(uint32_t sampler, D3DSAMPLERSTATETYPE type, uint32_t value) override {
    Count(&CallCounts::set_sampler_state);
    if (sampler != 0) return D3DERR_INVALIDCALL;
    // One flag serves both filters, so whichever was set last decides. Any value other than
    // D3DTEXF_LINEAR selects point sampling.
    if (type == D3DSAMP_MAGFILTER || type == D3DSAMP_MINFILTER) linear_ = value == D3DTEXF_LINEAR;
    return D3D_OK;
  }
  HRESULT BeginScene() override {
    if (in_scene_) return D3DERR_INVALIDCALL;
    in_scene_ = true;
    return D3D_OK;
  }
  HRESULT EndScene() override {
    if (!in_scene_) return D3DERR_INVALIDCALL;
    in_scene_ = false;
    return D3D_OK;
  }
  // Accepts just one shape: a strip of two triangles, so four vertices, with a texture and a
  // stream bound, between BeginScene and EndScene.
  HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, unsigned int start, unsigned int count) override {
    Count(&CallCounts::draw);
    if (!in_scene_ || type != D3DPT_TRIANGLESTRIP || start != 0 || count != 2 || stream_ == nullptr ||
        texture_ == nullptr)
      return D3DERR_INVALIDCALL;
    const auto& vb = stream_->bytes();
    // Vertices already in pixels: x, y, z, rhw, u and v are six floats, 24 bytes. A larger stride
    // is fine, the extra bytes of each vertex are skipped. The viewport plays no part on this
    // path.
    if (fvf_ == (D3DFVF_XYZRHW | D3DFVF_TEX1) && stride_ >= 24) {
      if (stream_offset_ + 4 * stride_ > vb.size()) return D3DERR_INVALIDCALL;
      Quad q;
      for (int i = 0; i < 4; ++i) std::memcpy(q.v[i], vb.data() + stream_offset_ + i * stride_, sizeof q.v[i]);
      // The noted clear has to be dealt with at this draw. If it stayed pending, a later flush
      // would paint over the quad.
      FlushClearAround(q);
      DrawQuad(q, texture_->level0()->image(), linear_, back_.data(), back_w_, back_h_);
      return D3D_OK;
    }
    // Vertices of x, y, z, u and v, five floats or 20 bytes. No matrices are applied: the
    // positions are taken as clip space, and the viewport turns them into pixels.
    if (fvf_ == (D3DFVF_XYZ | D3DFVF_TEX1) && stride_ >= 20) {
      if (stream_offset_ + 4 * stride_ > vb.size()) return D3DERR_INVALIDCALL;
      float clip[4][5];
      for (int i = 0; i < 4; ++i) std::memcpy(clip[i], vb.data() + stream_offset_ + i * stride_, sizeof clip[i]);
      Quad q;
      if (!ClipQuadToPixels(clip, viewport_, &q)) return D3DERR_INVALIDCALL;
      FlushClearAround(q);
      DrawQuad(q, texture_->level0()->image(), linear_, back_.data(), back_w_, back_h_);
      return D3D_OK;
    }
    return D3DERR_INVALIDCALL;
  }
  HRESULT Present(const RECT* src_rect, const RECT* dst_rect, HWND, const void*) override {
    Count(&CallCounts::present);
    const AdapterProfile p = Profile();
    if (p.present_result != D3D_OK) return p.present_result;
    if (in_scene_) return D3DERR_INVALIDCALL;
    // Parts of the buffer that no quad has touched since the last Clear are still unfilled and
    // would show old pixels.
    FlushClear();
    // The rectangles passed in are ignored here. The target gets a pointer to the device's own
    // buffer, not a copy, and a window that has been unregistered since the device was made
    // reports a lost device.
    if (sdl_ == nullptr) {  // a registered present target takes the whole back buffer
      std::lock_guard<std::mutex> lock(g_targets_mutex);
      auto it = g_targets.find(window_);
      if (it == g_targets.end()) return D3DERR_DEVICELOST;
      it->second->Presented(back_.data(), back_w_, back_h_);
      return D3D_OK;
    }
    // Fetched for each picture, because SDL invalidates a window's surface when the window is
    // resized.
    SDL_Surface* target = SDL_GetWindowSurface(sdl_);
    if (target == nullptr) return D3DERR_DEVICELOST;
    // Wraps the back buffer's memory without copying it, so the surface has to be freed before the
    // buffer can be reallocated by Configure.
    SDL_Surface* back = SDL_CreateRGBSurfaceWithFormatFrom(back_.data(), static_cast<int>(back_w_),
                                                           static_cast<int>(back_h_), 32,
                                                           static_cast<int>(back_w_ * 4), SDL_PIXELFORMAT_RGB888);
    if (back == nullptr) return D3DERR_DRIVERINTERNALERROR;
    const RECT sr = src_rect != nullptr ? *src_rect : RECT{0, 0, static_cast<long>(back_w_), static_cast<long>(back_h_)};
    // Without a destination rectangle the picture keeps its source position and size: an 800 x 600
    // back buffer lands on 800 x 600 window pixels, whatever the window's size.
    const RECT dr = dst_rect != nullptr ? *dst_rect : sr;
    SDL_Rect s{static_cast<int>(sr.left), static_cast<int>(sr.top), static_cast<int>(sr.right - sr.left),
               static_cast<int>(sr.bottom - sr.top)};
    SDL_Rect d{static_cast<int>(dr.left), static_cast<int>(dr.top), static_cast<int>(dr.right - dr.left),
               static_cast<int>(dr.bottom - dr.top)};
    int rc = SDL_BlitScaled(back, &s, target, &d);
    SDL_FreeSurface(back);
    if (rc == 0) rc = SDL_UpdateWindowSurfaceRects(sdl_, &d, 1);
    return rc == 0 ? D3D_OK : D3DERR_DEVICELOST;
  }
  HRESULT Reset(D3DPRESENT_PARAMETERS* params) override {
    Count(&CallCounts::reset);
    if (params == nullptr) return D3DERR_INVALIDCALL;
    // A device stays with the window it was made for. Null means that same window.
    if (params->hDeviceWindow != nullptr && params->hDeviceWindow != window_) return D3DERR_INVALIDCALL;
    // Both bindings are dropped, so the caller has to set a texture and a stream again before the
    // next draw succeeds. Configure then supplies a zeroed buffer and a viewport that covers all
    // of it.
    SetTexture(0, nullptr);
    SetStreamSource(0, nullptr, 0, 0);
    return Configure(*params);
  }
  HRESULT GetDirect3D(IDirect3D9** d3d) override {
    if (d3d == nullptr) return D3DERR_INVALIDCALL;
    d3d_->AddRef();
    *d3d = d3d_;
    return D3D_OK;
  }
  HRESULT ReadBackBuffer(std::vector<uint32_t>* pixels, unsigned int* width, unsigned int* height) override {
    if (pixels == nullptr || width == nullptr || height == nullptr) return D3DERR_INVALIDCALL;
    // The noted clear must reach the buffer before the copy, or the caller would read pixels from
    // before it.
    FlushClear();
    *pixels = back_;
    *width = back_w_;
    *height = back_h_;
    return D3D_OK;
  }
  HRESULT TestCooperativeLevel() override { return Profile().cooperative_level_result; }
  HRESULT SetRenderState(D3DRENDERSTATETYPE, uint32_t) override { return D3D_OK; }
  // The viewport is stored as given, even where it reaches past the back buffer. Clear cuts it to
  // the buffer, while a quad is clipped only to the buffer and not to the viewport.
  HRESULT SetViewport(const D3DVIEWPORT9* viewport) override {
    if (viewport == nullptr || viewport->Width == 0 || viewport->Height == 0) return D3DERR_INVALIDCALL;
    viewport_ = *viewport;
    return D3D_OK;
  }
  HRESULT GetViewport(D3DVIEWPORT9* viewport) override {
    if (viewport == nullptr) return D3DERR_INVALIDCALL;
    *viewport = viewport_;
    return D3D_OK;
  }
  // Clears the viewport's area, cut to the back buffer. The sums are done in 64 bits so that a
  // large offset plus width can't wrap. With a buffer 800 wide and a viewport at x 700 that is 200
  // wide, columns 700 to 799 are cleared.
  HRESULT Clear(uint32_t count, const RECT* rects, uint32_t flags, uint32_t colour, float, uint32_t) override {
    if (count != 0 || rects != nullptr) return D3DERR_INVALIDCALL;
    if ((flags & D3DCLEAR_TARGET) == 0) return D3D_OK;
    const int64_t x0 = std::max<int64_t>(0, viewport_.X), y0 = std::max<int64_t>(0, viewport_.Y);
    const int64_t x1 = std::min<int64_t>(back_w_, int64_t{viewport_.X} + viewport_.Width);
    const int64_t y1 = std::min<int64_t>(back_h_, int64_t{viewport_.Y} + viewport_.Height);
    // An earlier clear may have covered another area, as the viewport can change in between, so it
    // is carried out before this one takes its place.
    FlushClear();
    if (x1 <= x0 || y1 <= y0) return D3D_OK;
    // Filled when the buffer is next used: the pixels a quad then draws over
    // are never filled at all (a picture usually covers most of the view).
    pending_clear_ = PendingClear{
        PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)},
        colour & 0x00FFFFFFu};
    return D3D_OK;
  }

 private:
  struct PendingClear {
    PixelRect rect;
    uint32_t colour;
  };
  // The rectangle is half open and must already lie inside the buffer. An empty one writes
  // nothing, which FlushClearAround relies on when the quad reaches an edge of the cleared area.
  void Fill(const PixelRect& r, uint32_t colour) {
    for (int y = r.y0; y < r.y1; ++y)
      std::fill_n(back_.data() + static_cast<size_t>(y) * back_w_ + static_cast<size_t>(r.x0), r.x1 - r.x0, colour);
  }
  void FlushClear() {
    if (pending_clear_) Fill(pending_clear_->rect, pending_clear_->colour);
    pending_clear_.reset();
  }
  // Fills the pending clear but for what the quad is about to overwrite.
  void FlushClearAround(const Quad& q) {
    if (!pending_clear_) return;
    PixelRect drawn{};
    // This rectangle must be exactly the area DrawQuad writes. Were it larger, the pixels in
    // between would be neither cleared nor drawn.
    if (texture_ == nullptr || !QuadCoverage(q, texture_->level0()->image(), back_w_, back_h_, &drawn)) {
      FlushClear();
      return;
    }
    const PixelRect c = pending_clear_->rect;
    const uint32_t colour = pending_clear_->colour;
    pending_clear_.reset();
    // Cuts the quad's area to the cleared one and fills the four strips around it. With a clear of
    // 800 x 600 and a quad from (100, 50) to (700, 550), the strips are two of 800 x 50 and two of
    // 100 x 500: 180,000 pixels filled in place of 480,000.
    const int iy0 = std::clamp(drawn.y0, c.y0, c.y1), iy1 = std::clamp(drawn.y1, c.y0, c.y1);
    const int ix0 = std::clamp(drawn.x0, c.x0, c.x1), ix1 = std::clamp(drawn.x1, c.x0, c.x1);
    // The quad lies wholly outside the cleared area, so none of the clear can be saved.
    if (iy1 <= iy0 || ix1 <= ix0) {
      Fill(c, colour);
      return;
    }
    Fill(PixelRect{c.x0, c.y0, c.x1, iy0}, colour);   // above
    Fill(PixelRect{c.x0, iy1, c.x1, c.y1}, colour);   // below
    Fill(PixelRect{c.x0, iy0, ix0, iy1}, colour);     // left
    Fill(PixelRect{ix1, iy0, c.x1, iy1}, colour);     // right
  }

  D3D9* d3d_;
  HWND window_;
  // Null when a present target takes the pictures. This is settled when the device is made and
  // stays so for its lifetime.
  SDL_Window* sdl_;
  // Rows from the top down, back_w_ pixels each with no padding, as 0x00RRGGBB. The writers in
  // this file keep the top byte 0.
  std::vector<uint32_t> back_;
  // While this is set, back_ is out of date inside the rectangle, so new code that reads or writes
  // back_ must flush it first.
  std::optional<PendingClear> pending_clear_;
  unsigned int back_w_ = 0;
  unsigned int back_h_ = 0;
  Texture* texture_ = nullptr;
  VertexBuffer* stream_ = nullptr;
  unsigned int stream_offset_ = 0;
  unsigned int stride_ = 0;
  uint32_t fvf_ = 0;
  bool linear_ = false;  // Direct3D's default sampler filter is point
  bool in_scene_ = false;
  D3DVIEWPORT9 viewport_{};
};

// Resources point at their device without holding it: the device holds the
// texture and vertex buffer bound to it, and a reference back would keep
// both alive for ever. As with Direct3D, resources go before their device.
Surface::Surface(Device* device, unsigned int w, unsigned int h, D3DFORMAT format, unsigned int row_padding)
    : device_(device) {
  image_.Allocate(w, h, format, row_padding);
}

Surface::~Surface() = default;

HRESULT Surface::GetDevice(IDirect3DDevice9** device) {
  if (device == nullptr) return D3DERR_INVALIDCALL;
  // The caller gets a reference of its own and has to release it.
  device_->AddRef();
  *device = device_;
  return D3D_OK;
}

HRESULT D3D9::CreateDevice(unsigned int adapter, D3DDEVTYPE, HWND focus_window, uint32_t, D3DPRESENT_PARAMETERS* params,
                           IDirect3DDevice9** device) {
  Count(&CallCounts::create_device);
  const AdapterProfile p = Profile();
  if (adapter != D3DADAPTER_DEFAULT || params == nullptr || device == nullptr) return D3DERR_INVALIDCALL;
  if (p.create_device_result != D3D_OK) return p.create_device_result;
  HWND window = params->hDeviceWindow != nullptr ? params->hDeviceWindow : focus_window;
  if (window == nullptr) return D3DERR_INVALIDCALL;
  SDL_Window* sdl = nullptr;
  // Which way the pictures go is decided here once, so a window's target has to be registered
  // before its device is created.
  if (!HasPresentTarget(window)) {
    if (!StartVideo()) return D3DERR_NOTAVAILABLE;
    // Wraps the existing native window; no second window is opened.
    sdl = SDL_CreateWindowFrom(window);
    if (sdl == nullptr) return D3DERR_INVALIDCALL;
  }
  auto* dev = new Device(this, window, sdl);
  dev->Configure(*params);
  *device = dev;
  return D3D_OK;
}

}  // namespace

// ---- pixel work ----

void Image::Allocate(unsigned int w, unsigned int h, D3DFORMAT f, unsigned int row_padding) {
  width = w;
  height = h;
  format = f;
  if (f == D3DFMT_X8R8G8B8 || f == D3DFMT_A8R8G8B8) {
    pitch = static_cast<int>(w * 4 + row_padding);
    bytes.assign(static_cast<size_t>(pitch) * h, 0);
  } else {
    // The planar formats round the row length up to an even number and ignore row_padding. The
    // extra row at the end makes room for chroma when the height is odd: NV12 at 5 x 3 has a pitch
    // of 6 and two chroma rows, 12 bytes, where half the luma size is only 9.
    pitch = static_cast<int>((w + 1) & ~1u);
    const size_t luma = static_cast<size_t>(pitch) * h;
    bytes.assign(luma + luma / 2 + static_cast<size_t>(pitch), 0);
  }
}

// Reads one pixel as opaque 32-bit colour in any of the formats. The coordinates are not checked
// and must lie inside the image.
uint32_t Image::Xrgb(unsigned int x, unsigned int y) const {
  if (format == D3DFMT_X8R8G8B8 || format == D3DFMT_A8R8G8B8) {
    uint32_t v;
    std::memcpy(&v, &bytes[static_cast<size_t>(y) * pitch + x * 4], 4);
    return v | 0xFF000000u;
  }
  const size_t luma = static_cast<size_t>(pitch) * height;
  const int Y = bytes[static_cast<size_t>(y) * pitch + x];
  int U, V;
  if (format == D3DFMT_NV12) {
    // One U and V pair serves a block of 2 x 2 pixels, so pixels 4 and 5 of a row both read chroma
    // bytes 4 and 5.
    const size_t c = luma + static_cast<size_t>(y / 2) * pitch + (x / 2) * 2;
    U = bytes[c];
    V = bytes[c + 1];
  } else {  // YV12: V plane, then U plane, each at half pitch
    const size_t half = static_cast<size_t>(pitch / 2);
    const size_t off = static_cast<size_t>(y / 2) * half + x / 2;
    V = bytes[luma + off];
    U = bytes[luma + luma / 4 + off];
  }
  // Integer form of the video-range conversion, scaled by 256, with 128 added for rounding. With U
  // and V at 128, a Y of 16 gives 0 and a Y of 235 gives (298 * 219 + 128) >> 8 = 255. The clamp
  // catches values outside that range.
  const int c = Y - 16, d = U - 128, e = V - 128;
  const int r = std::clamp((298 * c + 409 * e + 128) >> 8, 0, 255);
  const int g = std::clamp((298 * c - 100 * d - 208 * e + 128) >> 8, 0, 255);
  const int b = std::clamp((298 * c + 516 * d + 128) >> 8, 0, 255);
  return 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}

bool StretchToXrgb(const Image& src, const RECT& sr, Image& dst, const RECT& dr) {
  const long sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const long dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || sr.left < 0 || sr.top < 0 || dr.left < 0 || dr.top < 0 ||
      sr.right > static_cast<long>(src.width) || sr.bottom > static_cast<long>(src.height) ||
      dr.right > static_cast<long>(dst.width) || dr.bottom > static_cast<long>(dst.height))
    return false;
  for (long y = 0; y < dh; ++y) {
    // Rounds down to the source row; columns are handled the same way below. Going from 4 to 2
    // pixels reads source pixels 0 and 2. As y stays below dh, the result stays inside the source
    // rectangle.
    const unsigned int sy = static_cast<unsigned int>(sr.top + (y * sh) / dh);
    auto* row = reinterpret_cast<uint32_t*>(&dst.bytes[static_cast<size_t>(dr.top + y) * dst.pitch]) + dr.left;
    for (long x = 0; x < dw; ++x) {
      const unsigned int sx = static_cast<unsigned int>(sr.left + (x * sw) / dw);
      row[x] = src.Xrgb(sx, sy);
    }
  }
  return true;
}

namespace {

// Texel centres sit at half positions, hence the 0.5 taken off. In a texture 4 wide, u = 0.5 gives
// fx = 1.5: point sampling reads texel 2, linear sampling mixes texels 1 and 2 equally.
uint32_t Sample(const Image& tex, float u, float v, bool linear) {
  const float fx = u * static_cast<float>(tex.width) - 0.5f;
  const float fy = v * static_cast<float>(tex.height) - 0.5f;
  const int maxx = static_cast<int>(tex.width) - 1, maxy = static_cast<int>(tex.height) - 1;
  if (!linear) {
    const int x = std::clamp(static_cast<int>(std::floor(fx + 0.5f)), 0, maxx);
    const int y = std::clamp(static_cast<int>(std::floor(fy + 0.5f)), 0, maxy);
    return tex.Xrgb(static_cast<unsigned>(x), static_cast<unsigned>(y));
  }
  const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const float ax = fx - static_cast<float>(x0), ay = fy - static_cast<float>(y0);
  uint32_t p[4];
  for (int i = 0; i < 4; ++i) {
    // Bit 0 of i picks the right column and bit 1 the lower row. Clamping repeats the edge: at u =
    // 0, x0 is -1 and both columns read texel 0, so nothing from outside the texture is mixed in.
    const int x = std::clamp(x0 + (i & 1), 0, maxx), y = std::clamp(y0 + (i >> 1), 0, maxy);
    p[i] = tex.Xrgb(static_cast<unsigned>(x), static_cast<unsigned>(y));
  }
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const float c0 = static_cast<float>((p[0] >> shift) & 0xFF), c1 = static_cast<float>((p[1] >> shift) & 0xFF);
    const float c2 = static_cast<float>((p[2] >> shift) & 0xFF), c3 = static_cast<float>((p[3] >> shift) & 0xFF);
    const float c = (c0 * (1 - ax) + c1 * ax) * (1 - ay) + (c2 * (1 - ax) + c3 * ax) * ay;
    out |= static_cast<uint32_t>(std::clamp(static_cast<int>(c + 0.5f), 0, 255)) << shift;
  }
  return out;
}

}  // namespace

namespace {

// Allows for the small float errors left by the half-pixel shifts and the viewport mapping.
bool Whole(float f) { return std::fabs(f - std::round(f)) < 1e-3f; }

bool CornerUv(const Quad& q, int corner, float u, float v) { return q.v[corner][4] == u && q.v[corner][5] == v; }

// An upright texture exactly as wide as the area it fills: columns map 1:1,
// so linear sampling only blends each area row from the two texture rows
// around its centre (weights in 128ths, rounded down, as the filter below
// weighs them; rows past the edges clamped). A picture made at the area's
// own size is copied row by row; one a row or two short of it (the decoder
// keeps the stream's aspect when it scales to the area) is blended without
// the general filter's per-pixel work. The unused fourth byte is cleared.
void DrawRowsAsWide(const Image& tex, int64_t l, int64_t t, int64_t ah, int64_t x0, int64_t x1, int64_t y0,
                    int64_t y1, uint32_t* back, unsigned int bw) {
  const int64_t H = tex.height;
  const size_t n = static_cast<size_t>(x1 - x0);
  // Bytes to skip when the area starts left of the back buffer: with l = -10 and x0 = 0, the first
  // 10 texels of each row, 40 bytes, are off screen.
  const size_t from = static_cast<size_t>(x0 - l) * 4;
  for (int64_t y = y0; y < y1; ++y) {
    // The row's centre on the texture, less half a texel, in 65536ths
    // (y >= t here, so the division rounds down).
    const int64_t fy = ((2 * (y - t) + 1) * H * 65536) / (2 * ah) - 32768;
    // Whole part and fraction, the fraction cut to 7 bits. For H = 2 and ah = 4, the second row
    // has fy = 16384, so r0 = 0 and wb = 32: 96/128 of row 0 and 32/128 of row 1. The first row
    // has r0 = -1, and clamping makes both source rows row 0.
    const int64_t r0 = fy >> 16;
    const unsigned int wb = static_cast<unsigned int>((fy & 0xFFFF) >> 9), wa = 128 - wb;
    const int64_t ra = std::clamp<int64_t>(r0, 0, H - 1), rb = std::clamp<int64_t>(r0 + 1, 0, H - 1);
    const uint8_t* __restrict a = tex.bytes.data() + static_cast<size_t>(ra) * static_cast<size_t>(tex.pitch) + from;
    const uint8_t* __restrict b = tex.bytes.data() + static_cast<size_t>(rb) * static_cast<size_t>(tex.pitch) + from;
    uint32_t* row = back + static_cast<size_t>(y) * bw + static_cast<size_t>(x0);
    auto* __restrict out = reinterpret_cast<uint8_t*>(row);
    // Blending a row with itself, or with weight 0 for the other, gives the row back unchanged
    // because the weights add up to 128, so a plain copy has the same result.
    const bool copy = wb == 0 || ra == rb;
    size_t i = 0;
#if defined(__SSE2__)
    // Four pixels a step: 8-bit channels widened to 16 bits for the weights.
    const __m128i mask = _mm_set1_epi32(0x00FFFFFF), zero = _mm_setzero_si128();
    const __m128i va = _mm_set1_epi16(static_cast<short>(wa)), vb = _mm_set1_epi16(static_cast<short>(wb));
    for (; i + 16 <= n * 4; i += 16) {
      const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      __m128i px = pa;
      if (!copy) {
        const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // The largest sum is 255 * 128 = 32640, which fits a signed 16-bit lane, so nothing
        // overflows before the shift.
        const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(pa, zero), va),
                                                        _mm_mullo_epi16(_mm_unpacklo_epi8(pb, zero), vb)),
                                          7);
        const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(pa, zero), va),
                                                        _mm_mullo_epi16(_mm_unpackhi_epi8(pb, zero), vb)),
                                          7);
        px = _mm_packus_epi16(lo, hi);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(px, mask));
    }
#endif
    // Takes the last pixels that don't fill a step of four, or the whole row without SSE2. The
    // arithmetic matches the vector loop, so both parts of a row round alike.
    for (; i < n * 4; ++i)
      out[i] = (i & 3) == 3 ? 0 : copy ? a[i] : static_cast<uint8_t>((a[i] * wa + b[i] * wb) >> 7);
  }
}

// The quads a video renderer draws: a rectangle on whole pixels showing the
// whole 32-bit texture upright, or turned a quarter counter-clockwise, with
// linear sampling. They go through pixman's bilinear filter with the same
// mapping of pixel centres (the texture's edges clamped), which interpolates
// with 7-bit weights (a flat colour stays exact) and has fast paths for a
// plain scale; only the part inside the back buffer is drawn. False for any
// other quad, which then goes through the general path.
bool DrawWholeTexture(const Quad& q, const Image& tex, uint32_t* back, unsigned int bw, unsigned int bh) {
  if (tex.format != D3DFMT_A8R8G8B8 && tex.format != D3DFMT_X8R8G8B8) return false;
  // Placed like the general path: by the top-left corner, the top-right's x
  // and the bottom-left's y.
  const float left = q.v[0][0], top = q.v[0][1], right = q.v[1][0] + 0.5f, bottom = q.v[2][1] + 0.5f;
  if (!Whole(left) || !Whole(top) || !Whole(right) || !Whole(bottom)) return false;
  const bool upright = CornerUv(q, 0, 0, 0) && CornerUv(q, 1, 1, 0) && CornerUv(q, 2, 0, 1) && CornerUv(q, 3, 1, 1);
  const bool turned = CornerUv(q, 0, 1, 0) && CornerUv(q, 1, 1, 1) && CornerUv(q, 2, 0, 0) && CornerUv(q, 3, 0, 1);
  if (!upright && !turned) return false;
  const int64_t l = std::lround(left), t = std::lround(top);
  const int64_t aw = std::lround(right) - l, ah = std::lround(bottom) - t;
  // pixman's coordinates are 16.16 fixed point, whose whole part ends at 32767. Larger quads are
  // left to the general path.
  if (aw <= 0 || ah <= 0 || aw > 32767 || ah > 32767 || tex.width > 32767 || tex.height > 32767 ||
      std::llabs(l) > 32767 || std::llabs(t) > 32767)
    return false;
  const int64_t x0 = std::max<int64_t>(0, l), x1 = std::min<int64_t>(bw, l + aw);
  const int64_t y0 = std::max<int64_t>(0, t), y1 = std::min<int64_t>(bh, t + ah);
  // Nothing of the quad is visible; true tells the caller that no drawing is left to do.
  if (x1 <= x0 || y1 <= y0) return true;
  if (upright && aw == static_cast<int64_t>(tex.width)) {
    DrawRowsAsWide(tex, l, t, ah, x0, x1, y0, y1, back, bw);
    return true;
  }
  const double W = tex.width, H = tex.height;
  // Back-buffer point (x, y) to texture point: upright (x - l) W / aw,
  // (y - t) H / ah; turned, the texture's top row runs up the area's left
  // column: W - (y - t) W / ah, (x - l) H / aw.
  pixman_transform_t m;
  if (upright) {
    pixman_transform_init_identity(&m);
    m.matrix[0][0] = pixman_double_to_fixed(W / static_cast<double>(aw));
    m.matrix[0][2] = pixman_double_to_fixed(-static_cast<double>(l) * W / static_cast<double>(aw));
    m.matrix[1][1] = pixman_double_to_fixed(H / static_cast<double>(ah));
    m.matrix[1][2] = pixman_double_to_fixed(-static_cast<double>(t) * H / static_cast<double>(ah));
  } else {
    pixman_transform_init_identity(&m);
    m.matrix[0][0] = 0;
    // For a 640 x 360 texture turned into an area of 360 x 640 at the origin, the back-buffer
    // point (0, 0) maps to (640, 0), the texture's top right, and (360, 640) maps to (0, 360), its
    // bottom left.
    m.matrix[0][1] = pixman_double_to_fixed(-W / static_cast<double>(ah));
    m.matrix[0][2] = pixman_double_to_fixed(W + static_cast<double>(t) * W / static_cast<double>(ah));
    m.matrix[1][0] = pixman_double_to_fixed(H / static_cast<double>(aw));
    m.matrix[1][1] = 0;
    m.matrix[1][2] = pixman_double_to_fixed(-static_cast<double>(l) * H / static_cast<double>(aw));
  }
  // Both texture formats are read as x8r8g8b8, so a texture's alpha has no effect. The const is
  // cast away only because pixman takes a plain pointer; the source is just read.
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(tex.width),
                                                 static_cast<int>(tex.height),
                                                 reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(tex.bytes.data())),
                                                 tex.pitch);
  pixman_image_t* dst =
      pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(bw), static_cast<int>(bh), back, static_cast<int>(bw) * 4);
  if (src == nullptr || dst == nullptr) {
    if (src != nullptr) pixman_image_unref(src);
    if (dst != nullptr) pixman_image_unref(dst);
    return false;
  }
  pixman_image_set_transform(src, &m);
  pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Without this, samples just beyond the texture would count as transparent black and darken the
  // edges of the picture.
  pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
  // In bands, so that the fourth byte (unused in the back buffer: kept 0) is
  // cleared while the band's rows are still in the cache.
  constexpr int64_t kBand = 32;
  for (int64_t b0 = y0; b0 < y1; b0 += kBand) {
    const int64_t b1 = std::min(y1, b0 + kBand);
    // The source offset equals the destination offset because the transform works from back-buffer
    // coordinates. Thus neither the clipping nor the split into bands shifts the picture. Rows 0
    // to 99 go as 0-31, 32-63, 64-95 and 96-99.
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, static_cast<int32_t>(x0), static_cast<int32_t>(b0), 0,
                             0, static_cast<int32_t>(x0), static_cast<int32_t>(b0), static_cast<int32_t>(x1 - x0),
                             static_cast<int32_t>(b1 - b0));
    for (int64_t y = b0; y < b1; ++y) {
      uint32_t* row = back + y * int64_t{bw};
      for (int64_t x = x0; x < x1; ++x) row[x] &= 0x00FFFFFFu;
    }
  }
  pixman_image_unref(src);
  pixman_image_unref(dst);
  return true;
}

}  // namespace

// Reports the back-buffer pixels DrawQuad will write for this quad, or false if there are none.
// FlushClearAround leaves them unfilled, so a change to placement or rounding in DrawQuad has to
// be made here as well.
bool QuadCoverage(const Quad& q, const Image& tex, unsigned int bw, unsigned int bh, PixelRect* rect) {
  const float left = q.v[0][0], top = q.v[0][1];
  // Undoes the half-pixel inset of the far edges: a left of 10 and a stored right of 109.5 give
  // columns 10 to 109, 100 pixels.
  const float right = q.v[1][0] + 0.5f, bottom = q.v[2][1] + 0.5f;
  if (right <= left || bottom <= top || tex.width == 0 || tex.height == 0) return false;
  // The same rounding as both of DrawQuad's paths.
  const int64_t x0 = std::max<int64_t>(0, std::lround(left)), y0 = std::max<int64_t>(0, std::lround(top));
  const int64_t x1 = std::min<int64_t>(bw, std::lround(right)), y1 = std::min<int64_t>(bh, std::lround(bottom));
  if (x1 <= x0 || y1 <= y0) return false;
  *rect = PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
  return true;
}

void DrawQuad(const Quad& q, const Image& tex, bool linear, uint32_t* back, unsigned int bw, unsigned int bh) {
  // Vertices in strip order: top-left, top-right, bottom-left, bottom-right;
  // positions of the right and bottom edges sit half a pixel inside.
  const float left = q.v[0][0], top = q.v[0][1];
  const float right = q.v[1][0] + 0.5f, bottom = q.v[2][1] + 0.5f;
  if (right <= left || bottom <= top || tex.width == 0 || tex.height == 0) return;
  // Common video quads take the fast path. Point sampling, and quads the fast path declines, go
  // through the loop below, which samples pixel by pixel.
  if (linear && DrawWholeTexture(q, tex, back, bw, bh)) return;
  const int x0 = std::max(0, static_cast<int>(std::lround(left)));
  const int y0 = std::max(0, static_cast<int>(std::lround(top)));
  const int x1 = std::min(static_cast<int>(bw), static_cast<int>(std::lround(right)));
  const int y1 = std::min(static_cast<int>(bh), static_cast<int>(std::lround(bottom)));
  for (int y = y0; y < y1; ++y) {
    // Position of the pixel's centre within the area, from 0 to 1; s below does the same across.
    // In an area 4 pixels wide, the first column has s = 0.125. The four weights add up to 1 and
    // mix the corners' texture coordinates, which also handles turned or partial pictures.
    const float t = (static_cast<float>(y) + 0.5f - top) / (bottom - top);
    for (int x = x0; x < x1; ++x) {
      const float s = (static_cast<float>(x) + 0.5f - left) / (right - left);
      const float w0 = (1 - s) * (1 - t), w1 = s * (1 - t), w2 = (1 - s) * t, w3 = s * t;
      const float u = w0 * q.v[0][4] + w1 * q.v[1][4] + w2 * q.v[2][4] + w3 * q.v[3][4];
      const float v = w0 * q.v[0][5] + w1 * q.v[1][5] + w2 * q.v[2][5] + w3 * q.v[3][5];
      back[static_cast<size_t>(y) * bw + x] = Sample(tex, u, v, linear) & 0x00FFFFFFu;
    }
  }
}

// Turns four clip-space vertices of x, y, z, u and v into the pixel quad DrawQuad expects. A
// viewport of 800 x 600 at the origin maps x from -1 to 1 onto 0 to 800, and the right edge is
// then stored as 799.5.
bool ClipQuadToPixels(const float clip[4][5], const D3DVIEWPORT9& vp, Quad* quad) {
  // The strip's vertices in any order: sort them into top-left, top-right,
  // bottom-left, bottom-right by position (clip-space y points up).
  int tl = -1, tr = -1, bl = -1, br = -1;
  for (int i = 0; i < 4; ++i) {
    // Corners are told apart by the side of the centre they lie on, so the quad must have one
    // vertex in each quarter of clip space.
    const bool left = clip[i][0] < 0, top = clip[i][1] > 0;
    int& slot = top ? (left ? tl : tr) : (left ? bl : br);
    // Two vertices in the same quarter are refused. Four vertices without such a clash fill all
    // four slots, so no index below is still -1.
    if (slot != -1) return false;
    slot = i;
  }
  const int order[4] = {tl, tr, bl, br};
  for (int k = 0; k < 4; ++k) {
    const float* c = clip[order[k]];
    float* v = quad->v[k];
    v[0] = static_cast<float>(vp.X) + (c[0] + 1.0f) * 0.5f * static_cast<float>(vp.Width);
    v[1] = static_cast<float>(vp.Y) + (1.0f - c[1]) * 0.5f * static_cast<float>(vp.Height);
    v[2] = c[2];
    v[3] = 1.0f;
    v[4] = c[3];
    v[5] = c[4];
  }
  // DrawQuad takes the right and bottom edges half a pixel inside.
  quad->v[1][0] -= 0.5f;
  quad->v[2][1] -= 0.5f;
  return true;
}

IDirect3D9* Direct3DCreate9(unsigned int sdk_version) {
  Count(&CallCounts::create_d3d);
  if (sdk_version != D3D_SDK_VERSION) return nullptr;
  // A window that takes its pictures itself needs no video system, whose
  // start (a display connection of its own, input-method and message-bus
  // set-up) came with the first phone window's first picture, beside its
  // opening. A device for another window starts it when that device is made.
  if (!AnyPresentTarget() && !StartVideo()) return nullptr;
  // The caller owns the one reference the new object starts with.
  return new D3D9();
}

// Replaces an earlier target of the same window. The target must stay alive until
// UnregisterPresentTarget has returned, and has to be registered before the window's device is
// created to receive its pictures.
void RegisterPresentTarget(HWND window, PresentTarget* target) {
  if (window == nullptr || target == nullptr) return;
  std::lock_guard<std::mutex> lock(g_targets_mutex);
  g_targets[window] = target;
}

// Once this returns, no picture is being handed to the target, so it may be destroyed. A device
// still open on the window reports a lost device from Present. An unknown window is ignored.
void UnregisterPresentTarget(HWND window) {
  std::lock_guard<std::mutex> lock(g_targets_mutex);
  g_targets.erase(window);
}

// Takes effect from the next call on, for devices that already exist too, because they read the
// profile in each call and keep no copy.
void SetAdapterProfile(const AdapterProfile& profile) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_profile = profile;
}

AdapterProfile GetAdapterProfile() { return Profile(); }

// The counts are copied together under the lock. They add up over all devices in the process, so
// to measure one stretch of work, compare the counts before and after it.
CallCounts GetCallCounts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_counts;
}

}  // namespace gfx
