/*
 * Points the process at a fake service: both environment variables are set before the HTTP
 * singleton is reset, then the demo user's id and token are stored.
 */
#include "app/phone_window/tests/service_env.h"

#include <cstdlib>

#include "app/backend/http_manager.h"
#include "app/core/user_manager.h"

namespace pwtest {

void UseService(vxtest::FakeService& service) {
  setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  HttpManager::GetInstance()->resetForTesting();
  // Held until the function returns, so id and token change under one lock.
  auto lock = UserManager::getInstance().lock();
  auto& user = UserManager::getInstance().getUserInfo();
  user.userId = vxtest::FakeService::kDemoUserId;
  user.token = service.SignIn(vxtest::FakeService::kDemoUserId);
}

void LeaveService() {
  unsetenv("VANTORIX_API_URL");
  unsetenv("VANTORIX_CA_FILE");
}

}  // namespace pwtest
