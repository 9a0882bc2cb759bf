#include "app/backend/http_image.h"

#include <filesystem>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/hash_util.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "platform/kit/nbase/framework_thread.h"

namespace ui {

void HttpImage::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"url") {
    SetUrl(value);
  } else {
    Control::SetAttribute(name, value);
  }
}

std::wstring HttpImage::CachePath(const std::wstring& url) {
  return AppConfig::getInstance().getCacheDir() + utf8ToWide(stringMd5Hex(wideToUtf8(url)));
}

void HttpImage::SetUrl(const std::wstring& url) {
  if (url.empty()) return;
  if (url == url_) {
    // The same address again: only a failed download is tried once more.
    if (failed_ && !downloading_ && attempts_ < kMaxAttempts) Download();
    return;
  }
  url_ = url;
  downloading_ = false;
  failed_ = false;
  attempts_ = 0;
  switch (classifyImageText(url)) {
    case ImageTextKind::kRefused:
      SetBkImage(L"");
      return;
    case ImageTextKind::kSkinPath:
      SetBkImage(url);
      return;
    case ImageTextKind::kWebAddress:
      break;
  }
  std::wstring path = CachePath(url);
  std::error_code ec;
  if (std::filesystem::exists(wideToUtf8(path), ec)) {
    SetBkImage(path);
    return;
  }
  Download();
}

void HttpImage::Download() {
  const std::wstring url = url_;
  const std::wstring path = CachePath(url);
  downloading_ = true;
  failed_ = false;
  ++attempts_;
  // Made here, on the UI thread; they do nothing once the control is gone,
  // and an answer for an address the control no longer has is ignored.
  auto ended = [this, url, path](bool ok) {
    if (url != url_) return;
    downloading_ = false;
    failed_ = !ok;
    if (ok) SetBkImage(path);
  };
  auto shown = ToWeakCallback([ended] { ended(true); });
  auto lost = ToWeakCallback([ended] { ended(false); });
  HttpManager::GetInstance()->http_download_image(
      url, path, [shown](const std::wstring&) { nbase::ThreadManager::PostTask(0, shown); },
      [lost](int, const std::wstring&) { nbase::ThreadManager::PostTask(0, lost); });
}

}  // namespace ui
