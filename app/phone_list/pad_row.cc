/*
 * Carries the display and the load-on-demand life of a phone row for both list skins. SetPos
 * decides by the distance from the view whether a row is laid out now or only keeps its rectangle.
 * layOut loads a deferred skin, runs a due refresh and places the row, and AlphaPaint calls it for
 * a row that is painted while still waiting. The members deferredSkin_, stale_ and layoutPending_
 * carry that state from call to call. Record fields are copied under the user-state lock, and the
 * controls are set from the copy.
 */
#include "app/phone_list/pad_row.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "app/backend/http_image.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/phone_list/freed_memory.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/ui/msgbox.h"
#include "app/ui/tile_box_list.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

namespace pad_row {

// The first case that fits wins: status 2 hides any expiry, and an expiry hides the boot time.
std::optional<Status> statusOf(const PadInfo& pad, bool authorised, int64_t now, bool firstFill) {
  if (pad.status == 2) return Status{kGrayDot, L"未开机", L"bk_pad_title_gray"};
  if (pad.signExpirationTimeTamp > 0) {
    // The rental's own expiry chooses this branch, but a phone lent to the user counts down to the
    // end of the loan.
    const int64_t remaining = (authorised ? pad.authorizedExpirationTimeTamp : pad.signExpirationTimeTamp) - now;
    // On a later fill the empty image tells showPad to keep the one shown last.
    if (remaining <= 0) return Status{firstFill ? kRedDot : L"", L"云机已过期", L"red"};
    // With exactly 259200000 ms left the dot is still green; one millisecond less makes it red.
    if (remaining < kRenewWindowMs) return Status{kRedDot, formatDuration(remaining), L"red"};
    return Status{kGreenDot, formatDuration(remaining), L"delay_green"};
  }
  if (pad.bootTime > 0) {
    // A pay-by-time phone shows how long it has run; one lent to the user
    // how long the loan lasts.
    const int64_t online = authorised ? pad.authorizedExpirationTimeTamp - now : now - pad.bootTime;
    return Status{kBlueDot, L"已在线：" + formatDuration(online), L"blue"};
  }
  return std::nullopt;
}

// There is no lower bound: an expired rental gives a negative difference and keeps the button,
// while an expiry of 0 hides it.
bool renewVisible(const PadInfo& pad, int64_t now) {
  return pad.signExpirationTimeTamp > 0 && pad.signExpirationTimeTamp - now < kRenewWindowMs;
}

// When several reasons hold at once the first one is returned, so a running sync hides the other
// two.
std::wstring menuRefusal(const PadInfo& pad, int syncState) {
  if (syncState == 1) return L"正在同步操作中，请先关闭同步操作";
  if (pad.cvmStatus != 100 && pad.cvmStatus != 101) return L"云机处于非正常状态，请等待";
  if (pad.windowOpen) return L"云机窗口已经打开请勿操作";
  return std::wstring();
}

bool parseDataId(const std::wstring& text, int32_t* id) {
  // Data ids are plain ASCII digits; anything wider is no id.
  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t c : text) {
    // wchar_t can be signed, so both ends are tested before the character is narrowed.
    if (c < 0 || c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  int32_t value = 0;
  const char* end = narrow.data() + narrow.size();
  auto [ptr, ec] = std::from_chars(narrow.data(), end, value, 10);
  // from_chars stops at the first character that is no digit, so "12a" leaves ptr short of the
  // end, and 2147483648 sets an error because it does not fit. The caller's id is written only
  // after these tests.
  if (narrow.empty() || ec != std::errc() || ptr != end) return false;
  *id = value;
  return true;
}

}  // namespace pad_row

template <class Element>
PadRow<Element>::~PadRow() = default;

template <class Element>
HWND PadRow<Element>::getHostWindow() {
  ui::Window* window = this->GetWindow();
  return window ? window->GetHWND() : nullptr;
}

template <class Element>
PadListHost* PadRow<Element>::listHost() const {
  return dynamic_cast<PadListHost*>(this->GetWindow());
}

namespace {

// The height a row of the skin has, read once from a row filled for that
// purpose (UI thread).
template <class Element>
int skinHeight(const wchar_t* skin) {
  static std::map<std::wstring, int> heights;
  // The -1 goes in before the skin is tried, so a skin that fails to load is not tried again for
  // the next row; deferInside then sets no height.
  auto [it, added] = heights.try_emplace(skin, -1);
  if (added) {
    Element probe;
    if (ui::GlobalManager::FillBoxWithCache(&probe, skin)) it->second = probe.GetFixedHeight();
  }
  return it->second;
}

}  // namespace

template <class Element>
void PadRow<Element>::deferInside(const std::shared_ptr<PadInfo>& record, const wchar_t* skin) {
  // The row has no controls yet, so this keeps the phone and the data id but finds no control;
  // PadListItemNew looks them up when initDeferred calls initItem.
  keepPad(record);
  const int height = skinHeight<Element>(skin);
  if (height > 0) this->SetFixedHeight(height, false);
  // Only the pointer is kept, so the skin name must live as long as the row, as a constant like
  // kSkin does.
  deferredSkin_ = skin;
  skinToReload_ = skin;
}

template <class Element>
bool PadRow<Element>::releaseInside() {
  if (deferredSkin_ || !skinToReload_) return false;
  // The pointers are cleared because RemoveAll takes their controls away; code that runs before
  // the next load tests them for null.
  chkSelected = nullptr;
  labelPadId = nullptr;
  imageType_ = nullptr;
  labelName_ = nullptr;
  imgAuthorizeType_ = nullptr;
  labelViewOnly_ = nullptr;
  ctrlStatus_ = nullptr;
  labelOnline_ = nullptr;
  labelArea_ = nullptr;
  btnRenew_ = nullptr;
  this->RemoveAll();
  // The row counts as deferred again, and a refresh still due is dropped because the reload reads
  // the record anew. shownStatus_ stays, so the old dot can be put back.
  deferredSkin_ = skinToReload_;
  stale_ = false;
  phone_list::noteMemoryGivenBack();
  return true;
}

template <class Element>
void PadRow<Element>::updateWhenShown() {
  if (deferredSkin_) return;
  stale_ = true;
  // For a row waiting for its layout the flag stays set, and any number of updates until then cost
  // one refresh in layOut.
  if (!layoutPending_) {
    stale_ = false;
    refreshShown();
  }
}

template <class Element>
void PadRow<Element>::layOut(ui::UiRect rc) {
  // The skin name is taken out before loading, so the row counts as loaded during the fill and a
  // skin that fails is not tried again at the next layout.
  if (const wchar_t* skin = std::exchange(deferredSkin_, nullptr)) {
    stale_ = false;
    // From the second load on this is true, and showPad does not treat the fill as a first one.
    reloading_ = loadedBefore_;
    if (ui::GlobalManager::FillBoxWithCache(this, skin)) initDeferred();
    else LogError("PadRow: skin {} could not be loaded", wideToUtf8(skin));
    reloading_ = false;
    loadedBefore_ = true;
  }
  // The refresh comes before the placement, so the layout below works with the new texts.
  if (stale_) {
    stale_ = false;
    refreshShown();
  }
  layoutPending_ = false;
  Element::SetPos(rc);
}

template <class Element>
void PadRow<Element>::SetPos(ui::UiRect rc) {
  if (ui::nearListView(this, rc)) {
    layOut(rc);
    return;
  }
  // Out of view nothing of the row shows: its place is kept without a
  // repaint request (one per row per layout pass with a large account).
  // Far from the view, what it took to be shown goes too.
  if (!deferredSkin_ && ui::farFromListView(this, rc)) releaseInside();
  // The far edges are raised to the near ones: left 10 and right 4 are stored as 10 and 10, so no
  // width or height is negative.
  this->rc_item_ = ui::UiRect(rc.left, rc.top, std::max(rc.left, rc.right), std::max(rc.top, rc.bottom));
  layoutPending_ = true;
}

template <class Element>
void PadRow<Element>::AlphaPaint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) {
  // A waiting row that turns out to be on the painted area is laid out at its stored place first,
  // or it would paint without its texts.
  if ((stale_ || layoutPending_ || deferredSkin_) && this->IsVisible() && this->GetPos().Intersect(rcPaint))
    layOut(this->GetPos());
  Element::AlphaPaint(ctx, rcPaint);
}

template <class Element>
ui::Control* PadRow<Element>::find(const wchar_t* name) {
  return this->FindSubControl(std::wstring(name));
}

template <class Element>
void PadRow<Element>::keepPad(const std::shared_ptr<PadInfo>& record) {
  pad = record;
  // Only the id, read under the lock: a copy of the whole record for it made
  // each of a large account's rows cost a copy of every field.
  int32_t id = PadInfo{}.equipmentId;
  {
    auto lock = UserManager::getInstance().lock();
    if (pad) id = pad->equipmentId;
  }
  this->SetDataID(std::to_wstring(id));
  // A name the skin lacks, or a control of another type than the cast asks for, leaves a null
  // pointer, which the users of these fields test for.
  chkSelected = dynamic_cast<ui::CheckBox*>(find(L"chk_selected"));
  labelPadId = find(L"label_pad_id");
  imageType_ = dynamic_cast<ui::HttpImage*>(find(L"image_type"));
  labelName_ = find(L"label_name");
  imgAuthorizeType_ = find(L"img_authorize_type");
  labelViewOnly_ = find(L"label_view_only");  // only the group tree's skin has it
  ctrlStatus_ = find(L"ctrl_status");
  labelOnline_ = find(L"label_online");
  labelArea_ = find(L"label_area");
  btnRenew_ = find(L"btn_renew");
}

// Returns a copy, so callers can read the fields after the lock is gone; without a phone it is a
// default record.
template <class Element>
PadInfo PadRow<Element>::snapshot() const {
  auto lock = UserManager::getInstance().lock();
  return pad ? *pad : PadInfo{};
}

template <class Element>
void PadRow<Element>::showPad(bool firstFill) {
  if (!pad) return;
  PadInfo info;
  bool authorised = false;
  bool viewOnly = false;
  std::string shortId;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    // The copy, both authorisation answers and the short id come from one hold of the lock, so
    // they describe the same moment.
    info = *pad;
    authorised = isAuthorizedToUser(info, users.getUserInfo().userId);
    viewOnly = isAuthorizedToUser(info, users.getUserInfo().userId, true);
    shortId = itemShortId(users.getServiceConfig(), info);
  }
  if (imageType_) imageType_->SetUrl(utf8ToWide(info.androidVersionAvatar));
  if (labelName_) labelName_->SetUTF8Text(info.padName);
  if (imgAuthorizeType_) imgAuthorizeType_->SetVisible(info.authorizedExpirationTimeTamp > 0);
  if (labelViewOnly_) labelViewOnly_->SetVisible(viewOnly);
  // An inside loaded again shows what the row showed before.
  std::optional<pad_row::Status> status =
      pad_row::statusOf(info, authorised, phoneListNow(), firstFill && !reloading_);
  if (status) {
    // A phone that was green and has run out since gets the expired text but keeps the green
    // image; one already expired at the first fill keeps its red one.
    if (status->image.empty() && shownStatus_) status->image = shownStatus_->image;
    shownStatus_ = status;
  } else if (reloading_) {
    // Newly loaded controls hold the skin's defaults, so the last status is set again; on a plain
    // refresh they still show it.
    status = shownStatus_;
  }
  if (status) {
    if (ctrlStatus_ && !status->image.empty()) ctrlStatus_->SetBkImage(status->image);
    if (labelOnline_) {
      labelOnline_->SetText(status->text);
      labelOnline_->SetAttribute(L"normaltextcolor", status->color);
    }
  }
  if (labelPadId) labelPadId->SetUTF8Text(shortId);
}

template <class Element>
void PadRow<Element>::showAreaAndRenew() {
  const PadInfo info = snapshot();
  if (labelArea_) labelArea_->SetUTF8Text(info.dcName);
  if (btnRenew_) btnRenew_->SetVisible(pad_row::renewVisible(info, phoneListNow()));
}

template <class Element>
void PadRow<Element>::attachRenew() {
  if (btnRenew_)
    btnRenew_->AttachClick(this->ToWeakCallback([this](ui::EventArgs* args) { return onRenew(args); }));
}

template <class Element>
void PadRow<Element>::setSelectedFlag(bool selected) {
  if (!pad) return;
  auto lock = UserManager::getInstance().lock();
  // This writes the shared record; a change to a snapshot would be lost with the copy.
  pad->selected = selected;
}

template <class Element>
bool PadRow<Element>::onRenew(ui::EventArgs*) {
  if (!pad) return true;
  const PadInfo info = snapshot();
  EventBus<int, int, int>::getInstance().postEvent(EVENT_RENEW_MACHINE, info.equipmentId, info.configId, info.goodId);
  return true;
}

template <class Element>
bool PadRow<Element>::onContextMenu(ui::EventArgs*) {
  if (!pad) return true;
  int syncState = 0;
  {
    // The block lets go of the lock before snapshot takes it again and before a toast is shown.
    auto lock = UserManager::getInstance().lock();
    syncState = UserManager::getInstance().getViewState().syncState;
  }
  const std::wstring refusal = pad_row::menuRefusal(snapshot(), syncState);
  if (!refusal.empty()) {
    nim_comp::Toast::ShowToast(refusal, pad_row::kToastMs, getHostWindow());
    return true;
  }
  reqOperateInfo();
  return true;
}

template <class Element>
void PadRow<Element>::reqOperateInfo() {
  if (pad) getOperateInfo(snapshot().equipmentId);
}

// The member bodies are in this source file while the header declares these two instantiations
// extern, so without these lines their users would not link.
template class PadRow<ui::TreeNode>;
template class PadRow<ui::ListContainerElement>;
