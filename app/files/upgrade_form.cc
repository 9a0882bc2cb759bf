#include "app/files/upgrade_form.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/backend/curl_request.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/hash_util.h"
#include "app/core/user_db.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/files/install_rights.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/win/process.h"

namespace {

const wchar_t kDownloadFailed[] = L"下载失败：";
const wchar_t kTimedOut[] = L"下载超时，请检查网络后重试下载";
const wchar_t kInstallerFailed[] = L"安装包执行失败，错误码：";
// The installer program is not there (or may not be run): the user can
// install it and try again, an error code would not say that.
const wchar_t kInstallerMissing[] = L"找不到安装程序：";
const wchar_t kInstallerNotRunnable[] = L"无法运行安装程序：";
const wchar_t kInstallerHint[] = L"，请安装后重试";
// Why no download is offered, under the release notes.
const wchar_t kBadDigest[] = L"更新信息中的安装包校验值无效，无法安全下载更新，请稍后重试或联系客服";
const wchar_t kNoSize[] = L"更新信息缺少安装包大小，无法安全下载更新，请稍后重试或联系客服";
const wchar_t kNotHttps[] = L"更新地址不是安全连接，无法安全下载更新，请稍后重试或联系客服";
// The cancel button of a forced update that cannot proceed.
const wchar_t kExitProgram[] = L"退出程序";
constexpr int64_t kWatchdogMs = 5000;
constexpr int64_t kStallSeconds = 31;
// The installer waits for the user's answer to the elevation prompt; one
// that never ends is given up after this long.
constexpr int kInstallerTimeoutMs = 30 * 60 * 1000;

std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;

int64_t NowMs() {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    clock = g_clock;
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsHttps(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() <= sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i < sizeof(kScheme) - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// The scroll bar of the notes' box, drawn beside it: a thumb as tall, and
// as far down its track, as the shown part is of the whole text. Nothing
// when everything fits.
class ScrollMark : public ui::Control {
 public:
  explicit ScrollMark(ui::ScrollableBox* box) : box_(box) {}
  void Paint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) override {
    ui::Control::Paint(ctx, rcPaint);
    const int64_t range = box_->GetScrollRange().cy;
    if (range <= 0) return;
    const ui::UiRect track = GetPos();
    const int64_t height = box_->GetPos().GetHeight();
    const int64_t trackHeight = track.GetHeight();
    if (height <= 0 || trackHeight <= 0) return;
    int64_t thumb = trackHeight * height / (height + range);
    thumb = std::clamp<int64_t>(thumb, std::min<int64_t>(ui::DpiManager::GetInstance()->GetScaledInt(24), trackHeight),
                                trackHeight);
    const int64_t top = track.top + box_->GetScrollPos().cy * (trackHeight - thumb) / range;
    ctx->FillRect(track, kTrackColor);
    ctx->FillRect(ui::UiRect{track.left, static_cast<int>(top), track.right, static_cast<int>(top + thumb)},
                  kThumbColor);
  }
  static constexpr uint32_t kTrackColor = 0xFFEEF1F5;
  static constexpr uint32_t kThumbColor = 0xFFB4BCC8;

 private:
  ui::ScrollableBox* box_;
};

}  // namespace

std::wstring UpgradeForm::refusalOf(const VersionInfo& version) {
  // An "md5" the record carries is checked; one that cannot be is refused
  // rather than ignored.
  if (!version.md5.empty()) return isMd5Hex(version.md5) ? std::wstring() : kBadDigest;
  // Without one, the verified connection vouches for the bytes and the
  // announced size for their whole arrival.
  if (version.versionSize <= 0) return kNoSize;
  if (!IsHttps(version.downloadUrl)) return kNotHttps;
  return std::wstring();
}

UpgradeForm::UpgradeForm(const VersionInfo& version) : version_(version) {}

UpgradeForm::~UpgradeForm() {
  // Nothing of a download outlives its window.
  if (download_ && download_->cancel) download_->cancel->cancel();
}

std::wstring UpgradeForm::GetWindowClassName() const { return window_class::kUpgradeForm; }

void UpgradeForm::setClock(std::function<int64_t()> nowMs) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(nowMs);
}

std::wstring UpgradeForm::packagePath(const VersionInfo& version) {
  // Always ".deb", whatever the address ends in: the installer takes a path
  // for a package only with that ending, and the digest check, not the
  // name, says what the file is. Nothing of the address enters the path.
  return AppConfig::getInstance().getCacheDir() + utf8ToWide("vantorix-update-" + std::to_string(version.versionCode) + ".deb");
}

std::vector<std::string> UpgradeForm::launcherArgv(const std::string& package) {
  const char* launcher = std::getenv("VANTORIX_UPDATE_LAUNCHER");
  if (launcher && *launcher) return {launcher, package};
  return {"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes", package};
}

void UpgradeForm::InitWindow() {
  label_title_ = dynamic_cast<ui::Label*>(FindControl(L"label_title"));
  rich_content_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_content"));
  rich_reason_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_reason"));
  auto* scroll = dynamic_cast<ui::ScrollableBox*>(FindControl(L"scroll_content"));
  auto* content = dynamic_cast<ui::Box*>(FindControl(L"box_content"));
  btn_cancel_ = dynamic_cast<ui::Button*>(FindControl(L"btn_cancel"));
  btn_download_ = dynamic_cast<ui::Button*>(FindControl(L"btn_download"));
  box_progress_ = dynamic_cast<ui::Box*>(FindControl(L"box_progress"));
  progress_ = dynamic_cast<ui::Progress*>(FindControl(L"progress"));
  box_copy_ = dynamic_cast<ui::Box*>(FindControl(L"box_copy"));
  if (!label_title_ || !rich_content_ || !rich_reason_ || !scroll || !content || !btn_cancel_ || !btn_download_ ||
      !box_progress_ || !progress_) {
    LogError("UpgradeForm: the skin lacks a control");
    return;
  }
  auto* mark = new ScrollMark(scroll);
  mark->SetName(L"scroll_mark");
  mark->SetAttribute(L"width", L"6");
  mark->SetAttribute(L"margin", L"4,0,0,0");
  content->Add(mark);
  scroll->AttachEvent(ui::kEventScrollChange, [mark](ui::EventArgs*) {
    mark->Invalidate();
    return true;
  });
  label_title_->SetText(L"检测到有新版本： " + utf8ToWide(version_.versionName));
  // The notes and every reason are drawn on as many lines as they hold,
  // line feeds included.
  for (ui::RichEdit* edit : {rich_content_, rich_reason_})
    edit->SetTextStyle(edit->GetTextStyle() & ~(ui::DT_SINGLELINE | ui::DT_VCENTER));
  rich_content_->SetText(utf8ToWide(version_.updateContent));
  btn_cancel_->SetFadeVisible(!version_.forceUpdate);
  btn_cancel_->AttachClick([this](ui::EventArgs*) {
    // A forced update that cannot proceed lets the user leave the program
    // (the main window ends it on this event); otherwise the window goes.
    if (exitOffered_) {
      LogInfo("UpgradeForm: the forced update cannot proceed; the user closes the program");
      EventBus<>::getInstance().postEvent(EVENT_APP_EXIT);
    }
    Close(1);
    return true;
  });
  box_progress_->SetVisible(false);
  progress_->SetValue(0);
  // A package that cannot be checked may not run, so it is not downloaded
  // either.
  const std::wstring refusal = refusalOf(version_);
  if (!refusal.empty()) {
    LogError("UpgradeForm: no download offered: {} (md5 length {}, size {})", wideToUtf8(refusal),
             version_.md5.size(), version_.versionSize);
    btn_download_->SetEnabled(false);
    rich_reason_->SetText(refusal);
    rich_reason_->SetVisible(true);
    OfferExit();
    return;
  }
  btn_download_->AttachClick([this](ui::EventArgs*) {
    StartDownload();
    return true;
  });
  // The reason's text cannot be selected with the mouse: the path and the
  // command of an install by hand go to the clipboard from buttons.
  auto copyButton = [this](const wchar_t* name, std::function<std::wstring()> text) {
    if (auto* button = dynamic_cast<ui::Button*>(FindControl(name))) {
      button->AttachClick([this, text](ui::EventArgs*) {
        if (manual_package_.empty()) return true;
        if (ui::IWindowHost* host = ui::GetWindowHost()) host->SetClipboardText(text());
        nim_comp::Toast::ShowToast(L"文本已复制到剪切板", 2000, GetHWND());
        return true;
      });
    }
  };
  copyButton(L"btn_copy_path", [this] { return utf8ToWide(manual_package_); });
  copyButton(L"btn_copy_command", [this] { return install_rights::InstallCommand(manual_package_); });
}

bool UpgradeForm::IsCurrent(uint64_t generation) const {
  return generation == generation_ && state_ == State::kDownloading;
}

void UpgradeForm::StartDownload() {
  if (!btn_download_ || state_ == State::kDownloading || state_ == State::kInstalling) return;
  if (!refusalOf(version_).empty()) return;
  btn_download_->SetEnabled(false);
  rich_reason_->SetVisible(false);
  ShowCopyButtons(std::string());
  box_progress_->SetVisible(true);
  progress_->SetValue(0);
  state_ = State::kDownloading;

  const std::wstring path = packagePath(version_);
  makeDirs(wideToUtf8(AppConfig::getInstance().getCacheDir()));

  auto d = std::make_shared<Download>();
  d->generation = ++generation_;
  d->cancel = std::make_shared<TransferCancel>();
  d->lastProgressMs = NowMs();
  // The flag is taken here, on thread 0, and checked there: the window is
  // destroyed on thread 0 too.
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  d->post = [flag, this](std::function<void(UpgradeForm*)> step) {
    nbase::ThreadManager::PostTask(0, [flag, this, step = std::move(step)] {
      if (!flag.expired()) step(this);
    });
  };
  download_ = d;

  HttpManager::FileDownload request;
  request.url = utf8ToWide(version_.downloadUrl);
  request.path = path;
  request.onBytes = [d](int percent, int64_t received, int64_t) { OnDownloadProgress(d, percent, received); };
  request.onDone = [d](const std::wstring& done) { OnDownloadComplete(d, done); };
  request.onFail = [d](int code, const std::wstring& message) { OnDownloadFailed(d, code, message); };
  request.cancel = d->cancel;
  request.expectedMd5 = version_.md5;
  request.expectedSize = version_.versionSize;
  LogInfo("UpgradeForm: downloading version {} to {}", version_.versionCode, wideToUtf8(path));
  HttpManager::GetInstance()->http_download_file(std::move(request));

  // One watchdog per download; it ends with its download or the window.
  watchdog_.Cancel();
  nbase::ThreadManager::PostRepeatedTask(0, watchdog_.ToWeakCallback([this] { CheckDownloadStall(); }),
                                         kWatchdogMs);
}

void UpgradeForm::OnDownloadProgress(const std::shared_ptr<Download>& d, int percent, int64_t received) {
  if (received > d->received.load()) {
    d->received = received;
    d->lastProgressMs = NowMs();
  }
  int last = d->lastPercent.load();
  if (percent - last <= 0 && percent != 100) return;
  d->lastPercent = percent;
  const uint64_t generation = d->generation;
  d->post([generation, percent](UpgradeForm* form) { form->SetProgressValue(generation, percent); });
}

void UpgradeForm::OnDownloadComplete(const std::shared_ptr<Download>& d, const std::wstring& path) {
  const uint64_t generation = d->generation;
  d->post([generation, path](UpgradeForm* form) {
    if (form->IsCurrent(generation)) form->RunInstaller(path);
  });
}

void UpgradeForm::OnDownloadFailed(const std::shared_ptr<Download>& d, int code, const std::wstring& message) {
  LogInfo("UpgradeForm: download failed {} {}", code, wideToUtf8(message));
  const uint64_t generation = d->generation;
  d->post([generation, message](UpgradeForm* form) { form->ShowDownloadFailed(generation, message); });
}

void UpgradeForm::SetProgressValue(uint64_t generation, int percent) {
  if (IsCurrent(generation)) progress_->SetValue(percent);
}

void UpgradeForm::ShowIdle(const std::wstring& text) {
  rich_content_->SetText(text);
  progress_->SetValue(0);
  box_progress_->SetVisible(false);
  btn_download_->SetEnabled(true);
  // Every idle state after a download is one that did not get through.
  OfferExit();
}

void UpgradeForm::ShowCopyButtons(const std::string& package) {
  manual_package_ = package;
  if (box_copy_) box_copy_->SetVisible(!package.empty());
}

void UpgradeForm::OfferExit() {
  if (!version_.forceUpdate || exitOffered_ || !btn_cancel_) return;
  exitOffered_ = true;
  btn_cancel_->SetText(kExitProgram);
  btn_cancel_->SetFadeVisible(true);
}

void UpgradeForm::ShowDownloadFailed(uint64_t generation, const std::wstring& message) {
  if (!IsCurrent(generation)) return;
  state_ = State::kFailed;
  // The failure has its own reason; the watchdog must not replace it with a
  // time-out later.
  watchdog_.Cancel();
  ShowIdle(kDownloadFailed + message);
}

void UpgradeForm::CheckDownloadStall() {
  if (!download_ || state_ != State::kDownloading) {
    watchdog_.Cancel();
    return;
  }
  int64_t seconds = (NowMs() - download_->lastProgressMs.load()) / 1000;
  if (seconds < kStallSeconds) return;
  LogInfo("UpgradeForm: no progress for {} s, download cancelled", seconds);
  // Only this window's download ends; nothing of it is called afterwards.
  download_->cancel->cancel();
  watchdog_.Cancel();
  state_ = State::kTimedOut;
  auto timeout = ToWeakCallback([this] { OnDownloadTimeout(); });
  nbase::ThreadManager::PostTask(0, timeout);
}

void UpgradeForm::OnDownloadTimeout() {
  if (state_ != State::kTimedOut) return;
  ShowIdle(kTimedOut);
}

void UpgradeForm::RunInstaller(const std::wstring& path) {
  if (state_ != State::kDownloading) return;
  state_ = State::kInstalling;
  watchdog_.Cancel();
  progress_->SetValue(100);
  std::vector<std::string> argv = launcherArgv(wideToUtf8(path));
  LogInfo("UpgradeForm: starting the installer {}", argv.front());
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  // The installer may wait long for the user; it runs on a thread of its
  // own so that no numbered thread is held, and reports back to thread 0.
  std::thread([argv, flag, this] {
    win::ProcessResult result = win::RunProcess(argv, kInstallerTimeoutMs, 64 * 1024);
    bool started = result.status != win::ProcessResult::kStartFailed;
    int code = result.status == win::ProcessResult::kExited ? result.exit_code : -1;
    // Told apart here, off thread 0: a program that is not there at all,
    // or one that is there but could not be started.
    bool present = started || access(argv.front().c_str(), F_OK) == 0;
    // An installer that could not get its rights: what was missing is
    // asked here too, as that may wait on the system bus.
    const install_rights::Missing missing =
        started ? install_rights::Diagnose(code) : install_rights::Missing::kNone;
    nbase::ThreadManager::PostTask(0, [flag, this, started, present, code, missing, argv] {
      if (!flag.expired()) OnInstallerEnded(started, present, argv, code, missing);
    });
  }).detach();
}

void UpgradeForm::OnInstallerEnded(bool started, bool present, const std::vector<std::string>& argv, int exitCode,
                                   install_rights::Missing missing) {
  const std::string& program = argv.front();
  if (state_ != State::kInstalling) return;
  if (started && exitCode == 0) {
    LogInfo("UpgradeForm: the installer finished; the program ends");
    EventBus<>::getInstance().postEvent(EVENT_APP_EXIT);
    Close(1);
    return;
  }
  state_ = State::kFailed;
  if (!started) {
    const std::wstring name = utf8ToWide(program);
    const std::wstring text = present ? kInstallerNotRunnable + name : kInstallerMissing + name + kInstallerHint;
    LogError("UpgradeForm: the installer could not be started: {}", wideToUtf8(text));
    ShowIdle(text);
    return;
  }
  if (missing != install_rights::Missing::kNone) {
    // The notes stay; what is missing, and the package for an install by
    // hand, show above the buttons.
    const std::wstring text = install_rights::Describe(missing, argv.back());
    LogError("UpgradeForm: the installer {} got no rights to install (exit code {}): {}", program, exitCode,
             wideToUtf8(text));
    rich_reason_->SetText(text);
    rich_reason_->SetVisible(true);
    ShowCopyButtons(argv.back());
    ShowIdle(utf8ToWide(version_.updateContent));
    return;
  }
  LogError("安装包执行失败，错误码：{}", exitCode);
  ShowIdle(kInstallerFailed + std::to_wstring(exitCode));
}
