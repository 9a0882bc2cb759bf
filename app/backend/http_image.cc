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
  if (url.empty() || url == url_) return;
  url_ = url;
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
  // Made here, on the UI thread; it does nothing once the control is gone.
  auto show = ToWeakCallback([this, path]() { SetBkImage(path); });
  HttpManager::GetInstance()->http_download_image(
      url, path, [show](const std::wstring&) { nbase::ThreadManager::PostTask(0, show); },
      [](int, const std::wstring&) {});
}

}  // namespace ui
