/*
 * Shows a web view inside a UI control and connects its page with C++ functions. CreateBrowser
 * makes the view, at initialisation or at the first showing when lazy, then runs the created
 * callbacks and loads the kept address; UpdatePlacement keeps the widget's position in step with
 * the control. Page calls arrive through the view's client, go to a registered function by
 * Dispatch, and are answered by a script run in the page. Callbacks may destroy the control, so
 * delayed work checks shared flags before touching it, and a load serial lets only the newest load
 * go ahead.
 */
#include "platform/web/cef_control.h"

#include <gtk/gtk.h>

#include <atomic>
#include <set>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/window.h"
#include "platform/web/bridge_script.h"
#include "platform/web/cef_manager.h"
#include "platform/web/web_engine.h"
#include "sdk/base/base.h"

namespace nim_comp {

namespace {

// Shared by all controls. The map is never deleted, so it stays usable while other static objects
// are being destroyed at exit.
std::map<std::wstring, CppFunction>& GlobalFunctions() {
  static auto* functions = new std::map<std::wstring, CppFunction>();
  return *functions;
}

// The counter is a plain int without a lock, so browsers have to be created on one thread.
int NextBrowserId() {
  static int next = 1;
  return next++;
}

// Runs on the UI thread: at once when already there, else posted.
void OnUiThread(std::function<void()> task) {
  // If the task cannot be posted, it runs on the calling thread instead of being dropped.
  if (nbase::ThreadManager::QueryThreadId() == 0 || !nbase::ThreadManager::PostTask(0, task)) task();
}

}  // namespace

// The client that the view reports to. The control owns this object, so the raw owner pointer
// holds for as long as the object does.
struct CefControlBase::Browser final : web_engine::ViewClient {
  CefControlBase* owner = nullptr;
  std::unique_ptr<web_engine::View> view;
  std::set<std::string> tls_allowed;  // hosts let through once
  ui::Window* window = nullptr;
  // Delayed callbacks hold a copy of this pointer. The control's destructor sets the value to
  // false, so they can tell that the control is gone without touching it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void OnPageMessage(int id, const std::string& name, const std::string& params,
                     const std::string& document_origin) noexcept override {
    owner->OnPageCall(id, name, params, document_origin);
  }

  void OnLoadFinished(int status) noexcept override { owner->OnLoadFinished(status); }

  // Certificate errors stay errors, but a certificate that chains to the
  // extra authority the program was given (its loopback service's) and
  // names the host is allowed for that host, and the page loaded again.
  // The trust is normally in place before the first load (LoadInBrowser);
  // this covers a host whose certificate changed since.
  bool OnTlsErrors(const std::string& failing_uri, GTlsCertificate* certificate,
                   unsigned errors) noexcept override {
    GUri* uri = g_uri_parse(failing_uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    // The host text belongs to the parsed URI, so it is copied before the URI is released. An
    // address that cannot be parsed leaves host empty and is refused below.
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (uri) g_uri_unref(uri);
    CefManager* manager = CefManager::GetInstance();
    // A host allowed once that fails again is not tried a second time.
    if (host.empty() || tls_allowed.count(host) || !manager->IsTrustedByExtraCa(certificate, host)) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[web] browser %d: page refused, certificate errors 0x%x",
                     owner->browser_id_, errors);
      return false;
    }
    // Recorded before the reload, so that a second failure of the same host ends in refusal
    // instead of an endless loop of reloads.
    tls_allowed.insert(host);
    base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser %d: the page's certificate is of the extra authority",
                   owner->browser_id_);
    // Takes a new serial like any load: an older load still waiting lapses, and a newer one
    // cancels this reload.
    const uint64_t serial = ++owner->load_serial_;
    std::string again = failing_uri;
    auto live = alive;
    CefControlBase* control = owner;
    manager->AllowForHost(certificate, host, [control, live, serial, again] {
      // The flag must be tested first, because control may already be a dangling pointer when this
      // runs.
      if (!*live || serial != control->load_serial_ || !control->IsBrowserCreated()) return;
      control->browser_->view->LoadUri(again);
    });
    return true;
  }
};

CefControlBase::CefControlBase() = default;

CefControlBase::~CefControlBase() {
  if (!browser_) return;
  *browser_->alive = false;
  // The widget is taken out of the host window before the view is reset, since it is reached
  // through the view.
  if (browser_->view) {
    browser_->view->Detach();
    if (ui::GtkHost* host = ui::GtkHost::Get()) {
      if (browser_->window && ui::IsWindow(browser_->window->GetHWND())) {
        host->RemoveChild(browser_->window, browser_->view->Widget());
      }
    }
    browser_->view.reset();
  }
  // The task may run after this object is gone, so it captures the id and the bare address, the
  // same pair given to AddBrowserCount, and not the control's members.
  int id = browser_id_;
  const void* handler = this;
  OnUiThread([id, handler] { CefManager::GetInstance()->SubBrowserCount(id, handler); });
}

bool CefControlBase::IsBrowserCreated() const { return browser_ && browser_->view; }

// A lazy control that is not yet on screen gets no browser here; a later UpdatePlacement or
// LoadURL makes it.
void CefControlBase::DoInit() {
  Control::DoInit();
  initialised_ = true;
  if (!lazy_ || ShownOnScreen()) CreateBrowser();
}

void CefControlBase::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"lazy") {
    // Exactly "true" turns this on; any other value turns it off.
    lazy_ = value == L"true";
    return;
  }
  Control::SetAttribute(name, value);
}

void CefControlBase::CreateBrowserNow() {
  if (initialised_) CreateBrowser();
}

// Spreads the start-up over two turns of the UI thread: the engine and web context are fetched
// now, and the browser follows in a posted task. When the context already exists there is nothing
// to spread, and the browser is made at once.
void CefControlBase::CreateBrowserInSteps() {
  if (!initialised_ || browser_ || !CanHaveBrowser()) return;
  CefManager* manager = CefManager::GetInstance();
  if (manager->HasWebContext()) {
    CreateBrowser();
    return;
  }
  if (!web_engine::Get() || !manager->GetWebContext()) return;
  nbase::ThreadManager::PostTask(0, ToWeakCallback([this] { CreateBrowserNow(); }));
}

void CefControlBase::LoadEngineAhead() {
  if (ui::GtkHost::Get()) web_engine::LoadInBackground();
}

bool CefControlBase::CanHaveBrowser() const {
  ui::GtkHost* host = ui::GtkHost::Get();
  ui::Window* window = GetWindow();
  return host && window && host->GetToplevel(window);
}

// Stricter than the test in UpdatePlacement: the window must be visible and the control must have
// a non-empty area, so a lazy browser is not made before layout has given it a place.
bool CefControlBase::ShownOnScreen() const {
  for (const ui::Control* c = this; c; c = c->GetParent()) {
    if (!c->IsVisible()) return false;
  }
  ui::Window* window = GetWindow();
  return window && window->IsWindowVisible() && !GetPos().IsRectEmpty();
}

// Calling this again is harmless, since an existing browser ends it at once. Each failure before
// browser_ is set leaves the control without one, so a later call can try again.
void CefControlBase::CreateBrowser() {
  if (browser_ || !CanHaveBrowser()) return;
  ui::Window* window = GetWindow();
  // The engine comes with the first browser; without it (or without the
  // web context) there is none, as without the GTK host.
  web_engine::Engine* engine = web_engine::Get();
  WebKitWebContext* context = engine ? CefManager::GetInstance()->GetWebContext() : nullptr;
  if (!context) return;
  auto browser = std::make_unique<Browser>();
  browser->owner = this;
  browser->window = window;
  // The view is given the raw address of the Browser. It stays valid through the move below, which
  // transfers ownership but does not move the object.
  browser->view.reset(engine->NewView(context, browser.get()));
  if (!browser->view) return;
  browser_ = std::move(browser);
  browser_id_ = NextBrowserId();
  UpdatePlacement();
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser %d created", browser_id_);

  int id = browser_id_;
  const void* handler = this;
  // A local copy, because a callback below may destroy the control and browser_ with it.
  auto alive = browser_->alive;
  CefManager::GetInstance()->AddBrowserCount(id, handler);
  // Iterating over a copy lets a callback attach further callbacks without upsetting the loop.
  std::vector<OnAfterCreatedEvent> created = after_created_;
  for (auto& cb : created) {
    if (cb) cb();
    // When the control is gone, no member may be touched any more, so this leaves the function and
    // not just the loop.
    if (!*alive) return;
  }
  // Loads an address that LoadURL or LoadURLWhenCreated stored before there was a browser.
  if (!url_.empty()) LoadInBrowser(url_);
  // Hidden tab pages hide their browser: look at the visibility of the
  // control and its ancestors now and then.
  nbase::ThreadManager::PostRepeatedTask(0, ToWeakCallback([this] { UpdatePlacement(); }), 200);
}

// A callback attached after creation runs at once. It may destroy the control, so nothing follows
// the call.
void CefControlBase::AttachAfterCreated(const OnAfterCreatedEvent& callback) {
  after_created_.push_back(callback);
  if (IsBrowserCreated() && callback) callback();
}

// Reached from SetPos, SetVisible and the repeated task, so it must be cheap when nothing has
// changed.
void CefControlBase::UpdatePlacement() {
  if (!IsBrowserCreated()) {
    // A lazy control's browser comes with its first showing.
    if (lazy_ && initialised_ && ShownOnScreen()) CreateBrowser();
    return;
  }
  ui::GtkHost* host = ui::GtkHost::Get();
  if (!host) return;
  bool visible = true;
  for (const ui::Control* c = this; c; c = c->GetParent()) {
    if (!c->IsVisible()) {
      visible = false;
      break;
    }
  }
  ui::UiRect rc = GetPos();
  GtkWidget* widget = browser_->view->Widget();
  // The parent test forces a placement while the widget is in no container, even if position and
  // visibility match the last ones.
  if (visible == placed_visible_ && rc == placed_rect_ && gtk_widget_get_parent(widget)) return;
  placed_visible_ = visible;
  placed_rect_ = rc;
  // Hiding is expressed as an empty rectangle. placed_rect_ keeps the real one, and the changed
  // visibility flag causes a new placement when the control is shown again.
  host->PlaceChild(browser_->window, widget, visible ? rc : ui::UiRect());
}

void CefControlBase::SetPos(ui::UiRect rc) {
  Control::SetPos(rc);
  UpdatePlacement();
}

void CefControlBase::SetVisible(bool visible) {
  Control::SetVisible(visible);
  UpdatePlacement();
}

void CefControlBase::LoadURL(const std::wstring& url) { LoadURL(ui::WideToUtf8(url)); }

void CefControlBase::LoadURL(const std::string& url) {
  // Stored in every case: CreateBrowser loads it later if there is no browser yet, and GetURL
  // falls back to it.
  url_ = url;
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] load, address length %zu", url.size());
  if (IsBrowserCreated()) {
    LoadInBrowser(url);
    return;
  }
  // A page asked for: a lazy control's browser is needed now (it loads the
  // page as it is made).
  if (lazy_) CreateBrowserNow();
}

// The trust step may finish later, so each load takes a number. If load 1 is still waiting when
// load 2 starts, load 1 finds load_serial_ at 2 and gives up, and the older page cannot replace
// the newer one.
void CefControlBase::LoadInBrowser(const std::string& url) {
  const uint64_t serial = ++load_serial_;
  auto alive = browser_->alive;
  CefManager::GetInstance()->PrepareTrust(url, [this, alive, serial, url] {
    if (!*alive || serial != load_serial_ || !IsBrowserCreated()) return;
    browser_->view->LoadUri(url);
  });
}

// Unlike LoadURL, this does not force a lazy control to make its browser; the address waits until
// the first showing.
void CefControlBase::LoadURLWhenCreated(const std::string& url) {
  if (!lazy_ || IsBrowserCreated()) {
    LoadURL(url);
    return;
  }
  url_ = url;
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] load kept for the browser, address length %zu", url.size());
}

// The view's own address wins, since it follows links and redirects; the last requested one is the
// fallback.
std::string CefControlBase::GetURL() const {
  std::string shown;
  if (IsBrowserCreated() && browser_->view->Uri(&shown)) return shown;
  return url_;
}

void CefControlBase::Refresh() {
  if (IsBrowserCreated()) browser_->view->Reload();
}

// Registering a name again replaces the earlier function. An empty name or an empty function is
// refused.
bool CefControlBase::RegisterCppFunc(const std::wstring& function_name, CppFunction function, bool global_function) {
  if (function_name.empty() || !function) return false;
  if (global_function) GlobalFunctions()[function_name] = std::move(function);
  else functions_[function_name] = std::move(function);
  return true;
}

// Erases the name from both maps, so a global function of that name disappears for all controls.
void CefControlBase::UnRegisterCppFunc(const std::wstring& function_name) {
  functions_.erase(function_name);
  GlobalFunctions().erase(function_name);
}

// The control's own functions are searched first and hide global ones of the same name.
bool CefControlBase::Dispatch(const std::string& name, const std::string& params, const std::string& origin,
                              ReportResultFunction answer) {
  std::wstring wname = ui::Utf8ToWide(name);
  CppFunction fn;
  auto it = functions_.find(wname);
  if (it != functions_.end()) {
    // Works on a copy, so a function that unregisters itself or destroys the control does not
    // delete the callable while it is running.
    fn = it->second;
  } else {
    auto g = GlobalFunctions().find(wname);
    if (g != GlobalFunctions().end()) fn = g->second;
  }
  // An unknown name is still answered, or the page's Promise would stay open.
  if (!fn) {
    answer(false, "{\"code\":-1,\"msg\":\"function not registered\"}");
    return false;
  }
  // caller_origin_ holds for the duration of the call. Saving the old value lets calls nest, and a
  // function that answers later must read the origin before it returns.
  std::string previous = caller_origin_;
  caller_origin_ = origin;
  auto weak = GetWeakFlag();
  fn(params, answer);
  // The function may have destroyed the control; restoring the member would then write to freed
  // memory.
  if (!weak.expired()) caller_origin_ = previous;
  return true;
}

void CefControlBase::OnPageCall(int id, const std::string& name, const std::string& params,
                                const std::string& document_origin) {
  // The caller is the document that made the call, while the browser still
  // shows its origin; a call from a document the browser is leaving (or
  // one without an origin) has no caller origin.
  std::string origin;
  if (IsBrowserCreated()) {
    std::string shown;
    browser_->view->Uri(&shown);
    origin = web_bridge::OriginOf(shown);
    // Both sides go through OriginOf, so letter case and paths do not matter. On a mismatch the
    // call still goes ahead, but with an empty origin, and the called function has to decide what
    // that permits.
    if (origin != web_bridge::OriginOf(document_origin)) origin.clear();
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] page calls %s (%zu bytes)", name.c_str(), params.size());
  // Atomic because a function may answer from another thread; the first answer wins and later ones
  // are dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Without a browser the flag starts as false, which drops the answer.
  auto alive = browser_ ? browser_->alive : std::make_shared<bool>(false);
  auto weak = GetWeakFlag();
  ReportResultFunction answer = [this, weak, alive, answered, id, document_origin](bool success,
                                                                                   const std::string& result) {
    if (answered->exchange(true)) return;  // one answer a call
    OnUiThread([this, weak, alive, id, success, result, document_origin] {
      // These tests sit inside the posted task, because the control may go away between the answer
      // and its delivery. The weak flag comes first, before any member is read.
      if (weak.expired() || !*alive || !IsBrowserCreated()) return;
      std::string script = web_bridge::AnswerScript(id, success, result, document_origin);
      browser_->view->RunInBridgeWorld(script);
    });
  };
  Dispatch(name, params, origin, answer);
}

// Takes the same route as a page call but needs no browser, and the answer goes straight to the
// given function.
bool CefControlBase::CallCppFuncForTesting(const std::wstring& function_name, const std::string& params,
                                           ReportResultFunction answer, const std::string& origin) {
  return Dispatch(ui::WideToUtf8(function_name), params, origin, std::move(answer));
}

void CefControlBase::OnLoadFinished(int status) {
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser %d load end, status %d", browser_id_, status);
  auto weak = GetWeakFlag();
  // Copied so that handlers can change the list. After each handler the weak flag tells whether
  // the control still exists.
  std::vector<OnLoadEndEvent> handlers = load_end_;
  for (auto& cb : handlers) {
    if (cb) cb(status);
    if (weak.expired()) return;
  }
}

// Calls to a named frame are refused. The result true means that the script was handed to the
// view, not that it succeeded; that is reported to the callback.
bool CefControlBase::CallJSFunction(const std::wstring& js_function_name, const std::wstring& params,
                                    CallJsFunctionCallback callback, const std::wstring& frame_name) {
  if (!IsBrowserCreated() || !frame_name.empty() || js_function_name.empty()) return false;
  std::string script = ui::WideToUtf8(js_function_name);
  // A name with a parenthesis is taken as a complete script and params is ignored. Otherwise the
  // call is put together: "show" with "1,2" becomes show(1,2), so params must already be valid
  // script source.
  if (script.find('(') == std::string::npos) {
    script.push_back('(');
    script.append(ui::WideToUtf8(params));
    script.push_back(')');
  }
  // The callback is skipped when the control is gone by the time the result arrives, so it may
  // rely on the control.
  std::weak_ptr<nbase::WeakFlag> owner = GetWeakFlag();
  browser_->view->Evaluate(script, [callback = std::move(callback), owner](bool ok, const std::string& json) {
    if (callback && !owner.expired()) callback(ok, json);
  });
  return true;
}

}  // namespace nim_comp
