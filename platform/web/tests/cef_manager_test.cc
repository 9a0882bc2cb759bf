// The browser manager's quit sequence and browser count, the settings it
// fills, and the bridge's texts. Headless.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/bridge_script.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "testing/test_ca/test_ca.h"

namespace nim_comp {
namespace {

// Drives the browser manager through its quit sequence without real browsers and compares what it
// logs and which exit code it hands over. The fixture routes the manager's log and quit action
// into its own lists, and the test driver supplies the UI loop in which posted work runs. A
// typical test makes its calls inside the driver's Run, lets posted tasks run with RunPending,
// then checks the lines in order. Further fixture tests cover the engine check, the filled
// settings and the extra certificate authority. The two bridge tests at the end need neither
// manager nor loop.
class CefManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager is one shared instance, so it is reset before the sink and action go in: a reset
    // also drops the quit action, and state from an earlier test would change the first lines
    // logged.
    mgr_ = CefManager::GetInstance();
    mgr_->ResetForTesting();
    mgr_->SetLogSink([this](const std::string& line) { lines_.push_back(line); });
    mgr_->SetQuitAction([this](int code) { quit_codes_.push_back(code); });
  }
  // The manager outlives this fixture, while the quit action installed in SetUp captures it; the
  // reset lets go of that action before the fixture is destroyed.
  void TearDown() override { mgr_->ResetForTesting(); }

  // The lines without their thread ids and times, which vary.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // The loop takes a copy of the line, so the stored lines keep their varying fields.
    for (std::string l : lines_) {
      for (const char* key : {" threadId=", " elapsedMs="}) {
        size_t at = l.find(key);
        if (at != std::string::npos) {
          // The key starts with a space, so the search for the end of the value begins one past
          // it. "x threadId=12 browserId=1" becomes "x browserId=1"; a field at the end of the
          // line has no following space and is cut to the end.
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
    // With no browser counted, the request itself logs the first two lines and posts the finalize.
    // The last two lines and the quit action come only when RunPending runs that task.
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
  // The variables serve only as handler addresses; the manager logs the pointer, and their values
  // play no part.
  int a = 0;
  int b = 0;
  driver_.Run([&] {
    mgr_->AddBrowserCount(1, &a);
    mgr_->AddBrowserCount(2, &b);
    mgr_->PostQuitMessage(0);
    driver_.RunPending();
    // The loop has run its pending work and the quit is still held back, since two browsers are
    // counted.
    EXPECT_TRUE(quit_codes_.empty());
    mgr_->SubBrowserCount(1, &a);
    driver_.RunPending();
    EXPECT_TRUE(quit_codes_.empty());
    // This takes the count from 1 to 0, which schedules the finalize; the request at count 2
    // scheduled none.
    mgr_->SubBrowserCount(2, &b);
    driver_.RunPending();
  });
  std::vector<std::string> lines = Lines();
  // Eight lines: two increments, the request, two decrements, then scheduled, wait complete and
  // posted. The assertion ends the test before an index could run past a shorter list.
  ASSERT_EQ(lines.size(), 8u);
  std::ostringstream pa;
  // The pointer is printed through a stream as const void* so that its text matches the handler
  // field of the log.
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
    // A different code is logged as a mismatch and dropped, so 3 stays the code the program ends
    // with.
    mgr_->PostQuitMessage(5);
    mgr_->SubBrowserCount(7, &h);
    driver_.RunPending();
    // By now the quit is posted, so the reason is already-posted and no longer a code mismatch.
    // The line is logged within the call, as no RunPending follows.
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
    // The canceled finalize leaves the request standing (quitRequested=true), so reaching zero
    // again schedules a second finalize and no new request is needed.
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
  // Called outside the driver's Run, so there is no UI loop to post to. The "scheduled" line is
  // logged before the post is tried, which is why the failure comes third.
  mgr_->PostQuitMessage(0);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "CEF lifecycle quit finalize post failed");
  EXPECT_TRUE(quit_codes_.empty());
}

// Whole runs, every line in its place, with the end of the loop noted
// where the quit action ends it.
TEST_F(CefManagerTest, RunsLogEveryStepAndEndTheLoopLast) {
  int a = 0;
  int b = 0;
  auto ptr = [](const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
  };
  const std::string ha = ptr(&a);
  const std::string hb = ptr(&b);
  // One scripted run: the calls to make and the full list of lines they must give, so a missing,
  // extra or misplaced line fails the comparison.
  struct Run {
    const char* name;
    std::function<void(CefManager*, ui::TestDriver&)> steps;
    std::vector<std::string> lines;
  } runs[] = {
      {"no browser",
       [](CefManager* m, ui::TestDriver& d) {
         m->PostQuitMessage(0);
         d.RunPending();
       },
       {"CEF lifecycle quit requested browserCount=0 exitCode=0",
        "CEF lifecycle quit finalize scheduled source=quit-request browserCount=0",
        "CEF lifecycle quit wait complete browserCount=0", "CEF lifecycle WM_QUIT posted", "<loop ends, code 0>"}},
      {"two browsers, closed after the request",
       [&](CefManager* m, ui::TestDriver& d) {
         m->AddBrowserCount(1, &a);
         m->AddBrowserCount(2, &b);
         m->PostQuitMessage(0);
         d.RunPending();
         // The browsers close in the reverse order of their creation; the result depends on the
         // count (2, 1, 0) and not on which one goes last.
         m->SubBrowserCount(2, &b);
         d.RunPending();
         m->SubBrowserCount(1, &a);
         d.RunPending();
       },
       {"CEF lifecycle browser count increment browserId=1 handler=" + ha + " before=0 after=1",
        "CEF lifecycle browser count increment browserId=2 handler=" + hb + " before=1 after=2",
        "CEF lifecycle quit requested browserCount=2 exitCode=0",
        "CEF lifecycle browser count decrement browserId=2 handler=" + hb + " before=2 after=1",
        "CEF lifecycle browser count decrement browserId=1 handler=" + ha + " before=1 after=0",
        "CEF lifecycle quit finalize scheduled source=browser-count-zero browserCount=0",
        "CEF lifecycle quit wait complete browserCount=0", "CEF lifecycle WM_QUIT posted", "<loop ends, code 0>"}},
      {"the same code again, then another, then after the end",
       [&](CefManager* m, ui::TestDriver& d) {
         m->AddBrowserCount(4, &a);
         m->PostQuitMessage(2);
         m->PostQuitMessage(2);
         m->PostQuitMessage(9);
         d.RunPending();
         m->SubBrowserCount(4, &a);
         d.RunPending();
         // After the end, the retained code 2 and the other code 9 get the same answer, because
         // the posted state is looked at before the codes are compared.
         m->PostQuitMessage(2);
         m->PostQuitMessage(9);
         d.RunPending();
       },
       {"CEF lifecycle browser count increment browserId=4 handler=" + ha + " before=0 after=1",
        "CEF lifecycle quit requested browserCount=1 exitCode=2",
        "CEF lifecycle duplicate quit request ignored reason=exit-code-mismatch requestedExitCode=9 "
        "retainedExitCode=2",
        "CEF lifecycle browser count decrement browserId=4 handler=" + ha + " before=1 after=0",
        "CEF lifecycle quit finalize scheduled source=browser-count-zero browserCount=0",
        "CEF lifecycle quit wait complete browserCount=0", "CEF lifecycle WM_QUIT posted", "<loop ends, code 2>",
        "CEF lifecycle duplicate quit request ignored reason=already-posted",
        "CEF lifecycle duplicate quit request ignored reason=already-posted"}},
      {"a browser made after the request",
       [&](CefManager* m, ui::TestDriver& d) {
         m->PostQuitMessage(0);
         m->AddBrowserCount(5, &b);
         d.RunPending();
         m->SubBrowserCount(5, &b);
         d.RunPending();
       },
       {"CEF lifecycle quit requested browserCount=0 exitCode=0",
        "CEF lifecycle quit finalize scheduled source=quit-request browserCount=0",
        "CEF lifecycle browser count increment browserId=5 handler=" + hb + " before=0 after=1",
        "CEF lifecycle browser created after quit request browserId=5 handler=" + hb +
            " browserCount=1 quitPosted=false",
        "CEF lifecycle quit finalize canceled browserCount=1 quitRequested=true quitPosted=false",
        "CEF lifecycle browser count decrement browserId=5 handler=" + hb + " before=1 after=0",
        "CEF lifecycle quit finalize scheduled source=browser-count-zero browserCount=0",
        "CEF lifecycle quit wait complete browserCount=0", "CEF lifecycle WM_QUIT posted", "<loop ends, code 0>"}},
  };
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    // Without this reset the quit posted by the previous run would turn the next run's request
    // into an already-posted duplicate. The quit action is dropped by it too, so both hooks are
    // installed again below.
    mgr_->ResetForTesting();
    lines_.clear();
    mgr_->SetLogSink([this](const std::string& line) { lines_.push_back(line); });
    // The marker goes into the same list as the log lines, which lets the comparison prove that
    // the action runs after "WM_QUIT posted" and before later duplicates.
    mgr_->SetQuitAction([this](int code) { lines_.push_back("<loop ends, code " + std::to_string(code) + ">"); });
    driver_.Run([&] { run.steps(mgr_, driver_); });
    EXPECT_EQ(Lines(), run.lines);
  }
}

// A finalize that could not be posted is scheduled again by the next
// request once the UI thread runs.
TEST_F(CefManagerTest, AFailedFinalizePostIsRetriedByALaterRequest) {
  mgr_->SetQuitAction([this](int code) { lines_.push_back("<loop ends, code " + std::to_string(code) + ">"); });
  // Outside Run the post fails, but the request and its code 3 are kept.
  mgr_->PostQuitMessage(3);
  driver_.Run([&] {
    // A repeat with the same code is normally silent. Here no finalize is pending, so it schedules
    // one, and "quit requested" is not logged a second time.
    mgr_->PostQuitMessage(3);
    driver_.RunPending();
  });
  std::vector<std::string> want = {
      "CEF lifecycle quit requested browserCount=0 exitCode=3",
      "CEF lifecycle quit finalize scheduled source=quit-request browserCount=0",
      "CEF lifecycle quit finalize post failed",
      "CEF lifecycle quit finalize scheduled source=quit-request browserCount=0",
      "CEF lifecycle quit wait complete browserCount=0",
      "CEF lifecycle WM_QUIT posted",
      "<loop ends, code 3>",
  };
  EXPECT_EQ(Lines(), want);
}

// Without a quit action of its own the manager posts the kit's quit
// message, which keeps the exit code for the program's end.
TEST_F(CefManagerTest, TheDefaultQuitIsTheKitsQuitMessageWithTheCode) {
  mgr_->ResetForTesting();
  // The kit's quit state lies outside the manager, and the manager's reset is not relied on to
  // clear it. It is cleared here so that the checks see this test's quit, and again at the end for
  // the tests that follow.
  ui::ResetQuitForTesting();
  driver_.Run([&] {
    // A code other than zero shows that the value itself is carried through to the kit, not just
    // the fact of quitting.
    mgr_->PostQuitMessage(4);
    driver_.RunPending();
  });
  EXPECT_TRUE(ui::IsQuitPosted());
  EXPECT_EQ(ui::GetQuitExitCode(), 4);
  ui::ResetQuitForTesting();
}

// A module that is missing, a file that is no module, and a library without
// the engine's entry: each is noticed by the start-up check, which runs the
// missing-engine action and logs why; the program's own module passes.
TEST_F(CefManagerTest, AnEngineThatCannotBeLoadedIsNoticedAtStart) {
  // The process id keeps test processes running at the same time from writing to or removing each
  // other's file.
  const std::string broken = ::testing::TempDir() + "libbroken_engine_" + std::to_string(getpid()) + ".so";
  { std::ofstream(broken) << "this is no shared library\n"; }
  int refused = 0;
  mgr_->SetMissingEngineAction([&] { ++refused; });
  // The module name to try and whether it must pass. An empty name selects the program's own
  // module.
  const struct {
    std::string module;
    bool loads;
  } cases[] = {
      {"libno_such_engine.so", false},
      {broken, false},
      {"libz.so.1", false},  // loads, but is not the engine
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    // The counter and the lines are cleared for each case, so the counts below belong to this
    // module alone.
    refused = 0;
    lines_.clear();
    // The name has to be set before AddCefDllToPath and CheckEngine, which work on the module
    // chosen here.
    mgr_->SetEngineModuleForTesting(c.module);
    mgr_->AddCefDllToPath();
    mgr_->CheckEngine(std::chrono::seconds(20));
    EXPECT_EQ(refused, c.loads ? 0 : 1);
    if (c.loads) {
      // A module that loads leaves no line in the log.
      EXPECT_TRUE(lines_.empty());
    } else {
      ASSERT_EQ(lines_.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The reason after the colon differs from case to case and is shown if the check fails.
      EXPECT_EQ(lines_[0].rfind("CefManager::AddCefDllToPath the browser engine cannot be loaded: ", 0), 0u)
          << lines_[0];
    }
  }
  std::remove(broken.c_str());
}

TEST_F(CefManagerTest, InitializeFillsTheSettings) {
  std::string dir = std::filesystem::temp_directory_path() / ("cef_mgr_" + std::to_string(getpid()));
  CefSettings settings;
  // The folder is passed with backslashes and a trailing one, as a Windows caller would; the paths
  // expected below have forward slashes and no doubled separator.
  EXPECT_TRUE(mgr_->Initialize(ui::Utf8ToWide(dir + "\\cef_temp\\"), settings, false));
  // Initialize has to create the folder itself, since nothing in the test makes it.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/cef_temp"));
  EXPECT_EQ(ui::WideToUtf8(settings.cache_path), dir + "/cef_temp/CefLocalStorage");
  EXPECT_EQ(ui::WideToUtf8(settings.log_file), dir + "/cef_temp/cef.log");
  EXPECT_EQ(settings.no_sandbox, 1);
  EXPECT_EQ(settings.single_process, 0);
  EXPECT_EQ(settings.multi_threaded_message_loop, 1);
  // With false as the third argument, windowless rendering is off both in the settings and in the
  // manager's own flag.
  EXPECT_EQ(settings.windowless_rendering_enabled, 0);
  EXPECT_FALSE(mgr_->IsEnableOffsetRender());
  std::filesystem::remove_all(dir);
}

// The extra authority lets a certificate through only for a host it names,
// and only while it is set.
TEST_F(CefManagerTest, ExtraAuthorityTrustsItsCertificatesForTheirHosts) {
  const vxtest::TestCa& ca = vxtest::GetTestCa();
  // Each load returns a reference owned by the test, released at the end. A failed load gives
  // null, which the assertions catch before the certificates are used.
  GTlsCertificate* server = g_tls_certificate_new_from_file(ca.server_cert.c_str(), nullptr);
  GTlsCertificate* other = g_tls_certificate_new_from_file(ca.other_cert.c_str(), nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(mgr_->IsTrustedByExtraCa(server, "localhost"));  // none set
  mgr_->SetTrustedCaFile(ca.ca_file);
  EXPECT_EQ(mgr_->GetTrustedCaFile(), ca.ca_file);
  // Both certificates pass under the same authority file for their own hosts, so the refusals for
  // swapped hosts come from the name check. An IP address can match as well, and an empty host
  // matches nothing.
  struct Case {
    GTlsCertificate* certificate;
    const char* host;
    bool trusted;
  } cases[] = {
      {server, "localhost", true},
      {server, "127.0.0.1", true},
      {server, "other.invalid", false},
      {other, "other.invalid", true},
      {other, "localhost", false},
      {server, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mgr_->IsTrustedByExtraCa(c.certificate, c.host), c.trusted) << c.host;
  // A certificate is not its own authority.
  mgr_->SetTrustedCaFile(ca.server_cert);
  // This certificate and host passed under the real authority file, so the refusal here is due to
  // the changed file alone.
  EXPECT_FALSE(mgr_->IsTrustedByExtraCa(other, "other.invalid"));
  // An authority file that cannot be read trusts nothing, the same result as having none set.
  mgr_->SetTrustedCaFile("/nonexistent/ca.pem");
  EXPECT_FALSE(mgr_->IsTrustedByExtraCa(server, "localhost"));
  // An empty path switches the extra authority off.
  mgr_->SetTrustedCaFile("");
  EXPECT_FALSE(mgr_->IsTrustedByExtraCa(server, "localhost"));
  g_object_unref(server);
  g_object_unref(other);
}

TEST(WebBridge, TextsForThePage) {
  EXPECT_EQ(web_bridge::JsonString("a\"b\\c\n</script>"), R"("a\"b\\c\n\u003c/script>")");
  // A control character and U+2028, which older JavaScript treats as a line end inside a string
  // literal, are escaped; other non-ASCII text stays as UTF-8.
  EXPECT_EQ(web_bridge::JsonString("\x01\xE2\x80\xA8中"), "\"\\u0001\\u2028中\"");
  // The answer is encoded twice: id, ok and text form a JSON object, and that object becomes a
  // string literal for the event's detail. A quote in the text is thus \" in the object and \\\"
  // in the script.
  EXPECT_EQ(web_bridge::AnswerScript(4, true, "{ \"message\": \"Success.\" }"),
            "document.dispatchEvent(new CustomEvent('vantorix-bridge-answer', { detail: "
            R"("{\"id\":4,\"ok\":true,\"text\":\"{ \\\"message\\\": \\\"Success.\\\" }\"}")"
            " }));");
  // Delivered only while the document has the caller's origin.
  EXPECT_EQ(web_bridge::AnswerScript(5, false, "x", "https://h5.test:8443"),
            "if (location.origin === \"https://h5.test:8443\") "
            "document.dispatchEvent(new CustomEvent('vantorix-bridge-answer', { detail: "
            R"("{\"id\":5,\"ok\":false,\"text\":\"x\"}")"
            " }));");
  // An origin is scheme, host and port: the host is put in lower case, user information, path,
  // query and fragment are dropped, and an address without a host gives an empty text.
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
  // No browser exists in this test, yet the control remembers the address and returns it as UTF-8.
  control.LoadURL(std::wstring(L"http://127.0.0.1:1/page"));
  EXPECT_EQ(control.GetURL(), "http://127.0.0.1:1/page");
  std::string seen_origin;
  control.RegisterCppFunc(L"openUrl", [&](const std::string& params, ReportResultFunction answer) {
    // The origin is read inside the function because the control holds it only for the length of
    // the call; after the call it is empty again.
    seen_origin = control.GetCallerOrigin();
    answer(true, "got " + params);
  });
  std::vector<std::pair<bool, std::string>> answers;
  auto record = [&](bool ok, const std::string& text) { answers.emplace_back(ok, text); };
  EXPECT_TRUE(control.CallCppFuncForTesting(L"openUrl", "{\"url\":\"x\"}", record, "https://web.example.com"));
  // For a name that is not registered the call returns false and still answers with a failure, so
  // the caller's callback is not left waiting. That makes the second of the two answers.
  EXPECT_FALSE(control.CallCppFuncForTesting(L"getToken", "", record));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, std::string("got {\"url\":\"x\"}")));
  EXPECT_FALSE(answers[1].first);
  EXPECT_EQ(seen_origin, "https://web.example.com");
  EXPECT_TRUE(control.GetCallerOrigin().empty());
  // A second registration replaces the first.
  control.RegisterCppFunc(L"openUrl", [](const std::string&, ReportResultFunction answer) { answer(true, "2"); });
  // Emptied so that a single answer proves the first function no longer runs beside its
  // replacement.
  answers.clear();
  control.CallCppFuncForTesting(L"openUrl", "", record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].second, "2");
}

}  // namespace
}  // namespace nim_comp
