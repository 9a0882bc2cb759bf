/*
 * Keeps the process-wide state around the embedded WebKitGTK runtime: whether the engine loads,
 * the one web context, the hosts whose certificates are settled, and the quit state. A load passes
 * through PrepareTrust, which may start a Probe; its handshake callbacks end in FinishProbe and,
 * for a certificate of the extra authority, in AllowForHost. PostQuitMessage and SubBrowserCount
 * both lead to ScheduleFinalize, which posts Finalize to thread 0, where the conditions are tested
 * again. AddCefDllToPath has to precede CheckEngine for there to be an answer to wait for, and
 * Initialize the first GetWebContext, since the context keeps the folders it was made with.
 */
#include "platform/web/cef_manager.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>
#include <sstream>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/web_engine.h"
#include "sdk/base/base.h"

namespace nim_comp {

namespace {

const char* Flag(bool v) { return v ? "true" : "false"; }

std::string Pointer(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

}  // namespace

CefManager* CefManager::GetInstance() {
  // Never destroyed: browsers may still report while the process ends.
  static CefManager* instance = new CefManager();
  return instance;
}

void CefManager::SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  sink_ = std::move(sink);
}

// Copies the sink under the lock and calls the copy after releasing it, so a sink may itself call
// Log or SetLogSink without deadlocking on the mutex. A sink being replaced can therefore still
// receive a line already on its way, and what it captures must allow for that.
void CefManager::Log(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink = sink_;
  }
  if (sink) sink(line);
}

namespace {

// The system's own message box for a program that cannot run at all: the
// window kit is not started yet. Its window role is the class name of such
// a box.
void ShowMissingEngineBox() {
  // Without a usable display this returns false instead of ending the process, and the message
  // goes to stderr.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vantorix: %s\n", "请解压Cef.rar压缩包");
    return;
  }
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", "请解压Cef.rar压缩包");
  gtk_window_set_title(GTK_WINDOW(box), "提示");
  gtk_window_set_role(GTK_WINDOW(box), "#32770");
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  // The program's own handlers of SIGINT, SIGTERM and SIGHUP post to a
  // loop that does not run while the box does: these close the box, and so
  // end the program, as its button does. A hang-up that is ignored (the
  // program was started so, and keeps it) stays ignored.
  auto close = [](gpointer dialog) -> gboolean {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    // The source must stay installed: it is removed by its id after the dialog returns, and
    // removing an id that is already gone makes GLib complain.
    return G_SOURCE_CONTINUE;
  };
  struct sigaction hangUp {};
  // A null new action makes sigaction only read the current one. The SA_SIGINFO test comes first
  // because sa_handler is meaningful only when that flag is clear.
  const bool hangUpIgnored = sigaction(SIGHUP, nullptr, &hangUp) == 0 && !(hangUp.sa_flags & SA_SIGINFO) &&
                             hangUp.sa_handler == SIG_IGN;
  const guint onInterrupt = g_unix_signal_add(SIGINT, close, box);
  const guint onTerminate = g_unix_signal_add(SIGTERM, close, box);
  // GLib source ids are above 0, so 0 can stand for "no handler installed" when the sources are
  // removed below.
  const guint onHangUp = hangUpIgnored ? 0 : g_unix_signal_add(SIGHUP, close, box);
  gtk_dialog_run(GTK_DIALOG(box));
  g_source_remove(onInterrupt);
  g_source_remove(onTerminate);
  if (onHangUp != 0) g_source_remove(onHangUp);
  gtk_widget_destroy(box);
}

}  // namespace

// Takes the module name as it is at this call, so SetEngineModuleForTesting has to come earlier. A
// second call replaces the probe of the first.
void CefManager::AddCefDllToPath() { engine_probe_ = std::make_unique<web_engine::LoadProbe>(engine_module_); }

bool CefManager::CheckEngine(std::chrono::milliseconds wait) {
  if (!engine_probe_) return true;
  std::string why;
  const web_engine::LoadProbe::Answer answer = engine_probe_->Poll(wait, &why);
  // A pending answer leaves the probe in place, so the caller can poll again, with a wait of zero
  // if it likes.
  if (answer == web_engine::LoadProbe::Answer::kPending) return false;
  // Dropped before the outcome is acted on: the missing-engine action runs at most once per probe,
  // and a CheckEngine call from inside it returns true at once.
  engine_probe_.reset();
  if (answer == web_engine::LoadProbe::Answer::kLoadable) return true;
  Log("CefManager::AddCefDllToPath the browser engine cannot be loaded: " + why);
  if (missing_engine_action_) {
    missing_engine_action_();
    return true;
  }
  // The program cannot run without it: what it has shown goes, the box
  // says why.
  if (GList* windows = gtk_window_list_toplevels()) {
    for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
    // Only the list belongs to the caller; the windows in it are still owned by GTK.
    g_list_free(windows);
  }
  ShowMissingEngineBox();
  // Nothing has started that needs an orderly end; the log is flushed line
  // by line.
  _exit(0);
}

bool CefManager::Initialize(const std::wstring& app_data_dir, CefSettings& settings, bool is_enable_offset_render) {
  is_enable_offset_render_ = is_enable_offset_render;
  std::string dir = ui::WideToUtf8(app_data_dir);
  // The folder is brought to one form, so that names can simply be appended: "data\web" becomes
  // "data/web/" and the cache path "data/web/CefLocalStorage". An empty folder stays empty, which
  // GetWebContext takes as the sign to use the user's cache folder.
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::error_code ec;
  // The error_code overloads keep a folder that cannot be made from throwing out of start-up.
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) std::filesystem::create_directories(dir, ec);
  data_folder_ = dir;
  // These fields only inform the caller; GetWebContext works out its folders from data_folder_ and
  // reads none of them.
  settings.no_sandbox = 1;
  settings.cache_path = ui::Utf8ToWide(dir + "CefLocalStorage");
  settings.log_file = ui::Utf8ToWide(dir + "cef.log");
  settings.single_process = 0;
  settings.multi_threaded_message_loop = 1;
  settings.windowless_rendering_enabled = is_enable_offset_render ? 1 : 0;
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] browser runtime initialised, data folder length %zu", dir.size());
  return true;
}

WebKitWebContext* CefManager::GetWebContext() {
  if (context_) return context_;
  // The engine comes with the first page: a program that shows none never
  // maps it.
  web_engine::Engine* engine = web_engine::Get();
  // A failure is not remembered here, so the next call asks for the engine again.
  if (!engine) return nullptr;
  // With the data folder "data/web/" the storage is "data/web/CefLocalStorage" and the cache lies
  // inside it, in "cache".
  std::string root = data_folder_.empty() ? std::string(g_get_user_cache_dir()) + "/vantorix/web/" : data_folder_;
  std::string storage = root + "CefLocalStorage";
  std::string cache = root + "CefLocalStorage/cache";
  context_ = engine->NewContext(storage, cache);
  return context_;
}

void CefManager::SetTrustedCaFile(const std::string& pem_file) {
  std::lock_guard<std::mutex> lock(ca_mutex_);
  // Setting the same path again keeps the parsed database, so new contents under an unchanged name
  // are not read. Another path drops it, and the next IsTrustedByExtraCa reads the new file.
  if (pem_file == ca_file_) return;
  ca_file_ = pem_file;
  if (ca_database_) {
    g_object_unref(ca_database_);
    ca_database_ = nullptr;
  }
}

std::string CefManager::GetTrustedCaFile() const {
  std::lock_guard<std::mutex> lock(ca_mutex_);
  return ca_file_;
}

// Verifies in two stages: the database is found or made under the lock, then the chain is checked
// outside it. A file that cannot be read leaves ca_database_ null, so it is tried afresh at the
// next call.
bool CefManager::IsTrustedByExtraCa(GTlsCertificate* certificate, const std::string& host) {
  if (!certificate || host.empty()) return false;
  GTlsDatabase* database = nullptr;
  {
    std::lock_guard<std::mutex> lock(ca_mutex_);
    if (ca_file_.empty()) return false;
    if (!ca_database_) {
      GError* error = nullptr;
      ca_database_ = g_tls_file_database_new(ca_file_.c_str(), &error);
      if (!ca_database_) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[web] the extra certificate authority cannot be read: %s",
                       error ? error->message : "unknown");
        if (error) g_error_free(error);
        return false;
      }
    }
    // A reference of its own keeps the database alive through the check, even when
    // SetTrustedCaFile releases the member on another thread meanwhile.
    database = G_TLS_DATABASE(g_object_ref(ca_database_));
  }
  // The identity carries the host name the certificate must match; the port only completes the
  // address, whatever port the page uses.
  GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
  GError* error = nullptr;
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                  nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_object_unref(identity);
  g_object_unref(database);
  bool trusted = !error && flags == 0;
  if (error) g_error_free(error);
  return trusted;
}

// One fetch of a host's certificate: a TLS handshake of our own to the
// page's host and port, whose certificate is kept when it chains to the
// extra authority and names the host.
struct CefManager::Probe {
  std::string host;
  // An owned reference, given back in FinishProbe. Null after a successful connection means the
  // extra authority was not needed.
  GTlsCertificate* trusted = nullptr;
  bool connected = false;
  // One entry for each PrepareTrust call that waits for this host; an entry may be an empty
  // function.
  std::vector<std::function<void()>> waiters;

  // GIO emits this signal only for a certificate that failed its own verification, so one the
  // system trusts never gets here and leaves `trusted` null. Returning TRUE lets the handshake go
  // on despite the errors, hence the check against the extra authority first.
  static gboolean OnAcceptCertificate(GTlsConnection*, GTlsCertificate* certificate, GTlsCertificateFlags,
                                      gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (!CefManager::GetInstance()->IsTrustedByExtraCa(certificate, probe->host)) return FALSE;
    if (probe->trusted) g_object_unref(probe->trusted);
    probe->trusted = G_TLS_CERTIFICATE(g_object_ref(certificate));
    return TRUE;
  }

  static void OnClientEvent(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection,
                            gpointer data) {
    // At this event the TLS connection exists but its handshake has not begun, which is the moment
    // to attach the handler; later the certificate would already have been judged.
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CLIENT_CONNECTION(connection))
      g_signal_connect(connection, "accept-certificate", G_CALLBACK(OnAcceptCertificate), data);
  }

  static void OnConnected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    GSocketConnection* connection = g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(source), result, &error);
    probe->connected = connection != nullptr;
    // Nothing is sent over the connection: the handshake was all that was wanted.
    if (connection) g_object_unref(connection);
    if (error) {
      base::LogWrite(base::LOG_LEVEL_WARN, "[web] the page host's certificate could not be fetched: %s",
                     error->message);
      g_error_free(error);
    }
    // Gives back the client reference PrepareTrust obtained from g_socket_client_new.
    g_object_unref(source);
    // FinishProbe deletes the probe, so nothing may touch it after this call.
    CefManager::GetInstance()->FinishProbe(probe);
  }
};

void CefManager::PrepareTrust(const std::string& url, std::function<void()> ready) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  const bool https = uri && g_uri_get_scheme(uri) && g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0;
  const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  if (uri) g_uri_unref(uri);
  // An address that does not parse gives no host and so also runs `ready` at once. Hosts are
  // settled by name alone: once a host is settled through port 8443, its pages on 443 need no
  // fetch either.
  if (!https || host.empty() || GetTrustedCaFile().empty() || settled_hosts_.count(host)) {
    if (ready) ready();
    return;
  }
  // Loads of a host whose fetch is under way share it: two calls in a row make one handshake and
  // two waiters, run in the order they came.
  auto pending = probes_.find(host);
  if (pending != probes_.end()) {
    pending->second->waiters.push_back(std::move(ready));
    return;
  }
  auto* probe = new Probe();
  probe->host = host;
  probe->waiters.push_back(std::move(ready));
  probes_[host] = probe;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  // Ten seconds without progress fail the operation, so that a silent host does not hold the
  // waiting page loads back indefinitely.
  g_socket_client_set_timeout(client, 10);
  g_signal_connect(client, "event", G_CALLBACK(Probe::OnClientEvent), probe);
  // The 443 applies only when the address names no port. The probe travels as a raw pointer and is
  // owned by this operation until OnConnected.
  g_socket_client_connect_to_uri_async(client, url.c_str(), 443, nullptr, &Probe::OnConnected, probe);
}

void CefManager::FinishProbe(Probe* probe) {
  // Taken out of the map before any waiter runs: a waiter that calls PrepareTrust for the same
  // host must not join a probe about to be deleted.
  probes_.erase(probe->host);
  std::vector<std::function<void()>> waiters = std::move(probe->waiters);
  // Captures the waiters by value, because AllowForHost may run this after FinishProbe has
  // returned and the probe is gone.
  auto runWaiters = [waiters]() {
    for (const auto& ready : waiters) {
      if (ready) ready();
    }
  };
  if (probe->trusted) {
    AllowForHost(probe->trusted, probe->host, runWaiters);
    g_object_unref(probe->trusted);
  } else {
    // Trusted by the system (or unreachable, when it is tried again next
    // time): the page loads as it is.
    if (probe->connected) settled_hosts_.insert(probe->host);
    runWaiters();
  }
  delete probe;
}

void CefManager::AllowForHost(GTlsCertificate* certificate, const std::string& host, std::function<void()> ready) {
  // May be what loads the engine, when trust is prepared before any view exists. If that fails the
  // host is not marked as settled, so a later load tries again.
  WebKitWebContext* context = GetWebContext();
  web_engine::Engine* engine = web_engine::Get();
  if (!context || !engine) {
    // No browser can load the page either.
    if (ready) ready();
    return;
  }
  settled_hosts_.insert(host);
  engine->AllowCertificate(context, certificate, host, std::move(ready));
  base::LogWrite(base::LOG_LEVEL_INFO, "[web] certificate of the extra authority allowed for its host");
}

void CefManager::Shutdown() {
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
  // A new context knows of no allowance.
  settled_hosts_.clear();
}

void CefManager::AddBrowserCount(int browser_id, const void* handler) {
  int before = browser_count_++;
  Log("CEF lifecycle browser count increment browserId=" + std::to_string(browser_id) + " handler=" +
      Pointer(handler) + " before=" + std::to_string(before) + " after=" + std::to_string(browser_count_) +
      " threadId=" + std::to_string(base::GetTid()));
  // A browser made after the quit request holds the end back: its count keeps Finalize from
  // posting the quit until SubBrowserCount brings it to 0 again.
  if (quit_requested_) {
    Log("CEF lifecycle browser created after quit request browserId=" + std::to_string(browser_id) + " handler=" +
        Pointer(handler) + " browserCount=" + std::to_string(browser_count_) + " quitPosted=" + Flag(quit_posted_) +
        " threadId=" + std::to_string(base::GetTid()));
  }
}

void CefManager::SubBrowserCount(int browser_id, const void* handler) {
  int before = browser_count_--;
  Log("CEF lifecycle browser count decrement browserId=" + std::to_string(browser_id) + " handler=" +
      Pointer(handler) + " before=" + std::to_string(before) + " after=" + std::to_string(browser_count_) +
      " threadId=" + std::to_string(base::GetTid()));
  if (browser_count_ == 0) ScheduleFinalize("browser-count-zero");
}

// Records the first request and lets repeats through to ScheduleFinalize, which gives another
// chance when an earlier post failed. With requests for 0 and then 3, the kept code stays 0 and
// the second is only logged.
void CefManager::PostQuitMessage(int exit_code) {
  if (quit_posted_) {
    Log("CEF lifecycle duplicate quit request ignored reason=already-posted");
    return;
  }
  if (!quit_requested_) {
    quit_requested_ = true;
    exit_code_ = exit_code;
    quit_request_time_ = static_cast<uint64_t>(base::GetClockTimeMs());
    Log("CEF lifecycle quit requested browserCount=" + std::to_string(browser_count_) + " exitCode=" +
        std::to_string(exit_code) + " threadId=" + std::to_string(base::GetTid()));
  } else if (exit_code != exit_code_) {
    Log("CEF lifecycle duplicate quit request ignored reason=exit-code-mismatch requestedExitCode=" +
        std::to_string(exit_code) + " retainedExitCode=" + std::to_string(exit_code_) +
        " threadId=" + std::to_string(base::GetTid()));
  }
  ScheduleFinalize("quit-request");
}

void CefManager::ScheduleFinalize(const char* source) {
  // Lets at most one finalize task be queued, and only for a requested quit with no browser left.
  // That makes it harmless to call from both the quit request and each count that reaches zero.
  if (!quit_requested_ || finalize_scheduled_ || quit_posted_ || browser_count_ != 0) return;
  finalize_scheduled_ = true;
  Log(std::string("CEF lifecycle quit finalize scheduled source=") + (source ? source : "unknown") +
      " browserCount=" + std::to_string(browser_count_) + " threadId=" + std::to_string(base::GetTid()));
  // Posted rather than called, so the caller reporting its last browser finishes first. When
  // posting fails the flag is taken back, or no later call could schedule again.
  if (!nbase::ThreadManager::PostTask(0, ToWeakCallback([this] { Finalize(); })) ) {
    finalize_scheduled_ = false;
    Log("CEF lifecycle quit finalize post failed");
  }
}

void CefManager::Finalize() {
  // Cleared before the test, so that a cancelled run can be scheduled anew. Example: quit is
  // requested at count 0, a browser opens before this task runs, the count of 1 cancels it, and
  // closing that browser schedules the next.
  finalize_scheduled_ = false;
  if (!quit_requested_ || quit_posted_ || browser_count_ != 0) {
    Log("CEF lifecycle quit finalize canceled browserCount=" + std::to_string(browser_count_) +
        " quitRequested=" + Flag(quit_requested_) + " quitPosted=" + Flag(quit_posted_) +
        " threadId=" + std::to_string(base::GetTid()));
    return;
  }
  // Set before the quit action runs, so a quit request made from inside it is ignored as a
  // duplicate.
  quit_posted_ = true;
  uint64_t now = static_cast<uint64_t>(base::GetClockTimeMs());
  Log("CEF lifecycle quit wait complete browserCount=0 elapsedMs=" + std::to_string(now - quit_request_time_) +
      " threadId=" + std::to_string(base::GetTid()));
  Log("CEF lifecycle WM_QUIT posted");
  int code = exit_code_;
  // The kit's quit message ends the UI loop after the closures queued before
  // it and keeps the exit code for the program's end.
  if (quit_action_) {
    quit_action_(code);
  } else {
    ui::PostQuitMessage(code);
  }
}

void CefManager::ResetForTesting() {
  browser_count_ = 0;
  is_enable_offset_render_ = true;
  quit_requested_ = false;
  finalize_scheduled_ = false;
  quit_posted_ = false;
  exit_code_ = 0;
  quit_request_time_ = 0;
  quit_action_ = nullptr;
  missing_engine_action_ = nullptr;
  engine_module_.clear();
  engine_probe_.reset();
  // The sink and the authority go through their setters, which take the locks; the empty path also
  // releases the parsed database.
  SetLogSink(nullptr);
  SetTrustedCaFile("");
}

}  // namespace nim_comp
