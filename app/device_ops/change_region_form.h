// The region change of one phone: the phone's current offer (icon, name,
// short id, node), the zones the service offers for it with their nodes and
// stock levels, the choice to keep the phone's data where the service
// allows it (a supplier-"2" phone staying in its own zone), and the request
// that starts the move. An accepted request closes the form and asks the
// main window to reload the phone list.
//
// Threads: the two queries (equipment and zone list) go to the HTTP thread
// kept for requests of their own, the start request to the general ones.
// Their callbacks only parse the reply into local records and post them to
// the UI thread, bound weakly to the form: the form's members are read and
// written on the UI thread only, and a reply that arrives after the form
// has closed is dropped. The two replies may arrive in either order.
//
// Lifetime: the phone menu creates the form with the phone's record
// (shared with the user state), makes its native window and shows it
// fake-modal; the form frees itself when its native window is destroyed.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "platform/kit/ui/window.h"

namespace ui {
class CheckBox;
class Control;
class ListBox;
}  // namespace ui

struct ZoneNode {
  std::string dc;      // the node's identifier, sent as the target
  std::string dcName;  // shown
  int inventory = 0;   // stock level, 1 (plenty) to 4 (short)
};

struct ZoneInfo {
  std::string zoneId;
  std::string zoneName;
  std::vector<ZoneNode> nodes;
};

class ChangeRegionForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"ChangeRegionForm";
  static constexpr const char* kEquipmentPath = "/vantorix/api/userEquipment/getZoneChangeEquipment";
  static constexpr const char* kZoneListPath = "/vantorix/api/userEquipment/getZoneChangeZoneList";
  static constexpr const char* kStartPath = "/vantorix/api/userEquipment/addZoneChangeTask";
  static constexpr const wchar_t* kProvinceRowSkin = L"vexa/province_list_item.xml";
  static constexpr const wchar_t* kZoneRowSkin = L"vexa/zone_list_item.xml";

  // What the form keeps of the equipment reply.
  struct Equipment {
    std::string offerName;  // "goodMonthName"
    std::string offerIcon;  // "configIconUrl"
    std::string zoneId;     // the phone's current zone
  };

  explicit ChangeRegionForm(std::shared_ptr<PadInfo> pad);
  ~ChangeRegionForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"change_region_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;
  // The offer icon is a picture from the web.
  ui::Control* CreateControl(const std::wstring& pstrClass) override;

  // The two queries; each reply is handled on its own (UI thread).
  void reqZoneChangeEquipment();
  void reqZoneChangeZoneList();
  // The replies as parsed on the worker. Keys of another kind read as empty
  // or 0; a zone list without "zoneList" is empty.
  static Equipment parseEquipment(const Json::Value& reply);
  static std::vector<ZoneInfo> parseZoneList(const Json::Value& reply);
  // Applied on the UI thread.
  void onEquipmentReply(Equipment equipment);
  void onZoneListReply(std::vector<ZoneInfo> zones);
  void showCurrentInfo();
  void fillProvinceList();
  void fillZoneList();
  void showZoneName();
  // Sends the start request for the chosen node; nothing while no node is
  // chosen.
  void reqAddZoneChangeTask();

  const std::vector<ZoneInfo>& zones() const { return zones_; }
  int chosenZone() const { return chosen_zone_; }
  int chosenNode() const { return chosen_node_; }

 private:
  // The chosen node, or null when the chosen zone has none.
  const ZoneNode* currentNode() const;
  // Whether the phone may keep its data in the zone: a supplier-"2" phone
  // staying in its own zone.
  bool isOwnZoneOfKeeper(const ZoneInfo& zone) const;
  // Shows the stock labels of the zone rows and the keep-data box as the
  // current zone id says (it may arrive after the lists).
  void applyOwnZone();
  void showError(const std::wstring& message);
  // One query of the phone on the queries' own thread: the reply is parsed
  // there and applied on the UI thread while the form lives; a refusal is
  // shown.
  template <typename Parsed>
  void query(const char* path, Parsed (*parse)(const Json::Value&), void (ChangeRegionForm::*apply)(Parsed));

  std::shared_ptr<PadInfo> pad_;
  int32_t equipment_id_ = 0;
  std::string supplier_type_;
  ui::ListBox* listbox_province_ = nullptr;
  ui::ListBox* listbox_zone_ = nullptr;
  ui::CheckBox* chk_save_data_ = nullptr;
  ui::Control* btn_ok_ = nullptr;
  std::vector<ZoneInfo> zones_;
  int chosen_zone_ = 0;
  int chosen_node_ = 0;
  std::string offer_name_;
  std::string offer_icon_;
  std::string current_zone_id_;
};
