// The batch menu in the real program on a virtual screen of its own against
// the loopback service: with every phone ticked, a click on "批量操作" opens
// the menu, and its copy entry leaves the short ids of the demo phones that
// are not billing-stopped on the desktop's clipboard.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";

// The clipboard's text on the current display, as xclip prints it.
std::string ClipboardText() {
  std::string text;
  FILE* pipe = popen("timeout 5 /usr/bin/xclip -o -selection clipboard </dev/null 2>/dev/null", "r");
  if (!pipe) return text;
  char buffer[256];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// The "\r\n"-ended lines of a text; "?" marks a line without its "\r".
std::multiset<std::string> Lines(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.back() != '\r') lines.insert("?" + line);
    else lines.insert(line.substr(0, line.size() - 1));
  }
  return lines;
}

TEST(MainWindowBatchRun, BatchMenuCopiesTheTickedPhonesShortIds) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  int allX = 0, allY = 0, batchX = 0, batchY = 0;
  // The copy entry, the 15th row of 32 pixels below the menu's 4-pixel
  // padding, in the middle of the 180-pixel-wide menu.
  const int copyX = 90, copyY = 4 + 14 * 32 + 16;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_all", &allX, &allY));
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_batch", &batchX, &batchY));

  vxtest::OwnDisplay screen;
  ASSERT_TRUE(screen.Start(1920, 1080));
  vxtest::UseDisplay use(screen.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  ASSERT_TRUE(run.Start());
  unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  ASSERT_NE(main, 0u) << run.ReadLog();

  // The demo phones by their codes' tails: supplier "5" keeps 4
  // characters, "1" keeps 5; AC32013 is billing-stopped.
  const std::multiset<std::string> expected{"2011", "2012", "2014", "10021", "10022"};
  // The busy cover of the start-up takes clicks until the card area has
  // been laid out with the list (its marker line in the log).
  auto laidOut = [&] { return run.ReadLog().find("=========") != std::string::npos; };
  const auto listDeadline = std::chrono::steady_clock::now() + 40s;
  while (!laidOut() && std::chrono::steady_clock::now() < listDeadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(laidOut()) << run.ReadLog();
  ASSERT_TRUE(run.Click(main, allX, allY));
  ASSERT_TRUE(run.Click(main, batchX, batchY));
  unsigned long menu = run.WaitForWindow("MenuWnd", 10s);
  ASSERT_NE(menu, 0u) << run.ReadLog();
  const bool menuSeen = run.Title(menu) == "BatchMenuWnd";
  ASSERT_TRUE(run.Click(menu, copyX, copyY));
  std::string clip;
  const auto clipDeadline = std::chrono::steady_clock::now() + 10s;
  while (Lines(clip = ClipboardText()) != expected && std::chrono::steady_clock::now() < clipDeadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(menuSeen) << run.ReadLog();
  EXPECT_EQ(Lines(clip), expected) << clip;

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
