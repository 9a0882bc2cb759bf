// Headless behaviour of the video outputs: the factory, result names, and
// clean failure without a display.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>

#include "sdk/video_output/d3d9_video_output.h"
#include "sdk/video_output/video_output.h"

namespace video_output_interface {
namespace {

// Checks what can be tested without drawing: which types the factory accepts, how result codes map
// to names, and how both outputs behave when no display can be reached. The last test changes the
// process environment and triggers the one-time player-type probe, so its effects outlast it
// within the same process.
TEST(VideoOutput, FactoryMakesTheTwoOutputsOnly) {
  EXPECT_NE(IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_D3D9), nullptr);
  EXPECT_NE(IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_SDL), nullptr);
  EXPECT_EQ(IVideoOutputInterface::CreateVideoOutput(static_cast<ENUM_VIDEO_OUTPUT_TYPE>(2)), nullptr);
}

TEST(VideoOutput, ResultNamesFollowDirect3D) {
  EXPECT_STREQ(D3DResultName(gfx::D3D_OK), "D3D_OK");
  EXPECT_STREQ(D3DResultName(gfx::D3DERR_DEVICELOST), "D3DERR_DEVICELOST");
  EXPECT_STREQ(D3DResultName(gfx::D3DERR_INVALIDCALL), "D3DERR_INVALIDCALL");
  EXPECT_STREQ(D3DResultName(gfx::S_PRESENT_OCCLUDED), "S_PRESENT_OCCLUDED");
  EXPECT_STREQ(D3DResultName(0x1234), "unknown error");
}

TEST(VideoOutput, WithoutADisplayEverythingFailsCleanly) {
  // With SDL video already running, InitSdlVideoOnce would succeed whatever the environment says.
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL video already running in this process";
  // The environment must change before the probe below, because GetPlayerType keeps its first
  // answer for the life of the process.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("SDL_VIDEODRIVER", "x11", 1);  // no fallback to a console driver on machines with a GPU
  EXPECT_EQ(IVideoOutputInterface::GetPlayerType(reinterpret_cast<HWND>(0x400001)), VIDEO_OUTPUT_TYPE_SDL);
  uint8_t pixels[16 * 16 * 4] = {};
  uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
  // 16 pixels of 4 bytes each, matching frame type 2.
  int linesizes[4] = {64, 0, 0, 0};
  RECT target{0, 0, 16, 16};
  for (auto type : {VIDEO_OUTPUT_TYPE_D3D9, VIDEO_OUTPUT_TYPE_SDL}) {
    auto out = IVideoOutputInterface::CreateVideoOutput(type);
    EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, 16, 16, &target, 0), -1);  // not started
    EXPECT_EQ(out->Start(2, reinterpret_cast<HWND>(0x400001), 16, 16), -1) << type;
    // A failed Start must leave the output idle, so this frame is refused just like the one before
    // it.
    EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, 16, 16, &target, 0), -1);
    out->Stop();  // idle: nothing happens
  }
}

}  // namespace
}  // namespace video_output_interface
