// The browser manager's quit sequence and browser count, the settings it
// fills, and the bridge's texts. Headless.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/kit/ui/test_driver.h"
#include "platform/web/bridge_script.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"

namespace nim_comp {
namespace {

class CefManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = CefManager::GetInstance();
    mgr_->ResetForTesting();
    mgr_->SetLogSink([this](const std::string& line) { lines_.push_back(line); });
    mgr_->SetQuitAction([this](int code) { quit_codes_.push_back(code); });
  }
  void TearDown() override { mgr_->ResetForTesting(); }

  // The lines without their thread ids and times, which vary.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (std::string l : lines_) {
      for (const char* key : {" threadId=", " elapsedMs="}) {
        size_t at = l.find(key);
        if (at != std::string::npos) {
          size_t end = l.find(' ', at + 1);
          l.erase(at, end == std::string::npos ? std::string::npos : end - at);
        }
      }
      out.push_back(l);
    }
    return out;
  }

  CefManager* mgr_ = nullptr;
  std::vector<std::string> lines_;
  std::vector<int> quit_codes_;
  ui::TestDriver driver_;
};

TEST_F(CefManagerTest, QuitWithoutBrowsersEndsTheLoopAtOnce) {
  driver_.Run([&] {
    mgr_->PostQuitMessage(0);
    driver_.RunPending();
  });
  std::vector<std::string> want = {
      "CEF lifecycle quit requested browserCount=0 exitCode=0",
      "CEF lifecycle quit finalize scheduled source=quit-request browserCount=0",
      "CEF lifecycle quit wait complete browserCount=0",
      "CEF lifecycle WM_QUIT posted",
  };
  EXPECT_EQ(Lines(), want);
  EXPECT_EQ(quit_codes_, std::vector<int>{0});
}

TEST_F(CefManagerTest, QuitWaitsForEveryBrowserToClose) {
  int a = 0;
  int b = 0;
  driver_.Run([&] {
    mgr_->AddBrowserCount(1, &a);
    mgr_->AddBrowserCount(2, &b);
    mgr_->PostQuitMessage(0);
    driver_.RunPending();
    EXPECT_TRUE(quit_codes_.empty());
    mgr_->SubBrowserCount(1, &a);
    driver_.RunPending();
    EXPECT_TRUE(quit_codes_.empty());
    mgr_->SubBrowserCount(2, &b);
    driver_.RunPending();
  });
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  std::ostringstream pa;
  pa << static_cast<const void*>(&a);
  EXPECT_EQ(lines[0], "CEF lifecycle browser count increment browserId=1 handler=" + pa.str() + " before=0 after=1");
  EXPECT_EQ(lines[2], "CEF lifecycle quit requested browserCount=2 exitCode=0");
  EXPECT_EQ(lines[3], "CEF lifecycle browser count decrement browserId=1 handler=" + pa.str() + " before=2 after=1");
  EXPECT_EQ(lines[5], "CEF lifecycle quit finalize scheduled source=browser-count-zero browserCount=0");
  EXPECT_EQ(lines[7], "CEF lifecycle WM_QUIT posted");
  EXPECT_EQ(quit_codes_, std::vector<int>{0});
}

TEST_F(CefManagerTest, RepeatedRequestsKeepTheFirstCode) {
  int h = 0;
  driver_.Run([&] {
    mgr_->AddBrowserCount(7, &h);
    mgr_->PostQuitMessage(3);
    mgr_->PostQuitMessage(3);  // same code: nothing new
    mgr_->PostQuitMessage(5);
    mgr_->SubBrowserCount(7, &h);
    driver_.RunPending();
    mgr_->PostQuitMessage(0);
  });
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "CEF lifecycle quit requested browserCount=1 exitCode=3");
  EXPECT_EQ(lines[2],
            "CEF lifecycle duplicate quit request ignored reason=exit-code-mismatch requestedExitCode=5 "
            "retainedExitCode=3");
  EXPECT_EQ(lines[7], "CEF lifecycle duplicate quit request ignored reason=already-posted");
  EXPECT_EQ(quit_codes_, std::vector<int>{3});
  EXPECT_EQ(mgr_->GetExitCode(), 3);
}

TEST_F(CefManagerTest, BrowserCreatedAfterTheRequestDelaysTheQuit) {
  int h = 0;
  driver_.Run([&] {
    mgr_->PostQuitMessage(0);          // finalize posted, not yet run
    mgr_->AddBrowserCount(9, &h);      // a browser appears meanwhile
    driver_.RunPending();              // the finalize finds it and gives up
    EXPECT_TRUE(quit_codes_.empty());
    mgr_->SubBrowserCount(9, &h);
    driver_.RunPending();
  });
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 9u);
  std::ostringstream ph;
  ph << static_cast<const void*>(&h);
  EXPECT_EQ(lines[3], "CEF lifecycle browser created after quit request browserId=9 handler=" + ph.str() +
                          " browserCount=1 quitPosted=false");
  EXPECT_EQ(lines[4], "CEF lifecycle quit finalize canceled browserCount=1 quitRequested=true quitPosted=false");
  EXPECT_EQ(lines[6], "CEF lifecycle quit finalize scheduled source=browser-count-zero browserCount=0");
  EXPECT_EQ(quit_codes_, std::vector<int>{0});
}

TEST_F(CefManagerTest, WithoutAUiThreadTheFinalizeCannotBePosted) {
  mgr_->PostQuitMessage(0);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "CEF lifecycle quit finalize post failed");
  EXPECT_TRUE(quit_codes_.empty());
}

TEST_F(CefManagerTest, InitializeFillsTheSettings) {
  std::string dir = std::filesystem::temp_directory_path() / ("cef_mgr_" + std::to_string(getpid()));
  CefSettings settings;
  EXPECT_TRUE(mgr_->Initialize(ui::Utf8ToWide(dir + "\\cef_temp\\"), settings, false));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/cef_temp"));
  EXPECT_EQ(ui::WideToUtf8(settings.cache_path), dir + "/cef_temp/CefLocalStorage");
  EXPECT_EQ(ui::WideToUtf8(settings.log_file), dir + "/cef_temp/cef.log");
  EXPECT_EQ(settings.no_sandbox, 1);
  EXPECT_EQ(settings.single_process, 0);
  EXPECT_EQ(settings.multi_threaded_message_loop, 1);
  EXPECT_EQ(settings.windowless_rendering_enabled, 0);
  EXPECT_FALSE(mgr_->IsEnableOffsetRender());
  std::filesystem::remove_all(dir);
}

TEST(WebBridge, TextsForThePage) {
  EXPECT_EQ(web_bridge::JsonString("a\"b\\c\n</script>"), R"("a\"b\\c\n\u003c/script>")");
  EXPECT_EQ(web_bridge::JsonString("\x01\xE2\x80\xA8中"), "\"\\u0001\\u2028中\"");
  EXPECT_EQ(web_bridge::AnswerScript(4, true, "{ \"message\": \"Success.\" }"),
            "document.dispatchEvent(new CustomEvent('vantorix-bridge-answer', { detail: "
            R"("{\"id\":4,\"ok\":true,\"text\":\"{ \\\"message\\\": \\\"Success.\\\" }\"}")"
            " }));");
  struct Case {
    const char* uri;
    const char* origin;
  } cases[] = {
      {"https://Web.Example.com:8443/pc-web/x?y#z", "https://web.example.com:8443"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"https://user:pw@host/path", "https://host"},
      {"about:blank", ""},
      {"file:///tmp/x.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web_bridge::OriginOf(c.uri), c.origin) << c.uri;
}

TEST(WebBridge, HeadlessControlKeepsFunctionsAndAddress) {
  CefControl control;
  EXPECT_FALSE(control.IsBrowserCreated());
  control.LoadURL(std::wstring(L"http://127.0.0.1:1/page"));
  EXPECT_EQ(control.GetURL(), "http://127.0.0.1:1/page");
  std::string seen_origin;
  control.RegisterCppFunc(L"openUrl", [&](const std::string& params, ReportResultFunction answer) {
    seen_origin = control.GetCallerOrigin();
    answer(true, "got " + params);
  });
  std::vector<std::pair<bool, std::string>> answers;
  auto record = [&](bool ok, const std::string& text) { answers.emplace_back(ok, text); };
  EXPECT_TRUE(control.CallCppFuncForTesting(L"openUrl", "{\"url\":\"x\"}", record, "https://web.example.com"));
  EXPECT_FALSE(control.CallCppFuncForTesting(L"getToken", "", record));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, std::string("got {\"url\":\"x\"}")));
  EXPECT_FALSE(answers[1].first);
  EXPECT_EQ(seen_origin, "https://web.example.com");
  EXPECT_TRUE(control.GetCallerOrigin().empty());
  // A second registration replaces the first.
  control.RegisterCppFunc(L"openUrl", [](const std::string&, ReportResultFunction answer) { answer(true, "2"); });
  answers.clear();
  control.CallCppFuncForTesting(L"openUrl", "", record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].second, "2");
}

}  // namespace
}  // namespace nim_comp
