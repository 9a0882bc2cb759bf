#include "app/phone_list/pad_card_item.h"

#include <algorithm>
#include <utility>

#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/phone_list/freed_memory.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/session/pad_control_bd.h"
#include "app/session/video_box_bd.h"
#include "app/session/video_box_new.h"
#include "app/ui/msgbox.h"
#include "app/ui/tile_box_list.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

namespace {

constexpr wchar_t kSystemTips[] = L"系统提示";
constexpr wchar_t kSyncRunning[] = L"正在同步操作中，请先关闭同步操作";

std::wstring apiUrl(const std::string& path, int32_t equipmentId, const std::string& extra = "") {
  return AppConfig::getInstance().getApiBaseUrl() +
         utf8ToWide(path + "?equipmentId=" + std::to_string(equipmentId) + extra);
}

bool isRunningCvm(int cvmStatus) { return cvmStatus == 100 || cvmStatus == 101; }

}  // namespace

PadCardItem::PadCardItem() = default;
PadCardItem::~PadCardItem() = default;

PadCardItem* PadCardItem::makeDeferred(const std::shared_ptr<PadInfo>& pad) {
  if (!pad) return nullptr;
  std::string type;
  {
    auto lock = UserManager::getInstance().lock();
    type = pad->supplierType;
  }
  const wchar_t* skin = type == "1" ? kSkinBD : type == "5" ? kSkinVE : nullptr;
  if (!skin) return nullptr;
  auto* card = new PadCardItem();
  card->pad_ = pad;
  card->skin_ = skin;
  card->skinToReload_ = skin;
  return card;
}

PadCardItem* PadCardItem::makeCard(const std::shared_ptr<PadInfo>& pad) {
  PadCardItem* card = makeDeferred(pad);
  if (card && !card->loadSkin()) {
    delete card;
    return nullptr;
  }
  if (card) card->skinToReload_ = nullptr;
  return card;
}

namespace {

// Whether the controller holds a session, or is starting one, that may
// draw into the card's preview box.
bool sessionLive(PadBase& controller) {
  if (auto* bd = dynamic_cast<PadControlBD*>(&controller)) return bd->isRunning() || bd->getStatus() == 1;
  return controller.isConnected();
}

}  // namespace

bool PadCardItem::releaseSkin() {
  if (!skinned_ || !skinToReload_ || !pad_) return false;
  int32_t id = 0;
  std::shared_ptr<PadBase> controller;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    id = pad_->equipmentId;
    auto& controllers = users.getPadControlMap();
    if (auto it = controllers.find(id); it != controllers.end()) controller = it->second;
  }
  if (controller && controller->getPadCardItem() != this) controller = nullptr;
  if (controller) {
    if (sessionLive(*controller)) return false;
    // Taking the card away takes its box out of the controller's hands and
    // returns once no picture is on its way into it; a start under way
    // meanwhile drops the box it found.
    controller->setPadCardItem(nullptr);
  }
  display_box_.store(nullptr);
  tabbox_ = nullptr;
  box_default_ = nullptr;
  image_type_ = nullptr;
  label_status_ = nullptr;
  could_remaining_time_ = nullptr;
  label_view_only_ = nullptr;
  box_mask_ = nullptr;
  box_space_ = nullptr;
  chk_select_ = nullptr;
  box_screen_ = nullptr;
  image_scheduled_reboot_ = nullptr;
  RemoveAll();
  skinned_ = false;
  skin_ = skinToReload_;
  if (controller) controller->setPadCardItem(this);
  phone_list::noteMemoryGivenBack();
  return true;
}

bool PadCardItem::loadSkin() {
  if (skinned_ || !skin_) return skinned_;
  const wchar_t* skin = std::exchange(skin_, nullptr);
  if (!ui::GlobalManager::FillBoxWithCache(this, skin)) {
    LogError("PadCardItem: skin {} could not be loaded", wideToUtf8(skin));
    return false;
  }
  skinned_ = true;
  initControls(pad_);
  return true;
}

PadInfo PadCardItem::snapshot() const {
  auto lock = UserManager::getInstance().lock();
  return pad_ ? *pad_ : PadInfo{};
}

HWND PadCardItem::getHostWindow() {
  ui::Window* window = GetWindow();
  return window ? window->GetHWND() : nullptr;
}

void PadCardItem::toast(const std::wstring& text, int ms) { nim_comp::Toast::ShowToast(text, ms, getHostWindow()); }

void PadCardItem::messageBox(const std::wstring& text) {
  nim_comp::ShowMsgBox(getHostWindow(), nullptr, text, false, kSystemTips, false, L"STRING_OK", true);
}

int64_t PadCardItem::remainingTime(const PadInfo& pad, bool authorised, int64_t now) {
  if (pad.signExpirationTimeTamp > 0)
    return authorised ? pad.authorizedExpirationTimeTamp - now : pad.signExpirationTimeTamp - now;
  // A pay-by-time phone counts the time since it was started.
  if (pad.bootTime > 0) return authorised ? pad.authorizedExpirationTimeTamp - now : now - pad.bootTime;
  return 0;
}

std::wstring PadCardItem::remainingTimeText(int64_t remaining) {
  return remaining >= 1 ? L"剩余" + formatDuration(remaining) : L"云机已过期";
}

// ---------------------------------------------------------------- display

void PadCardItem::initControls(const std::shared_ptr<PadInfo>& pad) {
  pad_ = pad;
  auto find = [this](const wchar_t* name) { return FindSubControl(std::wstring(name)); };
  tabbox_ = dynamic_cast<ui::TabBox*>(find(L"tabbox"));
  ui::Control* display = find(L"display_box");
  box_default_ = find(L"box_default");
  image_type_ = dynamic_cast<ui::HttpImage*>(find(L"image_type"));
  label_status_ = find(L"label_status");
  could_remaining_time_ = find(L"could_remaining_time");
  label_view_only_ = find(L"label_view_only");
  box_mask_ = find(L"box_mask");
  box_space_ = find(L"box_space");
  chk_select_ = dynamic_cast<ui::CheckBox*>(find(L"chk_select"));
  box_screen_ = find(L"box_screen");
  image_scheduled_reboot_ = find(L"image_scheduled_reboot");
  for (auto [name, control] : {std::pair<const char*, ui::Control*>{"tabbox", tabbox_},
                               {"display_box", display},
                               {"box_default", box_default_},
                               {"image_type", image_type_},
                               {"label_status", label_status_},
                               {"could_remaining_time", could_remaining_time_},
                               {"chk_select", chk_select_},
                               {"box_screen", box_screen_}})
    if (!control) LogError("PadCardItem::initControls: the skin has no {}", name);

  const PadInfo info = snapshot();
  bool viewOnly = false;
  {
    auto lock = UserManager::getInstance().lock();
    viewOnly = isAuthorizedToUser(info, UserManager::getInstance().getUserInfo().userId, true);
  }
  if (tabbox_) tabbox_->SelectItem(0);
  if (display) display->SetDataID(std::to_wstring(info.equipmentId));
  // Published once the box is ready: a controller may ask for it on its
  // own thread.
  display_box_.store(display);
  applyViewOnly(viewOnly);
  if (chk_select_) {
    chk_select_->Selected(info.selected, false);
    chk_select_->SetUTF8Text(info.padName);
    chk_select_->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectChecked(args); }));
    chk_select_->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectUnchecked(args); }));
  }
  if (box_screen_) {
    box_screen_->AttachClick(ToWeakCallback([this](ui::EventArgs* args) { return onOpen(args); }));
    box_screen_->SetContextMenuUsed(true);
    box_screen_->AttachMenu(ToWeakCallback([this](ui::EventArgs* args) { return onContextMenu(args); }));
  }
  StorageManager& settings = StorageManager::getInstance();
  if (could_remaining_time_) {
    bool authorised = false;
    {
      auto lock = UserManager::getInstance().lock();
      authorised = isAuthorizedToUser(info, UserManager::getInstance().getUserInfo().userId);
    }
    could_remaining_time_->SetVisible(settings.getIntegerForKey("remaining_time", 0) == 1);
    could_remaining_time_->SetText(remainingTimeText(remainingTime(info, authorised, phoneListNow())));
  }
  int direction = 0;
  {
    auto lock = UserManager::getInstance().lock();
    direction = UserManager::getInstance().getViewState().cardDirection;
  }
  applySizeClass(settings.getIntegerForKey("card_scale", 0), direction);
  // The preview turns with the card area's direction (screen mode 1 for
  // portrait cards) from the start: the controller's screen mode reaches
  // only a box that was there when the card area set it.
  const int screenMode = direction == 0 ? 1 : 0;
  if (auto* box = dynamic_cast<ui::VideoBoxNew*>(display)) box->setOrientation(screenMode);
  else if (auto* bd = dynamic_cast<ui::VideoBoxBD*>(display)) bd->setOrientation(screenMode);
  if (image_scheduled_reboot_) {
    // Every card has it: made silently, as a large account makes thousands.
    image_scheduled_reboot_->AttachMouseLeave(
        ToWeakCallback([this](ui::EventArgs* args) { return onRebootIconLeave(args); }));
    image_scheduled_reboot_->AttachClick(ToWeakCallback([this](ui::EventArgs* args) { return reqNextReboot(args); }));
  } else {
    LogInfo("找不到定时重启图标控件！");
  }
}

void PadCardItem::updateAndroidImage(int width, int height) {
  SetFixedWidth(width);
  SetFixedHeight(height);
  if (box_default_) box_default_->SetBkImage(width > height ? kLandscapeImage : kPortraitImage);
  if (chk_select_) chk_select_->SetAttribute(L"maxwidth", std::to_wstring(width));
  if (label_status_) label_status_->SetAttribute(L"width", std::to_wstring(width));
}

void PadCardItem::deferUpdate(int width, int height) {
  SetFixedWidth(width);
  SetFixedHeight(height);
  staleWidth_ = width;
  staleHeight_ = height;
  stale_ = true;
  // A card already laid out in view is brought up to date at once; the
  // others when the list places them near its view or they are painted.
  if (!layoutPending_ && !GetPos().IsRectEmpty() && ui::nearListView(this, GetPos())) bringUpToDate();
}

void PadCardItem::bringUpToDate() {
  if (stale_ || layoutPending_ || skin_) layOut(GetPos());
}

void PadCardItem::realise() { bringUpToDate(); }

void PadCardItem::layOut(ui::UiRect rc) {
  {
    // A deferred card's skin comes with its first update from the record
    // (the skin's own size replaced by the one the card area gave): what
    // that asks of the layout stays inside the card when its size is back.
    ui::ArrangeScope inside(this);
    if (skin_ && loadSkin()) stale_ = true;
    if (stale_) {
      stale_ = false;
      if (staleWidth_ > 0 && staleHeight_ > 0) updateAndroidImage(staleWidth_, staleHeight_);
      updateControls();
    }
  }
  layoutPending_ = false;
  ui::Box::SetPos(rc);
}

void PadCardItem::SetPos(ui::UiRect rc) {
  if (ui::nearListView(this, rc)) {
    layOut(rc);
    return;
  }
  // Out of view nothing of the card shows: its place is kept without a
  // repaint request (one per card per layout pass with a large account).
  // Far from the view, what it took to be shown goes too.
  if (skinned_ && ui::farFromListView(this, rc)) releaseSkin();
  rc_item_ = ui::UiRect(rc.left, rc.top, std::max(rc.left, rc.right), std::max(rc.top, rc.bottom));
  layoutPending_ = true;
}

void PadCardItem::AlphaPaint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) {
  if (IsVisible() && GetPos().Intersect(rcPaint)) bringUpToDate();
  ui::Box::AlphaPaint(ctx, rcPaint);
}

void PadCardItem::showPreview(bool show) {
  if (ui::Control* display = display_box_.load()) display->SetVisible(show);
  if (box_default_) box_default_->SetVisible(!show);
}

void PadCardItem::applySizeClass(int scale, int direction) {
  int width = 0;
  bool big = false;
  switch (scale) {
    case 0:
    case 1:
      big = true;
      width = 120;
      break;
    case 2:
      width = direction == 1 ? 100 : 75;
      break;
    case 3:
      width = direction == 1 ? 95 : 55;
      break;
    default:
      return;  // an unknown class changes nothing
  }
  if (box_mask_) box_mask_->SetVisible(big);
  if (box_space_) box_space_->SetVisible(!big);
  if (image_type_) image_type_->SetVisible(big);
  if (could_remaining_time_) {
    could_remaining_time_->SetFixedWidth(width);
    // A label wider than the card would be cut on both sides; kept inside
    // the card's padding, a text too long for it ends in an ellipsis.
    const int inner = GetFixedWidth() - ui::DpiManager::GetInstance()->GetScaledInt(2);
    if (inner > 0 && could_remaining_time_->GetFixedWidth() > inner) could_remaining_time_->SetFixedWidth(inner, false);
    could_remaining_time_->SetFont(big ? L"system_12" : L"system_10");
    if (big) could_remaining_time_->SetHorAlignType(ui::kHorAlignCenter);
  }
  // Small cards leave little room beside the tick box: the name takes the
  // small font and the row its narrow margins, so that it still reads.
  if (chk_select_) {
    chk_select_->SetFont(big ? std::wstring() : std::wstring(L"system_10"));
    chk_select_->SetTextPadding(ui::UiRect(big ? 22 : 18, 0, 0, 0));
    if (ui::Box* row = chk_select_->GetParent()) row->SetPadding(big ? ui::UiRect(8, 5, 8, 0) : ui::UiRect(3, 5, 2, 0));
  }
}

void PadCardItem::applyViewOnly(bool viewOnly) {
  if (label_view_only_) label_view_only_->SetVisible(viewOnly);
  if (box_mask_) box_mask_->SetVisible(viewOnly);
  if (box_space_) box_space_->SetVisible(!viewOnly);
}

void PadCardItem::updateControls() {
  // A card without its skin yet shows the record as it is when it gets one.
  if (!pad_ || !skinned_) return;
  const PadInfo info = snapshot();
  bool authorised = false;
  bool viewOnly = false;
  int direction = 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    authorised = isAuthorizedToUser(info, users.getUserInfo().userId);
    viewOnly = isAuthorizedToUser(info, users.getUserInfo().userId, true);
    direction = users.getViewState().cardDirection;
  }
  const int64_t now = phoneListNow();

  // 1. The page.
  if (info.windowOpen || info.status != 1 || !isRunningCvm(info.cvmStatus) || info.waitMaintenance) {
    if (tabbox_) tabbox_->SelectItem(2);
    showPreview(false);
    if (label_status_) label_status_->SetText(info.windowOpen ? L"正在播放" : statusText(info.cvmStatus));
  } else if (info.signExpirationTimeTamp - now < 1) {
    // Also a phone without an expiry time (pay-by-time): it still opens.
    if (tabbox_) tabbox_->SelectItem(2);
    showPreview(false);
    if (label_status_) label_status_->SetText(L"云机已过期");
  } else {
    if (tabbox_) tabbox_->SelectItem(0);
    showPreview(true);
  }
  // 2. The type image, 3. the tick box.
  if (image_type_) image_type_->SetUrl(utf8ToWide(info.androidVersionAvatar));
  if (chk_select_) {
    chk_select_->Selected(info.selected, false);
    chk_select_->SetUTF8Text(info.padName);
  }
  // 4. The size class.
  StorageManager& settings = StorageManager::getInstance();
  applySizeClass(settings.getIntegerForKey("card_scale", 0), direction);
  // 5. The remaining time.
  if (could_remaining_time_) {
    const int64_t remaining = remainingTime(info, authorised, now);
    could_remaining_time_->SetText(remainingTimeText(remaining));
    if (remaining < 1) timeCentred_ = true;
    if (timeCentred_) could_remaining_time_->SetTextStyle(ui::DT_CENTER | ui::DT_VCENTER);
    could_remaining_time_->SetVisible(settings.getIntegerForKey("remaining_time", 0) == 1);
  }
  // 6. The view-only marks decide the mask and the space last.
  applyViewOnly(viewOnly);
  // 7. The scheduled-reboot icon.
  if (image_scheduled_reboot_) {
    // Told when it changes, not at every refresh.
    if (image_scheduled_reboot_->IsVisible() != info.hasScheduledRebootTask)
      LogDebug("PadCardItem::updateControls - equipmentId: {}, hasScheduledRebootTask: {}", info.equipmentId,
               info.hasScheduledRebootTask);
    if (info.hasScheduledRebootTask) {
      image_scheduled_reboot_->SetMargin(ui::UiRect(0, 4, 4, 0));
      image_scheduled_reboot_->SetVisible(true);
    } else {
      image_scheduled_reboot_->SetVisible(false);
    }
  }
}

std::wstring PadCardItem::statusText(int cvmStatus) {
  const PadInfo info = snapshot();
  if (info.status != 1) return L"关机";
  std::string configured;
  {
    auto lock = UserManager::getInstance().lock();
    const ServiceConfig& config = UserManager::getInstance().getServiceConfig();
    if (!config.received) return L"未知状态";
    auto it = config.cvmStatusTexts.find(cvmStatus);
    if (it == config.cvmStatusTexts.end()) {
      LogWarn("状态异常 status={}", cvmStatus);
      return L"状态异常";
    }
    configured = it->second;
  }
  if (cvmStatus == 100) return L"待维护";
  return utf8ToWide(configured);
}

// ---------------------------------------------------------------- clicks

bool PadCardItem::onOpen(ui::EventArgs*) {
  if (!pad_) return true;
  const PadInfo info = snapshot();
  const int64_t now = phoneListNow();
  if (info.status == 2) {
    messageBox(L"设备已停止计费，无法执行其他操作");
    return true;
  }
  if (info.signExpirationTimeTamp > 0 && info.signExpirationTimeTamp - now <= 0) {
    messageBox(L"设备已过期，系统为您保留2小时，请及时续费");
    return true;
  }
  if (!isRunningCvm(info.cvmStatus)) {
    messageBox(statusText(info.cvmStatus));
    return true;
  }
  // Every registered window counts (phone windows, paste boards, notices);
  // a phone whose window is open may still bring it up.
  if (nim_comp::WindowsManager::GetInstance()->GetWindowCount() >= kMaxWindows && !isPadWindowOpen(info)) {
    messageBox(L"最多可以打开32个云机操控窗口");
    return true;
  }
  bool authorised = false;
  {
    auto lock = UserManager::getInstance().lock();
    authorised = isAuthorizedToUser(info, UserManager::getInstance().getUserInfo().userId);
  }
  if (authorised) {
    reqPermissionsStatus();
    return true;
  }
  openPadWindow();
  return true;
}

void PadCardItem::openPadWindow() {
  if (!pad_) return;
  const PadInfo info = snapshot();
  if (info.supplierType != "1" && info.supplierType != "5") return;
  notifyOpener("openPadWindow", info.equipmentId);
  const std::wstring id = std::to_wstring(info.equipmentId);
  // An open window of the phone is brought forward instead.
  if (info.supplierType == "1") nim_comp::WindowsManager::SingletonShow<PadFormBD>(id, pad_, 1);
  else nim_comp::WindowsManager::SingletonShow<PadForm>(id, pad_, 1);
}

void PadCardItem::reqPermissionsStatus() {
  const int32_t id = snapshot().equipmentId;
  HttpManager::GetInstance()->http_get_token(
      apiUrl(kPermissionsPath, id), ToWeakCallback([this](const Json::Value&) {
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { openPadWindow(); }));
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("PadCardItem::reqPermissionsStatus failed code={}", code);
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message] {
                                         // Whatever closes the box, the list is
                                         // reloaded: the phone's rights changed.
                                         nim_comp::ShowMsgBox(
                                             getHostWindow(), [](nim_comp::MsgBoxRet, bool) { postReqPadInfoList(); },
                                             message, false, kSystemTips, false, L"STRING_OK", true);
                                       }));
      }));
}

bool PadCardItem::onContextMenu(ui::EventArgs*) {
  if (!pad_) return true;
  const PadInfo info = snapshot();
  int syncState = 0;
  {
    auto lock = UserManager::getInstance().lock();
    syncState = UserManager::getInstance().getViewState().syncState;
  }
  if (!isRunningCvm(info.cvmStatus)) {
    toast(L"云机处于非正常状态，请等待", kToastMs);
  } else if (info.windowOpen) {
    toast(L"云机窗口已经打开请勿操作", kToastMs);
  } else if (syncState == 1) {
    toast(kSyncRunning, kToastMs);
  } else {
    reqOperateInfo();
  }
  return true;
}

void PadCardItem::reqOperateInfo() { getOperateInfo(snapshot().equipmentId); }

bool PadCardItem::onSelectChecked(ui::EventArgs*) {
  onSelect(true);
  return true;
}

bool PadCardItem::onSelectUnchecked(ui::EventArgs*) {
  onSelect(false);
  return true;
}

void PadCardItem::onSelect(bool checked) {
  if (!pad_) return;
  int syncState = 0;
  {
    auto lock = UserManager::getInstance().lock();
    syncState = UserManager::getInstance().getViewState().syncState;
    if (syncState != 1) pad_->selected = checked;
  }
  if (syncState == 1) {
    // The selection is frozen while synchronised operation runs.
    if (chk_select_) chk_select_->Selected(!checked, false);
    toast(kSyncRunning, kSyncToastMs);
    return;
  }
  EventBus<>::getInstance().postEvent(EVENT_SELECT_ITEM);
  EventBus<>::getInstance().postEvent(EVENT_UPDATE_GROUP_LIST);
}

// ---------------------------------------------------------------- reboot icon

bool PadCardItem::reqNextReboot(ui::EventArgs*) {
  const int32_t id = snapshot().equipmentId;
  LogInfo("=== 定时重启图标被点击 === equipmentId: {}", id);
  const std::wstring url = apiUrl(kNextFirePath, id, "&actionType=101");
  LogInfo("准备调用接口: {}", wideToUtf8(url));
  HttpManager::GetInstance()->http_get_token(
      url, ToWeakCallback([this](const Json::Value& reply) { onNextRebootReply(reply); }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("查询下次重启时间失败: code={}, msg={}", code, wideToUtf8(message));
        nbase::ThreadManager::PostTask(kThreadUI,
                                       ToWeakCallback([this, message] { setRebootTooltip(L"查询失败：" + message); }));
      }));
  LogInfo("返回true阻止事件冒泡");
  return true;
}

void PadCardItem::onNextRebootReply(const Json::Value& reply) {
  LogInfo("接口调用成功，开始解析数据");
  if (!reply.isObject() || !reply.isMember("data")) return;
  const Json::Value& data = reply["data"];
  if (!data.isObject() || !data.isMember("hasTask")) return;
  const bool hasTask = data["hasTask"].isBool() && data["hasTask"].asBool();
  LogInfo("hasTask: {}", hasTask);
  std::wstring tooltip = L"暂无定时重启任务";
  if (hasTask && data["nextFireTime"].isString()) {
    const std::string next = data["nextFireTime"].asString();
    LogInfo("nextFireTime: {}", next);
    tooltip = L"下次重启时间：" + utf8ToWide(next);
  }
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, tooltip] { setRebootTooltip(tooltip); }));
  LogInfo("已设置Tooltip: {}", wideToUtf8(tooltip));
}

bool PadCardItem::onRebootIconLeave(ui::EventArgs*) {
  setRebootTooltip(L"");
  LogDebug("鼠标离开，已清空Tooltip");
  return true;
}

void PadCardItem::setRebootTooltip(const std::wstring& text) {
  if (image_scheduled_reboot_) image_scheduled_reboot_->SetToolTipText(text);
}
