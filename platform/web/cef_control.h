// The window kit's browser controls over WebKitGTK. A browser control is a
// kit control whose area shows a web view (a native child of the GTK host's
// window, placed over the control's rectangle and hidden while the control
// or an ancestor is hidden). Without the GTK host (headless tests) there is
// no browser: URLs and registered functions are only kept.
//
// Pages call the program's functions through window.vantorixBridge.call
// (platform/web/bridge_script.h); a registered function receives the page's
// argument text and an answer function, which may be called once, from any
// thread, now or later. Functions run on the UI thread. The origin of the
// calling page is available to the function through GetCallerOrigin, so
// that functions handing out user data can refuse foreign pages.
//
// A control with the skin attribute lazy="true" makes its browser only when
// it is needed: when a page is loaded into it, when it is first shown, or on
// CreateBrowserNow. The browser runtime's first view costs the UI thread
// hundreds of milliseconds, which a window that opens with its browsers
// hidden need not spend while it opens.
//
// Threads: everything on the UI thread (thread 0).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/ui/control.h"

namespace nim_comp {

// (success, result text): answers the page.
using ReportResultFunction = std::function<void(bool success, const std::string& result)>;
// (argument text, answer).
using CppFunction = std::function<void(const std::string& params, ReportResultFunction callback)>;
// (success, the script's value as JSON text, empty for none).
using CallJsFunctionCallback = std::function<void(bool success, const std::string& result)>;
// The main page finished loading with this HTTP status (0 when it failed).
using OnLoadEndEvent = std::function<void(int httpStatusCode)>;
using OnAfterCreatedEvent = std::function<void()>;

class CefControlBase : public ui::Control {
 public:
  CefControlBase();
  ~CefControlBase() override;

  std::wstring GetType() const override { return L"CefControl"; }

  void LoadURL(const std::wstring& url);
  void LoadURL(const std::string& url);
  // Keeps the page for the browser of a lazy control without making the
  // browser: it loads once the browser is made (GetURL answers it before).
  // A control that is not lazy loads it at once.
  void LoadURLWhenCreated(const std::string& url);
  // Makes the browser now (nothing when it exists or cannot be made).
  void CreateBrowserNow();
  // Makes the browser as CreateBrowserNow does, but over two turns of the
  // UI thread's loop when the process has no web context yet: the context
  // (the engine's script engine starts with it) now, the view in a task
  // posted after it, so that the window answers between the two.
  void CreateBrowserInSteps();
  // Starts loading the browser engine on a thread of its own
  // (web_engine::LoadInBackground) when a browser can be had at all (the
  // GTK host is there), so that the first browser finds it loaded.
  void LoadEngineAhead();
  bool IsLazy() const { return lazy_; }
  // The page shown (or asked for), UTF-8.
  std::string GetURL() const;
  void Refresh();

  // Handlers run on the UI thread in the order attached.
  void AttachLoadEnd(const OnLoadEndEvent& callback) { load_end_.push_back(callback); }
  // After the browser exists (at once when it already does).
  void AttachAfterCreated(const OnAfterCreatedEvent& callback);

  // Registers a function pages may call. A name registered again replaces
  // the function. global: for the pages of every browser control.
  bool RegisterCppFunc(const std::wstring& function_name, CppFunction function, bool global_function = false);
  void UnRegisterCppFunc(const std::wstring& function_name);
  // The origin ("https://host:port") of the page whose call is running;
  // empty outside a call.
  std::string GetCallerOrigin() const { return caller_origin_; }

  // Runs a page function: "name(args)" when js_function_name has no
  // parenthesis, else the text as it is. Only the main frame is supported
  // (frame_name must be empty). The callback gets the script's value.
  bool CallJSFunction(const std::wstring& js_function_name, const std::wstring& params,
                      CallJsFunctionCallback callback, const std::wstring& frame_name = L"");

  bool IsBrowserCreated() const;
  int GetBrowserId() const { return browser_id_; }

  // What a page's call does, without a page: runs the function registered
  // under name (headless tests of the program's bridge functions).
  bool CallCppFuncForTesting(const std::wstring& function_name, const std::string& params,
                             ReportResultFunction answer, const std::string& origin = std::string());
  // What the end of a page's load does, without a page: runs the load-end
  // handlers with the status (headless tests).
  void LoadEndForTesting(int httpStatusCode) { OnLoadFinished(httpStatusCode); }

  void DoInit() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetPos(ui::UiRect rc) override;
  void SetVisible(bool visible) override;

  struct Browser;

 private:
  friend struct Browser;
  void CreateBrowser();
  // Whether this control's window has a place for a browser now.
  bool CanHaveBrowser() const;
  void UpdatePlacement();
  bool ShownOnScreen() const;
  bool Dispatch(const std::string& name, const std::string& params, const std::string& origin,
                ReportResultFunction answer);
  void OnPageCall(int id, const std::string& name, const std::string& params, const std::string& document_origin);
  void OnLoadFinished(int status);
  // Loads an address in the browser once the extra authority's trust for
  // its host is in place; a later load replaces one still waiting.
  void LoadInBrowser(const std::string& url);

  std::string url_;
  uint64_t load_serial_ = 0;
  int browser_id_ = -1;
  std::unique_ptr<Browser> browser_;
  std::map<std::wstring, CppFunction> functions_;
  std::vector<OnLoadEndEvent> load_end_;
  std::vector<OnAfterCreatedEvent> after_created_;
  std::string caller_origin_;
  bool lazy_ = false;
  bool initialised_ = false;
  bool placed_visible_ = false;
  ui::UiRect placed_rect_;
};

// The off-screen flavour in the original runtime; the same view here.
class CefControl : public CefControlBase {};
// The windowed flavour in the original runtime; the same view here.
class CefNativeControl : public CefControlBase {};

}  // namespace nim_comp
