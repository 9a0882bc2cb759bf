// The self-update window: the new version's name and notes, a download of
// the package with a progress bar and a stall watchdog, and the start of
// the installer, after which the program ends.
//
// Only a checked package runs: fetched with HTTP 200 over verified TLS,
// exactly versionSize bytes long when the record gives a size, and with an
// MD5 equal to the record's "md5" when it carries one. A record without an
// md5 must give a size and an https address; one whose md5 is not 32 hex
// digits, or that lacks what it must give, offers no download and says why
// (refusalOf). The package is kept
// as "vantorix-update-<versionCode>" in the cache folder, plus the
// address's extension when it is 1 to 10 of [a-z0-9]; nothing else of the
// address enters the path.
//
// Threads: the window and its controls live on thread 0. Each download has
// a shared record (Download) with its cancel handle and the progress
// atomics; the download thread writes those and posts to thread 0, bound
// weakly to the window. The watchdog is a repeated task on thread 0, one
// per download, that ends with its download or the window. The installer
// runs on a worker thread of its own; its outcome is posted back the same
// way.
//
// The notes scroll with a scroll bar beside them when they are longer than
// their box; why no download is offered shows above the buttons, in view
// whatever the notes' length.
//
// An installer that could not get the rights it needs (no polkit authority,
// no system bus, no authentication agent, a dismissed authentication
// dialog) leaves the notes as they are: above the buttons the window says
// what was missing and where the downloaded package lies for an install by
// hand.
//
// A forced update hides "btn_cancel"; when it cannot proceed the window says
// why and shows the button again as "退出程序", which ends the program.
//
// Lifetime: closing the window (forced update or not) closes only the
// window: its download is cancelled, nothing of it is called afterwards,
// and nothing launches. The installer's success posts "EVENT_APP_EXIT" and
// closes the window; the main window ends the program on that event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/files/install_rights.h"
#include "app/files/version_info.h"
#include "platform/kit/ui/ui.h"

class TransferCancel;

class UpgradeForm : public ui::WindowImplBase {
 public:
  // One download, shared by the window and the download thread's callbacks.
  struct Download {
    uint64_t generation = 0;
    std::shared_ptr<TransferCancel> cancel;
    std::atomic<int> lastPercent{-1};
    std::atomic<int64_t> lastProgressMs{0};  // when received bytes last grew
    std::atomic<int64_t> received{0};
    // Runs a step on thread 0 while the window lives.
    std::function<void(std::function<void(UpgradeForm*)>)> post;
  };

  explicit UpgradeForm(const VersionInfo& version);
  ~UpgradeForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"upgrade_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;

  // "btn_download": disables it, shows the bar at 0, starts the download of
  // the package and its watchdog (every 5 s).
  void StartDownload();
  // Download thread. Growing received bytes count as progress (with or
  // without a known total); only a percentage above the last one (or 100)
  // moves the bar.
  static void OnDownloadProgress(const std::shared_ptr<Download>& d, int percent, int64_t received);
  static void OnDownloadComplete(const std::shared_ptr<Download>& d, const std::wstring& path);
  static void OnDownloadFailed(const std::shared_ptr<Download>& d, int code, const std::wstring& message);
  // Thread 0, every 5 s while its download runs: 31 s or more without
  // progress cancels that download and shows the time-out.
  void CheckDownloadStall();
  void OnDownloadTimeout();
  // Thread 0: starts the installer with the package (see launcherArgv).
  void RunInstaller(const std::wstring& path);

  // Why the record's package cannot be checked and is not offered; empty
  // when it can be.
  static std::wstring refusalOf(const VersionInfo& version);
  // The package's path in the cache folder.
  static std::wstring packagePath(const VersionInfo& version);
  // {$VANTORIX_UPDATE_LAUNCHER, package} when set, else pkexec running
  // apt-get install on the package.
  static std::vector<std::string> launcherArgv(const std::string& package);
  // The monotonic clock (milliseconds) of the watchdog and the progress
  // times; an empty function restores the steady clock.
  static void setClock(std::function<int64_t()> nowMs);

  // The running (or last) download; null before the first (tests).
  std::shared_ptr<Download> currentDownload() const { return download_; }

 private:
  enum class State { kIdle, kDownloading, kFailed, kTimedOut, kInstalling };
  bool IsCurrent(uint64_t generation) const;
  void SetProgressValue(uint64_t generation, int percent);
  void ShowDownloadFailed(uint64_t generation, const std::wstring& message);
  // `started`: the installer program ran (then exitCode is its exit code);
  // `present`: when it did not, whether argv's program exists at all;
  // `missing`: the right it could not get, if that was why it failed.
  void OnInstallerEnded(bool started, bool present, const std::vector<std::string>& argv, int exitCode,
                        install_rights::Missing missing);
  void ShowIdle(const std::wstring& text);
  // A forced update that cannot proceed (nothing to check the package
  // against, a failed or stalled
  // download, a failed installer): "btn_cancel" shows again, as "退出程序",
  // and ends the program. A window without a way out would leave the user
  // only the window manager's close.
  void OfferExit();
  // Shows the copy buttons for a package to install by hand (hides them
  // for none).
  void ShowCopyButtons(const std::string& package);

  VersionInfo version_;
  State state_ = State::kIdle;
  uint64_t generation_ = 0;
  std::shared_ptr<Download> download_;
  nbase::WeakCallbackFlag watchdog_;
  bool exitOffered_ = false;
  ui::Label* label_title_ = nullptr;
  ui::RichEdit* rich_content_ = nullptr;
  ui::RichEdit* rich_reason_ = nullptr;
  ui::Button* btn_cancel_ = nullptr;
  ui::Button* btn_download_ = nullptr;
  ui::Box* box_progress_ = nullptr;
  ui::Box* box_copy_ = nullptr;  // optional: the copy buttons of an install by hand
  std::string manual_package_;   // the package those buttons copy
  ui::Progress* progress_ = nullptr;
};
