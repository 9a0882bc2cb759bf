// The replacement dialog and the change result popup on the headless kit
// with the program's skins. Text metrics are the kit's headless ones: a
// font of size F advances F for a CJK character (F/2 for ASCII) and a line
// is F*4/3 high. The warning's font is 14 (a line of 18 at 100 %, 28 at
// 150 %) and its box 340 wide (510 at 150 %): 24 CJK characters a line.
#include "app/device_ops/replacement_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/device_ops/change_machine_result_from.h"
#include "app/device_ops/tests/phones_fixture.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"

namespace device_ops_test {
namespace {

// 25 characters: two lines of the warning box.
constexpr wchar_t kNotRecoverable[] = L"温馨提示：该操作不支持数据恢复，确定是否要进行换机！";
constexpr wchar_t kSomeRecoverable[] = L"温馨提示：当前操作，部分设备支持自动恢复数据，请选择是否自动恢复数据？";

std::wstring ResourceRoot() { return utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"); }

// The window a caller opens the dialog over.
class OwnerWindow : public ui::Window {
 public:
  OwnerWindow() {
    Create(nullptr, L"Owner", WS_CAPTION | WS_SYSMENU, 0, false, ui::UiRect(100, 100, 1100, 800));
    AttachDialog(new ui::VBox());
    ShowWindow(true, true);
  }
  void OnFinalMessage(HWND) override { delete this; }
};

struct Answer {
  bool confirmed;
  bool keepData;
  bool formOpen;  // the dialog was still open when the callback ran
};

class ReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(ResourceRoot())); }

  // Opens the dialog the way its callers do: over their window, centred,
  // fake-modal, then the text and (unless told not to) the callback.
  ReplacementForm* Open(ReplacementForm* form, const std::wstring& text, bool withCallback = true) {
    if (!owner) owner = new OwnerWindow();
    if (!form->Create(owner->GetHWND(), L"ReplacementForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                      0, true, ui::UiRect())) {
      ADD_FAILURE() << "not created";
      delete form;
      return nullptr;
    }
    form->CenterWindow();
    form->ShowModalFake(owner->GetHWND());
    form->SetContent(text);
    if (withCallback) {
      form->SetCallback([this](bool confirmed, bool keepData) {
        answers.push_back({confirmed, keepData, !ui::TestDriver::FindWindows(L"ReplacementForm").empty()});
      });
    }
    driver.RunPending();
    return form;
  }
  static bool FormOpen() { return !ui::TestDriver::FindWindows(L"ReplacementForm").empty(); }
  std::string Tooltip(ReplacementForm* form, const char* button) {
    return wideToUtf8(driver.Find(form, button)->GetToolTipText());
  }
  // The pointer enters a control (from outside the window).
  void Enter(ReplacementForm* form, const char* name) {
    driver.MouseMove(form, ui::UiPoint{1, 1});
    driver.MouseMove(form, ui::TestDriver::CenterOf(driver.Find(form, name)));
  }

  ui::TestDriver driver;
  OwnerWindow* owner = nullptr;
  std::vector<Answer> answers;
  PhoneState phones;
};

TEST_F(ReplacementTest, ChoiceAndCountsFollowTheFlagsAndTheAnswerTheOptions) {
  struct Case {
    const char* what;
    bool twoArgs;
    bool choice;
    bool split;
    const char* click;         // option clicked before the button, if any
    const char* button;
    Answer answer;
  } cases[] = {
      {"(false) confirm", false, false, false, nullptr, "btn_yes", {true, false, true}},
      {"(false) option_yes hidden", false, false, false, "option_yes", "btn_yes", {true, false, true}},
      {"(true) confirm", false, true, false, nullptr, "btn_yes", {true, false, true}},
      {"(true) yes chosen", false, true, false, "option_yes", "btn_yes", {true, true, true}},
      {"(true, true) confirm", true, true, true, nullptr, "btn_yes", {true, false, true}},
      {"(true, true) yes chosen", true, true, true, "option_yes", "btn_yes", {true, true, true}},
      {"(true, true) yes then no", true, true, true, "option_no", "btn_yes", {true, false, true}},
      {"(true, true) cancel", true, true, true, "option_yes", "btn_no", {false, false, true}},
      {"(false, true) counts only", true, false, true, nullptr, "btn_yes", {true, false, true}},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      answers.clear();
      auto* form = Open(c.twoArgs ? new ReplacementForm(c.choice, c.split) : new ReplacementForm(c.choice),
                        kNotRecoverable);
      ASSERT_NE(form, nullptr);
      EXPECT_EQ(driver.Visible(driver.Find(form, "vbox_is")), c.choice);
      EXPECT_EQ(driver.Visible(driver.Find(form, "vbox_recoverable")), c.split);
      EXPECT_EQ(driver.Visible(driver.Find(form, "vbox_unrecoverable")), c.split);
      auto* no = driver.FindAs<ui::Option>(form, "option_no");
      auto* yes = driver.FindAs<ui::Option>(form, "option_yes");
      ASSERT_TRUE(no && yes);
      EXPECT_EQ(no->IsSelected(), c.choice);
      EXPECT_FALSE(yes->IsSelected());
      if (c.click) {
        if (c.choice) {
          if (std::string(c.click) == "option_no") driver.Click(yes);
          driver.Click(driver.Find(form, c.click));
        } else {
          // A hidden choice cannot be clicked; even chosen by code it is not
          // what the dialog answers.
          yes->Selected(true, false);
        }
      }
      driver.Click(driver.Find(form, c.button));
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].confirmed, c.answer.confirmed);
      EXPECT_EQ(answers[0].keepData, c.answer.keepData);
      EXPECT_TRUE(answers[0].formOpen);  // the answer comes before the close
      EXPECT_FALSE(FormOpen());
      EXPECT_TRUE(owner->IsWindowEnabled());
    }
  });
}

// Clicks that arrive before the posted close has run give one answer.
TEST_F(ReplacementTest, OneAnswerPerDialog) {
  driver.Run([&] {
    for (const char* first : {"btn_yes", "btn_no"}) {
      SCOPED_TRACE(first);
      answers.clear();
      auto* form = Open(new ReplacementForm(true, true), kNotRecoverable);
      ASSERT_NE(form, nullptr);
      driver.Find(form, first)->Activate();
      driver.Find(form, "btn_yes")->Activate();
      driver.Find(form, "btn_no")->Activate();
      driver.RunPending();
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].confirmed, std::string(first) == "btn_yes");
      EXPECT_FALSE(FormOpen());
    }
  });
}

TEST_F(ReplacementTest, CountsAndTooltipsCoverTheTickedPhonesOfTheList) {
  // Listed in this order: 103, 104 (not ticked), 101, 0 (placeholder), 102;
  // 105 is ticked but not listed.
  phones.Set({
      {103, "HX0000112233", "c", "5", true, true},
      {104, "HX0000445566", "d", "5", false, true},
      {101, "AC32010230521", "a", "1", true, true},
      {0, "PLACEHOLDER", "", "1", true, true},
      {102, "HX0000778899", "b", "5", true, true},
      {105, "AC32019999999", "e", "1", true, false},
  });
  phones.SetShortNumbers(4, 6);
  phones.SetWhitelist(true, false);
  driver.Run([&] {
    auto* form = Open(new ReplacementForm(true, true), kSomeRecoverable);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "content_recoverable")), "可恢复数据云机：   (1台)");
    EXPECT_EQ(driver.Text(driver.Find(form, "content_unrecoverable")), "不可恢复数据云机：(2台)");
    EXPECT_EQ(Tooltip(form, "btn_unrecoverable"), "");
    Enter(form, "btn_unrecoverable");
    EXPECT_EQ(Tooltip(form, "btn_unrecoverable"), "112233\n778899\n");
    Enter(form, "btn_recoverable");
    EXPECT_EQ(Tooltip(form, "btn_recoverable"), "0521\n");

    // Built anew on each entry from the current ticks; with nobody to list
    // the tooltip stays as it was.
    phones.Tick(101, false);
    phones.Tick(104, true);
    Enter(form, "btn_recoverable");
    EXPECT_EQ(Tooltip(form, "btn_recoverable"), "0521\n");
    Enter(form, "btn_unrecoverable");
    EXPECT_EQ(Tooltip(form, "btn_unrecoverable"), "112233\n445566\n778899\n");
    form->DestroyWindow();

    // Counted with either flag, also when not shown.
    phones.SetWhitelist(true, true);
    form = Open(new ReplacementForm(false), kNotRecoverable);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "content_recoverable")), "可恢复数据云机：   (3台)");
    EXPECT_EQ(driver.Text(driver.Find(form, "content_unrecoverable")), "不可恢复数据云机：(0台)");
  });
}

TEST_F(ReplacementTest, WithoutACallbackAndFromTheFrameItOnlyCloses) {
  driver.Run([&] {
    for (const char* button : {"btn_yes", "btn_no"}) {
      SCOPED_TRACE(button);
      auto* form = Open(new ReplacementForm(true, true), kNotRecoverable, false);
      ASSERT_NE(form, nullptr);
      driver.Click(driver.Find(form, button));
      EXPECT_FALSE(FormOpen());
      EXPECT_TRUE(owner->IsWindowEnabled());
    }
    // The frame's close answers nothing, with a callback set.
    auto* form = Open(new ReplacementForm(true, true), kNotRecoverable);
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "closebtn"));
    EXPECT_FALSE(FormOpen());
    form = Open(new ReplacementForm(true), kNotRecoverable);
    ASSERT_NE(form, nullptr);
    form->SendMessage(WM_CLOSE);
    driver.RunPending();
    EXPECT_FALSE(FormOpen());
    EXPECT_TRUE(answers.empty());
  });
}

TEST(ReplacementSize, WindowFitsTheTextAtEachScale) {
  struct Case {
    int scale;
    bool twoArgs, choice, split;
    const wchar_t* text;
    int width, height;  // without the shadow
    int shadow;         // each side
    int textHeight;
  } cases[] = {
      // 60 + 340 wide; 135 + two lines of 18.
      {100, false, false, false, kNotRecoverable, 400, 171, 6, 36},
      // 167 and 199 with the choice and the counts.
      {100, false, true, false, kNotRecoverable, 400, 203, 6, 36},
      {100, true, true, true, kNotRecoverable, 400, 235, 6, 36},
      // One short line; three lines given as such.
      {100, true, true, true, L"换机", 400, 217, 6, 18},
      {100, true, true, true, L"第一行\n第二行\n第三行", 400, 253, 6, 54},
      // 150 %: 90 + 510 wide; 203 (135 x 1.5 rounded) + two lines of 28;
      // 299 for 199; shadow 9.
      {150, false, false, false, kNotRecoverable, 600, 259, 9, 56},
      {150, true, true, true, kNotRecoverable, 600, 355, 9, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + " " + wideToUtf8(c.text));
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(ResourceRoot(), nullptr, c.scale));
    driver.Run([&] {
      auto* form = c.twoArgs ? new ReplacementForm(c.choice, c.split) : new ReplacementForm(c.choice);
      ASSERT_TRUE(form->Create(nullptr, L"ReplacementForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                               0, true, ui::UiRect()));
      form->CenterWindow();
      form->ShowWindow(true, true);
      form->SetContent(c.text);
      driver.RunPending();
      const ui::UiRect outer = form->GetWindowRect(true);
      const ui::UiRect inner = form->GetWindowRect(false);
      EXPECT_EQ(inner.GetWidth(), c.width);
      EXPECT_EQ(inner.GetHeight(), c.height);
      EXPECT_EQ(outer.GetWidth(), c.width + 2 * c.shadow);
      EXPECT_EQ(outer.GetHeight(), c.height + 2 * c.shadow);
      // The whole text shows: the box is as high as the text and ends above
      // the buttons.
      ui::Control* content = driver.Find(form, "content");
      form->ProcessLayout();
      EXPECT_EQ(content->GetPos().GetHeight(), c.textHeight);
      EXPECT_LE(content->GetPos().bottom, driver.Find(form, "btn_yes")->GetPos().top);
      std::string shown = wideToUtf8(c.text);  // the edit keeps breaks as "\r"
      std::replace(shown.begin(), shown.end(), '\n', '\r');
      EXPECT_EQ(driver.Text(content), shown);
    });
  }
}

// The popup after an accepted batch replacement.
class ResultPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Startup(ResourceRoot()));
    sub_ = EventBus<int>::getInstance().addEvent(EVENT_TASK_DETAILS, [this](int tab) { tabs.push_back(tab); });
  }
  void TearDown() override { EventBus<int>::getInstance().removeEvent(EVENT_TASK_DETAILS, sub_); }

  ui::TestDriver driver;
  std::vector<int> tabs;

 private:
  int sub_ = 0;
};

TEST_F(ResultPopupTest, DetailsClosesAndAsksForTheTaskTabOnce) {
  driver.Run([&] {
    for (const char* way : {"btn_details", "btn_close", "frame"}) {
      SCOPED_TRACE(way);
      tabs.clear();
      auto* owner = new OwnerWindow();
      auto* popup = new ChangeMachineResultFrom();
      ASSERT_TRUE(popup->Create(owner->GetHWND(), L"ChangeMachineResultFrom", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                0, true, ui::UiRect()));
      popup->CenterWindow();
      popup->ShowModalFake(owner->GetHWND());
      driver.RunPending();
      EXPECT_FALSE(owner->IsWindowEnabled());
      if (std::string(way) == "frame") {
        popup->SendMessage(WM_CLOSE);
      } else {
        driver.Click(driver.Find(popup, way));
      }
      driver.RunPending();
      EXPECT_TRUE(ui::TestDriver::FindWindows(L"ChangeMachineResultFrom").empty());
      EXPECT_TRUE(owner->IsWindowEnabled());
      EXPECT_EQ(tabs, std::string(way) == "btn_details" ? std::vector<int>{1} : std::vector<int>{});
      owner->DestroyWindow();
    }
  });
}

}  // namespace
}  // namespace device_ops_test
