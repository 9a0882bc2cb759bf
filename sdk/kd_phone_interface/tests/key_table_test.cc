// The key table, the key path with its pressed-key list and text-field
// filter, typed text, control keys and the static helpers.
#include <gtest/gtest.h>

#include "sdk/kd_phone_interface/tests/test_support.h"

namespace kdtest {
namespace {

using kd_phone_interface::IKDPhoneInterface;

// 240 is the answer for a key without a phone key. Several Windows keys may share one phone key:
// the digit row's 0x30 and the number pad's 0x60 both give 11.
TEST(KeyTable, MapsWindowsKeysToPhoneKeys) {
  struct Case {
    uint8_t vk;
    int phone;
  } cases[] = {
      {0x41, 30},  {0x5A, 44},  {0x30, 11},  {0x60, 11},  {0x31, 2},   {0x69, 10},  {0x0D, 28},
      {0x08, 14},  {0x09, 15},  {0x10, 42},  {0x11, 29},  {0x12, 56},  {0x1B, 1},   {0x20, 57},
      {0x25, 105}, {0x28, 108}, {0x2E, 111}, {0x70, 59},  {0x79, 68},  {0x6E, 52},  {0xBE, 52},
      {0xDE, 40},  {0xC0, 41},  {0x5B, 240}, {0x7A, 240}, {0x6A, 240}, {0x00, 240}, {0xFF, 240},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IKDPhoneInterface::GetAndroidKeyCodeWithWinKey(c.vk), c.phone) << std::hex << int(c.vk);
  int mapped = 0;
  // The counter is an int because a uint8_t wraps from 255 to 0 and the loop would not end. The
  // total catches a key added or lost outside the table above.
  for (int vk = 0; vk < 256; ++vk)
    if (IKDPhoneInterface::GetAndroidKeyCodeWithWinKey(static_cast<uint8_t>(vk)) != 240) ++mapped;
  EXPECT_EQ(mapped, 87);
}

// A PCM packet is a fiftieth of the sample rate, that is 20 ms: 48000 gives 960 and 16000 gives
// 320. A rate of 49 is below one sample a packet and rounds down to 0. Type 8 has a packet of 1024
// samples instead.
TEST(KeyTable, MicrophonePacketSamples) {
  EXPECT_EQ(IKDPhoneInterface::GetMicCaptureSampleCount(static_cast<capture::emCAPTURE_TYPE>(8), 48000), 1024);
  EXPECT_EQ(IKDPhoneInterface::GetMicCaptureSampleCount(capture::CAPTURE_TYPE_PCM, 48000), 960);
  EXPECT_EQ(IKDPhoneInterface::GetMicCaptureSampleCount(capture::CAPTURE_TYPE_PCM, 16000), 320);
  EXPECT_EQ(IKDPhoneInterface::GetMicCaptureSampleCount(capture::CAPTURE_TYPE_PCM, 49), 0);
}

// An unknown code gives an empty string, not null: EXPECT_STREQ would fail on a null pointer.
TEST(KeyTable, ErrorTextsAndUnknownCodes) {
  EXPECT_STREQ(kd_phone_interface::GetErrorText(0), "success");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(60703001), "Video decode init failed");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(60703002), "Video format do not support");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(60704001), "Start Video play failed");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(60705001), "Audio format do not support");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(60705002), "Audio decode init failed");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(60706001), "Start Audio Play failed");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(12345), "");
  EXPECT_STREQ(kd_phone_interface::GetErrorText(-1), "");
}

// Lets a test set the composition text and the Ctrl state by hand. Having no context (false, text
// untouched) differs from having one with an empty composition, and the session answers the two
// differently.
class FakeInput : public kd_phone_interface::IKDInputContext {
 public:
  bool GetCompositionResult(kd_phone_interface::HWND, std::string* text) override {
    if (!has_context) return false;
    *text = composition;
    return true;
  }
  bool IsControlKeyDown() override { return ctrl; }
  bool has_context = true;
  bool ctrl = false;
  std::string composition;
};

class KeyPath : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    input = std::make_shared<FakeInput>();
    // The context is set through a static method, so it is not tied to this test's session;
    // TearDown() takes it out again to keep it from reaching later tests.
    IKDPhoneInterface::SetInputContext(input);
  }
  void TearDown() override {
    SessionTest::TearDown();
    IKDPhoneInterface::SetInputContext(nullptr);
  }
  // Each entry is the phone key code followed by 1 for a press or 0 for a release, in the order
  // sent.
  std::vector<std::vector<int>> Keys() {
    std::vector<std::vector<int>> out;
    for (const auto& c : layer().Calls("Key")) out.push_back(c.ints);
    return out;
  }
  std::shared_ptr<FakeInput> input;
};

TEST_F(KeyPath, PressAndReleaseTrackTheKey) {
  Play();
  layer().ClearCalls();
  EXPECT_EQ(session->SendKey(true, 0x41), 0);
  EXPECT_EQ(session->PressedKeys(), std::vector<uint32_t>{0x41});
  EXPECT_EQ(session->SendKey(false, 0x41), 0);
  EXPECT_TRUE(session->PressedKeys().empty());
  // 0x5B maps to 240, so it is refused before it reaches the data layer; the exact list below
  // would show an extra entry.
  EXPECT_EQ(session->SendKey(true, 0x5B), -1);
  EXPECT_EQ(Keys(), (std::vector<std::vector<int>>{{30, 1}, {30, 0}}));
}

// With the cursor in a text field, a character key is refused because WM_CHAR brings the same
// character as text; sending both would type it twice. The refused first press leaves no entry, so
// the list starts with Enter's 28.
TEST_F(KeyPath, TextFieldFocusFiltersCharacterKeys) {
  Play();
  owner()->OnCursorNotic(1);
  layer().ClearCalls();
  EXPECT_EQ(session->SendKey(true, 0x41), -1);    // comes as text instead
  EXPECT_EQ(session->SendKey(true, 0x0D), 0);     // Enter still a key
  EXPECT_EQ(session->SendKey(true, 0x08), 0);     // Backspace too
  input->ctrl = true;
  EXPECT_EQ(session->SendKey(true, 0x41), 0);     // Ctrl+A goes as keys
  EXPECT_EQ(Keys(), (std::vector<std::vector<int>>{{28, 1}, {14, 1}, {30, 1}}));
}

// 0x42 is on the pressed-key list when the focus comes, so its release passes the filter. Were it
// dropped, the phone would see the key as held down.
TEST_F(KeyPath, ReleaseOfAKeyPressedBeforeTheFocusIsSent) {
  Play();
  ASSERT_EQ(session->SendKey(true, 0x42), 0);
  owner()->OnCursorNotic(1);
  EXPECT_EQ(session->SendKey(false, 0x42), 0);
  EXPECT_EQ(Keys().back(), (std::vector<int>{48, 0}));
}

// Mode 0 is stricter than the default: even Enter and the arrow key 0x25, which are not
// characters, are refused while a field has focus. Enter's release passes because its press went
// out before the focus.
TEST_F(KeyPath, InputModeZeroPassesOnlyHeldReleasesWhileFocused) {
  data.inputMode = 0;
  Play();
  ASSERT_EQ(session->SendKey(true, 0x0D), 0);
  owner()->OnCursorNotic(1);
  EXPECT_EQ(session->SendKey(true, 0x0D), -1);
  EXPECT_EQ(session->SendKey(true, 0x25), -1);
  EXPECT_EQ(session->SendKey(false, 0x0D), 0);
}

TEST_F(KeyPath, UninitReleasesHeldKeys) {
  Play();
  ASSERT_EQ(session->SendKey(true, 0x41), 0);
  ASSERT_EQ(session->SendKey(true, 0x10), 0);
  // The layer is held in a local pointer because its log is read after Uninit().
  auto fake = layers.back();
  fake->ClearCalls();
  ASSERT_EQ(session->Uninit(), 0);
  std::vector<std::string> ops;
  for (const auto& c : fake->Calls()) ops.push_back(c.op);
  ASSERT_GE(ops.size(), 3u);
  // The releases go out in the order the keys were pressed (30, then 42) and before UnInit, since
  // afterwards there is no data layer to carry them.
  EXPECT_EQ(fake->Calls("Key")[0].ints, (std::vector<int>{30, 0}));
  EXPECT_EQ(fake->Calls("Key")[1].ints, (std::vector<int>{42, 0}));
  EXPECT_EQ(ops.back(), "UnInit");
}

// One call sends a pair, the press and then the release of the same code. Commands 1, 0 and 2 give
// 158, 172 and 139, and volume up and down give 115 and 114; command 3 is unknown and sends
// nothing.
TEST_F(KeyPath, ControlAndVolumeKeysArePressAndRelease) {
  Play();
  layer().ClearCalls();
  EXPECT_EQ(session->SendControlKey(1), 0);
  EXPECT_EQ(session->SendControlKey(0), 0);
  EXPECT_EQ(session->SendControlKey(2), 0);
  EXPECT_EQ(session->SendControlKey(3), -1);
  EXPECT_EQ(session->SendVolume(true), 0);
  EXPECT_EQ(session->SendVolume(false), 0);
  EXPECT_EQ(Keys(), (std::vector<std::vector<int>>{{158, 1}, {158, 0}, {172, 1}, {172, 0}, {139, 1},
                                                  {139, 0}, {115, 1}, {115, 0}, {114, 1}, {114, 0}}));
  // A refused press sends no release.
  layer().send_result = -1;
  // The fake logs a call before refusing it, so the one entry expected here is the press itself.
  layer().ClearCalls();
  EXPECT_EQ(session->SendControlKey(1), -1);
  EXPECT_EQ(Keys().size(), 1u);
}

TEST_F(KeyPath, TypedCharactersAndCompositions) {
  Play();
  char out[8];
  // The filler makes a missing terminator visible: without one, the string compared below would
  // run on into the x's.
  std::memset(out, 'x', sizeof out);
  // Without a text field nothing is sent.
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_CHAR, 'a', 0, out, sizeof out), 0);
  EXPECT_TRUE(layer().Calls("Input").empty());
  owner()->OnCursorNotic(1);
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_CHAR, 'a', 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "a");  // terminated right after the character
  // These three messages return 0 but send no text: character 13 already travels as the Enter key,
  // and a composition is only taken when it ends.
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_CHAR, 13, 0, out, sizeof out), 0);
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_IME_COMPOSITION, 0, 0, out, sizeof out), 0);
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_KEYDOWN, 0, 0, out, sizeof out), 0);

  input->composition = "\xe4\xbd\xa0\xe5\xa5\xbd";  // two Chinese characters, 6 bytes
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_IME_ENDCOMPOSITION, 0, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, input->composition.c_str());
  char small[4];
  // Four bytes leave room for three and the terminator, which here is exactly the first of the two
  // characters.
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_IME_ENDCOMPOSITION, 0, 0, small, sizeof small), 0);
  EXPECT_EQ(std::string(small), input->composition.substr(0, 3));
  input->composition.clear();
  // A context with an empty result is an error, while no context at all, tested next, counts as
  // nothing to do.
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_IME_ENDCOMPOSITION, 0, 0, out, sizeof out), -1);
  input->has_context = false;
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_IME_ENDCOMPOSITION, 0, 0, out, sizeof out), 0);

  auto texts = layer().Calls("Input");
  // The three are the letter and the two non-empty compositions; the other messages add none.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].text, "a");
  EXPECT_EQ(texts[1].text, "\xe4\xbd\xa0\xe5\xa5\xbd");
}

// The data layer is told 0 while the session goes on reporting 2. The two must stay apart, because
// mode 2 still sends typed characters as text.
TEST_F(KeyPath, SetInputModeMapsCloudToZero) {
  Play();
  EXPECT_EQ(session->SetInputMode(2), 0);
  EXPECT_EQ(layer().Calls("InputMode").back().ints, std::vector<int>{0});
  EXPECT_EQ(session->InputMode(), 2);
  // Mode 2 lets characters through as text.
  owner()->OnCursorNotic(1);
  // The output buffer is optional: null with size 0 still sends the character.
  EXPECT_EQ(session->OnWindowMessage(nullptr, WM_CHAR, 'z', 0, nullptr, 0), 0);
  EXPECT_EQ(layer().Calls("Input").size(), 1u);
}

}  // namespace
}  // namespace kdtest
