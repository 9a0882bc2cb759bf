// The main window's phone list and the account and configuration requests:
// the refresh gate and the list request, the reply applied to the user
// state, access keys and sessions for the listed phones, the expiry
// reminder, what triggers a refresh, and the user information, service
// configuration, status texts and popups.
//
// Threads: replies arrive on HTTP worker threads. They are parsed there into
// values outside any lock and applied under the user-state lock (the list
// also under listMutex, so two list replies apply one after the other).
// Controllers are called only outside the user-state lock. Whatever touches
// a control is posted to the UI thread, bound weakly to the window.
#include <chrono>

#include "app/account/user_info_filler.h"
#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/files/upload_manager.h"
#include "app/main_window/main_form.h"
#include "app/main_window/pad_list_reply.h"
#include "app/session/pad_control.h"
#include "app/ui/card_order.h"
#include "app/ui/msgbox.h"

namespace {

constexpr wchar_t kTipsTitle[] = L"系统提示";
constexpr wchar_t kTooFrequentToast[] = L"刷新的太频繁了";
constexpr wchar_t kBadReplyText[] = L"服务器返回数据格式错误";
constexpr int kToastMs = 2000;
constexpr char kPadListPath[] = "/vantorix/api/userEquipment/list?queryAuthorizedEquipments=true&supplierType=0";
constexpr char kSecurityTokenPath[] = "/vantorix/api/padManage/getSecurityToken";
constexpr char kBaiduTokenPath[] = "/vantorix/api/baidu/vcBaiduPadManage/getSecurityToken";
constexpr char kUserInfoPath[] = "/vantorix/api/user/getUserInfo?mobilePhone=";
constexpr char kCommonConfigPath[] = "/vantorix/api/configure/getCommonConfig";
constexpr char kSystemConfigPath[] = "/vantorix/api/configure/getSystemConfig?configKey=";
constexpr char kCvmStatusPath[] = "/vantorix/api/cvmStatusConfig/list";
constexpr char kPopupsPath[] = "/vantorix/api/vpopDialog/getUserVpopDialog?allPopups=1";
// The system-configuration keys start-up asks for, in this order.
constexpr const char* kStartupConfigKeys[] = {"video_quality",
                                              "video_scale",
                                              "volcano_group_control_start_total_limit",
                                              "baidu_group_control_start_limit",
                                              "group_control_device_max_number",
                                              "customer_service_group"};

std::wstring ApiUrl(const std::string& path) {
  return AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(path);
}

const Json::Value& Data(const Json::Value& reply) {
  const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
  return data ? *data : Json::Value::nullSingleton();
}

// Running instance, billing not stopped: the phones a session can be made for.
bool IsBillableRunning(const PadInfo& pad) {
  return pad.status != 2 && (pad.cvmStatus == 100 || pad.cvmStatus == 101);
}

std::string* SystemConfigField(SystemConfig& config, const std::string& key) {
  if (key == "video_quality") return &config.video_quality;
  if (key == "video_scale") return &config.video_scale;
  if (key == "volcengine_account_id") return &config.volcengine_account_id;
  if (key == "group_control_device_max_number") return &config.group_control_device_max_number;
  if (key == "baidu_group_control_start_limit") return &config.baidu_group_control_start_limit;
  if (key == "volcano_group_control_start_total_limit") return &config.volcano_group_control_start_total_limit;
  if (key == "customer_service_group") return &config.customer_service_group;
  return nullptr;
}

}  // namespace

int64_t MainForm::refreshNow() const {
  if (refreshClock) return refreshClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MainForm::postErrorBox(const std::wstring& message, bool hideLoadingTips) {
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message, hideLoadingTips] {
                                   if (hideLoadingTips) ShowLoadingTips(false);
                                   nim_comp::ShowMsgBox(GetHWND(), nullptr, message, false, kTipsTitle, false,
                                                        L"STRING_OK", true, L"", false);
                                 }));
}

void MainForm::postBuildPadCards() {
  // The keys and the sessions each ask for a rebuild at the end of a
  // refresh, often both before the UI thread gets to the first; with a
  // large account one rebuild costs a noticeable time on the UI thread.
  if (padCardsBuildPosted.exchange(true)) return;
  // Here, on the worker, after the keys and sessions were asked for in the
  // list's own order.
  sortListedPhones();
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] {
                                   padCardsBuildPosted.store(false);
                                   // One under way read the list where it
                                   // began: another follows it.
                                   if (cardsBuild || cardsShowPending || cardsRowsPending) cardsBuildAgain = true;
                                   else postPadCardsBuildStep(++cardsBuildRun);
                                 }));
}

void MainForm::postPadCardsBuildStep(uint64_t run) {
  // Each step is a task of its own: the window's events (input, paints, a
  // window manager's ping) are handled between them.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, run] {
                                   // A later run took over (or a rebuild run
                                   // at once for a new sort order).
                                   if (run != cardsBuildRun) return;
                                   if (buildPadCardsStep()) postPadCardsBuildStep(run);
                                 }));
}

int64_t MainForm::refreshSilentMs(int64_t now) {
  const uint64_t moves = refreshMoves->load();
  if (moves != refreshMovesSeen) {
    refreshMovesSeen = moves;
    refreshMovedAt = now;
  }
  return now - refreshMovedAt;
}

void MainForm::reqPadInfoAllList(bool ownThread) {
  const int64_t now = refreshNow();
  {
    std::lock_guard<std::mutex> state(refreshMutex);
    const int64_t silent = refreshSilentMs(now);
    const bool lost = silent >= kRefreshLostMs;
    if (refreshing.load() && !lost) {
      LogInfo("padlist refreshing");
      refreshing.store(false);
      nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] {
                                       ShowLoadingTips(false);
                                       nim_comp::Toast::ShowToast(kTooFrequentToast, kToastMs, GetHWND());
                                     }));
      return;
    }
    if (listUnderWay && !lost) {
      // The last list still arrives, or its phones' keys and sessions are
      // still asked for: a second list beside it would only slow both (a
      // large account's list is over 100 MB), so this one follows it.
      LogInfo("padlist under way; the refresh follows it");
      refreshing.store(true);
      listQueued = true;
      return;
    }
    if (refreshing.load() || listUnderWay) {
      // A request that never came back (dropped connection, expired
      // session, unreadable reply) must not stop refreshes for good.
      LogWarn("MainForm::reqPadInfoAllList the refresh under way moved nothing for {} ms, counts as lost; sending again",
              silent);
    }
    listUnderWay = true;
    listQueued = false;
    refreshMovesSeen = refreshMoves->load();
    refreshMovedAt = now;
  }
  sendPadInfoAllList(ownThread);
}

void MainForm::endListRefresh() {
  bool queued = false;
  {
    std::lock_guard<std::mutex> state(refreshMutex);
    listUnderWay = false;
    queued = listQueued;
    listQueued = false;
    if (queued) {
      listUnderWay = true;
      refreshMovesSeen = refreshMoves->load();
      refreshMovedAt = refreshNow();
    }
  }
  if (queued) {
    LogInfo("padlist the refresh that waited goes out");
    sendPadInfoAllList(false);
  }
}

std::function<void(int)> MainForm::refreshTransferFailed(const char* step) {
  return ToWeakCallback([this, step](int result) {
    LogWarn("MainForm::{} transfer failed ret={}", step, result);
    refreshing.store(false);
    nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { ShowLoadingTips(false); }));
    endListRefresh();
  });
}

void MainForm::sendPadInfoAllList(bool ownThread) {
  refreshing.store(true);
  // Read as it arrives into the list's value on the worker, with neither
  // the reply's text nor a JSON document of it held.
  auto reply = std::make_shared<PadListReply>();
  auto failed = [this](int code, const std::wstring& message) {
    LogWarn("MainForm::reqPadInfoAllList failed code={}", code);
    refreshing.store(false);
    postErrorBox(message, true);
    endListRefresh();
  };
  HttpManager::GetInstance()->http_get_token_read(
      ApiUrl(kPadListPath),
      [reply, moves = refreshMoves](const HttpManager::ReplyPieces& next, HttpManager::ReplyEnvelope* envelope) {
        bool tooMany = false;
        // Each piece that arrives shows the refresh alive.
        const HttpManager::ReplyPieces counted = [&next, &moves](std::string_view* piece) {
          const bool more = next(piece);
          if (more) moves->fetch_add(1);
          return more;
        };
        const bool read = readPadListReply(counted, reply.get(), envelope, PadListLimits(), &tooMany);
        if (tooMany) {
          const PadListLimits limits;
          LogWarn("MainForm::reqPadInfoAllList the list holds more than {} phones or {} groups", limits.phones,
                  limits.groups);
        }
        return read;
      },
      ToWeakCallback([this, reply, failed] {
        // A success that lists nothing, not even an empty array, is no
        // account's list: taken, it would drop every phone and session.
        if (!reply->listed) {
          LogWarn("MainForm::reqPadInfoAllList the reply holds no list");
          failed(-2, kBadReplyText);
          return;
        }
        // Planned outside every lock; applied in one short step.
        UserManager& users = UserManager::getInstance();
        int64_t userId = 0;
        {
          auto lock = users.lock();
          userId = users.getUserInfo().userId;
        }
        noteRefreshMoved();
        PadListPlan plan = planPadListReply(std::move(*reply), currentTimeStamp(), userId);
        noteRefreshMoved();
        // Without the placeholder that ends the list.
        const size_t listed = plan.allPads.empty() ? 0 : plan.allPads.size() - 1;
        PadListApplied applied;
        {
          std::lock_guard<std::mutex> list(listMutex);
          auto lock = users.lock();
          applied = applyPadListPlan(plan);
        }
        // One line a list and one a change, not one a phone: a large
        // account refreshes every 30 s.
        LogInfo("MainForm::reqPadInfoAllList - {} phones, {} new, {} with a scheduled reboot task", listed,
                applied.added, applied.withRebootTask);
        for (const auto& [id, task] : applied.rebootTaskChanges)
          LogDebug("MainForm::reqPadInfoAllList - equipmentId: {}, hasScheduledRebootTask: {}", id, task);
        for (const auto& controller : applied.clearCredentials) {
          if (auto* pad = dynamic_cast<PadControl*>(controller.get())) pad->clearCredentials();
        }
        noteRefreshMoved();
        const int count = applied.expiringCount;
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, count] {
                                         expiringCount = count;
                                         updateExpiryReminder();
                                       }));
        renewPadCredentials();
      }),
      ToWeakCallback(failed), ownThread,
      {.onActivity = [moves = refreshMoves] { moves->fetch_add(1); },
       .onFailed = refreshTransferFailed("reqPadInfoAllList")});
}

void MainForm::sortListedPhones() {
  // The natural-order sort of a large account's names costs the UI thread
  // a noticeable time at every refresh; done here, the rebuild only sees
  // that the list is in order.
  UserManager& users = UserManager::getInstance();
  std::vector<int32_t> ids;
  {
    auto lock = users.lock();
    ids = users.getSelectedPadList();
  }
  std::vector<int32_t> sorted = ids;
  ui::sortCardIds(sorted, sortType.load());
  if (sorted == ids) return;
  auto lock = users.lock();
  // A list changed meanwhile (another reply, a phone moved) is left to the
  // rebuild to sort.
  std::vector<int32_t>& current = users.getSelectedPadList();
  if (current == ids) current.swap(sorted);
}

void MainForm::updateExpiryReminder() {
  auto* remind = FindControl(std::wstring(L"btn_expire_remind"));
  auto* popup = FindControl(std::wstring(L"box_expire_remind_popup"));
  if (expiringCount >= 1) {
    if (auto* label = FindControl(std::wstring(L"label_expire_count")))
      label->SetText(std::to_wstring(expiringCount));
    if (!expiryReminderDismissed) {
      if (popup) popup->SetVisible(true);
      if (remind) remind->SetVisible(false);
    }
  } else {
    if (popup) popup->SetVisible(false);
    if (remind) remind->SetVisible(false);
    expiryReminderDismissed = false;
  }
}

void MainForm::renewPadCredentials() {
  // Controllers are asked whether they are connected outside the lock.
  std::vector<std::pair<std::string, std::shared_ptr<PadBase>>> candidates;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& pads = users.getPadInfoMap();
    auto& controllers = users.getPadControlMap();
    for (int32_t id : users.getSelectedPadList()) {
      auto it = pads.find(id);
      if (id == 0 || it == pads.end() || !it->second) continue;
      const PadInfo& pad = *it->second;
      if (!IsBillableRunning(pad) || pad.supplierType != "5") continue;
      auto c = controllers.find(id);
      candidates.emplace_back(pad.padCode, c != controllers.end() ? c->second : nullptr);
    }
  }
  Json::Value codes(Json::arrayValue);
  for (const auto& [code, controller] : candidates) {
    if (!controller || !controller->isConnected()) codes.append(code);
  }
  if (codes.empty()) {
    renewBaiduSessions();
    return;
  }
  noteRefreshMoved();
  reqSecurityToken(codes);
}

void MainForm::reqSecurityToken(const Json::Value& padCodes) {
  int64_t userId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  Json::Value body(Json::objectValue);
  body["userId"] = "pc_" + std::to_string(userId);
  body["padList"] = padCodes;
  body["expire"] = 3600;
  HttpManager::GetInstance()->http_post_token(
      ApiUrl(kSecurityTokenPath), compactJson(body), ToWeakCallback([this](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        std::vector<const Json::Value*> entries;
        if (data.isArray()) {
          for (const Json::Value& entry : data) entries.push_back(&entry);
        } else if (data.isObject()) {
          entries.push_back(&data);
        }
        std::vector<std::pair<std::shared_ptr<PadBase>, std::pair<std::string, std::string>>> handOver;
        {
          UserManager& users = UserManager::getInstance();
          auto lock = users.lock();
          for (const Json::Value* entry : entries) {
            const std::string code = jsonText(*entry, "padCode");
            auto id = users.getPadCodeMap().find(code);
            if (code.empty() || id == users.getPadCodeMap().end()) continue;
            auto pad = users.getPadInfoMap().find(id->second);
            if (pad == users.getPadInfoMap().end() || !pad->second) continue;
            std::string ak = jsonText(*entry, "accessKey"), sk = jsonText(*entry, "accessSecretKey");
            auto c = users.getPadControlMap().find(id->second);
            if (c != users.getPadControlMap().end() && std::dynamic_pointer_cast<PadControl>(c->second)) {
              handOver.push_back({c->second, {std::move(ak), std::move(sk)}});
            } else {
              pad->second->accessKey = std::move(ak);
              pad->second->accessSecretKey = std::move(sk);
            }
          }
        }
        for (auto& [controller, keys] : handOver)
          static_cast<PadControl*>(controller.get())->updateAccessKey(keys.first, keys.second);
        LogInfo("MainForm::reqSecurityToken keys for {} phones", entries.size());
        renewBaiduSessions();
        postBuildPadCards();
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqSecurityToken failed code={}", code);
        refreshing.store(false);
        postErrorBox(message, true);
        endListRefresh();
      }),
      false,
      {.onActivity = [moves = refreshMoves] { moves->fetch_add(1); },
       .onFailed = refreshTransferFailed("reqSecurityToken")});
}

void MainForm::renewBaiduSessions() {
  Json::Value codes(Json::arrayValue);
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& pads = users.getPadInfoMap();
    for (int32_t id : users.getSelectedPadList()) {
      auto it = pads.find(id);
      if (it == pads.end() || !it->second) continue;
      const PadInfo& pad = *it->second;
      if (IsBillableRunning(pad) && pad.supplierType == "1" && pad.sessionId.empty()) codes.append(pad.padCode);
    }
  }
  if (codes.empty()) {
    postBuildPadCards();
    endListRefresh();
    return;
  }
  noteRefreshMoved();
  reqBaiduSecurityToken(codes, makeGuidString());
}

void MainForm::reqBaiduSecurityToken(const Json::Value& padCodes, const std::string& tag) {
  Json::Value body(Json::objectValue);
  body["instanceCodeList"] = padCodes;
  body["grantControl"] = "CONTROL";
  body["idleTime"] = 1800;
  HttpManager::GetInstance()->http_post_token(
      ApiUrl(kBaiduTokenPath), compactJson(body), ToWeakCallback([this, tag](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        if (data.isArray()) {
          UserManager& users = UserManager::getInstance();
          auto lock = users.lock();
          for (const Json::Value& entry : data) {
            const std::string code = jsonText(entry, "padCode");
            auto id = users.getPadCodeMap().find(code);
            if (code.empty() || id == users.getPadCodeMap().end() || id->second == 0) continue;
            auto it = users.getPadInfoMap().find(id->second);
            if (it == users.getPadInfoMap().end() || !it->second) continue;
            PadInfo& pad = *it->second;
            pad.sessionId = jsonText(entry, "sessionId");
            const Json::Value& controls = entry["controlList"];
            for (const Json::Value& control : controls.isArray() ? controls : Json::Value::nullSingleton()) {
              const Json::Value& infos = control["controlInfoList"];
              if (!infos.isArray()) continue;
              for (const Json::Value& info : infos) {
                pad.controlIp = jsonText(info, "controlIp");
                pad.controlPort = jsonInt(info, "controlPort");
              }
            }
            const Json::Value& screens = entry["screenList"];
            for (const Json::Value& screen : screens.isArray() ? screens : Json::Value::nullSingleton()) {
              const Json::Value& infos = screen["screenInfoList"];
              if (!infos.isArray()) continue;
              for (const Json::Value& info : infos) {
                pad.screenIp = jsonText(info, "screenIp");
                pad.screenPort = jsonInt(info, "screenPort");
                LogInfo("============ {}:screenIp={} screenPort={}", code, pad.screenIp, pad.screenPort);
              }
            }
          }
        }
        LogDebug("MainForm::reqBaiduSecurityToken done ({})", tag);
        postBuildPadCards();
        endListRefresh();
      }),
      ToWeakCallback([this, tag](int code, const std::wstring& message) {
        LogWarn("MainForm::reqBaiduSecurityToken failed code={} ({})", code, tag);
        refreshing.store(false);
        postErrorBox(message, true);
        endListRefresh();
      }),
      false,
      {.onActivity = [moves = refreshMoves] { moves->fetch_add(1); },
       .onFailed = refreshTransferFailed("reqBaiduSecurityToken")});
}

void MainForm::reqUserInfo() {
  std::string phone;
  {
    auto lock = UserManager::getInstance().lock();
    phone = UserManager::getInstance().getUserInfo().mobilePhone;
  }
  HttpManager::GetInstance()->http_get_token(
      ApiUrl(kUserInfoPath + encodeQueryValue(phone)), ToWeakCallback([this](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        if (!data.isObject()) return;
        {
          UserManager& users = UserManager::getInstance();
          auto lock = users.lock();
          UserInfo& user = users.getUserInfo();
          // Keys the reply leaves out keep their values; the password is
          // never taken from this reply, and a reply without a token leaves
          // the session's own.
          const std::string token = user.token;
          account::updateUserInfo(user, data);
          if (user.token.empty()) user.token = token;
          if (data.isMember("whetherBigUser")) user.whetherBigUser = jsonFlag(data, "whetherBigUser");
        }
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { showUserInfo(); }));
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqUserInfo failed code={}", code);
        postErrorBox(message, true);
      }));
}

void MainForm::showUserInfo() {
  UserInfo user;
  {
    auto lock = UserManager::getInstance().lock();
    user = UserManager::getInstance().getUserInfo();
  }
  if (auto* coupons = FindControl(std::wstring(L"btn_coupon_num")))
    coupons->SetText(L"优惠券：" + std::to_wstring(user.couponNumber));
  if (auto* balance = FindControl(std::wstring(L"btn_bean_num"))) balance->SetText(std::to_wstring(user.accountBalance));
  if (auto* phone = FindControl(std::wstring(L"label_main_phone"))) phone->SetText(maskText(utf8ToWide(user.mobilePhone)));
}

void MainForm::reqCommonConfig() {
  HttpManager::GetInstance()->http_get_token(
      ApiUrl(kCommonConfigPath), [](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        auto lock = UserManager::getInstance().lock();
        ServiceConfig& config = UserManager::getInstance().getServiceConfig();
        config.volcanoProductId = jsonText(data, "volcanoProductId");
        config.baiduShortNumber = jsonInt(data, "baiduShortNumber");
        config.volcanoShortNumber = jsonInt(data, "volcanoShortNumber");
        config.adbButtonSwitch = jsonInt(data, "adbButtonSwitch");
        config.halvexShortNumber = jsonInt(data, "halvexShortNumber");
        config.received = true;
      },
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqCommonConfig failed code={}", code);
        postErrorBox(message, true);
      }));
}

void MainForm::reqSystemConfig(const std::string& configKey) {
  HttpManager::GetInstance()->http_get_token(
      ApiUrl(kSystemConfigPath + encodeQueryValue(configKey)), [](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        const std::string key = jsonText(data, "configKey");
        auto lock = UserManager::getInstance().lock();
        if (std::string* field = SystemConfigField(UserManager::getInstance().getSystemConfig(), key))
          *field = jsonText(data, "configValue");
      },
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqSystemConfig failed code={}", code);
        postErrorBox(message, false);
      }));
}

void MainForm::reqCvmStatusConfig() {
  // On a worker, not the UI thread: a slow service must not hold the main
  // window back. The texts apply when the reply lands, and the cards then
  // show them.
  HttpManager::GetInstance()->http_post_token(
      ApiUrl(kCvmStatusPath), compactJson(Json::Value()),
      ToWeakCallback([this](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        std::unordered_map<int32_t, std::string> texts;
        if (data.isArray()) {
          for (const Json::Value& entry : data) texts[jsonInt(entry, "cvmStatus")] = jsonText(entry, "copywriting");
        }
        {
          auto lock = UserManager::getInstance().lock();
          UserManager::getInstance().getServiceConfig().cvmStatusTexts = std::move(texts);
        }
        LogInfo("MainForm::reqCvmStatusConfig texts applied");
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { refreshCardStatusTexts(); }));
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("reqCvmStatusConfig failed, code={}", code);
        postErrorBox(message, true);
      }));
}

void MainForm::refreshCardStatusTexts() {
  std::vector<std::shared_ptr<PadBase>> controllers;
  {
    auto lock = UserManager::getInstance().lock();
    for (const auto& [id, controller] : UserManager::getInstance().getPadControlMap())
      if (controller) controllers.push_back(controller);
  }
  for (const auto& controller : controllers) controller->updateCardControls();
}

void MainForm::reqUserPopups() {
  HttpManager::GetInstance()->http_get_token(
      ApiUrl(kPopupsPath), ToWeakCallback([this](const Json::Value& reply) {
        const Json::Value& data = Data(reply);
        if (!data.isArray()) return;
        for (const Json::Value& popup : data) {
          const std::string image = jsonText(popup, "popImgUrl");
          const std::string content = jsonText(popup, "popContent");
          if (!image.empty()) {
            const std::string floatImage = jsonText(popup, "floatBtnImgUrl");
            const std::string code = jsonText(popup, "activityCode");
            nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, floatImage, image, code] {
                                             showActivityImage(floatImage);
                                             openActivityForm(image, code);
                                           }));
            return;
          }
          if (!content.empty()) {
            const std::string title = jsonText(popup, "name");
            nbase::ThreadManager::PostTask(kThreadUI,
                                           ToWeakCallback([this, title, content] { openNoticeForm(title, content); }));
            return;
          }
        }
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqUserPopups failed code={}", code);
        postErrorBox(message, false);
      }),
      true);
}

void MainForm::showActivityImage(const std::string& url) {
  if (auto* image = dynamic_cast<ui::HttpImage*>(FindControl(std::wstring(L"image_activity"))))
    image->SetUrl(utf8ToWide(url));
}

void MainForm::reqStartupConfig() {
  reqUserInfo();
  reqCommonConfig();
  reqStsToken();
  for (const char* key : kStartupConfigKeys) reqSystemConfig(key);
  UploadManager::GetInstance()->reqOssInfo();
  UploadManager::GetInstance()->reqStsToken();
  reqCheckForceUpdate(false);
  reqUserPopups();
  ShowLoadingTips(true);
  LogDebug("MainForm::InitWindow() GET AttachClick call  reqPadInfoAllList");
  // On the phone-list thread: the thread of its own that the flag would
  // choose has the security token and the popups queued before it, and the
  // cards wait for this reply.
  reqPadInfoAllList(false);
}

void MainForm::startRefreshTimer() {
  refreshTimerFlag.Cancel();
  nbase::ThreadManager::PostRepeatedTask(kThreadMisc, refreshTimerFlag.ToWeakCallback([this] { onRefreshTimer(); }),
                                         kRefreshPeriodMs, -1);
}

void MainForm::onRefreshTimer() {
  {
    std::lock_guard<std::mutex> state(refreshMutex);
    if ((refreshing.load() || listUnderWay) && refreshSilentMs(refreshNow()) < kRefreshLostMs) {
      LogDebug("refreshing");
      return;
    }
  }
  LogDebug("MainForm::InitWindow() PostRepeatedTask call  reqPadInfoAllList");
  reqPadInfoAllList(false);
}

void MainForm::attachRefreshTriggers() {
  if (auto* refresh = FindControl(std::wstring(L"btn_refresh"))) {
    refresh->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_REFRESH");
      if (checkSyncRunning()) return true;
      LogDebug("refresh");
      ShowLoadingTips(true);
      reqUserInfo();
      reqCommonConfig();
      LogDebug("MainForm::InitWindow() Update AttachClick call  reqPadInfoAllList");
      reqPadInfoAllList(false);
      return true;
    });
  }
  if (btn_cloud) {
    btn_cloud->AttachSelect([this](ui::EventArgs*) {
      if (refuseNavDuringSync(0)) return true;
      reportAnalyticsEvent("PC_CLICK_SIDE_NAV_CLOUD_MACHINE");
      if (refreshPending) {
        refreshPending = false;
        ShowLoadingTips(true);
        LogDebug("MainForm::InitWindow() AttachSelect call  reqPadInfoAllList");
        reqPadInfoAllList(false);
      }
      selectNavOption(0);
      if (tabbox_main) tabbox_main->SelectItem(0);
      return true;
    });
  }
  const std::pair<const wchar_t*, int> remainingOptions[] = {{L"option_remaining_time_display", 1},
                                                             {L"option_remaining_time_hide", 0}};
  for (const auto& [name, value] : remainingOptions) {
    if (auto* option = FindControl(std::wstring(name))) {
      option->AttachSelect([value](ui::EventArgs*) {
        StorageManager::getInstance().setIntegerForKey("remaining_time", value);
        EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
        return true;
      });
    }
  }
  // Posted by phone operations on any thread; only sends a request there.
  subscribeOnPoster<>(EVENT_REQ_PADINFOLIST, [this] {
    LogDebug("MainForm::InitWindow() addEvent  EVENT_REQ_PADINFOLIST call  reqPadInfoAllList");
    reqPadInfoAllList(false);
  });
}
