// The group tree's rows on a real X display (Xvfb, GTK host): a group row
// with three phone rows paints the three status dot colours and, with one
// phone ticked, the partial tick picture; an xdotool click on a phone row's
// show box toggles it and the holding window is asked for its visible
// phones. Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/backend/http_image.h"
#include "app/core/tests/workers_env.h"
#include "app/core/text_util.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "app/phone_list/group_list_item.h"
#include "app/phone_list/pad_list_item.h"
#include "app/phone_list/phone_list_clock.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/test_driver.h"

namespace {

using device_ops_test::ClickIn;
using device_ops_test::CountPixels;
using device_ops_test::Xdo;
using device_ops_test::XidOf;
using ui::gtk_test::PumpUntil;

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new vxtest::WorkersButMisc);

// Right of the card test's windows, low on the screen.
constexpr int kLeft = 1000;
constexpr int kTop = 600;
constexpr int64_t kHour = 3600LL * 1000;

// The pictures' colours (0xRRGGBB), as the row pictures are drawn.
constexpr long kRedDot = 0xF03C3C;
constexpr long kGreenDot = 0x1FB85A;
constexpr long kBlueDot = 0x2F6BFF;
constexpr long kPartTick = 0xFF8A00;

ui::Control* RowControls(const std::wstring& name) {
  if (name == L"HttpImage") return new ui::HttpImage();
  return nullptr;
}

class Host : public ui::Window, public PadListHost {
 public:
  Host() {
    Create(nullptr, L"ListRowsGuiHost", WS_POPUP, 0, false);
    auto* root = new ui::VBox();
    root->SetBkColor(L"#FFFFFFFF");
    tree = new ui::TreeView();
    root->Add(tree);
    AttachDialog(root);
    SetPos(ui::UiRect(kLeft, kTop, kLeft + 440, kTop + 200), false, SWP_NOZORDER);
    ShowWindow(true, true);
  }
  void OnFinalMessage(HWND) override {}
  void filterPadList(bool rebuildList) override { calls.push_back(rebuildList ? "filter true" : "filter false"); }
  ui::TreeView* tree = nullptr;
  std::vector<std::string> calls;
};

class ListRowsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    UserManager& users = UserManager::getInstance();
    {
      auto lock = users.lock();
      saved_pads_ = users.getPadInfoMap();
      saved_all_ = users.getSelectedPadList();
      users.getUserInfo().userId = 10001;
      users.getServiceConfig().halvexShortNumber = 4;
    }
    ASSERT_TRUE(
        ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), RowControls, false));
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getPadInfoMap() = saved_pads_;
    users.getSelectedPadList() = saved_all_;
  }

  std::shared_ptr<PadInfo> Pad(int32_t id, int64_t sign, int64_t boot) {
    auto pad = makePadInfo();
    pad->equipmentId = id;
    pad->padCode = "AC" + std::to_string(id);
    pad->padName = "云手机" + std::to_string(id);
    pad->supplierType = "5";
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->groupId = 7;
    pad->signExpirationTimeTamp = sign;
    pad->bootTime = boot;
    pad->dcName = "华东一区";
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadInfoMap()[id] = pad;
    UserManager::getInstance().getSelectedPadList().push_back(id);
    return pad;
  }

  // Pixels of a colour (a little tolerance) in a control's rectangle on the
  // screen.
  static int Pixels(ui::Window* window, ui::Control* control, long rgb) {
    ui::UiRect rc = control->GetPos();
    const ui::UiRect win = window->GetWindowRect();
    rc.Offset(win.left, win.top);
    return CountPixels(rc.left, rc.top, rc.GetWidth(), rc.GetHeight(), [rgb](int r, int g, int b) {
      return std::abs(r - int(rgb >> 16 & 0xFF)) < 8 && std::abs(g - int(rgb >> 8 & 0xFF)) < 8 &&
             std::abs(b - int(rgb & 0xFF)) < 8;
    });
  }

 private:
  std::unordered_map<int32_t, std::shared_ptr<PadInfo>> saved_pads_;
  std::vector<int32_t> saved_all_;
};

TEST_F(ListRowsGuiTest, DotsAndPartialTickPaintAndAClickOnTheShowBoxTogglesIt) {
  ui::gtk_test::RunOnUiThread([&] {
    const int64_t now = phoneListNow();
    auto red = Pad(4101, now + 24 * kHour, 0);
    auto green = Pad(4102, now + 30 * 24 * kHour, 0);
    auto blue = Pad(4103, 0, now - kHour);
    red->selected = true;
    auto group = std::make_shared<GroupInfo>();
    group->groupId = 7;
    group->groupName = "办公";
    group->groupPadCount = 3;

    auto* host = new Host();
    GroupListItem* groupRow = GroupListItem::make(group);
    ASSERT_NE(groupRow, nullptr);
    host->tree->GetRootNode()->AddChildNode(groupRow);
    groupRow->setExpanded(true);
    std::vector<PadListItem*> rows;
    for (const auto& pad : {red, green, blue}) {
      rows.push_back(PadListItem::make(pad));
      ASSERT_NE(rows.back(), nullptr);
      groupRow->AddChildNode(rows.back());
    }
    groupRow->updateCheckState();
    host->NeedUpdate();
    host->ProcessLayout();

    auto dot = [&](int i) { return rows[i]->FindSubControl(std::wstring(L"ctrl_status")); };
    ASSERT_TRUE(Xdo({"windowraise", std::to_string(XidOf(host))}));
    // Each dot is a filled circle of 10 x 10 pixels; the partial tick box
    // 16 x 16 less its white bar.
    EXPECT_TRUE(PumpUntil([&] {
      Xdo({"windowraise", std::to_string(XidOf(host))});
      return Pixels(host, dot(0), kRedDot) >= 50 && Pixels(host, dot(1), kGreenDot) >= 50 &&
             Pixels(host, dot(2), kBlueDot) >= 50 && Pixels(host, groupRow->chkSelected, kPartTick) >= 200;
    }, 8000)) << Pixels(host, dot(0), kRedDot) << " " << Pixels(host, dot(1), kGreenDot) << " "
              << Pixels(host, dot(2), kBlueDot) << " " << Pixels(host, groupRow->chkSelected, kPartTick);

    // A real click on the green phone's row (its free part) toggles its show
    // box.
    ASSERT_TRUE(ClickIn(host, rows[1]->FindSubControl(std::wstring(L"label_area"))));
    EXPECT_TRUE(PumpUntil([&] { return !host->calls.empty(); }, 8000));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"filter false"}));
    EXPECT_TRUE(rows[1]->chkShow->IsSelected());
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_TRUE(green->shown);
      EXPECT_FALSE(red->shown);
    }
    host->DestroyWindow();
    delete host;
  });
}

}  // namespace
