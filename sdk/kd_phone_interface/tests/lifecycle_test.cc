// Init's checks, the state machine's refusals, the play result and the
// notices passed to the program.
#include <gtest/gtest.h>

#include "sdk/kd_phone_interface/tests/test_support.h"

namespace kdtest {
namespace {

using Lifecycle = SessionTest;

// The same session object is refused again and again and then accepted, which shows that a failed
// Init leaves its state at 0 and no data layer behind.
TEST_F(Lifecycle, InitRefusesMissingOrEmptyData) {
  Make();
  EXPECT_EQ(session->Init(notic, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(session->Init(nullptr, &data, nullptr, nullptr, nullptr), -1);
  // The pointers lead into the record itself, so a zero in the first byte makes that one field
  // empty. Restoring the byte brings the whole text back, and each round has a single field at
  // fault.
  for (char* text : {data.baseUrl, data.userId, data.accessKey, data.secretKey, data.padCode}) {
    char saved = text[0];
    text[0] = '\0';
    EXPECT_EQ(session->Init(notic, &data, nullptr, nullptr, nullptr), -1);
    text[0] = saved;
  }
  EXPECT_EQ(session->State(), 0);
  EXPECT_TRUE(layers.empty());  // no data layer was made
  EXPECT_EQ(session->Init(notic, &data, nullptr, nullptr, nullptr), 0);
}

TEST_F(Lifecycle, InitChecksVideoAndDefaultsRecords) {
  Make();
  kd_phone_interface::KdVideoParam video;
  video.width = 99;
  EXPECT_EQ(session->Init(notic, &data, &video, nullptr, nullptr), -1);
  // The width is made valid again so that the next refusal can come only from the frame rate.
  video.width = 720;
  video.fps = 0;
  EXPECT_EQ(session->Init(notic, &data, &video, nullptr, nullptr), -1);
  sys.mouseDpi = 0;
  ASSERT_EQ(session->Init(notic, &data, nullptr, &sys, nullptr), 0);
  // The default for a zero mouseDpi is written into the caller's own record as well as the one the
  // session returns.
  EXPECT_EQ(sys.mouseDpi, 10);
  EXPECT_EQ(session->SysParam()->mouseDpi, 10);
  auto& fake = layer();
  // No video record was passed to the Init that succeeded, so these are the defaults: format 264,
  // 720 by 1280, 30 frames a second, bitrate 2048.
  EXPECT_EQ(fake.video.format, 264);
  EXPECT_EQ(fake.video.width, 720);
  EXPECT_EQ(fake.video.height, 1280);
  EXPECT_EQ(fake.video.fps, 30);
  EXPECT_EQ(fake.video.bitrate, 2048);
  EXPECT_EQ(fake.user_id, "pc_42");
  EXPECT_EQ(fake.pad_code, "PAD001");
  EXPECT_EQ(fake.base_url, "https://localhost:1");
  EXPECT_EQ(fake.input_mode, 1);
  EXPECT_TRUE(fake.system.autoReconnect);
  EXPECT_EQ(fake.system.wsConnectTimeout, 5000u);
  EXPECT_EQ(fake.system.reconnectInterval, 3000u);
  EXPECT_TRUE(fake.system.useWss);
  ASSERT_FALSE(fake.Calls("SetSdkVersion").empty());
  EXPECT_EQ(fake.Calls("SetSdkVersion")[0].text, "1.20.0");
  // Absent output record: defaults, with decoding rewritten to software.
  EXPECT_TRUE(session->OutParam()->renderInWindow);
  EXPECT_EQ(session->OutParam()->decodeMode, 2);
  EXPECT_TRUE(session->OutParam()->audioOff);
}

// Mode 2 exists only on the session's side; the data layer gets 0 at Init just as it does from a
// later SetInputMode(2).
TEST_F(Lifecycle, CloudInputModeReachesTheDataLayerAsZero) {
  data.inputMode = 2;
  ASSERT_EQ(InitSession(), 0);
  EXPECT_EQ(layer().input_mode, 0);
  EXPECT_EQ(session->InputMode(), 2);
}

// Mode 1 insists on hardware decoding and so fails Init here, whereas mode 0 falls back and is
// rewritten to 2, software. Code that needs the mode in use must read OutParam(), not the value it
// passed.
TEST_F(Lifecycle, HardwareDecodingRequiredButMissingFails) {
  out.decodeMode = 1;
  EXPECT_EQ(InitSession(), -1);
  EXPECT_EQ(session->State(), 0);
  out.decodeMode = 0;
  EXPECT_EQ(InitSession(), 0);
  EXPECT_EQ(session->OutParam()->decodeMode, 2);
}

// The refusal takes the session back to state 0, so another Init can follow.
TEST_F(Lifecycle, DataLayerRefusalFailsInit) {
  next_init_result = -1;
  EXPECT_EQ(InitSession(), -1);
  EXPECT_EQ(session->State(), 0);
  next_init_result = 0;
  EXPECT_EQ(InitSession(), 0);
}

// Walks one session through idle, ready, playing and ended. In each state the calls that do not
// belong there return -1, while Uninit() returns 0 even when there is nothing to end.
TEST_F(Lifecycle, WrongStateRefusals) {
  Make();
  EXPECT_EQ(session->Start(), -1);
  EXPECT_EQ(session->StartOut(), -1);
  EXPECT_EQ(session->UpdateAccessKey("a", "b"), -1);
  EXPECT_EQ(session->ClearSessionCache(), -1);
  EXPECT_EQ(session->Uninit(), 0);  // idle: nothing to do
  ASSERT_EQ(InitSession(), 0);
  EXPECT_EQ(InitSession(), -1);     // twice
  EXPECT_EQ(session->UpdateAccessKey("a", "b"), 0);
  EXPECT_EQ(session->UpdateAccessKey("", "b"), -1);
  EXPECT_EQ(session->ClearSessionCache(), 0);
  // Ready but not playing: no sender and no start of delivery.
  int x = 1, y = 1;
  EXPECT_EQ(session->StartOut(), -1);
  EXPECT_EQ(session->SendTouchMulti(0, &x, &y, 1), -1);
  EXPECT_EQ(session->SendKey(true, 0x41), -1);
  EXPECT_EQ(session->SendInputString("x"), -1);
  EXPECT_EQ(session->SendPlayControl(true, true), -1);
  EXPECT_EQ(session->Start(), 0);
  // The play notice with code 0 moves the session to playing, which is what the second Start() and
  // the senders below are judged by.
  layer().owner()->OnPlayNotic(0, "", 264, 2048, 30, 720, 1280, 1, 48000, 2);
  EXPECT_EQ(session->Start(), -1);  // already playing
  const int rect[4] = {0, 0, 10, 10};
  EXPECT_EQ(session->StartShow(reinterpret_cast<kd_phone_interface::HWND>(1), rect, 0), -1);
  EXPECT_EQ(session->StartOut(), 0);
  EXPECT_EQ(session->StartOut(), -1);  // "decode thread have started"
  // The session is playing by now, so these refusals come from the null text and not from the
  // state; the same call with "x" succeeds.
  EXPECT_EQ(session->SendInputString(nullptr), -1);
  EXPECT_EQ(session->SendMsgTrans("svc", nullptr), -1);
  EXPECT_EQ(session->SendInputString("x"), 0);
  EXPECT_EQ(session->Uninit(), 0);
  EXPECT_EQ(session->Uninit(), 0);  // the second does nothing
  EXPECT_FALSE(session->Playing());
  EXPECT_EQ(session->SendInputString("x"), -1);
}

// The program's notice starts with two results, audio first and then video, each 0 or -1. They are
// followed by sample rate, channels, width, height, bitrate, frame rate and a last value that is 1
// for the wide picture and 0 for the tall one.
TEST_F(Lifecycle, PlayResults) {
  ASSERT_EQ(InitSession(), 0);
  ASSERT_EQ(session->Start(), 0);
  auto o = owner();
  // A non-zero code reaches the program as OnError alone, with no play notice.
  o->OnPlayNotic(60103001, "play refused", 264, 2048, 30, 720, 1280, 1, 48000, 2);
  EXPECT_FALSE(session->Playing());
  EXPECT_TRUE(notic->Notices("OnPlayNotic").empty());
  ASSERT_EQ(notic->Notices("OnError").size(), 1u);
  EXPECT_EQ(notic->Notices("OnError")[0].ints[0], 60103001);

  // A picture of 0 by 0 fails the video result in the play notice but raises no error, so the
  // count stays at one.
  o->OnPlayNotic(0, "", 264, 2048, 30, 0, 0, 1, 48000, 2);  // no size: do not play
  EXPECT_FALSE(session->Playing());
  EXPECT_EQ(notic->Notices("OnError").size(), 1u);
  EXPECT_EQ(notic->Notices("OnPlayNotic").back().ints[1], -1);

  // An unsupported video format is told three ways: an error to the program, -1 in the play notice
  // and a status report to the data layer with the same code.
  o->OnPlayNotic(0, "", 266, 2048, 30, 720, 1280, 1, 48000, 2);
  EXPECT_EQ(notic->Notices("OnError").back().ints[0], 60703002);
  EXPECT_EQ(notic->Notices("OnError").back().text, "Video format do not support");
  EXPECT_EQ(notic->Notices("OnPlayNotic").back().ints[1], -1);
  EXPECT_EQ(layer().Calls("PushStatus").back().ints, (std::vector<int>{0, 0, 60703002}));

  // A refused audio format fails only the audio result; video is accepted and the session plays
  // without sound.
  o->OnPlayNotic(0, "", 264, 2048, 30, 720, 1280, 7, 44100, 1);  // audio format 7 refused
  EXPECT_EQ(notic->Notices("OnError").back().ints[0], 60705001);
  EXPECT_EQ(notic->Notices("OnPlayNotic").back().ints,
            (std::vector<int>{-1, 0, 44100, 1, 720, 1280, 2048, 30, 0}));
  EXPECT_TRUE(session->Playing());

  // The data layer gives orientation, frame rate, bitrate, width and height; the program receives
  // them in the reverse order.
  o->OnScreenNotic(1, 25, 4096, 1280, 720);
  EXPECT_EQ(notic->Notices("OnScreenNotic").back().ints, (std::vector<int>{1280, 720, 4096, 25, 1}));
  o->OnPlayNotic(0, "", 265, 4096, 25, 1280, 720, 9, 0, 0);  // rate 0: 48000 Hz stereo, any format
  // The notice repeats the rate and channels as received, both 0, while AudioParam() holds the
  // values really used, 48000 and 2. Format 9 is not refused here, unlike 7 above, because with
  // rate 0 the format is replaced by 1.
  EXPECT_EQ(notic->Notices("OnPlayNotic").back().ints,
            (std::vector<int>{0, 0, 0, 0, 1280, 720, 4096, 25, 1}));
  auto audio = session->AudioParam();
  EXPECT_EQ(audio->format, 1);
  EXPECT_EQ(audio->sampleRate, 48000);
  EXPECT_EQ(audio->channels, 2);
  auto video = session->VideoParam();
  EXPECT_EQ(video->format, 265);
  EXPECT_EQ(video->width, 1280);
  EXPECT_EQ(video->fps, 25);
}

TEST_F(Lifecycle, NoticesPassThrough) {
  Play();
  auto o = owner();
  o->OnClipboardNotic("copied");
  o->OnSensorNotic(3, true);
  o->OnMsgTransReq("svc", "hello");
  o->OnMsgTransRes(0, "svc", "ok");
  o->OnPlayControlRes(0, "ok");
  o->OnSetRotationRes(0);
  o->OnIspChangeNotic(2);
  o->OnDelayNotic(35);
  o->OnMicNotic(true, 48000);
  o->OnCameraNotic(1, true, 640, 480);
  o->OnCursorNotic(1);
  const int formats[2] = {264, 265};
  notic->choose_format = 265;
  // The answer comes from the program's callback, so the session must hand its return value back
  // and not just pass the notice on.
  EXPECT_EQ(o->OnChooseVideoFormat(formats, 2), 265);
  EXPECT_EQ(notic->Notices("OnChooseVideoFormat")[0].ints, (std::vector<int>{264, 265}));
  EXPECT_EQ(notic->Notices("OnClipboardNotic")[0].text, "copied");
  EXPECT_EQ(notic->Notices("OnSensorNotic")[0].ints, (std::vector<int>{3, 1}));
  EXPECT_EQ(notic->Notices("OnMsgTransReq")[0].text, "svc|hello");
  EXPECT_EQ(notic->Notices("OnDelayNotic")[0].ints, std::vector<int>{35});
  EXPECT_EQ(notic->Notices("OnCameraNotic")[0].ints, (std::vector<int>{1, 1, 640, 480}));
  EXPECT_EQ(notic->Notices("OnCursorNotic")[0].ints, std::vector<int>{1});

  kd_data_interface::IspEntry isp[2] = {{1, "mobile"}, {2, "telecom"}};
  o->OnIspListNotic(isp, 2);
  o->OnIspListNotic(nullptr, 0);
  auto lists = notic->Notices("OnIspListNotic");
  ASSERT_EQ(lists.size(), 2u);
  // The list is recorded as count, 1 for a non-null array, then the codes: two entries with codes
  // 1 and 2 give {2, 1, 1, 2}. A null list from the data layer still reaches the program as {0,
  // 1}, so it may use the pointer without checking it.
  EXPECT_EQ(lists[0].ints, (std::vector<int>{2, 1, 1, 2}));
  EXPECT_EQ(lists[0].text, "mobile;telecom;");
  EXPECT_EQ(lists[1].ints, (std::vector<int>{0, 1}));  // an array even when empty

  // Only an answer with code 0 changes VideoParam(). The one with code 5 leaves 60 frames a second
  // in place, yet both are passed to the program.
  o->OnSetVideoParamRes(0, "ok", 60, 8000, 720, 1280);
  EXPECT_EQ(session->VideoParam()->fps, 60);
  EXPECT_EQ(session->VideoParam()->bitrate, 8000);
  o->OnSetVideoParamRes(5, "no", 15, 100, 720, 1280);
  EXPECT_EQ(session->VideoParam()->fps, 60);
  EXPECT_EQ(notic->Notices("OnSetVideoParamRes").size(), 2u);

  // Once the program's callback is gone the answer is 264.
  ASSERT_EQ(session->Uninit(), 0);
  // The program's choice is still set to 265, so 264 shows that it was not asked. The local
  // pointer keeps the notice object alive past Uninit(), as a late notice from another thread
  // would.
  EXPECT_EQ(o->OnChooseVideoFormat(formats, 2), 264);
  o->OnClipboardNotic("late");
  // The one entry is "copied" from before; the late text was dropped.
  EXPECT_EQ(notic->Notices("OnClipboardNotic").size(), 1u);
}

// Video is switched by a message to the phone, audio on this side through audioOff and the audio
// thread. A call that changes only the sound therefore sends nothing.
TEST_F(Lifecycle, PlayControlSwitchesVideoAndAudio) {
  Play();
  layer().ClearCalls();
  EXPECT_EQ(session->SendPlayControl(true, true), 0);  // video unchanged: nothing sent
  EXPECT_TRUE(layer().Calls("PlayControl").empty());
  EXPECT_FALSE(session->OutParam()->audioOff);
  EXPECT_TRUE(session->AudioThreadRunning());
  EXPECT_EQ(session->SendPlayControl(false, false), 0);
  // Audio goes out as 1 although false was asked for, since sound is stopped locally.
  EXPECT_EQ(layer().Calls("PlayControl").back().ints, (std::vector<int>{0, 1}));
  EXPECT_TRUE(session->OutParam()->audioOff);
  EXPECT_FALSE(session->AudioThreadRunning());
  layer().send_result = -1;
  // The video message is sent first, and its refusal ends the call before audio is touched;
  // otherwise sound would come back without the picture.
  EXPECT_EQ(session->SendPlayControl(true, true), -1);  // refused: nothing changes
  EXPECT_TRUE(session->OutParam()->audioOff);
  layer().send_result = 0;
  EXPECT_EQ(session->SendPlayControl(true, true), 0);
  EXPECT_EQ(layer().Calls("PlayControl").back().ints, (std::vector<int>{1, 1}));
}

TEST_F(Lifecycle, ForwardersPassArgumentsInOrder) {
  Play();
  layer().ClearCalls();
  EXPECT_EQ(session->SendMouse(2, true), 0);
  EXPECT_EQ(session->SendMouseWheel(1), 0);
  EXPECT_EQ(session->SendSensor(4, 1, 2, 3), 0);
  EXPECT_EQ(session->SendMsgTrans("svc", "m"), 0);
  EXPECT_EQ(session->SendCopyString("clip"), 0);
  EXPECT_EQ(session->SetVideoParam(30, 2048, 720, 1280), 0);
  EXPECT_EQ(session->SetRotation(1, 0), 0);
  EXPECT_EQ(session->ChangeIsp(3), 0);
  std::vector<std::string> ops;
  for (const auto& c : layer().Calls()) ops.push_back(c.op);
  // Comparing the complete log checks more than the order: a request sent twice, or an extra one,
  // fails as well.
  EXPECT_EQ(ops, (std::vector<std::string>{"Mouse", "Wheel", "Sensor", "MsgTrans", "Copy",
                                           "SetVideoParam", "SetRotation", "ChangeIsp"}));
  // Four plain ints are easy to swap without a compile error, so their order is pinned here: frame
  // rate, bitrate, width, height.
  EXPECT_EQ(layer().Calls("SetVideoParam")[0].ints, (std::vector<int>{30, 2048, 720, 1280}));
  EXPECT_EQ(layer().Calls("Copy")[0].text, "clip");
}

}  // namespace
}  // namespace kdtest
