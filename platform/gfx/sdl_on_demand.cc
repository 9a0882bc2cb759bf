// The SDL functions the picture output (this library), the SDK's video output
// and its sound output call, defined here to reach libSDL2 at their first use
// (sdk/base/on_demand.h). Linked, SDL brings the sound servers' and codecs'
// libraries (PulseAudio, ALSA, FLAC, Vorbis, Opus, MP3 ...) into the
// program's start; now they come with the first window drawn into or the
// sound system's start, both after the sign-in window shows.
//
// SDL's header declares its functions exported: whatever links these
// forwarders keeps them to itself (--exclude-libs, in CMakeLists.txt), so
// that no binary reaches another's. A call to an SDL function missing here
// fails to link: add it below, as its header declares it.
#include <SDL2/SDL.h>

#include "sdk/base/on_demand.h"

namespace {

constexpr char kSdl[] = "libSDL2-2.0.so.0";

}  // namespace

VX_ON_DEMAND(kSdl, void, SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev))
VX_ON_DEMAND(kSdl, SDL_Surface*, SDL_CreateRGBSurfaceWithFormatFrom, (void *pixels, int width, int height, int depth, int pitch, Uint32 format), (pixels, width, height, depth, pitch, format))
VX_ON_DEMAND(kSdl, SDL_Renderer*, SDL_CreateRenderer, (SDL_Window * window, int index, Uint32 flags), (window, index, flags))
VX_ON_DEMAND(kSdl, SDL_Texture*, SDL_CreateTexture, (SDL_Renderer * renderer, Uint32 format, int access, int w, int h), (renderer, format, access, w, h))
VX_ON_DEMAND(kSdl, SDL_Thread*, SDL_CreateThread, (SDL_ThreadFunction fn, const char* name, void* data), (fn, name, data))
VX_ON_DEMAND(kSdl, SDL_Window*, SDL_CreateWindowFrom, (const void *data), (data))
VX_ON_DEMAND(kSdl, void, SDL_DestroyRenderer, (SDL_Renderer * renderer), (renderer))
VX_ON_DEMAND(kSdl, void, SDL_DestroyTexture, (SDL_Texture * texture), (texture))
VX_ON_DEMAND(kSdl, void, SDL_DestroyWindow, (SDL_Window * window), (window))
VX_ON_DEMAND(kSdl, void, SDL_FreeSurface, (SDL_Surface * surface), (surface))
VX_ON_DEMAND(kSdl, const char*, SDL_GetError, (), ())
VX_ON_DEMAND(kSdl, int, SDL_GetNumAudioDevices, (int iscapture), (iscapture))
VX_ON_DEMAND(kSdl, int, SDL_GetRendererInfo, (SDL_Renderer * renderer, SDL_RendererInfo * info), (renderer, info))
VX_ON_DEMAND(kSdl, void, SDL_GetWindowSize, (SDL_Window * window, int *w, int *h), (window, w, h))
VX_ON_DEMAND(kSdl, SDL_Surface*, SDL_GetWindowSurface, (SDL_Window * window), (window))
VX_ON_DEMAND(kSdl, int, SDL_InitSubSystem, (Uint32 flags), (flags))
VX_ON_DEMAND(kSdl, SDL_AudioDeviceID, SDL_OpenAudioDevice, (const char *device, int iscapture, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained, int allowed_changes), (device, iscapture, desired, obtained, allowed_changes))
VX_ON_DEMAND(kSdl, void, SDL_PauseAudioDevice, (SDL_AudioDeviceID dev, int pause_on), (dev, pause_on))
VX_ON_DEMAND(kSdl, void, SDL_PumpEvents, (), ())
VX_ON_DEMAND(kSdl, int, SDL_RenderClear, (SDL_Renderer * renderer), (renderer))
VX_ON_DEMAND(kSdl, int, SDL_RenderCopy, (SDL_Renderer * renderer, SDL_Texture * texture, const SDL_Rect * srcrect, const SDL_Rect * dstrect), (renderer, texture, srcrect, dstrect))
VX_ON_DEMAND(kSdl, int, SDL_RenderCopyEx, (SDL_Renderer * renderer, SDL_Texture * texture, const SDL_Rect * srcrect, const SDL_Rect * dstrect, const double angle, const SDL_Point *center, const SDL_RendererFlip flip), (renderer, texture, srcrect, dstrect, angle, center, flip))
VX_ON_DEMAND(kSdl, void, SDL_RenderPresent, (SDL_Renderer * renderer), (renderer))
VX_ON_DEMAND(kSdl, int, SDL_UpdateNVTexture, (SDL_Texture * texture, const SDL_Rect * rect, const Uint8 *Yplane, int Ypitch, const Uint8 *UVplane, int UVpitch), (texture, rect, Yplane, Ypitch, UVplane, UVpitch))
VX_ON_DEMAND(kSdl, int, SDL_UpdateTexture, (SDL_Texture * texture, const SDL_Rect * rect, const void *pixels, int pitch), (texture, rect, pixels, pitch))
VX_ON_DEMAND(kSdl, int, SDL_UpdateWindowSurfaceRects, (SDL_Window * window, const SDL_Rect * rects, int numrects), (window, rects, numrects))
VX_ON_DEMAND(kSdl, int, SDL_UpdateYUVTexture, (SDL_Texture * texture, const SDL_Rect * rect, const Uint8 *Yplane, int Ypitch, const Uint8 *Uplane, int Upitch, const Uint8 *Vplane, int Vpitch), (texture, rect, Yplane, Ypitch, Uplane, Upitch, Vplane, Vpitch))
VX_ON_DEMAND(kSdl, int, SDL_UpperBlitScaled, (SDL_Surface * src, const SDL_Rect * srcrect, SDL_Surface * dst, SDL_Rect * dstrect), (src, srcrect, dst, dstrect))
VX_ON_DEMAND(kSdl, void, SDL_WaitThread, (SDL_Thread * thread, int *status), (thread, status))
VX_ON_DEMAND(kSdl, Uint32, SDL_WasInit, (Uint32 flags), (flags))
VX_ON_DEMAND(kSdl, void*, SDL_memcpy, (void *dst, const void *src, size_t len), (dst, src, len))
VX_ON_DEMAND(kSdl, void*, SDL_memset, (void *dst, int c, size_t len), (dst, c, len))
