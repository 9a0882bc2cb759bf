// The controller interface, frames and the doubles every area builds on.
#include <gtest/gtest.h>

#include "app/session/pad_base.h"
#include "app/session/pad_control.h"
#include "app/session/video_frame.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

// A stride of 0 asks for four bytes a pixel, so 720 wide gives 2880, and the size is stride times
// height. Rotation is 0 just for frames higher than wide; 720 x 0 is not, so it expects 270.
TEST(VideoFrame, RotationStrideAndSize) {
  struct Case {
    uint32_t width, height, stride;
    uint32_t wantStride, wantSize;
    int wantRotation;
  } cases[] = {
      {720, 1280, 0, 2880, 2880 * 1280, 0},   // portrait
      {1280, 720, 0, 5120, 5120 * 720, 270},  // landscape
      {720, 720, 0, 2880, 2880 * 720, 270},   // square counts as landscape
      {360, 640, 0, 1440, 1440 * 640, 0},
      {360, 640, 1536, 1536, 1536 * 640, 0},  // a given stride is kept
      {720, 0, 0, 2880, 0, 270},              // no rows: no buffer
  };
  for (const auto& c : cases) {
    VideoFrame f(c.width, c.height, c.stride);
    // The expectations let the loop go on after a failure, so the trace names the row. Both 360 x
    // 640 rows print the same name; the stride in the message tells them apart.
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(f.getWidth(), c.width);
    EXPECT_EQ(f.getHeight(), c.height);
    EXPECT_EQ(f.getStride(), c.wantStride);
    EXPECT_EQ(f.getSize(), c.wantSize);
    EXPECT_EQ(f.getRotation(), c.wantRotation);
    EXPECT_EQ(f.getData() != nullptr, c.wantSize > 0);
  }
}

TEST(PadBase, PauseAndResumeReachTheCardOnlyWhenOneIsSet) {
  vxtest::RecordingPad pad;
  EXPECT_EQ(pad.getPadCardItem(), nullptr);
  EXPECT_EQ(pad.getRemoteScreenMode(), 1);
  EXPECT_EQ(pad.getInfoText(), "");

  pad.pauseVideo();
  pad.resumeVideo();
  // With no card set this must do nothing; pause and resume still send their requests.
  pad.updateCardControls();
  auto sent = pad.calls("SendPlayControlReq");
  // Stops the test here on a wrong count, since the next lines index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].args, "1,1");
  EXPECT_EQ(sent[1].args, "0,1");

  vxtest::RecordingCard card;
  pad.setPadCardItem(&card);
  EXPECT_EQ(pad.getPadCardItem(), &card);
  pad.pauseVideo();
  pad.resumeVideo();
  pad.updateCardControls();
  auto fades = card.calls("SetFadeVisible");
  // Exactly two: the pause and resume made before the card was set are not replayed to it.
  ASSERT_EQ(fades.size(), 2u);
  EXPECT_EQ(fades[0].args, "0");
  EXPECT_EQ(fades[1].args, "1");
  EXPECT_EQ(card.count("updateControls"), 1u);

  // The mode started at 1, so reading back 0 shows that the setter took effect.
  pad.setRemoteScreenMode(0);
  EXPECT_EQ(pad.getRemoteScreenMode(), 0);
}

// Bare compiles only while it overrides every pure virtual operation, so a new one without a body
// breaks the build here. The calls below reach the base class bodies.
TEST(PadFormBase, OperationsWithABodyAnswerNoneAndEmpty) {
  // A window that overrides only what has no body.
  struct Bare : PadFormBase {
    void onStreamConnected() override {}
    void onError(int, const std::wstring&, PadBase*) override {}
    void onErrorCb(int) override {}
    void onRemoteClipboard(const std::string&) override {}
    void onScreenRotation(int) override {}
    void onDelay(int) override {}
    void OnClick(const std::wstring&) override {}
    void pasteText(const std::string&) override {}
    void syncText(const std::string&) override {}
    void onTouchEvent(int, int, int, int, int, int) override {}
    int getScreenMode() override { return 1; }
    VideoRenderSink* getDisplay() override { return nullptr; }
    VideoDisplay* getVideoDisplay() override { return nullptr; }
    void sendText(const std::string&) override {}
    std::shared_ptr<PadInfo> getPadInfo() override { return nullptr; }
    std::wstring GetWindowId() const override { return L"0"; }
    std::wstring GetWindowClassName() const override { return L"Bare"; }
    std::wstring GetSkinFolder() override { return L""; }
    std::wstring GetSkinFile() override { return L""; }
  } bare;
  EXPECT_EQ(bare.getPadView(), nullptr);
  EXPECT_EQ(bare.getPadCode(), "");
  // Nothing to compare: the test passes when the call returns.
  bare.sendTextToPad("text", "AC0001");
}

TEST(PadControl, CredentialFingerprints) {
  // Worked out with sha256sum over "vantorix-session-credential-1|" + name
  // + "|" + value; the first 12 hex digits.
  EXPECT_EQ(PadControl::credentialFingerprint("access-key", ""), "empty");
  // The name is hashed too, so the same value AK-1 gives different fingerprints under the two
  // names.
  EXPECT_EQ(PadControl::credentialFingerprint("access-key", "AK-1"), "43c96d23e82c");
  EXPECT_EQ(PadControl::credentialFingerprint("access-secret-key", "AK-1"), "3d71a119e665");
}

}  // namespace
