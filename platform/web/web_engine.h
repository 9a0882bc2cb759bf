// The browser engine (WebKitGTK and its JavaScript core) lives in a module
// of its own (libweb_engine.so), loaded when the first web context or
// browser view is needed: the engine brings some sixty shared libraries
// with it, which a program that shows no page (the sign-in window, most
// test programs) should not have to map. This header is the one joint
// between the module and the browser manager and controls: everything that
// names a WebKit or JavaScript-core function or type is inside the module;
// GLib, GIO and GTK objects cross it as the program already has them.
//
// Threads: everything on the UI thread, except Get and LoadInBackground,
// which any thread may call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GTlsCertificate GTlsCertificate;
typedef struct _WebKitWebContext WebKitWebContext;

namespace nim_comp {
namespace web_engine {

// What a view reports to the control that owns it, from the engine's
// signals on the UI thread.
class ViewClient {
 public:
  // A page's bridge call (the message of the bridge's isolated world).
  virtual void OnPageMessage(int id, const std::string& name, const std::string& params,
                             const std::string& document_origin) noexcept = 0;
  // The main page finished loading with this HTTP status (0 without a
  // response).
  virtual void OnLoadFinished(int status) noexcept = 0;
  // The load of failing_uri failed on its certificate: true when the
  // client takes care of it (the load is repeated later), false to let the
  // failure stand.
  virtual bool OnTlsErrors(const std::string& failing_uri, GTlsCertificate* certificate,
                           unsigned errors) noexcept = 0;

 protected:
  ~ViewClient() = default;
};

// One browser view with the page bridge's scripts installed. Deleting it
// closes the page and releases the view.
class View {
 public:
  virtual ~View() = default;
  // The view's widget, owned by the view (a floating reference sunk).
  virtual GtkWidget* Widget() noexcept = 0;
  virtual void LoadUri(const std::string& uri) noexcept = 0;
  virtual void Reload() noexcept = 0;
  // The address shown; false when there is none yet.
  virtual bool Uri(std::string* uri) noexcept = 0;
  // Runs a script in the bridge's isolated world; no result.
  virtual void RunInBridgeWorld(const std::string& script) noexcept = 0;
  // Runs a script in the page's world; done gets (success, the value as
  // JSON text, empty for undefined) on the UI thread.
  virtual void Evaluate(const std::string& script, std::function<void(bool, const std::string&)> done) noexcept = 0;
  // Before the widget leaves its window: no more reports to the client,
  // and the page stops loading.
  virtual void Detach() noexcept = 0;
};

class Engine {
 public:
  // A web context with its data and cache in these folders; certificate
  // errors fail the load. The caller owns the reference (g_object_unref).
  virtual WebKitWebContext* NewContext(const std::string& storage_folder,
                                       const std::string& cache_folder) noexcept = 0;
  // Allows the certificate for the host in the context; ready runs once
  // the browser's network side has taken the allowance.
  virtual void AllowCertificate(WebKitWebContext* context, GTlsCertificate* certificate, const std::string& host,
                                std::function<void()> ready) noexcept = 0;
  // A view of the context reporting to client (which outlives it), with no
  // hardware acceleration, no developer tools, and no windows opened by
  // pages. Null when it cannot be made.
  virtual View* NewView(WebKitWebContext* context, ViewClient* client) noexcept = 0;

 protected:
  ~Engine() = default;
};

// The engine, the module loaded on the first call (once, for the process);
// null when the module cannot be loaded (logged once, with the reason).
// A call while the load runs on another thread waits for it.
Engine* Get();

// Starts the module's load (Get) on a thread of its own, once, so that a
// page shown later finds it loaded: mapping and relocating the engine's
// libraries costs a few hundred milliseconds that the UI thread need not
// spend. GIO's modules and the system's certificate authorities, which
// the first page's certificate check needs, are loaded after it on the
// same thread. Nothing of the engine's own starts: contexts and views are
// still made on the UI thread.
void LoadInBackground();

// Whether the module (`module_name`, else libweb_engine.so, found as Get
// finds it) loads and has its entry, tried in a short-lived process of its
// own, so that this process maps none of it. Loading the engine's sixty
// libraries takes a few hundred milliseconds, so the probe starts at once
// and its answer is taken when it is needed. Owned by one thread.
class LoadProbe {
 public:
  enum class Answer { kPending, kLoadable, kNotLoadable };
  explicit LoadProbe(const std::string& module_name);
  // A probe still running is ended.
  ~LoadProbe();
  LoadProbe(const LoadProbe&) = delete;
  LoadProbe& operator=(const LoadProbe&) = delete;
  // Waits at most `wait` for the answer: kNotLoadable with the reason in
  // `why` (and a log line) when the module is missing or does not load;
  // kLoadable also when the probe itself cannot run or has not ended 20 s
  // after it started; kPending while it runs. Asked again after its
  // answer, it gives kLoadable.
  Answer Poll(std::chrono::milliseconds wait, std::string* why);

 private:
  int Reap();

  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t child_ = -1;
  int fd_ = -1;
  std::string text_;
};


}  // namespace web_engine
}  // namespace nim_comp

// The module's one exported function, found with dlsym by this name: the
// engine, made once and never destroyed.
#define VX_WEB_ENGINE_ENTRY "vx_web_engine"
// What web_engine_probe writes when the module loads and has its entry.
#define VX_WEB_ENGINE_PROBE_OK "ok"
extern "C" {
using VxWebEngineFn = nim_comp::web_engine::Engine* (*)();
}
