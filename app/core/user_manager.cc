/*
 * Keeps the signed-in user's state, finds the neighbour of a phone in the list, shortens phone
 * codes and maintains the clipboard history. The manager loads its state from the settings and
 * record.json when first used, and a recursive mutex guards it. The free clipboard functions
 * change the history they are given without locking, so a caller passing the manager's own must
 * hold its lock.
 */
#include "app/core/user_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"

namespace {

// Collects the usable phones in target-list order, finds the current one by equipmentId and steps
// one place. There is no wrapping: with three candidates and the last one current, next returns
// that same phone and previous returns the second. If the current phone fails the filters itself,
// the result is an empty Result. pick chooses which half of the pair is returned.
template <typename Result>
Result FindAdjacent(const PadInfo& current, bool previous, bool log,
                    Result (*pick)(const std::shared_ptr<PadInfo>&, const std::shared_ptr<PadBase>&)) {
  UserManager& users = UserManager::getInstance();
  // Held to the end because pads and controls are references into the manager. The shared pointer
  // returned keeps its object alive after the lock is gone.
  auto lock = users.lock();
  auto& pads = users.getPadInfoMap();
  auto& controls = users.getPadControlMap();
  const bool ticked_only = users.getViewState().deviceBarMode == 2;
  // Read once, so that all phones are judged against the same instant, in milliseconds.
  const int64_t now = currentTimeStamp();
  std::vector<std::pair<std::shared_ptr<PadInfo>, std::shared_ptr<PadBase>>> candidates;
  for (int32_t id : users.getTargetPadList()) {
    auto pad = pads.find(id);
    if (pad == pads.end() || !pad->second) continue;
    const PadInfo& info = *pad->second;
    // In this mode a phone that is shown stays in the list even when it is not ticked.
    if (ticked_only && !info.selected && !info.shown) continue;
    if (info.signExpirationTimeTamp <= now) continue;  // expired, or no expiry known
    auto control = controls.find(id);
    if (control == controls.end() || !control->second || info.status != 1) continue;
    candidates.emplace_back(pad->second, control->second);
  }
  int found = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (log) LogDebug("currentIndex={} equipmentId", i);
    if (candidates[i].first->equipmentId == current.equipmentId) {
      found = static_cast<int>(i);
      break;
    }
  }
  if (log) LogDebug("targetIndex={}", found);
  if (found < 0) return Result();
  int target = found;
  if (previous && found > 0) target = found - 1;
  if (!previous && found + 1 < static_cast<int>(candidates.size())) target = found + 1;
  return pick(candidates[static_cast<size_t>(target)].first, candidates[static_cast<size_t>(target)].second);
}

}  // namespace

std::shared_ptr<PadInfo> makePadInfo() { return std::make_shared<PadInfo>(); }

UserManager& UserManager::getInstance() {
  // Never destroyed (threads may still use it at exit); the shutdown
  // sequence saves the clipboard history explicitly.
  static UserManager* users = new UserManager;
  return *users;
}

// Runs while getInstance() is still initialising its static, so nothing called from loadUserInfo
// may come back to getInstance().
UserManager::UserManager() { loadUserInfo(); }

// Builds new state objects on each call, so references into the earlier ones become invalid, and
// clipboard entries not yet saved are replaced by what the file holds.
void UserManager::loadUserInfo() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  StorageManager& settings = StorageManager::getInstance();
  user_ = std::make_unique<UserInfo>();
  user_->userId = settings.getInt64ForKey("userId", 0);
  LogDebug("UserManager::loadUserInfo()-> userId {}", user_->userId);
  user_->token = settings.getStringForKey("token", "");
  user_->mobilePhone = settings.getStringForKey("mobilePhone", "");
  user_->nickName = settings.getStringForKey("nickName", "");
  user_->userImg = settings.getStringForKey("userImg", "");
  // The balance is stored as a 64-bit decimal; older files held the low 32
  // bits in the same decimal form, which reads back unchanged.
  user_->accountBalance = settings.getInt64ForKey("accountBalance", 0);
  user_->couponNumber = settings.getIntegerForKey("couponNumber", 0);
  service_config_ = std::make_unique<ServiceConfig>();
  system_config_ = std::make_unique<SystemConfig>();
  view_state_ = std::make_unique<ViewState>();
  view_state_->cardScale = settings.getIntegerForKey("card_scale", 0);
  // The key must keep this spelling to match the stored setting; under another one the value would
  // read as 0.
  view_state_->cardDirection = settings.getIntegerForKey("card_dirction", 0);
  clipboard_ = loadClipboardHistory(AppConfig::getInstance().dataDir() + "record.json");
}

void UserManager::saveClipboardHistory(bool flush) {
  ClipboardHistory copy;
  {
    // Only the copying needs the lock; the file is written after it is released, so a slow disk
    // does not hold up other threads. The entries are shared pointers, so the copy fixes the list
    // and not the records.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    copy = clipboard_;
  }
  ::saveClipboardHistory(AppConfig::getInstance().dataDir() + "record.json", copy, flush);
}

std::shared_ptr<PadBase> findAdjacentPadControl(const PadInfo& current, bool previous) {
  // The result type is spelled out because a lambda cannot be deduced into a function pointer
  // parameter.
  return FindAdjacent<std::shared_ptr<PadBase>>(
      current, previous, false,
      [](const std::shared_ptr<PadInfo>&, const std::shared_ptr<PadBase>& c) { return c; });
}

std::shared_ptr<PadInfo> findAdjacentPadInfo(const PadInfo& current, bool previous) {
  return FindAdjacent<std::shared_ptr<PadInfo>>(
      current, previous, true, [](const std::shared_ptr<PadInfo>& p, const std::shared_ptr<PadBase>&) { return p; });
}

// The supplier type selects how many trailing characters of padCode to keep: a count of 4 turns
// "AB12345" into "2345". An unlisted type, a count of zero or less, or an empty code gives an
// empty text.
std::string shortPadId(const ServiceConfig& config, const PadInfo& pad) {
  int n = 0;
  if (pad.supplierType == "1") {
    n = config.baiduShortNumber;
  } else if (pad.supplierType == "2" || pad.supplierType == "4") {
    n = config.volcanoShortNumber;
  } else if (pad.supplierType == "5") {
    n = config.halvexShortNumber;
  }
  if (n <= 0 || pad.padCode.empty()) return "";
  // Cut as wide text so that the count means characters; counting UTF-8 bytes could split one in
  // the middle.
  return wideToUtf8(takeLastChars(utf8ToWide(pad.padCode), n));
}

// Differs from shortPadId in that types "2" and "4" get no short id here.
std::string itemShortId(const ServiceConfig& config, const PadInfo& pad) {
  int n = 0;
  if (pad.supplierType == "1") {
    n = config.baiduShortNumber;
  } else if (pad.supplierType == "5") {
    n = config.halvexShortNumber;
  }
  if (n <= 0 || pad.padCode.empty()) return "";
  return wideToUtf8(takeLastChars(utf8ToWide(pad.padCode), n));
}

bool isAuthorizedToUser(const PadInfo& pad, int64_t userId, bool viewOnly) {
  if (viewOnly && pad.authorizeType != 2) return false;
  const std::string& text = pad.authorizedUserId;
  if (text.empty()) return false;
  int64_t id = 0;
  // from_chars skips no blanks and stops at the first character that is not a digit, so the end
  // check rejects "42x", which would otherwise pass as 42. A number too large for 64 bits sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  return ec == std::errc() && end == text.data() + text.size() && id == userId;
}

bool isReplacementRecoverable(const UserInfo& user, const PadInfo& pad) {
  return (pad.supplierType == "1" && user.baiduReplacementWhiteUser) ||
         (pad.supplierType == "5" && user.replacementWhiteUser);
}

// Whatever goes wrong, the caller gets an empty history and no error; the log alone tells the
// cases apart.
ClipboardHistory loadClipboardHistory(const std::string& path) {
  // Saves cut short at exit (a kill, a power cut) leave their temporary
  // files; nothing else would ever remove them.
  if (const int removed = removeLeftoverTemporaries(path); removed > 0)
    LogInfo("clipboard history: {} unfinished saves removed", removed);
  ClipboardHistory history;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return history;
  // Checked before reading, so an oversized file is never brought into memory.
  if (st.st_size > kClipboardFileMaxBytes) {
    // Not one of ours; the save at exit replaces it.
    LogWarn("clipboard history of {} bytes not read", static_cast<int64_t>(st.st_size));
    return history;
  }
  std::ifstream in(path, std::ios::binary);
  std::string data;
  if (in) {
    std::stringstream s;
    s << in.rdbuf();
    data = s.str();
  }
  // A read counts only if it delivers as many bytes as stat reported, which catches a short read
  // or a file that changed in between. An empty file gives 0 and ends below without being moved
  // aside.
  const int64_t read_result = in && static_cast<int64_t>(data.size()) == static_cast<int64_t>(st.st_size)
                                  ? static_cast<int64_t>(data.size())
                                  : -1;
  LogDebug("ReadFile ret: {}, fileSize: {}, fileData.size(): {}", read_result, static_cast<int64_t>(st.st_size),
           data.size());
  if (read_result <= 0) {
    LogDebug("Failed to read file: ");
    return history;
  }
  // Parsed into a separate object, so that a half-filled result of a failed parse is not returned.
  ClipboardHistory parsed;
  if (!parseClipboardHistory(data, &parsed)) {
    // Kept for inspection; the history starts empty instead of stopping the
    // program, and the save at exit writes a new file beside it.
    std::string aside = keepFileAside(path);
    LogWarn("clipboard history is damaged; {} {}", aside.empty() ? "could not move it aside:" : "moved aside to",
            aside.empty() ? path : aside);
    return history;
  }
  return parsed;
}

bool saveClipboardHistory(const std::string& path, const ClipboardHistory& history, bool flush) {
  return writeFileReplacing(path, clipboardHistoryText(history), flush);
}

bool addClipboardText(ClipboardHistory& history, const std::wstring& text) {
  if (text.empty()) return false;
  std::wstring flat = text;
  // Each line-break character becomes one blank, so a CR LF pair leaves two and the length stays
  // the same.
  for (auto& c : flat) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  // The clipboard may hold a password: only its length is logged.
  LogDebug("剪切板 {} characters", flat.size());
  std::string content = wideToUtf8(flat);
  // The limit counts UTF-8 bytes, not characters. It is tested before any eviction, so a refused
  // text costs no existing entry.
  if (content.size() > kClipboardEntryMaxBytes) {
    LogDebug("剪切板 text of {} bytes not kept", content.size());
    return false;
  }
  // New entries go to the back, so the first unlocked one is the oldest that may go. When all are
  // locked, the new text is refused.
  if (history.size() >= kClipboardHistoryMax) {
    auto unlocked = std::find_if(history.begin(), history.end(), [](const auto& r) { return r && !r->isLock; });
    if (unlocked == history.end()) return false;
    history.erase(unlocked);
  }
  auto record = std::make_shared<RecordInfo>();
  record->content = std::move(content);
  history.push_back(std::move(record));
  // Posted after the record is in the history, and with the flattened text, so listeners get what
  // was stored.
  EventBus<std::wstring>::getInstance().postEvent(EVENT_CLIPBOARD_ADD, flat);
  return true;
}

// Null entries go along with the unlocked ones; the locked ones keep their order.
void clearClipboardHistory(ClipboardHistory& history) {
  history.erase(std::remove_if(history.begin(), history.end(), [](const auto& r) { return !r || !r->isLock; }),
                history.end());
}

bool deleteClipboardEntry(ClipboardHistory& history, const std::shared_ptr<RecordInfo>& entry) {
  // The entry itself, not the first one with its text: two entries may hold
  // the same text, and only the chosen one's lock counts.
  auto it = std::find(history.begin(), history.end(), entry);
  // The null test is needed although find succeeded, because a null argument would match a null
  // entry and then be dereferenced.
  if (!entry || it == history.end() || entry->isLock) return false;
  // entry may be a reference to the very element being erased, so it must not be used after this.
  history.erase(it);
  return true;
}
