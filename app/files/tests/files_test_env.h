// What the tests of the cloud files and update windows share: the skin
// root and control factory, the loopback service with the demo user signed
// in, a recording stand-in for the installer, and the open message boxes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/kit/ui/ui.h"
#include "testing/fake_service/fake_service.h"

namespace filestest {

std::wstring ResourceRoot();
// The program's own controls that these windows use (the program's
// factory lives above this area).
ui::Control* CreateControl(const std::wstring& className);

// The service on loopback, the program pointed at it and the demo user
// signed in; the backend client back to a fresh state.
bool StartService(vxtest::FakeService& service);
void SignInDemoUser(vxtest::FakeService& service);

// An executable that records its arguments, one line per run, in
// `record`, and exits with `exitCode`; VANTORIX_UPDATE_LAUNCHER names it.
// A held stub records its run and then waits, at most 60 s, until
// Release (or the stub's end) lets it exit: the window's state while its
// installer runs can then be looked at without a race.
class LauncherStub {
 public:
  explicit LauncherStub(int exitCode, bool held = false);
  ~LauncherStub();
  // The argument lines of every run so far.
  std::vector<std::string> Runs() const;
  // Lets a held run (and every later one) exit.
  void Release();

 private:
  std::string dir_;
  std::string record_;
  std::string gate_;
};

// The content texts of the open message boxes.
std::vector<std::string> MessageBoxTexts();
// Closes every open message box.
void CloseMessageBoxes();

// Polls `done` (running `pump` between checks) until it holds or the
// time is up.
bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& pump,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace filestest
