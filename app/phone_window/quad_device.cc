/*
 * Draws frames as a textured quad through a Direct3D 9 style device and routes what is presented
 * for a PadView's window into that view's back buffer. Setup goes from createD3d through display
 * mode, caps and sizes to createDevice and createTexture; after that each frame is uploaded and
 * then drawn. Size and rotation requests are only noted as pending values; takeChanges compares
 * them with the applied ones and tells the caller when a rebuild is due. A failed device creation
 * tears everything down, so setup must start again from createD3d.
 */
#include "app/phone_window/quad_device.h"

#include <algorithm>
#include <cstring>

#include "app/core/debug_log.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/render_geometry.h"
#include "app/session/pad_form_base.h"

namespace render {

namespace {

gfx::HWND gfxWindow(::HWND hwnd) { return reinterpret_cast<gfx::HWND>(hwnd); }

// Clears the caller's pointer as well, so releasing twice does nothing the second time.
template <typename T>
void release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace

// The view must already have its native window, because its handle is the key of the registration.
// The handle is kept so that the destructor unregisters the same one.
PadViewTarget::PadViewTarget(PadView* view) : view_(view), window_(gfxWindow(view->GetHWND())) {
  gfx::RegisterPresentTarget(window_, this);
}

PadViewTarget::~PadViewTarget() { gfx::UnregisterPresentTarget(window_); }

bool PadViewTarget::ClientSize(unsigned int* width, unsigned int* height) {
  int64_t w = 0, h = 0;
  if (!viewClientSize(view_, &w, &h)) return false;
  *width = static_cast<unsigned int>(w);
  *height = static_cast<unsigned int>(h);
  return true;
}

// Copies without scaling, cropped to the smaller of the two sizes: a 1080 x 1920 picture in a 1000
// x 1900 buffer gives 1900 rows of 4000 bytes. Source rows are packed, width pixels each, while
// the buffer has its own stride. Runs under the view's lock, so nothing in the lambda may call
// back into a locking method of the view.
void PadViewTarget::Presented(const uint32_t* xrgb, unsigned int width, unsigned int height) {
  view_->withBackBuffer([&](uint8_t* data, int w, int h, int stride) {
    const unsigned int rows = std::min(height, static_cast<unsigned int>(h));
    const size_t bytes = static_cast<size_t>(std::min(width, static_cast<unsigned int>(w))) * 4;
    for (unsigned int y = 0; y < rows; ++y)
      std::memcpy(data + static_cast<size_t>(y) * static_cast<size_t>(stride), xrgb + static_cast<size_t>(y) * width,
                  bytes);
  });
}

// On failure the outputs stay untouched. Callers rely on this by filling them with a fallback
// first, such as the previous surface size.
bool viewClientSize(PadView* view, int64_t* width, int64_t* height) {
  if (view == nullptr) return false;
  const ui::UiSize size = view->clientSize();
  if (size.cx <= 0 || size.cy <= 0) return false;
  *width = size.cx;
  *height = size.cy;
  return true;
}

QuadDevice::QuadDevice(::HWND view, PadFormBase* window, const char* tag, bool quiet)
    : view_(view), window_(window), tag_(tag), quiet_(quiet) {
  PadView* padView = window_ != nullptr ? window_->getPadView() : nullptr;
  // The view becomes a present target only if the handle given is really that of the window's
  // PadView; for another handle target_ stays empty.
  if (padView != nullptr && padView->GetHWND() == view_ && view_ != nullptr)
    target_ = std::make_unique<PadViewTarget>(padView);
}

QuadDevice::~QuadDevice() {
  // The device goes first, while the target it presents to is still registered.
  releaseAll();
  target_.reset();  // waits for a present into the view that still runs
}

// Touches no device object, only the pending values; takeChanges picks them up when it next runs.
void QuadDevice::setViewSize(int64_t width, int64_t height) {
  if (width != pendingViewWidth.load() || height != pendingViewHeight.load()) {
    pendingViewWidth.store(width);
    pendingViewHeight.store(height);
  }
}

void QuadDevice::setScreenMode(int64_t rotation) {
  if (rotation != pendingRotation.load()) pendingRotation.store(rotation);
}

// The interface made here is needed by the two read methods and by createDevice. releaseDevice
// keeps it for a rebuild; releaseAll drops it.
bool QuadDevice::createD3d() {
  d3d_ = gfx::Direct3DCreate9(gfx::D3D_SDK_VERSION);
  return d3d_ != nullptr;
}

bool QuadDevice::readDisplayMode(unsigned int* width, unsigned int* height) {
  gfx::D3DDISPLAYMODE mode{};
  if (d3d_ == nullptr || d3d_->GetAdapterDisplayMode(gfx::D3DADAPTER_DEFAULT, &mode) != gfx::D3D_OK) return false;
  // createDevice uses this format for the back buffer, so this has to run before it.
  displayFormat = mode.Format;
  if (width != nullptr) *width = mode.Width;
  if (height != nullptr) *height = mode.Height;
  return true;
}

bool QuadDevice::readCaps(bool* hardwareVertexProcessing) {
  gfx::D3DCAPS9 caps{};
  if (d3d_ == nullptr || d3d_->GetDeviceCaps(gfx::D3DADAPTER_DEFAULT, gfx::D3DDEVTYPE_HAL, &caps) != gfx::D3D_OK)
    return false;
  // Any vertex processing capability bit selects hardware processing, otherwise software.
  // createDevice uses the resulting flags, so this too must come first.
  const bool hw = caps.VertexProcessingCaps != 0;
  behaviorFlags = (hw ? gfx::D3DCREATE_HARDWARE_VERTEXPROCESSING : gfx::D3DCREATE_SOFTWARE_VERTEXPROCESSING) |
                  gfx::D3DCREATE_MULTITHREADED;
  if (hardwareVertexProcessing != nullptr) *hardwareVertexProcessing = hw;
  return true;
}

// Sets the starting point that takeChanges later compares with. A view that cannot tell its size
// leaves 0 x 0 here.
void QuadDevice::takeSizes(int64_t frameW, int64_t frameH) {
  frameWidth = frameW;
  frameHeight = frameH;
  int64_t w = 0, h = 0;
  viewClientSize(window_ != nullptr ? window_->getPadView() : nullptr, &w, &h);
  viewWidth = w;
  viewHeight = h;
  // What the window asked for before the first picture counts as applied.
  pendingViewWidth.store(w);
  pendingViewHeight.store(h);
  // Unlike the size, a rotation requested before the first picture is taken over, not overwritten.
  rotation = pendingRotation.load();
}

// Returns true when the device no longer fits, and by then has recorded the new frame size, view
// size and rotation as applied. The caller must follow up with rebuild, since the next call would
// not report those changes again.
bool QuadDevice::takeChanges(int64_t frameW, int64_t frameH) {
  const int64_t pw = pendingViewWidth.load(), ph = pendingViewHeight.load(), pr = pendingRotation.load();
  // The window may also place and size the view without a size notice (a
  // maximised window centres its picture after its own size handling has
  // run): the device follows the view's client area as it is now.
  int64_t cw = surfaceWidth, ch = surfaceHeight;
  // Starting from the surface size makes a view without a readable size count as unchanged. With a
  // 400 x 800 surface, a client area of 500 x 800 forces a rebuild even if no new size was
  // requested.
  viewClientSize(window_ != nullptr ? window_->getPadView() : nullptr, &cw, &ch);
  const bool surfaceChanged = cw != surfaceWidth || ch != surfaceHeight;
  if (frameW == frameWidth && frameH == frameHeight && pw == viewWidth && ph == viewHeight && pr == rotation &&
      !surfaceChanged)
    return false;
  if (!quiet_) {
    LogDebug("{}::onFrame ResizeDevice: frame {}x{} -> {}x{}, view {}x{} -> {}x{}, rotain {} -> {}", tag_, frameWidth,
             frameHeight, frameW, frameH, viewWidth, viewHeight, pw, ph, rotation, pr);
    if (surfaceChanged)
      LogDebug("{}::onFrame view client {}x{} -> {}x{}", tag_, surfaceWidth, surfaceHeight, cw, ch);
  }
  frameWidth = frameW;
  frameHeight = frameH;
  viewWidth = pw;
  viewHeight = ph;
  rotation = pr;
  return true;
}

bool QuadDevice::createDevice() {
  if (!quiet_)
    LogDebug("{}::CreateDevice wnd={} vp=0x{:X} format={}", tag_, static_cast<const void*>(view_), behaviorFlags,
             static_cast<uint32_t>(displayFormat));
  // The back buffer takes the view's client size as it is now, as a
  // windowed device does; the view size the window asked for only stands
  // in while the view cannot tell its own.
  int64_t w = viewWidth, h = viewHeight;
  viewClientSize(window_ != nullptr ? window_->getPadView() : nullptr, &w, &h);
  surfaceWidth = w;
  surfaceHeight = h;
  gfx::D3DPRESENT_PARAMETERS pp{};
  // Negative sizes become 0 before the unsigned cast, which would turn -1 into 4294967295.
  pp.BackBufferWidth = static_cast<unsigned int>(std::max<int64_t>(w, 0));
  pp.BackBufferHeight = static_cast<unsigned int>(std::max<int64_t>(h, 0));
  pp.BackBufferFormat = displayFormat;
  pp.SwapEffect = gfx::D3DSWAPEFFECT_DISCARD;
  pp.Windowed = 1;
  gfx::HRESULT hr = d3d_ != nullptr ? d3d_->CreateDevice(gfx::D3DADAPTER_DEFAULT, deviceType, gfxWindow(view_),
                                                         behaviorFlags, &pp, &device_)
                                    : gfx::D3DERR_INVALIDCALL;
  if (hr != gfx::D3D_OK) {
    device_ = nullptr;
    if (!quiet_) LogDebug("{}::CreateDevice CreateDevice failed hr=0x{:08X}", tag_, static_cast<uint32_t>(hr));
    // Also drops d3d_ and clears inited, so calling rebuild again cannot succeed until createD3d
    // has run.
    releaseAll();
    return false;
  }
  // 80 bytes are four vertices of 20: three floats of position and two of texture coordinates. The
  // stride in drawAndPresent and the size of QuadTable must agree with this.
  if (device_->CreateVertexBuffer(80, 0, gfx::D3DFVF_XYZ | gfx::D3DFVF_TEX1, gfx::D3DPOOL_MANAGED, &vb_, nullptr) !=
      gfx::D3D_OK) {
    vb_ = nullptr;
    if (!quiet_) LogDebug("{}::CreateDevice CreateVertexBuffer failed", tag_);
    releaseAll();
    return false;
  }
  // The quad is flat and drawn alone: without culling its winding does not matter, without
  // lighting the texture keeps its own colours, and there is no depth to test.
  device_->SetRenderState(gfx::D3DRS_CULLMODE, gfx::D3DCULL_NONE);
  device_->SetRenderState(gfx::D3DRS_LIGHTING, 0);
  device_->SetRenderState(gfx::D3DRS_ZENABLE, gfx::D3DZB_FALSE);
  device_->SetSamplerState(0, gfx::D3DSAMP_MINFILTER, gfx::D3DTEXF_LINEAR);
  device_->SetSamplerState(0, gfx::D3DSAMP_MAGFILTER, gfx::D3DTEXF_LINEAR);
  device_->SetSamplerState(0, gfx::D3DSAMP_MIPFILTER, gfx::D3DTEXF_LINEAR);
  // PadView::mapToPicture uses the same function on the client size, so clicks land on the picture
  // as drawn here only while both use the same size and screen mode.
  const Viewport vp = pictureViewport(w, h, window_ != nullptr ? window_->getScreenMode() : 1);
  const gfx::D3DVIEWPORT9 viewport{static_cast<int32_t>(vp.x), static_cast<int32_t>(vp.y),
                                   static_cast<uint32_t>(vp.width), static_cast<uint32_t>(vp.height), 0.0f, 1.0f};
  device_->SetViewport(&viewport);
  pictureWidth = vp.width;
  pictureHeight = vp.height;
  if (!quiet_)
    LogDebug("{}::CreateDevice ok viewport spaceX={} spaceY={} w={} h={}", tag_, vp.x, vp.y, vp.width, vp.height);
  return true;
}

// Needs the device and vertex buffer from createDevice. If the texture cannot be made the device
// stays up, and upload then reports D3DERR_INVALIDCALL.
void QuadDevice::createTexture() {
  if (!quiet_)
    LogDebug("{}::CreateTexture frame={}x{} frameRotation={} rotain_={}", tag_, frameWidth, frameHeight,
             frameRotation(frameWidth, frameHeight), rotation);
  const gfx::HRESULT hr =
      frameWidth > 0 && frameHeight > 0
          ? device_->CreateTexture(static_cast<unsigned int>(frameWidth), static_cast<unsigned int>(frameHeight), 1, 0,
                                   gfx::D3DFMT_A8R8G8B8, gfx::D3DPOOL_MANAGED, &texture_, nullptr)
          : gfx::D3DERR_INVALIDCALL;
  if (hr != gfx::D3D_OK) {
    texture_ = nullptr;
    if (!quiet_) LogDebug("{}::CreateTexture CreateTexture failed hr=0x{:08X}", tag_, static_cast<uint32_t>(hr));
    return;
  }
  void* data = nullptr;
  if (vb_->Lock(0, 0, &data, 0) != gfx::D3D_OK || data == nullptr) return;
  // The choice of quad depends on frame size and rotation and is written only here, which is why a
  // change of rotation alone also calls for a rebuild.
  std::memcpy(data, useUprightQuad(frameWidth, frameHeight, rotation) ? kUprightQuad : kTurnedQuad,
              sizeof(QuadTable));
  vb_->Unlock();
}

void QuadDevice::releaseDevice() {
  pictureWidth = pictureHeight = 0;
  if (device_ != nullptr) {
    // Unbinding first makes the device let go of the texture and vertex buffer, so the releases
    // below are not held up by its references; the device itself goes last.
    device_->SetTexture(0, nullptr);
    device_->SetStreamSource(0, nullptr, 0, 0);
  }
  release(texture_);
  release(vb_);
  release(device_);
}

void QuadDevice::releaseAll() {
  releaseDevice();
  release(d3d_);
  inited = false;
}

// True means the device exists; a failed texture shows only in the result of upload.
bool QuadDevice::rebuild() {
  releaseDevice();
  if (!createDevice()) return false;
  createTexture();
  return true;
}

gfx::HRESULT QuadDevice::upload(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride) {
  gfx::D3DLOCKED_RECT locked{};
  if (texture_ == nullptr) return gfx::D3DERR_INVALIDCALL;
  const gfx::HRESULT hr = texture_->LockRect(0, &locked, nullptr, 0);
  if (hr != gfx::D3D_OK) return hr;
  if (stride <= 0) stride = width * 4;
  const int64_t rows = std::min(height, frameHeight);
  // Takes the smallest of source width, texture width and whole pixels per stride. With both
  // widths at 1080 and a stride of 4352 that is min(1080, 1080, 1088) * 4 = 4320 bytes; a stride
  // of 4000 limits it to 4000, so no row is read past its end.
  const size_t bytes = static_cast<size_t>(std::min({width, frameWidth, stride / 4})) * 4;
  auto* dst = static_cast<uint8_t*>(locked.pBits);
  // Source and texture rows advance by their own strides, because Pitch may exceed the visible
  // width times 4.
  for (int64_t y = 0; y < rows; ++y)
    std::memcpy(dst + y * locked.Pitch, pixels + y * stride, bytes);
  texture_->UnlockRect(0);
  return gfx::D3D_OK;
}

// Needs a live device, and upload must have run first for the new picture to show. Only the result
// of Present is returned; the earlier calls go unchecked.
gfx::HRESULT QuadDevice::drawAndPresent() {
  device_->Clear(0, nullptr, gfx::D3DCLEAR_TARGET, 0xff000000, 1.0f, 0);
  device_->BeginScene();
  device_->SetFVF(gfx::D3DFVF_XYZ | gfx::D3DFVF_TEX1);
  device_->SetStreamSource(0, vb_, 0, 20);
  device_->SetTexture(0, texture_);
  // Two triangles as a strip use exactly the four vertices in the buffer.
  device_->DrawPrimitive(gfx::D3DPT_TRIANGLESTRIP, 0, 2);
  device_->EndScene();
  return device_->Present(nullptr, nullptr, gfxWindow(view_), nullptr);
}

}  // namespace render
