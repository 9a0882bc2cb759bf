// The card of one phone in the main window's card area: the live preview
// (or a status page when the phone cannot be shown), its name on a tick
// box, its type image, the remaining rental time, a view-only mark and a
// scheduled-reboot icon. A click on the screen opens the phone's window, a
// right click its menu (MenuBase).
//
// Making a card: PadCardItem::makeCard loads the skin of the phone's
// supplier type into a new card and calls initControls. The card area makes
// its cards with makeDeferred instead: an empty card that keeps its phone
// and its place in the list, and loads its skin (initControls, its size and
// updateControls from the record as it is then) only once the list places it
// near its view, paints it or realises it before its preview starts, so that
// a large account's cards out of view cost no skin, text or layout. The
// card area adds it to its list, sizes it (deferUpdate), hands it to the
// phone's controller (PadBase::setPadCardItem) and brings it up to date
// after each layout pass.
//
// Once placed far from its list's view (ui::farFromListView), a card made
// with makeDeferred gives its skin back (releaseSkin) and loads it again
// from the record when it comes near, so that scrolling through a large
// account leaves only the cards around the view with controls, texts and
// pictures. What the user set lives in the record (tick, name, status), so
// a card that comes back shows as it did.
//
// Threads: everything on the UI thread but getDisplayBox (any thread; null
// until the skin is loaded, then fixed) and the HTTP reply callbacks, which
// run on their worker, touch no control and post to the UI thread bound
// weakly to the card. The phone record is shared with the user state and read and
// written under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "app/core/user_manager.h"
#include "app/phone_list/menu_base.h"
#include "app/session/pad_card_base.h"
#include "app/ui/tile_box_list.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace ui {
class HttpImage;
}

class PadCardItem : public ui::Box, public MenuBase, public PadCardBase, public ui::DeferredMember {
 public:
  static constexpr const wchar_t* kSkinBD = L"vexa/pad_card_item_bd.xml";  // supplier type "1"
  static constexpr const wchar_t* kSkinVE = L"vexa/pad_card_item_ve.xml";  // supplier type "5"
  static constexpr const wchar_t* kPortraitImage = L"pad2/android10img.png";
  static constexpr const wchar_t* kLandscapeImage = L"pad2/android10img2.png";
  static constexpr const char* kPermissionsPath = "/vantorix/api/userEquipment/getEquipmentPermissionsStatus";
  static constexpr const char* kNextFirePath = "/vantorix/api/timedtask/vcPadTimedTask/nextFire";
  // Windows the kit's registry may hold before a click opens no new one.
  static constexpr int kMaxWindows = 32;
  static constexpr int kSyncToastMs = 1000;

  PadCardItem();
  ~PadCardItem() override;

  // A new card for the phone: the skin of its supplier type loaded (the
  // controls it names made through the kit's factory) and initControls
  // done. Null for a supplier type without a card skin or a skin that
  // cannot be loaded.
  static PadCardItem* makeCard(const std::shared_ptr<PadInfo>& pad);
  // A card for the phone whose skin waits until the card comes near its
  // list's view (see above). Null for a supplier type without a card skin.
  static PadCardItem* makeDeferred(const std::shared_ptr<PadInfo>& pad);
  // Whether the skin's controls are there.
  bool hasSkin() const { return skinned_; }
  // Gives back the skin of a card made with makeDeferred (its controls,
  // texts, pictures and preview box), keeping the phone, the size and the
  // place; the card loads it again as a deferred card does. The preview box
  // is taken from the phone's controller first. False, with the card
  // unchanged, for a card without a skin, one made with makeCard, or one
  // whose controller holds a session that may be drawing into the box.
  bool releaseSkin();

  // Keeps the phone, finds the controls, attaches the handlers and sets the
  // first display. Once, right after the skin is loaded.
  void initControls(const std::shared_ptr<PadInfo>& pad);
  // The card's fixed size (DPI-scaled) and the default picture of its
  // orientation (landscape when wider than high).
  void updateAndroidImage(int width, int height);
  // What the card area does at every refresh for a card it shows: the
  // card's size now (the list's layout needs it), and the rest of
  // updateAndroidImage and updateControls once the card is laid out near
  // the list's view or painted, so that a large account's cards out of
  // view cost no text shaping, image look-up or inner layout.
  void deferUpdate(int width, int height);
  // Whether a deferred update still waits for the card to come into view.
  bool updatePending() const { return stale_; }
  // Out of the list's view the card keeps its place but lays out its
  // inside only once it comes near the view or is painted.
  void SetPos(ui::UiRect rc) override;
  void AlphaPaint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) override;
  // The preview (true) or the default picture (false).
  void showPreview(bool show);
  // The status text of a cvmStatus for this phone.
  std::wstring statusText(int cvmStatus);

  // ---- DeferredMember ----
  void realise() override;

  // ---- PadCardBase ----
  ui::Control* getDisplayBox() override { return display_box_.load(); }
  // Everything the card shows, worked out again from the record and the
  // settings.
  void updateControls() override;
  void SetFadeVisible(bool visible) override { ui::Box::SetFadeVisible(visible); }

  // ---- MenuBase ----
  std::shared_ptr<PadInfo> padInfo() override { return pad_; }
  HWND getHostWindow() override;
  void reqOperateInfo() override;

  // Opens (or brings up) the phone's own window.
  void openPadWindow();

  // The handlers (public for the card area's and the tests' use).
  bool onOpen(ui::EventArgs* args);
  bool onContextMenu(ui::EventArgs* args);
  bool onSelectChecked(ui::EventArgs* args);
  bool onSelectUnchecked(ui::EventArgs* args);
  bool reqNextReboot(ui::EventArgs* args);
  bool onRebootIconLeave(ui::EventArgs* args);
  void reqPermissionsStatus();
  // Worker thread: the next-reboot reply.
  void onNextRebootReply(const Json::Value& reply);

  // The remaining time R of a phone at now (ms) and its text: "剩余" and the
  // duration when R is at least 1 ms, else "云机已过期".
  static int64_t remainingTime(const PadInfo& pad, bool authorised, int64_t now);
  static std::wstring remainingTimeText(int64_t remaining);

 private:
  // The record as it is now, read under the user-state lock.
  PadInfo snapshot() const;
  void applySizeClass(int scale, int direction);
  void applyViewOnly(bool viewOnly);
  void onSelect(bool checked);
  void setRebootTooltip(const std::wstring& text);
  void toast(const std::wstring& text, int ms);
  void messageBox(const std::wstring& text);

  // The deferred update and the inner layout, when either is due.
  void bringUpToDate();
  // Loads the skin into a deferred card and finds its controls; false when
  // there is none (or it cannot be loaded: logged once).
  bool loadSkin();
  // The deferred update if due, then the card placed at rc and its inside
  // laid out.
  void layOut(ui::UiRect rc);

  std::shared_ptr<PadInfo> pad_;
  const wchar_t* skin_ = nullptr;  // the skin a deferred card loads
  const wchar_t* skinToReload_ = nullptr;  // its skin again after releaseSkin
  // The remaining-time label once centred (by an expiry) stays centred.
  bool timeCentred_ = false;
  bool skinned_ = false;
  bool stale_ = false;          // deferUpdate's update not done yet
  bool layoutPending_ = false;  // placed, inside not laid out
  int staleWidth_ = 0, staleHeight_ = 0;
  ui::TabBox* tabbox_ = nullptr;
  std::atomic<ui::Control*> display_box_{nullptr};
  ui::Control* box_default_ = nullptr;
  ui::HttpImage* image_type_ = nullptr;
  ui::Control* label_status_ = nullptr;
  ui::Control* could_remaining_time_ = nullptr;
  ui::Control* label_view_only_ = nullptr;
  ui::Control* box_mask_ = nullptr;
  ui::Control* box_space_ = nullptr;
  ui::CheckBox* chk_select_ = nullptr;
  ui::Control* box_screen_ = nullptr;
  ui::Control* image_scheduled_reboot_ = nullptr;
};
