// What the dialog tests share: the user state holding a small set of phones
// in the main window's current list (some ticked, one ticked but not
// listed), the short-id lengths and the replacement flags, put back as they
// were afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/user_manager.h"

namespace device_ops_test {

struct PhoneSpec {
  int32_t id;
  const char* padCode;
  const char* padName;
  const char* supplierType;
  bool selected;
  bool listed;  // in the current list (in the order given)
};

// Puts phones into the user state and takes them out again.
class PhoneState {
 public:
  PhoneState() {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    saved_user_ = users.getUserInfo();
    saved_config_ = users.getServiceConfig();
    saved_visible_ = users.getVisiblePadList();
    saved_pads_ = users.getPadInfoMap();
    saved_previews_ = users.getRenamePreviewMap();
  }
  ~PhoneState() {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getUserInfo() = saved_user_;
    users.getServiceConfig() = saved_config_;
    users.getVisiblePadList() = saved_visible_;
    users.getPadInfoMap() = saved_pads_;
    users.getRenamePreviewMap() = saved_previews_;
  }

  void Set(const std::vector<PhoneSpec>& phones) {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getVisiblePadList().clear();
    users.getPadInfoMap().clear();
    for (const PhoneSpec& p : phones) {
      auto pad = makePadInfo();
      pad->equipmentId = p.id;
      pad->padCode = p.padCode;
      pad->padName = p.padName;
      pad->supplierType = p.supplierType;
      pad->selected = p.selected;
      users.getPadInfoMap()[p.id] = pad;
      if (p.listed) users.getVisiblePadList().push_back(p.id);
    }
  }
  void SetShortNumbers(int baidu, int halvex) {
    auto lock = UserManager::getInstance().lock();
    ServiceConfig& config = UserManager::getInstance().getServiceConfig();
    config.baiduShortNumber = baidu;
    config.volcanoShortNumber = 7;  // never used by these dialogs
    config.halvexShortNumber = halvex;
  }
  void SetWhitelist(bool baidu, bool halvex) {
    auto lock = UserManager::getInstance().lock();
    UserInfo& user = UserManager::getInstance().getUserInfo();
    user.baiduReplacementWhiteUser = baidu;
    user.replacementWhiteUser = halvex;
  }
  void Tick(int32_t id, bool selected) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadInfoMap().at(id)->selected = selected;
  }
  static std::unordered_map<int32_t, std::string> Previews() {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getRenamePreviewMap();
  }
  static void SetPreviews(const std::unordered_map<int32_t, std::string>& previews) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getRenamePreviewMap() = previews;
  }

 private:
  UserInfo saved_user_;
  ServiceConfig saved_config_;
  std::vector<int32_t> saved_visible_;
  std::unordered_map<int32_t, std::shared_ptr<PadInfo>> saved_pads_;
  std::unordered_map<int32_t, std::string> saved_previews_;
};

}  // namespace device_ops_test
