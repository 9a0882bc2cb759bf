#include "app/device_ops/activity_form.h"

#include <utility>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/ui/window_class_names.h"

ActivityForm::ActivityForm(std::string imageUrl, std::string activityCode)
    : image_url_(std::move(imageUrl)), activity_code_(std::move(activityCode)) {}

std::wstring ActivityForm::GetWindowClassName() const { return window_class::kActivityForm; }

ui::Control* ActivityForm::CreateControl(const std::wstring& pstrClass) {
  if (pstrClass == L"HttpImage") return new ui::HttpImage();
  return nullptr;
}

void ActivityForm::postOffer() { EventBus<std::string>::getInstance().postEvent(EVENT_BIG_CUSTOMER, activity_code_); }

void ActivityForm::InitWindow() {
  // The handlers need nothing of the picture: they work before it has
  // loaded and when it never does.
  if (ui::Control* picture = FindControl(std::wstring(L"btnbox_image"))) {
    picture->AttachClick([this](ui::EventArgs*) {
      postOffer();
      Close(1);
      return true;
    });
  }
  // Only a web address from the service is loaded: any other text would
  // name a file of this computer.
  if (auto* image = dynamic_cast<ui::HttpImage*>(FindControl(std::wstring(L"image_url")))) {
    const std::wstring url = utf8ToWide(image_url_);
    if (classifyImageText(url) == ImageTextKind::kWebAddress) image->SetUrl(url);
    else LogWarn("ActivityForm: picture address of {} characters is no web address", url.size());
  }
  if (ui::Control* close = FindControl(std::wstring(L"btn_close"))) {
    close->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent(kCloseEvent);
      Close(1);
      return true;
    });
  }
  if (ui::Control* detail = FindControl(std::wstring(L"btn_detail"))) {
    detail->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent(kDetailEvent);
      postOffer();
      Close(1);
      return true;
    });
  }
}
