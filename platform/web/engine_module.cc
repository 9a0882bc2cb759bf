// The browser engine module over WebKitGTK 4.1 (see web_engine.h).
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/web/bridge_script.h"
#include "platform/web/web_engine.h"
#include "sdk/base/base.h"

namespace nim_comp {
namespace web_engine {
namespace {

// Wraps one WebKitGTK browser view and the engine that makes such views, behind the plain View and
// Engine interfaces. The engine's contexts carry storage and certificate rules, and each view is
// built in one of them with its scripts and message handler already in place. From then on page
// messages, load ends and certificate errors arrive as GObject signals and are passed to the
// ViewClient, while calls into the page go out as script. Detach cuts that signal path, so it has
// to run before the client goes away.
class WebKitView final : public View {
 public:
  // Takes over one reference each to the view and the content manager, which the destructor
  // releases; the client is only borrowed. The part after "::" is the signal's detail, so messages
  // posted to another handler name do not reach OnMessage.
  WebKitView(WebKitWebView* view, WebKitUserContentManager* content, ViewClient* client)
      : view_(view), content_(content), client_(client) {
    std::string signal = std::string("script-message-received::") + web_bridge::kHandlerName;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(OnMessage), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), this);
  }

  // Detaching first matters: closing or releasing the view could otherwise raise a signal with a
  // pointer to an object being destroyed.
  ~WebKitView() override {
    Detach();
    webkit_web_view_try_close(view_);
    g_object_unref(view_);
    g_object_unref(content_);
  }

  GtkWidget* Widget() noexcept override { return GTK_WIDGET(view_); }
  void LoadUri(const std::string& uri) noexcept override { webkit_web_view_load_uri(view_, uri.c_str()); }
  void Reload() noexcept override { webkit_web_view_reload(view_); }

  // Gives false and leaves *uri untouched while the view has no address.
  bool Uri(std::string* uri) noexcept override {
    const gchar* shown = webkit_web_view_get_uri(view_);
    if (!shown) return false;
    *uri = shown;
    return true;
  }

  // Sends the script and forgets it: with no callback, neither its result nor a script error comes
  // back.
  void RunInBridgeWorld(const std::string& script) noexcept override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, web_bridge::kWorldName, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // Runs in the page's own script world (no world name is given) and answers later from the main
  // loop. A script that throws gives false and an empty string; a result comes as JSON, so the
  // string changed arrives with its quotes, as "changed".
  void Evaluate(const std::string& script, std::function<void(bool, const std::string&)> done) noexcept override {
    struct Pending {
      std::function<void(bool, const std::string&)> done;
    };
    // The C callback carries one pointer, so the function is kept on the heap until the callback
    // takes it back and frees it.
    auto* pending = new Pending{std::move(done)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          bool ok = value != nullptr;
          std::string json;
          if (value) {
            // Undefined has no JSON form: the answer is then true with an empty string.
            if (!jsc_value_is_undefined(value)) {
              gchar* text = jsc_value_to_json(value, 0);
              if (text) json = text;
              g_free(text);
            }
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          if (p->done) p->done(ok, json);
        },
        pending);
  }

  // May be called early and again by the destructor; the second call does nothing. Answers to
  // Evaluate still arrive afterwards, as they hold their own state and do not depend on these
  // signals.
  void Detach() noexcept override {
    if (detached_) return;
    detached_ = true;
    // The window's end may have destroyed the view (and its handlers) already.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
  }

 private:
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    // Borrowed from the result, so it is not released here, unlike the values made below.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    JSCValue* call = jsc_value_new_from_json(jsc_value_get_context(value), text);
    g_free(text);
    if (!call || !jsc_value_is_object(call)) {
      if (call) g_object_unref(call);
      return;
    }
    // A missing property comes back as an undefined value rather than null, so the type checks
    // below are what reject an incomplete call.
    JSCValue* id = jsc_value_object_get_property(call, "id");
    JSCValue* name = jsc_value_object_get_property(call, "name");
    JSCValue* params = jsc_value_object_get_property(call, "params");
    JSCValue* origin = jsc_value_object_get_property(call, "origin");
    if (id && name && params && origin && jsc_value_is_number(id) && jsc_value_is_string(name) &&
        jsc_value_is_string(params) && jsc_value_is_string(origin)) {
      gchar* n = jsc_value_to_string(name);
      gchar* p = jsc_value_to_string(params);
      gchar* o = jsc_value_to_string(origin);
      // The three strings are freed right after this call, so the client must copy what it keeps.
      self->client_->OnPageMessage(jsc_value_to_int32(id), n, p, o);
      g_free(n);
      g_free(p);
      g_free(o);
    }
    for (JSCValue* v : {id, name, params, origin, call}) {
      if (v) g_object_unref(v);
    }
  }

  // A failed load finishes too. Without a response the status stays 0, which tells it from an HTTP
  // answer such as 200 or 404.
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<WebKitView*>(data);
    int status = 0;
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    if (response) status = static_cast<int>(webkit_uri_response_get_status_code(response));
    self->client_->OnLoadFinished(status);
  }

  // TRUE tells WebKit that the client has dealt with the failure; FALSE lets its usual load
  // failure handling go on.
  static gboolean OnTlsErrors(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate,
                              GTlsCertificateFlags errors, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    return self->client_->OnTlsErrors(failing_uri ? failing_uri : "", certificate, static_cast<unsigned>(errors))
               ? TRUE
               : FALSE;
  }

  // Pages that try to open a new window get none.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  ViewClient* client_;
  bool detached_ = false;
};

class WebKitEngine final : public Engine {
 public:
  // The caller owns the returned context.
  WebKitWebContext* NewContext(const std::string& storage_folder,
                               const std::string& cache_folder) noexcept override {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", storage_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);
    // The engine opens a random source without close-on-exec here and for
    // each view, before it starts the web helper that would inherit it.
    base::SetCloseOnExecOnAll();
    // Certificate errors stay errors: pages that can ask for the user's
    // token must not load over an intercepted connection.
    webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context),
                                                      WEBKIT_TLS_ERRORS_POLICY_FAIL);
    return context;
  }

  // Returns at once; ready runs later from the main loop, and loading the host's page before then
  // could still meet the certificate error.
  void AllowCertificate(WebKitWebContext* context, GTlsCertificate* certificate, const std::string& host,
                        std::function<void()> ready) noexcept override {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    // The allowance travels to the browser's network process on its own; a
    // question sent after it on the same way is answered only once it has
    // been taken, so the page's load waits for that answer.
    struct Barrier {
      std::function<void()> ready;
    };
    auto* barrier = new Barrier{std::move(ready)};
    webkit_website_data_manager_fetch(
        webkit_web_context_get_website_data_manager(context), WEBKIT_WEBSITE_DATA_COOKIES, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Barrier> barrier(static_cast<Barrier*>(data));
          // The cookies are thrown away and an error is ignored: the arrival of the answer is what
          // counts, so ready runs either way.
          GList* list =
              webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          if (barrier->ready) barrier->ready();
        },
        barrier);
  }

  // Scripts and handler are added before the view exists, so its first document already has them.
  // The caller owns the result, which is null without a context or a client.
  View* NewView(WebKitWebContext* context, ViewClient* client) noexcept override {
    if (!context || !client) return nullptr;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both scripts run in the top frame only, before the document's own scripts; this one shares
    // the page's world, the next lives in the bridge's.
    WebKitUserScript* page =
        webkit_user_script_new(web_bridge::PageScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);
    WebKitUserScript* world =
        webkit_user_script_new_for_world(web_bridge::WorldScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, web_bridge::kWorldName,
                                         nullptr, nullptr);
    webkit_user_content_manager_add_script(content, world);
    webkit_user_script_unref(world);
    // Registered in the bridge's world alone, so page scripts do not see this handler directly.
    // The name must match the signal detail that WebKitView connects to.
    webkit_user_content_manager_register_script_message_handler_in_world(content, web_bridge::kHandlerName,
                                                                         web_bridge::kWorldName);

    WebKitSettings* settings = webkit_settings_new();
    // No GPU here, and none needed for the service's pages.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The context and content manager can be set only at construction, hence the property list.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    // A new widget's reference is floating; sinking it makes it ours, so the object outlasts its
    // removal from a window.
    g_object_ref_sink(view);
    base::SetCloseOnExecOnAll();  // as for the context
    // Our references to the view and to content pass to the new object, which is why content is
    // not released here.
    return new WebKitView(WEBKIT_WEB_VIEW(view), content, client);
  }
};

}  // namespace
}  // namespace web_engine
}  // namespace nim_comp

// C linkage keeps the name unmangled and the visibility exports it, so dlsym can find it. Repeated
// calls give the same engine.
extern "C" __attribute__((visibility("default"))) nim_comp::web_engine::Engine* vx_web_engine() {
  // Never destroyed: views and contexts may outlive any owner's end.
  static auto* engine = new nim_comp::web_engine::WebKitEngine();
  return engine;
}
