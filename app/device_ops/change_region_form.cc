/*
 * Lets the user pick a target node for one device and starts the move there. Two independent
 * queries fetch the device's current offer and zone, and the zones with their nodes; each reply is
 * parsed in the network callback and then applied on the UI thread. The choice is held as two
 * indexes into zones_, so list rows and zones_ must keep the same order. Each change of choice
 * ends in showZoneName, which enables the confirm button only when the indexes name a real node.
 * An accepted request closes the form and asks for a new device list.
 */
#include "app/device_ops/change_region_form.h"

#include <functional>
#include <utility>

#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

namespace {

// A reply that is no object, or has no object under "data", gives the shared null value, so
// callers need a single isObject test. The result otherwise points into the reply and must not
// outlive it.
const Json::Value& DataOf(const Json::Value& reply) {
  static const Json::Value kNull;
  return reply.isObject() && reply["data"].isObject() ? reply["data"] : kNull;
}

// The stock level's text and picture; null for a level outside 1..4.
struct Stock {
  const wchar_t* text;
  const wchar_t* image;
};
const Stock* StockOf(int inventory) {
  static const Stock kStocks[] = {
      {L"库存充足", L"main/stock_1.png"},
      {L"库存正常", L"main/stock_2.png"},
      {L"库存紧张", L"main/stock_3.png"},
      {L"库存不足", L"main/stock_4.png"},
  };
  // Level 1 reads index 0 and level 4 reads index 3; 0 or 5 gives null.
  return inventory >= 1 && inventory <= 4 ? &kStocks[inventory - 1] : nullptr;
}

// The caller gets a row that is not in a list yet and has to add it. On failure the row is deleted
// here and null tells the caller to stop filling.
ui::ListContainerElement* MakeRow(const wchar_t* skin, ui::Window* window) {
  auto* row = new ui::ListContainerElement();
  if (!ui::GlobalManager::FillBoxWithCache(row, skin)) {
    LogError("ChangeRegionForm: a row skin cannot be read");
    delete row;
    return nullptr;
  }
  row->SetClass(L"listitem", window->GetResources());
  return row;
}

// Posts work to the UI thread that runs only while the form lives.
void PostToForm(const std::weak_ptr<nbase::WeakFlag>& flag, std::function<void()> work) {
  nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(flag, std::move(work)));
}

}  // namespace

// Both values are copied under the user-state lock, so that later requests and zone tests can use
// them without taking it.
ChangeRegionForm::ChangeRegionForm(std::shared_ptr<PadInfo> pad) : pad_(std::move(pad)) {
  if (pad_) {
    auto lock = UserManager::getInstance().lock();
    equipment_id_ = pad_->equipmentId;
    supplier_type_ = pad_->supplierType;
  }
}

ChangeRegionForm::~ChangeRegionForm() = default;

// showCurrentInfo finds the offer picture by casting to HttpImage, which works only if the skin's
// element is created as that class here.
ui::Control* ChangeRegionForm::CreateControl(const std::wstring& pstrClass) {
  if (pstrClass == L"HttpImage") return new ui::HttpImage();
  return nullptr;
}

void ChangeRegionForm::InitWindow() {
  listbox_province_ = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_province")));
  listbox_zone_ = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_zone")));
  chk_save_data_ = dynamic_cast<ui::CheckBox*>(FindControl(std::wstring(L"chk_save_data")));
  btn_ok_ = FindControl(std::wstring(L"btn_ok"));
  if (btn_ok_) {
    // Enabled once a node can be chosen.
    btn_ok_->SetEnabled(false);
    btn_ok_->AttachClick([this](ui::EventArgs*) {
      reqAddZoneChangeTask();
      return true;
    });
  }
  // The box stays hidden until the device's own zone is known and chosen; reqAddZoneChangeTask
  // counts its tick only while it is visible.
  if (chk_save_data_) chk_save_data_->SetVisible(false);
  if (listbox_province_) {
    listbox_province_->AttachSelect([this](ui::EventArgs* args) {
      // The event carries the row's index, which is also the index in zones_ because the rows are
      // added in that order.
      chosen_zone_ = static_cast<int>(args->wParam);
      fillZoneList();
      return true;
    });
  }
  if (listbox_zone_) {
    listbox_zone_->AttachSelect([this](ui::EventArgs* args) {
      chosen_node_ = static_cast<int>(args->wParam);
      showZoneName();
      return true;
    });
  }
  // The skin draws its own title bar, so its close button is ours.
  if (ui::Control* close = FindControl(std::wstring(L"closebtn"))) {
    close->AttachClick([this](ui::EventArgs*) {
      Close(1);
      return true;
    });
  }
  // Sent last, when controls and handlers are in place. The replies may come in either order:
  // whichever is second completes the display.
  reqZoneChangeEquipment();
  reqZoneChangeZoneList();
}

// The two queries differ in their path, their parser and what applies the
// parsed reply on the UI thread.
template <typename Parsed>
void ChangeRegionForm::query(const char* path, Parsed (*parse)(const Json::Value&),
                             void (ChangeRegionForm::*apply)(Parsed)) {
  const std::wstring url = AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(path) + L"?equipmentId=" +
                           std::to_wstring(equipment_id_);
  // The flag is taken while the form is alive and copied into both callbacks, as a reply may
  // arrive after the form has closed. The callbacks use the form only through PostToForm.
  auto flag = GetWeakFlag();
  const std::string name = path;
  HttpManager::GetInstance()->http_get_token(
      url,
      [this, flag, parse, apply](const Json::Value& reply) {
        // Parsing happens here because the reply is only lent to the callback. The parser gets
        // nothing but the reply, so it can run without touching the form, and the posted task
        // carries its own parsed copy.
        Parsed parsed = parse(reply);
        PostToForm(flag, [this, apply, parsed = std::move(parsed)]() mutable { (this->*apply)(std::move(parsed)); });
      },
      [this, flag, name](int code, const std::wstring& message) {
        LogInfo("ChangeRegionForm: {} refused code={}", name, code);
        PostToForm(flag, [this, message] { showError(message); });
      },
      true);
}

void ChangeRegionForm::reqZoneChangeEquipment() {
  query(kEquipmentPath, &ChangeRegionForm::parseEquipment, &ChangeRegionForm::onEquipmentReply);
}

void ChangeRegionForm::reqZoneChangeZoneList() {
  query(kZoneListPath, &ChangeRegionForm::parseZoneList, &ChangeRegionForm::onZoneListReply);
}

// A reply without usable data gives empty texts. The empty zoneId then makes isOwnZoneOfKeeper
// false for every zone.
ChangeRegionForm::Equipment ChangeRegionForm::parseEquipment(const Json::Value& reply) {
  const Json::Value& data = DataOf(reply);
  Equipment equipment;
  if (!data.isObject()) return equipment;
  equipment.offerName = jsonText(data, "goodMonthName");
  equipment.offerIcon = jsonText(data, "configIconUrl");
  equipment.zoneId = jsonText(data, "zoneId");
  return equipment;
}

// Entries that are not objects are skipped. A zone without nodes is kept: it can be chosen, but
// leaves the confirm button disabled.
std::vector<ZoneInfo> ChangeRegionForm::parseZoneList(const Json::Value& reply) {
  std::vector<ZoneInfo> zones;
  const Json::Value& data = DataOf(reply);
  if (!data.isObject() || !data["zoneList"].isArray()) return zones;
  for (const Json::Value& entry : data["zoneList"]) {
    if (!entry.isObject()) continue;
    ZoneInfo zone;
    zone.zoneId = jsonText(entry, "zoneId");
    zone.zoneName = jsonText(entry, "zoneName");
    if (entry["nodes"].isArray()) {
      for (const Json::Value& n : entry["nodes"]) {
        if (!n.isObject()) continue;
        // The order must match ZoneNode's fields: dc goes back to the service as targetDc, dcName
        // is shown, and inventory selects the stock text and picture.
        zone.nodes.push_back({jsonText(n, "dc"), jsonText(n, "dcName"), jsonInt(n, "inventory")});
      }
    }
    zones.push_back(std::move(zone));
  }
  return zones;
}

void ChangeRegionForm::onEquipmentReply(Equipment equipment) {
  offer_name_ = std::move(equipment.offerName);
  offer_icon_ = std::move(equipment.offerIcon);
  current_zone_id_ = std::move(equipment.zoneId);
  showCurrentInfo();
  // The zones may have been shown already, without knowing the own zone.
  applyOwnZone();
}

// zones_ is replaced before the lists are filled, since the rows and both indexes refer to it.
void ChangeRegionForm::onZoneListReply(std::vector<ZoneInfo> zones) {
  zones_ = std::move(zones);
  fillProvinceList();
}

void ChangeRegionForm::showCurrentInfo() {
  // Only a web address from the service is shown: any other text would name
  // a local file. The skin's picture stays otherwise.
  if (auto* icon = dynamic_cast<ui::HttpImage*>(FindControl(std::wstring(L"image_current_icon")))) {
    const std::wstring url = utf8ToWide(offer_icon_);
    if (classifyImageText(url) == ImageTextKind::kWebAddress) icon->SetUrl(url);
    else if (!url.empty()) LogWarn("ChangeRegionForm: offer icon of {} characters is no web address", url.size());
  }
  if (ui::Control* name = FindControl(std::wstring(L"label_current_name"))) name->SetText(utf8ToWide(offer_name_));
  std::string shortId;
  std::string dcName;
  if (pad_) {
    UserManager& users = UserManager::getInstance();
    // The record is shared user state, so its texts are copied under the lock and put into the
    // labels after it is released.
    auto lock = users.lock();
    shortId = itemShortId(users.getServiceConfig(), *pad_);
    dcName = pad_->dcName;
  }
  if (ui::Control* id = FindControl(std::wstring(L"label_current_id"))) id->SetText(L"ID：" + utf8ToWide(shortId));
  if (ui::Control* zone = FindControl(std::wstring(L"label_current_zone"))) zone->SetText(utf8ToWide(dcName));
}

// The empty test matters until the equipment reply has arrived: a zone whose own id is missing
// would otherwise equal the unknown current zone.
bool ChangeRegionForm::isOwnZoneOfKeeper(const ZoneInfo& zone) const {
  return supplier_type_ == "2" && !current_zone_id_.empty() && zone.zoneId == current_zone_id_;
}

void ChangeRegionForm::fillProvinceList() {
  if (!listbox_province_) return;
  listbox_province_->RemoveAll();
  for (const ZoneInfo& zone : zones_) {
    ui::ListContainerElement* row = MakeRow(kProvinceRowSkin, this);
    // Stops instead of skipping: a left-out row would shift the later ones, and a row's index
    // would no longer name its zone.
    if (!row) break;
    listbox_province_->Add(row);
    if (ui::Control* name = row->FindSubControl(std::wstring(L"label_name"))) name->SetText(utf8ToWide(zone.zoneName));
    if (ui::Control* stock = row->FindSubControl(std::wstring(L"label_stock"))) stock->SetVisible(!isOwnZoneOfKeeper(zone));
  }
  // The index is set and the node list filled directly, so the state is right even with no zones;
  // fillZoneList then only disables the confirm button.
  chosen_zone_ = 0;
  listbox_province_->SelectItem(0, false, false);
  fillZoneList();
}

void ChangeRegionForm::fillZoneList() {
  if (chosen_zone_ < 0 || static_cast<size_t>(chosen_zone_) >= zones_.size()) {
    if (btn_ok_) btn_ok_->SetEnabled(false);
    return;
  }
  const ZoneInfo& zone = zones_[static_cast<size_t>(chosen_zone_)];
  if (chk_save_data_) chk_save_data_->SetVisible(isOwnZoneOfKeeper(zone));
  if (listbox_zone_) {
    listbox_zone_->RemoveAll();
    for (const ZoneNode& node : zone.nodes) {
      ui::ListContainerElement* row = MakeRow(kZoneRowSkin, this);
      if (!row) break;
      listbox_zone_->Add(row);
      if (ui::Control* name = row->FindSubControl(std::wstring(L"label_name"))) name->SetText(utf8ToWide(node.dcName));
      // A level outside the known range leaves the text and picture of the row's skin in place.
      if (const Stock* stock = StockOf(node.inventory)) {
        if (ui::Control* label = row->FindSubControl(std::wstring(L"label_stock"))) label->SetText(stock->text);
        if (ui::Control* image = row->FindSubControl(std::wstring(L"image_status"))) image->SetBkImage(stock->image);
      }
    }
  }
  // The old index belonged to the previous zone's nodes, so the choice starts again at the first
  // one. For a zone without nodes, 0 is out of range and showZoneName clears the label.
  chosen_node_ = 0;
  if (listbox_zone_) listbox_zone_->SelectItem(0, false, false);
  showZoneName();
}

void ChangeRegionForm::showZoneName() {
  const ZoneNode* node = currentNode();
  if (ui::Control* label = FindControl(std::wstring(L"label_zone_name")))
    label->SetText(node ? utf8ToWide(node->dcName) : std::wstring());
  if (btn_ok_) btn_ok_->SetEnabled(node != nullptr);
}

// Both indexes are checked, since either may be stale or name an empty list: in a zone with two
// nodes, index 2 gives null. The pointer refers into zones_ and is valid only until that is
// replaced.
const ZoneNode* ChangeRegionForm::currentNode() const {
  if (chosen_zone_ < 0 || static_cast<size_t>(chosen_zone_) >= zones_.size()) return nullptr;
  const ZoneInfo& zone = zones_[static_cast<size_t>(chosen_zone_)];
  if (chosen_node_ < 0 || static_cast<size_t>(chosen_node_) >= zone.nodes.size()) return nullptr;
  return &zone.nodes[static_cast<size_t>(chosen_node_)];
}

// Changes only visibility and does not refill the lists, so a zone or node the user has already
// chosen stays chosen.
void ChangeRegionForm::applyOwnZone() {
  if (listbox_province_) {
    // Bounded by both counts: there may be fewer rows than zones if a row could not be built, and
    // there are none before the zone list arrives.
    for (size_t i = 0; i < zones_.size() && i < static_cast<size_t>(listbox_province_->GetCount()); ++i) {
      auto* row = dynamic_cast<ui::Box*>(listbox_province_->GetItemAt(i));
      ui::Control* stock = row ? row->FindSubControl(std::wstring(L"label_stock")) : nullptr;
      if (stock) stock->SetVisible(!isOwnZoneOfKeeper(zones_[i]));
    }
  }
  if (chk_save_data_ && chosen_zone_ >= 0 && static_cast<size_t>(chosen_zone_) < zones_.size())
    chk_save_data_->SetVisible(isOwnZoneOfKeeper(zones_[static_cast<size_t>(chosen_zone_)]));
}

void ChangeRegionForm::reqAddZoneChangeTask() {
  const ZoneNode* node = currentNode();
  if (!node) return;
  Json::Value body(Json::objectValue);
  body["equipmentId"] = equipment_id_;
  // A tick made for the own zone stays in the box when another zone hides it; the visibility test
  // keeps it from being sent for that zone.
  body["holdDataFlag"] = chk_save_data_ && chk_save_data_->IsVisible() && chk_save_data_->IsSelected();
  body["targetDc"] = node->dc;
  auto flag = GetWeakFlag();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kStartPath), compactJson(body),
      [this, flag](const Json::Value&) {
        PostToForm(flag, [this] {
          // The event goes out after Close and uses no member of the form, so the order holds even
          // if closing ends the form.
          Close(1);
          EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
        });
      },
      [this, flag](int code, const std::wstring& message) {
        LogInfo("ChangeRegionForm: region change refused code={}", code);
        PostToForm(flag, [this, message] {
          ShowLoadingTips(false);
          showError(message);
        });
      },
      false);
}

// Shared by both queries and the start request. Their callbacks reach it through PostToForm, so
// the window handle is used on the UI thread while the form lives.
void ChangeRegionForm::showError(const std::wstring& message) {
  nim_comp::ShowMsgBox(GetHWND(), nullptr, message, false, L"系统提示", false, L"STRING_OK", true, L"", false, false);
}
