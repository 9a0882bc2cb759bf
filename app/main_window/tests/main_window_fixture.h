// What every test of the main window shares: the workers (thread 1 runs on
// the driver's loop, so repeated tasks there follow the driver's clock), the
// loopback service with the demo user signed in, the window kit driven as
// thread 0, a controller map to fill, and stand-in phone windows registered
// as a phone window of either kind would be.
//
//   class MyTest : public main_window_test::MainWindowTest {};
//   TEST_F(MyTest, Something) {
//     Run([&] {
//       MainForm* form = OpenMainForm();
//       ...
//     });
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/session_doubles/stand_in_window.h"
#include "testing/fake_service/fake_service.h"

namespace main_window_test {

using StandInPadWindow = vxtest::StandInWindow;

// Waits until everything posted to a worker before now has run.
bool DrainThread(int thread, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The program's daily log pointed at a folder of its own while it lives;
// Text() is everything written so far (every line is flushed).
class DailyLogFile {
 public:
  DailyLogFile();
  ~DailyLogFile();
  std::string Text() const;

 private:
  std::string dir_;
};

// The controls the main window's skin uses beyond the kit's own.
ui::Control* CreateTestControl(const std::wstring& className);

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the body as thread 0, with thread 1 on the same loop.
  void Run(const std::function<void()>& body, int scalePercent = 100);
  // Opens the main window as the sign-in window does and runs what its
  // start posted to thread 0; with settle, until its start-up phone-list
  // refresh has ended (SettleRefresh). The list is empty unless a test
  // scripts one.
  MainForm* OpenMainForm(bool settle = true);
  // Waits until the phone-list refresh chain has ended: the gate open, every
  // reply handled (a session reply may come after the rebuild the key reply
  // posted) and what the replies posted run; or until the session has
  // expired (no reply reaches a callback after that).
  void SettleRefresh(MainForm* form);
  // Opens a stand-in phone window; null (and a failure) when it cannot.
  StandInPadWindow* OpenPadWindow(const std::wstring& className, const std::wstring& windowId);
  // Analytics events from here on are only recorded (in `analytics`, UI
  // thread), not sent; TearDown ends the recording.
  void RecordAnalytics();
  // Puts a phone record into the phone map.
  std::shared_ptr<PadInfo> AddPad(int32_t equipmentId, bool selected, const std::string& supplierType = "5");

  // Runs thread 0's posted work until done() holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The open message boxes and their texts; clicking one of their buttons.
  std::vector<ui::Window*> MessageBoxes() const;
  std::vector<std::string> MessageBoxTexts();
  void ClickInBox(ui::Window* box, const std::string& button);
  std::vector<std::wstring> ToastTexts() const;
  StorageManager& Settings() { return StorageManager::getInstance(); }
  std::string SettingsFile() const;

  vxtest::FakeService service;
  ui::TestDriver driver;
  std::string token;  // the demo user's session
  std::vector<std::string> analytics;
  int browserQuits = 0;
  int browserQuitCode = -1;
};

}  // namespace main_window_test
