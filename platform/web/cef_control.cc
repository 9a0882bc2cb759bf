#include "platform/web/cef_control.h"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <set>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/window.h"
#include "platform/web/bridge_script.h"
#include "platform/web/cef_manager.h"
#include "sdk/base/base.h"

namespace nim_comp {

namespace {

std::map<std::wstring, CppFunction>& GlobalFunctions() {
  static auto* functions = new std::map<std::wstring, CppFunction>();
  return *functions;
}

int NextBrowserId() {
  static int next = 1;
  return next++;
}

// Runs on the UI thread: at once when already there, else posted.
void OnUiThread(std::function<void()> task) {
  if (nbase::ThreadManager::QueryThreadId() == 0 || !nbase::ThreadManager::PostTask(0, task)) task();
}

}  // namespace

struct CefControlBase::Browser {
  CefControlBase* owner = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  gulong message_handler = 0;
  gulong load_handler = 0;
  gulong create_handler = 0;
  gulong tls_handler = 0;
  std::set<std::string> tls_allowed;  // hosts let through once
  ui::Window* window = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* b = static_cast<Browser*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    JSCValue* call = jsc_value_new_from_json(jsc_value_get_context(value), text);
    g_free(text);
    if (!call || !jsc_value_is_object(call)) {
      if (call) g_object_unref(call);
      return;
    }
    JSCValue* id = jsc_value_object_get_property(call, "id");
    JSCValue* name = jsc_value_object_get_property(call, "name");
    JSCValue* params = jsc_value_object_get_property(call, "params");
    JSCValue* origin = jsc_value_object_get_property(call, "origin");
    if (id && name && params && origin && jsc_value_is_number(id) && jsc_value_is_string(name) &&
        jsc_value_is_string(params) && jsc_value_is_string(origin)) {
      gchar* n = jsc_value_to_string(name);
      gchar* p = jsc_value_to_string(params);
      gchar* o = jsc_value_to_string(origin);
      b->owner->OnPageCall(jsc_value_to_int32(id), n, p, o);
      g_free(n);
      g_free(p);
      g_free(o);
    }
    for (JSCValue* v : {id, name, params, origin, call}) {
      if (v) g_object_unref(v);
    }
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* b = static_cast<Browser*>(data);
    int status = 0;
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    if (response) status = static_cast<int>(webkit_uri_response_get_status_code(response));
    b->owner->OnLoadFinished(status);
  }

  // Certificate errors stay errors, but a certificate that chains to the
  // extra authority the program was given (its loopback service's) and
  // names the host is allowed for that host, and the page loaded again.
  // The trust is normally in place before the first load (LoadInBrowser);
  // this covers a host whose certificate changed since.
  static gboolean OnTlsErrors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                              GTlsCertificateFlags errors, gpointer data) {
    auto* b = static_cast<Browser*>(data);
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (uri) g_uri_unref(uri);
    CefManager* manager = CefManager::GetInstance();
    // A host allowed once that fails again is not tried a second time.
    if (host.empty() || b->tls_allowed.count(host) || !manager->IsTrustedByExtraCa(certificate, host)) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[web] browser %d: page refused, certificate errors 0x%x",
                     b->owner->browser_id_, static_cast<unsigned>(errors));
      return FALSE;
    }
    b->tls_allowed.insert(host);
    base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser %d: the page's certificate is of the extra authority",
                   b->owner->browser_id_);
    const uint64_t serial = ++b->owner->load_serial_;
    std::string again = failing_uri;
    auto alive = b->alive;
    CefControlBase* owner = b->owner;
    manager->AllowForHost(certificate, host, [owner, alive, serial, again, view] {
      if (!*alive || serial != owner->load_serial_) return;
      webkit_web_view_load_uri(view, again.c_str());
    });
    return TRUE;
  }

  // Pages that try to open a new window get none.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

CefControlBase::CefControlBase() = default;

CefControlBase::~CefControlBase() {
  if (!browser_) return;
  *browser_->alive = false;
  if (browser_->view) {
    // The window's end may have destroyed the view (and its handlers) already.
    g_signal_handlers_disconnect_by_data(browser_->content, browser_.get());
    g_signal_handlers_disconnect_by_data(browser_->view, browser_.get());
    webkit_web_view_stop_loading(browser_->view);
    if (ui::GtkHost* host = ui::GtkHost::Get()) {
      if (browser_->window && ui::IsWindow(browser_->window->GetHWND())) {
        host->RemoveChild(browser_->window, GTK_WIDGET(browser_->view));
      }
    }
    webkit_web_view_try_close(browser_->view);
    g_object_unref(browser_->view);
    g_object_unref(browser_->content);
  }
  int id = browser_id_;
  const void* handler = this;
  OnUiThread([id, handler] { CefManager::GetInstance()->SubBrowserCount(id, handler); });
}

bool CefControlBase::IsBrowserCreated() const { return browser_ && browser_->view; }

void CefControlBase::DoInit() {
  Control::DoInit();
  initialised_ = true;
  if (!lazy_ || ShownOnScreen()) CreateBrowser();
}

void CefControlBase::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"lazy") {
    lazy_ = value == L"true";
    return;
  }
  Control::SetAttribute(name, value);
}

void CefControlBase::CreateBrowserNow() {
  if (initialised_) CreateBrowser();
}

bool CefControlBase::ShownOnScreen() const {
  for (const ui::Control* c = this; c; c = c->GetParent()) {
    if (!c->IsVisible()) return false;
  }
  ui::Window* window = GetWindow();
  return window && window->IsWindowVisible() && !GetPos().IsRectEmpty();
}

void CefControlBase::CreateBrowser() {
  if (browser_) return;
  ui::GtkHost* host = ui::GtkHost::Get();
  ui::Window* window = GetWindow();
  if (!host || !window || !host->GetToplevel(window)) return;
  browser_ = std::make_unique<Browser>();
  browser_->owner = this;
  browser_->window = window;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* page = webkit_user_script_new(web_bridge::PageScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  WebKitUserScript* world =
      webkit_user_script_new_for_world(web_bridge::WorldScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, web_bridge::kWorldName, nullptr,
                                       nullptr);
  webkit_user_content_manager_add_script(content, world);
  webkit_user_script_unref(world);
  webkit_user_content_manager_register_script_message_handler_in_world(content, web_bridge::kHandlerName,
                                                                       web_bridge::kWorldName);
  std::string signal = std::string("script-message-received::") + web_bridge::kHandlerName;
  browser_->message_handler =
      g_signal_connect(content, signal.c_str(), G_CALLBACK(Browser::OnMessage), browser_.get());
  browser_->content = content;

  WebKitSettings* settings = webkit_settings_new();
  // No GPU here, and none needed for the service's pages.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            CefManager::GetInstance()->GetWebContext(), "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view);
  browser_->view = WEBKIT_WEB_VIEW(view);
  browser_->load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(Browser::OnLoadChanged), browser_.get());
  browser_->create_handler = g_signal_connect(view, "create", G_CALLBACK(Browser::OnCreate), browser_.get());
  browser_->tls_handler =
      g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(Browser::OnTlsErrors), browser_.get());
  browser_id_ = NextBrowserId();
  UpdatePlacement();
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser %d created", browser_id_);

  int id = browser_id_;
  const void* handler = this;
  auto alive = browser_->alive;
  CefManager::GetInstance()->AddBrowserCount(id, handler);
  std::vector<OnAfterCreatedEvent> created = after_created_;
  for (auto& cb : created) {
    if (cb) cb();
    if (!*alive) return;
  }
  if (!url_.empty()) LoadInBrowser(url_);
  // Hidden tab pages hide their browser: look at the visibility of the
  // control and its ancestors now and then.
  nbase::ThreadManager::PostRepeatedTask(0, ToWeakCallback([this] { UpdatePlacement(); }), 200);
}

void CefControlBase::AttachAfterCreated(const OnAfterCreatedEvent& callback) {
  after_created_.push_back(callback);
  if (IsBrowserCreated() && callback) callback();
}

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
  if (visible == placed_visible_ && rc == placed_rect_ && gtk_widget_get_parent(GTK_WIDGET(browser_->view))) return;
  placed_visible_ = visible;
  placed_rect_ = rc;
  host->PlaceChild(browser_->window, GTK_WIDGET(browser_->view), visible ? rc : ui::UiRect());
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

void CefControlBase::LoadInBrowser(const std::string& url) {
  const uint64_t serial = ++load_serial_;
  auto alive = browser_->alive;
  CefManager::GetInstance()->PrepareTrust(url, [this, alive, serial, url] {
    if (!*alive || serial != load_serial_ || !IsBrowserCreated()) return;
    webkit_web_view_load_uri(browser_->view, url.c_str());
  });
}

void CefControlBase::LoadURLWhenCreated(const std::string& url) {
  if (!lazy_ || IsBrowserCreated()) {
    LoadURL(url);
    return;
  }
  url_ = url;
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] load kept for the browser, address length %zu", url.size());
}

std::string CefControlBase::GetURL() const {
  if (IsBrowserCreated()) {
    const gchar* uri = webkit_web_view_get_uri(browser_->view);
    if (uri) return uri;
  }
  return url_;
}

void CefControlBase::Refresh() {
  if (IsBrowserCreated()) webkit_web_view_reload(browser_->view);
}

bool CefControlBase::RegisterCppFunc(const std::wstring& function_name, CppFunction function, bool global_function) {
  if (function_name.empty() || !function) return false;
  if (global_function) GlobalFunctions()[function_name] = std::move(function);
  else functions_[function_name] = std::move(function);
  return true;
}

void CefControlBase::UnRegisterCppFunc(const std::wstring& function_name) {
  functions_.erase(function_name);
  GlobalFunctions().erase(function_name);
}

bool CefControlBase::Dispatch(const std::string& name, const std::string& params, const std::string& origin,
                              ReportResultFunction answer) {
  std::wstring wname = ui::Utf8ToWide(name);
  CppFunction fn;
  auto it = functions_.find(wname);
  if (it != functions_.end()) {
    fn = it->second;
  } else {
    auto g = GlobalFunctions().find(wname);
    if (g != GlobalFunctions().end()) fn = g->second;
  }
  if (!fn) {
    answer(false, "{\"code\":-1,\"msg\":\"function not registered\"}");
    return false;
  }
  std::string previous = caller_origin_;
  caller_origin_ = origin;
  auto weak = GetWeakFlag();
  fn(params, answer);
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
    const gchar* uri = webkit_web_view_get_uri(browser_->view);
    origin = web_bridge::OriginOf(uri ? uri : "");
    if (origin != web_bridge::OriginOf(document_origin)) origin.clear();
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] page calls %s (%zu bytes)", name.c_str(), params.size());
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto alive = browser_ ? browser_->alive : std::make_shared<bool>(false);
  auto weak = GetWeakFlag();
  ReportResultFunction answer = [this, weak, alive, answered, id, document_origin](bool success,
                                                                                   const std::string& result) {
    if (answered->exchange(true)) return;  // one answer a call
    OnUiThread([this, weak, alive, id, success, result, document_origin] {
      if (weak.expired() || !*alive || !IsBrowserCreated()) return;
      std::string script = web_bridge::AnswerScript(id, success, result, document_origin);
      webkit_web_view_evaluate_javascript(browser_->view, script.c_str(), -1, web_bridge::kWorldName, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  };
  Dispatch(name, params, origin, answer);
}

bool CefControlBase::CallCppFuncForTesting(const std::wstring& function_name, const std::string& params,
                                           ReportResultFunction answer, const std::string& origin) {
  return Dispatch(ui::WideToUtf8(function_name), params, origin, std::move(answer));
}

void CefControlBase::OnLoadFinished(int status) {
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser %d load end, status %d", browser_id_, status);
  auto weak = GetWeakFlag();
  std::vector<OnLoadEndEvent> handlers = load_end_;
  for (auto& cb : handlers) {
    if (cb) cb(status);
    if (weak.expired()) return;
  }
}

bool CefControlBase::CallJSFunction(const std::wstring& js_function_name, const std::wstring& params,
                                    CallJsFunctionCallback callback, const std::wstring& frame_name) {
  if (!IsBrowserCreated() || !frame_name.empty() || js_function_name.empty()) return false;
  std::string script = ui::WideToUtf8(js_function_name);
  if (script.find('(') == std::string::npos) {
    script.push_back('(');
    script.append(ui::WideToUtf8(params));
    script.push_back(')');
  }
  struct Pending {
    CallJsFunctionCallback callback;
    std::weak_ptr<nbase::WeakFlag> owner;
  };
  auto* pending = new Pending{std::move(callback), GetWeakFlag()};
  webkit_web_view_evaluate_javascript(
      browser_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        bool ok = value != nullptr;
        std::string json;
        if (value) {
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            if (text) json = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        if (p->callback && !p->owner.expired()) p->callback(ok, json);
      },
      pending);
  return true;
}

}  // namespace nim_comp
