/*
 * Holds what both phone windows share: the screenshot request, placing the window by its centre,
 * and the activity stamp. A rotation reads the centre, changes the layout and then places the
 * window again.
 */
#include "app/session/pad_form_base.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/json_text.h"
#include "app/core/debug_log.h"

void PadFormBase::antiFraudScreenshot(const std::string& padCode) {
  Json::Value body(Json::objectValue);
  body["padCodes"] = Json::Value(Json::arrayValue);
  body["padCodes"].append(padCode);
  LogInfo("PadFormBase::antiFraudScreenshot padCode={}", padCode);
  // Both callbacks are empty and capture nothing, so the window may be gone when the reply or the
  // failure arrives.
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/userEquipment/antiFraudScreenshot",
      compactJson(body), [](const Json::Value&) {}, [](int, const std::wstring&) {});
}

ui::UiPoint PadFormBase::windowCentre() const {
  ui::UiRect rc = GetWindowRect();
  return ui::UiPoint{rc.left + rc.GetWidth() / 2, rc.top + rc.GetHeight() / 2};
}

void PadFormBase::centreOn(int x, int y) {
  if (!GetHWND() || !ui::IsWindow(GetHWND()) || IsMaximized()) return;
  ui::UiRect rc = GetWindowRect();
  const int w = rc.GetWidth();
  const int h = rc.GetHeight();
  int left = x - w / 2;
  int top = y - h / 2;
  // With a work area from 0 to 1920 and a width of 400, x = 100 gives left -100, raised to 0; x =
  // 1900 gives 1700, and as 2100 passes the right edge, left becomes 1520.
  ui::UiRect work = ui::GetWindowHost()->GetWorkArea(rc);
  left = std::max(left, work.left);
  top = std::max(top, work.top);
  if (left + w > work.right) left = work.right - w;
  if (top + h > work.bottom) top = work.bottom - h;
  MoveWindow(left, top);
}

void PadFormBase::followRotation(const std::function<void()>& applyMode) {
  // Must be read before applyMode changes the size. A 400x800 window at (500,100) has its centre
  // at (700,500); laid out as 800x400 it moves to (300,300).
  ui::UiPoint centre = windowCentre();
  if (applyMode) applyMode();
  centreOn(centre.x, centre.y);
}

void PadFormBase::markActivity() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  setLastActivityTime(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}
