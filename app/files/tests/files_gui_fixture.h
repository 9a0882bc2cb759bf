// The fixture of the file windows' tests on a real X display: skipped
// without one; the loopback service with the demo user signed in and the
// kit started on the program's resources.
#pragma once

#include <gtest/gtest.h>

#include "app/backend/http_manager.h"
#include "app/files/tests/files_test_env.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"
#include "testing/fake_service/fake_service.h"

namespace filestest {

class GuiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(StartService(service));
    SignInDemoUser(service);
    ASSERT_TRUE(ui::GlobalManager::Startup(ResourceRoot(), CreateControl, false));
  }
  void TearDown() override {
    service.ReleaseStalled();
    HttpManager::GetInstance()->resetForTesting();
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }
  vxtest::FakeService service;
};

}  // namespace filestest
