// A browser control in a GTK window showing a page of a loopback server:
// the page calls registered C++ functions and gets their answers, C++ runs
// the page's script, and the manager counts the browser. Skipped without a
// display.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "platform/web/web_engine.h"
#include "platform/win/process.h"
#include "testing/http_server/http_server.h"
#include "testing/test_ca/test_ca.h"
#include "testing/test_guard/test_guard.h"

namespace nim_comp {
namespace {

using ui::gtk_test::PumpUntil;

const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>start</title></head>
<body style="background:#00ff00">
<script>
function setTitle(t) { document.title = t; return 'done:' + t; }
window.addEventListener('load', function () {
  vantorixBridge.call('echo', { a: 1, s: '中' }, function (ok, text) {
    vantorixBridge.call('missing', '', function (ok2, text2) {
      vantorixBridge.call('report', JSON.stringify({ ok: ok, text: text, ok2: ok2 }));
    });
  });
});
</script></body></html>
)";

class WebForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"web_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"WebForm"; }
  ui::Control* CreateControl(const std::wstring& cls) override {
    return cls == L"CefControl" ? new CefControl() : nullptr;
  }
  void InitWindow() override {
    cef = dynamic_cast<CefControlBase*>(FindControl(L"cef_control"));
    cef->AttachAfterCreated([this] {
      cef->RegisterCppFunc(L"echo", [this](const std::string& params, ReportResultFunction answer) {
        echo_origin = cef->GetCallerOrigin();
        answer(true, "{\"got\":" + params + "}");
      });
      cef->RegisterCppFunc(L"report", [this](const std::string& params, ReportResultFunction answer) {
        report = params;
        answer(true, "{ \"message\": \"Success.\" }");
      });
      // Answers when the test says so.
      cef->RegisterCppFunc(L"later", [this](const std::string&, ReportResultFunction answer) {
        later_origin = cef->GetCallerOrigin();
        later = answer;
      });
    });
    cef->AttachLoadEnd([this](int status) { statuses.push_back(status); });
  }
  void OnFinalMessage(HWND) override {}

  CefControlBase* cef = nullptr;
  std::vector<int> statuses;
  std::string report;
  std::string echo_origin;
  ReportResultFunction later;
  std::string later_origin;
};

// The same window with lazy browser controls: "cef_control" on a hidden
// page, "cef_other" on another.
class LazyForm : public WebForm {
 public:
  std::wstring GetSkinFile() override { return L"lazy_form.xml"; }
  void InitWindow() override {
    WebForm::InitWindow();
    page = FindControl(L"page");
    other = dynamic_cast<CefControlBase*>(FindControl(L"cef_other"));
  }
  ui::Control* page = nullptr;
  CefControlBase* other = nullptr;
};

// Asks "later" once loaded; counts every answer event its document sees.
const char kAskLaterPage[] = R"(<!doctype html><html><body><script>
window.answers = 0;
document.addEventListener('vantorix-bridge-answer', function () { window.answers++; });
window.addEventListener('load', function () { vantorixBridge.call('later', ''); });
</script></body></html>)";

// Only counts the answer events its document sees.
const char kCountingPage[] = R"(<!doctype html><html><body><script>
window.answers = 0;
document.addEventListener('vantorix-bridge-answer', function () { window.answers++; });
</script></body></html>)";

const char kLazyForm[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="500,400"><VBox><Control height="40"/>
<VBox name="page" visible="false"><CefControl name="cef_control" lazy="true"/></VBox>
<VBox name="page2" visible="false"><CefControl name="cef_other" lazy="true"/></VBox></VBox></Window>
)";

// Whether a shared library whose file name starts with this is mapped into
// this process.
bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, library.size(), library) == 0) return true;
  }
  return false;
}

// The browser processes this process started that still run.
int BrowserProcesses() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    size_t close = line.rfind(')');
    size_t open = line.find('(');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state != "Z" && line.compare(open + 1, 6, "WebKit") == 0) ++count;
  }
  return count;
}

// Opens the form at its place on the screen.
void Open(WebForm* form, const wchar_t* class_name) {
  ASSERT_NE(form->Create(nullptr, class_name, WS_POPUP, 0, false), nullptr);
  form->SetPos(ui::UiRect(50, 50, 550, 450), false, SWP_NOZORDER);
  form->ShowWindow(true, true);
}

class CefControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display (DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "unset") << ")";
    root_ = ui::gtk_test::MakeTempDir();
    std::string vexa = root_ + "/themes/default/vexa";
    std::filesystem::create_directories(vexa);
    std::ofstream(vexa + "/web_form.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="500,400"><VBox bkcolor="#FF808080"><Control height="40"/><CefControl name="cef_control"/></VBox></Window>
)";
    ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide(root_ + "/"), nullptr, false));
    CefSettings settings;
    ASSERT_TRUE(CefManager::GetInstance()->Initialize(ui::Utf8ToWide(root_ + "/cef_temp/"), settings, false));
    server_ = std::make_unique<vxtest::HttpServer>(false);
    ASSERT_TRUE(server_->Start());
    server_->Route("GET", "/page", vxtest::HttpReply(200, kPage, "text/html; charset=utf-8"));
  }
  void TearDown() override {
    server_.reset();
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    if (!root_.empty()) ui::gtk_test::Run({"/bin/rm", "-rf", root_});
  }

  std::string root_;
  std::unique_ptr<vxtest::HttpServer> server_;
};

TEST_F(CefControlTest, PageAndProgramCallEachOther) {
  ui::gtk_test::RunOnUiThread([&] {
   {
    WebForm form;
    ASSERT_NE(form.Create(nullptr, L"WebForm", WS_POPUP, 0, false), nullptr);
    form.SetPos(ui::UiRect(50, 50, 550, 450), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    ASSERT_TRUE(form.cef->IsBrowserCreated());
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 1);
    form.cef->LoadURL(server_->Url("/page"));

    // The page's load ends with 200 and its calls come back with answers.
    ASSERT_TRUE(PumpUntil([&] { return !form.report.empty(); }, 20000)) << "the page made no report";
    EXPECT_EQ(form.statuses, std::vector<int>{200});
    EXPECT_NE(form.report.find("\"ok\":true"), std::string::npos) << form.report;
    EXPECT_NE(form.report.find(R"({\"got\":{\"a\":1,\"s\":\"中\"}})"), std::string::npos) << form.report;
    EXPECT_NE(form.report.find("\"ok2\":false"), std::string::npos) << form.report;
    EXPECT_EQ(form.echo_origin, "http://localhost:" + std::to_string(server_->port()));

    // C++ runs the page's script and the page changes.
    std::string first;
    bool first_done = false;
    ASSERT_TRUE(form.cef->CallJSFunction(L"setTitle", L"'changed'", [&](bool ok, const std::string& result) {
      first_done = ok;
      first = result;
    }));
    ASSERT_TRUE(PumpUntil([&] { return first_done; }));
    EXPECT_EQ(first, "\"done:changed\"");
    std::string title;
    form.cef->CallJSFunction(L"(function () { return document.title; })()", L"",
                             [&](bool, const std::string& result) { title = result; });
    ASSERT_TRUE(PumpUntil([&] { return !title.empty(); }));
    EXPECT_EQ(title, "\"changed\"");

    // Leaving the page's top frame: a frame-less call of another name
    // fails at once.
    EXPECT_FALSE(form.cef->CallJSFunction(L"setTitle", L"'x'", nullptr, L"child"));

    form.DestroyWindow();
   }
    // The browser went with the control.
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 0);
  });
}

// A lazy control makes no browser while hidden: the page kept for it loads
// when it is first shown; a page loaded into a hidden one makes its browser
// at once.
TEST_F(CefControlTest, ALazyControlMakesItsBrowserWhenShownOrGivenAPage) {
  std::ofstream(root_ + "/themes/default/vexa/lazy_form.xml") << kLazyForm;
  ui::gtk_test::RunOnUiThread([&] {
   {
    LazyForm form;
    ASSERT_NO_FATAL_FAILURE(Open(&form, L"LazyForm"));
    ASSERT_TRUE(form.page && form.other);
    const std::string url = server_->Url("/page");
    form.cef->LoadURLWhenCreated(url);
    EXPECT_FALSE(form.cef->IsBrowserCreated());
    EXPECT_FALSE(form.other->IsBrowserCreated());
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 0);
    EXPECT_EQ(form.cef->GetURL(), url);

    form.page->SetVisible(true);
    ASSERT_TRUE(PumpUntil([&] { return !form.report.empty(); }, 20000)) << "the kept page did not load when shown";
    EXPECT_TRUE(form.cef->IsBrowserCreated());
    EXPECT_EQ(form.statuses, std::vector<int>{200});
    EXPECT_EQ(server_->RequestCount("/page"), 1u);
    EXPECT_NE(form.report.find("\"ok\":true"), std::string::npos) << form.report;

    form.other->LoadURL(url);
    EXPECT_TRUE(form.other->IsBrowserCreated());
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 2);
    ASSERT_TRUE(PumpUntil([&] { return server_->RequestCount("/page") == 2; }, 20000));
    form.DestroyWindow();
   }
  });
}

// A browser made in steps when the process has no web context: the context
// comes in the call, the view on a later turn of the loop, and the kept
// page then loads. With the context in place, the next browser is made in
// the call.
TEST_F(CefControlTest, ABrowserMadeInStepsGetsItsViewOnALaterTurn) {
  std::ofstream(root_ + "/themes/default/vexa/lazy_form.xml") << kLazyForm;
  ui::gtk_test::RunOnUiThread([&] {
   {
    LazyForm form;
    ASSERT_NO_FATAL_FAILURE(Open(&form, L"LazyForm"));
    // No context left by the tests before.
    CefManager::GetInstance()->Shutdown();
    ASSERT_FALSE(CefManager::GetInstance()->HasWebContext());
    form.cef->LoadURLWhenCreated(server_->Url("/page"));

    form.cef->CreateBrowserInSteps();
    EXPECT_TRUE(CefManager::GetInstance()->HasWebContext());
    EXPECT_FALSE(form.cef->IsBrowserCreated());
    ASSERT_TRUE(PumpUntil([&] { return form.cef->IsBrowserCreated(); }, 20000));
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 1);
    ASSERT_TRUE(PumpUntil([&] { return server_->RequestCount("/page") == 1; }, 20000)) << "the kept page did not load";
    // Asked again: nothing more.
    form.cef->CreateBrowserInSteps();
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 1);

    form.other->CreateBrowserInSteps();
    EXPECT_TRUE(form.other->IsBrowserCreated());
    EXPECT_EQ(CefManager::GetInstance()->GetBrowserCount(), 2);
    form.DestroyWindow();
   }
  });
}

// An answer that comes after the browser has moved on to a page of another
// origin never reaches that page.
TEST_F(CefControlTest, ALateAnswerDoesNotReachTheNextPage) {
  server_->Route("GET", "/ask", vxtest::HttpReply(200, kAskLaterPage, "text/html; charset=utf-8"));
  server_->Route("GET", "/count", vxtest::HttpReply(200, kCountingPage, "text/html; charset=utf-8"));
  ui::gtk_test::RunOnUiThread([&] {
   {
    WebForm form;
    ASSERT_NE(form.Create(nullptr, L"WebForm", WS_POPUP, 0, false), nullptr);
    form.SetPos(ui::UiRect(50, 50, 550, 450), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    form.cef->LoadURL(server_->Url("/ask"));
    ASSERT_TRUE(PumpUntil([&] { return form.later != nullptr; }, 20000)) << "the page did not call";
    EXPECT_EQ(form.later_origin, "http://localhost:" + std::to_string(server_->port()));

    // The same server by its address is another origin.
    form.cef->LoadURL(server_->IpUrl("/count"));
    ASSERT_TRUE(PumpUntil([&] { return form.statuses.size() == 2; }, 20000));
    form.later(true, "{\"token\":\"secret\"}");
    // Scripts run in the order they were sent: once this one has, the
    // answer's script has run too.
    auto count = [&] {
      std::string result;
      bool done = false;
      form.cef->CallJSFunction(L"(function () { return window.answers; })()", L"",
                               [&](bool, const std::string& r) {
                                 result = r;
                                 done = true;
                               });
      PumpUntil([&] { return done; });
      return result;
    };
    EXPECT_EQ(count(), "0");
    // The page's own calls are still answered where it listens.
    bool own = false;
    form.cef->CallJSFunction(L"vantorixBridge.call('report', '{}').then(function () { return 1; })", L"",
                             [&](bool, const std::string&) { own = true; });
    ASSERT_TRUE(PumpUntil([&] { return own && count() == "1"; }, 10000)) << count();
    form.DestroyWindow();
   }
  });
}

// The browser lines ("[web] ...") of this process's logs, the last `count`:
// what the trust for a page's host did before its load.
std::string WebLogLines(size_t count) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vxtest::GuardDataHome(), ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("[web]") != std::string::npos) lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// A page over HTTPS whose certificate chains to the extra authority loads
// at its first try: the trust for its host is in place before the load, in
// a fresh web context each time. A failed attempt ends first, without a
// status (0), before any load again, so the first end says it: 200.
TEST_F(CefControlTest, AnExtraAuthorityPageLoadsAtTheFirstTry) {
  vxtest::HttpServer tls(true);
  ASSERT_TRUE(tls.Start());
  tls.Route("GET", "/page", vxtest::HttpReply(200, kCountingPage, "text/html; charset=utf-8"));
  CefManager* manager = CefManager::GetInstance();
  manager->SetTrustedCaFile(vxtest::GetTestCa().ca_file);
  ui::gtk_test::RunOnUiThread([&] {
    constexpr int kLoads = 20;
    int good = 0;
    for (int i = 0; i < kLoads; ++i) {
      // A new context knows of no allowance.
      manager->Shutdown();
      WebForm form;
      ASSERT_NE(form.Create(nullptr, L"WebForm", WS_POPUP, 0, false), nullptr);
      form.SetPos(ui::UiRect(50, 50, 550, 450), false, SWP_NOZORDER);
      form.ShowWindow(true, true);
      form.cef->LoadURL(tls.Url("/page"));
      // A fresh engine starts its helpers first: long on a loaded machine.
      EXPECT_TRUE(PumpUntil([&] { return !form.statuses.empty(); }, 120000)) << "load " << i;
      if (!form.statuses.empty() && form.statuses.front() == 200) ++good;
      else ADD_FAILURE() << "load " << i << " ended " << testing::PrintToString(form.statuses) << "\n"
                         << WebLogLines(20);
      form.DestroyWindow();
    }
    EXPECT_EQ(good, kLoads);
  });
  manager->SetTrustedCaFile("");
  manager->Shutdown();
}

// Runs the test of that name of WebEngineInAProcessOfItsOwn in a child
// process of this program, and expects it to pass.
void RunInAProcessOfItsOwn(const std::string& test) {
  // Generous: the child may start a browser on a loaded machine.
  win::ProcessResult child = win::RunProcess(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=WebEngineInAProcessOfItsOwn." + test},
      100000);
  ASSERT_EQ(child.status, win::ProcessResult::kExited) << child.output;
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// The browser engine is mapped only once a page needs it: a process whose
// browser manager was initialised and shut down, with a window whose lazy
// browser control is hidden, has none of it; the control's first showing
// brings it, and its page works. In a process of its own (this program run
// for the disabled test below alone), as the other tests here map the
// engine; this process keeps the display's lock meanwhile.
TEST(WebEngine, IsMappedWithTheFirstBrowserOnly) {
  if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
  RunInAProcessOfItsOwn("DISABLED_MappedWithTheFirstBrowserOnly");
}

TEST(WebEngineInAProcessOfItsOwn, DISABLED_MappedWithTheFirstBrowserOnly) {
  const char* const kEngineLibraries[] = {"libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"};
  // The display is the parent's, which holds its lock while this runs.
  g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
  ASSERT_TRUE(ui::GtkHost::Install(false));
  const std::string root = ui::gtk_test::MakeTempDir();
  const std::string vexa = root + "/themes/default/vexa";
  std::filesystem::create_directories(vexa);
  std::ofstream(vexa + "/lazy_form.xml") << kLazyForm;
  ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide(root + "/"), nullptr, false));
  // The start-up's check that the engine can be had loads none of it here.
  CefManager::GetInstance()->SetMissingEngineAction([] { ADD_FAILURE() << "the engine module is there"; });
  CefManager::GetInstance()->AddCefDllToPath();
  CefManager::GetInstance()->CheckEngine(std::chrono::seconds(20));
  CefSettings settings;
  ASSERT_TRUE(CefManager::GetInstance()->Initialize(ui::Utf8ToWide(root + "/cef_temp/"), settings, false));
  vxtest::HttpServer server(false);
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/page", vxtest::HttpReply(200, kPage, "text/html; charset=utf-8"));
  for (const char* library : kEngineLibraries) EXPECT_FALSE(Mapped(library)) << library << " mapped at start";

  ui::gtk_test::RunOnUiThread([&] {
    LazyForm form;
    ASSERT_NO_FATAL_FAILURE(Open(&form, L"LazyForm"));
    form.cef->LoadURLWhenCreated(server.Url("/page"));
    CefManager::GetInstance()->Shutdown();
    EXPECT_FALSE(form.cef->IsBrowserCreated());
    for (const char* library : kEngineLibraries) EXPECT_FALSE(Mapped(library)) << library << " mapped without a page";

    form.page->SetVisible(true);
    ASSERT_TRUE(PumpUntil([&] { return !form.report.empty(); }, 20000)) << "the page did not load when shown";
    EXPECT_TRUE(form.cef->IsBrowserCreated());
    EXPECT_NE(form.report.find("\"ok\":true"), std::string::npos) << form.report;
    for (const char* library : kEngineLibraries) EXPECT_TRUE(Mapped(library)) << library << " not mapped";
    EXPECT_GT(BrowserProcesses(), 0);
    form.DestroyWindow();
  });
  // The manager's end ends the browser's processes.
  CefManager::GetInstance()->Shutdown();
  EXPECT_TRUE(PumpUntil([] { return BrowserProcesses() == 0; }, 20000)) << BrowserProcesses() << " still run";
  ui::GlobalManager::Shutdown();
  ui::gtk_test::Run({"/bin/rm", "-rf", root});
}

// The engine loaded ahead, on a thread of its own, while other threads ask
// for it at once: all of them get the one engine, and the module is mapped
// without any page or window. In a process of its own, as above.
TEST(WebEngine, LoadedAheadIsTheOneEngineEveryThreadGets) {
  RunInAProcessOfItsOwn("DISABLED_LoadedAheadIsTheOneEngineEveryThreadGets");
}

TEST(WebEngineInAProcessOfItsOwn, DISABLED_LoadedAheadIsTheOneEngineEveryThreadGets) {
  ASSERT_FALSE(Mapped("libwebkit2gtk-4.1.so"));
  web_engine::LoadInBackground();
  // It comes by itself; the askers start while it is being loaded (or just
  // after).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Mapped("libwebkit2gtk-4.1.so") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(Mapped("libwebkit2gtk-4.1.so")) << "not loaded in 60 s";
  std::vector<web_engine::Engine*> got(4, nullptr);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < got.size(); ++i) {
    askers.emplace_back([&got, i] {
      web_engine::LoadInBackground();
      got[i] = web_engine::Get();
    });
  }
  for (auto& asker : askers) asker.join();
  ASSERT_NE(got[0], nullptr);
  for (web_engine::Engine* engine : got) EXPECT_EQ(engine, got[0]);
  EXPECT_EQ(web_engine::Get(), got[0]);
  // The loading thread goes on to GIO's modules and the authorities; these
  // wait for it, so the process does not end while it is loading them.
  g_proxy_resolver_get_default();
  if (GTlsDatabase* authorities = g_tls_backend_get_default_database(g_tls_backend_get_default()))
    g_object_unref(authorities);
}

}  // namespace
}  // namespace nim_comp
