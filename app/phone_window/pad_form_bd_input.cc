// The supplier-"1" window's input: mouse touches as fractions of the
// picture, the key map (key buttons and the direction joystick as
// multi-touch), text for the phones, clipboard text from the phone, the
// camera and microphone units, and the tool actions of the side bar.
#include <json/json.h>

#include <algorithm>
#include <cstdio>

#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_input.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/render_geometry.h"
#include "app/phone_window/toolbar_form.h"
#include "app/phone_window/video_renderer.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/pad_control_bd.h"
#include "app/session/video_box_bd.h"
#include "app/ui/key_markers.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/ui.h"
#include "platform/win/clipboard.h"
#include "platform/win/messages.h"

namespace {

constexpr int kToastMs = 2000;
// The points one multi-touch event holds.
constexpr int kMaxPoints = 5;
// Stands in for a joystick entry with an empty key. The order of the parts matters: joystickSlot
// in the keyboard code reads them by position as up, down, left, right, so W has to stay first and
// D last.
constexpr const char* kDefaultJoystickKey = "W|S|A|D";

}  // namespace

std::array<PadFormBD::Offset, 4>& PadFormBD::directionTable() {
  // A function-local static gives the whole process one table, zeroed on first use. A joystickMove
  // that runs before any direction key has been pressed therefore adds no offset.
  static std::array<Offset, 4> table{};
  return table;
}

// ------------------------------------------------------------ mouse

void PadFormBD::onTouchEvent(int type, int x, int y, int width, int height, int /*wheel*/) {
  LogInfo("PadFormBD::onTouchEvent type={} x={} y={} width={} height={}", type, x, y, width, height);
  // Without this check an empty view would reach the divisions below with a zero side.
  if (width <= 0 || height <= 0) return;
  // The phone's screen is shown turned in landscape.
  const render::ScreenPoint p = render::toPhoneScreen(x, y, width, height, screenMode == 1 ? 1 : 0);
  // Divides by the sides that come back with the point, not by the view's width and height,
  // because the turn in landscape exchanges them. The casts come before the division, since an
  // integer division would give 0 for nearly every point.
  float fx = static_cast<float>(p.x) / static_cast<float>(p.width);
  float fy = static_cast<float>(p.y) / static_cast<float>(p.height);
  LogInfo("PadFormBD::onTouchEvent percentX={} percentY={}", fx, fy);
  int action = 0;
  // The view and the phone number their actions differently: the view's 1 is a move and 2 a
  // release, while the phone takes 2 for a move and 1 for a release. Press is 0 on both sides.
  switch (type) {
    case 0:
      action = 0;
      break;
    case 1:
      action = 2;
      break;
    case 2:
      action = 1;
      fx = 0.0f;
      fy = 0.0f;
      break;
    default:
      return;  // the wheel
  }
  if (controller) controller->OnTouchEvent(action, 1, fx, fy);
  syncTouchEvent(action, 1, fx, fy, width, height, 0.0f);
}

// ------------------------------------------------------------ key map

void PadFormBD::loadKeyConfig() {
  UserManager& users = UserManager::getInstance();
  std::vector<KeyMapEntry> entries;
  // The maps are emptied before the text is read, so a reload drops removed keys, and text that is
  // not a JSON array leaves no mapping at all.
  keyButtons.clear();
  joysticks.clear();
  Json::Value root;
  const std::string text = StorageManager::getInstance().getStringForKey("key_config", "[]");
  if (parseJson(text, &root) && root.isArray()) {
    for (const Json::Value& item : root) {
      // Must come before the lookups by name below: JsonCpp allows them on objects and null
      // values, not on a number or a string.
      if (!item.isObject()) continue;
      KeyMapEntry e;
      // A missing member or one of the wrong type becomes 0 or an empty string, so one bad value
      // does not discard the entry.
      e.type = item["type"].isInt() ? item["type"].asInt() : 0;
      e.key = item["key"].isString() ? item["key"].asString() : std::string();
      e.left = item["left"].isInt() ? item["left"].asInt() : 0;
      e.top = item["top"].isInt() ? item["top"].asInt() : 0;
      e.cx = item["cx"].isInt() ? item["cx"].asInt() : 0;
      e.cy = item["cy"].isInt() ? item["cy"].asInt() : 0;
      e.px = item["px"].isNumeric() ? item["px"].asFloat() : 0.0f;
      e.py = item["py"].isNumeric() ? item["py"].asFloat() : 0.0f;
      entries.push_back(e);
      // Type 2 is a key button; every other value, including the 0 of a missing type, is taken as
      // a joystick. When two entries share a key, the later one replaces the earlier in the map,
      // though both stay in the list for the user state.
      if (e.type == 2) {
        keyButtons[e.key] = e;
      } else {
        // The default is used for the map key alone. The entry itself keeps its empty key, here
        // and in the user state's list.
        joysticks[e.key.empty() ? std::string(kDefaultJoystickKey) : e.key] = e;
      }
    }
  }
  // Parsing is finished by now, so the user state stays locked just for the move of the list.
  auto lock = users.lock();
  users.getPadWindowList() = std::move(entries);
}

std::pair<int, int> PadFormBD::entryPoint(const KeyMapEntry& entry) const {
  const ui::UiPoint p = pad_input::keyMapPoint(entry.px, entry.py, videoWidth, videoHeight, screenMode);
  return {p.x, p.y};
}

void PadFormBD::sendMultiTouch(const std::string& key, int action, float fx, float fy) {
  // The set of held keys changes before the event is built. A press is therefore among the points
  // of its own event, and a released key is already gone from them.
  if (action == 0 || action == 2) {
    // A joystick near an edge, its direction held, points past the screen:
    // the finger stays at the edge.
    activeTouches[key] = {std::clamp(fx, 0.0f, 1.0f), std::clamp(fy, 0.0f, 1.0f)};
  } else if (action == 1) {
    activeTouches.erase(key);
  }
  sendHeldTouches(key, action);
}

void PadFormBD::sendHeldTouches(const std::string& key, int action) {
  // Points are sent in the stream's own pixels, taken from the controller, and not in those of
  // videoWidth and videoHeight. Callers pass fractions for that reason.
  const int wv = controller ? controller->getVideoWidth() : 0;
  const int hv = controller ? controller->getVideoHeight() : 0;
  // The -1 in the first slot survives only when no key is held; otherwise the loop overwrites it
  // with a real point.
  int xs[kMaxPoints] = {-1, 0, 0, 0, 0};
  int ys[kMaxPoints] = {-1, 0, 0, 0, 0};
  float pressures[kMaxPoints] = {};
  int count = 0;
  // The event holds five points: the keys after the fifth in key order wait
  // until one of those is released.
  for (const auto& [held, point] : activeTouches) {
    if (count == kMaxPoints) break;
    // The far edge is the last pixel, not one past it.
    xs[count] = std::clamp(static_cast<int>(point.first * static_cast<float>(wv)), 0, std::max(wv - 1, 0));
    // With a height of 1280, a fraction of 0.5 gives 640, and 1.0 gives 1280, which is cut to
    // 1279. The inner max keeps the upper bound at 0 when the height is still 0, because
    // std::clamp must not get a bound below its lower one.
    ys[count] = std::clamp(static_cast<int>(point.second * static_cast<float>(hv)), 0, std::max(hv - 1, 0));
    ++count;
  }
  // The release of the last held key leaves no point to send; the player
  // takes no event without one, so it goes out as the mouse release does:
  // one point at (-1, -1). Otherwise the finger would stay down on the phone.
  if (count == 0 && action == 1) count = 1;
  LogInfo("sendMultiTouch key={} type={} x={} y={}", key, action, xs[0], ys[0]);
  if (controller) controller->sendTouchEvent(action, count, xs, ys, pressures);
}

void PadFormBD::joystickDown(const std::string& key) {
  // The key is the joystick's whole key text, such as "W|S|A|D", not the single direction pressed.
  // The size check protects the divisions here and in joystickMove.
  auto it = joysticks.find(key);
  if (it == joysticks.end() || videoWidth <= 0 || videoHeight <= 0) return;
  // The first direction puts the finger down at the joystick's centre, and the move that follows
  // pulls it outwards. A second direction finds the joystick active and just moves the same
  // finger: W then D is one touch, not two.
  if (!joystickActive) {
    joystickActive = true;
    const auto [x, y] = entryPoint(it->second);
    // entryPoint answers in video pixels, so the fraction is taken here: x 144 of a width of 720
    // becomes 0.2.
    sendMultiTouch(key, 0, static_cast<float>(x) / static_cast<float>(videoWidth),
                   static_cast<float>(y) / static_cast<float>(videoHeight));
  }
  joystickMove(key);
}

void PadFormBD::joystickMove(const std::string& key) {
  auto it = joysticks.find(key);
  if (it == joysticks.end() || videoWidth <= 0 || videoHeight <= 0) return;
  int sx = 0, sy = 0;
  // Held directions add up to a diagonal. If up were (0, -50) and right (50, 0), both together
  // would give (50, -50).
  for (const Offset& o : directionTable()) {
    sx += o.dx;
    sy += o.dy;
  }
  // Landscape turns the offset a quarter: a sum of (0, -50) becomes (50, 0). The centre from
  // entryPoint is already turned, so the two can be added.
  const int ox = screenMode == 1 ? sx : -sy;
  const int oy = screenMode == 1 ? sy : sx;
  // Each move starts again from the centre and not from the last point, so repeated moves do not
  // drift.
  const auto [x, y] = entryPoint(it->second);
  sendMultiTouch(key, 2, static_cast<float>(x + ox) / static_cast<float>(videoWidth),
                 static_cast<float>(y + oy) / static_cast<float>(videoHeight));
}

void PadFormBD::joystickUp(const std::string& key) {
  // mapKeyUp has cleared the released slot before this call, so the finger first moves to what the
  // remaining directions give. It is lifted below once this window holds none of the four.
  joystickMove(key);
  const bool anyHeld = std::any_of(directionHeld.begin(), directionHeld.end(), [](bool held) { return held; });
  if (joystickActive && !anyHeld) {
    joystickActive = false;
    sendMultiTouch(key, 1, 0.0f, 0.0f);
  }
}

// ------------------------------------------------------------ synchronised phones

std::vector<std::shared_ptr<PadBase>> PadFormBD::syncTargets(bool includeOwn) {
  std::vector<std::shared_ptr<PadBase>> targets;
  for (auto& follower : window_handlers::syncFollowers(*padInfo, pauseSync, "1", includeOwn))
    targets.push_back(std::move(follower.controller));
  return targets;
}

void PadFormBD::syncTouchEvent(int action, int count, float fx, float fy, int /*width*/, int /*height*/,
                               float /*pressure*/) {
  // Leaves the own phone out because onTouchEvent has already sent it the touch.
  for (const auto& target : syncTargets(false)) target->OnTouchEvent(action, count, fx, fy);
}

void PadFormBD::sendText(const std::string& text) {
  if (!window_handlers::leadsSync(*padInfo, pauseSync)) {
    if (controller) controller->sendImeString(text, true);
    return;
  }
  // Here the own phone comes from the list like the others. A separate send to the controller
  // would type the text on it twice.
  for (const auto& target : syncTargets(true)) target->sendImeString(text, true);
}

void PadFormBD::pasteText(const std::string& text) { sendText(text); }

void PadFormBD::sendTextToPad(const std::string& text, const std::string& padCode) {
  std::shared_ptr<PadBase> target;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    // The checks and lookups run under one lock, from pad code to equipment id to record to
    // controller. A text for a phone that is unknown, unticked or of another supplier is dropped
    // silently.
    if (users.getViewState().syncState == 0 || pauseSync) return;
    auto code = users.getPadCodeMap().find(padCode);
    if (code == users.getPadCodeMap().end()) return;
    auto pad = users.getPadInfoMap().find(code->second);
    if (pad == users.getPadInfoMap().end() || !pad->second) return;
    if (pad->second->supplierType != "1" || !pad->second->selected) return;
    auto control = users.getPadControlMap().find(code->second);
    if (control != users.getPadControlMap().end()) target = control->second;
  }
  // Sent after the lock is released; the shared pointer copied above keeps the controller alive
  // until the call returns.
  if (target) target->sendImeString(text, true);
}

// ------------------------------------------------------------ clipboard and media

void PadFormBD::onRemoteClipboard(const std::string& text) {
  Json::Value root;
  // The order of the tests matters: the lookup of "content" is valid only once the root is known
  // to be an object.
  if (!parseJson(text, &root) || !root.isObject() || !root["content"].isString()) {
    LogInfo("PadFormBD::onRemoteClipboard ignored {} bytes", text.size());
    return;
  }
  const std::string content = root["content"].asString();
  if (content.empty()) return;
  // The clipboard belongs to the UI thread.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([content] { win::SetClipboardText(content); }));
}

int PadFormBD::sendAudio(int kind, const uint8_t* data, int size) { return handOverUnit(true, kind, data, size); }

int PadFormBD::sendVideo(int kind, const uint8_t* data, int size) { return handOverUnit(false, kind, data, size); }

int PadFormBD::handOverUnit(bool audio, int kind, const uint8_t* data, int size) {
  if (data == nullptr || size <= 0) {
    std::fprintf(stderr, audio ? "无效的音频数据\n" : "无效的视频数据\n");
    return -1;
  }
  std::printf("外部发送器 - %s发送: 类型=%d, 长度=%d字节\n", audio ? "音频" : "视频", kind, size);
  // A valid unit that arrives while there is no controller is dropped and still answered with 0,
  // so the sender does not see it as an error.
  if (controller) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (audio) controller->sendAudio(kind, bytes, size);
    else controller->sendVideo(kind, bytes, size);
  }
  return 0;
}

// ------------------------------------------------------------ tool actions

void PadFormBD::OnClick(const std::wstring& name) {
  LogInfo("PadFormBD::OnClick {}", wideToUtf8(name));
  if (name == L"upper") {
    upper();
  } else if (name == L"below") {
    below();
  } else if (name == L"volume_up") {
    if (controller) controller->volumeUp();
  } else if (name == L"volume_down") {
    if (controller) controller->volumeDown();
  } else if (name == L"clipboard") {
    window_handlers::openPasteBoard(*this);
  } else if (name == L"screenshot") {
    nim_comp::Toast::ShowToast(L"该设备暂不支持云机截图", kToastMs, GetHWND());
  } else if (name == L"screenshot_dir") {
    window_handlers::openScreenshotFolder();
  } else if (name == L"rotation") {
    rotate();
  } else if (name == L"keyboard") {
    openKeyEditor();
  } else if (name == L"upload") {
    openUploadDialog();
  } else if (name == L"shake") {
    nim_comp::Toast::ShowToast(L"该设备暂不支持摇一摇", kToastMs, GetHWND());
  } else if (name == L"blow") {
    toggleBlow();
  } else if (name == L"more") {
    tool_bar::togglePopup(toolbarPopup, this, overflowItems);
  }
}

void PadFormBD::rotate() {
  // The mode is read when the callback runs, not when the button is clicked, so the flip starts
  // from the mode in force at that moment.
  followRotation([this] { setScreenMode(screenMode == 1 ? 0 : 1); });
}

void PadFormBD::openUploadDialog() {
  window_handlers::chooseFilesToUpload(*this,
                                       [this](int result, const std::wstring& path) { uploadDroppedFile(result, path); });
}

void PadFormBD::toggleBlow() {
  blowOn = !blowOn;
  StorageManager::getInstance().setBoolForKey("blow_status", blowOn);
  if (mediaSender) {
    if (!blowOn) {
      mediaSender->stop();
    } else {
      // The receiver is set before the sender starts, so the first captured units already have
      // sendAudio and sendVideo to go to.
      mediaSender->setExternalSender(this);
      if (!mediaSender->init(0, 1280, 720, 44100, 2)) {
        LogError("音视频设备初始化失败");
      } else if (!mediaSender->start()) {
        LogError("发送音频失败");
      }
    }
  }
  updateToolbarPopup();
}

// ------------------------------------------------------------ key-mapping editor

void PadFormBD::openKeyEditor() {
  if (IsMaximized()) restore();
  showWhileAlive({L"box_tool"}, false);
  if (keyOverlay) {
    keyOverlay->SetVisible(true);
    keyOverlay->buildKeys();
  }
  if (extraTabBox) {
    extraTabBox->SelectItem(0);
    extraTabBox->SetVisible(true);
  }
  // Must be set before setScreenMode, which is called with the unchanged mode just to lay the
  // window out again, now with a tool area of 300 instead of 42. The flag also suspends the key
  // map and the typing of characters on the phone.
  toolBoxExpanded = true;
  setScreenMode(screenMode);
  if (controller) {
    // The picture shows under the overlay while the keys are placed.
    controller->setDisplay(videoBox);
    if (padView) padView->ShowWindow(false, false);
  }
}

bool PadFormBD::onLeaveKeyEditor(bool save) {
  showWhileAlive({L"box_tool"}, true);
  // Saving comes before loadKeyConfig, which reads the stored keys back into the maps the keyboard
  // uses. Leaving without saving keeps the maps as they were.
  if (save && keyOverlay) keyOverlay->saveKeyConfig();
  if (keyOverlay) keyOverlay->SetVisible(false);
  if (save) loadKeyConfig();
  if (extraTabBox) extraTabBox->SetVisible(false);
  // Cleared before the new layout so that the tool area shrinks back to 42; from here on mapped
  // keys and typed text work again.
  toolBoxExpanded = false;
  setScreenMode(screenMode);
  if (controller) {
    // Gives the picture back to the renderer that openKeyEditor replaced with the video box, and
    // then shows its view again.
    controller->setDisplay(renderer.get());
    if (padView) padView->ShowWindow(true, false);
  }
  return true;
}
