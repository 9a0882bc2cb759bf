// Windows, events, the registry, menus, toast and file dialog, driven
// headless through ui::TestDriver.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;

std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

// What happened, in order, across windows (some are gone when it is read).
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

class EventsForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"events_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"EventsForm"; }
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_KEYUP) keys.push_back({msg, wParam});
    return ui::WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  void InitWindow() override { Log().push_back("InitWindow:" + std::to_string(GetRoot() != nullptr)); }
  LRESULT OnClose(UINT msg, WPARAM w, LPARAM l, BOOL& handled) override {
    Log().push_back("OnClose");
    return ui::WindowImplBase::OnClose(msg, w, l, handled);
  }
  void OnFinalMessage(HWND hwnd) override {
    Log().push_back("OnFinalMessage");
    ui::WindowImplBase::OnFinalMessage(hwnd);
  }
  std::vector<std::pair<UINT, WPARAM>> keys;
};

class KitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().clear();
    ASSERT_TRUE(driver.Startup(SkinRoot()));
  }
  EventsForm* OpenEvents() {
    auto* form = new EventsForm();
    EXPECT_NE(form->Create(nullptr, L"EventsForm", WS_CAPTION | WS_SYSMENU, 0), nullptr);
    form->ShowWindow(true, true);
    return form;
  }
  ui::TestDriver driver;
};

ui::EventCallback Record(const std::string& what, bool go_on = true) {
  return [what, go_on](ui::EventArgs*) {
    Log().push_back(what);
    return go_on;
  };
}

TEST_F(KitWindowTest, ClickSelectAndBubbledEventsArriveInOrder) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    auto* chk = driver.FindAs<ui::CheckBox>(form, "chk");
    ASSERT_NE(chk, nullptr);
    chk->AttachButtonDown(Record("down"));
    chk->AttachButtonUp(Record("up"));
    chk->AttachSelect(Record("select"));
    chk->AttachUnSelect(Record("unselect"));
    chk->AttachClick(Record("click"));
    form->GetRoot()->AttachBubbledEvent(ui::kEventClick, [](ui::EventArgs* args) {
      Log().push_back("bubbled click from " + args->pSender->GetUTF8Name());
      return true;
    });
    driver.Click(chk);
    EXPECT_TRUE(chk->IsSelected());
    driver.Click(chk);
    EXPECT_FALSE(chk->IsSelected());
    EXPECT_EQ(Log(), (std::vector<std::string>{"InitWindow:1", "down", "up", "select", "click",
                                               "bubbled click from chk", "down", "up", "unselect", "click",
                                               "bubbled click from chk"}));
    // A label inside a button box hands the click to the box.
    Log().clear();
    driver.Click(driver.Find(form, "btnbox_label"));
    EXPECT_EQ(Log(), (std::vector<std::string>{"bubbled click from btnbox"}));
    // A handler that says stop ends the event: no bubbling, no click.
    Log().clear();
    auto* a = driver.Find(form, "btn_a");
    a->AttachButtonUp(Record("a up stops", false));
    a->AttachClick(Record("a click"));
    driver.Click(a);
    EXPECT_EQ(Log(), (std::vector<std::string>{"a up stops"}));
    // Options of a group exclude each other; a disabled button never clicks.
    auto* opt1 = driver.FindAs<ui::Option>(form, "opt_1");
    auto* opt2 = driver.FindAs<ui::Option>(form, "opt_2");
    EXPECT_TRUE(opt1->IsSelected());
    opt1->AttachUnSelect(Record("opt_1 unselect"));
    Log().clear();
    driver.Click(opt2);
    EXPECT_TRUE(opt2->IsSelected());
    EXPECT_FALSE(opt1->IsSelected());
    EXPECT_EQ(Log(), (std::vector<std::string>{"opt_1 unselect", "bubbled click from opt_2"}));
    Log().clear();
    auto* off = driver.Find(form, "btn_off");
    off->AttachClick(Record("off click"));
    driver.Click(off);
    EXPECT_TRUE(Log().empty());
    // Setting a check box by code raises nothing unless asked to.
    chk->Selected(true, false);
    EXPECT_TRUE(Log().empty());
    chk->Selected(false, true);
    EXPECT_EQ(Log(), (std::vector<std::string>{"unselect"}));
  });
}

TEST_F(KitWindowTest, DriverReportsAMissingControlByWindowAndName) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    ui::Control* found = form->GetRoot();  // any non-null value
    EXPECT_NONFATAL_FAILURE(found = driver.Find(form, "btn_missing"),
                            "window 'EventsForm' has no control named 'btn_missing'");
    EXPECT_EQ(found, nullptr);
  });
}

TEST_F(KitWindowTest, MouseCaptureSendsTheReleaseToThePressedControl) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    ui::Control* a = driver.Find(form, "btn_a");
    ui::Control* b = driver.Find(form, "btn_b");
    a->AttachButtonDown(Record("a down"));
    a->AttachMouseMove(Record("a move"));
    a->AttachButtonUp([](ui::EventArgs* args) {
      Log().push_back("a up at " + std::to_string(args->ptMouse.x));
      return true;
    });
    a->AttachClick(Record("a click"));
    b->AttachMouseEnter(Record("b enter"));
    b->AttachButtonUp(Record("b up"));
    b->AttachClick(Record("b click"));
    ui::UiPoint pa = ui::TestDriver::CenterOf(a);
    ui::UiPoint pb = ui::TestDriver::CenterOf(b);
    driver.MouseDown(form, pa);
    driver.MouseMove(form, pb);
    driver.MouseUp(form, pb);
    EXPECT_EQ(Log(), (std::vector<std::string>{"InitWindow:1", "a down", "a move", "a up at " + std::to_string(pb.x)}));
    // With the button up, moving over b is hover again.
    Log().clear();
    driver.MouseMove(form, ui::UiPoint{pb.x + 1, pb.y});
    EXPECT_EQ(Log(), (std::vector<std::string>{"b enter"}));
  });
}

TEST_F(KitWindowTest, TypingTextChangesLimitsReturnAndTab) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    auto* e1 = driver.FindAs<ui::RichEdit>(form, "edit_1");
    auto* e2 = driver.FindAs<ui::RichEdit>(form, "edit_2");
    int changes = 0;
    e1->AttachTextChange([&](ui::EventArgs*) { ++changes; return true; });
    e1->AttachReturn(Record("return"));
    e1->AttachTab(Record("tab"));
    e2->AttachSetFocus(Record("e2 focus"));
    driver.Type(e1, L"中ab1234");
    EXPECT_EQ(e1->GetText(), L"中ab12");  // limit 5
    EXPECT_EQ(changes, 5);
    EXPECT_TRUE(e1->IsFocused());
    driver.PressKey(form, VK_BACK, 8);
    EXPECT_EQ(e1->GetUTF8Text(), "中ab1");
    driver.PressKey(form, VK_RETURN, L'\r');
    driver.PressKey(form, VK_TAB, L'\t');
    EXPECT_TRUE(e2->IsFocused());
    EXPECT_EQ(Log(), (std::vector<std::string>{"InitWindow:1", "return", "tab", "e2 focus"}));
    // A press elsewhere takes the focus from the edit.
    Log().clear();
    e2->AttachKillFocus(Record("e2 kill focus"));
    driver.Click(driver.Find(form, "btn_a"));
    EXPECT_FALSE(e2->IsFocused());
    EXPECT_EQ(Log(), (std::vector<std::string>{"e2 kill focus"}));
    // Password mode shows stars and keeps the text.
    driver.Type(e2, "pw");
    EXPECT_EQ(e2->GetText(), L"pw");
    EXPECT_EQ(e2->GetShownText(), L"**");
    // Text set by code: line breaks become "\r"; a clear deletes the selection only.
    e1->SetLimitText(0);
    e1->SetText(L"a\r\nb\nc");
    EXPECT_EQ(e1->GetText(), L"a\rb\rc");
    e1->SetSel(1, 3);
    e1->Clear();
    EXPECT_EQ(e1->GetText(), L"a\rc");
    // A limit lowered under the text keeps the text and refuses typing;
    // nothing typed in front pushes its tail out.
    e1->SetText(L"abcdef");
    e1->SetLimitText(3);
    e1->SetSel(0, 0);
    driver.Type(e1, L"x");
    EXPECT_EQ(e1->GetText(), L"abcdef");
  });
}

TEST_F(KitWindowTest, KeyPressReachesTheWindowProcedureAsMessages) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    driver.PressKey(form, 'A', L'a');
    driver.PressKey(form, VK_F5);
    EXPECT_EQ(form->keys, (std::vector<std::pair<UINT, WPARAM>>{
                              {WM_KEYDOWN, 0x41}, {WM_CHAR, L'a'}, {WM_KEYUP, 0x41}, {WM_KEYDOWN, 0x74}, {WM_KEYUP, 0x74}}));
  });
}

TEST_F(KitWindowTest, KeyStateSeenWhileAKeyIsHeld) {
  driver.Run([&] {
    struct CtrlV : EventsForm {
      LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_KEYDOWN && wParam == 'V') ctrl_v = (ui::GetKeyState(VK_CONTROL) & 0x8000) != 0;
        return EventsForm::HandleMessage(msg, wParam, lParam);
      }
      bool ctrl_v = false;
    };
    auto* form = driver.Open<CtrlV>();
    driver.PressKey(form, 'V', L'v');
    EXPECT_FALSE(form->ctrl_v);
    driver.KeyDown(form, VK_CONTROL);
    driver.PressKey(form, 'V');
    EXPECT_TRUE(form->ctrl_v);
    driver.KeyUp(form, VK_CONTROL);
    EXPECT_EQ(ui::GetKeyState(VK_CONTROL), 0);
  });
}

TEST_F(KitWindowTest, WindowFunctionsWorkOnKitHandles) {
  driver.Run([&] {
    EventsForm* form = driver.Open<EventsForm>();
    HWND hwnd = form->GetHWND();
    std::wstring cls;
    ASSERT_TRUE(ui::GetClassName(hwnd, &cls));
    EXPECT_EQ(cls, L"EventsForm");
    // Skin size 300 x 200, centred in the 1920 x 1040 work area.
    RECT rc{};
    ASSERT_TRUE(ui::GetWindowRect(hwnd, &rc));
    EXPECT_EQ(rc.left, 810);
    EXPECT_EQ(rc.top, 420);
    EXPECT_EQ(rc.right, 1110);
    EXPECT_EQ(rc.bottom, 620);
    ui::SetWindowPos(hwnd, HWND_TOPMOST, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(form->IsTopmost());
    EXPECT_EQ(form->GetWindowRect(), ui::UiRect(10, 20, 310, 220));
    POINT pt{5, 6};
    ui::ClientToScreen(hwnd, &pt);
    EXPECT_EQ(pt.x, 15);
    EXPECT_EQ(pt.y, 26);
    ui::ShowWindow(hwnd, SW_MAXIMIZE);
    EXPECT_TRUE(ui::IsZoomed(hwnd));
    EXPECT_EQ(form->GetWindowRect(), ui::UiRect(0, 0, 1920, 1040));
    ui::ShowWindow(hwnd, SW_RESTORE);
    EXPECT_EQ(form->GetWindowRect(), ui::UiRect(10, 20, 310, 220));
    ui::ShowWindow(hwnd, SW_MINIMIZE);
    EXPECT_TRUE(ui::IsIconic(hwnd));
    EXPECT_TRUE(ui::PostMessage(hwnd, WM_CLOSE));
    EXPECT_TRUE(ui::IsWindow(hwnd));
    driver.RunPending();
    EXPECT_FALSE(ui::IsWindow(hwnd));
    EXPECT_FALSE(ui::ShowWindow(hwnd, SW_SHOW));
  });
}

TEST_F(KitWindowTest, ListSelectionAndScrollChange) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    auto* list = driver.FindAs<ui::ListBox>(form, "list");
    std::vector<std::pair<int, int>> selects;
    list->AttachSelect([&](ui::EventArgs* args) {
      selects.push_back({static_cast<int>(args->wParam), static_cast<int>(args->lParam)});
      return true;
    });
    int scrolls = 0;
    list->AttachScrollChange([&](ui::EventArgs*) { ++scrolls; return true; });
    EXPECT_TRUE(driver.SelectItem(list, 1));
    EXPECT_TRUE(driver.SelectItem(list, 3));  // scrolls into view first
    EXPECT_FALSE(driver.SelectItem(list, 2));  // disabled
    EXPECT_EQ(list->GetCurSel(), 3);
    EXPECT_EQ(selects, (std::vector<std::pair<int, int>>{{1, -1}, {3, 1}}));
    EXPECT_EQ(list->GetScrollPos().cy, 40);
    EXPECT_GE(scrolls, 1);
    // Selection by code without the event.
    list->SelectItem(0, false, false);
    EXPECT_EQ(selects.size(), 2u);
    EXPECT_EQ(list->GetScrollPos().cy, 0);
  });
}

// The events form's list made tall: `rows` rows of 20 under a view of 40.
ui::ListBox* TallList(EventsForm* form, int rows) {
  auto* list = dynamic_cast<ui::ListBox*>(form->FindControl(std::wstring(L"list")));
  if (!list) return nullptr;
  for (int i = 0; i < rows; ++i) {
    auto* row = new ui::ListContainerElement();
    row->SetFixedHeight(20, false);
    list->Add(row);
  }
  form->ProcessLayout();
  return list;
}

// A wheel turn of `delta` over a control, as the host sends it (screen
// coordinates).
void Wheel(ui::Window* window, ui::Control* over, int delta, WPARAM keys = 0) {
  ui::UiPoint pt = ui::TestDriver::CenterOf(over);
  window->ClientToScreen(pt);
  const auto wheel = static_cast<uint16_t>(static_cast<int16_t>(delta));
  window->SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(static_cast<uint16_t>(keys), wheel),
                      MAKELPARAM(static_cast<uint16_t>(pt.x), static_cast<uint16_t>(pt.y)));
}

TEST_F(KitWindowTest, WheelMovesALineANotchAndPartsOfANotchInProportion) {
  // Line 30: a notch is 30 pixels, a message of three notches 90, a quarter
  // notch 7.5 (the half pixel kept for the next turn); the list stops at
  // its ends (range 400 x 20 + 80 - 40 = 8040).
  struct Case {
    std::vector<int> deltas;
    int position;
  };
  const std::vector<Case> cases = {
      {{-120}, 30},
      {{-120, -120, -120}, 90},
      {{-360}, 90},
      {{-30}, 7},
      {{-30, -30}, 15},
      {{-30, -30, -30, -30}, 30},
      {{-360, 120}, 60},
      {{-40, 40}, 0},
      {{120}, 0},
      {{-32760, -32760, -32760}, 8040},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      // A new list each time: nothing kept below a pixel.
      EventsForm* form = OpenEvents();
      ui::ListBox* list = TallList(form, 400);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->GetScrollRange().cy, 8040);
      for (int delta : c.deltas) Wheel(form, list, delta);
      EXPECT_EQ(list->GetScrollPos().cy, c.position) << ::testing::PrintToString(c.deltas);
      form->DestroyWindow();
    }
  });
}

TEST_F(KitWindowTest, WheelTurnsOfAFrameMoveTheListOnceAndOtherInputFindsItMoved) {
  driver.Run([&] {
    driver.Host().frames = true;
    EventsForm* form = OpenEvents();
    ui::ListBox* list = TallList(form, 400);
    ASSERT_NE(list, nullptr);
    std::vector<int> moves;
    list->AttachScrollChange([&](ui::EventArgs*) {
      moves.push_back(list->GetScrollPos().cy);
      return true;
    });
    int pressedAt = -1;
    list->AttachBubbledEvent(ui::kEventMouseButtonDown, [&](ui::EventArgs*) {
      pressedAt = list->GetScrollPos().cy;
      return true;
    });

    // 200 notches down before the frame: one frame asked for, nothing moved
    // yet; the frame moves the list 200 lines at once.
    const int before = driver.Host().frame_requests;
    for (int i = 0; i < 200; ++i) Wheel(form, list, -120);
    EXPECT_EQ(driver.Host().frame_requests, before + 1);
    EXPECT_TRUE(form->WheelWaiting());
    EXPECT_TRUE(moves.empty());
    form->RouteWaitingWheel();
    EXPECT_EQ(moves, (std::vector<int>{6000}));
    EXPECT_FALSE(form->WheelWaiting());

    // A press after 50 notches up finds the list 50 lines up; the notches
    // after it wait for the next frame.
    for (int i = 0; i < 50; ++i) Wheel(form, list, 120);
    driver.Click(list);
    EXPECT_EQ(pressedAt, 4500);
    for (int i = 0; i < 50; ++i) Wheel(form, list, 120);
    EXPECT_EQ(moves, (std::vector<int>{6000, 4500}));
    form->RouteWaitingWheel();
    EXPECT_EQ(moves, (std::vector<int>{6000, 4500, 3000}));

    // A key likewise; turns with Ctrl held are a scroll of their own.
    for (int i = 0; i < 10; ++i) Wheel(form, list, -120);
    Wheel(form, list, -120, MK_CONTROL);
    EXPECT_EQ(moves, (std::vector<int>{6000, 4500, 3000, 3300}));
    driver.PressKey(form, VK_DOWN);
    EXPECT_EQ(moves, (std::vector<int>{6000, 4500, 3000, 3300, 3330}));

    // Turns that cancel out move nothing; a frame without turns does nothing.
    Wheel(form, list, -120);
    Wheel(form, list, 120);
    form->RouteWaitingWheel();
    form->RouteWaitingWheel();
    EXPECT_EQ(moves.size(), 5u);

    // A frame that never comes: the turns still move the list.
    for (int i = 0; i < 3; ++i) Wheel(form, list, -120);
    driver.AdvanceTime(100);
    EXPECT_EQ(moves.back(), 3420);
    EXPECT_FALSE(form->WheelWaiting());

    // Turns waiting when the window goes are dropped with it.
    Wheel(form, list, -120);
    form->DestroyWindow();
    driver.AdvanceTime(200);
    EXPECT_EQ(moves.back(), 3420);
  });
}

TEST_F(KitWindowTest, CloseIsPostedThenOnCloseAndOnFinalMessage) {
  driver.Run([&] {
    EventsForm* form = OpenEvents();
    HWND hwnd = form->GetHWND();
    bool ran = false;
    auto weak = form->ToWeakCallback([&ran]() { ran = true; });
    form->Close();
    EXPECT_TRUE(ui::IsWindow(hwnd));  // still alive: the close is posted
    EXPECT_EQ(Log(), (std::vector<std::string>{"InitWindow:1"}));
    driver.RunPending();
    EXPECT_FALSE(ui::IsWindow(hwnd));
    EXPECT_EQ(Log(), (std::vector<std::string>{"InitWindow:1", "OnClose", "OnFinalMessage"}));
    // A closure bound weakly to the closed window does not run.
    nbase::ThreadManager::PostTask(0, weak);
    driver.RunPending();
    EXPECT_FALSE(ran);
  });
}

TEST_F(KitWindowTest, FakeModalDisablesTheOwnerUntilClosed) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    EventsForm* modal = new EventsForm();
    modal->Create(owner->GetHWND(), L"Modal", WS_CAPTION, 0);
    modal->ShowModalFake(owner->GetHWND());
    EXPECT_FALSE(owner->IsWindowEnabled());
    EXPECT_TRUE(modal->IsActive());
    modal->Close();
    driver.RunPending();
    EXPECT_TRUE(owner->IsWindowEnabled());
    EXPECT_TRUE(owner->IsActive());
  });
}

// A dialog's answer that minimises or hides its owner (before the dialog's
// posted close has run) keeps the owner so when the dialog ends.
TEST_F(KitWindowTest, AnOwnerMinimisedOrHiddenByTheAnswerStaysSoWhenTheModalEnds) {
  driver.Run([&] {
    for (bool minimise : {true, false}) {
      SCOPED_TRACE(minimise ? "minimised" : "hidden");
      EventsForm* owner = OpenEvents();
      EventsForm* modal = new EventsForm();
      modal->Create(owner->GetHWND(), L"Modal", WS_CAPTION, 0);
      modal->ShowModalFake(owner->GetHWND());
      const HWND dialog = modal->GetHWND();
      modal->Close();
      if (minimise) owner->Minimize();
      else owner->ShowWindow(false, false);
      driver.RunPending();
      EXPECT_FALSE(ui::IsWindow(dialog));
      EXPECT_TRUE(owner->IsWindowEnabled());
      EXPECT_EQ(owner->IsMinimized(), minimise);
      EXPECT_EQ(owner->IsWindowVisible(), minimise);
      EXPECT_FALSE(owner->IsActive());
      owner->Close();
      driver.RunPending();
    }
  });
}

class PadLike : public nim_comp::WindowEx {
 public:
  explicit PadLike(std::string id) : id_(std::move(id)) {}
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"events_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"PadLike"; }
  std::wstring GetWindowId() const override { return ui::Utf8ToWide(id_); }

 private:
  std::string id_;
};

TEST_F(KitWindowTest, RegistrySingletonShowCountsAndDestroyAll) {
  driver.Run([&] {
    auto* mgr = nim_comp::WindowsManager::GetInstance();
    PadLike* first = nim_comp::WindowsManager::SingletonShow<PadLike>(L"101", std::string("101"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsWindowVisible());
    EXPECT_EQ(first->GetText(), L"PadLike");
    first->Minimize();
    PadLike* again = nim_comp::WindowsManager::SingletonShow<PadLike>(L"101", std::string("101"));
    EXPECT_EQ(again, first);
    EXPECT_FALSE(first->IsMinimized());
    EXPECT_TRUE(first->IsActive());
    PadLike* other = nim_comp::WindowsManager::SingletonShow<PadLike>(L"202", std::string("202"));
    EXPECT_NE(other, first);
    EXPECT_EQ(mgr->GetWindowCount(L"PadLike"), 2);
    EXPECT_EQ(mgr->GetWindow(L"PadLike", L"202"), other);
    EXPECT_EQ(mgr->GetWindow(L"PadLike", L"303"), nullptr);
    other->Close();
    driver.RunPending();
    EXPECT_EQ(mgr->GetWindowCount(L"PadLike"), 1);
    EXPECT_EQ(mgr->GetWindow(L"PadLike", L"202"), nullptr);
    mgr->DestroyAllWindows();
    driver.RunPending();
    EXPECT_EQ(mgr->GetWindowCount(), 0);
  });
}

TEST_F(KitWindowTest, MenuReportsTheChosenItemAndCloses) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    auto* menu = new nim_comp::CMenuWnd(owner->GetHWND());
    menu->Init(L"vexa/menu_test.xml", L"xml", POINT{100, 100});
    HWND hwnd = menu->GetHWND();
    ASSERT_TRUE(ui::IsWindow(hwnd));
    EXPECT_EQ(menu->GetWindowRect(), ui::UiRect(100, 100, 220, 160));
    menu->FindControl(L"menu_high")->AttachSelect(Record("high selected"));
    menu->FindControl(L"menu_standard")->AttachSelect(Record("standard selected"));
    menu->AttachWindowClose(Record("menu closed"));
    EXPECT_TRUE(driver.ChooseMenuItem("menu_high"));
    EXPECT_FALSE(ui::IsWindow(hwnd));
    EXPECT_EQ(Log(), (std::vector<std::string>{"InitWindow:1", "high selected", "menu closed"}));
  });
}

// Menus of different skins must not look alike to a lookup by title: a
// menu has no title unless its skin names one.
TEST_F(KitWindowTest, AMenuHasNoTitleUnlessItsSkinNamesOne) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    auto* plain = new nim_comp::CMenuWnd(owner->GetHWND());
    plain->Init(L"vexa/menu_test.xml", L"xml", POINT{100, 100});
    auto* titled = new nim_comp::CMenuWnd(owner->GetHWND());
    titled->Init(L"vexa/menu_titled.xml", L"xml", POINT{300, 100});
    EXPECT_EQ(plain->GetText(), L"");
    EXPECT_EQ(titled->GetText(), L"ViewMenuWnd");
    // Entries that carry their text as an attribute draw it.
    ui::RecordingRenderContext ctx;
    plain->Paint(&ctx);
    int texts = 0;
    for (const std::string& op : ctx.ops) {
      texts += op.rfind("text ", 0) == 0 && (op.find("'高清'") != std::string::npos || op.find("'普通'") != std::string::npos);
    }
    EXPECT_EQ(texts, 2);
    std::wstring cls;
    ASSERT_TRUE(ui::GetClassName(titled->GetHWND(), &cls));
    EXPECT_EQ(cls, L"MenuWnd");
  });
}

TEST_F(KitWindowTest, MenuClosesWhenItLosesTheActivation) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    auto* menu = new nim_comp::CMenuWnd(owner->GetHWND());
    menu->Init(L"vexa/menu_test.xml", L"xml", POINT{1900, 1000});
    // No room right of and below the point: the menu opens left and up.
    EXPECT_EQ(menu->GetWindowRect(), ui::UiRect(1780, 940, 1900, 1000));
    HWND hwnd = menu->GetHWND();
    int closes = 0;
    menu->AttachWindowClose([&](ui::EventArgs*) { ++closes; return true; });
    // Shown once the turn that made it ends, with what its maker gave it.
    EXPECT_FALSE(menu->IsWindowVisible());
    driver.RunPending();
    EXPECT_TRUE(menu->IsWindowVisible());
    EXPECT_TRUE(menu->IsActive());
    owner->ActiveWindow();
    driver.RunPending();
    EXPECT_FALSE(ui::IsWindow(hwnd));
    EXPECT_EQ(closes, 1);
  });
}

// A menu and a sub-menu opened beside one of its entries make one chain:
// the sub-menu never takes the keyboard, sits 2 pixels right of its entry
// (on the entry's left where the screen ends), keeps a pointer crossing the
// gap, and a choice in it runs its handler and closes both, giving the
// keyboard back to the window the menus came over.
TEST_F(KitWindowTest, SubMenuSitsBesideItsEntryAndAChoiceInItClosesTheChain) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    auto open = [&](POINT at, nim_comp::CMenuWnd** sub) {
      auto* menu = new nim_comp::CMenuWnd(owner->GetHWND());
      menu->Init(L"vexa/menu_test.xml", L"xml", at);
      *sub = new nim_comp::CMenuWnd(nullptr);
      (*sub)->Init(L"vexa/menu_test.xml", L"xml", POINT{0, 0}, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
      (*sub)->PlaceBeside(menu->FindControl(L"menu_standard"));
      driver.RunPending();
      return menu;
    };
    nim_comp::CMenuWnd* sub = nullptr;
    nim_comp::CMenuWnd* menu = open(POINT{100, 100}, &sub);
    // The entry "menu_standard" lies at 100..220 x 130..160 on the screen.
    EXPECT_EQ(sub->GetWindowRect(), ui::UiRect(222, 130, 342, 190));
    EXPECT_TRUE(menu->IsActive());
    EXPECT_FALSE(sub->IsActive());
    EXPECT_EQ(sub->GetExStyle() & WS_EX_NOACTIVATE, WS_EX_NOACTIVATE);
    struct Case {
      ui::UiPoint pt;
      bool kept;
    };
    for (const Case& c : {Case{{221, 145}, true}, Case{{220, 130}, true}, Case{{221, 125}, false},
                          Case{{300, 185}, true}, Case{{221, 160}, false}, Case{{500, 500}, false}}) {
      EXPECT_EQ(sub->KeepsPointer(c.pt), c.kept) << c.pt.x << "," << c.pt.y;
    }
    HWND menuHwnd = menu->GetHWND();
    HWND subHwnd = sub->GetHWND();
    sub->FindControl(L"menu_high")->AttachClick(Record("sub high"));
    driver.Click(sub->FindControl(L"menu_high"));
    driver.RunPending();
    EXPECT_EQ(Log().back(), "sub high");
    EXPECT_FALSE(ui::IsWindow(menuHwnd));
    EXPECT_FALSE(ui::IsWindow(subHwnd));
    EXPECT_TRUE(owner->IsActive());
    EXPECT_TRUE(nim_comp::PopupChain::Open().empty());

    // No room right of the entry: the sub-menu opens on its left.
    menu = open(POINT{1700, 100}, &sub);
    EXPECT_EQ(sub->GetWindowRect(), ui::UiRect(1578, 130, 1698, 190));
    EXPECT_TRUE(sub->KeepsPointer(ui::UiPoint{1699, 140}));
    menu->Close();
    driver.RunPending();
  });
}

// Escape, a press outside the menus (seen by the desktop's mouse hook, as
// without a window manager nothing else tells of it) and the activation
// moving to a window that is no menu close the whole chain; a press on a
// menu and the activation moving to a sub-menu (a desktop that focuses
// what is clicked) do not.
TEST_F(KitWindowTest, EscapeAPressOutsideOrTheActivationLeavingCloseTheChain) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    struct Chain {
      HWND menu, sub;
    };
    auto open = [&]() {
      auto* menu = new nim_comp::CMenuWnd(owner->GetHWND());
      menu->Init(L"vexa/menu_test.xml", L"xml", POINT{100, 100});
      auto* sub = new nim_comp::CMenuWnd(nullptr);
      sub->Init(L"vexa/menu_test.xml", L"xml", POINT{0, 0}, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
      sub->PlaceBeside(menu->FindControl(L"menu_high"));
      driver.RunPending();
      EXPECT_TRUE(ui::HasMouseHooks());
      return Chain{menu->GetHWND(), sub->GetHWND()};
    };
    auto open_now = [](const Chain& c) { return ui::IsWindow(c.menu) && ui::IsWindow(c.sub); };
    auto closed = [](const Chain& c) { return !ui::IsWindow(c.menu) && !ui::IsWindow(c.sub); };

    Chain chain = open();
    driver.PressKey(ui::Window::FromHWND(chain.menu), VK_ESCAPE);
    driver.RunPending();
    EXPECT_TRUE(closed(chain));
    EXPECT_TRUE(owner->IsActive());
    EXPECT_FALSE(ui::HasMouseHooks());

    chain = open();
    driver.ScreenMouse(WM_RBUTTONDOWN, ui::UiPoint{250, 110});  // on the sub-menu
    driver.ScreenMouse(WM_RBUTTONUP, ui::UiPoint{250, 110});
    EXPECT_TRUE(open_now(chain));
    driver.ScreenMouse(WM_LBUTTONDOWN, ui::UiPoint{1500, 900});  // nowhere near
    driver.ScreenMouse(WM_LBUTTONUP, ui::UiPoint{1500, 900});
    EXPECT_TRUE(closed(chain));
    EXPECT_TRUE(owner->IsActive());

    chain = open();
    ui::Window::FromHWND(chain.sub)->ActiveWindow();
    driver.RunPending();
    EXPECT_TRUE(open_now(chain));
    owner->ActiveWindow();
    driver.RunPending();
    EXPECT_TRUE(closed(chain));

    // Another menu that takes the keyboard begins a chain of its own.
    chain = open();
    auto* other = new nim_comp::CMenuWnd(owner->GetHWND());
    other->Init(L"vexa/menu_test.xml", L"xml", POINT{600, 600});
    driver.RunPending();
    EXPECT_TRUE(closed(chain));
    EXPECT_TRUE(ui::IsWindow(other->GetHWND()));
    EXPECT_EQ(nim_comp::PopupChain::Open().size(), 1u);
    other->Close();
    driver.RunPending();
  });
}

// A menu made with an owner closes with it, and so does the sub-menu of its
// chain; a menu that closed first leaves no handler on its owner.
TEST_F(KitWindowTest, AMenuClosesWithItsOwner) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    const size_t handlers = owner->WindowCloseHandlerCount();
    auto* menu = new nim_comp::CMenuWnd(owner->GetHWND());
    menu->Init(L"vexa/menu_test.xml", L"xml", POINT{100, 100});
    driver.RunPending();
    EXPECT_EQ(owner->WindowCloseHandlerCount(), handlers + 1);
    driver.PressKey(menu, VK_ESCAPE);
    driver.RunPending();
    EXPECT_EQ(owner->WindowCloseHandlerCount(), handlers);

    menu = new nim_comp::CMenuWnd(owner->GetHWND());
    menu->Init(L"vexa/menu_test.xml", L"xml", POINT{100, 100});
    auto* sub = new nim_comp::CMenuWnd(nullptr);
    sub->Init(L"vexa/menu_test.xml", L"xml", POINT{0, 0}, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
    sub->PlaceBeside(menu->FindControl(L"menu_high"));
    driver.RunPending();
    const HWND menuHwnd = menu->GetHWND(), subHwnd = sub->GetHWND();
    ASSERT_TRUE(menu->IsActive());
    owner->Close();
    driver.RunPending();
    EXPECT_FALSE(ui::IsWindow(menuHwnd));
    EXPECT_FALSE(ui::IsWindow(subHwnd));
    EXPECT_TRUE(nim_comp::PopupChain::Open().empty());
    EXPECT_EQ(ui::GetActiveWindowHandle(), nullptr);
  });
}

TEST_F(KitWindowTest, ToastShowsAndClosesAfterItsTime) {
  driver.Run([&] {
    EventsForm* owner = OpenEvents();
    nim_comp::Toast::ShowToast(L"文件上传中...", 2000, owner->GetHWND());
    ASSERT_EQ(nim_comp::Toast::GetOpenToasts().size(), 1u);
    nim_comp::Toast* toast = nim_comp::Toast::GetOpenToasts()[0];
    EXPECT_EQ(toast->GetContent(), L"文件上传中...");
    EXPECT_EQ(driver.Text(driver.Find(toast, "content")), "文件上传中...");
    EXPECT_TRUE(toast->IsWindowVisible());
    EXPECT_TRUE(owner->IsActive());  // shown without taking the focus
    driver.AdvanceTime(1999);
    EXPECT_EQ(nim_comp::Toast::GetOpenToasts().size(), 1u);
    driver.AdvanceTime(1);
    EXPECT_TRUE(nim_comp::Toast::GetOpenToasts().empty());
  });
}

TEST_F(KitWindowTest, FileDialogAnswersOnTheUiThread) {
  driver.Run([&] {
    std::vector<std::pair<BOOL, std::wstring>> answers;
    {
      nim_comp::CFileDialogEx dlg;
      dlg.SetFilter({{L"所有文件(*.*)", L"*.*"}});
      dlg.SetMultiSel(true);
      dlg.AyncShowOpenFileDlg([&](BOOL ret, std::wstring path) {
        EXPECT_TRUE(nbase::ThreadManager::IsOnThread(0));
        answers.push_back({ret, path});
      });
      dlg.AyncShowOpenFileDlg([&](BOOL ret, std::wstring path) { answers.push_back({ret, path}); });
    }
    ASSERT_EQ(nim_comp::CFileDialogEx::GetPendingCount(), 2);
    EXPECT_EQ(nim_comp::CFileDialogEx::GetPending(0).filters.at(L"所有文件(*.*)"), L"*.*");
    EXPECT_TRUE(driver.AnswerFileDialog(true, {L"/tmp/a.apk", L"/tmp/b.apk"}));
    EXPECT_TRUE(driver.AnswerFileDialog(false));
    EXPECT_EQ(answers, (std::vector<std::pair<BOOL, std::wstring>>{{TRUE, L"/tmp/a.apk"}, {FALSE, L""}}));
  });
}

// A form written the way the program's windows are: controls found once in
// InitWindow, handlers bound weakly, work done later on thread 0.
class LoginLikeForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"login_like_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"LoginLikeForm"; }
  void InitWindow() override {
    rich_phone_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_phone"));
    rich_code_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_code"));
    chk_agreement_ = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_agreement"));
    label_status_ = FindControl(L"label_status");
    rich_phone_->SetLimitText(11);
    rich_code_->SetLimitText(6);
    FindControl(L"btn_login")->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      OnLogin();
      return true;
    }));
    rich_code_->AttachReturn(ToWeakCallback([this](ui::EventArgs*) {
      OnLogin();
      return true;
    }));
  }
  void OnLogin() {
    if (!chk_agreement_->IsSelected()) {
      label_status_->SetText(L"请先同意协议");
      return;
    }
    std::string phone = rich_phone_->GetUTF8Text();
    // The "service" answers after 500 ms; the answer is bound to the form.
    nbase::ThreadManager::PostDelayedTask(0, ToWeakCallback([this, phone]() {
      label_status_->SetUTF8Text("signed in " + phone);
      Close();
    }), 500);
    label_status_->SetText(L"登录中");
  }
  void OnFinalMessage(HWND hwnd) override {
    Log().push_back("login form gone");
    ui::WindowImplBase::OnFinalMessage(hwnd);
  }

 private:
  ui::RichEdit* rich_phone_ = nullptr;
  ui::RichEdit* rich_code_ = nullptr;
  ui::CheckBox* chk_agreement_ = nullptr;
  ui::Control* label_status_ = nullptr;
};

TEST_F(KitWindowTest, SampleFormDrivenEndToEnd) {
  driver.Run([&] {
    auto* form = driver.Open<LoginLikeForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetWindowRect(), ui::UiRect(780, 400, 1140, 640));
    driver.Type(driver.Find(form, "rich_phone"), "138000011112222");
    EXPECT_EQ(driver.Text(driver.Find(form, "rich_phone")), "13800001111");
    driver.Click(driver.Find(form, "btn_login"));
    EXPECT_EQ(driver.Text(driver.Find(form, "label_status")), "请先同意协议");
    driver.Click(driver.Find(form, "chk_agreement"));
    driver.Type(driver.Find(form, "rich_code"), "123456");
    driver.PressKey(form, VK_RETURN, L'\r');
    EXPECT_EQ(driver.Text(driver.Find(form, "label_status")), "登录中");
    driver.AdvanceTime(499);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_status")), "登录中");
    HWND hwnd = form->GetHWND();
    driver.AdvanceTime(1);
    EXPECT_FALSE(ui::IsWindow(hwnd));
    EXPECT_EQ(Log(), (std::vector<std::string>{"login form gone"}));
  });
}

}  // namespace
