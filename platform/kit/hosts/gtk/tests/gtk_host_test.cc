// The GTK host on a real X display (Xvfb): a skin painted on the screen,
// clicks and typing synthesised with xdotool, repaints asked for from
// another thread, dropped files and window geometry. Skipped without a
// display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/window.h"
#include "platform/win/drop_files.h"

// The X window of a GDK window; declared here because the X11 headers'
// macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace ui {
namespace {

using gtk_test::PumpUntil;
using gtk_test::ScreenPixel;

constexpr uint32_t kGreen = 0x00C800;

// A control whose colour another thread changes, counting its paints.
class ColorBox : public Control {
 public:
  std::atomic<uint32_t> color{0xFFFF00FF};
  std::atomic<int> paints{0};
  void PaintBkColor(IRenderContext* ctx) override {
    ++paints;
    ctx->FillRect(GetPos(), color.load());
  }
};

struct Message {
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

class SampleForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"gtk_sample.xml"; }
  std::wstring GetWindowClassName() const override { return L"GtkSampleForm"; }
  Control* CreateControl(const std::wstring& cls) override {
    if (cls == L"ColorBox") return new ColorBox();
    return nullptr;
  }
  void InitWindow() override {
    FindControl(L"btn")->AttachClick([this](EventArgs*) {
      ++clicks;
      return true;
    });
    FindControl(L"edit")->AttachTextChange([this](EventArgs*) {
      ++text_changes;
      return true;
    });
  }
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
    if (uMsg == WM_KEYDOWN || uMsg == WM_KEYUP || uMsg == WM_CHAR || uMsg == WM_SIZE || uMsg == WM_MOVE) {
      messages.push_back({uMsg, wParam, lParam});
    }
    if (uMsg == WM_DROPFILES) {
      HDROP drop = reinterpret_cast<HDROP>(wParam);
      UINT n = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
      for (UINT i = 0; i < n; ++i) {
        wchar_t buf[260];
        DragQueryFileW(drop, i, buf, 260);
        dropped.push_back(buf);
      }
      DragFinish(drop);
      return 0;
    }
    return WindowImplBase::HandleMessage(uMsg, wParam, lParam);
  }
  void OnFinalMessage(HWND) override {}  // the test owns the object

  int clicks = 0;
  int text_changes = 0;
  std::vector<Message> messages;
  std::vector<std::wstring> dropped;
};

const char kSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300">
  <VBox name="root" bkcolor="#FF2040C0">
    <HBox height="60">
      <Control name="red" width="100" bkcolor="#FFFF0000"/>
      <Control name="pic" width="100" bkimage="green.png"/>
      <Label name="cn" width="200" text="中文测试" font="big" normaltextcolor="#FF000000" bkcolor="#FFFFFFFF"/>
    </HBox>
    <Button name="btn" width="120" height="40" text="OK" bkcolor="#FF00FFFF"/>
    <RichEdit name="edit" height="40" bkcolor="#FFFFFFFF" normaltextcolor="#FF000000"/>
    <HBox height="60">
      <ColorBox name="color" width="60" height="60"/>
      <Control/>
      <ColorBox name="far" width="60" height="60"/>
    </HBox>
  </VBox>
</Window>
)";

class GtkHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::HostAvailable()) GTEST_SKIP() << "no display (DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "unset") << ")";
    root_ = gtk_test::MakeTempDir();
    ASSERT_FALSE(root_.empty());
    std::string theme = root_ + "/themes/default";
    ASSERT_EQ(g_mkdir_with_parents((theme + "/vexa").c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir_with_parents((root_ + "/lang/zh_CN").c_str(), 0700), 0);
    std::ofstream(theme + "/global.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<Global><Font id="normal" name="system" size="14" default="true"/><Font id="big" name="system" size="24"/></Global>
)";
    std::ofstream(theme + "/vexa/gtk_sample.xml") << kSkin;
    std::ofstream(theme + "/vexa/gtk_menu.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<Window><VBox name="rows" width="120" height="auto" bkcolor="#FFFFFFFF"/></Window>
)";
    std::ofstream(root_ + "/lang/zh_CN/strings.ini") << "STRING_OK=OK\n";
    ASSERT_TRUE(gtk_test::WriteSolidPng(theme + "/green.png", 8, 8, kGreen));
    ASSERT_EQ(g_mkdir_with_parents((root_ + "/icons").c_str(), 0700), 0);
    ASSERT_TRUE(gtk_test::WriteSolidPng(root_ + "/icons/108.png", 16, 16, kGreen));
    ASSERT_TRUE(GlobalManager::Startup(Utf8ToWide(root_ + "/"), nullptr, false));
  }
  void TearDown() override {
    if (GlobalManager::IsStarted()) GlobalManager::Shutdown();
    if (!root_.empty()) {
      std::string cmd_root = root_;
      gtk_test::Run({"/bin/rm", "-rf", cmd_root});
    }
  }

  // Opens the form at (x, y) with the focus and waits until it is painted;
  // `least` (when given) is its least size.
  void Open(SampleForm& form, int x, int y, DWORD style = WS_POPUP, UiSize least = UiSize{0, 0}) {
    ASSERT_NE(form.Create(nullptr, L"GtkSampleForm", style, 0, false), nullptr);
    if (least.cx > 0 || least.cy > 0) form.SetMinInfo(least.cx, least.cy);
    form.SetPos(UiRect(x, y, x + 400, y + 300), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(x + 50, y + 30) == 0xFF0000; }))
        << std::hex << ScreenPixel(x + 50, y + 30);
  }

  std::string root_;
};

TEST_F(GtkHostTest, SkinIsPaintedOnTheScreen) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 100, 100);
    EXPECT_EQ(ScreenPixel(100 + 150, 100 + 30), static_cast<long>(kGreen));  // the PNG, scaled
    EXPECT_EQ(ScreenPixel(100 + 300, 100 + 250), 0x2040C0);                   // the root's colour
    EXPECT_EQ(ScreenPixel(100 + 10, 100 + 80), 0x00FFFF);                     // the button
    // The Chinese label: every character has a glyph, and dark text pixels
    // appear on its white background.
    EXPECT_EQ(CountMissingGlyphs(L"中文测试", 24), 0);
    int dark = 0;
    int white = 0;
    for (int y = 100; y < 160; y += 2) {
      for (int x = 300; x < 500; x += 2) {
        long p = ScreenPixel(x, y);
        if (p == 0xFFFFFF) ++white;
        if (p >= 0 && ((p >> 16) & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && (p & 0xFF) < 0x60) ++dark;
      }
    }
    EXPECT_GT(dark, 20);
    EXPECT_GT(white, 1000);
    // Real text metrics: a CJK character is about as wide as the font size.
    UiSize s = MeasureText(L"中", 24, false, 0);
    EXPECT_GE(s.cx, 20);
    EXPECT_LE(s.cx, 28);
    form.DestroyWindow();
  });
}

// The desktop tells a window it has the keyboard after the fact; by then
// the program may have hidden or minimised it, and it must stay so.
TEST_F(GtkHostTest, AFocusNoticeActivatesAShownWindowButNeverShowsAHiddenOne) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 100, 100);
    SampleForm other;
    Open(other, 600, 100);
    ASSERT_TRUE(other.IsActive());
    GtkWidget* top = GtkHost::Get()->GetToplevel(&form);
    // The keyboard is the form's at the server; the notice comes later.
    ASSERT_TRUE(gtk_test::RunPumping(
        {"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top)))}));
    const auto focusIn = [top] {
      GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
      event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
      event->focus_change.in = TRUE;
      gboolean handled = FALSE;
      g_signal_emit_by_name(top, "focus-in-event", event, &handled);
      gdk_event_free(event);
    };
    focusIn();
    EXPECT_TRUE(form.IsActive());

    other.ActiveWindow();
    form.ShowWindow(false, false);
    ASSERT_TRUE(PumpUntil([&] { return !gtk_widget_get_mapped(top); }));
    focusIn();
    EXPECT_FALSE(form.IsWindowVisible());
    EXPECT_FALSE(form.IsActive());
    EXPECT_FALSE(PumpUntil([&] { return gtk_widget_get_mapped(top); }, 300));

    form.ShowWindow(true, false);
    form.Minimize();
    focusIn();
    EXPECT_TRUE(form.IsMinimized());
    EXPECT_FALSE(form.IsActive());
    other.DestroyWindow();
    form.DestroyWindow();
  });
}

TEST_F(GtkHostTest, WindowRoleIsTheClassName) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    ASSERT_NE(form.Create(nullptr, L"some title", WS_POPUP, 0, false), nullptr);
    GtkWidget* top = GtkHost::Get()->GetToplevel(&form);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(gtk_window_get_role(GTK_WINDOW(top)), nullptr);
    EXPECT_STREQ(gtk_window_get_role(GTK_WINDOW(top)), "GtkSampleForm");
    // Icon resources come from the resource root's icons folder.
    EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(top)), nullptr);
    form.SetIcon(108);
    EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(top)), nullptr);
    form.SetIcon(109);  // no such file
    EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(top)), nullptr);
    form.DestroyWindow();
  });
}

TEST_F(GtkHostTest, ClickReachesTheButton) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 200, 150);
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "--sync", "260", "230", "click", "1"}));
    EXPECT_TRUE(PumpUntil([&] { return form.clicks == 1; }));
    // Leaving the window takes the mouse off the button.
    int left = 0;
    form.FindControl(L"btn")->AttachMouseLeave([&](EventArgs*) {
      ++left;
      return true;
    });
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "--sync", "1500", "900"}));
    EXPECT_TRUE(PumpUntil([&] { return left == 1; }));
    EXPECT_EQ(form.GetHoverControl(), nullptr);
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "--sync", "260", "230"}));
    ASSERT_TRUE(PumpUntil([&] { return form.GetHoverControl() == form.FindControl(L"btn"); }));
    // The button's press and release showed in the key state, and the
    // cursor over it is the arrow; the program may set another shape.
    EXPECT_EQ(GetKeyState(VK_LBUTTON), 0);
    EXPECT_EQ(GtkHost::Get()->GetCursorShape(&form), IDC_ARROW);
    SetCursor(LoadCursor(nullptr, IDC_SIZEALL));
    EXPECT_EQ(GtkHost::Get()->GetCursorShape(&form), IDC_SIZEALL);
    form.DestroyWindow();
  });
}

// A menu's maker gives it its entries, title and place after making it, in
// the same turn of the UI thread: the X server maps it only after all of
// that, so a click the moment it shows meets the entries where they are
// drawn, not an empty menu of another size.
TEST_F(GtkHostTest, AMenuIsMappedWithTheSizeAndPlaceItsMakerGaveItInTheSameTurn) {
  gtk_test::RunOnUiThread([&] {
    gtk_test::MapWatch watch;
    auto* menu = new nim_comp::CMenuWnd(nullptr);
    menu->Init(L"vexa/gtk_menu.xml", L"xml", POINT{300, 200});
    ASSERT_TRUE(IsWindow(menu->GetHWND()));
    auto* rows = dynamic_cast<Box*>(menu->FindControl(L"rows"));
    ASSERT_NE(rows, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto* row = new Control();
      row->SetFixedHeight(32);
      rows->Add(row);
    }
    menu->SetText(L"GtkMenuTitle");
    menu->FitToContent(POINT{300, 200});
    EXPECT_EQ(gtk_test::Text(menu->GetWindowRect()), gtk_test::Text(UiRect(300, 200, 420, 296)));
    GtkWidget* top = GtkHost::Get()->GetToplevel(menu);
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(top); }, 30000));
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    UiRect mapped;
    ASSERT_TRUE(PumpUntil([&] { return watch.GeometryAtFirstMap(xid, &mapped); }, 30000));
    EXPECT_EQ(gtk_test::Text(mapped), gtk_test::Text(UiRect(300, 200, 420, 296)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "GtkMenuTitle");
    HWND hwnd = menu->GetHWND();
    menu->Close();
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }, 30000));
  });
}

// Without a window manager the keyboard can follow the pointer. A window
// the program then opens under the pointer with the keyboard (a menu) has
// it at once by following the pointer, and then for good by the program's
// request; the server tells of the first ending before the second begins.
// The window must not hear that it lost the activation: a menu closes on
// that.
TEST_F(GtkHostTest, AWindowGivenTheKeyboardWhereThePointerIsNeverHearsItLostIt) {
  class ActivationForm : public SampleForm {
   public:
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
      if (uMsg == WM_ACTIVATE) activations.push_back(LOWORD(wParam));
      return SampleForm::HandleMessage(uMsg, wParam, lParam);
    }
    std::vector<int> activations;
  };
  gtk_test::RunOnUiThread([&] {
    SampleForm below;
    Open(below, 200, 150);
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "--sync", "500", "400"}));
    ASSERT_TRUE(gtk_test::FocusFollowsPointer());
    // The user's latest press (on the form, away from its controls) is
    // newer than that change: the program's requests for the keyboard are
    // stamped with it.
    ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "click", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return below.IsActive(); }, 30000));
    ActivationForm popup;
    Open(popup, 450, 350);  // over the pointer, with the keyboard
    GtkWidget* top = GtkHost::Get()->GetToplevel(&popup);
    ASSERT_NE(top, nullptr);
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    ASSERT_TRUE(PumpUntil([&] { return gtk_test::FocusedXWindow() == xid; }, 30000));
    // Everything the server told of the change is read and handled.
    gdk_display_sync(gdk_display_get_default());
    PumpUntil([] { return false; }, 100);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(popup.IsActive());
    EXPECT_EQ(popup.activations, std::vector<int>{WA_ACTIVE});
    popup.DestroyWindow();
    below.DestroyWindow();
  });
}

TEST_F(GtkHostTest, TypingReachesTheRichEditWithKeyMessages) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 300, 200);
    auto* edit = dynamic_cast<RichEdit*>(form.FindControl(L"edit"));
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "--sync", "500", "320", "click", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return form.GetFocus() == edit; }));
    EXPECT_EQ(GtkHost::Get()->GetCursorShape(&form), IDC_IBEAM);
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "type", "--delay", "30", "ab"}));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetText() == L"ab"; })) << WideToUtf8(edit->GetText());
    // With the input method detached (as a form may ask), typing still
    // arrives as key messages and characters.
    HIMC himc = ImmAssociateContext(form.GetHWND(), nullptr);
    EXPECT_NE(himc, nullptr);
    EXPECT_FALSE(GtkHost::Get()->IsInputMethodEnabled(&form));
    EXPECT_EQ(ImmGetContext(form.GetHWND()), nullptr);
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "type", "--delay", "30", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetText() == L"ab1"; })) << WideToUtf8(edit->GetText());
    EXPECT_EQ(ImmAssociateContext(form.GetHWND(), himc), nullptr);
    EXPECT_TRUE(GtkHost::Get()->IsInputMethodEnabled(&form));
    // Ctrl+V pastes the desktop's clipboard.
    GtkHost::Get()->SetClipboardText(L"粘贴");
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "key", "ctrl+v"}));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetText() == L"ab1粘贴"; })) << WideToUtf8(edit->GetText());
    EXPECT_GE(form.text_changes, 3);
    // 'a': key down with VK 'A' and the evdev scan 30, the character, then
    // the key up with the previous-state and transition bits.
    bool down = false;
    bool chr = false;
    bool up = false;
    for (const Message& m : form.messages) {
      uint32_t lp = static_cast<uint32_t>(m.lp);
      if (m.msg == WM_KEYDOWN && m.wp == 'A') {
        down = true;
        EXPECT_EQ((lp >> 16) & 0xFF, 30u);
        EXPECT_EQ(lp >> 30, 0u);
      }
      if (m.msg == WM_CHAR && m.wp == 'a') {
        chr = true;
        EXPECT_TRUE(down) << "WM_CHAR before WM_KEYDOWN";
      }
      if (m.msg == WM_KEYUP && m.wp == 'A') {
        up = true;
        EXPECT_EQ(lp >> 30, 3u);
      }
    }
    EXPECT_TRUE(down && chr && up);
    bool one = false;
    for (const Message& m : form.messages) one = one || (m.msg == WM_KEYDOWN && m.wp == '1');
    EXPECT_TRUE(one);
    form.DestroyWindow();
  });
}

TEST_F(GtkHostTest, InvalidateFromAnotherThreadRepaints) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 120, 120);
    auto* box = dynamic_cast<ColorBox*>(form.FindControl(L"color"));
    ASSERT_NE(box, nullptr);
    UiRect pos = box->GetPos();
    int px = 120 + pos.left + 30;
    int py = 120 + pos.top + 30;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(px, py) == 0xFF00FF; }));
    std::thread worker([box] {
      box->color = 0xFF00FF00;
      box->Invalidate();
    });
    worker.join();
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(px, py) == 0x00FF00; })) << std::hex << ScreenPixel(px, py);
    form.DestroyWindow();
  });
}

// A closure on the UI thread (no message of the window around it, as when
// an event of the program arrives) adds a control: it shows at its place
// with no input to the window.
TEST_F(GtkHostTest, AControlAddedByAPostedClosureShowsWithoutInput) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 140, 140);
    // Below the skin's rows (60 + 40 + 40 + 60) the root shows its colour.
    const int px = 140 + 50, py = 140 + 200 + 20;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(px, py) == 0x2040C0; })) << std::hex << ScreenPixel(px, py);
    auto* root = dynamic_cast<Box*>(form.FindControl(L"root"));
    ASSERT_NE(root, nullptr);
    nbase::ThreadManager::PostTask(0, [root] {
      auto* added = new Control();
      added->SetFixedHeight(40);
      added->SetBkColor(L"#FFFFFF00");
      root->Add(added);
    });
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(px, py) == 0xFFFF00; })) << std::hex << ScreenPixel(px, py);
    form.DestroyWindow();
  });
}

TEST_F(GtkHostTest, ARepaintOfOneControlPaintsNothingFarFromIt) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 140, 140);
    auto* box = dynamic_cast<ColorBox*>(form.FindControl(L"color"));
    auto* far = dynamic_cast<ColorBox*>(form.FindControl(L"far"));
    ASSERT_TRUE(box && far);
    const UiRect pos = box->GetPos();
    const int px = 140 + pos.left + 30, py = 140 + pos.top + 30;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(px, py) == 0xFF00FF; }));
    const int farBefore = far->paints.load();
    // Five repaints of the box, each seen on the screen: the far box, in
    // none of the repainted rectangles, is not painted again (once at most,
    // should the desktop ask for the whole window meanwhile).
    const uint32_t colours[] = {0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFF808080};
    for (uint32_t c : colours) {
      box->color = c;
      box->Invalidate();
      ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(px, py) == static_cast<long>(c & 0xFFFFFF); }))
          << std::hex << ScreenPixel(px, py);
    }
    EXPECT_LE(far->paints.load() - farBefore, 1);
    form.DestroyWindow();
  });
}

// A grid of 9 x 9 colour boxes of 10 pixels, 10 pixels apart.
class GridForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"gtk_grid.xml"; }
  std::wstring GetWindowClassName() const override { return L"GtkGridForm"; }
  Control* CreateControl(const std::wstring& cls) override {
    if (cls == L"ColorBox") return new ColorBox();
    return nullptr;
  }
  void OnFinalMessage(HWND) override {}  // the test owns the object
  ColorBox* Cell(int row, int column) {
    return dynamic_cast<ColorBox*>(FindControl(L"c" + std::to_wstring(row) + std::to_wstring(column)));
  }
};

TEST_F(GtkHostTest, ManyRepaintedControlsPaintNothingBetweenThem) {
  std::ostringstream skin;
  skin << R"(<?xml version="1.0" encoding="utf-8"?><Window size="200,200"><VBox bkcolor="#FF2040C0">)";
  for (int row = 0; row < 9; ++row) {
    skin << R"(<Control height="10"/><HBox height="10">)";
    for (int column = 0; column < 9; ++column)
      skin << R"(<Control width="10"/><ColorBox name="c)" << row << column << R"(" width="10" height="10"/>)";
    skin << "</HBox>";
  }
  skin << "</VBox></Window>";
  std::ofstream(root_ + "/themes/default/vexa/gtk_grid.xml") << skin.str();
  gtk_test::RunOnUiThread([&] {
    GridForm form;
    ASSERT_NE(form.Create(nullptr, L"GtkGridForm", WS_POPUP, 0, false), nullptr);
    form.SetPos(UiRect(160, 160, 360, 360), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    // Cell (row, column) lies at 10 + 20 column, 10 + 20 row in the window.
    auto pixel = [](int row, int column) { return ScreenPixel(160 + 15 + 20 * column, 160 + 15 + 20 * row); };
    ASSERT_TRUE(PumpUntil([&] { return pixel(8, 8) == 0xFF00FF; })) << std::hex << pixel(8, 8);
    ColorBox* middle = form.Cell(4, 4);
    ASSERT_NE(middle, nullptr);
    const int middleBefore = middle->paints.load();
    // Every cell but the middle one repaints, five times over: 80
    // rectangles in each pass, the middle cell inside their bounding box
    // and in none of them, so it is not painted again (once at most,
    // should the desktop ask for the whole window meanwhile).
    const uint32_t colours[] = {0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFF808080};
    for (uint32_t c : colours) {
      for (int row = 0; row < 9; ++row)
        for (int column = 0; column < 9; ++column)
          if (row != 4 || column != 4) {
            form.Cell(row, column)->color = c;
            form.Cell(row, column)->Invalidate();
          }
      ASSERT_TRUE(PumpUntil([&] {
        return pixel(0, 0) == static_cast<long>(c & 0xFFFFFF) && pixel(8, 8) == static_cast<long>(c & 0xFFFFFF);
      })) << std::hex << pixel(0, 0);
    }
    EXPECT_LE(middle->paints.load() - middleBefore, 1);
    EXPECT_EQ(pixel(4, 4), 0xFF00FF);
    form.DestroyWindow();
  });
}

// A box that, painted once armed, widens the gap before the box on its
// right: a layout asked for in the middle of a paint pass.
class WideningBox : public ColorBox {
 public:
  Control* gap = nullptr;
  bool armed = false;
  void PaintBkColor(IRenderContext* ctx) override {
    ColorBox::PaintBkColor(ctx);
    if (armed && gap) {
      armed = false;
      gap->SetFixedWidth(120);
    }
  }
};

class WideningForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"gtk_widening.xml"; }
  std::wstring GetWindowClassName() const override { return L"GtkWideningForm"; }
  Control* CreateControl(const std::wstring& cls) override {
    if (cls == L"WideningBox") return new WideningBox();
    if (cls == L"ColorBox") return new ColorBox();
    return nullptr;
  }
  void OnFinalMessage(HWND) override {}  // the test owns the object
};

// Every frame that reaches the screen shows one layout: the box on the
// right lies at its old place or at its new one, never at neither (the
// place it left painted over in a pass that then leaves it out of its new
// place). The two boxes repaint in one pass, the left one first; painting
// it widens the gap between them.
TEST_F(GtkHostTest, ALayoutAskedForWhilePaintingWaitsForTheNextFrame) {
  std::ofstream(root_ + "/themes/default/vexa/gtk_widening.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,100"><HBox bkcolor="#FF2040C0">
  <WideningBox name="a" width="40" height="40"/>
  <Control name="gap" width="60"/>
  <ColorBox name="b" width="40" height="40"/>
</HBox></Window>
)";
  gtk_test::RunOnUiThread([&] {
    WideningForm form;
    ASSERT_NE(form.Create(nullptr, L"GtkWideningForm", WS_POPUP, 0, false), nullptr);
    form.SetPos(UiRect(180, 180, 480, 280), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    auto* a = dynamic_cast<WideningBox*>(form.FindControl(L"a"));
    auto* b = dynamic_cast<ColorBox*>(form.FindControl(L"b"));
    ASSERT_TRUE(a && b);
    a->gap = form.FindControl(L"gap");
    // b lies at 100..140 (40 + 60), and at 160..200 once the gap is 120;
    // both 40 high from the top.
    auto oldPlace = [] { return ScreenPixel(180 + 120, 180 + 20); };
    auto newPlace = [] { return ScreenPixel(180 + 180, 180 + 20); };
    ASSERT_TRUE(PumpUntil([&] { return oldPlace() == 0xFF00FF; })) << std::hex << oldPlace();
    ASSERT_EQ(newPlace(), 0x2040C0);
    GtkWindow* top = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t; t = t->next) {
      const char* role = gtk_window_get_role(GTK_WINDOW(t->data));
      if (role && std::string(role) == "GtkWideningForm") top = GTK_WINDOW(t->data);
    }
    g_list_free(all);
    ASSERT_NE(top, nullptr);
    // Each frame's pixels at b's two places, read as the frame ends.
    struct Seen {
      std::vector<std::pair<long, long>> frames;
      std::function<std::pair<long, long>()> read;
    } seen;
    seen.read = [&] { return std::make_pair(oldPlace(), newPlace()); };
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(top));
    ASSERT_NE(clock, nullptr);
    const gulong handler = g_signal_connect(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
          auto* s = static_cast<Seen*>(data);
          s->frames.push_back(s->read());
        }),
        &seen);
    a->armed = true;
    a->color = 0xFFFFFF00;
    b->color = 0xFF00FF00;
    a->Invalidate();
    b->Invalidate();
    const bool moved = PumpUntil([&] { return newPlace() == 0x00FF00 && oldPlace() == 0x2040C0; });
    g_signal_handler_disconnect(clock, handler);
    EXPECT_TRUE(moved) << std::hex << oldPlace() << " " << newPlace();
    ASSERT_FALSE(seen.frames.empty());
    for (const auto& [atOld, atNew] : seen.frames) {
      const bool whole = (atOld == 0x00FF00 && atNew == 0x2040C0) || (atOld == 0x2040C0 && atNew == 0x00FF00) ||
                         (atOld == 0xFF00FF && atNew == 0x2040C0);
      EXPECT_TRUE(whole) << std::hex << "b's old place " << atOld << ", its new place " << atNew;
    }
    form.DestroyWindow();
  });
}

// The drawing area of a top-level kit window found by its role (class name).
GtkWidget* AreaOf(const char* role) {
  GtkWidget* area = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* t = all; t && !area; t = t->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(t->data));
    if (!r || std::string(r) != role) continue;
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(t->data));
    if (overlay) area = gtk_bin_get_child(GTK_BIN(overlay));
  }
  g_list_free(all);
  return area;
}

TEST_F(GtkHostTest, AQueuedBurstOfWheelTurnsMovesTheListByEveryNotchOnceAFrame) {
  // 600 rows of 20 under a 260-high view: range 12000 - 260 = 11740; a
  // notch moves a line of 30. Rows green and red in turn, 450 to 459 blue.
  std::string rows;
  for (int i = 0; i < 600; ++i) {
    const char* colour = i >= 450 && i < 460 ? "0000FF" : i % 2 ? "FF0000" : "00FF00";
    rows += "<Control height=\"20\" bkcolor=\"#FF" + std::string(colour) + "\"/>";
  }
  std::ofstream(root_ + "/themes/default/vexa/gtk_wheel.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?><Window size=\"300,300\"><VBox bkcolor=\"#FF2040C0\">"
         "<Control height=\"40\"/><ScrollableBox name=\"list\">" + rows + "</ScrollableBox></VBox></Window>";
  gtk_test::RunOnUiThread([&] {
    class WheelForm : public WindowImplBase {
     public:
      std::wstring GetSkinFolder() override { return L"vexa"; }
      std::wstring GetSkinFile() override { return L"gtk_wheel.xml"; }
      std::wstring GetWindowClassName() const override { return L"GtkWheelForm"; }
      void OnFinalMessage(HWND) override {}
    } form;
    ASSERT_NE(form.Create(nullptr, L"GtkWheelForm", WS_POPUP, 0, false), nullptr);
    form.SetPos(UiRect(200, 200, 500, 500), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    auto* list = dynamic_cast<ScrollableBox*>(form.FindControl(L"list"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(200 + 150, 200 + 50) == 0x00FF00; }))
        << std::hex << ScreenPixel(200 + 150, 200 + 50);
    ASSERT_EQ(list->GetScrollRange().cy, 11740);
    GtkWidget* area = AreaOf("GtkWheelForm");
    ASSERT_NE(area, nullptr);
    GdkWindow* gdkWindow = gtk_widget_get_window(area);
    ASSERT_NE(gdkWindow, nullptr);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));

    int moves = 0;
    int frames = 0;
    list->AttachScrollChange([&](EventArgs*) {
      ++moves;
      return true;
    });
    GdkFrameClock* clock = gdk_window_get_frame_clock(gdkWindow);
    ASSERT_NE(clock, nullptr);
    const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                              ++*static_cast<int*>(data);
                                            }),
                                            &frames);
    // Turns queued at once over the list's middle, as a fast wheel leaves
    // them when the program is busy.
    auto queue = [&](GdkScrollDirection direction, double deltaY, int count) {
      for (int i = 0; i < count; ++i) {
        GdkEvent* ev = gdk_event_new(GDK_SCROLL);
        ev->scroll.window = GDK_WINDOW(g_object_ref(gdkWindow));
        ev->scroll.send_event = TRUE;
        ev->scroll.time = GDK_CURRENT_TIME;
        ev->scroll.x = 150;
        ev->scroll.y = 170;
        ev->scroll.x_root = 200 + 150;
        ev->scroll.y_root = 200 + 170;
        ev->scroll.direction = direction;
        ev->scroll.delta_y = deltaY;
        gdk_event_set_device(ev, pointer);
        gdk_event_put(ev);
        gdk_event_free(ev);
      }
    };

    // 300 notches down: 9000 pixels, in no more moves than frames drawn.
    queue(GDK_SCROLL_DOWN, 0, 300);
    EXPECT_TRUE(PumpUntil([&] { return list->GetScrollPos().cy == 9000; })) << list->GetScrollPos().cy;
    // A move shows in the frame it was made in: its paint ends it.
    PumpUntil([&] { return frames >= moves; }, 2000);
    EXPECT_EQ(list->GetScrollPos().cy, 9000);
    EXPECT_GE(moves, 1);
    EXPECT_LE(moves, frames);
    EXPECT_LE(moves, 10) << "moves for 300 queued notches";
    // The screen follows: row 450 (blue) at the view's top now.
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(200 + 150, 200 + 50) == 0x0000FF; }))
        << std::hex << ScreenPixel(200 + 150, 200 + 50);

    // A touchpad's smooth scroll: 40 quarters of a notch up are 10 notches.
    moves = 0;
    frames = 0;
    queue(GDK_SCROLL_SMOOTH, -0.25, 40);
    EXPECT_TRUE(PumpUntil([&] { return list->GetScrollPos().cy == 8700; })) << list->GetScrollPos().cy;
    PumpUntil([&] { return frames >= moves; }, 2000);
    EXPECT_EQ(list->GetScrollPos().cy, 8700);
    EXPECT_LE(moves, frames);
    EXPECT_LE(moves, 4) << "moves for 40 queued parts of a notch";
    g_signal_handler_disconnect(clock, handler);
    form.DestroyWindow();
  });
}

TEST_F(GtkHostTest, DroppedFilesArriveOnlyWhenAccepted) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 100, 100);
    GtkHost* host = GtkHost::Get();
    const std::string list = "file:///tmp/a%20b.txt\r\n# comment\r\nhttp://example.invalid/x\r\nfile:///tmp/%E4%B8%AD.apk\r\n";
    EXPECT_FALSE(host->DeliverDroppedUris(&form, list, 5, 6));
    EXPECT_TRUE(form.dropped.empty());
    form.DragAcceptFiles(true);
    EXPECT_TRUE(host->DeliverDroppedUris(&form, list, 5, 6));
    ASSERT_EQ(form.dropped.size(), 2u);
    EXPECT_EQ(form.dropped[0], L"/tmp/a b.txt");
    EXPECT_EQ(form.dropped[1], L"/tmp/中.apk");
    form.DestroyWindow();
  });
}

TEST_F(GtkHostTest, GeometryFollowsBothWays) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    // A sizing frame and a least size: the desktop may size it.
    Open(form, 100, 100, WS_POPUP | WS_THICKFRAME, UiSize{100, 100});
    GtkWindow* gw = GTK_WINDOW(GtkHost::Get()->GetToplevel(&form));
    ASSERT_NE(gw, nullptr);
    // The kit moves the window: the screen follows.
    form.MoveWindow(300, 250);
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(300 + 50, 250 + 30) == 0xFF0000; }));
    // The desktop sizes it: the kit hears WM_SIZE and lays out again.
    form.messages.clear();
    gtk_window_resize(gw, 500, 350);
    EXPECT_TRUE(PumpUntil([&] { return form.GetWindowRect().GetWidth() == 500; }, 5000));
    bool sized = false;
    for (const Message& m : form.messages) {
      if (m.msg == WM_SIZE && LOWORD(static_cast<uintptr_t>(m.lp)) == 500 && HIWORD(static_cast<uintptr_t>(m.lp)) == 350) sized = true;
    }
    EXPECT_TRUE(sized);
    EXPECT_EQ(form.GetRoot()->GetPos(), UiRect(0, 0, 500, 350));
    // Without a sizing frame the window keeps its size.
    SampleForm fixed;
    Open(fixed, 700, 100);
    gtk_window_resize(GTK_WINDOW(GtkHost::Get()->GetToplevel(&fixed)), 600, 350);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(fixed.GetWindowRect().GetWidth(), 400);
    fixed.DestroyWindow();
    // The work area comes from the monitor (Xvfb: the whole screen).
    UiRect work = GtkHost::Get()->GetWorkArea(UiRect(10, 10, 20, 20));
    EXPECT_GT(work.GetWidth(), 0);
    EXPECT_GT(work.GetHeight(), 0);
    form.DestroyWindow();
  });
}

// A form that keeps itself square while the desktop sizes it.
class SquareForm : public SampleForm {
 public:
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
    if (uMsg == WM_SIZING) {
      edges.push_back(wParam);
      auto* rc = reinterpret_cast<RECT*>(lParam);
      if (wParam == WMSZ_RIGHT)
        rc->bottom = rc->top + (rc->right - rc->left);
      else
        rc->right = rc->left + (rc->bottom - rc->top);
      return 0;
    }
    return SampleForm::HandleMessage(uMsg, wParam, lParam);
  }
  std::vector<WPARAM> edges;
};

TEST_F(GtkHostTest, ADesktopSizeIsOfferedAsSizingAndTheRewrittenRectangleKept) {
  gtk_test::RunOnUiThread([&] {
    SquareForm form;
    Open(form, 100, 100, WS_POPUP | WS_THICKFRAME, UiSize{100, 100});
    GtkWindow* gw = GTK_WINDOW(GtkHost::Get()->GetToplevel(&form));
    ASSERT_NE(gw, nullptr);
    auto gtkSize = [&] {
      int w = 0, h = 0;
      gtk_window_get_size(gw, &w, &h);
      return UiSize{w, h};
    };
    // Wider: offered as the right edge, made 500 x 500 on both sides.
    gtk_window_resize(gw, 500, 300);
    EXPECT_TRUE(PumpUntil([&] { return form.GetWindowRect() == UiRect(100, 100, 600, 600) && gtkSize() == UiSize{500, 500}; },
                          5000))
        << form.GetWindowRect().GetWidth() << "x" << form.GetWindowRect().GetHeight();
    EXPECT_EQ(form.edges, (std::vector<WPARAM>{WMSZ_RIGHT}));
    // Only taller: the bottom edge.
    gtk_window_resize(gw, 500, 420);
    EXPECT_TRUE(PumpUntil([&] { return form.GetWindowRect() == UiRect(100, 100, 520, 520) && gtkSize() == UiSize{420, 420}; },
                          5000))
        << form.GetWindowRect().GetWidth() << "x" << form.GetWindowRect().GetHeight();
    EXPECT_EQ(form.edges, (std::vector<WPARAM>{WMSZ_RIGHT, WMSZ_BOTTOM}));
    form.DestroyWindow();
  });
}

// The square a desktop's size makes of the window may not fit where the
// desktop put it: the window is moved up onto the work area, and a square
// higher than the work area is made as high as the work area, at its top.
// (Without a window manager the host's own moves are what the screen shows.)
TEST_F(GtkHostTest, ARewrittenRectanglePastTheWorkAreaIsMovedOrShrunkOntoIt) {
  gtk_test::RunOnUiThread([&] {
    const UiRect work = GtkHost::Get()->GetWorkArea(UiRect(10, 10, 20, 20));
    const int side = work.GetHeight();
    ASSERT_GE(work.GetWidth(), side + 300) << "a screen wider than high is needed";
    SquareForm form;
    const int left = work.left + 100, top = work.bottom - 400;
    Open(form, left, top, WS_POPUP | WS_THICKFRAME, UiSize{100, 100});
    GtkWindow* gw = GTK_WINDOW(GtkHost::Get()->GetToplevel(&form));
    ASSERT_NE(gw, nullptr);
    auto gtkRect = [&] {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(gw, &x, &y);
      gtk_window_get_size(gw, &w, &h);
      return UiRect(x, y, x + w, y + h);
    };
    auto text = [](const UiRect& r) {
      return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.GetWidth()) + "x" +
             std::to_string(r.GetHeight());
    };
    struct Step {
      const char* what;
      int width, height;  // what the desktop makes it
      UiRect expected;
    } steps[] = {
        // 500 x 500 at `top` would end 100 past the bottom: moved up by 100.
        {"past the bottom", 500, 300, UiRect(left, work.bottom - 500, left + 500, work.bottom)},
        // A square 100 higher than the work area: as high as the work area.
        {"higher than the work area", side + 100, 500, UiRect(left, work.top, left + side, work.bottom)},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      gtk_window_resize(gw, s.width, s.height);
      EXPECT_TRUE(PumpUntil([&] { return form.GetWindowRect() == s.expected && gtkRect() == s.expected; }, 20000))
          << "kit " << text(form.GetWindowRect()) << ", screen " << text(gtkRect()) << ", wanted " << text(s.expected);
    }
    EXPECT_EQ(form.edges, (std::vector<WPARAM>{WMSZ_RIGHT, WMSZ_RIGHT, WMSZ_BOTTOM}));
    form.DestroyWindow();
  });
}

// The character messages of a form, in order.
std::vector<WPARAM> CharsOf(const SampleForm& form) {
  std::vector<WPARAM> chars;
  for (const Message& m : form.messages)
    if (m.msg == WM_CHAR) chars.push_back(m.wp);
  return chars;
}

// A window that takes text of its own gets input-method text with no edit
// focused: characters composed with the input method (Ctrl+Shift+U, the
// code, space) arrive as WM_CHAR, one per UTF-16 unit, with no key data;
// the keys of the composition, the space that ends it included, are the
// input method's (VK_PROCESSKEY). Without asking, nothing is composed.
TEST_F(GtkHostTest, AWindowThatTakesTextGetsInputMethodTextWithoutAnEdit) {
  gtk_test::RunOnUiThread([&] {
    for (bool takes : {true, false}) {
      SampleForm form;
      form.SetTakesTextInput(takes);
      Open(form, 150, 150);
      form.KillFocus();
      GtkWidget* top = GtkHost::Get()->GetToplevel(&form);
      gdk_window_raise(gtk_widget_get_window(top));
      ASSERT_TRUE(gtk_test::ClickAt(500, 420));
      ASSERT_TRUE(PumpUntil([&] { return form.IsActive(); }));
      ASSERT_EQ(form.GetFocus(), nullptr);
      form.messages.clear();
      ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "key", "ctrl+shift+u", "4", "f", "6", "0", "space", "ctrl+shift+u",
                                 "1", "f", "6", "0", "0", "space", "x"}));
      // The marker typed last is there either way.
      ASSERT_TRUE(PumpUntil([&] {
        for (const Message& m : form.messages)
          if (m.msg == WM_CHAR && m.wp == 'x') return true;
        return false;
      }));
      bool spaceKey = false;
      for (const Message& m : form.messages) {
        spaceKey = spaceKey || (m.msg == WM_KEYDOWN && m.wp == VK_SPACE);
        if (m.msg == WM_CHAR && m.wp != 'x' && takes) {
          EXPECT_EQ(m.lp, 1) << std::hex << m.wp;
        }
      }
      if (takes) {
        EXPECT_EQ(CharsOf(form), (std::vector<WPARAM>{0x4F60, 0xD83D, 0xDE00, 'x'}));
        EXPECT_FALSE(spaceKey);
      } else {
        for (WPARAM ch : CharsOf(form)) EXPECT_TRUE(ch < 0x80) << std::hex << ch;
      }
      form.DestroyWindow();
    }
  });
}

// A tool that types characters the keyboard has no key for puts each on a
// spare key, presses it and takes it off again at once. Read only after
// that (the loop is kept busy while the tool types), the presses still
// give their characters: as UTF-16 units to a window that takes text, and
// whole to a focused edit. Their keys are the input method's (no key with
// code 0). Keys that are no characters still come as themselves.
TEST_F(GtkHostTest, CharactersTypedOnKeysTheToolRemapsArriveEvenWhenReadLate) {
  gtk_test::RunOnUiThread([&] {
    const std::wstring text = L"你好，世界😀";
    const std::vector<WPARAM> units = {0x4F60, 0x597D, 0xFF0C, 0x4E16, 0x754C, 0xD83D, 0xDE00};
    for (bool toEdit : {false, true}) {
      SCOPED_TRACE(toEdit ? "edit" : "window");
      SampleForm form;
      form.SetTakesTextInput(!toEdit);
      Open(form, 150, 150);
      auto* edit = dynamic_cast<RichEdit*>(form.FindControl(L"edit"));
      ASSERT_NE(edit, nullptr);
      GtkWidget* top = GtkHost::Get()->GetToplevel(&form);
      gdk_window_raise(gtk_widget_get_window(top));
      // The edit lies at y 100..140 of the form; below it nothing takes
      // the focus.
      ASSERT_TRUE(gtk_test::ClickAt(350, toEdit ? 270 : 420));
      ASSERT_TRUE(PumpUntil([&] { return form.IsActive(); }));
      if (toEdit) {
        ASSERT_TRUE(PumpUntil([&] { return form.GetFocus() == edit; }));
      } else {
        form.KillFocus();
      }
      form.messages.clear();
      ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "type", "--delay", "200", "--", WideToUtf8(text)}));
      ASSERT_TRUE(PumpUntil([&] { return CharsOf(form).size() >= units.size(); })) << [&] {
        std::ostringstream out;
        for (const Message& m : form.messages) out << std::hex << m.msg << ":" << m.wp << " ";
        return out.str();
      }();
      EXPECT_EQ(CharsOf(form), units);
      int imKeys = 0;
      for (const Message& m : form.messages) {
        if (m.msg != WM_KEYDOWN && m.msg != WM_KEYUP) continue;
        EXPECT_NE(m.wp, 0u);
        if (m.msg == WM_KEYDOWN && m.wp == VK_PROCESSKEY) ++imKeys;
      }
      EXPECT_EQ(imKeys, 6);
      if (toEdit) {
        EXPECT_EQ(edit->GetText(), text);
      }
      // Editing and navigation keys keep their key messages.
      form.messages.clear();
      ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "key", "BackSpace", "Escape", "Tab", "v", "Left", "Return"}));
      std::vector<WPARAM> downs;
      ASSERT_TRUE(PumpUntil([&] {
        downs.clear();
        for (const Message& m : form.messages)
          if (m.msg == WM_KEYDOWN) downs.push_back(m.wp);
        return downs.size() >= 6;
      }));
      EXPECT_EQ(downs, (std::vector<WPARAM>{VK_BACK, VK_ESCAPE, VK_TAB, 'V', VK_LEFT, VK_RETURN}));
      form.DestroyWindow();
    }
  });
}

// The file chooser that is open right now, if any.
GtkFileChooser* OpenChooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
      found = GTK_FILE_CHOOSER(t->data);
    }
  }
  g_list_free(tops);
  return found;
}

TEST_F(GtkHostTest, OpenFileDialogIsAFileChooserModalOverItsOwner) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 100, 100);
    std::string dir = gtk_test::MakeTempDir();
    std::string file = dir + "/包.apk";
    std::ofstream(file) << "x";
    struct Answer {
      int calls = 0;
      BOOL ok = FALSE;
      std::vector<std::wstring> paths;
    };
    auto open = [&](Answer* a) {
      nim_comp::CFileDialogEx dlg;
      dlg.SetFilter({{L"安装包(*.apk;*.xapk)", L"*.apk; *.xapk"}});
      dlg.SetParentWnd(form.GetHWND());
      dlg.AyncShowOpenFileDlg(nim_comp::CFileDialogEx::FileDialogCallback2(
          [a](BOOL ok, std::vector<std::wstring> paths) {
            ++a->calls;
            a->ok = ok;
            a->paths = paths;
          }));
    };
    // Chosen: the path comes back on the UI thread; nothing waits headless.
    Answer chosen;
    open(&chosen);
    EXPECT_EQ(nim_comp::CFileDialogEx::GetPendingCount(), 0);
    GtkFileChooser* chooser = OpenChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(GtkHost::Get()->GetToplevel(&form)));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "安装包(*.apk;*.xapk)");
    g_slist_free(filters);
    ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, file.c_str()));
    EXPECT_TRUE(PumpUntil([&] {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      bool ready = name && file == name;
      g_free(name);
      return ready;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(PumpUntil([&] { return chosen.calls == 1 && OpenChooser() == nullptr; }));
    EXPECT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.paths, std::vector<std::wstring>{Utf8ToWide(file)});
    // Cancelled: FALSE and no path.
    Answer cancelled;
    open(&cancelled);
    chooser = OpenChooser();
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(PumpUntil([&] { return cancelled.calls == 1; }));
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(cancelled.paths.empty());
    form.DestroyWindow();
  });
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A child window erased white by the kit's default handling.
class PlainChild : public Window {
 public:
  void OnFinalMessage(HWND) override {}  // the test owns it
};

TEST_F(GtkHostTest, ChildWindowLiesAtItsRectangleEvenPartlyOutside) {
  gtk_test::RunOnUiThread([&] {
    SampleForm form;
    Open(form, 650, 620);  // the skin's top row: red 0..100, blue below
    PlainChild child;
    // Starts 20 left of the client area: the part outside is cut off.
    ASSERT_NE(child.Create(form.GetHWND(), L"child", WS_CHILD | WS_VISIBLE, 0, false, UiRect(-20, 70, 80, 120)),
              nullptr);
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(650 + 5, 620 + 90) == 0xFFFFFF; }))
        << std::hex << ScreenPixel(650 + 5, 620 + 90);
    EXPECT_EQ(ScreenPixel(650 + 75, 620 + 90), 0xFFFFFF);
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(650 + 85, 620 + 90) != 0xFFFFFF; }));
    // Moved with SetPos, it follows.
    child.SetPos(UiRect(200, 70, 300, 120), false, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(650 + 5, 620 + 90) != 0xFFFFFF; }));
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(650 + 250, 620 + 90) == 0xFFFFFF; }));
    child.DestroyWindow();
    form.DestroyWindow();
  });
}

// A small topmost popup that takes the mouse capture before it is shown,
// shows itself with the activation, and notes every press and activation
// change that reaches it.
class CapturingPopup : public Window {
 public:
  static constexpr int kLeft = 700;
  static constexpr int kTop = 150;
  CapturingPopup() {
    Create(nullptr, L"Popup", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, false);
    auto* root = new VBox();
    root->SetBkColor(L"#FFFF8000");
    button = new Button();
    button->SetFixedWidth(60);
    button->SetFixedHeight(30);
    button->SetBkColor(L"#FF0000FF");
    button->AttachClick([this](EventArgs*) {
      ++clicks;
      return true;
    });
    root->Add(button);
    AttachDialog(root);
    SetPos(UiRect(kLeft, kTop, kLeft + 200, kTop + 120), false, SWP_NOZORDER);
    SetCapture();
    ShowWindow(true, true);
  }
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
    if (uMsg == WM_LBUTTONDOWN || uMsg == WM_RBUTTONDOWN || uMsg == WM_MBUTTONDOWN)
      presses.push_back({uMsg, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    if (uMsg == WM_ACTIVATE) activations.push_back(LOWORD(wParam));
    return Window::HandleMessage(uMsg, wParam, lParam);
  }
  void OnFinalMessage(HWND) override {}  // the test owns it

  struct Press {
    UINT msg;
    int x, y;
    bool operator==(const Press&) const = default;
  };
  Button* button = nullptr;
  int clicks = 0;
  std::vector<Press> presses;
  std::vector<int> activations;
};

bool PointerGrabbed() {
  GdkDisplay* display = gdk_display_get_default();
  return gdk_display_device_is_grabbed(display, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
}

TEST_F(GtkHostTest, CaptureHolderGetsEveryPressAndHearsWhenItLosesTheActivation) {
  gtk_test::RunOnUiThread([&] {
    using P = CapturingPopup::Press;
    constexpr int L = CapturingPopup::kLeft;
    constexpr int T = CapturingPopup::kTop;
    const auto xdo = [](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/xdotool");
      return gtk_test::Run(args);
    };
    SampleForm form;
    Open(form, 200, 150);  // its button: client 0..120 x 60..100
    CapturingPopup popup;
    // Captured before it was on the screen: the grab follows the mapping.
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(L + 100, T + 80) == 0xFF8000 && PointerGrabbed(); }));
    EXPECT_TRUE(popup.IsActive());

    // A press on the form's button is the popup's own, left of it.
    ASSERT_TRUE(gtk_test::ClickAt(260, 230));
    ASSERT_TRUE(PumpUntil([&] { return popup.presses.size() == 1; }));
    EXPECT_EQ(popup.presses[0], (P{WM_LBUTTONDOWN, 260 - L, 230 - T}));
    // Right and middle presses away from every window of ours.
    ASSERT_TRUE(xdo({"mousemove", "--sync", "1500", "900", "click", "3", "click", "2"}));
    ASSERT_TRUE(PumpUntil([&] { return popup.presses.size() == 3; }));
    EXPECT_EQ(popup.presses[1], (P{WM_RBUTTONDOWN, 1500 - L, 900 - T}));
    EXPECT_EQ(popup.presses[2], (P{WM_MBUTTONDOWN, 1500 - L, 900 - T}));
    EXPECT_EQ(form.clicks, 0);
    // A press inside reaches its button; the grab stays.
    ASSERT_TRUE(gtk_test::ClickAt(L + 30, T + 15));
    ASSERT_TRUE(PumpUntil([&] { return popup.clicks == 1; }));
    EXPECT_EQ(popup.presses.back(), (P{WM_LBUTTONDOWN, 30, 15}));
    EXPECT_EQ(popup.activations, std::vector<int>{WA_ACTIVE});
    EXPECT_TRUE(PointerGrabbed());

    // Another window takes the keyboard: the popup hears it lost the
    // activation.
    GtkWidget* top = GtkHost::Get()->GetToplevel(&form);
    ASSERT_TRUE(xdo({"windowfocus", std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top)))}));
    EXPECT_TRUE(PumpUntil([&] { return popup.activations.size() == 2; }));
    EXPECT_EQ(popup.activations, (std::vector<int>{WA_ACTIVE, WA_INACTIVE}));

    // Gone, it leaves the mouse to the windows under it.
    popup.DestroyWindow();
    EXPECT_TRUE(PumpUntil([] { return !PointerGrabbed(); }));
    ASSERT_TRUE(gtk_test::ClickAt(260, 230));
    EXPECT_TRUE(PumpUntil([&] { return form.clicks == 1; }));
    form.DestroyWindow();
  });
}

}  // namespace
}  // namespace ui
