// The supplier-"1" window without a display and without a streaming
// controller: the stream records and their analytics events, the error
// dialogs by code, the delay indicator, the previous/next switch, the key
// map as loaded, the camera and microphone units refused, and the handlers
// of the window's controls and events. Expected values are worked out by
// hand beside each check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "app/backend/analytics_reporter.h"
#include "app/core/app_config.h"
#include "app/core/tests/test_home.h"
#include "app/core/app_db.h"
#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/stream_event.h"
#include "app/phone_window/tests/analytics_log.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/tests/service_env.h"
#include "app/phone_window/toolbar_form.h"
#include "app/phone_window/window_handlers.h"
#include "app/ui/key_markers.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "platform/win/process.h"
#include "testing/fake_service/fake_service.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

using Params = std::map<std::string, std::string>;

using pwtest::AnalyticsLog;

// The division drops the milliseconds before formatting, so 1700000001500 is formatted as second
// 1700000001. Expected start and end times go through the same function, which keeps the checks
// independent of the machine's time zone.
std::string local(int64_t ms) { return wideToUtf8(formatDateTime(ms / 1000)); }

// Settings, the layout file and the user state are process-wide, so the fixture cleans them both
// before and after each test. The tests drive the window on the driver's thread and move `clock`
// by hand, which makes every duration an exact number.
class PadFormBDStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls));
    AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
    Reset();
    clock = 1700000000000;
    // The lambda captures the fixture, so TearDown has to take it out again before the fixture is
    // destroyed; otherwise the next record would read a dead object.
    stream_event::setClockForTesting([this] { return clock.load(); });
  }
  void TearDown() override {
    stream_event::setClockForTesting(nullptr);
    Reset();
    AppDb::setIniPathForTesting(L"");
  }

  // Brings the shared state back to a known start: the keys a window reads or writes, the layout
  // file, the view state and the phone maps. The file may well be missing, so the result of the
  // removal is ignored. The signed-in user becomes 10001, which differs from the 77 that Pad()
  // gives a phone.
  static void Reset() {
    for (const char* key : {"window_size", "window_position", "screen_direction", "window_modify_size",
                            "quality_level", "key_config", "open_keymap", "blow_status"})
      StorageManager::getInstance().deleteValueForKey(key);
    std::remove(wideToUtf8(pad_layout::configIniPath()).c_str());
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getViewState() = ViewState{};
    users.getPadInfoMap().clear();
    users.getPadControlMap().clear();
    users.getPadWindowList().clear();
    users.getUserInfo().userId = 10001;
  }

  // A phone that is valid for another day (86400000 ms), counted from the real time and not from
  // the fixture's clock. Its userId 77 is not the signed-in 10001, so a record shows which of the
  // two it took.
  static std::shared_ptr<PadInfo> Pad(int id) {
    auto pad = pwtest::SupplierOnePad(id);
    pad->userId = 77;
    pad->configCode = "cfg";
    pad->status = 1;
    pad->signExpirationTimeTamp = currentTimeStamp() + 86400000;
    return pad;
  }

  // The window is registered under the phone's id as text, the key that IsOpen looks up. Work the
  // opening posted has run when this returns. The result can be null, so callers assert it before
  // use.
  PadFormBD* Open(const std::shared_ptr<PadInfo>& pad) {
    auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(pad->equipmentId), pad, 1);
    driver.RunPending();
    return w;
  }
  // Asks the manager by class name and id instead of touching a window pointer, so it also works
  // after the window has been destroyed.
  static bool IsOpen(int id) {
    return nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadFormBD", std::to_wstring(id)) != nullptr;
  }
  // The last box in the driver's list, or null when none is open. It does not tell whether there
  // are more, so a test that cares about the number counts FindWindows itself.
  static nim_comp::MsgBox* Box() {
    auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
    return boxes.empty() ? nullptr : dynamic_cast<nim_comp::MsgBox*>(boxes.back());
  }
  // Returns the texts of all open toasts, and the tests compare the whole list. A toast left from
  // an earlier step would fail the next comparison, which is why CloseToasts follows each check
  // that expects one.
  static std::vector<std::wstring> Toasts() {
    std::vector<std::wstring> out;
    for (auto* t : nim_comp::Toast::GetOpenToasts()) out.push_back(t->GetContent());
    return out;
  }
  static void CloseToasts() {
    for (auto* t : nim_comp::Toast::GetOpenToasts()) t->DestroyWindow();
  }

  ui::TestDriver driver;
  // Milliseconds, as the stream records see them. Atomic because the tests also call the window
  // from other threads while this clock is installed.
  std::atomic<int64_t> clock{0};
};

TEST_F(PadFormBDStreamTest, OneStartAndOneEndPerOpeningWhicheverEndsFirst) {
  AnalyticsLog log;
  driver.Run([&] {
    // Closed by the user after 1.5 s: the end is "主动".
    auto pad = Pad(11);
    PadFormBD* w = Open(pad);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->controller);  // no controller: the window opens without a picture
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_TRUE(pad->windowOpen);
    }
    // The end is then at 1700000001500, which gives the duration 1500 and the end time checked
    // below.
    clock += 1500;
    w->Close(1);
    driver.RunPending();
    EXPECT_FALSE(IsOpen(11));
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_FALSE(pad->windowOpen);
    }
    auto records = log.named("StreamEvent");
    ASSERT_EQ(records.size(), 2u);
    const Params& start = records[0].params;
    EXPECT_EQ(start.at("streamType"), "start");
    // The id ends in the opening time, 1700000000000. The end record must repeat it although the
    // clock has moved by then, so the id has to be kept from the start and not built again.
    EXPECT_EQ(start.at("streamId"), "AC32010231011_1700000000000");
    EXPECT_EQ(start.at("startTime"), local(1700000000000));
    // The phone's own userId from Pad(), not the signed-in 10001.
    EXPECT_EQ(start.at("userId"), "77");
    EXPECT_EQ(start.at("equipmentId"), "11");
    EXPECT_EQ(start.at("configCode"), "cfg");
    EXPECT_EQ(start.at("supplierType"), "1");
    EXPECT_EQ(start.at("controlType"), "2");
    const Params& end = records[1].params;
    EXPECT_EQ(end.at("streamType"), "end");
    EXPECT_EQ(end.at("streamId"), start.at("streamId"));
    EXPECT_EQ(end.at("duration"), "1500");
    EXPECT_EQ(end.at("endReason"), "主动");
    EXPECT_EQ(end.at("endTime"), local(1700000001500));

    // A stream error first (on another thread): the error event and the end
    // with its reason; the close afterwards reports nothing more.
    const struct {
      // The error event carries the code as decimal text: 0x30006 is "196614", 0x3000d is "196621"
      // and 0x30012 is "196626". The last two differ as codes but share one end reason.
      int code;
      const char* reason;
    } cases[] = {{0x30006, "超时"}, {0x3000d, "断连"}, {0x30012, "断连"}};
    int id = 20;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      auto other = Pad(++id);
      PadFormBD* e = Open(other);
      ASSERT_TRUE(e);
      // Taken after the opening, so the start record is already counted and the two further events
      // are the error and the end.
      const size_t before = log.events().size();
      clock += 700;
      // The join makes it fine to capture the loop variable by reference. No pending work is run
      // before the log is read, so both events have to be reported on the calling thread before
      // onErrorCb returns.
      std::thread([e, &c] { e->onErrorCb(c.code); }).join();
      auto events = log.events();
      ASSERT_EQ(events.size(), before + 2);
      EXPECT_EQ(events[before].id, "ON_EVENT_ENTER_POD_ERR");
      EXPECT_EQ(events[before].params, (Params{{"padCode", other->padCode},
                                               {"content", "baidu"},
                                               {"failReason", std::to_string(c.code)},
                                               {"status", "2"},
                                               {"equipmentId", std::to_string(id)}}));
      EXPECT_EQ(events[before + 1].id, "StreamEvent");
      EXPECT_EQ(events[before + 1].params.at("endReason"), c.reason);
      EXPECT_EQ(events[before + 1].params.at("duration"), "700");
      // A second error reports the error event only.
      e->onErrorCb(c.code);
      // One event more than before, the error; the end was already reported for this opening.
      EXPECT_EQ(log.events().size(), before + 3);
      driver.RunPending();  // the dialogs come up
      e->DestroyWindow();
      driver.RunPending();
      // Still the same count: destroying the window adds no second end once an error has ended the
      // stream.
      EXPECT_EQ(log.events().size(), before + 3);
      // Boxes still open are removed, so that the next case starts without any.
      for (auto* box : driver.FindWindows(L"MsgBox")) box->DestroyWindow();
      driver.RunPending();
    }
  });
}

TEST_F(PadFormBDStreamTest, ErrorDialogByCode) {
  driver.Run([&] {
    // The `no` text decides what a case expects: with one, the box has two buttons and the first
    // keeps the window; without one, the second button is hidden and the first closes the window.
    // Three codes share the "controlled by another client" text, and 0x30007 and 0 share the
    // general network text.
    const struct {
      int code;
      const char* content;
      const char* title;
      const char* yes;
      const char* no;
    } cases[] = {
        {0x30006, "长时间未操作云机，已自动托管到云端（云机内应用仍在运行）", "系统提示", "重连", "退出"},
        {0x3000d, "云机已断开连接，请点击重连", "系统提示", "重连", "退出"},
        {0x30012, "云手机已到期，请尽快续费", "提示", "确定", ""},
        {0x30005, "云手机被其他客户端控制，若非本人操作，请及时联系客服", "提示", "确定", ""},
        {0x30026, "云手机被其他客户端控制，若非本人操作，请及时联系客服", "提示", "确定", ""},
        {0x300c9, "云手机被其他客户端控制，若非本人操作，请及时联系客服", "提示", "确定", ""},
        {0x4006e, "您的网络状况不太好，重连超时", "提示", "确定", ""},
        {0x30007, "云手机网络发生故障，请重新连接", "提示", "确定", ""},
        {0, "云手机网络发生故障，请重新连接", "提示", "确定", ""},
    };
    int id = 30;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      PadFormBD* w = Open(Pad(++id));
      ASSERT_TRUE(w);
      w->showStreamError(c.code);
      driver.RunPending();
      nim_comp::MsgBox* box = Box();
      ASSERT_TRUE(box);
      EXPECT_EQ(driver.Text(driver.Find(box, "content")), c.content);
      EXPECT_EQ(driver.Text(driver.Find(box, "title")), c.title);
      EXPECT_EQ(driver.Text(driver.Find(box, "btn_yes")), c.yes);
      EXPECT_EQ(driver.Visible(driver.Find(box, "btn_no")), *c.no != '\0');
      if (*c.no) {
        EXPECT_EQ(driver.Text(driver.Find(box, "btn_no")), c.no);
      }
      // The first button: "重连" keeps the window and notes the user's
      // activity; "确定" closes it.
      const int64_t before = currentTimeStamp() / 1000;
      driver.Click(driver.Find(box, "btn_yes"));
      driver.RunPending();
      EXPECT_EQ(IsOpen(id), *c.no != '\0');
      if (*c.no) {
        // The window may be read here because this branch runs only when the first button kept it
        // open. Times are whole seconds, so a click within the same second gives an equal value,
        // hence "greater or equal".
        EXPECT_GE(w->getLastActivityTime(), before);
        // "退出" (here: the box's close button) closes the window.
        w->showStreamError(c.code);
        driver.RunPending();
        ASSERT_TRUE(Box());
        // The box's close button has to count as the second button, not as "重连", or the window
        // would stay open without a stream.
        driver.Click(driver.Find(Box(), "closebtn"));
        driver.RunPending();
        EXPECT_FALSE(IsOpen(id));
      }
    }
  });
}

// A stream that keeps failing sends one notice after another; the window
// keeps one box up, and shows the next only once the user answered it.
TEST_F(PadFormBDStreamTest, RepeatedStreamErrorsShowOneBoxAtATime) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(45));
    ASSERT_TRUE(w);
    // Each thread is joined before the next starts, so the notices arrive in this order and the
    // box must show the text of the first, 0x3000d. The other three come in before pending work
    // runs and must not open boxes of their own.
    for (int code : {0x3000d, 0x3000d, 0x30006, 0x30012}) std::thread([w, code] { w->onErrorCb(code); }).join();
    driver.RunPending();
    ASSERT_EQ(driver.FindWindows(L"MsgBox").size(), 1u);
    EXPECT_EQ(driver.Text(driver.Find(Box(), "content")), "云机已断开连接，请点击重连");
    driver.Click(driver.Find(Box(), "btn_yes"));  // "重连": the window stays
    driver.RunPending();
    ASSERT_TRUE(IsOpen(45));
    // The three notices that arrived behind the first box are dropped, not queued: answering it
    // brings up nothing. Only an error that arrives after the answer opens a box again, as the
    // next two calls show.
    EXPECT_TRUE(driver.FindWindows(L"MsgBox").empty());
    std::thread([w] { w->onErrorCb(0x3000d); }).join();
    std::thread([w] { w->onErrorCb(0x3000d); }).join();
    driver.RunPending();
    EXPECT_EQ(driver.FindWindows(L"MsgBox").size(), 1u);
    w->DestroyWindow();
    driver.RunPending();
    for (auto* box : driver.FindWindows(L"MsgBox")) box->DestroyWindow();
    driver.RunPending();
  });
}

TEST_F(PadFormBDStreamTest, AStreamWithoutDelayNoticesShowsNoDelay) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(41));
    ASSERT_TRUE(w);
    // The lambda gives the helper the same entry point that a delay notice uses, so it can feed a
    // delay into this window itself.
    pwtest::ExpectStallShown(driver, w, [w](int ms) { w->onDelay(ms); });
    w->Close();
    driver.RunPending();
  });
}

TEST_F(PadFormBDStreamTest, DelayIndicatorColoursAndQualityLabel) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(40));
    ASSERT_TRUE(w);
    // The values sit on both sides of each limit: up to 89 ms is green, 90 to 149 is yellow, and
    // from 150 on it is red. They also run from one digit to four, which the position checks below
    // need.
    const struct {
      int ms;
      const wchar_t* icon;
      const wchar_t* colour;
    } cases[] = {{0, L"pad2/pad_delay_green.png", L"delay_green"},
                 {89, L"pad2/pad_delay_green.png", L"delay_green"},
                 {90, L"pad2/pad_delay_yellow.png", L"delay_yellow"},
                 {149, L"pad2/pad_delay_yellow.png", L"delay_yellow"},
                 {150, L"pad2/pad_delay_red.png", L"delay_red"},
                 {3000, L"pad2/pad_delay_red.png", L"delay_red"}};
    // The leader's pause box sits left of the delay; neither it nor the dot
    // moves as the delay goes from one digit to four.
    ui::Control* pause = driver.Find(w, "chk_sync");
    ASSERT_TRUE(pause);
    pause->SetVisible(true);
    // The reference positions are taken with the box visible and the layout done; they are
    // compared with the positions after each delay.
    w->ProcessLayout();
    const ui::UiRect pauseAt = pause->GetPos();
    const ui::UiRect dotAt = driver.Find(w, "image_pad_delay")->GetPos();
    for (const auto& c : cases) {
      // The join only ensures that the update has been posted; the icon and the text change when
      // RunPending runs it. The reference to the loop variable stays valid for the same reason.
      std::thread([w, &c] { w->onDelay(c.ms); }).join();  // posted to the UI thread
      driver.RunPending();
      EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetBkImage(), c.icon) << c.ms;
      EXPECT_EQ(driver.Find(w, "label_pad_delay")->GetStateTextColor(ui::kControlStateNormal), c.colour) << c.ms;
      EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_delay")), std::to_string(c.ms) + "ms");
      // Without a new layout the positions would still be those from before the text changed, and
      // the comparison would prove nothing.
      w->ProcessLayout();
      EXPECT_EQ(pause->GetPos(), pauseAt) << c.ms;
      EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetPos(), dotAt) << c.ms;
    }
    // A live delay, then the stream drops: no delay is measured until the
    // next delay notice (the dot stays put with the shorter text too).
    std::thread([w] { w->onDelay(12); }).join();
    std::thread([w] { w->onErrorCb(0x3000d); }).join();  // a lost connection
    driver.RunPending();
    // The error was posted after the 12 ms delay, so it must win: 12 alone would have left the dot
    // green.
    EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetBkImage(), L"pad2/pad_delay_red.png");
    EXPECT_EQ(driver.Find(w, "label_pad_delay")->GetStateTextColor(ui::kControlStateNormal), L"delay_red");
    EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_delay")), "未测得");
    w->ProcessLayout();
    EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetPos(), dotAt);
    std::thread([w] { w->onDelay(30); }).join();
    driver.RunPending();
    EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetBkImage(), L"pad2/pad_delay_green.png");
    EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_delay")), "30ms");
    // The lost connection also opened its error dialog, which is not wanted in the rest of the
    // test.
    for (auto* box : driver.FindWindows(L"MsgBox")) box->DestroyWindow();
    driver.RunPending();
    // The stored level labels the button; one outside 0..3 takes the
    // nearer end.
    const struct {
      int stored;
      const char* label;
    } levels[] = {{0, "超清"}, {3, "流畅"}, {7, "流畅"}, {-2, "超清"}};
    // The windows below use the ids 42 to 45, apart from this test's first window, 40, which stays
    // open and is used again at the end.
    int id = 41;
    for (const auto& l : levels) {
      // The level has to be stored before the window opens, because the label is checked right
      // after the opening. 7 is limited to 3 and -2 to 0.
      StorageManager::getInstance().setIntegerForKey("quality_level", l.stored);
      PadFormBD* q = Open(Pad(++id));
      ASSERT_TRUE(q);
      EXPECT_EQ(driver.Text(driver.Find(q, "btn_quality")), l.label) << l.stored;
      q->DestroyWindow();
    }
    // A chosen level labels the button and stays with the phone.
    w->chooseQuality(2);
    EXPECT_EQ(driver.Text(driver.Find(w, "btn_quality")), "普通");
    // The phone's fields are shared, so they are read under the lock. It is taken after the last
    // window call and held to the end of the lambda.
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(w->padInfo->qualityLevel, 2);
  });
}

TEST_F(PadFormBDStreamTest, PreviousAndNextFollowTheCardOrder) {
  driver.Run([&] {
    // Three phones in card order 51, 52, 53, each with a controller; 54 has
    // expired and is no candidate.
    std::vector<std::shared_ptr<PadInfo>> pads;
    std::vector<std::shared_ptr<vxtest::RecordingPad>> controls;
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      for (int id : {51, 52, 53, 54}) {
        auto pad = Pad(id);
        // Expired one second ago. The phone stays in the maps and in the card order, so only its
        // expiry can keep it from being chosen.
        if (id == 54) pad->signExpirationTimeTamp = currentTimeStamp() - 1000;
        pads.push_back(pad);
        auto control = std::make_shared<vxtest::RecordingPad>();
        controls.push_back(control);
        users.getPadInfoMap()[id] = pad;
        users.getPadControlMap()[id] = control;
      }
      users.getTargetPadList() = {51, 52, 53, 54};
    }
    // From 53 the only phone further on is the expired 54, so 53 counts as the last. From 51
    // nothing comes before, and from 54 nothing follows.
    struct Case {
      int from;
      const wchar_t* action;
      const wchar_t* toast;
    } refusals[] = {{53, L"below", L"已是最后一台"}, {51, L"upper", L"已是第一台"}, {54, L"below", L"已是最后一台"}};
    for (const auto& c : refusals) {
      // The ids start at 51, so phone 53 is at index 2.
      PadFormBD* w = Open(pads[static_cast<size_t>(c.from - 51)]);
      ASSERT_TRUE(w);
      w->OnClick(c.action);
      driver.RunPending();
      EXPECT_EQ(Toasts(), std::vector<std::wstring>{c.toast}) << c.from;
      EXPECT_TRUE(IsOpen(c.from));
      CloseToasts();
      w->DestroyWindow();
      driver.RunPending();
    }

    // During synchronised control every switch is refused.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
    }
    // Phone 52 has a valid neighbour on both sides, so synchronised control is the only reason
    // left for the refusal.
    PadFormBD* w = Open(pads[1]);
    ASSERT_TRUE(w);
    w->OnClick(L"below");
    driver.RunPending();
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"同步操作过程中，不支持该功能"});
    CloseToasts();
    {
      // Without this reset the switch below would be refused as well.
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 0;
    }

    // Next from 52: the window closes and 53's opens in its place, pinned
    // and at its level as 52 was.
    StorageManager::getInstance().setIntegerForKey("quality_level", 1);
    {
      auto lock = UserManager::getInstance().lock();
      pads[1]->topmost = true;
      // Differs from the stored level 1, so the label of the next window tells which of the two
      // was used.
      pads[1]->qualityLevel = 3;
    }
    w->MoveWindow(500, 300);
    w->OnClick(L"below");
    driver.RunPending();
    EXPECT_FALSE(IsOpen(52));
    ASSERT_TRUE(IsOpen(53));
    // The carried level, not the stored one, labels the new window's button.
    auto* next =
        dynamic_cast<PadFormBD*>(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadFormBD", L"53"));
    ASSERT_TRUE(next);
    EXPECT_EQ(driver.Text(driver.Find(next, "btn_quality")), "流畅");
    EXPECT_EQ(next->qualityLevel.load(), 3);
    auto lock = UserManager::getInstance().lock();
    // The new phone remembers which one it was opened from, along with the pin, the level and the
    // portrait mode (1). The open mark has moved over too: 53 has it and 52 has lost it.
    EXPECT_EQ(pads[2]->switchFromPadCode, pads[1]->padCode);
    EXPECT_TRUE(pads[2]->topmost);
    EXPECT_EQ(pads[2]->qualityLevel, 3);
    EXPECT_TRUE(pads[2]->windowOpen);
    EXPECT_FALSE(pads[1]->windowOpen);
    EXPECT_EQ(pads[2]->switchScreenMode, 1);
  });
}

TEST_F(PadFormBDStreamTest, KeyConfigFillsTheMapsAndTheSharedEntries) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(60));
    ASSERT_TRUE(w);
    auto& s = StorageManager::getInstance();
    s.setStringForKey("key_config",
                      R"([{"type":2,"key":"J","left":1,"top":2,"cx":3,"cy":4,"px":0.25,"py":0.5},)"
                      R"({"type":1,"key":"","px":0.3,"py":0.7},{"type":2,"key":"J","px":0.75,"py":0.5}])");
    w->loadKeyConfig();
    // The two maps treat duplicates differently: the buttons are keyed by name, so the second "J"
    // takes the place of the first, while the shared list below keeps all three entries in their
    // stored order.
    ASSERT_EQ(w->keyButtons.size(), 1u);
    EXPECT_FLOAT_EQ(w->keyButtons.at("J").px, 0.75f);  // the later "J" replaces the earlier
    // A type 1 entry is filed under this fixed name, the one under which the joystick is looked up
    // here.
    ASSERT_EQ(w->joysticks.count("W|S|A|D"), 1u);
    {
      auto lock = UserManager::getInstance().lock();
      const auto& entries = UserManager::getInstance().getPadWindowList();
      ASSERT_EQ(entries.size(), 3u);
      // The first "J" is still in the list although its button was replaced; 4 is its "cy".
      EXPECT_EQ(entries[0].cy, 4);
      EXPECT_EQ(entries[1].type, 1);
    }
    // Points on the 320 x 568 picture: portrait (trunc(0.25 x 320),
    // trunc(0.5 x 568)); landscape (320 - trunc(0.5 x 320), trunc(0.25 x 568)).
    KeyMapEntry e;
    // 0.25 and 0.5 are exact as floats, so the products are exactly 80, 284, 160 and 142 and the
    // truncation cannot lose a pixel.
    e.px = 0.25f;
    e.py = 0.5f;
    EXPECT_EQ(w->entryPoint(e), (std::pair<int, int>{80, 284}));
    w->screenMode = 0;
    EXPECT_EQ(w->entryPoint(e), (std::pair<int, int>{160, 142}));
    w->screenMode = 1;

    // The first of these is loaded while the maps still hold the good entries. The empty maps
    // therefore show that old entries are dropped even when nothing new can be read, and "{}"
    // shows that valid JSON which is no list counts as unreadable too.
    for (const char* broken : {"not json", "{}", ""}) {
      s.setStringForKey("key_config", broken);
      w->loadKeyConfig();
      EXPECT_TRUE(w->keyButtons.empty()) << broken;
      EXPECT_TRUE(w->joysticks.empty()) << broken;
      auto lock = UserManager::getInstance().lock();
      EXPECT_TRUE(UserManager::getInstance().getPadWindowList().empty()) << broken;
    }
  });
}

TEST_F(PadFormBDStreamTest, EmptyOrMissingUnitsAreRefused) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(61));
    ASSERT_TRUE(w);
    const uint8_t unit[4] = {0, 0, 0, 1};
    IDataSender* sender = w;
    // Each refused call has a single fault, a null pointer with a good length or a good pointer
    // with a length of zero or below, so every condition is tested by itself.
    EXPECT_EQ(sender->sendAudio(1, nullptr, 4), -1);
    EXPECT_EQ(sender->sendAudio(1, unit, 0), -1);
    EXPECT_EQ(sender->sendVideo(1, nullptr, 4), -1);
    EXPECT_EQ(sender->sendVideo(1, unit, -3), -1);
    // Without a controller a valid unit is still taken.
    EXPECT_EQ(sender->sendAudio(1, unit, 4), 0);
    EXPECT_EQ(sender->sendVideo(1, unit, 4), 0);
  });
}

TEST_F(PadFormBDStreamTest, ControlHandlersAndSubscriptions) {
  driver.Run([&] {
    auto pad = Pad(62);
    PadFormBD* w = Open(pad);
    ASSERT_TRUE(w);

    // "more" twice: the pop-up opens and closes again.
    w->OnClick(L"more");
    ASSERT_TRUE(w->toolbarPopup);
    w->OnClick(L"more");
    // The window forgets its pop-up at once, but the pop-up may take pending work to go away, so
    // RunPending comes before the search for it.
    EXPECT_EQ(w->toolbarPopup, nullptr);
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"ToolbarForm").empty());

    // The tools without a phone-side counterpart answer with a toast.
    for (const auto& [tool, toast] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"screenshot", L"该设备暂不支持云机截图"}, {L"shake", L"该设备暂不支持摇一摇"}}) {
      w->OnClick(tool);
      EXPECT_EQ(Toasts(), std::vector<std::wstring>{toast});
      CloseToasts();
    }

    // "clipboard": a new paste board over this window each time.
    w->OnClick(L"clipboard");
    w->OnClick(L"clipboard");
    driver.RunPending();
    EXPECT_EQ(driver.FindWindows(L"BoardForm").size(), 2u);
    for (auto* board : driver.FindWindows(L"BoardForm")) board->DestroyWindow();
    // "upload": the open-file dialog for any file, several at once.
    ASSERT_NO_FATAL_FAILURE(pwtest::ExpectUploadDialog(*w));
    nim_comp::CFileDialogEx::CancelAll();
    // "screenshot_dir": the screenshot folder, made when missing, goes to
    // the desktop's opener.
    {
      const std::string dir = TestHome() + "opener/";
      std::filesystem::create_directories(dir);
      const std::string script = dir + "open.sh", out = dir + "args";
      // The script brackets each argument, so two arguments would show as "[a][b]" and a path with
      // spaces stays whole. It writes to a ".part" file and renames it, so the result appears only
      // when complete. The temporary stream closes at the end of the statement, before the script
      // can be run.
      std::ofstream(script) << "#!/bin/sh\nprintf '[%s]' \"$@\" > " << out << ".part\nmv " << out << ".part " << out
                            << "\n";
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
      win::SetWebOpenerForTesting(script);
      w->OnClick(L"screenshot_dir");
      // The opener is a separate process, so the test polls for its result. If five seconds pass
      // without one, the text read below is empty and the comparison fails.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      win::SetWebOpenerForTesting("");
      std::ifstream in(out);
      const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(args, "[" + wideToUtf8(AppConfig::getInstance().getScreenshotDir()) + "]");
      // A desktop without the opener: the user is told.
      win::SetWebOpenerForTesting(dir + "no-such-opener");
      w->OnClick(L"screenshot_dir");
      driver.RunPending();
      win::SetWebOpenerForTesting("");
      EXPECT_EQ(Toasts(), std::vector<std::wstring>{kNoOpenerText});
      CloseToasts();
    }
    // "rotation": landscape and back.
    w->OnClick(L"rotation");
    EXPECT_EQ(w->screenMode, 0);
    w->OnClick(L"rotation");
    EXPECT_EQ(w->screenMode, 1);

    // The key-mapping editor: one joystick and four keys at most.
    w->OnClick(L"keyboard");
    // Opening the editor lays the mask over the picture and shows the editor's tabs in place of
    // the normal tools; leaving it below must reverse all of this.
    EXPECT_TRUE(w->toolBoxExpanded);
    EXPECT_TRUE(driver.Visible(driver.Find(w, "box_mask")));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "tabbox_extra")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "box_tool")));
    auto* overlay = driver.FindAs<ui::MyBox>(w, "box_mask");
    ASSERT_TRUE(overlay);
    driver.Click(driver.Find(w, "btn_add_joystick"));
    // The number is the entry type, as in "key_config": 1 is a joystick and 2 a single key.
    EXPECT_EQ(overlay->countKeys(1), 1);
    EXPECT_TRUE(Toasts().empty());
    driver.Click(driver.Find(w, "btn_add_joystick"));
    EXPECT_EQ(overlay->countKeys(1), 1);
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"只能添加1个方向摇杆"});
    CloseToasts();
    // The first four clicks each add a key; the fifth is refused, which accounts for the one
    // toast.
    for (int i = 0; i < 5; ++i) driver.Click(driver.Find(w, "btn_add_onekey"));
    EXPECT_EQ(overlay->countKeys(2), 4);
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"最多只能添加4个按键"});
    CloseToasts();
    // The key-map switch of the editor.
    driver.Click(driver.Find(w, "chk_open_keyboard"));
    // The default is the opposite of the expected value here and below, so a setting that was
    // never written fails the check.
    EXPECT_TRUE(StorageManager::getInstance().getBoolForKey("open_keymap", false));
    driver.Click(driver.Find(w, "chk_open_keyboard"));
    EXPECT_FALSE(StorageManager::getInstance().getBoolForKey("open_keymap", true));
    // Leaving without saving keeps the stored map.
    StorageManager::getInstance().setStringForKey("key_config", "[]");
    // The editor holds a joystick and four keys at this point, so a save on leaving would have
    // replaced the stored "[]".
    driver.Click(driver.Find(w, "btn_hide2"));
    EXPECT_EQ(StorageManager::getInstance().getStringForKey("key_config", ""), "[]");
    EXPECT_FALSE(w->toolBoxExpanded);
    EXPECT_FALSE(driver.Visible(driver.Find(w, "box_mask")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "tabbox_extra")));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "box_tool")));

    // Pin.
    driver.Click(driver.Find(w, "chk_pad_top"));
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_TRUE(pad->topmost);
    }

    // Fold the tool area away and back.
    driver.Click(driver.Find(w, "btn_pad_hide"));
    EXPECT_TRUE(w->toolBoxHidden);
    EXPECT_FALSE(driver.Visible(driver.Find(w, "box_tool")));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "btn_pad_show")));
    driver.Click(driver.Find(w, "btn_pad_show"));
    EXPECT_FALSE(w->toolBoxHidden);
    EXPECT_TRUE(driver.Visible(driver.Find(w, "box_tool")));

    // Events of another phone change nothing; this phone's do, on the UI
    // thread.
    auto& ints = EventBus<int>::getInstance();
    // Made visible by hand, so that the event which hides it has an effect to show.
    driver.Find(w, "chk_sync")->SetVisible(true);
    std::thread([&] {
      ints.postEvent(EVENT_CLOSE_SYNC, 999);
      ints.postEvent(EVENT_MACRO_START_UPDATE, 999);
      EventBus<int, std::wstring, int>::getInstance().postEvent(EVENT_UPLOAD_UPDATE, 999, L"别的", 2000);
    }).join();
    // The checks that nothing happened mean something only after the pending work has run; before
    // that they would hold for any event.
    driver.RunPending();
    EXPECT_TRUE(driver.Visible(driver.Find(w, "chk_sync")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "label_macro_running")));
    EXPECT_TRUE(Toasts().empty());
    std::thread([&] {
      ints.postEvent(EVENT_CLOSE_SYNC, 62);
      ints.postEvent(EVENT_MACRO_START_UPDATE, 62);
      EventBus<int, std::wstring, int>::getInstance().postEvent(EVENT_UPLOAD_UPDATE, 62, L"上传完成", 2000);
    }).join();
    driver.RunPending();
    EXPECT_FALSE(driver.Visible(driver.Find(w, "chk_sync")));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "label_macro_running")));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "btn_macro_running")));
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"上传完成"});
    CloseToasts();
    ints.postEvent(EVENT_MACRO_END_UPDATE, 62);
    driver.RunPending();
    EXPECT_FALSE(driver.Visible(driver.Find(w, "label_macro_running")));

    // Gone with the window: an event afterwards reaches nothing.
    w->DestroyWindow();
    driver.RunPending();
    // These events carry this phone's own id, 62, so only an ended subscription keeps them quiet.
    // One that outlived the window would call into a destroyed object.
    ints.postEvent(EVENT_MACRO_START_UPDATE, 62);
    EventBus<int, std::wstring, int>::getInstance().postEvent(EVENT_UPLOAD_UPDATE, 62, L"晚了", 2000);
    driver.RunPending();
    EXPECT_TRUE(Toasts().empty());
  });
}

}  // namespace

namespace {

// A connected stream reports its event and asks for the anti-fraud
// screenshot of a phone lent to this user only.
TEST(PadFormBDConnected, ReportsTheEntryAndScreenshotsOnlyALentPhone) {
  vxtest::FakeService service;
  ASSERT_TRUE(service.Start());
  pwtest::UseService(service);
  AnalyticsLog log;
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls));
  AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
  const std::string path = "/vantorix/api/userEquipment/antiFraudScreenshot";
  // The screenshot request goes out over the worker threads, so they have to run during the test
  // body. A failed assertion in the lambda leaves only the lambda; the steps after this call still
  // run.
  pwtest::RunWithWorkers(driver, [&] {
    // "x10001" contains the signed-in user's id without being equal to it, so a match on part of
    // the text would send one request too many.
    const struct {
      int id;
      const char* authorizedUserId;
    } cases[] = {{71, "10002"}, {72, ""}, {73, "x10001"}, {74, "10001"}};
    for (const auto& c : cases) {
      auto pad = makePadInfo();
      pad->equipmentId = c.id;
      pad->padCode = "AC" + std::to_string(c.id);
      pad->supplierType = "1";
      pad->authorizedUserId = c.authorizedUserId;
      auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(c.id), pad, 1);
      ASSERT_TRUE(w);
      // Called directly, since these phones have no controller that could report a connection.
      w->onStreamConnected();
      w->DestroyWindow();
    }
    // Only the last phone is lent to the signed-in demo user.
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), path));
  });
  std::vector<std::string> bodies;
  for (const auto& r : service.Records())
    if (r.request.path == path) bodies.push_back(r.request.body);
  // All bodies sent to this path are compared, so a request for one of the first three phones
  // would show up as an extra entry.
  EXPECT_EQ(bodies, std::vector<std::string>{"{\"padCodes\":[\"AC74\"]}\n"});
  auto entered = log.named("ON_EVENT_ENTER_POD");
  // The entry event does not depend on the lending: all four phones report it, in the order they
  // were opened, so index 3 is "AC74".
  ASSERT_EQ(entered.size(), 4u);
  EXPECT_EQ(entered[3].params, (pwtest::AnalyticsLog::Params{
                                   {"padCode", "AC74"}, {"content", "baidu"}, {"status", "1"}, {"equipmentId", "74"}}));
  // There is no fixture here, so the test puts the shared settings back itself.
  AppDb::setIniPathForTesting(L"");
  pwtest::LeaveService();
}

}  // namespace
