// Software stand-in for the part of Direct3D 9 that the SDK's video output
// uses: a device bound to a native window, off-screen surfaces in YV12, NV12
// and X8R8G8B8, a render-target texture, one pre-transformed textured quad,
// StretchRect and Present. Pixels are computed on the CPU; Present copies
// the presented rectangle into the window through SDL2 (the window is the
// X11 window id passed as a pointer, as SDL_CreateWindowFrom takes it).
//
// Names, result codes and formats are Direct3D 9's so that renderer code
// reads as it would against the real interface. Objects are reference
// counted with Release. As with Direct3D, resources do not keep their
// device alive: release them (and unbind them) before the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define GFX_API __attribute__((visibility("default")))

namespace gfx {

using HRESULT = long;
using HWND = void*;  // the X11 window id, as a pointer

struct RECT {
  long left;
  long top;
  long right;
  long bottom;
};

// Result codes with Direct3D 9's values.
constexpr HRESULT D3D_OK = 0;
constexpr HRESULT D3DOK_NOAUTOGEN = 0x0876086F;
constexpr HRESULT S_NOT_RESIDENT = 0x08760875;
constexpr HRESULT S_RESIDENT_IN_SHARED_MEMORY = 0x08760876;
constexpr HRESULT S_PRESENT_MODE_CHANGED = 0x08760877;
constexpr HRESULT S_PRESENT_OCCLUDED = 0x08760878;
constexpr HRESULT D3DERR_WRONGTEXTUREFORMAT = static_cast<HRESULT>(0x88760818L);
constexpr HRESULT D3DERR_UNSUPPORTEDCOLOROPERATION = static_cast<HRESULT>(0x88760819L);
constexpr HRESULT D3DERR_UNSUPPORTEDCOLORARG = static_cast<HRESULT>(0x8876081AL);
constexpr HRESULT D3DERR_UNSUPPORTEDALPHAOPERATION = static_cast<HRESULT>(0x8876081BL);
constexpr HRESULT D3DERR_UNSUPPORTEDALPHAARG = static_cast<HRESULT>(0x8876081CL);
constexpr HRESULT D3DERR_TOOMANYOPERATIONS = static_cast<HRESULT>(0x8876081DL);
constexpr HRESULT D3DERR_CONFLICTINGTEXTUREFILTER = static_cast<HRESULT>(0x8876081EL);
constexpr HRESULT D3DERR_UNSUPPORTEDFACTORVALUE = static_cast<HRESULT>(0x8876081FL);
constexpr HRESULT D3DERR_CONFLICTINGRENDERSTATE = static_cast<HRESULT>(0x88760821L);
constexpr HRESULT D3DERR_UNSUPPORTEDTEXTUREFILTER = static_cast<HRESULT>(0x88760822L);
constexpr HRESULT D3DERR_CONFLICTINGTEXTUREPALETTE = static_cast<HRESULT>(0x88760826L);
constexpr HRESULT D3DERR_DRIVERINTERNALERROR = static_cast<HRESULT>(0x88760827L);
constexpr HRESULT D3DERR_NOTFOUND = static_cast<HRESULT>(0x88760866L);
constexpr HRESULT D3DERR_MOREDATA = static_cast<HRESULT>(0x88760867L);
constexpr HRESULT D3DERR_DEVICELOST = static_cast<HRESULT>(0x88760868L);
constexpr HRESULT D3DERR_DEVICENOTRESET = static_cast<HRESULT>(0x88760869L);
constexpr HRESULT D3DERR_NOTAVAILABLE = static_cast<HRESULT>(0x8876086AL);
constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x8876017CL);
constexpr HRESULT D3DERR_INVALIDDEVICE = static_cast<HRESULT>(0x8876086BL);
constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086CL);
constexpr HRESULT D3DERR_DRIVERINVALIDCALL = static_cast<HRESULT>(0x8876086DL);
constexpr HRESULT D3DERR_WASSTILLDRAWING = static_cast<HRESULT>(0x8876021CL);
constexpr HRESULT D3DERR_DEVICEREMOVED = static_cast<HRESULT>(0x88760870L);
constexpr HRESULT D3DERR_DEVICEHUNG = static_cast<HRESULT>(0x88760874L);
constexpr HRESULT D3DERR_UNSUPPORTEDOVERLAY = static_cast<HRESULT>(0x8876087BL);
constexpr HRESULT D3DERR_UNSUPPORTEDOVERLAYFORMAT = static_cast<HRESULT>(0x8876087CL);
constexpr HRESULT D3DERR_CANNOTPROTECTCONTENT = static_cast<HRESULT>(0x8876087DL);
constexpr HRESULT D3DERR_UNSUPPORTEDCRYPTO = static_cast<HRESULT>(0x8876087EL);
constexpr HRESULT D3DERR_PRESENT_STATISTICS_DISJOINT = static_cast<HRESULT>(0x88760884L);

constexpr unsigned int D3D_SDK_VERSION = 32;
constexpr unsigned int D3DADAPTER_DEFAULT = 0;

enum D3DDEVTYPE { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2 };

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

enum D3DFORMAT : uint32_t {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
  D3DFMT_YV12 = MakeFourCC('Y', 'V', '1', '2'),
  D3DFMT_NV12 = MakeFourCC('N', 'V', '1', '2'),
};

enum D3DPOOL { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1 };
enum D3DSWAPEFFECT { D3DSWAPEFFECT_DISCARD = 1 };
enum D3DMULTISAMPLE_TYPE { D3DMULTISAMPLE_NONE = 0, D3DMULTISAMPLE_4_SAMPLES = 4 };
enum D3DTEXTUREFILTERTYPE { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };
enum D3DSAMPLERSTATETYPE {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_MAGFILTER = 5,
  D3DSAMP_MINFILTER = 6,
  D3DSAMP_MIPFILTER = 7,
};
constexpr uint32_t D3DTADDRESS_CLAMP = 3;
enum D3DPRIMITIVETYPE { D3DPT_TRIANGLESTRIP = 5 };

constexpr uint32_t D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x00010000;
constexpr uint32_t D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x00000020;
constexpr uint32_t D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x00000040;
constexpr uint32_t D3DUSAGE_RENDERTARGET = 0x00000001;
constexpr uint32_t D3DFVF_XYZ = 0x002;
constexpr uint32_t D3DFVF_XYZRHW = 0x004;
constexpr uint32_t D3DFVF_TEX1 = 0x100;

constexpr uint32_t D3DCREATE_MULTITHREADED = 0x00000004;
constexpr uint32_t D3DCLEAR_TARGET = 0x00000001;

enum D3DRENDERSTATETYPE { D3DRS_ZENABLE = 7, D3DRS_CULLMODE = 22, D3DRS_LIGHTING = 137 };
constexpr uint32_t D3DZB_FALSE = 0;
constexpr uint32_t D3DCULL_NONE = 1;

struct D3DCAPS9 {
  uint32_t DevCaps;
  uint32_t VertexProcessingCaps;
};

struct D3DDISPLAYMODE {
  unsigned int Width;
  unsigned int Height;
  unsigned int RefreshRate;
  D3DFORMAT Format;
};

// X and Y are signed here: a picture area wider than the view starts left of
// it, and the device clips what falls outside the render target.
struct D3DVIEWPORT9 {
  int32_t X;
  int32_t Y;
  uint32_t Width;
  uint32_t Height;
  float MinZ;
  float MaxZ;
};

struct D3DADAPTER_IDENTIFIER9 {
  char Description[512];
  uint32_t VendorId;
  uint32_t DeviceId;
};

struct D3DPRESENT_PARAMETERS {
  unsigned int BackBufferWidth;
  unsigned int BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  unsigned int BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  uint32_t MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  int Windowed;
};

struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  unsigned int Width;
  unsigned int Height;
};

struct D3DLOCKED_RECT {
  int Pitch;
  void* pBits;
};

class IDirect3D9;
class IDirect3DDevice9;

class GFX_API IUnknownLike {
 public:
  virtual unsigned long AddRef() = 0;
  virtual unsigned long Release() = 0;

 protected:
  virtual ~IUnknownLike() = default;
};

class GFX_API IDirect3DSurface9 : public IUnknownLike {
 public:
  virtual HRESULT GetDesc(D3DSURFACE_DESC* desc) = 0;
  // The whole surface when rect is null. Planar formats: the Y plane, then
  // the chroma planes at half pitch (YV12: V then U) or one interleaved
  // chroma plane at full pitch (NV12), as Direct3D lays them out.
  virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags) = 0;
  virtual HRESULT UnlockRect() = 0;
  virtual HRESULT GetDevice(IDirect3DDevice9** device) = 0;
};

class GFX_API IDirect3DTexture9 : public IUnknownLike {
 public:
  virtual HRESULT GetSurfaceLevel(unsigned int level, IDirect3DSurface9** surface) = 0;
  // The level's memory; Pitch may exceed width x 4.
  virtual HRESULT LockRect(unsigned int level, D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags) = 0;
  virtual HRESULT UnlockRect(unsigned int level) = 0;
};

class GFX_API IDirect3DVertexBuffer9 : public IUnknownLike {
 public:
  virtual HRESULT Lock(unsigned int offset, unsigned int size, void** data, uint32_t flags) = 0;
  virtual HRESULT Unlock() = 0;
};

class GFX_API IDirect3DDevice9 : public IUnknownLike {
 public:
  virtual HRESULT CreateOffscreenPlainSurface(unsigned int width, unsigned int height, D3DFORMAT format, D3DPOOL pool,
                                              IDirect3DSurface9** surface, void* shared) = 0;
  virtual HRESULT CreateTexture(unsigned int width, unsigned int height, unsigned int levels, uint32_t usage,
                                D3DFORMAT format, D3DPOOL pool, IDirect3DTexture9** texture, void* shared) = 0;
  virtual HRESULT SetTexture(uint32_t stage, IDirect3DTexture9* texture) = 0;
  virtual HRESULT CreateVertexBuffer(unsigned int length, uint32_t usage, uint32_t fvf, D3DPOOL pool,
                                     IDirect3DVertexBuffer9** buffer, void* shared) = 0;
  virtual HRESULT SetStreamSource(unsigned int stream, IDirect3DVertexBuffer9* buffer, unsigned int offset,
                                  unsigned int stride) = 0;
  virtual HRESULT SetFVF(uint32_t fvf) = 0;
  // Converts and scales src (any surface format) into dst (X8R8G8B8).
  virtual HRESULT StretchRect(IDirect3DSurface9* src, const RECT* src_rect, IDirect3DSurface9* dst,
                              const RECT* dst_rect, D3DTEXTUREFILTERTYPE filter) = 0;
  virtual HRESULT SetSamplerState(uint32_t sampler, D3DSAMPLERSTATETYPE type, uint32_t value) = 0;
  virtual HRESULT BeginScene() = 0;
  virtual HRESULT EndScene() = 0;
  // Draws the bound quad (four XYZRHW|TEX1 vertices in strip order) with the
  // bound texture into the back buffer.
  virtual HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, unsigned int start, unsigned int count) = 0;
  // Copies src_rect of the back buffer to dst_rect of the window.
  virtual HRESULT Present(const RECT* src_rect, const RECT* dst_rect, HWND override_window, const void* dirty) = 0;
  // Re-reads the window's size for a back buffer of 0 x 0.
  virtual HRESULT Reset(D3DPRESENT_PARAMETERS* params) = 0;
  virtual HRESULT GetDirect3D(IDirect3D9** d3d) = 0;

  // Not Direct3D: a copy of the back buffer (X8R8G8B8 rows, width x height),
  // for tests and diagnostics.
  virtual HRESULT ReadBackBuffer(std::vector<uint32_t>* pixels, unsigned int* width, unsigned int* height) = 0;

  // D3D_OK, D3DERR_DEVICELOST or D3DERR_DEVICENOTRESET (see AdapterProfile).
  virtual HRESULT TestCooperativeLevel() = 0;
  virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t value) = 0;
  // XYZ vertices are clip-space coordinates mapped into this rectangle; the
  // default is the whole back buffer.
  virtual HRESULT SetViewport(const D3DVIEWPORT9* viewport) = 0;
  virtual HRESULT GetViewport(D3DVIEWPORT9* viewport) = 0;
  // Fills the viewport's part of the back buffer (no rectangles given).
  virtual HRESULT Clear(uint32_t count, const RECT* rects, uint32_t flags, uint32_t colour, float z,
                        uint32_t stencil) = 0;
};

class GFX_API IDirect3D9 : public IUnknownLike {
 public:
  virtual HRESULT GetAdapterDisplayMode(unsigned int adapter, D3DDISPLAYMODE* mode) = 0;
  virtual HRESULT GetDeviceCaps(unsigned int adapter, D3DDEVTYPE type, D3DCAPS9* caps) = 0;
  virtual HRESULT GetAdapterIdentifier(unsigned int adapter, uint32_t flags, D3DADAPTER_IDENTIFIER9* id) = 0;
  virtual HRESULT CheckDeviceMultiSampleType(unsigned int adapter, D3DDEVTYPE type, D3DFORMAT format, int windowed,
                                             D3DMULTISAMPLE_TYPE samples, uint32_t* quality_levels) = 0;
  virtual HRESULT CreateDevice(unsigned int adapter, D3DDEVTYPE type, HWND focus_window, uint32_t flags,
                               D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) = 0;
};

// Null when no display can be reached (the SDL video subsystem does not
// start) and no present target is registered.
GFX_API IDirect3D9* Direct3DCreate9(unsigned int sdk_version);

// What the software adapter reports, and faults to inject; tests change it
// to exercise the renderer's choices. Applies to objects created afterwards.
struct AdapterProfile {
  std::string description = "Vantorix software rasterizer";
  uint32_t vendor_id = 0;
  uint32_t multisample_quality_levels = 0;  // 0: CheckDeviceMultiSampleType fails
  HRESULT create_device_result = D3D_OK;
  HRESULT create_surface_result = D3D_OK;
  HRESULT present_result = D3D_OK;
  HRESULT display_mode_result = D3D_OK;
  D3DDISPLAYMODE display_mode{1920, 1080, 60, D3DFMT_X8R8G8B8};
  HRESULT device_caps_result = D3D_OK;
  uint32_t vertex_processing_caps = 0;
  HRESULT create_vertex_buffer_result = D3D_OK;
  HRESULT create_texture_result = D3D_OK;
  // Extra bytes at the end of every row of a managed A8R8G8B8 texture, as
  // drivers align rows.
  unsigned int texture_row_padding = 0;
  // What TestCooperativeLevel reports, read at each call (existing devices
  // too): D3DERR_DEVICELOST, D3DERR_DEVICENOTRESET or another failure.
  HRESULT cooperative_level_result = D3D_OK;
};
GFX_API void SetAdapterProfile(const AdapterProfile& profile);
GFX_API AdapterProfile GetAdapterProfile();

// Counters of calls into the stand-in, for tests.
struct CallCounts {
  int create_d3d = 0;
  int create_device = 0;
  int reset = 0;
  int present = 0;
  int set_sampler_state = 0;
  int create_texture = 0;
  int create_vertex_buffer = 0;
  int draw = 0;
};
GFX_API CallCounts GetCallCounts();

// A window that takes presented pictures itself instead of the SDL path: a
// device made for it takes its back-buffer size from ClientSize, and
// Present hands it the whole back buffer (X8R8G8B8 rows, width x 4 apart).
class GFX_API PresentTarget {
 public:
  virtual ~PresentTarget() = default;
  virtual bool ClientSize(unsigned int* width, unsigned int* height) = 0;
  virtual void Presented(const uint32_t* xrgb, unsigned int width, unsigned int height) = 0;
};
// Registers target for window (replacing one registered before).
GFX_API void RegisterPresentTarget(HWND window, PresentTarget* target);
// Returns once no Present into the window runs; later ones fail.
GFX_API void UnregisterPresentTarget(HWND window);

}  // namespace gfx
