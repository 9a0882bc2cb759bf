/*
 * Draws stream pictures into a phone window through a QuadDevice, for two sources: frames handed
 * to onFrame, and pictures read from a locked frame buffer in onFrameReady. Both take the same
 * path: a setup while inited is false, a test of the device's cooperative level, a rebuild when
 * takeChanges reports a change, the upload, then drawAndPresent. Only VideoRenderer has a second
 * path, through GDI, chosen by initialise for later pictures too or after a failed rebuild for one
 * picture.
 */
#include "app/phone_window/video_renderer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/core/debug_log.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/render_geometry.h"
#include "app/session/pad_form_base.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/win_api.h"

namespace {

// The kit's windows live on the UI thread: the view is shown from there.
void showView(::HWND view) {
  // The task holds only the window handle, by value, so it does not need the renderer to be alive
  // when it runs. Called on thread 0, or when the post is refused, the view is shown at once on
  // the calling thread.
  auto show = [view] { ui::ShowWindow(view, SW_SHOW); };
  if (nbase::ThreadManager::QueryThreadId() == 0 || !nbase::ThreadManager::PostTask(0, show)) show();
}

}  // namespace

// ---- VideoRenderer ----

VideoRenderer::VideoRenderer(::HWND padView, PadFormBase* window)
    : device_(padView, window, "VideoRenderer", false) {}

VideoRenderer::~VideoRenderer() = default;

// False means that Direct3D or its display mode could not be had: this picture is dropped and the
// next onFrame tries again. A failed rebuild still returns true, since the GDI path can then draw.
bool VideoRenderer::initialise(const VideoFrame& frame) {
  LogDebug("VideoRenderer::onFrame init start wnd={} frame={}x{}", static_cast<const void*>(device_.view()),
           frame.getWidth(), frame.getHeight());
  if (!device_.createD3d()) {
    LogDebug("VideoRenderer::onFrame Direct3DCreate9 failed");
    return false;
  }
  unsigned int modeWidth = 0, modeHeight = 0;
  if (!device_.readDisplayMode(&modeWidth, &modeHeight)) {
    LogDebug("VideoRenderer::onFrame GetAdapterDisplayMode failed");
    device_.releaseAll();
    return false;
  }
  LogDebug("VideoRenderer::onFrame display mode format={} {}x{}", static_cast<uint32_t>(device_.displayFormat),
           modeWidth, modeHeight);
  bool hardware = false;
  if (!device_.readCaps(&hardware)) {
    LogDebug("VideoRenderer::onFrame GetDeviceCaps HAL failed, fallback to software rendering");
    device_.behaviorFlags = gfx::D3DCREATE_SOFTWARE_VERTEXPROCESSING | gfx::D3DCREATE_MULTITHREADED;
    device_.deviceType = gfx::D3DDEVTYPE_REF;
  } else {
    device_.deviceType = gfx::D3DDEVTYPE_HAL;
    if (hardware)
      LogDebug("videorender support hardware acceleration");
    else
      LogDebug("videorender HAL no hardware vertexprocessing, use software");
  }
  device_.takeSizes(frame.getWidth(), frame.getHeight());
  LogDebug("VideoRenderer::onFrame wnd client rect {}x{}", device_.viewWidth, device_.viewHeight);
  showView(device_.view());
  LogDebug("VideoRenderer::ResizeDevice view={}x{} rotain={}", device_.viewWidth, device_.viewHeight,
           device_.rotation);
  if (!device_.rebuild()) {
    LogDebug("VideoRenderer::ResizeDevice CreateDevice failed, will use GDI fallback");
    useGdiFallback_ = true;
  } else {
    useGdiFallback_ = false;
  }
  // Set after the rebuild and also when it failed, so that onFrame does not run the setup again
  // and goes straight to GDI.
  device_.inited = true;
  LogDebug("VideoRenderer::onFrame init done inited_for_raw_=true useGdiFallback_={}", useGdiFallback_);
  return true;
}

void VideoRenderer::onFrame(const std::shared_ptr<VideoFrame>& frame) {
  // An empty picture is dropped before the setup, which therefore never sees a zero width or
  // height.
  if (!frame || frame->getWidth() == 0 || frame->getHeight() == 0) return;
  if (!device_.inited && !initialise(*frame)) return;
  // Has to come before the complete() test, which would drop the picture for want of a device.
  if (useGdiFallback_) {
    drawWithGdi(*frame);
    return;
  }
  if (!device_.complete()) {
    LogDebug("VideoRenderer::onFrame skip: d3d={} device={} texture={} vb={}", device_.d3d() != nullptr,
             device_.device() != nullptr, device_.texture() != nullptr, device_.vertexBuffer() != nullptr);
    return;
  }
  // A lost device can be neither used nor reset yet, so the picture is dropped and the next one
  // asks again. Once a reset is possible, everything is released instead and a new setup takes the
  // place of Reset.
  const gfx::HRESULT level = device_.device()->TestCooperativeLevel();
  if (level == gfx::D3DERR_DEVICELOST) {
    LogDebug("Device lost");
    return;
  }
  if (level == gfx::D3DERR_DEVICENOTRESET) {
    device_.releaseAll();
    LogDebug("Device try to reinit");
    return;
  }
  if (level != gfx::D3D_OK) {
    LogDebug("Device driver internal error hr=0x{:08X}", static_cast<uint32_t>(level));
    return;
  }
  if (device_.takeChanges(frame->getWidth(), frame->getHeight())) {
    LogDebug("VideoRenderer::ResizeDevice view={}x{} rotain={}", device_.viewWidth, device_.viewHeight,
             device_.rotation);
    if (!device_.rebuild()) {
      // Everything is released: this picture goes through GDI, the next one
      // starts again from Direct3DCreate9.
      LogDebug("VideoRenderer::ResizeDevice CreateDevice failed, will use GDI fallback");
      drawWithGdi(*frame);
      return;
    }
    LogDebug("VideoRenderer::ResizeDevice done texture={} vb={}", device_.texture() != nullptr,
             device_.vertexBuffer() != nullptr);
    if (!device_.complete()) {
      LogDebug("VideoRenderer::onFrame ResizeDevice failed, skip frame");
      return;
    }
  }
  const gfx::HRESULT locked = device_.upload(frame->getData(), frame->getWidth(), frame->getHeight(), frame->getStride());
  if (locked != gfx::D3D_OK) {
    LogDebug("VideoRenderer::onFrame LockRect failed hr=0x{:08X}", static_cast<uint32_t>(locked));
    return;
  }
  const gfx::HRESULT hr = device_.drawAndPresent();
  // Only negative results are failures; a positive one is a success code. Nothing is retried: a
  // device lost during Present shows up in the next picture's cooperative-level test.
  if (hr < 0) LogDebug("VideoRenderer::onFrame Present failed hr=0x{:08X}", static_cast<uint32_t>(hr));
}

void VideoRenderer::wantedSize(int frameWidth, int frameHeight, int* width, int* height) const {
  *width = *height = 0;
  if (useGdiFallback_ || !device_.complete() || frameWidth <= 0 || frameHeight <= 0) return;
  const int64_t w = device_.pictureWidth, h = device_.pictureHeight;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return;
  // With a picture area of 450x800, an upright 720x1280 frame gets the wish 450x800. A 1280x720
  // frame that has to be turned gets 800x450, which the quad turns back into 450x800.
  const bool upright = render::useUprightQuad(frameWidth, frameHeight, device_.rotation);
  const int64_t ww = upright ? w : h, wh = upright ? h : w;
  // The decoder keeps the stream's aspect, so its answer to a wish may be a
  // pixel short of it: the same area keeps the same wish.
  if (ww == askedWidth_ && wh == askedHeight_) {
    *width = static_cast<int>(ww);
    *height = static_cast<int>(wh);
    return;
  }
  // Only smaller: the decoder shrinks in its one conversion pass, while a
  // larger picture would cost it a scaler of its own; the quad enlarges.
  const bool smaller = ww <= frameWidth && wh <= frameHeight;
  // Remembered for the equality test above. With 450x800 asked, a later call with a 449x800 frame
  // finds the same area and repeats the wish; without the memory, 450 > 449 would count as larger
  // and drop it to 0x0. A remembered 0 matches no area, since both sides are positive by then.
  askedWidth_ = smaller ? ww : 0;
  askedHeight_ = smaller ? wh : 0;
  *width = static_cast<int>(askedWidth_);
  *height = static_cast<int>(askedHeight_);
}

void VideoRenderer::drawWithGdi(const VideoFrame& frame) {
  PadFormBase* window = device_.window();
  const int mode = window != nullptr ? window->getScreenMode() : 1;
  const int width = static_cast<int>(frame.getWidth()), height = static_cast<int>(frame.getHeight());
  const uint8_t* pixels = frame.getData();
  int outWidth = width, outHeight = height, outStride = static_cast<int>(frame.getStride());
  if (mode == 0 && width < height) {
    // A quarter turn counter-clockwise: output (row i, column j) is input
    // (row j, column width - 1 - i).
    outWidth = height;
    outHeight = width;
    outStride = height * 4;
    // The buffer only grows: a 720x1280 frame needs 3686400 bytes, and later frames up to that
    // size reuse it.
    const size_t need = static_cast<size_t>(height) * 4 * static_cast<size_t>(width);
    if (rotateBuffer_.size() < need) rotateBuffer_.resize(need);
    const size_t inStride = frame.getStride();
    // An input 2 wide and 3 high becomes 3 wide and 2 high: output (0, 0) reads input (0, 1), the
    // top right pixel, and output (1, 2) reads input (2, 0), the bottom left one. inStride steps
    // over any padding at the end of the input rows.
    for (int i = 0; i < outHeight; ++i)
      for (int j = 0; j < outWidth; ++j)
        std::memcpy(&rotateBuffer_[static_cast<size_t>(i) * static_cast<size_t>(outStride) + static_cast<size_t>(j) * 4],
                    pixels + static_cast<size_t>(j) * inStride + static_cast<size_t>(width - 1 - i) * 4, 4);
    pixels = rotateBuffer_.data();
  }
  PadView* view = window != nullptr ? window->getPadView() : nullptr;
  int64_t w = 0, h = 0;
  if (!render::viewClientSize(view, &w, &h) || w < 1 || h < 1) return;
  const render::Viewport target = render::pictureViewport(w, h, mode);
  view->drawFrame(outWidth, outHeight, pixels, static_cast<int>(target.x), static_cast<int>(target.y),
                  static_cast<int>(target.width), static_cast<int>(target.height), outStride);
}

// ---- D3dRenderer ----

D3dRenderer::D3dRenderer(::HWND padView, PadFormBase* window) : device_(padView, window, "D3dRenderer", true) {}

D3dRenderer::~D3dRenderer() = default;

void D3dRenderer::onScreenRotation(int rotation) {
  LogDebug("D3dRenderer onScreenRotation {}", rotation);
  if (device_.window() != nullptr) device_.window()->onScreenRotation(rotation);
}

bool D3dRenderer::initialise() {
  setDstFormat(-1, 720, 1280, 0);
  if (!device_.createD3d()) return false;
  if (!device_.readDisplayMode() || !device_.readCaps()) {
    device_.releaseAll();
    return false;
  }
  device_.deviceType = gfx::D3DDEVTYPE_HAL;
  lockFrameBuffer();
  const int64_t fw = getFrameWidth(), fh = getFrameHeight();
  unlockFrameBuffer();
  device_.takeSizes(fw, fh);
  LogDebug("D3dRenderer::ResizeDevice {} {} {}", device_.viewWidth, device_.viewHeight, device_.rotation);
  // The result is not tested here: onFrameReady finds an incomplete device, releases it and skips
  // the picture.
  device_.rebuild();
  device_.inited = true;
  return true;
}

void D3dRenderer::onFrameReady() {
  if (!device_.inited && !initialise()) return;
  if (!havePic()) return;
  if (!device_.complete()) {
    // No device or texture: this picture is skipped and the next one starts
    // from scratch.
    if (!skipLogged_) LogDebug("D3dRenderer::onFrameReady no device or texture, skipping pictures");
    // One log line stands for a whole run of skipped pictures; the flag is cleared once a picture
    // gets past the device checks.
    skipLogged_ = true;
    device_.releaseAll();
    return;
  }
  const gfx::HRESULT level = device_.device()->TestCooperativeLevel();
  // Any state but D3D_OK ends this picture, but only a device ready for a reset is released; one
  // that is still lost is kept and tested again next time.
  if (level == gfx::D3DERR_DEVICENOTRESET) device_.releaseAll();
  if (level != gfx::D3D_OK) return;
  lockFrameBuffer();
  const int64_t fw = getFrameWidth(), fh = getFrameHeight();
  unlockFrameBuffer();
  if (device_.takeChanges(fw, fh)) {
    LogDebug("D3dRenderer::ResizeDevice {} {} {}", device_.viewWidth, device_.viewHeight, device_.rotation);
    if (!device_.rebuild() || !device_.complete()) {
      if (!skipLogged_) LogDebug("D3dRenderer::onFrameReady no device or texture, skipping pictures");
      skipLogged_ = true;
      device_.releaseAll();
      return;
    }
  }
  skipLogged_ = false;
  // The size is read again under the SDK's lock: a picture of another size
  // written since the check copies only what fits the texture.
  lockFrameBuffer();
  const uint8_t* buffer = getFrameBuffer();
  const int64_t w = getFrameWidth(), h = getFrameHeight();
  // Upload reads the buffer while the lock is held, so the picture cannot be exchanged halfway.
  // Rows are taken as tightly packed 4-byte pixels, 2880 bytes for a width of 720. Drawing works
  // from the texture and runs unlocked.
  const bool copied = buffer != nullptr && device_.upload(buffer, w, h, w * 4) == gfx::D3D_OK;
  unlockFrameBuffer();
  if (!copied) return;
  device_.drawAndPresent();
}
