// The embedded browser runtime's manager, standing in for the process-wide
// object that initialises the runtime, counts the live browsers and turns
// the program's quit request into the end of the UI loop once the last
// browser has closed. The runtime here is WebKitGTK: one web context for
// the process, with its data and cache below the browser data folder,
// hardware acceleration off and certificate errors refused. WebKitGTK is
// loaded with the first page (web_engine.h): starting and shutting down
// the manager without one loads none of it.
//
// Threads: the browser count and the quit state belong to the UI thread
// (thread 0); the log sink may be replaced and used from any thread and is
// called outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/kit/nbase/callback.h"
#include "platform/web/web_engine.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GTlsCertificate GTlsCertificate;
typedef struct _GTlsDatabase GTlsDatabase;

namespace nim_comp {

// The runtime settings the manager fills in Initialize (the fields the
// program's start-up passes; what WebKitGTK has no use for is kept only as
// information).
struct CefSettings {
  int no_sandbox = 0;
  std::wstring cache_path;
  std::wstring log_file;
  int single_process = 0;
  int multi_threaded_message_loop = 0;
  int windowless_rendering_enabled = 0;
};

class CefManager : public virtual nbase::SupportWeakCallback {
 public:
  using LogSink = std::function<void(const std::string&)>;

  static CefManager* GetInstance();

  void SetLogSink(LogSink sink);

  // Starts the check that the browser engine can be had, without loading
  // it here (it comes with the first page): the engine module is loaded
  // once in a short-lived process of its own, which takes a few hundred
  // milliseconds, so the first window is made meanwhile and CheckEngine
  // takes the answer.
  void AddCefDllToPath();
  // Takes the answer of the check, waiting at most `wait`; false while it
  // is not in. When the engine is missing or does not load, the
  // missing-engine action runs: by default every window of the process is
  // hidden, the message box "请解压Cef.rar压缩包" (title "提示") shows, and
  // the process ends with exit code 0, so that this call does not return.
  // True once the check has answered (and when none was started). UI thread.
  bool CheckEngine(std::chrono::milliseconds wait);
  // What happens when the engine cannot be had (tests replace it; then
  // CheckEngine returns after it).
  void SetMissingEngineAction(std::function<void()> action) { missing_engine_action_ = std::move(action); }
  // The engine module the check tries (tests name a missing or broken
  // one); empty for the program's own.
  void SetEngineModuleForTesting(std::string module) { engine_module_ = std::move(module); }

  // Fills the settings (creating the data folder, a path ending in "/" or
  // "\") and keeps the off-screen flag. Always true: there are no browser
  // sub-processes that come back through here.
  bool Initialize(const std::wstring& app_data_dir, CefSettings& settings, bool is_enable_offset_render);
  // Releases the web context; after the UI loop has ended.
  void Shutdown();

  bool IsEnableOffsetRender() const { return is_enable_offset_render_; }

  // Browser creation and closing, reported on the UI thread.
  void AddBrowserCount(int browser_id, const void* handler);
  void SubBrowserCount(int browser_id, const void* handler);
  int GetBrowserCount() const { return browser_count_; }

  // Asks for the end of the UI loop with an exit code; it ends once no
  // browser is open. Only the first request's code counts.
  void PostQuitMessage(int exit_code);
  int GetExitCode() const { return exit_code_; }
  bool IsQuitPosted() const { return quit_posted_; }

  // An extra certificate authority (a PEM file) that pages' certificates
  // may chain to besides the system's; empty for none. Certificate errors
  // stay errors: a page whose certificate chains to this authority and
  // names the page's host is let through, any other failing one is not.
  void SetTrustedCaFile(const std::string& pem_file);
  std::string GetTrustedCaFile() const;
  // Does the certificate (with its chain) verify against the extra
  // authority for the host, as a server's would (validity, host name)?
  bool IsTrustedByExtraCa(GTlsCertificate* certificate, const std::string& host);
  // Makes the extra authority's trust for a page's host hold before the
  // page's first load, so that no load has to fail and be repeated: with an
  // extra authority set, the first https address of a host has the host's
  // certificate fetched (a TLS handshake of our own); when it chains to the
  // extra authority and names the host it is allowed for that host in the
  // web context. `ready` runs once the browser's network side has taken the
  // allowance, at once when there is nothing to do (no extra authority, not
  // https, a host already seen), and also when the certificate could not be
  // fetched (the load then fails as it would). UI thread.
  void PrepareTrust(const std::string& url, std::function<void()> ready);
  // Allows a certificate (already checked against the extra authority) for
  // its host and runs `ready` once the network side has taken it. UI thread.
  void AllowForHost(GTlsCertificate* certificate, const std::string& host, std::function<void()> ready);

  // The process's web context (made on first use, on the UI thread, which
  // loads the browser engine); null when the engine cannot be loaded.
  WebKitWebContext* GetWebContext();
  bool HasWebContext() const { return context_ != nullptr; }
  // The folder given to Initialize ("/" separators, trailing "/"); empty
  // before.
  std::string GetDataFolder() const { return data_folder_; }

  // What ends the UI loop with the kept exit code (default: the kit's
  // ui::PostQuitMessage, which quits thread 0's loop). Tests replace it.
  void SetQuitAction(std::function<void(int)> action) { quit_action_ = std::move(action); }
  // Back to the state of a new process (tests).
  void ResetForTesting();

 private:
  CefManager() = default;
  void Log(const std::string& line);
  void ScheduleFinalize(const char* source);
  void Finalize();

  int browser_count_ = 0;
  bool is_enable_offset_render_ = true;
  bool quit_requested_ = false;
  bool finalize_scheduled_ = false;
  bool quit_posted_ = false;
  int exit_code_ = 0;
  uint64_t quit_request_time_ = 0;
  std::mutex sink_mutex_;
  LogSink sink_;
  std::function<void(int)> quit_action_;
  std::function<void()> missing_engine_action_;
  std::string engine_module_;
  std::unique_ptr<web_engine::LoadProbe> engine_probe_;
  std::string data_folder_;
  WebKitWebContext* context_ = nullptr;
  mutable std::mutex ca_mutex_;
  std::string ca_file_;
  GTlsDatabase* ca_database_ = nullptr;  // made from ca_file_ on first use
  struct Probe;
  friend struct Probe;
  void FinishProbe(Probe* probe);
  // UI thread: hosts whose trust is settled for the web context (allowed,
  // or trusted by the system), and the fetches under way by host.
  std::set<std::string> settled_hosts_;
  std::map<std::string, Probe*> probes_;
};

}  // namespace nim_comp
