#include "app/main_window/main_form.h"

#include <gtest/gtest.h>

#include "app/core/text_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_manager.h"

namespace {

TEST(MainFormTest, OpensAsMainFormAndItsCloseEndsTheProgram) {
  int cefQuitCode = -1;
  ui::ResetQuitForTesting();
  nim_comp::CefManager::GetInstance()->ResetForTesting();
  nim_comp::CefManager::GetInstance()->SetQuitAction([&](int code) { cefQuitCode = code; });
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/")));
  driver.Run([&] {
    MainForm* form = MainForm::open();
    ASSERT_NE(form, nullptr);
    driver.RunPending();
    EXPECT_EQ(ui::FindWindow(L"MainForm", L""), form->GetHWND());
    EXPECT_TRUE(form->IsWindowVisible());
    EXPECT_TRUE(form->IsActive());
    EXPECT_FALSE(form->IsLayeredWindow());
    EXPECT_EQ(cefQuitCode, -1);
    driver.Click(driver.Find(form, "closebtn"));
    driver.RunPending();
    EXPECT_EQ(ui::FindWindow(L"MainForm", L""), nullptr);
    EXPECT_EQ(cefQuitCode, 0);
  });
  nim_comp::CefManager::GetInstance()->ResetForTesting();
}

}  // namespace
