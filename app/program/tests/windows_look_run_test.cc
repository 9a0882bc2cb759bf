// What the real program's windows show, on a virtual screen of its own
// against the loopback service. Where controls lie comes from their skins
// laid out with the real program's text metrics (no two controls share
// pixels, every skin text fits its control); the screen's pixels then show
// that the tick boxes draw their box ticked and unticked, that texts are
// drawn whole where they are placed, and that the group page draws its
// tools once.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/program_runner/window_layout.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::LaidOutControl;
using vxtest::ProgramRunner;
using vxtest::SkinRect;
using vxtest::WaitUntil;
using vxtest::WindowLayout;
using vxtest::WindowState;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kLogin[] = "vexa/login_form.xml";
constexpr char kMain[] = "vexa/main_form.xml";
constexpr auto kLong = 40s;

WindowLayout LayOut(const std::string& skin, const WindowState& state = {}) {
  WindowLayout layout;
  EXPECT_TRUE(vxtest::LayOut(kRoot, skin, state, ui::PangoMeasureText, &layout)) << skin;
  return layout;
}

SkinRect RectOf(const WindowLayout& layout, const std::string& name) {
  const LaidOutControl* c = layout.Find(name);
  EXPECT_NE(c, nullptr) << name;
  return c ? c->rect : SkinRect{};
}

int Width(const SkinRect& r) { return r.right - r.left; }
int Height(const SkinRect& r) { return r.bottom - r.top; }

// A pixel that differs from the ground under it by more than a shade.
bool Ink(uint32_t pixel, uint32_t ground) {
  for (int shift : {16, 8, 0}) {
    const int a = (pixel >> shift) & 0xFF, b = (ground >> shift) & 0xFF;
    if (std::abs(a - b) > 48) return true;
  }
  return false;
}

// The columns (window coordinates) of a band that hold ink; {-1, -1} when
// none does.
std::pair<int, int> InkColumns(ProgramRunner& run, unsigned long window, const SkinRect& band, uint32_t ground) {
  const std::vector<uint32_t> px = run.Pixels(window, band.left, band.top, Width(band), Height(band));
  int first = -1, last = -1;
  for (int y = 0; y < Height(band) && !px.empty(); ++y) {
    for (int x = 0; x < Width(band); ++x) {
      if (!Ink(px[static_cast<size_t>(y * Width(band) + x)], ground)) continue;
      if (first < 0 || x < first) first = x;
      last = std::max(last, x);
    }
  }
  if (first < 0) return {-1, -1};
  return {band.left + first, band.left + last};
}

// A tick box's picture: 16 x 16 at the control's left, centred in its
// height. Visible when enough of it differs from the white ground.
std::vector<uint32_t> TickBox(ProgramRunner& run, unsigned long window, const SkinRect& control) {
  return run.Pixels(window, control.left, control.top + (Height(control) - 16) / 2, 16, 16);
}
bool Visible(const std::vector<uint32_t>& box) {
  return std::count_if(box.begin(), box.end(), [](uint32_t p) { return Ink(p, 0xFFFFFF); }) >= 20;
}

// Clicks a check box and back, and shows both of its pictures: each
// visible, the two different, and the first back after the second click.
void ExpectTickedAndUnticked(ProgramRunner& run, unsigned long window, const SkinRect& box, const char* name) {
  const int x = box.left + 8, y = (box.top + box.bottom) / 2;
  std::vector<uint32_t> unticked;
  ASSERT_TRUE(WaitUntil(
      [&] {
        unticked = TickBox(run, window, box);
        return Visible(unticked);
      },
      kLong))
      << name << " draws no box unticked";
  ASSERT_TRUE(run.Click(window, x, y));
  std::vector<uint32_t> ticked;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ticked = TickBox(run, window, box);
        return ticked != unticked && Visible(ticked);
      },
      kLong))
      << name << " shows no change when ticked";
  ASSERT_TRUE(run.Click(window, x, y));
  EXPECT_TRUE(WaitUntil([&] { return TickBox(run, window, box) == unticked; }, kLong)) << name;
}

void ExpectLaidOutCleanly(const WindowLayout& layout, const std::string& what) {
  EXPECT_EQ(vxtest::Overlaps(layout), std::vector<std::string>{}) << what;
  EXPECT_EQ(vxtest::OverflowingTexts(layout), std::vector<std::string>{}) << what;
}

class WindowsLookRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(display_.Start(1920, 1080));
    use_ = std::make_unique<vxtest::UseDisplay>(display_.name());
    run_.SetEnv("VANTORIX_API_URL", service_.BaseUrl());
    run_.SetEnv("VANTORIX_H5_URL", service_.BaseUrl());
    run_.SetEnv("VANTORIX_CA_FILE", service_.ca_file());
  }
  void TearDown() override {
    if (run_.Running()) {
      run_.Signal(SIGTERM);
      run_.WaitForExit(kLong);
    }
  }

  FakeService service_;
  vxtest::OwnDisplay display_;
  std::unique_ptr<vxtest::UseDisplay> use_;
  ProgramRunner run_{VX_PROGRAM_PATH};
};

TEST_F(WindowsLookRun, SignInWindowShowsItsTickBoxesWholeTitleCentredButtonAndSliderHandle) {
  const WindowLayout codePage = LayOut(kLogin);
  WindowState passwordState;
  passwordState.pages = {"page_password"};
  passwordState.shown = {"btn_code"};
  passwordState.hidden = {"btn_password"};
  const WindowLayout passwordPage = LayOut(kLogin, passwordState);
  ExpectLaidOutCleanly(codePage, "sign-in, code page");
  ExpectLaidOutCleanly(passwordPage, "sign-in, password page");

  ASSERT_TRUE(run_.Start());
  const unsigned long login = run_.WaitForWindow("LoginForm", kLong);
  ASSERT_NE(login, 0u) << run_.Output();
  // Painted: the brand band at the top right, the white page at the bottom.
  int width = 0, height = 0;
  ASSERT_TRUE(run_.Size(login, &width, &height));
  ASSERT_TRUE(WaitUntil(
      [&] { return run_.Pixel(login, width - 60, 100) == 0x2F6BFF && run_.Pixel(login, 8, height - 8) == 0xFFFFFF; },
      kLong));

  // The title: drawn whole in the blue band, its last letter inside its
  // control and the ink as wide as the text measures.
  constexpr uint32_t kBrand = 0x2F6BFF;
  const LaidOutControl* title = codePage.Find("title");
  ASSERT_NE(title, nullptr);
  SkinRect band{title->rect.left, title->rect.top, title->rect.right + 40, title->rect.bottom};
  std::pair<int, int> ink{-1, -1};
  ASSERT_TRUE(WaitUntil(
      [&] {
        ink = InkColumns(run_, login, band, kBrand);
        return ink.first >= 0;
      },
      kLong));
  EXPECT_LT(ink.second, title->rect.right);
  EXPECT_GE(ink.second - ink.first + 1, title->textNeed - 4) << "the title is cut";

  // The sign-in button's text in the middle of the button.
  const SkinRect login_button = RectOf(codePage, "btn_login");
  const std::pair<int, int> text = InkColumns(run_, login, login_button, kBrand);
  ASSERT_GE(text.first, 0);
  EXPECT_NEAR((text.first + text.second + 1) / 2.0, (login_button.left + login_button.right) / 2.0, 2.5);

  // The three tick boxes, ticked and unticked.
  ExpectTickedAndUnticked(run_, login, RectOf(codePage, "chk_auto"), "chk_auto");
  ExpectTickedAndUnticked(run_, login, RectOf(codePage, "chk_agreement"), "chk_agreement");
  const SkinRect toPassword = RectOf(codePage, "btn_password");
  ASSERT_TRUE(run_.Click(login, (toPassword.left + toPassword.right) / 2, (toPassword.top + toPassword.bottom) / 2));
  ExpectTickedAndUnticked(run_, login, RectOf(passwordPage, "chk_show"), "chk_show");
  const SkinRect toCode = RectOf(passwordPage, "btn_code");
  ASSERT_TRUE(run_.Click(login, (toCode.left + toCode.right) / 2, (toCode.top + toCode.bottom) / 2));

  // The captcha's slider has a handle at its left end, apart from the track.
  const SkinRect phone = RectOf(codePage, "rich_phone");
  ASSERT_TRUE(run_.Click(login, (phone.left + phone.right) / 2, (phone.top + phone.bottom) / 2));
  ASSERT_TRUE(run_.Type(FakeService::kDemoMobile));
  const SkinRect send = RectOf(codePage, "btn_send");
  ASSERT_TRUE(run_.Click(login, (send.left + send.right) / 2, (send.top + send.bottom) / 2));
  const unsigned long captcha = run_.WaitForWindow("HumanVerifyForm", kLong);
  ASSERT_NE(captcha, 0u) << run_.ReadLog();
  const WindowLayout verify = LayOut("vexa/human_verify_form.xml");
  const SkinRect slider = RectOf(verify, "slider_verify");
  const int middle = (slider.top + slider.bottom) / 2;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return run_.Pixel(captcha, slider.left, middle) == kBrand &&
               run_.Pixel(captcha, slider.left + 22, middle) == 0xFFFFFF &&
               run_.Pixel(captcha, slider.right - 6, middle) == 0xE8EEFF;
      },
      kLong))
      << "no handle on the slider";
}

TEST_F(WindowsLookRun, GroupPageDrawsItsToolsOnceAndLongNamesEndInAnEllipsis) {
  // A group whose name is far wider than the tree.
  Json::Value groups = FakeService::DemoPadList(FakeService::kDemoUserId);
  ASSERT_TRUE(groups.isArray() && groups.size() >= 2u);
  groups[1]["groupName"] = "一个名字很长很长很长很长很长很长很长很长很长很长的分组";
  service_.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(groups));

  const WindowLayout allPage = LayOut(kMain);
  WindowState groupState;
  groupState.pages = {"page_list_group"};
  groupState.hidden = {"btn_sort_type", "box_group_tools1"};
  const WindowLayout groupPage = LayOut(kMain, groupState);
  ExpectLaidOutCleanly(allPage, "main window, all phones");
  ExpectLaidOutCleanly(groupPage, "main window, group page");

  ASSERT_TRUE(run_.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run_, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, kLong);
  ASSERT_NE(main, 0u) << run_.ReadLog();

  constexpr uint32_t kBar = 0xFFFFFF;  // the device bar's ground
  const SkinRect sort = RectOf(allPage, "btn_sort_type");
  ASSERT_TRUE(WaitUntil([&] { return InkColumns(run_, main, sort, kBar).first >= 0; }, kLong));

  // The group page, once the busy cover of the first refresh lets it be
  // chosen: the device bar's own sort button gives way to the page's row.
  const SkinRect tab = RectOf(allPage, "option_list_group");
  const SkinRect tree = RectOf(groupPage, "padcode_tree");
  ASSERT_TRUE(WaitUntil(
      [&] {
        run_.Click(main, (tab.left + tab.right) / 2, (tab.top + tab.bottom) / 2);
        std::this_thread::sleep_for(300ms);
        return InkColumns(run_, main, sort, kBar).first < 0;
      },
      kLong))
      << run_.ReadLog();

  // One expand-all button (blue) between the tabs and the tree.
  const SkinRect header = RectOf(allPage, "box_tab_header");
  const SkinRect bar = RectOf(allPage, "device_bar");
  auto blueRows = [&] {
    std::vector<int> rows;
    const int top = header.bottom, height = tree.top - header.bottom;
    const std::vector<uint32_t> px = run_.Pixels(main, bar.left, top, Width(bar), height);
    for (int y = 0; y < height && !px.empty(); ++y) {
      int blue = 0;
      for (int x = 0; x < Width(bar); ++x) {
        const uint32_t p = px[static_cast<size_t>(y * Width(bar) + x)];
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        if (b > r + 80 && b > g + 40) ++blue;
      }
      if (blue >= 20) rows.push_back(top + y);
    }
    return rows;
  };
  std::vector<int> rows;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rows = blueRows();
        return !rows.empty();
      },
      kLong));
  EXPECT_EQ(rows.back() - rows.front() + 1, static_cast<int>(rows.size())) << "more than one expand-all button";
  EXPECT_LE(static_cast<int>(rows.size()), 20);

  // The second group's row (36 high, after the first): its name stops short
  // of the row's right padding, ending in an ellipsis instead of a cut glyph.
  constexpr int kRowHeight = 36, kRowPadding = 8;
  constexpr uint32_t kRowGround = 0xF7F8FA;
  int firstRow = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int x = (tree.left + tree.right) / 2;
        const std::vector<uint32_t> column = run_.Pixels(main, x, tree.top, 1, Height(tree));
        for (size_t y = 0; y < column.size(); ++y) {
          if (column[y] != kRowGround) continue;
          firstRow = tree.top + static_cast<int>(y);
          return true;
        }
        return false;
      },
      kLong));
  const SkinRect row{tree.left, firstRow + kRowHeight, tree.right, firstRow + 2 * kRowHeight};
  const std::pair<int, int> name = InkColumns(run_, main, SkinRect{row.left, row.top + 6, row.right, row.bottom - 6},
                                              kRowGround);
  ASSERT_GE(name.first, 0);
  EXPECT_LT(name.second, row.right - kRowPadding - 1) << "the long name runs into the row's edge";
  EXPECT_GT(name.second, row.right - kRowPadding - 40) << "the long name does not fill its room";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(WindowsLookRun, SettingsRowsReadForWhatTheyDoAndTheCustomWidthIsSet) {
  WindowState settingsState;
  settingsState.pages = {"page_settings"};
  const WindowLayout page = LayOut(kMain, settingsState);
  ExpectLaidOutCleanly(page, "settings page");

  ASSERT_TRUE(run_.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run_, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, kLong);
  ASSERT_NE(main, 0u) << run_.ReadLog();
  const SkinRect avatar = RectOf(page, "btnbox_avatar");
  const SkinRect fixed = RectOf(page, "option_no_record");
  const SkinRect custom = RectOf(page, "option_custom_window");
  WindowState shownState = settingsState;
  shownState.shown = {"edit_custom_width"};
  const WindowLayout withField = LayOut(kMain, shownState);
  ExpectLaidOutCleanly(withField, "settings page with the custom width");
  const SkinRect field = RectOf(withField, "edit_custom_width");
  constexpr uint32_t kFieldGround = 0xF2F4F8;
  auto centre = [&](const SkinRect& r) { return run_.Click(main, (r.left + r.right) / 2, (r.top + r.bottom) / 2); };
  // The page (the busy cover of the first refresh takes clicks for a while).
  // Shown: the white box of the side-bar editor on the page's grey ground.
  const SkinRect editor = RectOf(page, "frequent_app");
  const SkinRect settings = RectOf(page, "page_settings");
  ASSERT_TRUE(WaitUntil(
      [&] {
        centre(avatar);
        std::this_thread::sleep_for(300ms);
        return run_.Pixel(main, editor.right - 4, editor.bottom - 4) == 0xFFFFFF &&
               run_.Pixel(main, settings.left + 4, settings.top + 4) == 0xF5F7FA;
      },
      kLong))
      << run_.ReadLog();
  // "使用固定尺寸" makes the sizes choosable; "自定义宽度" shows the field
  // with the width in force, which typing replaces.
  ASSERT_TRUE(centre(fixed));
  ASSERT_TRUE(centre(custom));
  ASSERT_TRUE(WaitUntil([&] { return run_.Pixel(main, field.right - 3, field.top + 3) == kFieldGround; }, kLong))
      << "the custom width field did not show";
  ASSERT_TRUE(run_.Type("480"));
  ASSERT_TRUE(run_.Key("Return"));
  const std::string store = run_.dataDir() + "UserDefault.xml";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string text = ReadFile(store);
        return text.find("<window_custom_width>480</window_custom_width>") != std::string::npos &&
               text.find("<window_size>3</window_size>") != std::string::npos &&
               text.find("<window_modify_size>1</window_modify_size>") != std::string::npos;
      },
      kLong))
      << ReadFile(store);
}

}  // namespace
