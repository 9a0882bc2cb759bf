// The rename and batch rename dialogs on the headless kit with the
// program's skins.
#include "app/device_ops/rename_form.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/text_util.h"
#include "app/device_ops/batch_rename_form.h"
#include "app/device_ops/tests/phones_fixture.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"

namespace device_ops_test {
namespace {

// Tests open a dialog inside driver.Run, work its controls by name and then check labels, open
// windows and the text the confirm closure received. The closures write into vectors owned by the
// fixture, so a test that loops clears them between passes. BatchRenameTest derives from
// RenameTest to share the started driver, and adds phones, a row reader and a copy of the preview
// map taken during the callback. A driver click also settles the posted close, while Activate and
// SendMessage are followed by RunPending.
std::wstring ResourceRoot() { return utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"); }

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(ResourceRoot())); }

  // With withCallback false the closure stays an empty std::function, which a confirm must cope
  // with: calling it would throw std::bad_function_call.
  RenameForm* OpenRename(const std::wstring& initial, bool withCallback = true) {
    RenameForm::DoneCallback done;
    if (withCallback) done = [this](const std::wstring& name) { names.push_back(wideToUtf8(name)); };
    return driver.Open<RenameForm>(done, L"重命名", initial);
  }
  static bool Open(const wchar_t* cls) { return !ui::TestDriver::FindWindows(cls).empty(); }

  ui::TestDriver driver;
  std::vector<std::string> names;
};

TEST_F(RenameTest, ShowsTheTitleAndTheInitialTextWithTheFocus) {
  driver.Run([&] {
    RenameForm* form = OpenRename(L"办公手机");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_title")), "重命名");
    ui::Control* edit = driver.Find(form, "edit_rename");
    EXPECT_EQ(driver.Text(edit), "办公手机");
    EXPECT_EQ(form->GetFocus(), edit);
    form->DestroyWindow();
    // A new group starts empty.
    RenameForm* group = driver.Open<RenameForm>(nullptr, L"新建分组", L"");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(group, "label_title")), "新建分组");
    EXPECT_EQ(driver.Text(driver.Find(group, "edit_rename")), "");
  });
}

TEST_F(RenameTest, ConfirmHandsOnAnyTextButAnEmptyOne) {
  // An empty handed value means names must stay empty, so a closure called by mistake fails the
  // case too.
  struct Case {
    const char* what;
    const wchar_t* text;   // the box's text before confirming
    bool enter;            // Enter in the box instead of btn_ok
    bool callback;
    std::optional<std::string> handed;  // what the closure gets, if anything
  } cases[] = {
      {"typed name", L"新名字", false, true, "新名字"},
      {"Enter", L"新名字", true, true, "新名字"},
      {"one blank", L" ", false, true, " "},
      {"blanks around", L"  a b  ", true, true, "  a b  "},
      {"no closure", L"名字", false, false, std::nullopt},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      names.clear();
      RenameForm* form = OpenRename(L"旧名字", c.callback);
      ASSERT_NE(form, nullptr);
      ui::Control* edit = driver.Find(form, "edit_rename");
      edit->SetText(L"");
      driver.Type(edit, std::wstring(c.text));
      if (c.enter) {
        driver.PressKey(form, VK_RETURN, L'\r');
      } else {
        driver.Click(driver.Find(form, "btn_ok"));
      }
      EXPECT_EQ(names, c.handed ? std::vector<std::string>{*c.handed} : std::vector<std::string>{});
      EXPECT_FALSE(Open(L"RenameForm"));
      EXPECT_FALSE(Open(L"MsgBox"));
    }
  });
}

// Takes both ways to confirm through a refusal and then through a success on the same dialog. The
// refusal must not use up the dialog's single answer, or the name typed afterwards would never
// reach the closure.
TEST_F(RenameTest, EmptyTextIsRefusedWithTheMessageBox) {
  driver.Run([&] {
    for (bool enter : {false, true}) {
      SCOPED_TRACE(enter ? "Enter" : "btn_ok");
      RenameForm* form = OpenRename(L"旧名字");
      ASSERT_NE(form, nullptr);
      ui::Control* edit = driver.Find(form, "edit_rename");
      edit->SetText(L"");
      if (enter) {
        driver.PressKey(form, VK_RETURN, L'\r');
      } else {
        driver.Click(driver.Find(form, "btn_ok"));
      }
      auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(driver.Text(driver.Find(boxes[0], "title")), "提示");
      EXPECT_EQ(driver.Text(driver.Find(boxes[0], "content")), "请输入设备名称");
      EXPECT_TRUE(driver.Visible(driver.Find(boxes[0], "btn_yes")));
      EXPECT_EQ(driver.Text(driver.Find(boxes[0], "btn_yes")), "确定");
      EXPECT_FALSE(driver.Visible(driver.Find(boxes[0], "btn_no")));
      EXPECT_FALSE(driver.Visible(driver.Find(boxes[0], "chk_not_tips")));
      EXPECT_EQ(boxes[0]->GetParentHWND(), form->GetHWND());
      driver.Click(driver.Find(boxes[0], "btn_yes"));
      EXPECT_FALSE(Open(L"MsgBox"));
      // The dialog stays, its text as it was, and the closure is not called.
      EXPECT_TRUE(Open(L"RenameForm"));
      EXPECT_EQ(driver.Text(edit), "");
      EXPECT_TRUE(names.empty());
      // Then a name goes through.
      driver.Type(edit, std::wstring(L"分组一"));
      driver.Click(driver.Find(form, "btn_ok"));
      EXPECT_EQ(names, std::vector<std::string>{"分组一"});
      names.clear();
    }
  });
}

// A second Enter or click before the posted close has run renames nothing
// twice.
TEST_F(RenameTest, OneNamePerDialog) {
  driver.Run([&] {
    RenameForm* form = OpenRename(L"旧名字");
    ASSERT_NE(form, nullptr);
    // Activate leaves the close waiting in the queue, which driver.Click would not, so the next
    // two calls reach a dialog that has already answered. Of the three, just one may hand on the
    // name.
    driver.Find(form, "btn_ok")->Activate();
    driver.Find(form, "btn_ok")->Activate();
    driver.Find(form, "edit_rename")->SendEvent(ui::kEventReturn);
    driver.RunPending();
    EXPECT_EQ(names, std::vector<std::string>{"旧名字"});
    EXPECT_FALSE(Open(L"RenameForm"));
  });
}

TEST_F(RenameTest, CancelAndTheFrameCloseWithoutTheClosure) {
  driver.Run([&] {
    RenameForm* form = OpenRename(L"旧名字");
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_cancel"));
    EXPECT_FALSE(Open(L"RenameForm"));
    form = OpenRename(L"旧名字");
    ASSERT_NE(form, nullptr);
    form->SendMessage(WM_CLOSE);
    driver.RunPending();
    EXPECT_FALSE(Open(L"RenameForm"));
    EXPECT_TRUE(names.empty());
  });
}

// Batch rename over five phones: 201 (type "1"), 202 ("2") and 203 ("4")
// ticked and listed in that order, 204 ticked but not listed, 205 listed
// but not ticked.
class BatchRenameTest : public RenameTest {
 protected:
  // Starts the kit first and then lays out the phones. The last two values of a row are ticked and
  // listed, so Set alone lists 201, 205 and 202 in that order.
  void SetUp() override {
    RenameTest::SetUp();
    phones.Set({
        {203, "VC00000333", "三号机", "4", true, false},  // listed below, after 202
        {201, "AC123456789", "一号机", "1", true, true},
        {205, "HX00000555", "五号机", "5", false, true},
        {202, "VC00000222", "二号机", "2", true, true},
        {204, "HX00000444", "四号机", "5", true, false},
    });
    {
      auto lock = UserManager::getInstance().lock();
      // Appending 203 puts it after 202 although its record comes first, so the rows expected
      // later show that list order counts, not record order.
      UserManager::getInstance().getVisiblePadList().push_back(203);
    }
    // Lengths of the short ids: 4 characters from the end for the AC code (6789), 6 for the HX
    // codes (000555 for 205). The VC codes show an empty short id in these tests.
    phones.SetShortNumbers(4, 6);
  }

  // The closure stores its text and a copy of the preview map as it stands during the call, so a
  // test can tell whether the map was filled before or after the callback.
  BatchRenameForm* OpenBatch() {
    return driver.Open<BatchRenameForm>(
        [this](const std::wstring& text) {
          callbacks.push_back(wideToUtf8(text));
          previewsAtCallback = PhoneState::Previews();
        },
        L"批量重命名");
  }
  // Each row's short id, current name and new name.
  std::vector<std::vector<std::string>> Rows(BatchRenameForm* form) {
    std::vector<std::vector<std::string>> rows;
    auto* list = driver.FindAs<ui::ListBox>(form, "batch_rename_list");
    // A list that is not found gives no rows instead of a crash, and the comparison in the test
    // then fails.
    for (int i = 0; list && i < list->GetCount(); ++i) {
      ui::Control* row = list->GetItemAt(static_cast<size_t>(i));
      std::vector<std::string> texts;
      for (const wchar_t* name : {L"label_id", L"label_current_name", L"label_name_preview"}) {
        ui::Control* label = form->FindSubControlByName(row, name);
        // A lost label becomes a visible text in the failed comparison rather than a null access.
        texts.push_back(label ? label->GetUTF8Text() : "<missing>");
      }
      rows.push_back(texts);
    }
    return rows;
  }
  std::vector<std::string> NewNames(BatchRenameForm* form) {
    std::vector<std::string> out;
    for (const auto& row : Rows(form)) out.push_back(row[2]);
    return out;
  }

  PhoneState phones;
  std::vector<std::string> callbacks;
  std::unordered_map<int32_t, std::string> previewsAtCallback;
};

TEST_F(BatchRenameTest, RowsShowTheTickedListedPhonesWithTheirShortIds) {
  driver.Run([&] {
    BatchRenameForm* form = OpenBatch();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_title")), "批量重命名");
    EXPECT_EQ(driver.Text(driver.Find(form, "edit_serial_number")), "1");
    // No prefix and a start of 1 give the bare numbers 1 to 3. 204 and 205 are left out because a
    // row needs both the tick and a place in the list.
    EXPECT_EQ(Rows(form), (std::vector<std::vector<std::string>>{
                              {"6789", "一号机", "1"}, {"", "二号机", "2"}, {"", "三号机", "3"}}));
    auto* list = driver.FindAs<ui::ListBox>(form, "batch_rename_list");
    ui::Control* preview = form->FindSubControlByName(list->GetItemAt(0), L"label_name_preview");
    EXPECT_EQ(preview->GetStateTextColor(ui::kControlStateNormal), L"delay_green");
    // Comparing the name alone would pass for a colour that the skin does not define; it must also
    // resolve to a value.
    EXPECT_NE(preview->ResolveColor(L"delay_green"), 0u);
    form->DestroyWindow();

    // A length past the code's gives the whole code.
    phones.SetShortNumbers(20, 6);
    form = OpenBatch();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Rows(form)[0][0], "AC123456789");
  });
}

TEST_F(BatchRenameTest, StartNumberFollowsTheTypedTextAndTheButtons) {
  // The number is read from the front of the text: leading blanks and a sign are taken, reading
  // stops at the first other character, and no digits give 0. So 12a starts at 12, ab at 0, and
  // 007 at 7 without its zeros.
  struct Case {
    const wchar_t* typed;  // the start-number box's new text
    std::vector<std::string> names;
  } cases[] = {
      {L"", {"A1", "A2", "A3"}},           {L"007", {"A7", "A8", "A9"}},
      {L"12a", {"A12", "A13", "A14"}},     {L"ab", {"A0", "A1", "A2"}},
      {L"-5", {"A-5", "A-4", "A-3"}},      {L" 3", {"A3", "A4", "A5"}},
      {L"+4", {"A4", "A5", "A6"}},         {L"999", {"A999", "A1000", "A1001"}},
      {L"-", {"A0", "A1", "A2"}},          {L"1234", {"A123", "A124", "A125"}},  // typing stops at 3
  };
  driver.Run([&] {
    BatchRenameForm* form = OpenBatch();
    ASSERT_NE(form, nullptr);
    driver.Type(driver.Find(form, "edit_prefix"), std::wstring(L"A"));
    EXPECT_EQ(NewNames(form), (std::vector<std::string>{"A1", "A2", "A3"}));
    ui::Control* number = driver.Find(form, "edit_serial_number");
    for (const Case& c : cases) {
      SCOPED_TRACE(wideToUtf8(c.typed));
      // Cleared first because the box takes three typed characters at most; leftover text would
      // use up that room.
      number->SetText(L"");
      driver.Type(number, std::wstring(c.typed));
      EXPECT_EQ(NewNames(form), c.names);
    }

    // The buttons step without bounds and show the number whole.
    number->SetText(L"1");
    ui::Control* reduce = driver.Find(form, "btn_reduce_sorting");
    driver.Click(reduce);
    EXPECT_EQ(NewNames(form), (std::vector<std::string>{"A0", "A1", "A2"}));
    driver.Click(reduce);
    EXPECT_EQ(NewNames(form), (std::vector<std::string>{"A-1", "A0", "A1"}));
    EXPECT_EQ(driver.Text(number), "-1");
    number->SetText(L"999");
    driver.Click(driver.Find(form, "btn_add_sorting"));
    // The limit of three characters holds for typing only: the button writes 1000 in full, and
    // startNumber agrees with the box.
    EXPECT_EQ(driver.Text(number), "1000");
    EXPECT_EQ(form->startNumber(), 1000);
    EXPECT_EQ(NewNames(form), (std::vector<std::string>{"A1000", "A1001", "A1002"}));
    number->SetText(L"-99");
    driver.Click(reduce);
    EXPECT_EQ(NewNames(form), (std::vector<std::string>{"A-100", "A-99", "A-98"}));

    // Suffix, and both affixes held to 8 characters.
    driver.Type(driver.Find(form, "edit_suffix"), std::wstring(L"号机甲乙丙丁戊己庚"));
    // The prefix box still holds A, so of these nine letters only B to H fit. The suffix typed
    // above loses its ninth character, and the number -100 between them is not cut.
    driver.Type(driver.Find(form, "edit_prefix"), std::wstring(L"BCDEFGHIJ"));
    EXPECT_EQ(NewNames(form)[0], "ABCDEFGH-100号机甲乙丙丁戊己");
  });
}

TEST_F(BatchRenameTest, RowsFollowTheTicksAtEachRefresh) {
  driver.Run([&] {
    BatchRenameForm* form = OpenBatch();
    ASSERT_NE(form, nullptr);
    // Typing in an affix box makes the form build its rows again from the current ticks. 205 then
    // takes second place because it is listed between 201 and 202.
    phones.Tick(202, false);
    phones.Tick(205, true);
    driver.Type(driver.Find(form, "edit_prefix"), std::wstring(L"P"));
    EXPECT_EQ(Rows(form), (std::vector<std::vector<std::string>>{
                              {"6789", "一号机", "P1"}, {"000555", "五号机", "P2"}, {"", "三号机", "P3"}}));
    // With 201 gone the numbering starts again at the first remaining row, so 205 moves from P2 to
    // P1s.
    phones.Tick(201, false);
    driver.Type(driver.Find(form, "edit_suffix"), std::wstring(L"s"));
    EXPECT_EQ(Rows(form), (std::vector<std::vector<std::string>>{{"000555", "五号机", "P1s"}, {"", "三号机", "P2s"}}));
  });
}

TEST_F(BatchRenameTest, ConfirmFillsTheMapAndCancelLeavesIt) {
  // Id 999 belongs to no phone here and 201 has an old entry, so the test can tell replacing the
  // map from merging into it: after confirming, 999 must be gone and 201 must hold A1.
  const std::unordered_map<int32_t, std::string> earlier{{999, "old"}, {201, "older"}};
  driver.Run([&] {
    PhoneState::SetPreviews(earlier);
    BatchRenameForm* form = OpenBatch();
    ASSERT_NE(form, nullptr);
    driver.Type(driver.Find(form, "edit_prefix"), std::wstring(L"A"));
    driver.Click(driver.Find(form, "btn_cancel"));
    EXPECT_FALSE(Open(L"BatchRenameForm"));
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(PhoneState::Previews(), earlier);

    form = OpenBatch();
    ASSERT_NE(form, nullptr);
    form->SendMessage(WM_CLOSE);
    driver.RunPending();
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(PhoneState::Previews(), earlier);

    form = OpenBatch();
    ASSERT_NE(form, nullptr);
    driver.Type(driver.Find(form, "edit_prefix"), std::wstring(L"A"));
    driver.Find(form, "btn_yes")->Activate();
    driver.Find(form, "btn_yes")->Activate();  // before the posted close
    driver.RunPending();
    const std::unordered_map<int32_t, std::string> expected{{201, "A1"}, {202, "A2"}, {203, "A3"}};
    // One call for two activations. Its text is empty, so the new names travel through the map and
    // not through the argument.
    EXPECT_EQ(callbacks, std::vector<std::string>{""});
    EXPECT_EQ(previewsAtCallback, expected);  // filled before the callback
    EXPECT_EQ(PhoneState::Previews(), expected);
    EXPECT_FALSE(Open(L"BatchRenameForm"));
  });
}

}  // namespace
}  // namespace device_ops_test
