// The Direct3D 9 output: each frame is copied into an off-screen surface,
// stretched into a render-target texture and drawn as one textured quad
// whose texture coordinates carry the rotation.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/gfx/gfx.h"
#include "sdk/video_output/video_output.h"

namespace video_output_interface {

// Symbolic name of a Direct3D 9 result, "unknown error" for others.
const char* D3DResultName(gfx::HRESULT hr);

// The vertex-processing flag for CreateDevice: hardware when the adapter
// transforms and lights, software otherwise.
uint32_t VertexProcessing(gfx::IDirect3D9* d3d);

// Fills the multisampling fields of `pp` as the adapter allows; returns the
// multisampling flag.
bool ChooseMultisampling(gfx::IDirect3D9* d3d, gfx::D3DPRESENT_PARAMETERS& pp);

class CD3D9VideoOutput : public IVideoOutputInterface {
 public:
  CD3D9VideoOutput() = default;
  ~CD3D9VideoOutput() override = default;

  int Start(int frame_type, HWND window, int width, int height) override;
  int Stop() override;
  int ShowFrame(uint8_t* planes[4], int linesizes[4], int count, int width, int height, const RECT* target,
                int rotation) override;

 private:
  int InitD3D(int frame_type, HWND window, int width, int height);
  void ReleaseAll();
  int ResetDevice(const RECT& target, int rotation);
  int DrawFrame(const RECT& target, int rotation);
  int CopyFrame(uint8_t* const planes[4], const int linesizes[4], const gfx::D3DLOCKED_RECT& locked);
  gfx::D3DPRESENT_PARAMETERS PresentParams(HWND device_window);

  std::atomic<int> m_nState{0};
  int m_nFrameType = 0;
  std::atomic<HWND> m_hWnd{nullptr};
  std::mutex m_frameLock;
  std::mutex m_deviceLock;
  gfx::IDirect3D9* m_pD3D = nullptr;
  gfx::IDirect3DDevice9* m_pDevice = nullptr;
  gfx::IDirect3DSurface9* m_pSurface = nullptr;
  gfx::IDirect3DTexture9* m_pTexture = nullptr;
  gfx::IDirect3DVertexBuffer9* m_pVertexBuffer = nullptr;
  int m_nLastRotation = 0;
  RECT m_srcRect{0, 0, 0, 0};
  RECT m_lastRect{0, 0, 0, 0};
  bool m_bMultisample = false;
  unsigned int m_nVideoWidth = 0;
  unsigned int m_nVideoHeight = 0;
};

}  // namespace video_output_interface
