// The supplier-5 phone window without a display: registry, frame, stream
// hand-over with a recording controller and card, the StreamEvent records,
// placement and the config.ini record, the layout per screen mode and the
// rotation. Expected values are worked out by hand beside each check.
#include "app/phone_window/pad_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/app_config.h"
#include "app/core/app_db.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/toolbar_form.h"
#include "app/phone_window/tests/live_phone.h"
#include "app/phone_window/tests/pad_form_fixture.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/session/video_box_new.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "platform/win/messages.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

using pwtest::PadFormTest;
using vxtest::RecordingCard;
using vxtest::RecordingPad;

using Record = std::map<std::string, std::string>;

using Analytics = pwtest::StreamEventLog;

std::string local(int64_t ms) { return wideToUtf8(formatDateTime(ms / 1000)); }

TEST_F(PadFormTest, OpenTakesTheControllerOverAndCloseHandsItBack) {
  Analytics analytics;
  auto pad = makePad(41, "AC22030010041");
  auto control = addController(41);
  RecordingCard card;
  ui::VideoBoxNew box;
  card.displayBox = &box;
  control->setPadCardItem(&card);
  control->clear();
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->GetWindowClassName(), L"PadForm");
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadForm", L"41"), w);
    EXPECT_EQ(w->GetText(), L"云机 41");
    // The default "window_size" 1: picture 320 x 568, window 362 x 648,
    // centred on the 1920 x 1040 work area: (779, 196).
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(779, 196, 779 + 362, 196 + 648));
    EXPECT_EQ(w->getViewWidth(), 320);
    EXPECT_EQ(w->getViewHeight(), 568);
    // The picture view sits below the title row, as large as the picture.
    ASSERT_TRUE(w->getPadView());
    EXPECT_EQ(w->getPadView()->GetPosInParent(), ui::UiRect(0, 40, 320, 608));
    // Short id: the last 4 characters; quality label of the default level 1.
    EXPECT_EQ(text(w, L"label_pad_code"), L"0041");
    EXPECT_EQ(text(w, L"label_pad_name"), L"云机 41");
    EXPECT_EQ(text(w, L"btn_quality"), L"高清");
    EXPECT_TRUE(pad->windowOpen);
    // The controller now draws into the window's renderer.
    EXPECT_EQ(control->names(), (std::vector<std::string>{"updateCardControls", "setPadForm", "setVideoRenderSink"}));
    EXPECT_EQ(control->getPadForm(), w);
    EXPECT_EQ(control->sink(), w->getDisplay());
    EXPECT_NE(w->getDisplay(), nullptr);
    EXPECT_EQ(card.count("updateControls"), 1u);

    // A second opening of the phone only brings the window back.
    w->Minimize();
    clock = 1700000000000 + 65432;
    EXPECT_EQ(open(pad), w);
    EXPECT_FALSE(w->IsMinimized());
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm"), 1);

    control->clear();
    w->Close();
    driver.RunPending();
  });
  EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm"), 0);
  EXPECT_FALSE(pad->windowOpen);
  // Back to the card's box; the window let go first, so a restart under way
  // on another thread cannot set the renderer after the card's box.
  EXPECT_EQ(control->names(),
            (std::vector<std::string>{"getPadCardItem", "setPadForm", "setVideoRenderSink", "updateCardControls"}));
  EXPECT_EQ(control->sink(), static_cast<VideoRenderSink*>(&box));
  EXPECT_EQ(control->getPadForm(), nullptr);

  auto records = analytics.records();
  ASSERT_EQ(records.size(), 2u);
  const int64_t start = 1700000000000, end = start + 65432;
  const Record expectedStart{{"userId", "10001"},        {"equipmentId", "41"},
                             {"padCode", "AC22030010041"}, {"configCode", "cfg-8c"},
                             {"supplierType", "5"},       {"eventTime", local(start)},
                             {"streamId", "AC22030010041_1700000000000"},
                             {"streamType", "start"},     {"startTime", local(start)},
                             {"controlType", "2"},        {"clientType", "pc"}};
  EXPECT_EQ(records[0], expectedStart);
  Record expectedEnd = expectedStart;
  expectedEnd["streamType"] = "end";
  expectedEnd["eventTime"] = local(end);
  expectedEnd["endTime"] = local(end);
  expectedEnd["duration"] = "65432";
  expectedEnd["endReason"] = "主动";
  EXPECT_EQ(records[1], expectedEnd);
  control->setPadCardItem(nullptr);
}

// The card left the view while the window was open: the close gives the
// session back to the card's box and pauses it, after the window let go.
TEST_F(PadFormTest, ACloseWhileTheCardIsOutOfViewHandsTheSessionBackPaused) {
  auto pad = makePad(48, "AC48");
  auto control = addController(48);
  RecordingCard card;
  ui::VideoBoxNew box;
  card.displayBox = &box;
  control->setPadCardItem(&card);
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    control->SendPlayControlReq(true, true);  // the wall's pass as the card leaves
    control->clear();
    w->Close();
    driver.RunPending();
  });
  EXPECT_EQ(control->names(), (std::vector<std::string>{"getPadCardItem", "setPadForm", "setVideoRenderSink",
                                                        "SendPlayControlReq", "updateCardControls"}));
  ASSERT_EQ(control->calls("SendPlayControlReq").size(), 1u);
  EXPECT_EQ(control->calls("SendPlayControlReq")[0].args, "1,1");
  EXPECT_EQ(control->sink(), static_cast<VideoRenderSink*>(&box));
  control->setPadCardItem(nullptr);
}

TEST_F(PadFormTest, WithoutACardOrAControllerNothingIsLeftOnTheDeadRenderer) {
  Analytics analytics;
  driver.Run([&] {
    // A controller without a card: its sink becomes none at the close.
    auto pad = makePad(42, "AC42");
    auto control = addController(42);
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    EXPECT_EQ(control->sink(), w->getDisplay());
    control->clear();
    w->DestroyWindow();
    EXPECT_EQ(control->calls("setVideoRenderSink").at(0).args, "0");
    EXPECT_EQ(control->sink(), nullptr);

    // No controller at all: no picture, but the label and both records.
    auto lone = makePad(43, "AC43");
    w = open(lone);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getController(), nullptr);
    EXPECT_EQ(text(w, L"btn_quality"), L"高清");
    w->DestroyWindow();
  });
  auto records = analytics.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2]["padCode"], "AC43");
  EXPECT_EQ(records[2]["streamType"], "start");
  EXPECT_EQ(records[3]["streamType"], "end");
  EXPECT_EQ(records[3]["endReason"], "主动");
}

TEST_F(PadFormTest, ASessionErrorEndsTheRecordOnceAndTheCloseAddsNothing) {
  struct Case {
    int code;
    const char* reason;
  } cases[] = {{0x30006, "超时"}, {0x3000d, "断连"}, {-1, "断连"}};
  for (const auto& c : cases) {
    Analytics analytics;
    clock = 1700000000000;
    driver.Run([&] {
      auto pad = makePad(44, "AC44");
      addController(44);
      PadForm* w = open(pad);
      ASSERT_TRUE(w);
      clock = 1700000000000 + 1500;
      // From a session thread, as the controller calls it.
      std::thread session([&] { w->onError(c.code, L"error", w->getController().get()); });
      session.join();
      EXPECT_EQ(w->getStreamStartTime(), 0);
      driver.RunPending();
      w->Close();
      driver.RunPending();
    });
    auto records = analytics.records();
    ASSERT_EQ(records.size(), 2u) << c.code;
    EXPECT_EQ(records[1]["streamType"], "end");
    EXPECT_EQ(records[1]["endReason"], c.reason) << c.code;
    EXPECT_EQ(records[1]["duration"], "1500");
  }
}

TEST_F(PadFormTest, ConcurrentErrorAndCloseGiveOneEnd) {
  // The close (UI thread) and a session error (another thread) race for
  // the one open record: whatever the order, exactly one "end".
  for (int round = 0; round < 20; ++round) {
    Analytics analytics;
    driver.Run([&] {
      auto pad = makePad(45, "AC45");
      addController(45);
      PadForm* w = open(pad);
      ASSERT_TRUE(w);
      std::atomic<bool> go{false};
      std::thread session([&] {
        while (!go.load()) std::this_thread::yield();
        w->onError(0x30006, L"", nullptr);
      });
      go = true;
      w->stop();
      session.join();
      w->DestroyWindow();
    });
    auto records = analytics.records();
    ASSERT_EQ(records.size(), 2u) << round;
    EXPECT_EQ(records[1]["streamType"], "end");
  }
}

TEST_F(PadFormTest, SynchronisedControlLeadAndControlType) {
  Analytics analytics;
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().syncState = 1;
  }
  driver.Run([&] {
    auto a = makePad(46, "AC46");
    a->selected = true;
    auto b = makePad(47, "AC47");
    b->selected = true;
    PadForm* wa = open(a);
    PadForm* wb = open(b);
    ASSERT_TRUE(wa && wb);
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(UserManager::getInstance().getViewState().syncLeaderPadCode, "AC46");
    }
    // The lead shows its pause box, the follower the status mark.
    EXPECT_TRUE(wa->FindControl(L"chk_sync")->IsVisible());
    EXPECT_FALSE(wa->FindControl(L"ctl_sync_status")->IsVisible());
    EXPECT_FALSE(wb->FindControl(L"chk_sync")->IsVisible());
    EXPECT_TRUE(wb->FindControl(L"ctl_sync_status")->IsVisible());
    wb->DestroyWindow();
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(UserManager::getInstance().getViewState().syncLeaderPadCode, "AC46");
    }
    wa->DestroyWindow();
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(UserManager::getInstance().getViewState().syncLeaderPadCode, "");
  });
  for (const auto& r : analytics.records()) EXPECT_EQ(r.at("controlType"), "1") << r.at("streamType");
  EXPECT_EQ(analytics.records().size(), 4u);
}

TEST_F(PadFormTest, QualityLabelClampsTheStoredLevel) {
  struct Case {
    int stored;
    const wchar_t* label;
  } cases[] = {{0, L"超清"}, {3, L"流畅"}, {4, L"流畅"}, {7, L"流畅"}, {-2, L"超清"}};
  driver.Run([&] {
    for (const auto& c : cases) {
      StorageManager::getInstance().setIntegerForKey("quality_level", c.stored);
      PadForm* w = open(makePad(48, "AC48"));
      ASSERT_TRUE(w);
      EXPECT_EQ(text(w, L"btn_quality"), c.label) << c.stored;
      w->DestroyWindow();
    }
  });
}

TEST_F(PadFormTest, UploadNoticesOfThisPhoneBecomeToasts) {
  driver.Run([&] {
    PadForm* w = open(makePad(49, "AC49"));
    ASSERT_TRUE(w);
    // Its upload notices, and the network error that its box gives way to.
    ASSERT_EQ(w->getSubscriptions().size(), 2u);
    EXPECT_EQ(w->getSubscriptions()[0].name, EVENT_UPLOAD_UPDATE);
    EXPECT_EQ(w->getSubscriptions()[1].name, EVENT_NETWORK_ERROR);
    auto& bus = EventBus<int, std::wstring, int>::getInstance();
    const size_t before = nim_comp::Toast::GetOpenToasts().size();
    std::thread poster([&] {
      bus.postEvent(EVENT_UPLOAD_UPDATE, 50, L"另一台", 2000);
      bus.postEvent(EVENT_UPLOAD_UPDATE, 49, L"已是最后一台", 2000);
    });
    poster.join();
    driver.RunPending();
    auto toasts = nim_comp::Toast::GetOpenToasts();
    ASSERT_EQ(toasts.size(), before + 1);
    EXPECT_EQ(toasts.back()->GetContent(), L"已是最后一台");
    const size_t subscribers = bus.subscriberCount(EVENT_UPLOAD_UPDATE);
    auto& networkBus = EventBus<std::wstring>::getInstance();
    const size_t networkSubscribers = networkBus.subscriberCount(EVENT_NETWORK_ERROR);
    w->DestroyWindow();
    EXPECT_EQ(bus.subscriberCount(EVENT_UPLOAD_UPDATE), subscribers - 1);
    EXPECT_EQ(networkBus.subscriberCount(EVENT_NETWORK_ERROR), networkSubscribers - 1);
  });
}

TEST_F(PadFormTest, OpeningPlacement) {
  // Each case opens phone 51 with its settings and config.ini contents and
  // reads where the window went after the posted move.
  struct Case {
    const char* what;
    int windowPosition, modifySize;
    std::map<std::string, std::string> ini;  // section "AC51" unless "from:"
    bool switched;
    ui::UiRect expected;
    bool skipSaveAfter;
  } cases[] = {
      // Remembered "w" 90 < 100: preset picture 320 x 568, the position
      // read stays: (300, 200). Mode 0 decides nothing, so the window stays
      // centred: (779, 196).
      {"small remembered w", 0, 0, {{"x", "300"}, {"y", "200"}, {"w", "90"}, {"h", "700"}}, false,
       ui::UiRect(779, 196, 1141, 844), false},
      // Remember mode: (300, 200) with the remembered 400 x 711 picture.
      {"remembered", 2, 0, {{"x", "300"}, {"y", "200"}, {"w", "400"}, {"h", "711"}}, false,
       ui::UiRect(300, 200, 742, 991), false},
      // Remember mode, position on no monitor (right of 1920): centred.
      {"off monitor", 2, 0, {{"x", "2500"}, {"y", "200"}, {"w", "320"}, {"h", "568"}}, false,
       ui::UiRect(779, 196, 1141, 844), false},
      // Switched in: the other phone's size, the handed-over position
      // (100, 60), and the next save skipped.
      {"switch", 2, 0, {{"from:x", "5"}, {"from:y", "5"}, {"from:w", "480"}, {"from:h", "853"}}, true,
       ui::UiRect(100, 60, 622, 993), true},
  };
  for (const auto& c : cases) {
    SetUp();
    StorageManager::getInstance().setIntegerForKey("window_position", c.windowPosition);
    StorageManager::getInstance().setIntegerForKey("window_modify_size", c.modifySize);
    for (const auto& [key, value] : c.ini) {
      const bool from = key.rfind("from:", 0) == 0;
      writeIniValue(pad_layout::configIniPath(), from ? L"AC50" : L"AC51", utf8ToWide(from ? key.substr(5) : key),
                    utf8ToWide(value));
    }
    auto pad = makePad(51, "AC51");
    if (c.switched) {
      pad->openedBySwitch = true;
      pad->switchFromPadCode = "AC50";
      pad->switchLeft = 100;
      pad->switchTop = 60;
      pad->switchPositionValid = true;
      pad->switchScreenMode = 1;
    }
    driver.Run([&] {
      PadForm* w = open(pad);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->GetWindowRect(), c.expected) << c.what;
      EXPECT_EQ(pad->skipPositionSave, c.skipSaveAfter) << c.what;
      w->DestroyWindow();
    });
  }

  // Cascade: 30 right and below the topmost phone window not at the
  // origin, skipping one at (0, 0).
  SetUp();
  StorageManager::getInstance().setIntegerForKey("window_position", 1);
  driver.Run([&] {
    PadForm* first = open(makePad(52, "AC52"));
    first->MoveWindow(200, 100);
    PadForm* second = open(makePad(53, "AC53"));
    second->MoveWindow(0, 0);
    PadForm* third = open(makePad(54, "AC54"));
    EXPECT_EQ(third->GetWindowRect().left, 230);
    EXPECT_EQ(third->GetWindowRect().top, 130);
    for (PadForm* w : {third, second, first}) w->DestroyWindow();
  });
}

TEST_F(PadFormTest, ConfigIniRoundTrip) {
  StorageManager::getInstance().setIntegerForKey("window_position", 2);
  const std::wstring ini = pad_layout::configIniPath();
  driver.Run([&] {
    auto pad = makePad(55, "AC55");
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    w->MoveWindow(300, 150);
    w->Close();
    driver.RunPending();
    // 362 x 648 less the strip and the bars: 320 x 568.
    EXPECT_EQ(readIniValue(ini, L"AC55", L"x"), L"300");
    EXPECT_EQ(readIniValue(ini, L"AC55", L"y"), L"150");
    EXPECT_EQ(readIniValue(ini, L"AC55", L"w"), L"320");
    EXPECT_EQ(readIniValue(ini, L"AC55", L"h"), L"568");

    // Opened again: there and that size. Maximised and closed: x 0, y 0
    // and the maximised picture: work area 1040 high, 960 x 0.5625 = 540.
    w = open(pad);
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(300, 150, 662, 798));
    w->maximize();
    EXPECT_TRUE(w->IsMaximized());
    EXPECT_FALSE(w->FindControl(L"btn_max")->IsVisible());
    EXPECT_TRUE(w->FindControl(L"btn_restore")->IsVisible());
    w->Close();
    driver.RunPending();
    EXPECT_EQ(readIniValue(ini, L"AC55", L"x"), L"0");
    EXPECT_EQ(readIniValue(ini, L"AC55", L"y"), L"0");
    EXPECT_EQ(readIniValue(ini, L"AC55", L"w"), L"540");
    EXPECT_EQ(readIniValue(ini, L"AC55", L"h"), L"960");
  });
}

TEST_F(PadFormTest, MaximiseRestoreAndRotation) {
  driver.Run([&] {
    PadForm* w = open(makePad(56, "AC56"));
    ASSERT_TRUE(w);
    auto* video = w->FindControl(L"video_view");
    // Maximised on the 1920 x 1080 monitor, work area 1040: the picture
    // 540 x 960, the view at ((1920 - 42 - 540) / 2 = 669, 40).
    w->maximize();
    EXPECT_EQ(video->GetFixedWidth(), 540);
    EXPECT_EQ(video->GetFixedHeight(), 960);
    EXPECT_TRUE(w->FindControl(L"box_left")->IsVisible());
    EXPECT_EQ(w->getPadView()->GetPosInParent(), ui::UiRect(669, 40, 1209, 1000));
    // The desktop sizes the maximised window once more (its late answer):
    // the view stays on the picture box.
    w->SendMessage(WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(1920, 1040));
    EXPECT_EQ(w->getPadView()->GetPosInParent(), ui::UiRect(669, 40, 1209, 1000));
    // A desktop that keeps the window in a 500 x 1060 tile: the picture
    // (work area 1040 still the height) is narrowed to the 458 beside the
    // strip, trunc(458 / 0.5625) = 814 high, and its view is at 0.
    w->SetPos(ui::UiRect(0, 0, 500, 1060), false, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(w->IsMaximized());
    EXPECT_EQ(video->GetFixedWidth(), 458);
    EXPECT_EQ(video->GetFixedHeight(), 814);
    EXPECT_EQ(w->getPadView()->GetPosInParent(), ui::UiRect(0, 40, 458, 854));
    w->restore();
    EXPECT_FALSE(w->IsMaximized());
    EXPECT_FALSE(w->FindControl(L"box_left")->IsVisible());
    EXPECT_EQ(w->GetWindowRect().GetWidth(), 362);
    EXPECT_EQ(w->getPadView()->GetPosInParent(), ui::UiRect(0, 40, 320, 608));
    // Largest normal window: trunc(960 x 0.5625 + 42) = 582 x 1040.
    EXPECT_EQ(w->GetMaxInfo(), ui::UiSize(582, 1040));

    // The phone turns near the right edge: 362 x 648 at (1550, 100) has
    // its centre at (1731, 424); landscape is 610 x 400, centred there it
    // would reach 2036, so it is pulled back to 1920 - 610 = 1310; top
    // 424 - 200 = 224.
    w->MoveWindow(1550, 100);
    std::thread session([&] { w->onScreenRotation(270); });
    session.join();
    driver.RunPending();
    EXPECT_EQ(w->getScreenMode(), 0);
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(1310, 224, 1920, 624));
    EXPECT_EQ(w->GetMinInfo(), ui::UiSize(326, 240));
    EXPECT_EQ(dynamic_cast<ui::VideoBoxNew*>(video)->getOrientation(), 0);
    // Back to portrait keeps the centre (1615, 424): (1434, 100).
    w->onScreenRotation(0);
    driver.RunPending();
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(1434, 100, 1796, 748));

    // With the orientation fixed by the user nothing turns.
    for (int fixed : {1, 2}) {
      StorageManager::getInstance().setIntegerForKey("screen_direction", fixed);
      w->onScreenRotation(270);
      driver.RunPending();
      EXPECT_EQ(w->getScreenMode(), 1) << fixed;
      EXPECT_EQ(w->GetWindowRect(), ui::UiRect(1434, 100, 1796, 748)) << fixed;
    }
    w->DestroyWindow();
  });
}

TEST_F(PadFormTest, SideBarFollowsTheWindowHeight) {
  AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
  using Names = std::vector<std::wstring>;
  driver.Run([&] {
    PadForm* w = open(makePad(57, "AC57"));
    ASSERT_TRUE(w);
    auto bar = [&] {
      Names names;
      auto* box = dynamic_cast<ui::Box*>(w->FindControl(L"box_tool1"));
      for (int i = 0; box && i < box->GetCount(); ++i) names.push_back(box->GetItemAt(i)->GetName());
      return names;
    };
    auto overflow = [&] {
      Names marks;
      for (const ToolItem& t : w->getOverflowTools()) marks.push_back(utf8ToWide(t.mark));
      return marks;
    };
    // 648 high: (648 - 80) / 58 - 1 = 8 slots for the ten tools: seven,
    // "more", and three behind it.
    EXPECT_EQ(bar(), (Names{L"volume_up", L"volume_down", L"rotation", L"upper", L"below", L"screenshot",
                            L"keyboard", L"more"}));
    EXPECT_EQ(overflow(), (Names{L"clipboard", L"upload", L"shake"}));
    // 370 high: 290 / 58 - 1 = 4 slots: three, "more", seven behind it.
    w->Resize(362, 370);
    driver.RunPending();
    EXPECT_EQ(bar(), (Names{L"volume_up", L"volume_down", L"rotation", L"more"}));
    EXPECT_EQ(overflow(), (Names{L"upper", L"below", L"screenshot", L"keyboard", L"clipboard", L"upload", L"shake"}));
    // "more" opens the pop-up with the seven; once the window holds all ten
    // (800 high: 720 / 58 - 1 = 11 slots) it closes.
    w->OnClick(L"more");
    driver.RunPending();
    ASSERT_TRUE(w->getToolbarForm());
    EXPECT_EQ(w->getToolbarForm()->items().size(), 7u);
    w->Resize(362, 800);
    driver.RunPending();
    EXPECT_EQ(bar().size(), 10u);
    EXPECT_EQ(w->getToolbarForm(), nullptr);
    w->DestroyWindow();

    // A phone lent to the user for viewing keeps rotation, previous and
    // next, all shown at either height.
    auto lent = makePad(58, "AC58");
    lent->authorizeType = 2;
    lent->authorizedUserId = "10001";
    w = open(lent);
    ASSERT_TRUE(w);
    EXPECT_EQ(bar(), (Names{L"rotation", L"upper", L"below"}));
    w->Resize(362, 370);
    driver.RunPending();
    EXPECT_EQ(bar(), (Names{L"rotation", L"upper", L"below"}));
    EXPECT_TRUE(w->getOverflowTools().empty());
    w->DestroyWindow();
  });
  AppDb::setIniPathForTesting(L"");
}

}  // namespace
