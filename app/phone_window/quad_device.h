// What both renderers of a phone window share: the Direct3D object, the
// device made for the PadView's window, one managed A8R8G8B8 texture at the
// frame's size and one textured quad in clip space drawn through the
// picture area's viewport; the applied and pending frame size, view size
// and rotation that decide a rebuild; and the PadView as the window's
// present target, so presented pictures land in its back buffer.
//
// Threads: everything but the pending setters runs on the drawing thread
// (the frame thread or the SDK's); the setters run on the UI thread and
// write atomics that the drawing thread compares at the next picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/gfx/gfx.h"
#include "platform/kit/ui/win_types.h"

class PadFormBase;
class PadView;

namespace render {

// Hands pictures presented into the view's window to the view's back
// buffer. Registered for the view's window while it lives.
class PadViewTarget : public gfx::PresentTarget {
 public:
  explicit PadViewTarget(PadView* view);
  ~PadViewTarget() override;
  PadViewTarget(const PadViewTarget&) = delete;
  PadViewTarget& operator=(const PadViewTarget&) = delete;
  bool ClientSize(unsigned int* width, unsigned int* height) override;
  void Presented(const uint32_t* xrgb, unsigned int width, unsigned int height) override;

 private:
  PadView* view_;
  gfx::HWND window_;
};

// The view's client size as the drawing thread may read it (the back
// buffer follows it); false while the view has none.
bool viewClientSize(PadView* view, int64_t* width, int64_t* height);

class QuadDevice {
 public:
  // tag prefixes the log lines ("VideoRenderer"); quiet devices log none.
  QuadDevice(::HWND view, PadFormBase* window, const char* tag, bool quiet);
  ~QuadDevice();
  QuadDevice(const QuadDevice&) = delete;
  QuadDevice& operator=(const QuadDevice&) = delete;

  // ---- UI thread ----
  void setViewSize(int64_t width, int64_t height);
  void setScreenMode(int64_t rotation);

  // ---- drawing thread ----
  // Direct3DCreate9; false when there is none.
  bool createD3d();
  // The display mode's format into displayFormat; false when it fails.
  bool readDisplayMode(unsigned int* width = nullptr, unsigned int* height = nullptr);
  // Device caps of the hardware device: behaviour flags 0x44 with hardware
  // vertex processing, else 0x24. False when the caps cannot be read.
  bool readCaps(bool* hardwareVertexProcessing = nullptr);
  // First-use sizes: the frame's, and the view's client size.
  void takeSizes(int64_t frameWidth, int64_t frameHeight);
  // The applied values differ from the frame's size or the pending ones,
  // or the view's client area is no longer the one the device was made
  // for; takes the new ones when they do.
  bool takeChanges(int64_t frameWidth, int64_t frameHeight);
  // Releases texture, vertex buffer and device, makes them again. False
  // when the device (or its vertex buffer) cannot be made: then everything
  // has been released and the device is uninitialised.
  bool rebuild();
  // Texture, vertex buffer, device and Direct3D object; uninitialised.
  void releaseAll();
  // Copies rows of the picture (stride bytes apart) into the texture at its
  // pitch, never more rows or bytes than either has. The lock's result
  // (D3D_OK when copied).
  gfx::HRESULT upload(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride);
  // Clear, scene, quad, Present into the view's window.
  gfx::HRESULT drawAndPresent();

  bool complete() const { return d3d_ && device_ && texture_ && vb_; }
  bool inited = false;
  gfx::IDirect3D9* d3d() const { return d3d_; }
  gfx::IDirect3DDevice9* device() const { return device_; }
  gfx::IDirect3DTexture9* texture() const { return texture_; }
  gfx::IDirect3DVertexBuffer9* vertexBuffer() const { return vb_; }

  // Applied values (drawing thread).
  int64_t frameWidth = 0, frameHeight = 0;
  int64_t viewWidth = 0, viewHeight = 0;
  int64_t rotation = 0;
  // The view's client size the device was made for, and the size of the
  // picture area (the viewport) in it.
  int64_t surfaceWidth = 0, surfaceHeight = 0;
  int64_t pictureWidth = 0, pictureHeight = 0;
  std::atomic<int64_t> pendingViewWidth{0}, pendingViewHeight{0};
  std::atomic<int64_t> pendingRotation{0};
  uint32_t behaviorFlags = 0;
  gfx::D3DDEVTYPE deviceType = gfx::D3DDEVTYPE_HAL;
  gfx::D3DFORMAT displayFormat = gfx::D3DFMT_UNKNOWN;

  ::HWND view() const { return view_; }
  PadFormBase* window() const { return window_; }

 private:
  bool createDevice();
  void createTexture();
  void releaseDevice();

  ::HWND view_;
  PadFormBase* window_;
  const char* tag_;
  bool quiet_;
  gfx::IDirect3D9* d3d_ = nullptr;
  gfx::IDirect3DDevice9* device_ = nullptr;
  gfx::IDirect3DTexture9* texture_ = nullptr;
  gfx::IDirect3DVertexBuffer9* vb_ = nullptr;
  std::unique_ptr<PadViewTarget> target_;
};

}  // namespace render
