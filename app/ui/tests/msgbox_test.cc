// The message box on the headless kit with the program's own skin. Text
// metrics are the kit's headless ones: a font of size F advances F/2 for
// ASCII and F for other characters; a line is F*4/3 high. The skin's text
// font is 14 (a line of 18 at 100 %, 28 at 150 %) and the text is 320 wide.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;
using nim_comp::MsgBoxRet;

std::wstring ResourceRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "resources").string()); }

// A plain window to own the boxes.
class OwnerWindow : public ui::Window {
 public:
  OwnerWindow() {
    Create(nullptr, L"Owner", WS_CAPTION | WS_SYSMENU, 0, false, ui::UiRect(100, 100, 900, 700));
    AttachDialog(new ui::VBox());
    ShowWindow(true, true);
  }
  void OnFinalMessage(HWND) override { delete this; }
};

nim_comp::MsgBox* OpenBox() {
  auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
  return boxes.empty() ? nullptr : dynamic_cast<nim_comp::MsgBox*>(boxes.back());
}

struct Answer {
  MsgBoxRet ret;
  bool notRemind;
  bool boxGone;        // the box was destroyed before the callback ran
  bool ownerEnabled;
};

TEST(MsgBox, SizeFollowsTheTextTheCheckBoxAndTheScale) {
  std::wstring tall;
  for (int i = 0; i < 20; ++i) tall += L"line\n";
  tall += L"last";  // 21 lines
  struct Case {
    int scale;
    std::wstring text;
    bool check;
    int width;
    int height;
    int scrollRange;
  } cases[] = {
      // 320 + 40; one line of 18 + 135, or + 167 with the check box.
      {100, L"你好，世界", false, 360, 153, 0},
      {100, L"你好，世界", true, 360, 185, 0},
      // 21 lines of 18 = 378: shown as 200, the rest (178) scrolls.
      {100, tall, false, 360, 335, 178},
      {100, tall, true, 360, 367, 178},
      // 150 %: text 480 wide, a line 28 high; 40 -> 60, 135 -> 203,
      // 167 -> 251 (MulDiv rounds the halves up).
      {150, L"你好，世界", false, 540, 231, 0},
      {150, L"你好，世界", true, 540, 279, 0},
      // 21 lines of 28 = 588, shown as 200 (not scaled): 403.
      {150, tall, false, 540, 403, 388},
      // 22 characters of 14 (308) fit the 320; the 23rd wraps.
      {100, std::wstring(22, L'字'), false, 360, 153, 0},
      {100, std::wstring(23, L'字'), false, 360, 171, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    SCOPED_TRACE(ui::WideToUtf8(c.text));
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(ResourceRoot(), nullptr, c.scale));
    driver.Run([&] {
      nim_comp::ShowMsgBox(nullptr, nullptr, c.text, false, L"标题", false, L"确定", false, L"", false, c.check);
      driver.RunPending();
      nim_comp::MsgBox* box = OpenBox();
      ASSERT_NE(box, nullptr);
      ui::UiRect rc = box->GetWindowRect();
      EXPECT_EQ(rc.GetWidth(), c.width);
      EXPECT_EQ(rc.GetHeight(), c.height);
      box->ProcessLayout();
      auto* scroll = driver.FindAs<ui::ScrollableBox>(box, "scroll_content");
      ASSERT_NE(scroll, nullptr);
      EXPECT_EQ(scroll->GetScrollRange().cy, c.scrollRange);
      EXPECT_EQ(driver.Visible(driver.Find(box, "chk_not_tips")), c.check);
      // Centred in the work area, as there is no owner.
      EXPECT_EQ(rc.left, (1920 - c.width) / 2);
    });
  }
}

TEST(MsgBox, ButtonsShownAndFocusedByTheirTexts) {
  struct Case {
    std::wstring yes;
    std::wstring no;
    bool yesShown;
    bool noShown;
    const char* focused;  // null: neither
  } cases[] = {
      {L"STRING_OK", L"取消", true, true, "btn_yes"},
      {L"", L"取消", false, true, "btn_no"},
      {L"STRING_OK", L"", true, false, "btn_yes"},
      {L"", L"", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ui::WideToUtf8(c.yes + L"|" + c.no));
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(ResourceRoot()));
    driver.Run([&] {
      nim_comp::ShowMsgBox(nullptr, nullptr, L"内容", false, L"STRING_SYSTEM_TIPS", true, c.yes, true, c.no, false);
      driver.RunPending();
      nim_comp::MsgBox* box = OpenBox();
      ASSERT_NE(box, nullptr);
      ui::Control* yes = driver.Find(box, "btn_yes");
      ui::Control* no = driver.Find(box, "btn_no");
      EXPECT_EQ(driver.Visible(yes), c.yesShown);
      EXPECT_EQ(driver.Visible(no), c.noShown);
      if (c.yesShown) {
        EXPECT_EQ(driver.Text(yes), "确定");  // from the language table
      }
      if (c.noShown) {
        EXPECT_EQ(driver.Text(no), "取消");
      }
      ui::Control* focus = box->GetFocus();
      if (c.focused) {
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->GetUTF8Name(), c.focused);
      } else {
        EXPECT_EQ(focus, nullptr);
      }
      EXPECT_EQ(driver.Text(driver.Find(box, "title")), "系统提示");
      EXPECT_EQ(box->GetText(), L"系统提示");
      EXPECT_TRUE(box->IsActive());
    });
  }
}

TEST(MsgBox, AnswersAfterTheCloseWithTheCheckBoxStateAndFreesTheOwner) {
  struct Case {
    const char* button;
    bool tick;
    MsgBoxRet ret;
  } cases[] = {
      {"btn_yes", true, nim_comp::MB_YES},
      {"btn_no", false, nim_comp::MB_NO},
      {"closebtn", true, nim_comp::MB_CLOSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(ResourceRoot()));
    driver.Run([&] {
      auto* owner = new OwnerWindow();
      std::vector<Answer> answers;
      nim_comp::ShowMsgBox(
          owner->GetHWND(),
          [&](MsgBoxRet ret, bool notRemind) {
            answers.push_back({ret, notRemind, OpenBox() == nullptr, owner->IsWindowEnabled()});
          },
          L"退出吗？", false, L"提示", false, L"退出程序", false, L"最小化到托盘", false, true);
      driver.RunPending();
      nim_comp::MsgBox* box = OpenBox();
      ASSERT_NE(box, nullptr);
      EXPECT_FALSE(owner->IsWindowEnabled());
      EXPECT_TRUE(box->IsActive());
      // Centred over the owner.
      ui::UiRect rc = box->GetWindowRect();
      EXPECT_EQ(rc.left, 100 + (800 - rc.GetWidth()) / 2);
      EXPECT_EQ(rc.top, 100 + (600 - rc.GetHeight()) / 2);

      // Clicks on other controls give no answer.
      driver.Click(driver.Find(box, "title"));
      driver.Click(driver.Find(box, "content"));
      if (c.tick) driver.Click(driver.Find(box, "chk_not_tips"));
      EXPECT_TRUE(answers.empty());
      ASSERT_NE(OpenBox(), nullptr);

      driver.Click(driver.Find(box, c.button));
      driver.RunPending();
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].ret, c.ret);
      EXPECT_EQ(answers[0].notRemind, c.tick);
      EXPECT_TRUE(answers[0].boxGone);
      EXPECT_TRUE(answers[0].ownerEnabled);
      EXPECT_TRUE(owner->IsActive());
      EXPECT_EQ(OpenBox(), nullptr);
    });
  }
}

TEST(MsgBox, OnlyTheCloseButtonEndsABoxWithoutAnswerButtons) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(ResourceRoot()));
  driver.Run([&] {
    std::optional<MsgBoxRet> answer;
    nim_comp::ShowMsgBox(nullptr, [&](MsgBoxRet ret, bool) { answer = ret; }, L"请稍候", false, L"提示", false,
                         L"", false, L"", false);
    driver.RunPending();
    nim_comp::MsgBox* box = OpenBox();
    ASSERT_NE(box, nullptr);
    driver.Click(driver.Find(box, "btn_yes"));  // hidden: the click finds nothing
    driver.Click(driver.Find(box, "btn_no"));
    EXPECT_FALSE(answer.has_value());
    ASSERT_NE(OpenBox(), nullptr);
    driver.Click(driver.Find(box, "closebtn"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, nim_comp::MB_CLOSE);
  });
}

TEST(MsgBox, ClosedWithItsOwnerWithoutAnAnswer) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(ResourceRoot()));
  driver.Run([&] {
    auto* owner = new OwnerWindow();
    int answers = 0;
    nim_comp::ShowMsgBox(owner->GetHWND(), [&](MsgBoxRet, bool) { ++answers; }, L"内容");
    driver.RunPending();
    ASSERT_NE(OpenBox(), nullptr);
    owner->DestroyWindow();
    driver.RunPending();
    EXPECT_EQ(OpenBox(), nullptr);
    EXPECT_EQ(answers, 0);
  });
}

TEST(MsgBox, ShownFromAWorkerIsPostedToTheUiThread) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(ResourceRoot()));
  driver.Run([&] {
    int answers = 0;
    std::thread worker([&] {
      nim_comp::ShowMsgBox(nullptr, [&](MsgBoxRet, bool) { ++answers; }, L"来自工作线程");
    });
    worker.join();
    EXPECT_EQ(OpenBox(), nullptr);  // nothing touched off the UI thread
    driver.RunPending();
    nim_comp::MsgBox* box = OpenBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(box, "content")), "来自工作线程");
    driver.Click(driver.Find(box, "btn_yes"));
    EXPECT_EQ(answers, 1);
  });
}

// The same notice reported again over the same window while it is open
// adds no box; another text, title or owner, a box that asks (it has a
// callback), or the notice after it was closed, does.
TEST(MsgBox, AnOpenNoticeIsNotShownTwiceOverItsOwner) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(ResourceRoot()));
  driver.Run([&] {
    auto* owner = new OwnerWindow();
    auto* other = new OwnerWindow();
    auto count = [] { return ui::TestDriver::FindWindows(L"MsgBox").size(); };
    auto notice = [](HWND over, const std::wstring& text, const std::wstring& title = L"系统提示") {
      nim_comp::ShowMsgBox(over, nullptr, text, false, title, false, L"STRING_OK", true, L"", false);
    };
    const std::wstring bad = L"服务器返回数据格式错误";
    for (int i = 0; i < 13; ++i) notice(owner->GetHWND(), bad);
    driver.RunPending();
    EXPECT_EQ(count(), 1u);
    nim_comp::MsgBox* first = OpenBox();
    ASSERT_NE(first, nullptr);

    const struct {
      const char* what;
      std::function<void()> show;
    } others[] = {
        {"another text", [&] { notice(owner->GetHWND(), L"数据返回为空"); }},
        {"another title", [&] { notice(owner->GetHWND(), bad, L"提示"); }},
        {"another owner", [&] { notice(other->GetHWND(), bad); }},
        {"a question", [&] { nim_comp::ShowMsgBox(owner->GetHWND(), [](MsgBoxRet, bool) {}, bad, false, L"系统提示", false); }},
    };
    size_t expected = 1;
    for (const auto& o : others) {
      o.show();
      driver.RunPending();
      EXPECT_EQ(count(), ++expected) << o.what;
    }

    // Closed, the notice may show again, once.
    driver.Click(driver.Find(first, "btn_yes"));
    driver.RunPending();
    EXPECT_EQ(count(), expected - 1);
    notice(owner->GetHWND(), bad);
    notice(owner->GetHWND(), bad);
    driver.RunPending();
    EXPECT_EQ(count(), expected);
  });
}

TEST(MsgBox, NoWindowNoCallback) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(ResourceRoot()));
  driver.Host().fail_create = true;
  driver.Run([&] {
    int answers = 0;
    nim_comp::ShowMsgBox(nullptr, [&](MsgBoxRet, bool) { ++answers; }, L"内容");
    driver.RunPending();
    EXPECT_EQ(OpenBox(), nullptr);
    EXPECT_EQ(answers, 0);
  });
}

}  // namespace

// The box of an address or folder the desktop could not open: its copy
// button, named for what it copies, puts exactly the text's last line on
// the clipboard and leaves the box open; a plain box has no copy button.
TEST(MsgBox, TheFailureBoxCopiesTheLineToOpenByHand) {
  const std::wstring address = L"https://127.0.0.1:4433/customer/chat?channel=pc&fntq=hft-10001#/welcome";
  const std::wstring folder = L"/home/user/.local/share/vantorix/screenshot";
  struct Case {
    std::wstring text;
    const char* label;  // null: no copy button
    std::wstring copied;
  } cases[] = {
      {L"无法打开网页：系统中没有找到可以打开它的浏览器。\n请复制下面的地址，在浏览器中打开：\n" + address, "复制地址",
       address},
      {L"无法打开文件夹：系统中没有找到可以打开它的文件管理器。\n文件夹位置：\n" + folder, "复制路径", folder},
      {L"无法打开：系统中没有打开程序 xdg-open（请安装 xdg-utils）", nullptr, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ui::WideToUtf8(c.text));
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(ResourceRoot()));
    driver.Run([&] {
      driver.Host().clipboard = L"before";
      nim_comp::ShowShellOpenFailure(c.text);
      driver.RunPending();
      nim_comp::MsgBox* box = OpenBox();
      ASSERT_NE(box, nullptr);
      ui::Control* copy = driver.Find(box, "btn_copy");
      EXPECT_EQ(driver.Visible(copy), c.label != nullptr);
      if (!c.label) return;
      EXPECT_EQ(driver.Text(copy), c.label);
      driver.Click(copy);
      driver.RunPending();
      EXPECT_EQ(driver.Host().clipboard, c.copied);
      EXPECT_EQ(OpenBox(), box);
      driver.Click(driver.Find(box, "btn_yes"));
      driver.RunPending();
      EXPECT_EQ(OpenBox(), nullptr);
    });
  }
}
