/*
 * Points the program at a loopback service through environment variables and gives window tests a
 * signed-in user, a scripted installer and ways to wait. Tests call StartService first and
 * SignInDemoUser next, which stores the token issued by that same service in the shared
 * UserManager. LauncherStub and its shell script talk only through files in a temporary folder:
 * the script appends its arguments to one, and the appearance of another lets it exit.
 */
#include "app/files/tests/files_test_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/ui/tile_box_list.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"

namespace filestest {

// The eighteen workers for the whole test program.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

std::wstring ResourceRoot() {
  return utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "resources").string() + "/");
}

ui::Control* CreateControl(const std::wstring& className) {
  if (className == L"HttpImage") return new ui::HttpImage();
  if (className == L"MyTileBox") return new ui::MyTileBox(new ui::TileLayout());
  return nullptr;
}

bool StartService(vxtest::FakeService& service) {
  if (!service.Start()) return false;
  setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  // The reset follows both setenv calls, so that nothing kept from an earlier test's service is
  // used with the new address.
  HttpManager::GetInstance()->resetForTesting();
  return true;
}

void SignInDemoUser(vxtest::FakeService& service) {
  // Held to the end of the function, so that code taking the same lock sees the id and the token
  // change together.
  auto lock = UserManager::getInstance().lock();
  auto& user = UserManager::getInstance().getUserInfo();
  user.userId = vxtest::FakeService::kDemoUserId;
  user.token = service.SignIn(vxtest::FakeService::kDemoUserId);
}

LauncherStub::LauncherStub(int exitCode, bool held) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vx-launcher-XXXXXX";
  dir_ = mkdtemp(pattern);
  record_ = dir_ + "/runs.txt";
  gate_ = dir_ + "/released";
  const std::string script = dir_ + "/launcher";
  {
    // The inner scope closes the script before it can be run; Linux refuses to execute a file
    // still open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$@\" >> '" << record_ << "'\n";
    // Held: polls for the gate (or the stub's folder going away), 1,200
    // rounds of 50 ms at most, so that a test that never releases it leaves
    // no process behind for long.
    if (held)
      out << "i=0\nwhile [ ! -e '" << gate_ << "' ] && [ -d '" << dir_ << "' ] && [ $i -lt 1200 ]; do\n"
          << "  sleep 0.05; i=$((i+1))\ndone\n";
    out << "exit " << exitCode << "\n";
  }
  chmod(script.c_str(), 0755);
  setenv("VANTORIX_UPDATE_LAUNCHER", script.c_str(), 1);
}

void LauncherStub::Release() { std::ofstream(gate_).put('\n'); }

LauncherStub::~LauncherStub() {
  unsetenv("VANTORIX_UPDATE_LAUNCHER");
  Release();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> LauncherStub::Runs() const {
  // Before the first run the file does not exist; the stream fails to open and the result is
  // empty.
  std::ifstream in(record_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> MessageBoxTexts() {
  std::vector<std::string> out;
  for (ui::Window* box : ui::TestDriver::FindWindows(window_class::kMsgBox)) {
    ui::Control* content = box->FindControl(L"content");
    out.push_back(content ? content->GetUTF8Text() : std::string());
  }
  return out;
}

void CloseMessageBoxes() {
  for (ui::Window* box : ui::TestDriver::FindWindows(window_class::kMsgBox)) box->Close(2);
}

bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& pump,
               std::chrono::milliseconds timeout) {
  // The condition is tested after each pump and before the deadline, so it is checked at least
  // once even with a timeout of zero.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pump) pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace filestest
