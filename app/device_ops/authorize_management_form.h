// The window in which the signed-in user manages the phones he has
// authorised to other accounts: one row a phone (name, the last nine
// characters of its pad code, the account holding it, its time left),
// cancelling one authorisation or the ticked ones, renewing one or the
// ticked ones (RenewalForm, BatchRenewalForm), and a search over the pad
// codes' tails.
//
// Its list comes from its own request and lives only here: the user state's
// phone map is neither read nor changed. The list is fetched while the
// window is created, after each successful cancellation, and when
// EVENT_REFRESH_AUTHORIZATION_MANAGEMENT arrives (a renewal succeeded);
// search and reset only choose which stored records the rows show.
//
// Threads: everything runs on the UI thread. The list and cancel requests
// are synchronous: the UI thread waits for each transfer and its callback.
// The refresh subscriber may be called on any thread inside the bus's
// delivery; it only posts the reload to the UI thread, bound weakly, so no
// transfer runs under the bus's lock.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "platform/kit/ui/window.h"

namespace ui {
class Box;
class CheckBox;
class Control;
class ListBox;
class ListContainerElement;
class RichEdit;
}  // namespace ui

class AuthorizeManagementForm : public ui::WindowImplBase {
 public:
  using PadList = std::vector<std::shared_ptr<PadInfo>>;

  static constexpr const wchar_t* kClassName = L"AuthorizeManagementForm";
  static constexpr const wchar_t* kRowSkin = L"vexa/authorize_management_list_item.xml";
  static constexpr const char* kListPath = "/vantorix/api/padmanage/padAuthorize/list";
  static constexpr const char* kStopPath = "/vantorix/api/userEquipment/stopEquipmentAuthorize";
  // Characters of the pad code a row shows and the search looks at.
  static constexpr int kPadCodeTail = 9;

  AuthorizeManagementForm();
  ~AuthorizeManagementForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"authorize_management_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;

  // The list request; a successful reply replaces padList (parseAuthorizeList).
  void reqAuthorizeList();
  // A reply without a "data" array leaves padList as it was.
  void parseAuthorizeList(const Json::Value& reply);
  // Clears chk_select_all, requests the list and rebuilds every row from it
  // (accounts masked).
  void loadList();
  // Clears chk_select_all and rebuilds the rows from the records (accounts
  // shown whole); no request.
  void showList(const PadList& list);
  // The records of the ticked rows, in row order.
  PadList getSelectedPads();
  // Ticks or clears every row's box without raising its events.
  void selectAll(bool select);
  // The cancel requests; true when the service accepted.
  bool reqStopAuthorize(int32_t equipmentId);
  bool reqBatchStopAuthorize(const PadList& pads);

  // Search and reset (btn_search, btn_reset) without their analytics.
  void search();
  void reset();
  // The pad-code tail a row shows: the last nine characters, or the whole
  // code when it is not longer.
  static std::wstring padCodeTail(const std::string& padCode);

  ui::ListBox* listBox = nullptr;
  PadList padList;    // the authorised phones of the last list reply
  // Row i shows shownList[i]. The list box may hold more rows than that:
  // rows beyond shownList are hidden, kept to be filled again.
  PadList shownList;

 private:
  void rebuildRows(bool maskAccount);
  ui::ListContainerElement* makeRow();
  void fillRow(ui::Box* row, const PadInfo& pad, bool maskAccount);
  // The record a row shows now (null for a row that is not in the list).
  std::shared_ptr<PadInfo> recordOf(ui::Control* row) const;
  // The program's error box over this window, posted to the UI thread.
  void postErrorBox(const std::wstring& message);
  void cancelOne(const std::shared_ptr<PadInfo>& pad);
  void cancelTicked();
  void renewOne(const std::shared_ptr<PadInfo>& pad);
  void renewTicked();
  bool sendStop(const std::vector<int32_t>& ids);

  std::vector<EventSubscription> subscriptions_;
  ui::CheckBox* chk_select_all_ = nullptr;
  ui::RichEdit* edit_search_ = nullptr;
};
