// SDL2 software-renderer output, and the factory and player-type probe of
// the library.
#include <SDL2/SDL.h>

#include <atomic>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/video_output/d3d9_video_output.h"
#include "sdk/video_output/video_output.h"

namespace video_output_interface {

namespace {

// 0 when the frame type has no SDL format.
uint32_t SdlFormatOf(int frame_type) {
  switch (frame_type) {
    case 0:
    // Types 0 and 3 share one texture format and differ only in upload: ShowFrame takes 0 as a
    // single buffer and 3 as three separate planes.
    case 3: return SDL_PIXELFORMAT_IYUV;
    case 1:
    case 5: return SDL_PIXELFORMAT_RGB24;
    case 2: return SDL_PIXELFORMAT_ARGB8888;  // B, G, R, A bytes in memory
    case 4: return SDL_PIXELFORMAT_NV12;
    default: return 0;
  }
}

// The first caller runs the lambda while concurrent callers wait for it. A true result is kept in
// ok and ends later calls at once; after a false one, each call asks SDL again and retries the
// start.
bool InitSdlVideoOnce() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
      ok = true;
      return;
    }
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[VIDEOOUTPUT]SDL_Init video");
    ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  });
  // A first start without a display must not keep later ones from trying.
  return ok || SDL_WasInit(SDL_INIT_VIDEO) != 0 || SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// Draws through an SDL software renderer made on the caller's window. m_nState runs 0 idle, 1
// starting, 2 running, 3 stopping; Start and Stop claim their transition by compare-exchange, and
// ShowFrame works only in state 2. While running, the texture has the size held in m_nWidth and
// m_nHeight, and both are 0 when a texture could not be made again.
class CSDLVideoOutput : public IVideoOutputInterface {
 public:
  int Start(int frame_type, HWND window, int width, int height) override {
    // Tested before the state is touched, so a refused type leaves the object idle and creates no
    // window.
    if (frame_type == 6) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]GDIVideoOutput can not play [%d].", frame_type);
      return -1;
    }
    int expected = 0;
    // Only an idle object can be started. A second Start returns here and leaves the running
    // window, renderer and texture as they are.
    if (!m_nState.compare_exchange_strong(expected, 1)) return -1;
    bool ok = InitSdlVideoOnce();
    if (!ok) base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_CreateWindowFrom failed:%s", SDL_GetError());
    if (ok) {
      m_pWindow = window != nullptr ? SDL_CreateWindowFrom(window) : nullptr;
      if (m_pWindow == nullptr) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_CreateWindowFrom failed:%s", SDL_GetError());
        ok = false;
      }
    }
    if (ok) {
      m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_SOFTWARE);
      if (m_pRenderer == nullptr) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_CreateRenderer failed:%s", SDL_GetError());
        ok = false;
      }
    }
    if (ok) {
      SDL_RendererInfo info{};
      if (SDL_GetRendererInfo(m_pRenderer, &info) == 0) {
        base::LogWrite(base::LOG_LEVEL_INFO, "[VIDEOOUTPUT]Renderer name: %s", info.name);
        if ((info.flags & SDL_RENDERER_SOFTWARE) != 0) base::LogWrite(base::LOG_LEVEL_INFO, "[VIDEOOUTPUT]Software renderer\n");
        if ((info.flags & SDL_RENDERER_ACCELERATED) != 0)
          base::LogWrite(base::LOG_LEVEL_INFO, "[VIDEOOUTPUT]Accelerated (GPU) renderer\n");
      }
      const uint32_t format = SdlFormatOf(frame_type);
      if (format == 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]GetSDLPixelFormat failed:%d", frame_type);
        ok = false;
      } else {
        // The size is fixed at creation, which is why ShowFrame has to make a new texture when the
        // frame size changes.
        m_pTexture = SDL_CreateTexture(m_pRenderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
        if (m_pTexture == nullptr) {
          base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_CreateTexture failed:%s", SDL_GetError());
          ok = false;
        }
      }
    }
    // Failures after the state was claimed end here. Destroy skips what was not created, and the
    // state returns to 0 last, so no other Start can begin while the pointers are being cleared.
    if (!ok) {
      Destroy();
      m_nState.store(0);
      return -1;
    }
    m_nFrameType = frame_type;
    m_hWnd = window;
    m_nWidth = width;
    m_nHeight = height;
    // Stored last, so a ShowFrame that reads 2 also sees the fields and pointers set above.
    m_nState.store(2);
    return 0;
  }

  int Stop() override {
    int expected = 2;
    // An output that is not running returns 0 untouched, which makes repeated stops harmless.
    // State 3 turns away Start and new ShowFrame calls during the teardown.
    if (!m_nState.compare_exchange_strong(expected, 3)) return 0;
    Destroy();
    m_nState.store(0);
    return 0;
  }

  // The plane count is ignored: the frame type given to Start decides which planes are read. The
  // result is 0 only once the frame has been handed to SDL_RenderPresent.
  int ShowFrame(uint8_t* planes[4], int linesizes[4], int, int width, int height, const RECT* target,
                int rotation) override {
    if (m_nState.load() != 2 || planes == nullptr || target == nullptr) return -1;
    if (width != m_nWidth || height != m_nHeight) {
      base::LogWrite(base::LOG_LEVEL_INFO, "[VIDEOOUTPUT]SDL Player size changed:[%d*%d]->[%d*%d]", m_nWidth, m_nHeight,
                     width, height);
      if (m_pTexture != nullptr) SDL_DestroyTexture(m_pTexture);
      m_pTexture = nullptr;
      // Until a texture is made again no size is current, so a failure here
      // is retried by the next frame of any size, the old one included.
      m_nWidth = m_nHeight = 0;
      const uint32_t format = SdlFormatOf(m_nFrameType);
      if (format == 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]GetSDLPixelFormat failed:%d", m_nFrameType);
        return -1;
      }
      m_pTexture = SDL_CreateTexture(m_pRenderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
      if (m_pTexture == nullptr) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_CreateTexture failed:%s", SDL_GetError());
        return -1;
      }
      m_nWidth = width;
      m_nHeight = height;
    }
    // After a failed re-creation the stored size is 0 by 0, so another 0 by 0 frame skips the
    // block above and is stopped here by the null texture.
    if (m_nFrameType > 5 || m_pTexture == nullptr) return -1;
    // Stays -1 when a needed plane or linesizes is null, so such a frame takes the same error
    // return as a failed upload.
    int rc = -1;
    switch (m_nFrameType) {
      case 0:
        // SDL looks for U and V directly behind Y in this buffer, so rows must be unpadded: at 64
        // by 48, Y takes 3072 bytes, U starts at 3072 and V at 3840.
        if (planes[0] != nullptr) rc = SDL_UpdateTexture(m_pTexture, nullptr, planes[0], width);
        break;
      case 1:
      case 5:
        // The pitch comes from the width and not from linesizes, so rows must be packed: 64 pixels
        // make 192 bytes.
        if (planes[0] != nullptr) rc = SDL_UpdateTexture(m_pTexture, nullptr, planes[0], width * 3);
        break;
      case 2:
        if (planes[0] != nullptr) rc = SDL_UpdateTexture(m_pTexture, nullptr, planes[0], width * 4);
        break;
      case 3:
        // Here the caller's linesizes are the pitches, so padded rows are accepted, unlike in the
        // single-buffer cases above.
        if (linesizes != nullptr && planes[0] != nullptr && planes[1] != nullptr && planes[2] != nullptr)
          rc = SDL_UpdateYUVTexture(m_pTexture, nullptr, planes[0], linesizes[0], planes[1], linesizes[1], planes[2],
                                    linesizes[2]);
        break;
      case 4:
        if (linesizes != nullptr && planes[0] != nullptr && planes[1] != nullptr)
          rc = SDL_UpdateNVTexture(m_pTexture, nullptr, planes[0], linesizes[0], planes[1], linesizes[1]);
        break;
      default:
        break;
    }
    if (rc != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_UpdateTexture failed:%s", SDL_GetError());
      return -1;
    }
    SDL_Rect dst{static_cast<int>(target->left), static_cast<int>(target->top),
                 static_cast<int>(target->right - target->left), static_cast<int>(target->bottom - target->top)};
    SDL_RenderClear(m_pRenderer);
    if (rotation == 0) {
      if (SDL_RenderCopy(m_pRenderer, m_pTexture, nullptr, &dst) != 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_RenderCopy failed:%s", SDL_GetError());
        return -1;
      }
    } else {
      // SDL turns clockwise about the rectangle's centre; a quarter turn
      // swaps the rectangle's sides, kept centred on the target's centre.
      if (rotation % 2 != 0) {
        // For a target of 40, 20, 280, 220, dst is 240 by 200 with its centre at 160, 120. The
        // swapped rectangle is 200 by 240 at 60, 0, and once SDL has turned it by 90 degrees it
        // covers the target again.
        const int cx = dst.x + dst.w / 2, cy = dst.y + dst.h / 2;
        const int w = dst.h, h = dst.w;
        dst = SDL_Rect{cx - w / 2, cy - h / 2, w, h};
      }
      if (SDL_RenderCopyEx(m_pRenderer, m_pTexture, nullptr, &dst, 90.0 * rotation, nullptr, SDL_FLIP_NONE) != 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SDL_RenderCopyEx failed:%s", SDL_GetError());
        return -1;
      }
    }
    SDL_RenderPresent(m_pRenderer);
    return 0;
  }

 private:
  // The texture belongs to the renderer and the renderer to the window, so they go in that order;
  // destroying the renderer first would already free the texture. Clearing the pointers lets a
  // later Start begin afresh.
  void Destroy() {
    if (m_pTexture != nullptr) SDL_DestroyTexture(m_pTexture);
    if (m_pRenderer != nullptr) SDL_DestroyRenderer(m_pRenderer);
    if (m_pWindow != nullptr) SDL_DestroyWindow(m_pWindow);  // foreign: the window itself stays
    m_pTexture = nullptr;
    m_pRenderer = nullptr;
    m_pWindow = nullptr;
    m_hWnd = nullptr;
    m_nWidth = m_nHeight = 0;
  }

  std::atomic<int> m_nState{0};
  HWND m_hWnd = nullptr;
  int m_nWidth = 0;
  int m_nHeight = 0;
  int m_nFrameType = 0;
  SDL_Window* m_pWindow = nullptr;
  SDL_Renderer* m_pRenderer = nullptr;
  SDL_Texture* m_pTexture = nullptr;
};

}  // namespace

// Tries out Direct3D once per process and falls back to SDL if a step fails. Only the first
// caller's window is used; later calls get the stored answer whatever they pass.
ENUM_VIDEO_OUTPUT_TYPE IVideoOutputInterface::GetPlayerType(HWND window) {
  static std::once_flag once;
  static ENUM_VIDEO_OUTPUT_TYPE answer = VIDEO_OUTPUT_TYPE_SDL;
  std::call_once(once, [window] {
    bool ok = false;
    gfx::IDirect3D9* d3d = gfx::Direct3DCreate9(gfx::D3D_SDK_VERSION);
    gfx::IDirect3DDevice9* device = nullptr;
    gfx::IDirect3DSurface9* surface = nullptr;
    if (d3d == nullptr) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]Direct3DCreate9 failed");
    } else {
      const uint32_t vp = VertexProcessing(d3d);
      gfx::D3DPRESENT_PARAMETERS pp{};
      pp.Windowed = 1;
      pp.SwapEffect = gfx::D3DSWAPEFFECT_DISCARD;
      pp.BackBufferFormat = gfx::D3DFMT_X8R8G8B8;
      gfx::HRESULT hr = d3d->CreateDevice(gfx::D3DADAPTER_DEFAULT, gfx::D3DDEVTYPE_HAL, window, vp, &pp, &device);
      if (hr != gfx::D3D_OK) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateDevice failed：%s", D3DResultName(hr));
        // Set back to null on failure so that the shared release code below handles only objects
        // that were really created.
        device = nullptr;
      } else {
        // A device alone is not enough: the adapter must also provide a YV12 surface in the
        // default pool, or SDL is chosen. The surface is only a trial and is released below.
        hr = device->CreateOffscreenPlainSurface(100, 100, gfx::D3DFMT_YV12, gfx::D3DPOOL_DEFAULT, &surface, nullptr);
        if (hr != gfx::D3D_OK) {
          base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateOffscreenPlainSurface failed：%s", D3DResultName(hr));
          surface = nullptr;
        } else {
          ok = true;
        }
      }
    }
    if (surface != nullptr) surface->Release();
    if (device != nullptr) device->Release();
    if (d3d != nullptr) d3d->Release();
    if (ok) {
      answer = VIDEO_OUTPUT_TYPE_D3D9;
    } else {
      base::LogWrite(base::LOG_LEVEL_WARN, "[VIDEOOUTPUT]UnSupport hardware player; Use software player!");
      answer = VIDEO_OUTPUT_TYPE_SDL;
    }
  });
  return answer;
}

// The returned object is idle and needs a successful Start before it can show frames. Values
// outside the two handled types, possible through a cast, give a null pointer.
std::shared_ptr<IVideoOutputInterface> IVideoOutputInterface::CreateVideoOutput(ENUM_VIDEO_OUTPUT_TYPE type) {
  switch (type) {
    case VIDEO_OUTPUT_TYPE_D3D9: return std::make_shared<CD3D9VideoOutput>();
    case VIDEO_OUTPUT_TYPE_SDL: return std::make_shared<CSDLVideoOutput>();
    default: return nullptr;
  }
}

}  // namespace video_output_interface
