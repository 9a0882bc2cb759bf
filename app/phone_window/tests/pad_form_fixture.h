// The fixture of the supplier-5 window's headless tests: the kit driver as
// thread 0 over the shipped skins, the settings' defaults, a fixed stream
// clock, the demo user and empty phone and controller maps; phones and
// recording controllers are entered in the user state by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/session_doubles/session_doubles.h"

namespace pwtest {

// Each test starts from the same settings, user and clock, so values left by an earlier test do
// not leak in. A test calls makePad, adds addController with the same id if it needs a controller,
// then passes the pad to open and reads the window through text. The helpers that touch the user
// maps take the UserManager lock themselves.
class PadFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot()));
    auto& s = StorageManager::getInstance();
    // The settings' defaults.
    s.setIntegerForKey("window_size", 1);
    s.setIntegerForKey("window_custom_width", 320);
    for (const char* key : {"window_modify_size", "screen_direction", "window_position"}) s.setIntegerForKey(key, 0);
    s.setIntegerForKey("quality_level", 1);
    // A layout file left by an earlier run would otherwise still be there; remove only returns
    // false when there is none.
    std::filesystem::remove(wideToUtf8(pad_layout::configIniPath()));
    clock = 1700000000000;
    // The callback reads the member on each call, so a test moves time by assigning clock.
    PadForm::setClock([this] { return clock.load(); });
    auto lock = UserManager::getInstance().lock();
    auto& um = UserManager::getInstance();
    um.getUserInfo().userId = 10001;
    um.getViewState() = ViewState{};
    um.getServiceConfig().halvexShortNumber = 4;
    um.getPadControlMap().clear();
    um.getPadInfoMap().clear();
  }
  void TearDown() override {
    // The callback holds this fixture's address, so it must go before the fixture is destroyed.
    PadForm::setClock(nullptr);
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap().clear();
  }

  std::shared_ptr<PadInfo> makePad(int id, const std::string& code) {
    auto pad = makePadInfo();
    pad->equipmentId = id;
    pad->padCode = code;
    pad->padName = "云机 " + std::to_string(id);
    pad->userId = 10001;
    pad->configCode = "cfg-8c";
    pad->supplierType = "5";
    pad->status = 1;
    pad->cvmStatus = 101;
    auto lock = UserManager::getInstance().lock();
    // The map shares the returned object, so later edits by the test show there too; a repeated id
    // replaces the entry.
    UserManager::getInstance().getPadInfoMap()[id] = pad;
    return pad;
  }
  std::shared_ptr<vxtest::RecordingPad> addController(int id) {
    auto pad = std::make_shared<vxtest::RecordingPad>();
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[id] = pad;
    return pad;
  }
  PadForm* open(const std::shared_ptr<PadInfo>& pad) {
    // The id in decimal is the window's key, such as L"61" for 61.
    PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(std::to_wstring(pad->equipmentId), pad);
    driver.RunPending();
    return w;
  }
  std::wstring text(PadForm* w, const wchar_t* name) {
    ui::Control* c = w->FindControl(name);
    // The marker keeps an absent control distinct from one with empty text.
    return c ? c->GetText() : L"<missing>";
  }

  ui::TestDriver driver;
  std::atomic<int64_t> clock{0};
};

}  // namespace pwtest
