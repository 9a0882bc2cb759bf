// The program's user state: who is signed in and what the windows share
// about the user's phones.
//
// Threads: the containers and records below are reached through getters
// that return references, and more than one thread touches them (reply
// handlers on the HTTP threads rebuild the phone lists and maps, the UI
// thread reads and filters them, the video threads and the streaming SDK's
// threads look controllers up). Every user therefore holds the user-state
// lock while it touches a container or record:
//
//     auto lock = UserManager::getInstance().lock();
//     auto& pads = UserManager::getInstance().getPadInfoMap();
//
// The lock is recursive, so a function that holds it may call others that
// take it again. Keep it short: build new contents outside it where
// possible and swap them in under it, and never wait for another thread or
// post and wait while holding it. The two flags (token expired, network
// error) are atomic and need no lock. findAdjacentPadControl and
// findAdjacentPadInfo take the lock themselves.
//
// Lifetime: made on first use and never destroyed; the shutdown sequence
// calls saveClipboardHistory explicitly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class PadBase;  // a phone's session controller (stored and handed out only)

// The signed-in user. Texts are UTF-8.
struct UserInfo {
  int64_t userId = 0;
  std::string openId;
  std::string token;
  std::string mobilePhone;
  std::string password;
  std::string nickName;
  std::string userImg;
  int64_t accountBalance = 0;
  int64_t cumulativeUseTime = 0;
  std::string channelCode;
  std::string versionCode;
  std::string uuid;
  int64_t storageCapacityLimit = 0;
  int64_t storageUsedAvail = 0;
  int64_t accountType = 0;
  double predictUseTime = 0.0;
  std::string autoStopFlag;
  int32_t replacementCount = 0;
  int32_t userType = 0;
  int32_t agentUserStatus = 0;
  bool beanDiscount = false;
  int64_t userMobileChangeLogTime = 0;
  bool isFreeze = false;
  std::string registerChannelCode;
  int32_t couponNumber = 0;
  bool whetherBigUser = false;
  bool baiduReplacementWhiteUser = false;
  bool replacementWhiteUser = false;
};

// One phone of the user. Service fields are filled by the phone-list reply;
// client fields survive refreshes with the record.
struct PadInfo {
  int32_t equipmentId = 0;  // 0 only for the placeholder card
  std::string padCode;
  std::string padName;
  std::string padIp;
  int64_t userId = 0;
  int32_t groupId = 0;
  int32_t status = 0;     // 1 powered on, 2 billing stopped
  int32_t cvmStatus = 0;  // 100 and 101: the instance runs; 112 banned
  std::string supplierType;  // "1", "2", "4" or "5"
  std::string configCode;
  int32_t configId = 0;
  int32_t goodId = 0;
  std::string androidVersion;
  std::string androidVersionAvatar;
  std::string goodMonthName;
  std::string dcName;
  std::string screenshotLink;
  int64_t signExpirationTimeTamp = 0;  // ms since 1970; 0 or less: none
  int64_t bootTime = 0;
  int64_t authorizedExpirationTimeTamp = 0;
  std::string authorizedUserId;  // decimal user id; empty when none
  std::string authorizedUserPhone;
  std::string authorizedExpirationTime;  // as the service words it
  std::string signExpirationTime;        // as the service words it
  int64_t authorizedExpirationTimeLong = 0;  // minutes
  int64_t signExpirationTimeLong = 0;        // minutes
  int32_t authorizeType = 0;  // 2: view-only sharing
  bool waitMaintenance = false;
  bool hasScheduledRebootTask = false;
  std::string previousPadCode;
  int64_t createTimeValue = 0;
  // Further phone-list reply fields, under the reply's own keys.
  std::string deviceIp;
  int64_t cumulativeUseTime = 0;
  int32_t fileId = 0;
  std::string lastBackupTime;
  int64_t taskId = 0;
  int32_t taskType = 0;
  int32_t taskStatus = 0;
  std::string taskContent;
  std::string taskResult;
  std::string maintainContent;
  std::string goodName;
  int64_t startupTime = 0;
  std::string startupErrorMsg;
  std::string goodConfigName;
  std::string androidVersionAvatar2;
  std::string androidVersionAvatar3;
  int32_t sort = 0;
  bool monthTransferSwitch = false;
  int32_t changeConfig = 0;
  std::string createTime;  // "%Y-%m-%d %H:%M:%S" as the service words it
  // Session fields.
  std::string sessionId;
  std::string controlIp;
  std::string screenIp;
  int32_t controlPort = 0;
  int32_t screenPort = 0;
  std::string accessKey;
  std::string accessSecretKey;
  // Client fields.
  bool selected = false;   // ticked for batch operations
  bool shown = false;      // its card is shown from the group tab
  bool windowOpen = false;  // a phone window shows it
  bool openedBySwitch = false;     // its window was opened by switching phones
  std::string switchFromPadCode;   // the phone switched away from
  int32_t switchLeft = -1;         // window position taken over at the switch
  int32_t switchTop = -1;
  bool switchPositionValid = false;
  bool skipPositionSave = false;
  int32_t switchScreenMode = 0;
  bool topmost = false;      // its window stays on top
  int32_t qualityLevel = 1;  // video quality level
};

std::shared_ptr<PadInfo> makePadInfo();

// One phone group.
struct GroupInfo {
  int32_t groupId = 0;
  std::string groupName;
  int32_t groupPadCount = 0;
  bool defaultFlag = false;
  bool notEnoughFlag = false;
  bool selected = false;
  bool shown = false;
  bool expanded = false;
};

// One mapped key of a phone window (the key-mapping overlay's record).
struct KeyMapEntry {
  int type = 0;     // 1 joystick, 2 key button
  std::string key;  // UTF-8
  int left = 0, top = 0;
  int cx = 0, cy = 0;
  float px = 0.0f, py = 0.0f;
};

// One clipboard-history entry.
struct RecordInfo {
  std::string content;  // UTF-8, carriage returns and line feeds made blanks
  bool isLock = false;
};

struct ViewState {
  int32_t selectedGroupId = -10000;  // -10000 until a group is chosen
  std::string syncLeaderPadCode;
  std::string syncSupplierType;
  int32_t syncState = 0;  // 1 while synchronised control runs
  int32_t cardDirection = 0;
  int32_t cardScale = 0;
  int32_t deviceBarMode = 0;  // 0 all, 3 search, 1 and 2 the other tabs
};

struct ServiceConfig {
  std::string brevixToken;  // never log it: log its length
  std::string volcanoProductId;
  int32_t baiduShortNumber = 0;
  int32_t volcanoShortNumber = 0;
  int32_t adbButtonSwitch = 0;
  int32_t halvexShortNumber = 0;
  std::unordered_map<int32_t, std::string> cvmStatusTexts;
  bool received = false;  // the common-configuration reply has arrived
};

struct SystemConfig {
  std::string video_quality;
  std::string video_scale;
  std::string volcengine_account_id;
  std::string group_control_device_max_number;
  std::string baidu_group_control_start_limit;
  std::string volcano_group_control_start_total_limit;
  std::string customer_service_group;
};

using ClipboardHistory = std::vector<std::shared_ptr<RecordInfo>>;

class UserManager {
 public:
  static UserManager& getInstance();

  // The user-state lock (see the top of this file).
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(mutex_); }

  UserInfo& getUserInfo() { return *user_; }
  ServiceConfig& getServiceConfig() { return *service_config_; }
  SystemConfig& getSystemConfig() { return *system_config_; }
  std::vector<int32_t>& getGroupList() { return group_list_; }
  std::unordered_map<int64_t, std::shared_ptr<GroupInfo>>& getGroupMap() { return group_map_; }
  std::vector<int32_t>& getVisiblePadList() { return visible_list_; }
  std::vector<int32_t>& getTargetPadList() { return card_order_; }
  std::vector<int32_t>& getSelectedPadList() { return all_phones_; }
  ClipboardHistory& getClipboardHistory() { return clipboard_; }
  std::unordered_map<std::string, int32_t>& getPadCodeMap() { return pad_code_map_; }
  std::unordered_map<int32_t, std::shared_ptr<PadInfo>>& getPadInfoMap() { return pad_info_map_; }
  std::unordered_map<int32_t, std::shared_ptr<PadBase>>& getPadControlMap() { return pad_control_map_; }
  ViewState& getViewState() { return *view_state_; }
  std::vector<KeyMapEntry>& getPadWindowList() { return key_map_entries_; }
  std::map<int32_t, std::string>& getDeviceTypeFilter() { return device_types_; }
  std::unordered_map<int32_t, std::string>& getRenamePreviewMap() { return rename_previews_; }

  bool isTokenExpired() const { return token_expired_.load(); }
  // Stores the flag; returns the previous value.
  bool setTokenExpired(bool expired) { return token_expired_.exchange(expired); }
  // True only for the caller that raised the latch from false.
  bool tryMarkNetworkError() {
    bool expected = false;
    return network_error_.compare_exchange_strong(expected, true);
  }
  void resetNetworkError(bool value) { network_error_.store(value); }
  // The latch is up: a network error was told and its box not yet closed.
  bool isNetworkErrorLatched() const { return network_error_.load(); }

  // Writes the clipboard history to "record.json" in the data folder; part
  // of the shutdown sequence. Without flush the file is not waited for on
  // the disk (the way out, which must not wait on a busy disk).
  void saveClipboardHistory(bool flush = true);

 private:
  UserManager();
  void loadUserInfo();

  std::recursive_mutex mutex_;
  std::unique_ptr<UserInfo> user_;
  std::unique_ptr<ServiceConfig> service_config_;
  std::unique_ptr<SystemConfig> system_config_;
  std::vector<int32_t> group_list_;
  std::unordered_map<int64_t, std::shared_ptr<GroupInfo>> group_map_;
  std::vector<int32_t> visible_list_;
  std::vector<int32_t> card_order_;
  std::vector<int32_t> all_phones_;
  ClipboardHistory clipboard_;
  std::unordered_map<std::string, int32_t> pad_code_map_;
  std::unordered_map<int32_t, std::shared_ptr<PadInfo>> pad_info_map_;
  std::unordered_map<int32_t, std::shared_ptr<PadBase>> pad_control_map_;
  std::unique_ptr<ViewState> view_state_;
  std::atomic<bool> token_expired_{false};
  std::atomic<bool> network_error_{false};
  std::vector<KeyMapEntry> key_map_entries_;
  std::map<int32_t, std::string> device_types_;
  std::unordered_map<int32_t, std::string> rename_previews_;
};

// The phone before (previous) or after the given one among the usable
// phones in card order: in the phone map, (with deviceBarMode 2) ticked or
// shown, not expired, with a controller, status 1. The phone itself when it
// is the first (previous) or last (next); empty when it is not usable.
std::shared_ptr<PadBase> findAdjacentPadControl(const PadInfo& current, bool previous);
std::shared_ptr<PadInfo> findAdjacentPadInfo(const PadInfo& current, bool previous);

// The short id shown for a phone: the last N characters of its pad code,
// N being baiduShortNumber for supplier type "1", volcanoShortNumber for "2"
// and "4", halvexShortNumber for "5" and 0 otherwise (the whole code when it
// is not longer than N; empty when N is 0 or the code is empty).
std::string shortPadId(const ServiceConfig& config, const PadInfo& pad);

// The short id that the phone menu and the replacement and rename dialogs
// show: the last N characters of the pad code, N being baiduShortNumber for
// supplier type "1" and halvexShortNumber for "5"; every other type has none
// (empty). A code not longer than N is given whole.
std::string itemShortId(const ServiceConfig& config, const PadInfo& pad);

// Whether another account shares the phone with the user: its
// authorizedUserId, read whole as a base-10 number, is the user's id (an
// empty text or one that is not a number never matches). With viewOnly the
// sharing must also be view-only (authorizeType 2).
bool isAuthorizedToUser(const PadInfo& pad, int64_t userId, bool viewOnly = false);

// Whether a replacement of the phone may keep its data: supplier type "1"
// while the user's baiduReplacementWhiteUser is set, type "5" while
// replacementWhiteUser is set; never for other types.
bool isReplacementRecoverable(const UserInfo& user, const PadInfo& pad);

// Clipboard history: the file and the rules every writer keeps.
// At most this many entries are held, each of at most this many bytes of
// UTF-8: the file, the memory and the paste board stay small whatever was
// copied or found in the file.
inline constexpr size_t kClipboardHistoryMax = 10;
inline constexpr size_t kClipboardEntryMaxBytes = 1024 * 1024;
// A file larger than this was not written by us and is not read. A full
// history fits even when every byte of every text is a control character,
// which the file holds as a six-byte escape.
inline constexpr int64_t kClipboardFileMaxBytes =
    static_cast<int64_t>(kClipboardHistoryMax * (6 * kClipboardEntryMaxBytes + 64));
// Reads "record.json"; a missing, empty or malformed file gives an empty
// history (a root that is not an array is ignored, so is an element that is
// not an object). A file that is no JSON or nests too deeply is moved aside
// (keepFileAside). The history read is bounded as parseClipboardHistory says.
ClipboardHistory loadClipboardHistory(const std::string& path);
// Writes the history as one JSON line (null when empty), mode 0600; with
// flush, through to the disk (writeFileReplacing).
bool saveClipboardHistory(const std::string& path, const ClipboardHistory& history, bool flush = true);
// Adds a copied text: empty texts and texts above kClipboardEntryMaxBytes
// are ignored; carriage returns and line feeds become blanks; at 10 entries
// or more the oldest unlocked entry goes, and when all are locked the text
// is dropped. On success posts
// "EVENT_CLIPBOARD_ADD" with the text and returns true.
bool addClipboardText(ClipboardHistory& history, const std::wstring& text);
// Removes every unlocked entry.
void clearClipboardHistory(ClipboardHistory& history);
// Removes the entry (this very one, not another with the same content);
// false (nothing removed) when it is locked or not in the history.
bool deleteClipboardEntry(ClipboardHistory& history, const std::shared_ptr<RecordInfo>& entry);
// The text of "record.json" and back. parseClipboardHistory is false (and
// the history empty) for a text that is no JSON or nests too deeply; a root
// that is not an array gives an empty history, an element that is not an
// object or whose text is above kClipboardEntryMaxBytes is skipped. Of more
// than kClipboardHistoryMax entries, the oldest unlocked ones go first, then
// the oldest locked ones, as adding them one by one would have left them.
bool parseClipboardHistory(std::string_view text, ClipboardHistory* history);
std::string clipboardHistoryText(const ClipboardHistory& history);
