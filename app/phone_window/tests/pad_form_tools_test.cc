// The supplier-5 window's tool box and dialogs without a display: the
// quality menu and save-traffic mode, the delay indicator, the close refusal
// of the synchronised lead, the ADB panel against the loopback service
// (its polling stepped by hand), the boxes of stream errors and their
// answers, the key-mapping editor's limits and the phone switch. Expected
// texts and values come from the window's rules, worked out beside each
// check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/thread_ids.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/tests/live_phone.h"
#include "app/phone_window/tests/pad_form_fixture.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/tests/service_env.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "app/ui/key_markers.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "testing/fake_service/fake_service.h"

namespace {

using pwtest::PadFormTest;

constexpr char kDetail[] = "/vexacloud/api/volcano/detailPod";
constexpr char kUpdate[] = "/vexacloud/api/volcano/updatePodAdb";

std::vector<ui::Window*> Boxes() { return ui::TestDriver::FindWindows(L"MsgBox"); }

std::vector<std::wstring> ToastTexts() {
  std::vector<std::wstring> out;
  for (nim_comp::Toast* t : nim_comp::Toast::GetOpenToasts()) out.push_back(t->GetContent());
  return out;
}

bool HasToast(const std::wstring& text) {
  for (const std::wstring& t : ToastTexts())
    if (t == text) return true;
  return false;
}

class PadFormToolsTest : public PadFormTest {
 protected:
  void TearDown() override {
    for (ui::Window* box : Boxes()) box->DestroyWindow();
    PadFormTest::TearDown();
  }
  ui::CheckBox* check(PadForm* w, const char* name) { return driver.FindAs<ui::CheckBox>(w, name); }
  std::string boxText(ui::Window* box, const char* name) { return driver.Text(driver.Find(box, name)); }
  // The one open message box, answered with its button ("btn_yes",
  // "btn_no", "closebtn").
  void answer(const char* button) {
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    driver.Click(driver.Find(boxes[0], button));
    driver.RunPending();
  }
  bool isOpen(int id) {
    return nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadForm", std::to_wstring(id)) != nullptr;
  }
};

TEST_F(PadFormToolsTest, QualityMenuAndSaveTrafficMode) {
  // A real controller that never connects (cvmStatus 0 starts nothing):
  // its level is what the window asked for last.
  auto pad = makePad(51, "AC51");
  pad->cvmStatus = 0;
  auto control = std::make_shared<PadControl>(pad);
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[51] = control;
  }
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    EXPECT_EQ(text(w, L"btn_quality"), L"高清");

    // "menu_flow" is level 2, labelled "普通"; the record keeps it.
    driver.Click(driver.Find(w, "btn_quality"));
    ASSERT_TRUE(driver.ChooseMenuItem("menu_flow"));
    EXPECT_EQ(control->getVideoLevel(), 2);
    EXPECT_EQ(text(w, L"btn_quality"), L"普通");
    EXPECT_EQ(pad->qualityLevel, 2);

    // Ticking asks first; the close button of the question changes nothing.
    ui::CheckBox* save = check(w, "chk_save");
    driver.Click(save);
    EXPECT_FALSE(save->IsSelected());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(boxText(Boxes()[0], "content"),
              "开启省流模式，会极大降低画质，但是无操作超时时间延长至24小时，是否要开启省流模式？");
    EXPECT_EQ(boxText(Boxes()[0], "btn_yes"), "开启");
    EXPECT_EQ(boxText(Boxes()[0], "btn_no"), "取消");
    answer("closebtn");
    EXPECT_FALSE(save->IsSelected());
    EXPECT_EQ(control->getVideoLevel(), 2);
    EXPECT_EQ(text(w, L"btn_quality"), L"普通");

    // "开启": level 3 ("流畅") for the phone, the record untouched.
    driver.Click(save);
    answer("btn_yes");
    EXPECT_TRUE(save->IsSelected());
    EXPECT_EQ(control->getVideoLevel(), 3);
    EXPECT_EQ(text(w, L"btn_quality"), L"流畅");
    EXPECT_EQ(pad->qualityLevel, 2);

    // "menu_speed" while saving keeps the tick.
    driver.Click(driver.Find(w, "btn_quality"));
    ASSERT_TRUE(driver.ChooseMenuItem("menu_speed"));
    EXPECT_TRUE(save->IsSelected());

    // Unticking asks too; "取消" keeps it ticked, "关闭" goes back to the
    // stored "quality_level" (0 here: "超清"), not the menu's last choice.
    StorageManager::getInstance().setIntegerForKey("quality_level", 0);
    driver.Click(save);
    EXPECT_TRUE(save->IsSelected());
    EXPECT_EQ(boxText(Boxes()[0], "content"), "是否关闭省流模式？");
    answer("btn_no");
    EXPECT_TRUE(save->IsSelected());
    driver.Click(save);
    answer("btn_yes");
    EXPECT_FALSE(save->IsSelected());
    EXPECT_EQ(control->getVideoLevel(), 0);
    EXPECT_EQ(text(w, L"btn_quality"), L"超清");
    w->DestroyWindow();
  });
}

TEST_F(PadFormToolsTest, AStreamWithoutDelayNoticesShowsNoDelay) {
  auto pad = makePad(53, "AC22030010053");
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    pwtest::ExpectStallShown(driver, w, [w](int ms) { w->onDelay(ms); });
    w->DestroyWindow();
  });
}

TEST_F(PadFormToolsTest, DelayColoursToolBoxPinAndPadCode) {
  auto pad = makePad(52, "AC22030010052");
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    const struct {
      int ms;
      const wchar_t* icon;
      const wchar_t* colour;
    } cases[] = {{89, L"pad2/pad_delay_green.png", L"delay_green"},
                 {90, L"pad2/pad_delay_yellow.png", L"delay_yellow"},
                 {149, L"pad2/pad_delay_yellow.png", L"delay_yellow"},
                 {150, L"pad2/pad_delay_red.png", L"delay_red"}};
    for (const auto& c : cases) {
      std::thread([w, &c] { w->onDelay(c.ms); }).join();
      driver.RunPending();
      EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetBkImage(), c.icon) << c.ms;
      EXPECT_EQ(driver.Find(w, "label_pad_delay")->GetStateTextColor(ui::kControlStateNormal), c.colour) << c.ms;
      EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_delay")), std::to_string(c.ms) + "ms");
    }
    // A live delay, then the session loses its stream (its disconnect
    // notice, on the session's thread): no delay is measured until the next
    // delay notice, whose value shows again.
    std::thread([w] { w->onDelay(12); }).join();
    std::thread([w] { w->onError(60701002, L"disconnect", nullptr); }).join();
    driver.RunPending();
    EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetBkImage(), L"pad2/pad_delay_red.png");
    EXPECT_EQ(driver.Find(w, "label_pad_delay")->GetStateTextColor(ui::kControlStateNormal), L"delay_red");
    EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_delay")), "未测得");
    std::thread([w] { w->onDelay(30); }).join();
    driver.RunPending();
    EXPECT_EQ(driver.Find(w, "image_pad_delay")->GetBkImage(), L"pad2/pad_delay_green.png");
    EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_delay")), "30ms");

    // Collapsing hides the tool box: the picture takes the 42 pixels.
    const int pictureWidth = w->getPadView()->GetPosInParent().GetWidth();
    driver.Click(driver.Find(w, "btn_pad_hide"));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "box_tool")));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "btn_pad_show")));
    EXPECT_EQ(w->getPadView()->GetPosInParent().GetWidth(), pictureWidth + 42);
    driver.Click(driver.Find(w, "btn_pad_show"));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "box_tool")));
    EXPECT_EQ(w->getPadView()->GetPosInParent().GetWidth(), pictureWidth);

    driver.Click(check(w, "chk_pad_top"));
    EXPECT_TRUE(pad->topmost);
    driver.Click(check(w, "chk_pad_top"));
    EXPECT_FALSE(pad->topmost);

    // The shown short id (last 4 characters) goes to the clipboard.
    driver.Click(driver.Find(w, "label_pad_code"));
    EXPECT_EQ(ui::GetWindowHost()->GetClipboardText(), L"0052");
    EXPECT_TRUE(HasToast(L"云机ID已复制到剪切板"));
    w->DestroyWindow();
  });
}

TEST_F(PadFormToolsTest, TheSyncLeaderMayNotCloseWhileAnotherPhoneWindowIsOpen) {
  auto lead = makePad(53, "AC53"), other = makePad(54, "AC54");
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().syncState = 1;
    UserManager::getInstance().getViewState().syncLeaderPadCode = "AC53";
  }
  driver.Run([&] {
    PadForm* w = open(lead);
    PadForm* second = open(other);
    ASSERT_TRUE(w && second);
    driver.Click(driver.Find(w, "btn_close"));
    EXPECT_TRUE(isOpen(53));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(boxText(Boxes()[0], "content"), "请先关闭同步模式下单独操作的窗口");
    EXPECT_EQ(boxText(Boxes()[0], "title"), "系统提示");
    answer("btn_yes");
    // Alone, it closes.
    driver.Click(driver.Find(second, "btn_close"));
    driver.RunPending();
    EXPECT_FALSE(isOpen(54));
    driver.Click(driver.Find(w, "btn_close"));
    driver.RunPending();
    EXPECT_FALSE(isOpen(53));
    EXPECT_TRUE(Boxes().empty());
  });
}

TEST_F(PadFormToolsTest, StreamErrorBoxesAndTheirAnswers) {
  struct Case {
    int code;
    bool byCodeAlone;       // onErrorCb, else onError with a message
    const char* content;    // empty: no box
    const char* title;
    const char* yes;
    const char* no;         // empty: hidden
    const char* button;     // the answer given
    bool closes;
    int restarts;           // stop2 and start2 of the controller
  } cases[] = {
      {60309014, false, "设备长时间未操作，已自动断开连接", "系统提示", "确定", "", "btn_yes", true, 1},
      {60309009, false, "云机多端登录，已经挤下线", "系统提示", "确定", "", "closebtn", true, 0},
      {60309013, false, "云机已被后台踢下线", "系统提示", "确定", "", "btn_yes", true, 1},
      {60701003, false, "", "", "", "", "", false, 0},
      {60102022, false, "AccessKey与userld不匹配，请及时联系客服", "系统提示", "确定", "", "btn_yes", false, 0},
      {60103002, false, "实例未分配给用户，请重新连接！", "系统提示", "重连", "取消", "btn_no", false, 0},
      {12345, false, "", "", "", "", "", false, 0},
      {196614, true, "长时间未操作云机，已自动托管到云端（云机内应用仍在运行）", "系统提示", "重连", "退出", "btn_no",
       true, 0},
      {196614, true, "长时间未操作云机，已自动托管到云端（云机内应用仍在运行）", "系统提示", "重连", "退出", "btn_yes",
       false, 0},
      {60309009, true, "该账号已被其他端口登录，导致该云机断连，请勿多端登录！（云机内应用正常运行中）", "提示", "确定", "",
       "btn_yes", true, 0},
      {12345, true, "云手机发生错误，请重新连接，错误码：12345", "提示", "确定", "", "closebtn", true, 0},
  };
  int id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.byCodeAlone ? " by code" : " with a message"));
    ++id;
    auto pad = makePad(id, "AC" + std::to_string(id));
    auto control = addController(id);
    driver.Run([&] {
      PadForm* w = open(pad);
      ASSERT_TRUE(w);
      control->clear();
      // From a session thread, as the controller reports.
      std::thread([&] {
        if (c.byCodeAlone) w->onErrorCb(c.code);
        else w->onError(c.code, L"error", control.get());
      }).join();
      driver.RunPending();
      if (!*c.content) {
        EXPECT_TRUE(Boxes().empty());
        w->DestroyWindow();
        return;
      }
      // One box (60309009 by code is not followed by a second).
      ASSERT_EQ(Boxes().size(), 1u);
      ui::Window* box = Boxes()[0];
      EXPECT_EQ(boxText(box, "content"), c.content);
      EXPECT_EQ(boxText(box, "title"), c.title);
      EXPECT_EQ(boxText(box, "btn_yes"), c.yes);
      EXPECT_EQ(driver.Visible(driver.Find(box, "btn_no")), *c.no != '\0');
      if (*c.no) {
        EXPECT_EQ(boxText(box, "btn_no"), c.no);
      }
      answer(c.button);
      EXPECT_TRUE(Boxes().empty());
      EXPECT_EQ(isOpen(id), !c.closes);
      EXPECT_EQ(control->count("stop2"), static_cast<size_t>(c.restarts));
      EXPECT_EQ(control->count("start2"), static_cast<size_t>(c.restarts));
      if (c.restarts) {
        // Stopped, then let go by the window and started for the card.
        auto names = control->names();
        auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
        EXPECT_LT(at("stop2"), at("start2"));
        EXPECT_LT(at("setPadForm"), at("start2"));
      }
      if (isOpen(id)) w->DestroyWindow();
    });
  }
}

// A window whose start fails says so on its picture at once; its box comes
// only once the start has given up for good: at once when no session could
// be made or the platform refused the phone with a code of its own, and a
// minute without a picture after a failed connection (the session's own
// reconnection, a fresh session from the platform among it, had that
// long). One box however often the failure is told: "重连" and "关闭"
// (texts), titled "系统提示"; "关闭" closes the window; a picture that comes
// while the box is up closes the box and leaves the window open. The
// window's session is kept meanwhile.
TEST_F(PadFormToolsTest, AWindowWhoseStartFailsSaysSoOnce) {
  constexpr int kLost = 60701002;    // the channel to the node failed
  constexpr int kRefused = 60101001;  // the platform's own refusal
  struct Case {
    const char* name;
    int startResult;
    bool failInsideStart;  // the session reports `code` before Start returns
    bool playFirst;        // the session played before it reports `code`
    int code;              // reported (twice) after Start; 0: none
    bool boxAtOnce;        // else only after the minute
    bool playWhileBoxUp;   // the picture comes while the box is up
    int boxCode;
  } cases[] = {
      {"Start refused", -1, false, false, 0, true, false, -1},
      {"failed inside Start", 0, true, false, kLost, false, false, kLost},
      {"failed inside Start, then played", 0, true, false, kLost, false, true, kLost},
      {"failed after Start", 0, false, false, kLost, false, false, kLost},
      {"refused by the platform", 0, false, false, kRefused, true, false, kRefused},
      {"refused, then played", 0, false, false, kRefused, true, true, kRefused},
      {"failed after it played", 0, false, true, kLost, false, false, kLost},
  };
  vxtest::FakePhoneFactory factory;
  int id = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto pad = makePad(id, "AC" + std::to_string(id));
    pad->accessKey = "ak-" + std::to_string(id);
    pad->accessSecretKey = "sk-" + std::to_string(id);
    auto control = std::make_shared<PadControl>(pad);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadControlMap()[id] = control;
    }
    factory.prepare = [&c](vxtest::FakePhone& phone) {
      phone.startResult = c.startResult;
      if (c.failInsideStart)
        phone.duringStart = [&c](vxtest::FakePhone& p) {
          p.callBackAndWait([&c](auto& n) { n.OnError(c.code, "failed"); });
        };
    };
    const size_t phonesBefore = factory.count();
    const std::string expected = "云手机发生错误，请重新连接，错误码：" + std::to_string(c.boxCode);
    driver.Run([&] {
      PadForm* w = open(pad);
      ASSERT_TRUE(w);
      ASSERT_EQ(factory.count(), phonesBefore + 1);
      auto phone = factory.last();
      if (c.playFirst) {
        ASSERT_TRUE(phone->play(720, 1280));
        driver.RunPending();
        EXPECT_EQ(w->getStatusText(), L"");
      }
      if (c.startResult == 0 && !c.failInsideStart) {
        ASSERT_TRUE(phone->callBackAndWait([&c](auto& n) { n.OnError(c.code, "failed"); }));
      }
      // Told again (the session's reconnection failing once more).
      if (c.startResult == 0) {
        ASSERT_TRUE(phone->callBackAndWait([&c](auto& n) { n.OnError(c.code, "failed"); }));
      }
      driver.RunPending();
      EXPECT_NE(w->getStatusText(), L"") << "the picture says what the window does";
      EXPECT_FALSE(w->isPicturePlaying());
      if (c.startResult == 0) {
        EXPECT_EQ(phone->count("Uninit"), 0u) << "the window's session is kept";
      }
      if (!c.boxAtOnce) {
        EXPECT_TRUE(Boxes().empty());
        driver.AdvanceTime(PadForm::kGiveUpMs - 1000);
        EXPECT_TRUE(Boxes().empty()) << "not before the minute";
        driver.AdvanceTime(1000);
      }
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(boxText(Boxes()[0], "content"), expected);
      EXPECT_EQ(boxText(Boxes()[0], "title"), "系统提示");
      EXPECT_EQ(boxText(Boxes()[0], "btn_yes"), "重连");
      EXPECT_EQ(boxText(Boxes()[0], "btn_no"), "关闭");
      driver.AdvanceTime(2 * PadForm::kGiveUpMs);
      EXPECT_EQ(Boxes().size(), 1u) << "one box";
      if (c.playWhileBoxUp) {
        ASSERT_TRUE(phone->play(720, 1280));
        driver.RunPending();
        EXPECT_TRUE(Boxes().empty()) << "the box closes by itself";
        EXPECT_TRUE(isOpen(id));
        EXPECT_EQ(w->getStatusText(), L"");
        EXPECT_TRUE(w->isPicturePlaying());
        driver.AdvanceTime(2 * PadForm::kGiveUpMs);
        EXPECT_TRUE(Boxes().empty());
        w->DestroyWindow();
        return;
      }
      answer("btn_no");
      EXPECT_TRUE(Boxes().empty());
      EXPECT_FALSE(isOpen(id));
    });
    control->stop2();
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap().erase(id);
  }
}

// "重连" of a start that gave up starts the window's session again from
// the platform: the old session ends, the new one drops the session row
// the platform's last answer left before it starts, and once it plays the
// window shows the picture without a box. The box gives way to the main
// window's network box: an outage closes it, and while the network error
// is latched no box comes, however long the picture stays away; once the
// user closed that box and the platform answers, it comes again.
TEST_F(PadFormToolsTest, AStartThatGaveUpReconnectsFromThePlatform) {
  constexpr int kRefused = 60101001;
  constexpr int kUnreachable = 60702001;
  vxtest::FakePhoneFactory factory;
  const int id = 96;
  auto pad = makePad(id, "AC96");
  pad->accessKey = "ak-96";
  pad->accessSecretKey = "sk-96";
  auto control = std::make_shared<PadControl>(pad);
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[id] = control;
  }
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    ASSERT_EQ(factory.count(), 1u);
    auto first = factory.last();
    EXPECT_EQ(first->count("ClearSessionCache"), 0u);
    ASSERT_TRUE(first->callBackAndWait([](auto& n) { n.OnError(kRefused, "refused"); }));
    driver.RunPending();
    ASSERT_EQ(Boxes().size(), 1u);
    answer("btn_yes");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(isOpen(id));
    EXPECT_EQ(first->count("Uninit"), 1u);
    ASSERT_EQ(factory.count(), 2u);
    auto second = factory.last();
    ASSERT_EQ(second->count("ClearSessionCache"), 1u);
    ASSERT_EQ(second->count("Start"), 1u);
    {
      const auto names = second->names();
      const auto cleared = std::find(names.begin(), names.end(), "ClearSessionCache");
      EXPECT_LT(cleared, std::find(names.begin(), names.end(), "Start")) << "the row dropped before the start";
    }
    EXPECT_NE(w->getStatusText(), L"");
    ASSERT_TRUE(second->play(720, 1280));
    driver.RunPending();
    EXPECT_EQ(w->getStatusText(), L"");
    driver.AdvanceTime(2 * PadForm::kGiveUpMs);
    EXPECT_TRUE(Boxes().empty());

    // Its node goes and a minute passes without a picture: the box is up;
    // then an outage begins.
    ASSERT_TRUE(second->callBackAndWait([](auto& n) { n.OnError(60701002, "disconnected"); }));
    driver.RunPending();
    EXPECT_TRUE(Boxes().empty());
    driver.AdvanceTime(PadForm::kGiveUpMs);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(boxText(Boxes()[0], "content"), "云手机发生错误，请重新连接，错误码：60701002");
    ASSERT_TRUE(UserManager::getInstance().tryMarkNetworkError());
    EventBus<std::wstring>::getInstance().postEvent(EVENT_NETWORK_ERROR, L"网络好像出问题了，请重试");
    driver.RunPending();
    EXPECT_TRUE(Boxes().empty()) << "the window's box gives way";
    EXPECT_TRUE(isOpen(id));
    ASSERT_TRUE(second->callBackAndWait([](auto& n) { n.OnError(kUnreachable, "platform unreachable"); }));
    ASSERT_TRUE(second->callBackAndWait([](auto& n) { n.OnError(kRefused, "refused"); }));
    driver.RunPending();
    driver.AdvanceTime(3 * PadForm::kGiveUpMs);
    EXPECT_TRUE(Boxes().empty()) << "none while the network error is latched";
    EXPECT_NE(w->getStatusText(), L"");
    // The user closed the network box; the platform answers (it refused
    // the phone last) and the picture stayed away: the box comes again.
    UserManager::getInstance().resetNetworkError(false);
    driver.AdvanceTime(PadForm::kGiveUpRecheckMs);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(boxText(Boxes()[0], "content"), "云手机发生错误，请重新连接，错误码：60101001");
    answer("btn_no");
    EXPECT_FALSE(isOpen(id));
  });
  control->stop2();
  UserManager::getInstance().resetNetworkError(false);
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().erase(id);
}

// A start still under way shows no box, however long it takes: refused
// keys at the window's start (credential recovery fetches new keys and
// rebuilds the session), and a fresh session whose first connect fails and
// whose own reconnection then plays. The picture says what goes on until
// the session plays.
TEST_F(PadFormToolsTest, AStartStillUnderWayShowsItsStatusAndNoBox) {
  vxtest::FakePhoneFactory factory;
  const int id = 97;
  auto pad = makePad(id, "AC97");
  pad->accessKey = "ak-97";
  pad->accessSecretKey = "sk-97";
  auto control = std::make_shared<PadControl>(pad);
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[id] = control;
  }
  factory.prepare = [](vxtest::FakePhone& phone) {
    phone.duringStart = [](vxtest::FakePhone& p) {
      p.callBackAndWait([](auto& n) { n.OnError(60701002, "connect failed"); });
    };
  };
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    auto phone = factory.last();
    ASSERT_TRUE(phone);
    driver.RunPending();
    const std::wstring connecting = w->getStatusText();
    EXPECT_NE(connecting, L"");
    // Before any picture the box under the (still hidden) view shows it.
    ui::Control* status = driver.Find(w, "label_pad_status");
    EXPECT_TRUE(driver.Visible(status));
    EXPECT_EQ(utf8ToWide(driver.Text(status)), connecting);
    // Its own reconnection goes on for 50 s, told every 3 s.
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(60701003, "reconnecting"); }));
      driver.AdvanceTime(3000);
      EXPECT_TRUE(Boxes().empty());
    }
    EXPECT_NE(w->getStatusText(), L"");
    ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(0, "success"); }));
    driver.RunPending();
    EXPECT_EQ(w->getStatusText(), L"");
    EXPECT_FALSE(driver.Visible(status));
    EXPECT_TRUE(control->isRunning());
    driver.AdvanceTime(2 * PadForm::kGiveUpMs);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(phone->count("Uninit"), 0u);
    w->DestroyWindow();
  });
  control->stop2();
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().erase(id);
}

// A start in an outage fails at the platform (no answer) and nothing of
// the session tries again: the window does, at a short and bounded wait,
// so that it plays soon once the outage is over, without a box.
TEST_F(PadFormToolsTest, AStartThePlatformDidNotAnswerIsTriedAgainUntilItPlays) {
  vxtest::FakePhoneFactory factory;
  const int id = 98;
  auto pad = makePad(id, "AC98");
  pad->accessKey = "ak-98";
  pad->accessSecretKey = "sk-98";
  auto control = std::make_shared<PadControl>(pad);
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[id] = control;
  }
  // The first two starts get no answer from the platform.
  std::atomic<int> unanswered{2};
  factory.prepare = [&unanswered](vxtest::FakePhone& phone) {
    if (unanswered.fetch_sub(1) <= 0) return;
    phone.duringStart = [](vxtest::FakePhone& p) {
      p.callBackAndWait([](auto& n) { n.OnError(60702001, "Http Req for phone-connect failed"); });
    };
  };
  // The session's own thread is the driver's here.
  PadControl::setPoster([](int, int64_t delayMs, std::function<void()> task) {
    return nbase::ThreadManager::PostDelayedTask(kThreadUI, std::move(task), delayMs);
  });
  auto starts = [&] {
    driver.RunPending();
    return factory.count();
  };
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    driver.RunPending();
    ASSERT_EQ(factory.count(), 1u);
    EXPECT_NE(w->getStatusText(), L"");
    driver.AdvanceTime(PadForm::kStartRetryFirstMs - 1);
    EXPECT_EQ(starts(), 1u);
    driver.AdvanceTime(1);
    ASSERT_EQ(starts(), 2u);
    // No answer again: the wait has doubled.
    driver.AdvanceTime(2 * PadForm::kStartRetryFirstMs - 1);
    EXPECT_EQ(starts(), 2u);
    driver.AdvanceTime(1);
    ASSERT_EQ(starts(), 3u);
    EXPECT_TRUE(Boxes().empty());
    ASSERT_TRUE(factory.last()->play(720, 1280));
    driver.RunPending();
    EXPECT_EQ(w->getStatusText(), L"");
    // Playing: nothing starts again, and no box comes.
    driver.AdvanceTime(3 * PadForm::kStartRetryMostMs);
    EXPECT_EQ(starts(), 3u);
    EXPECT_TRUE(Boxes().empty());
    w->DestroyWindow();
  });
  control->stop2();
  PadControl::setPoster(nullptr);
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().erase(id);
}

TEST_F(PadFormToolsTest, KeyEditorRefusesASecondJoystickAndAFifthKey) {
  auto pad = makePad(71, "AC71");
  auto control = addController(71);
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    const ui::UiRect picture = driver.Find(w, "video_view")->GetPos();
    w->OnClick(L"keyboard");
    driver.RunPending();
    // The editor's panel takes all the room the window grows by: the
    // picture keeps its size and so its proportions.
    const ui::UiRect editing = driver.Find(w, "video_view")->GetPos();
    EXPECT_EQ(editing.GetWidth(), picture.GetWidth());
    EXPECT_EQ(editing.GetHeight(), picture.GetHeight());
    auto* overlay = driver.FindAs<ui::MyBox>(w, "box_mask");
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(driver.Visible(overlay));
    EXPECT_TRUE(driver.Visible(driver.Find(w, "tabbox_extra")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "box_tool")));
    // The picture goes to the box under the overlay.
    EXPECT_EQ(control->sink(), static_cast<VideoRenderSink*>(driver.FindAs<ui::VideoBoxNew>(w, "video_view")));

    driver.Click(driver.Find(w, "btn_add_joystick"));
    EXPECT_EQ(overlay->countKeys(1), 1);
    EXPECT_FALSE(HasToast(L"只能添加1个方向摇杆"));
    driver.Click(driver.Find(w, "btn_add_joystick"));
    EXPECT_EQ(overlay->countKeys(1), 1);
    EXPECT_TRUE(HasToast(L"只能添加1个方向摇杆"));
    EXPECT_TRUE(driver.Visible(overlay));

    for (int i = 0; i < 4; ++i) driver.Click(driver.Find(w, "btn_add_onekey"));
    EXPECT_EQ(overlay->countKeys(2), 4);
    EXPECT_FALSE(HasToast(L"最多只能添加4个按键"));
    driver.Click(driver.Find(w, "btn_add_onekey"));
    EXPECT_EQ(overlay->countKeys(2), 4);
    EXPECT_TRUE(HasToast(L"最多只能添加4个按键"));

    // Leaving without saving (the second panel's close): the picture is back
    // on the renderer, the tool box shown.
    driver.Click(driver.Find(w, "btn_hide2"));
    EXPECT_EQ(control->sink(), w->getDisplay());
    EXPECT_TRUE(driver.Visible(driver.Find(w, "box_tool")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "tabbox_extra")));
    w->DestroyWindow();
  });
}

TEST_F(PadFormToolsTest, SwitchingAtTheEndsAndUnderSynchronisedControl) {
  const int64_t later = currentTimeStamp() + 24LL * 3600 * 1000;
  std::vector<std::shared_ptr<PadInfo>> pads;
  for (int id : {81, 82, 83}) {
    auto pad = makePad(id, "AC" + std::to_string(id));
    pad->signExpirationTimeTamp = later;
    addController(id);
    pads.push_back(pad);
  }
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getTargetPadList() = {81, 82, 83};
  }
  std::mutex mutex;
  std::vector<std::pair<int, std::wstring>> notices;
  const int sub = EventBus<int, std::wstring, int>::getInstance().addEvent(
      EVENT_UPLOAD_UPDATE, [&](int id, const std::wstring& text, int) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.emplace_back(id, text);
      });
  driver.Run([&] {
    // The last phone has no next one, the first no previous one.
    PadForm* last = open(pads[2]);
    ASSERT_TRUE(last);
    last->OnClick(L"below");
    driver.RunPending();
    EXPECT_TRUE(isOpen(83));
    EXPECT_TRUE(HasToast(L"已是最后一台"));
    last->DestroyWindow();
    PadForm* first = open(pads[0]);
    first->OnClick(L"upper");
    driver.RunPending();
    EXPECT_TRUE(HasToast(L"已是第一台"));

    // The lead of synchronised control with a second window open: refused,
    // and phone 2's record is as it was.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
      UserManager::getInstance().getViewState().syncLeaderPadCode = "AC81";
    }
    PadForm* third = open(pads[2]);
    ASSERT_TRUE(third);
    first->OnClick(L"below");
    driver.RunPending();
    EXPECT_TRUE(isOpen(81));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(boxText(Boxes()[0], "content"), "请先关闭同步模式下单独操作的窗口");
    answer("btn_yes");
    EXPECT_FALSE(pads[1]->openedBySwitch);
    EXPECT_TRUE(pads[1]->switchFromPadCode.empty());
    EXPECT_FALSE(pads[1]->switchPositionValid);
    EXPECT_FALSE(isOpen(82));
    third->DestroyWindow();

    // Alone it switches: phone 2's window opens, phone 1's closes.
    first->OnClick(L"below");
    driver.RunPending();
    EXPECT_FALSE(isOpen(81));
    EXPECT_TRUE(isOpen(82));
    EXPECT_EQ(pads[1]->switchFromPadCode, "AC81");
    if (PadForm* second = dynamic_cast<PadForm*>(
            nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadForm", L"82")))
      second->DestroyWindow();
  });
  EventBus<int, std::wstring, int>::getInstance().removeEvent(EVENT_UPLOAD_UPDATE, sub);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(notices, (std::vector<std::pair<int, std::wstring>>{{83, L"已是最后一台"}, {81, L"已是第一台"}}));
}

TEST_F(PadFormToolsTest, SwitchingToAPhoneWhoseWindowIsOpenLeavesItsRecordAlone) {
  const int64_t later = currentTimeStamp() + 24LL * 3600 * 1000;
  std::vector<std::shared_ptr<PadInfo>> pads;
  for (int id : {84, 85}) {
    auto pad = makePad(id, "AC" + std::to_string(id));
    pad->signExpirationTimeTamp = later;
    addController(id);
    pads.push_back(pad);
  }
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getTargetPadList() = {84, 85};
    pads[0]->topmost = true;
    pads[0]->qualityLevel = 4;
  }
  driver.Run([&] {
    PadForm* second = open(pads[1]);
    ASSERT_TRUE(second);
    PadForm* first = open(pads[0]);
    ASSERT_TRUE(first);
    first->OnClick(L"below");
    driver.RunPending();
    EXPECT_FALSE(isOpen(84));
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadForm", L"85"), second);
    // Nothing of phone 1's window reached phone 2's record.
    EXPECT_FALSE(pads[1]->openedBySwitch);
    EXPECT_TRUE(pads[1]->switchFromPadCode.empty());
    EXPECT_FALSE(pads[1]->switchPositionValid);
    EXPECT_FALSE(pads[1]->topmost);
    EXPECT_EQ(pads[1]->qualityLevel, 1);
    second->DestroyWindow();
  });
}

// ------------------------------------------------------------------ ADB

// The polling as a clock the test moves: the task runs every delay, at
// most `times` times, when the test advances past it.
class SteppedPoller {
 public:
  SteppedPoller() {
    PadForm::setAdbPollerForTesting([this](const nbase::WeakCallback<nbase::StdClosure>& task, int64_t delayMs,
                                           int times) {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = task;
      delayMs_ = delayMs;
      left_ = times;
      sinceLast_ = 0;
      ++started_;
    });
  }
  ~SteppedPoller() { PadForm::setAdbPollerForTesting(nullptr); }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  // Moves the clock on by ms; true when the task ran (whether or not it
  // still did anything).
  bool advance(int64_t ms) {
    nbase::WeakCallback<nbase::StdClosure> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sinceLast_ += ms;
      if (left_ == 0 || sinceLast_ < delayMs_) return false;
      sinceLast_ = 0;
      --left_;
      task = task_;
    }
    task();
    return true;
  }

 private:
  std::mutex mutex_;
  nbase::WeakCallback<nbase::StdClosure> task_;
  int64_t delayMs_ = 0;
  int left_ = 0;
  int64_t sinceLast_ = 0;
  int started_ = 0;
};

Json::Value AdbData(int status, const std::string& address, int64_t expire) {
  Json::Value data(Json::objectValue);
  data["adbStatus"] = status;
  data["adb"] = address;
  data["adbExpireTime"] = static_cast<Json::Int64>(expire);
  return data;
}

class PadFormServiceTest : public PadFormToolsTest {
 protected:
  void SetUp() override {
    PadFormToolsTest::SetUp();
    ASSERT_TRUE(service.Start());
    pwtest::UseService(service);
  }
  void TearDown() override {
    pwtest::LeaveService();
    PadFormToolsTest::TearDown();
  }
  size_t requests(const char* path) {
    size_t n = 0;
    for (const auto& r : service.Requests())
      if (r.path == path) ++n;
    return n;
  }
  // Runs the UI loop until pred holds (at most 10 s).
  bool until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      driver.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  pwtest::StreamEventLog analytics;
  vxtest::FakeService service;
  SteppedPoller poller;
};

TEST_F(PadFormServiceTest, PollingEndsAfterTwentyRequestsWhileThePodStaysOff) {
  service.SetReply(kDetail, vxtest::FakeService::Ok(AdbData(0, "", 0)));
  auto pad = makePad(91, "AC91");
  pwtest::RunWithWorkers(driver, [&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    // The tool opens the panel and fills it once.
    w->OnClick(L"adb");
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kDetail));
    ASSERT_TRUE(until([&] { return driver.Visible(driver.Find(w, "label_adb_address")); }));
    service.ClearRequests();
    ui::CheckBox* adb = check(w, "chk_open_adb");
    adb->Selected(true, true);
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kUpdate));
    ASSERT_TRUE(until([&] { return poller.started() == 1; }));
    for (const auto& r : service.Requests()) {
      if (r.path != kUpdate) continue;
      EXPECT_NE(r.body.find("\"enable\":true"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\"podId\":\"AC91\""), std::string::npos) << r.body;
    }
    // 25 seconds: a request a second, 20 of them.
    size_t sent = 0;
    for (int second = 1; second <= 25; ++second) {
      if (!poller.advance(1000)) continue;
      ++sent;
      ASSERT_TRUE(service.WaitForRequests(sent, std::chrono::seconds(10), kDetail)) << second;
    }
    EXPECT_EQ(sent, 20u);
    EXPECT_EQ(requests(kDetail), 20u);
    // Every reply was read, and none refilled the panel (a refill would
    // untick the box for status 0).
    EXPECT_TRUE(until([&] { return w->getAdbState().status == 0; }));
    driver.RunPending();
    EXPECT_TRUE(adb->IsSelected());
    EXPECT_EQ(driver.Text(driver.Find(w, "label_adb_address")), "未开启");
    w->DestroyWindow();
  });
}

// Detail polls that keep failing: the polling backs off (the first failure
// is asked again on the next turn, then after 2, 4 and 8 s), and the
// failures share one box.
TEST_F(PadFormServiceTest, FailingPollsBackOffAndShowOneBox) {
  service.SetReply(kDetail, vxtest::FakeService::Ok(AdbData(0, "", 0)));
  auto pad = makePad(92, "AC92");
  pwtest::RunWithWorkers(driver, [&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    w->OnClick(L"adb");
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kDetail));
    ASSERT_TRUE(until([&] { return driver.Visible(driver.Find(w, "label_adb_address")); }));
    service.SetReply(kDetail, vxtest::FakeService::Reply(500, "详情查询失败"));
    check(w, "chk_open_adb")->Selected(true, true);
    ASSERT_TRUE(until([&] { return poller.started() == 1; }));
    std::vector<int> askedAt;
    for (int second = 1; second <= 20; ++second) {
      const uint64_t before = w->adbDetailRequests();
      poller.advance(1000);
      if (w->adbDetailRequests() == before) continue;
      askedAt.push_back(second);
      // The failure has been counted before the clock moves on.
      ASSERT_TRUE(until([&] { return w->adbFailedPolls() == static_cast<int>(askedAt.size()); })) << second;
    }
    EXPECT_EQ(askedAt, (std::vector<int>{1, 2, 4, 8, 16}));
    driver.RunPending();
    auto boxes = driver.FindWindows(L"MsgBox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(driver.Text(driver.Find(boxes[0], "content")), "详情查询失败");
    for (auto* box : boxes) box->DestroyWindow();
    w->DestroyWindow();
    driver.RunPending();
  });
}

TEST_F(PadFormServiceTest, TheFirstFillArrivingAfterTheTickLeavesTheBoxTicked) {
  // The panel's fill was answered (status 0) but not yet shown when the
  // user ticks the box: showing it then must not take the tick back while
  // the switch-on is under way.
  service.SetReply(kDetail, vxtest::FakeService::Ok(AdbData(0, "", 77)));
  auto pad = makePad(94, "AC94");
  pwtest::RunWithWorkers(driver, [&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    w->OnClick(L"adb");
    // Wait for the reply to be read without running the window's queue, so
    // its showing is still pending.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w->getAdbState().expireTime != 77 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(w->getAdbState().expireTime, 77);
    ui::CheckBox* adb = check(w, "chk_open_adb");
    adb->Selected(true, true);
    driver.RunPending();
    EXPECT_TRUE(adb->IsSelected());
    EXPECT_EQ(driver.Text(driver.Find(w, "label_adb_address")), "未开启");
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kUpdate));
    ASSERT_TRUE(until([&] { return poller.started() == 1; }));
    EXPECT_TRUE(adb->IsSelected());
    w->DestroyWindow();
  });
}

TEST_F(PadFormServiceTest, AReplyOlderThanTheShownOneIsDropped) {
  // Two polls in flight: the first is answered last, with the state the
  // second one already replaced.
  auto pad = makePad(95, "AC95");
  service.SetReply(kDetail, vxtest::FakeService::Ok(AdbData(0, "", 0)));
  pwtest::RunWithWorkers(driver, [&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    w->OnClick(L"adb");
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kDetail));
    ASSERT_TRUE(until([&] { return driver.Text(driver.Find(w, "label_adb_address")) == "未开启"; }));
    service.ClearRequests();
    service.Script(kDetail, {vxtest::FakeService::Ok(AdbData(1, "", 0)).Stall(),
                             vxtest::FakeService::Ok(AdbData(1, "10.9.8.7:5555", 0))});
    check(w, "chk_open_adb")->Selected(true, true);
    ASSERT_TRUE(until([&] { return poller.started() == 1; }));
    ASSERT_TRUE(poller.advance(1000));
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kDetail));
    ASSERT_TRUE(poller.advance(1000));
    ASSERT_TRUE(until([&] { return driver.Text(driver.Find(w, "label_adb_address")) == "10.9.8.7:5555"; }));
    service.ReleaseStalled();
    // A request's reply is read on the HTTP thread that sent it, before that
    // thread takes its next task: once a marker has run on every one of
    // them, the stalled reply has been read.
    std::atomic<int> markers{0};
    const int threads[] = {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6};
    for (int thread : threads) nbase::ThreadManager::PostTask(thread, [&markers] { ++markers; });
    ASSERT_TRUE(until([&] { return markers.load() == int(std::size(threads)); }));
    EXPECT_EQ(w->getAdbState().address, "10.9.8.7:5555");
    driver.Click(driver.Find(w, "btn_copy_address"));
    EXPECT_EQ(ui::GetWindowHost()->GetClipboardText(), L"adb connect 10.9.8.7:5555");
    EXPECT_EQ(driver.Text(driver.Find(w, "label_adb_address")), "10.9.8.7:5555");
    EXPECT_TRUE(check(w, "chk_open_adb")->IsSelected());
    w->DestroyWindow();
  });
}

TEST_F(PadFormServiceTest, AnAddressStopsThePollingAndFillsThePanel) {
  const int64_t expire = 1893456000;  // 2030-01-01 00:00:00 UTC
  auto pad = makePad(92, "AC92");
  // The panel's first fill, before any switching: status 2 shows its
  // address without ticking the box.
  service.SetReply(kDetail, vxtest::FakeService::Ok(AdbData(2, "first", 0)));
  pwtest::RunWithWorkers(driver, [&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    w->OnClick(L"adb");
    EXPECT_TRUE(driver.Visible(driver.Find(w, "chk_open_adb")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "box_tool")));
    ASSERT_TRUE(until([&] { return driver.Text(driver.Find(w, "label_adb_address")) == "first"; }));
    EXPECT_FALSE(check(w, "chk_open_adb")->IsSelected());
    service.ClearRequests();
    service.SetReply(kDetail, vxtest::FakeService::Ok(AdbData(0, "", 0)));
    std::thread([w] { w->reqAdbDetail(); }).join();
    ASSERT_TRUE(until([&] { return driver.Text(driver.Find(w, "label_adb_address")) == "未开启"; }));
    service.ClearRequests();
    service.Script(kDetail, {vxtest::FakeService::Ok(AdbData(0, "", 0)), vxtest::FakeService::Ok(AdbData(1, "", 0)),
                             vxtest::FakeService::Ok(AdbData(1, "10.1.2.3:5555", expire))});
    // While off, the address line says so.
    driver.Click(driver.Find(w, "btn_copy_address"));
    EXPECT_EQ(ui::GetWindowHost()->GetClipboardText(), L"adb connect 未开启");
    EXPECT_TRUE(HasToast(L"文本已复制到剪切板"));

    check(w, "chk_open_adb")->Selected(true, true);
    ASSERT_TRUE(until([&] { return poller.started() == 1; }));
    // The third reply (status 1 with an address) ends the polling.
    for (size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(poller.advance(1000));
      ASSERT_TRUE(service.WaitForRequests(n, std::chrono::seconds(10), kDetail));
    }
    ASSERT_TRUE(until([&] { return driver.Text(driver.Find(w, "label_adb_address")) == "10.1.2.3:5555"; }))
        << driver.Text(driver.Find(w, "label_adb_address")) << " status " << w->getAdbState().status << " "
        << w->getAdbState().address;
    EXPECT_EQ(driver.Find(w, "label_adb_expire")->GetText(), formatDateTime(expire));
    EXPECT_TRUE(check(w, "chk_open_adb")->IsSelected());
    for (int second = 0; second < 5; ++second) poller.advance(1000);
    driver.RunPending();
    EXPECT_EQ(requests(kDetail), 3u);

    driver.Click(driver.Find(w, "btn_copy_address"));
    EXPECT_EQ(ui::GetWindowHost()->GetClipboardText(), L"adb connect 10.1.2.3:5555");

    // Switched off: one detail request, which refills the panel.
    service.ClearReply(kDetail);
    check(w, "chk_open_adb")->Selected(false, true);
    ASSERT_TRUE(service.WaitForRequests(2, std::chrono::seconds(10), kUpdate));
    ASSERT_TRUE(until([&] { return driver.Text(driver.Find(w, "label_adb_address")) == "未开启"; }));
    EXPECT_EQ(requests(kDetail), 4u);
    EXPECT_EQ(driver.Text(driver.Find(w, "label_adb_expire")), "未开启");
    EXPECT_FALSE(check(w, "chk_open_adb")->IsSelected());
    EXPECT_EQ(poller.started(), 1);

    // A failed request shows the service's message.
    service.SetReply(kUpdate, vxtest::FakeService::Reply(500, "ADB 暂不可用"));
    check(w, "chk_open_adb")->Selected(true, true);
    ASSERT_TRUE(until([&] { return Boxes().size() == 1; }));
    EXPECT_EQ(boxText(Boxes()[0], "content"), "ADB 暂不可用");
    answer("btn_yes");
    w->DestroyWindow();
  });
}

TEST_F(PadFormToolsTest, TheKeyLineNamesTheConfiguredKeyFile) {
  auto pad = makePad(93, "AC93");
  const struct {
    const char* path;
    const char* line;
  } cases[] = {{"/home/user/.android/adbkey", "export ADB_VENDOR_KEYS=/home/user/.android/adbkey"},
               {"/home/a user/adbkey", "export ADB_VENDOR_KEYS='/home/a user/adbkey'"},
               {"/srv/it's mine/adbkey", "export ADB_VENDOR_KEYS='/srv/it'\\''s mine/adbkey'"}};
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    w->OnClick(L"adb");
    for (const auto& c : cases) {
      StorageManager::getInstance().setStringForKey("adb_key_path", c.path);
      driver.Click(driver.Find(w, "btn_copy_key"));
      EXPECT_EQ(wideToUtf8(ui::GetWindowHost()->GetClipboardText()), c.line);
    }
    w->DestroyWindow();
  });
}

}  // namespace
