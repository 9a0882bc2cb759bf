// The update check of the main window: the desktop client's newest version
// (at start-up and on the settings page's button), the update window when
// the service offers or forces it, and the QR code of the phone app's
// download link on the settings page.
//
// Replies are parsed on their HTTP worker; the decision, the windows and the
// control run on thread 0 in tasks bound weakly to the window.
#include <json/json.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/files/upgrade_form.h"
#include "app/main_window/main_form.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"

namespace {

constexpr wchar_t kForceUpdatePath[] = L"/vantorix/api/pcVersion/pcCheckForceUpdateInfo";
constexpr wchar_t kAppUpdatePath[] = L"/vantorix/api/appVersion/checkUpdateInfo?channelName=app";

const Json::Value& DataOf(const Json::Value& reply) {
  static const Json::Value none;
  if (!reply.isObject()) return none;
  const Json::Value* data = reply.find("data", "data" + 4);
  return data ? *data : none;
}

}  // namespace

void MainForm::reqCheckForceUpdate(bool manual) {
  const AppConfig& config = AppConfig::getInstance();
  const std::wstring url = config.getApiBaseUrl() + kForceUpdatePath + L"?channelName=" +
                           utf8ToWide(encodeQueryValue(wideToUtf8(config.getChannel()))) +
                           L"&versionCode=" + std::to_wstring(config.getVersionCode());
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  HttpManager::GetInstance()->http_get_token(
      url,
      [this, flag, manual](const Json::Value& reply) {
        const VersionInfo version = readVersionInfo(DataOf(reply));
        LogInfo("MainForm::reqCheckForceUpdate versionCode={} forceUpdate={} isRenew={}", version.versionCode,
                version.forceUpdate, version.isRenew);
        nbase::ThreadManager::PostTask(
            kThreadUI,
            nbase::WeakCallback<nbase::StdClosure>(flag, [this, manual, version] { onUpgradeInfo(manual, version); }));
      },
      [this, flag](int code, const std::wstring& message) {
        LogWarn("MainForm::reqCheckForceUpdate failed code={}", code);
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<nbase::StdClosure>(flag, [this, message] {
                                         nim_comp::ShowMsgBox(GetHWND(), nullptr, message, false, L"系统提示", false,
                                                              L"STRING_OK", true, L"", false);
                                       }));
      });
}

void MainForm::onUpgradeInfo(bool manual, const VersionInfo& version) {
  const int64_t local = AppConfig::getInstance().getVersionCode();
  if (local < version.versionCode) {
    // A newer version that the service neither offers nor forces is left
    // alone, even when the user asked.
    if (version.forceUpdate || version.isRenew) openUpgradeForm(version);
    return;
  }
  if (!manual) return;
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] {
                                   nim_comp::ShowMsgBox(GetHWND(), nullptr, L"当前已是最新版本", false, L"提示", false,
                                                        L"STRING_OK", true, L"", false);
                                 }));
}

void MainForm::openUpgradeForm(const VersionInfo& version) {
  openModal(new UpgradeForm(version), window_class::kUpgradeForm, false, "MainForm::openUpgradeForm");
}

void MainForm::reqCheckUpdateInfo() {
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  HttpManager::GetInstance()->http_get_token(
      AppConfig::getInstance().getApiBaseUrl() + kAppUpdatePath,
      [this, flag](const Json::Value& reply) {
        const Json::Value& data = DataOf(reply);
        const std::string link = jsonText(data, "downloadUrl");
        const std::string md5 = jsonText(data, "md5");
        nbase::ThreadManager::PostTask(
            kThreadUI, nbase::WeakCallback<nbase::StdClosure>(flag, [this, link, md5] { showAppDownloadQr(link, md5); }));
      },
      [this, flag](int code, const std::wstring& message) {
        LogWarn("MainForm::reqCheckUpdateInfo failed code={}", code);
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<nbase::StdClosure>(flag, [this, message] {
                                         nim_comp::ShowMsgBox(GetHWND(), nullptr, message, false, L"系统提示", false,
                                                              L"STRING_OK", true, L"", false);
                                       }));
      });
}

std::wstring MainForm::downloadQrPath(const std::string& md5) {
  // The name comes from the service: only a digest names a file, so the
  // path cannot leave the cache folder or name another file of it.
  if (md5.size() != 32) return std::wstring();
  for (char c : md5)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::wstring();
  namespace fs = std::filesystem;
  const fs::path cache = fs::path(wideToUtf8(AppConfig::getInstance().getCacheDir())).lexically_normal();
  const fs::path path = (cache / md5).lexically_normal();
  if (path.lexically_relative(cache) != fs::path(md5)) return std::wstring();
  return utf8ToWide(path.string());
}

void MainForm::showAppDownloadQr(const std::string& downloadUrl, const std::string& md5) {
  const std::wstring path = downloadQrPath(md5);
  if (path.empty()) {
    LogWarn("MainForm::showAppDownloadQr no picture for a digest of {} characters", md5.size());
    return;
  }
  ui::Control* qr = FindControl(std::wstring(L"ctrl_download_qr"));
  std::error_code ec;
  // The picture of one digest is made once and read from the cache after.
  const bool cached = std::filesystem::is_regular_file(wideToUtf8(path), ec);
  if (!cached) std::filesystem::create_directories(wideToUtf8(AppConfig::getInstance().getCacheDir()), ec);
  if (!cached && !makeQrCodeBitmap(downloadUrl, path)) {
    LogWarn("MainForm::showAppDownloadQr the picture could not be made");
    return;
  }
  if (qr) qr->SetBkImage(path);
}
