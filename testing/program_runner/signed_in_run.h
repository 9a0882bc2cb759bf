// The set-up the end-to-end tests of the real program share: a screen of its
// own, the program pointed at the loopback service, started and signed in
// as the demo user at its main window, the first row of its card wall, and
// a phone window opened from a card.
//
//   vxtest::SignedInRun program;
//   vxtest::PointAtDemoCloud(program.run(), cloud);
//   ASSERT_TRUE(program.Start(60s)) << program.run().ReadLog();
//   const unsigned long window = program.OpenPhoneWindow(0, "PadForm", 1, 60s);
//
// Header only, for test targets that define VX_PROGRAM_PATH and
// VX_SOURCE_DIR as the run tests do; a test that reads the cards' pictures
// links `streams`, one that uses ServiceWithSwNode links `sw_node`.
#pragma once

#include <csignal>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/demo_pictures.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/sw_node/sw_node.h"

namespace vxtest {

// The service's address and its CA, for a run against the service alone.
inline void PointAtService(ProgramRunner& run, const FakeService& service) {
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
}

// The loopback service and a supplier-"1" node whose streams last a whole
// test (3 minutes): the service hands out the node's address and the
// sessions it takes.
struct ServiceWithSwNode {
  static SwNode::Options Lasting() {
    SwNode::Options options;
    options.max_stream_ms = 180000;
    return options;
  }
  // False when either could not start.
  bool Start() {
    if (!sw.Start() || !service.Start()) return false;
    service.SetSwNode(sw.ip(), sw.port(), [this](const std::string& padCode) { return sw.IssueSession(padCode); });
    return true;
  }

  SwNode sw{Lasting()};
  FakeService service;
};

// Starts the program and signs the demo user in on its sign-in window
// (`autoLogin` ticks automatic sign-in): the main window, 0 when a step
// failed. Each wait lasts at most `timeout`.
inline unsigned long StartSignedIn(ProgramRunner& run, const std::string& resourceRoot,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                   bool autoLogin = false) {
  if (!run.Start()) return 0;
  return SignInToMainWindow(run, resourceRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, autoLogin,
                            timeout);
}

// The picture areas of the card wall's first row in the main window, one a
// column; empty when the skin cannot be read.
inline std::vector<PixelRegion> FirstCardRow(const std::string& resourceRoot) {
  SkinRect tiles;
  if (!ControlRect(resourceRoot, "vexa/main_form.xml", "tabbox_result", &tiles)) return {};
  return CardRowPictures(tiles, 0);
}

// Clicks the middle of a card: the phone window of role `role` that opens,
// 0 when none came within `timeout`.
inline unsigned long OpenFromCard(ProgramRunner& run, unsigned long main, const PixelRegion& card,
                                  const std::string& role, std::chrono::milliseconds timeout) {
  if (!run.Click(main, card.left + card.width / 2, card.top + card.height / 2)) return 0;
  return run.WaitForWindow(role, timeout);
}

// The same, then waits until the window's picture shows phone `phone`: the
// window, 0 when a step did not come within `timeout`.
inline unsigned long OpenPhoneWindowFromCard(ProgramRunner& run, unsigned long main, const PixelRegion& card,
                                             const std::string& role, int phone, std::chrono::milliseconds timeout) {
  const unsigned long window = OpenFromCard(run, main, card, role, timeout);
  if (window == 0) return 0;
  return WaitUntil([&] { return PhoneWindowNumber(run, window) == phone; }, timeout) ? window : 0;
}

// A virtual screen of its own (with a window manager unless asked for a
// bare one), this process's X calls pointed at it while it lasts.
class OwnScreen {
 public:
  bool Start(int width = 1920, int height = 1080,
             OwnDisplay::Desktop desktop = OwnDisplay::Desktop::kWindowManager) {
    // A loaded machine may take a while to bring the server and its window
    // manager up.
    if (!display_.Start(width, height, std::chrono::seconds(60), desktop)) return false;
    use_ = std::make_unique<UseDisplay>(display_.name());
    return true;
  }
  OwnDisplay& display() { return display_; }

 private:
  OwnDisplay display_;
  std::unique_ptr<UseDisplay> use_;
};

// The program on a 1920 x 1080 screen of its own with a window manager, its
// sound going to SDL's dummy driver, signed in as the demo user at its main
// window. The runner exists from the start: give it the fakes' addresses
// (and any other environment, a sound driver of another choice) before
// Start. Its destructor ends a program still running.
class SignedInRun {
 public:
  SignedInRun() : run_(std::make_unique<ProgramRunner>(VX_PROGRAM_PATH)) { run_->SetEnv("SDL_AUDIODRIVER", "dummy"); }
  SignedInRun(const SignedInRun&) = delete;
  SignedInRun& operator=(const SignedInRun&) = delete;

  // False when a step failed: the screen, the start, the sign-in within
  // `timeout`, or the skin's card wall.
  bool Start(std::chrono::milliseconds timeout, OwnDisplay::Desktop desktop = OwnDisplay::Desktop::kWindowManager) {
    if (!screen_.Start(1920, 1080, desktop)) return false;
    main_ = StartSignedIn(*run_, VX_SOURCE_DIR "/resources/", timeout);
    if (main_ == 0) return false;
    cards_ = FirstCardRow(VX_SOURCE_DIR "/resources/");
    return !cards_.empty();
  }

  ProgramRunner& run() { return *run_; }
  OwnDisplay& display() { return screen_.display(); }
  unsigned long main() const { return main_; }
  // The first row's card pictures, one a column.
  const std::vector<PixelRegion>& cards() const { return cards_; }

  // Waits until the card in column `column` shows phone `phone`, then opens
  // its window as OpenPhoneWindowFromCard does.
  unsigned long OpenPhoneWindow(size_t column, const std::string& role, int phone,
                                std::chrono::milliseconds timeout) {
    if (column >= cards_.size()) return 0;
    const PixelRegion& card = cards_[column];
    if (!WaitUntil([&] { return CardNumber(*run_, main_, card) == phone; }, timeout)) return 0;
    return OpenPhoneWindowFromCard(*run_, main_, card, role, phone, timeout);
  }

  // Ends a program still running with SIGTERM: false when it has not ended
  // within `timeout`.
  bool End(std::chrono::milliseconds timeout) {
    if (!run_->Running()) return true;
    run_->Signal(SIGTERM);
    return run_->WaitForExit(timeout);
  }

 private:
  // The screen outlives the program on it.
  OwnScreen screen_;
  std::unique_ptr<ProgramRunner> run_;
  unsigned long main_ = 0;
  std::vector<PixelRegion> cards_;
};

}  // namespace vxtest
