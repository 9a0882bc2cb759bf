// What the two rows that show one phone in the device list share: the
// group-tree phone row (PadListItem, a tree node) and the flat-list row
// (PadListItemNew, a list element). Both show the phone the same way (type
// image, name, authorisation mark, view-only label where the skin has one,
// status dot and text, short id, data centre, renew button), refuse their
// menu for the same reasons in the same order, and fetch the phone's allowed
// operations before the card menu opens.
//
// Threads: everything on the UI thread but the operate-info callbacks of
// MenuBase, which run on the HTTP worker and post to the UI thread bound
// weakly to the row. The phone record is the user state's; the row reads
// and writes it under the user-state lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/user_manager.h"
#include "app/phone_list/menu_base.h"
#include "app/phone_list/pad_list_host.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace ui {
class HttpImage;
}

namespace pad_row {

// Less than this much rental time left (ms, 72 hours) turns the dot red and
// shows the renew button.
inline constexpr int64_t kRenewWindowMs = 259200000;
inline constexpr int kToastMs = 2000;

inline constexpr wchar_t kGrayDot[] = L"pad2/gray.png";
inline constexpr wchar_t kRedDot[] = L"pad2/red.png";
inline constexpr wchar_t kGreenDot[] = L"pad2/green.png";
inline constexpr wchar_t kBlueDot[] = L"pad2/blue.png";

// What the status dot and its text show. An empty image leaves the dot as
// it was.
struct Status {
  std::wstring image;
  std::wstring text;
  std::wstring color;  // a colour name of the skins
};

// The status of a phone at now (ms); none when the phone has neither an
// expiry nor a boot time (the row keeps what it showed). An expired phone's
// dot turns red only when the row is first filled (firstFill).
std::optional<Status> statusOf(const PadInfo& pad, bool authorised, int64_t now, bool firstFill);
// Whether the renew button shows: the phone's own expiry (never the
// authorisation's) is less than 72 hours away.
bool renewVisible(const PadInfo& pad, int64_t now);
// Why the phone's menu is refused (in the order the user meets them), or
// empty when it may open.
std::wstring menuRefusal(const PadInfo& pad, int syncState);
// A data id read whole as a base-10 number; false for anything else.
bool parseDataId(const std::wstring& text, int32_t* id);

}  // namespace pad_row

// Element is the kit row the phone row is made of (ui::TreeNode or
// ui::ListContainerElement).
template <class Element>
class PadRow : public Element, public MenuBase {
 public:
  PadRow() = default;
  ~PadRow() override;

  // ---- MenuBase ----
  std::shared_ptr<PadInfo> padInfo() override { return pad; }
  HWND getHostWindow() override;
  void reqOperateInfo() override;

  // Renew: the main window answers EVENT_RENEW_MACHINE.
  bool onRenew(ui::EventArgs* args);
  // A right click: refused with a toast, or the operate-info request.
  bool onContextMenu(ui::EventArgs* args);

  // A row placed far from its list's view keeps its place but lays out its
  // inside (and does a deferred update, see updateWhenShown) only once it
  // comes near the view or is painted.
  void SetPos(ui::UiRect rc) override;
  void AlphaPaint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) override;
  // Whether the skin's controls are there (see deferInside).
  bool hasInside() const { return !deferredSkin_; }
  // Gives back the inside of a row made with deferInside (its controls,
  // texts and pictures), keeping the phone, the height and the place: the
  // row loads it again once it comes near, showing what it showed (the
  // record's tick and texts, the status dot it had). Rows placed far from
  // their list's view do it themselves. False for a row without an inside
  // or one whose skin was not loaded through deferInside.
  bool releaseInside();

  // The phone's record (the user state's own).
  std::shared_ptr<PadInfo> pad;
  ui::CheckBox* chkSelected = nullptr;
  ui::Control* labelPadId = nullptr;

 protected:
  // The window holding the row when it is a PadListHost, else null.
  PadListHost* listHost() const;
  // Keeps the phone, names the row by its equipment id and finds the
  // controls both skins name.
  void keepPad(const std::shared_ptr<PadInfo>& record);
  // The record as it is now, read under the user-state lock.
  PadInfo snapshot() const;
  // The phone's display and short id; firstFill as statusOf.
  void showPad(bool firstFill);
  // Data centre and renew button: set when the row is filled.
  void showAreaAndRenew();
  // The renew button's click; once per row.
  void attachRenew();
  // The phone's tick flag, written under the user-state lock.
  void setSelectedFlag(bool selected);
  // refreshShown now, unless the row was placed far from its list's view:
  // then once it comes near or is painted, so that a refresh of a large
  // account touches only the rows a user can see.
  void updateWhenShown();
  // What updateWhenShown runs: the row's display again from the record.
  virtual void refreshShown() {}
  // Makes this new row one of the skin's height that keeps the phone and
  // loads the skin (then initDeferred) only once placed near its list's
  // view or painted. Until then updates are skipped: the first fill shows
  // the record as it is then.
  void deferInside(const std::shared_ptr<PadInfo>& record, const wchar_t* skin);
  // What a deferred row does once its skin is loaded.
  virtual void initDeferred() {}
  // Whether the handlers on the row itself (not on its skin's controls)
  // are attached: set by the first initItem, kept when the inside goes.
  bool rowHandlersAttached = false;

 private:
  ui::Control* find(const wchar_t* name);
  // The deferred refresh if due, then the row placed at rc and laid out.
  void layOut(ui::UiRect rc);

  const wchar_t* deferredSkin_ = nullptr;  // the skin a deferred row loads
  const wchar_t* skinToReload_ = nullptr;  // the skin deferInside named
  bool loadedBefore_ = false;  // the deferred inside was loaded once
  bool reloading_ = false;     // ... and is being loaded again
  // The status last shown (the dot of an expired phone keeps the image of
  // the first fill; a phone with no status keeps what it showed).
  std::optional<pad_row::Status> shownStatus_;
  bool stale_ = false;          // refreshShown not run yet
  bool layoutPending_ = false;  // placed far from the view, inside not laid out

  ui::HttpImage* imageType_ = nullptr;
  ui::Control* labelName_ = nullptr;
  ui::Control* imgAuthorizeType_ = nullptr;
  ui::Control* labelViewOnly_ = nullptr;
  ui::Control* ctrlStatus_ = nullptr;
  ui::Control* labelOnline_ = nullptr;
  ui::Control* labelArea_ = nullptr;
  ui::Control* btnRenew_ = nullptr;
};

extern template class PadRow<ui::TreeNode>;
extern template class PadRow<ui::ListContainerElement>;
