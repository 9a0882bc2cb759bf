/*
 * Shows video frames in a window through Direct3D 9. Start creates the device and an offscreen
 * surface of the video's size; ShowFrame copies each frame into that surface, and DrawFrame
 * stretches it into a texture, draws the texture on a rotated quad and presents it. A new target
 * or rotation resets the device first: the surface is rebuilt at once, texture and vertex buffer
 * at the next draw. m_nState runs 0 stopped, 1 starting, 2 running, 3 stopping, and frames are
 * taken only in 2. m_deviceLock covers building and releasing the objects, m_frameLock the pixels.
 */
#include "sdk/video_output/d3d9_video_output.h"

#include <cstring>
#include <mutex>

#include "sdk/base/base.h"

namespace video_output_interface {

using namespace gfx;

namespace {

// XYZRHW means the vertices are already in window pixels, so no transform has to be set up.
constexpr uint32_t kQuadFvf = D3DFVF_XYZRHW | D3DFVF_TEX1;  // 0x104
// Six floats of four bytes; it must stay equal to the size of Vertex, because DrawFrame writes
// Vertex objects straight into the buffer.
constexpr unsigned int kVertexStride = 24;

// The member order is fixed by kQuadFvf: position with rhw first, then one pair of texture
// coordinates.
struct Vertex {
  float x, y, z, rhw, u, v;
};

// Takes the pointer by reference and clears it, so releasing twice, or releasing something that
// was never created, does nothing.
template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Types 0 and 3 share a format because they differ only in how the source planes arrive; CopyFrame
// handles that. An unknown type such as 7 still gets a surface here, but ShowFrame refuses its
// frames. Type 6 brings its own surface, and the callers keep it away from here.
D3DFORMAT SurfaceFormatOf(int frame_type) {
  switch (frame_type) {
    case 0:
    case 3: return D3DFMT_YV12;
    case 1:
    case 2:
    case 5: return D3DFMT_X8R8G8B8;  // 5 is RGB24 like 1
    case 4: return D3DFMT_NV12;
    default:
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]UNknown play Type");
      return D3DFMT_YV12;
  }
}

bool Contains(const char* text, const char* word) {
  const size_t n = std::strlen(text), w = std::strlen(word);
  return n >= w && std::strstr(text, word) != nullptr;
}

}  // namespace

// Falls back to software when the capability query fails or the adapter lacks hardware transform
// and lighting, so that device creation does not ask for something the adapter cannot do.
uint32_t VertexProcessing(IDirect3D9* d3d) {
  D3DCAPS9 caps{};
  if (d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps) == D3D_OK &&
      (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0)
    return D3DCREATE_HARDWARE_VERTEXPROCESSING;
  return D3DCREATE_SOFTWARE_VERTEXPROCESSING;
}

// Never returns null, so the result can go straight into a %s. A code outside the table gives
// "unknown error"; where two names share a value, the first in the table wins.
const char* D3DResultName(HRESULT hr) {
  struct Name {
    HRESULT code;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {D3D_OK, "D3D_OK"},
      {D3DOK_NOAUTOGEN, "D3DOK_NOAUTOGEN"},
      {S_NOT_RESIDENT, "S_NOT_RESIDENT"},
      {S_RESIDENT_IN_SHARED_MEMORY, "S_RESIDENT_IN_SHARED_MEMORY"},
      {S_PRESENT_MODE_CHANGED, "S_PRESENT_MODE_CHANGED"},
      {S_PRESENT_OCCLUDED, "S_PRESENT_OCCLUDED"},
      {D3DERR_WRONGTEXTUREFORMAT, "D3DERR_WRONGTEXTUREFORMAT"},
      {D3DERR_UNSUPPORTEDCOLOROPERATION, "D3DERR_UNSUPPORTEDCOLOROPERATION"},
      {D3DERR_UNSUPPORTEDCOLORARG, "D3DERR_UNSUPPORTEDCOLORARG"},
      {D3DERR_UNSUPPORTEDALPHAOPERATION, "D3DERR_UNSUPPORTEDALPHAOPERATION"},
      {D3DERR_UNSUPPORTEDALPHAARG, "D3DERR_UNSUPPORTEDALPHAARG"},
      {D3DERR_TOOMANYOPERATIONS, "D3DERR_TOOMANYOPERATIONS"},
      {D3DERR_CONFLICTINGTEXTUREFILTER, "D3DERR_CONFLICTINGTEXTUREFILTER"},
      {D3DERR_UNSUPPORTEDFACTORVALUE, "D3DERR_UNSUPPORTEDFACTORVALUE"},
      {D3DERR_CONFLICTINGRENDERSTATE, "D3DERR_CONFLICTINGRENDERSTATE"},
      {D3DERR_UNSUPPORTEDTEXTUREFILTER, "D3DERR_UNSUPPORTEDTEXTUREFILTER"},
      {D3DERR_CONFLICTINGTEXTUREPALETTE, "D3DERR_CONFLICTINGTEXTUREPALETTE"},
      {D3DERR_DRIVERINTERNALERROR, "D3DERR_DRIVERINTERNALERROR"},
      {D3DERR_NOTFOUND, "D3DERR_NOTFOUND"},
      {D3DERR_MOREDATA, "D3DERR_MOREDATA"},
      {D3DERR_DEVICELOST, "D3DERR_DEVICELOST"},
      {D3DERR_DEVICENOTRESET, "D3DERR_DEVICENOTRESET"},
      {D3DERR_NOTAVAILABLE, "D3DERR_NOTAVAILABLE"},
      {D3DERR_OUTOFVIDEOMEMORY, "D3DERR_OUTOFVIDEOMEMORY"},
      {D3DERR_INVALIDDEVICE, "D3DERR_INVALIDDEVICE"},
      {D3DERR_INVALIDCALL, "D3DERR_INVALIDCALL"},
      {D3DERR_DRIVERINVALIDCALL, "D3DERR_DRIVERINVALIDCALL"},
      {D3DERR_WASSTILLDRAWING, "D3DERR_WASSTILLDRAWING"},
      {D3DERR_DEVICEREMOVED, "D3DERR_DEVICEREMOVED"},
      {D3DERR_DEVICEHUNG, "D3DERR_DEVICEHUNG"},
      {D3DERR_UNSUPPORTEDOVERLAY, "D3DERR_UNSUPPORTEDOVERLAY"},
      {D3DERR_UNSUPPORTEDOVERLAYFORMAT, "D3DERR_UNSUPPORTEDOVERLAYFORMAT"},
      {D3DERR_CANNOTPROTECTCONTENT, "D3DERR_CANNOTPROTECTCONTENT"},
      {D3DERR_UNSUPPORTEDCRYPTO, "D3DERR_UNSUPPORTEDCRYPTO"},
      {D3DERR_PRESENT_STATISTICS_DISJOINT, "D3DERR_PRESENT_STATISTICS_DISJOINT"},
  };
  for (const auto& n : kNames)
    if (n.code == hr) return n.text;
  return "unknown error";
}

// Switches multisampling off before asking anything, so every path that returns false leaves pp
// usable. True means that four samples were written into pp.
bool ChooseMultisampling(IDirect3D9* d3d, D3DPRESENT_PARAMETERS& pp) {
  pp.MultiSampleType = D3DMULTISAMPLE_NONE;
  pp.MultiSampleQuality = 0;
  D3DADAPTER_IDENTIFIER9 id{};
  const HRESULT hr = d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &id);
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]GetAdapterIdentifier failed：%s", D3DResultName(hr));
    return false;
  }
  // Makes sure the text ends inside the array before strstr runs over it.
  id.Description[sizeof id.Description - 1] = '\0';
  // Virtual machines and the basic render driver draw badly with it.
  if (Contains(id.Description, "VMware") || Contains(id.Description, "VirtualBox") ||
      Contains(id.Description, "Basic Render") || id.VendorId == 0x15AD || id.VendorId == 0x80EE ||
      id.VendorId == 0x1414)
    return false;
  uint32_t quality = 0;
  if (d3d->CheckDeviceMultiSampleType(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 1,
                                      D3DMULTISAMPLE_4_SAMPLES, &quality) == D3D_OK &&
      quality > 0) {
    pp.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES;
    // The query returns the number of quality levels, while pp wants an index from 0: with one
    // level the index is 0, with four it is 3.
    pp.MultiSampleQuality = quality - 1;
    return true;
  }
  return false;
}

// Used for both creation and reset, so that the two agree. The back buffer size stays 0, which in
// windowed mode makes Direct3D take the client size of the window; a reset thus picks up a resized
// window. It also updates m_bMultisample, which DrawFrame reads, and needs a live m_pD3D.
D3DPRESENT_PARAMETERS CD3D9VideoOutput::PresentParams(HWND device_window) {
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = 1;
  // Multisampling is permitted with this swap effect only.
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  pp.hDeviceWindow = device_window;
  m_bMultisample = ChooseMultisampling(m_pD3D, pp);
  return pp;
}

// Takes m_deviceLock itself, and the mutex is not recursive, so a caller must not hold it. Works
// on a half-built set of objects as well, since null pointers are skipped.
void CD3D9VideoOutput::ReleaseAll() {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  if (m_nFrameType != 6) {
    SafeRelease(m_pSurface);
  } else {
    m_pSurface = nullptr;  // the decoder's, never referenced
  }
  // Resources go before the device that made them, and the device before the Direct3D object.
  SafeRelease(m_pTexture);
  SafeRelease(m_pVertexBuffer);
  SafeRelease(m_pDevice);
  SafeRelease(m_pD3D);
}

// On failure it returns with whatever was created so far still in the members; Start then calls
// ReleaseAll. The release at the top comes before the lock because ReleaseAll locks too.
int CD3D9VideoOutput::InitD3D(int frame_type, HWND window, int width, int height) {
  ReleaseAll();
  std::lock_guard<std::mutex> lock(m_deviceLock);
  m_pD3D = Direct3DCreate9(D3D_SDK_VERSION);
  if (m_pD3D == nullptr) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]Direct3DCreate9 failed");
    return -1;
  }
  D3DPRESENT_PARAMETERS pp = PresentParams(nullptr);
  HRESULT hr = m_pD3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, VertexProcessing(m_pD3D), &pp,
                                    &m_pDevice);
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateDevice failed：%s", D3DResultName(hr));
    m_pDevice = nullptr;
    return -1;
  }
  // StretchRect in DrawFrame needs its source in the default pool. The price is that the surface
  // must be released before each device reset.
  hr = m_pDevice->CreateOffscreenPlainSurface(static_cast<unsigned>(width), static_cast<unsigned>(height),
                                              SurfaceFormatOf(frame_type), D3DPOOL_DEFAULT, &m_pSurface, nullptr);
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateOffscreenPlainSurface failed：%s", D3DResultName(hr));
    m_pSurface = nullptr;
    return -1;
  }
  return 0;
}

// The exchange from 0 to 1 lets one caller through; a Start while another is starting, running or
// stopping returns -1 and leaves the current playback untouched.
int CD3D9VideoOutput::Start(int frame_type, HWND window, int width, int height) {
  int expected = 0;
  if (!m_nState.compare_exchange_strong(expected, 1)) return -1;
  // Kept for ResetDevice, which names it as the device window.
  m_hWnd.store(window);
  int ret = 0;
  if (frame_type == 6) {
    // Decoder surfaces exist only where the decoder runs on a Direct3D
    // device; none can be made here.
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateDevice failed：%s", D3DResultName(D3DERR_NOTAVAILABLE));
    ret = -1;
  } else if (width <= 0 || height <= 0) {
    // Stops bad sizes before InitD3D casts them to unsigned, where -1 would become 4294967295.
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateOffscreenPlainSurface failed：%s",
                   D3DResultName(D3DERR_INVALIDCALL));
    ret = -1;
  } else {
    // Set before InitD3D, because the ReleaseAll inside it reads the type to decide whether the
    // surface is ours to release.
    m_nFrameType = frame_type;
    ret = InitD3D(frame_type, window, width, height);
  }
  // Size and source rectangle are filled in before m_nState becomes 2, so a ShowFrame that sees 2
  // also sees them.
  if (ret == 0) {
    m_nVideoWidth = static_cast<unsigned>(width);
    m_nVideoHeight = static_cast<unsigned>(height);
    m_nFrameType = frame_type;
    m_srcRect = RECT{0, 0, width, height};
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[VIDEOOUTPUT]start video play");
  if (ret != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]InitD3D failed");
    // Released while the state is still 1, so no new Start can begin until the members are null
    // again.
    ReleaseAll();
    m_nState.store(0);
    return -1;
  }
  m_nState.store(2);
  return 0;
}

// Acts only on a running output; in any other state it returns 0 and changes nothing. State 3
// turns away ShowFrame and Start during the release.
int CD3D9VideoOutput::Stop() {
  int expected = 2;
  if (!m_nState.compare_exchange_strong(expected, 3)) return 0;
  ReleaseAll();
  m_nVideoWidth = m_nVideoHeight = 0;
  // A later Start draws into fresh objects: forget what was drawn, so the
  // first frame fills the new quad again.
  m_lastRect = RECT{0, 0, 0, 0};
  m_nLastRotation = 0;
  base::LogWrite(base::LOG_LEVEL_INFO, "[VIDEOOUTPUT]stop video play");
  m_nState.store(0);
  return 0;
}

// Reset fails while default-pool resources exist, so all three are released first. Only the
// surface is rebuilt here; DrawFrame makes the other two when it finds them null. m_lastRect and
// m_nLastRotation are left alone on purpose: DrawFrame must still see the change to fill the new
// quad, and after a failed reset the next ShowFrame tries again.
int CD3D9VideoOutput::ResetDevice(const RECT& target, int rotation) {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  if (m_pDevice == nullptr) return 0;
  if (m_nFrameType != 6) SafeRelease(m_pSurface);
  SafeRelease(m_pTexture);
  SafeRelease(m_pVertexBuffer);
  D3DPRESENT_PARAMETERS pp = PresentParams(m_hWnd.load());
  // Reset also returns the device's states to their defaults, so the texture, stream, vertex
  // format and samplers have to be set again afterwards.
  HRESULT hr = m_pDevice->Reset(&pp);
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]Reset Parameters failed：%s", D3DResultName(hr));
    return -1;
  }
  if (m_nFrameType != 6) {
    hr = m_pDevice->CreateOffscreenPlainSurface(m_nVideoWidth, m_nVideoHeight, SurfaceFormatOf(m_nFrameType),
                                                D3DPOOL_DEFAULT, &m_pSurface, nullptr);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateOffscreenPlainSurface failed：%s", D3DResultName(hr));
      m_pSurface = nullptr;
      return -1;
    }
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[VIDEOOUTPUT]reset Direct3DDevice[%d %d] [%ld %ld %ld %ld] [%ld %ld %ld %ld]",
                 m_nLastRotation, rotation, m_lastRect.left, m_lastRect.top, m_lastRect.right, m_lastRect.bottom,
                 target.left, target.top, target.right, target.bottom);
  return 0;
}

// Expects the surface locked, m_frameLock held, and planes and size already checked by ShowFrame.
// The surface's pitch may be wider than a row of pixels, so rows are copied one by one.
int CD3D9VideoOutput::CopyFrame(uint8_t* const planes[4], const int linesizes[4], const D3DLOCKED_RECT& locked) {
  const unsigned int w = m_nVideoWidth, h = m_nVideoHeight;
  const size_t p = static_cast<size_t>(locked.Pitch);
  auto* dst = static_cast<uint8_t*>(locked.pBits);
  switch (m_nFrameType) {
    case 0: {
      const uint8_t* src = planes[0];
      for (unsigned i = 0; i < h; ++i) std::memcpy(dst + i * p, src + static_cast<size_t>(i) * w, w);
      if (h >= 2) {
        const size_t wh = static_cast<size_t>(w) * h;
        // The source is one packed block, Y then U then V, while YV12 wants V before U. For 4x4
        // with a pitch of 8: Y fills source bytes 0-15, U 16-19, V 20-23; V goes to offset 32 and
        // U to 40, in rows 4 apart. An odd height drops the last half row of colour.
        for (unsigned i = 0; i < h / 2; ++i) {
          std::memcpy(dst + p * h + i * (p / 2), src + wh + wh / 4 + static_cast<size_t>(i) * (w / 2), w / 2);
          std::memcpy(dst + p * h + p * h / 4 + i * (p / 2), src + wh + static_cast<size_t>(i) * (w / 2), w / 2);
        }
      }
      return 0;
    }
    // Same target layout as type 0, but each plane has its own pointer and line size; planes[2]
    // goes first because V comes first in YV12.
    case 3:
      for (unsigned i = 0; i < h; ++i)
        std::memcpy(dst + i * p, planes[0] + static_cast<size_t>(i) * linesizes[0], w);
      if (h >= 2) {
        for (unsigned i = 0; i < h / 2; ++i) {
          std::memcpy(dst + p * h + i * (p / 2), planes[2] + static_cast<size_t>(i) * linesizes[2], w / 2);
          std::memcpy(dst + p * h + p * h / 4 + i * (p / 2), planes[1] + static_cast<size_t>(i) * linesizes[1], w / 2);
        }
      }
      return 0;
    case 4:
      for (unsigned i = 0; i < h; ++i)
        std::memcpy(dst + i * p, planes[0] + static_cast<size_t>(i) * linesizes[0], w);
      if (h >= 2) {
        // The colour plane interleaves two samples, so its rows are w bytes wide at full pitch,
        // with half as many rows as the luma.
        for (unsigned i = 0; i < h / 2; ++i)
          std::memcpy(dst + p * h + i * p, planes[1] + static_cast<size_t>(i) * linesizes[1], w);
      }
      return 0;
    case 1:
    case 5:
      for (unsigned i = 0; i < h; ++i) {
        const uint8_t* src = planes[0] + static_cast<size_t>(i) * w * 3;
        uint8_t* row = dst + i * p;
        // X8R8G8B8 lies in memory as blue, green, red, filler, so the first and third bytes change
        // places: 10, 20, 30 becomes 30, 20, 10, 255. Source rows are taken as tightly packed, w *
        // 3 bytes each; linesizes is not used.
        for (unsigned j = 0; j < w; ++j) {
          row[4 * j] = src[3 * j + 2];
          row[4 * j + 1] = src[3 * j + 1];
          row[4 * j + 2] = src[3 * j];
          row[4 * j + 3] = 255;
        }
      }
      return 0;
    // The pixels already have the surface's byte order, so whole rows are copied; source rows are
    // again tightly packed.
    case 2:
      for (unsigned i = 0; i < h; ++i)
        std::memcpy(dst + i * p, planes[0] + static_cast<size_t>(i) * w * 4, static_cast<size_t>(w) * 4);
      return 0;
    default:
      return -1;
  }
}

// Checks the state, resets the device if the placement changed, checks the frame, copies it and
// draws it. Returns 0 only when the picture was presented; each refusal gives -1.
int CD3D9VideoOutput::ShowFrame(uint8_t* planes[4], int linesizes[4], int count, int width, int height,
                                const RECT* target, int rotation) {
  if (m_nState.load() != 2 || planes == nullptr || target == nullptr) return -1;
  // Compares with what DrawFrame last drew. Stop empties the remembered rectangle, so the first
  // frame of a later playback normally passes through a reset.
  if (rotation != m_nLastRotation || !SameRect(*target, m_lastRect)) {
    if (ResetDevice(*target, rotation) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]ResetDevice failed");
      return -1;
    }
  }
  const int type = m_nFrameType;
  // Must come before the table below, which is indexed by the type.
  if (type > 6 || type < 0) return -1;
  struct Need {
    int count;
    bool (*ok)(uint8_t* const*);
    const char* message;
  };
  // One row per frame type, 0 to 6, in that order. The count is tested first, so a check never
  // reads a pointer beyond those the caller announced: type 3 with a count of 2 fails before p[2]
  // is looked at.
  static const Need kNeeds[] = {
      {1, [](uint8_t* const* p) { return p[0] != nullptr; }, "[VIDEOOUTPUT]YUV420P must in array[0]"},
      {1, [](uint8_t* const* p) { return p[0] != nullptr; }, "[VIDEOOUTPUT]RGB24 must in array[0]"},
      {1, [](uint8_t* const* p) { return p[0] != nullptr; }, "[VIDEOOUTPUT]BGRA must in array[0]"},
      {3, [](uint8_t* const* p) { return p[0] != nullptr && p[1] != nullptr && p[2] != nullptr; },
       "[VIDEOOUTPUT]ffmpeg YUV420P must in array[0]-[2]"},
      {2, [](uint8_t* const* p) { return p[0] != nullptr && p[1] != nullptr; },
       "[VIDEOOUTPUT]ffmpeg NV21 must in array[0]-[1]"},
      {1, [](uint8_t* const* p) { return p[0] != nullptr; }, "[VIDEOOUTPUT]RGB24 must in array[0]"},
      {4, [](uint8_t* const* p) { return p[3] != nullptr; }, "[VIDEOOUTPUT]3DSURFACE must in array[3]"},
  };
  if (count < kNeeds[type].count || !kNeeds[type].ok(planes)) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "%s", kNeeds[type].message);
    return -1;
  }
  if (type == 6) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]GetDevice failed：%s", D3DResultName(D3DERR_NOTAVAILABLE));
    return -1;
  }
  // The copy reads the started size; a frame of another size would be read
  // or written past its buffers.
  if (width != static_cast<int>(m_nVideoWidth) || height != static_cast<int>(m_nVideoHeight) ||
      ((type == 3 || type == 4) && (linesizes == nullptr || linesizes[0] < width))) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]frame size [%d*%d] is not the started size [%u*%u]", width,
                   height, m_nVideoWidth, m_nVideoHeight);
    return -1;
  }
  {
    // Held for the copy only. DrawFrame takes m_frameLock itself, so calling it inside this block
    // would deadlock.
    std::lock_guard<std::mutex> lock(m_frameLock);
    if (m_pSurface == nullptr) return -1;
    D3DLOCKED_RECT locked{};
    const HRESULT hr = m_pSurface->LockRect(&locked, nullptr, 0);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]LockRect failed：%s", D3DResultName(hr));
      return -1;
    }
    CopyFrame(planes, linesizes, locked);
    // A surface cannot be the source of StretchRect while it is locked, so this has to happen
    // before DrawFrame.
    m_pSurface->UnlockRect();
  }
  return DrawFrame(*target, rotation);
}

int CD3D9VideoOutput::DrawFrame(const RECT& target, int rotation) {
  HRESULT hr;
  // Null on the first draw and after each reset. The texture has the video's size, not the
  // target's, and is a render target because StretchRect can write only to such a texture here.
  if (m_pTexture == nullptr) {
    if (m_pSurface == nullptr || m_pDevice == nullptr) return -1;
    D3DSURFACE_DESC desc{};
    m_pSurface->GetDesc(&desc);
    hr = m_pDevice->CreateTexture(desc.Width, desc.Height, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8,
                                  D3DPOOL_DEFAULT, &m_pTexture, nullptr);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateTexture failed：%s", D3DResultName(hr));
      m_pTexture = nullptr;
      return -1;
    }
    // The binding stays on the device until a reset, so once per texture is enough.
    hr = m_pDevice->SetTexture(0, m_pTexture);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SetTexture failed：%s", D3DResultName(hr));
      return -1;
    }
  }
  // Device lock first, then frame lock; code that needs both must keep this order or risk a
  // deadlock.
  std::lock_guard<std::mutex> device_lock(m_deviceLock);
  std::lock_guard<std::mutex> frame_lock(m_frameLock);
  if (m_pSurface == nullptr || m_pDevice == nullptr) return -1;
  // Holds the four corners, 4 * 24 = 96 bytes. Stream and vertex format are bound along with its
  // creation, since a reset drops them together.
  if (m_pVertexBuffer == nullptr) {
    hr = m_pDevice->CreateVertexBuffer(4 * kVertexStride, 0, kQuadFvf, D3DPOOL_DEFAULT, &m_pVertexBuffer, nullptr);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]CreateVertexBuffer failed：%s", D3DResultName(hr));
      m_pVertexBuffer = nullptr;
      return -1;
    }
    hr = m_pDevice->SetStreamSource(0, m_pVertexBuffer, 0, kVertexStride);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SetStreamSource failed：%s", D3DResultName(hr));
      return -1;
    }
    hr = m_pDevice->SetFVF(kQuadFvf);
    if (hr != D3D_OK) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]SetFVF failed：%s", D3DResultName(hr));
      return -1;
    }
  }
  // The same test as in ShowFrame, so a buffer rebuilt after a reset is filled here, while an
  // unchanged placement reuses the corners already stored.
  if (rotation != m_nLastRotation || !SameRect(target, m_lastRect)) {
    // The window repaints the previous picture's area itself on Windows; the
    // software back buffer keeps it until it is drawn over.
    void* data = nullptr;
    if (m_pVertexBuffer->Lock(0, 0, &data, 0) == D3D_OK) {
      auto* v = static_cast<Vertex*>(data);
      // Indexed by rotation, then by corner in the order of pos; each pair names the picture
      // corner shown there. With rotation 1, the target's left top gets (1, 0), the picture's
      // right top, so the picture is turned a quarter counterclockwise; 2 is a half turn, 3 a
      // quarter clockwise.
      static constexpr float kUv[4][4][2] = {
          {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
          {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
          {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
          {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
      };
      const float l = static_cast<float>(target.left), t = static_cast<float>(target.top);
      // Pixel centres lie on whole coordinates in Direct3D 9: a target from 0 to 640 spans 0 to
      // 639.5 and so covers pixels 0 to 639.
      const float r = static_cast<float>(target.right) - 0.5f, b = static_cast<float>(target.bottom) - 0.5f;
      // This order suits a triangle strip: the first three corners form one triangle, the last
      // three the other.
      const float pos[4][2] = {{l, t}, {r, t}, {l, b}, {r, b}};
      if (rotation >= 0 && rotation <= 3) {
        for (int i = 0; i < 4; ++i)
          v[i] = Vertex{pos[i][0], pos[i][1], 0.5f, 1.0f, kUv[rotation][i][0], kUv[rotation][i][1]};
      }
      m_pVertexBuffer->Unlock();
      static const char* kCorner[4] = {"left top", "right top", "left buttom", "right buttom"};
      for (int i = 0; i < 4; ++i)
        base::LogWrite(base::LOG_LEVEL_DEBUG, "[VIDEOOUTPUT]%s [%f %f %f %f %f %f]", kCorner[i], v[i].x, v[i].y, v[i].z,
                       v[i].rhw, v[i].u, v[i].v);
    }
    // Recorded here and not in ResetDevice, so that the comparison above could still see the old
    // placement.
    m_nLastRotation = rotation;
    m_lastRect = target;
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[VIDEOOUTPUT]show video in [%ld %ld %ld %ld]", target.left, target.top,
                   target.right, target.bottom);
  }
  // GetSurfaceLevel adds a reference, which the Release below gives back; a leftover one would
  // keep the texture alive and make the next reset fail. StretchRect also converts the YUV surface
  // to the texture's RGB format.
  IDirect3DSurface9* level = nullptr;
  if (m_pTexture->GetSurfaceLevel(0, &level) == D3D_OK) {
    const gfx::RECT src{m_srcRect.left, m_srcRect.top, m_srcRect.right, m_srcRect.bottom};
    m_pDevice->StretchRect(m_pSurface, &src, level, nullptr, D3DTEXF_LINEAR);
    level->Release();
  }
  // The texture is scaled to the target here, so filtering is linear; clamping keeps the picture's
  // edges from blending with the opposite side.
  if (!m_bMultisample) {
    m_pDevice->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    m_pDevice->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    m_pDevice->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
    m_pDevice->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    m_pDevice->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
  }
  hr = m_pDevice->BeginScene();
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]BeginScene failed：%s", D3DResultName(hr));
    return -1;
  }
  // Two triangles from the four stored corners.
  hr = m_pDevice->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2);
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]DrawPrimitive failed：%s", D3DResultName(hr));
    m_pDevice->EndScene();  // leave the device ready for the next frame
    return -1;
  }
  hr = m_pDevice->EndScene();
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]EndScene failed：%s", D3DResultName(hr));
    return -1;
  }
  gfx::RECT rect{target.left, target.top, target.right, target.bottom};
  // The null window handle sends the picture to the device's own window, which is m_hWnd once
  // ResetDevice has run.
  hr = m_pDevice->Present(&rect, &rect, nullptr, nullptr);
  if (hr != D3D_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[VIDEOOUTPUT]Present failed：%s", D3DResultName(hr));
    return -1;
  }
  return 0;
}

}  // namespace video_output_interface
