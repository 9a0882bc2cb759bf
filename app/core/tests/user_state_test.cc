#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/tests/test_home.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"

// The controller interface is only stored by the user state; the test
// needs a complete type to make some.
class PadBase {
 public:
  explicit PadBase(int id) : id(id) {}
  virtual ~PadBase() = default;
  int id;
};

namespace {

// The user state of this process, loaded from settings and a history file
// that the test writes before the first use.
UserManager& Users() {
  static UserManager* users = [] {
    std::string data = AppConfig::getInstance().dataDir();
    std::system(("mkdir -p '" + data + "'").c_str());
    StorageManager& s = StorageManager::getInstance();
    s.setInt64ForKey("userId", 123456789012LL);
    s.setStringForKey("token", "tok-en");
    s.setStringForKey("mobilePhone", "13812345678");
    s.setStringForKey("nickName", "小明");
    s.setInt64ForKey("accountBalance", 5000000000LL);
    s.setIntegerForKey("couponNumber", 3);
    s.setIntegerForKey("card_scale", 2);
    s.setIntegerForKey("card_dirction", 1);
    std::ofstream(data + "record.json") << "[{\"content\":\"第一\",\"isLock\":true},{\"content\":\"b\"}]\n";
    return &UserManager::getInstance();
  }();
  return *users;
}

TEST(UserState, LoadsTheSignedInUserAndViewSettings) {
  UserManager& users = Users();
  auto lock = users.lock();
  const UserInfo& u = users.getUserInfo();
  EXPECT_EQ(u.userId, 123456789012LL);
  EXPECT_EQ(u.token, "tok-en");
  EXPECT_EQ(u.mobilePhone, "13812345678");
  EXPECT_EQ(u.nickName, "小明");
  EXPECT_EQ(u.userImg, "");
  EXPECT_EQ(u.accountBalance, 5000000000LL);  // kept as 64 bits
  EXPECT_EQ(u.couponNumber, 3);
  EXPECT_EQ(u.password, "");
  EXPECT_EQ(users.getViewState().cardScale, 2);
  EXPECT_EQ(users.getViewState().cardDirection, 1);
  EXPECT_EQ(users.getViewState().selectedGroupId, -10000);
  EXPECT_EQ(users.getViewState().syncState, 0);
  ASSERT_EQ(users.getClipboardHistory().size(), 2u);
  EXPECT_EQ(users.getClipboardHistory()[0]->content, "第一");
  EXPECT_TRUE(users.getClipboardHistory()[0]->isLock);
  EXPECT_FALSE(users.getClipboardHistory()[1]->isLock);  // missing member: unlocked
}

TEST(UserState, FlagsAreAtomicAndTheLatchRaisesOnce) {
  UserManager& users = Users();
  EXPECT_FALSE(users.isTokenExpired());
  EXPECT_FALSE(users.setTokenExpired(true));
  EXPECT_TRUE(users.setTokenExpired(false));
  users.resetNetworkError(false);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += users.tryMarkNetworkError() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  users.resetNetworkError(false);
  EXPECT_TRUE(users.tryMarkNetworkError());
}

// A sample phone list: card order 1..8 (8 has no record).
//   1 usable; 2 expired; 3 no controller; 4 status 2; 5 usable;
//   6 usable but neither ticked nor shown; 7 usable, only shown.
void FillSample(UserManager& users, int64_t now) {
  auto lock = users.lock();
  auto& pads = users.getPadInfoMap();
  auto& controls = users.getPadControlMap();
  pads.clear();
  controls.clear();
  users.getTargetPadList() = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int id = 1; id <= 7; ++id) {
    auto pad = makePadInfo();
    pad->equipmentId = id;
    pad->padCode = "AC32010" + std::to_string(id);
    pad->status = id == 4 ? 2 : 1;
    pad->signExpirationTimeTamp = id == 2 ? now - 1000 : now + 86400000;
    pad->selected = id != 6 && id != 7;
    pad->shown = id == 7;
    pads[id] = pad;
    if (id != 3) controls[id] = std::make_shared<PadBase>(id);
  }
}

int AdjacentId(int current, bool previous) {
  PadInfo pad;
  pad.equipmentId = current;
  auto info = findAdjacentPadInfo(pad, previous);
  auto control = findAdjacentPadControl(pad, previous);
  EXPECT_EQ(info == nullptr, control == nullptr);
  if (!info || !control) return 0;
  EXPECT_EQ(info->equipmentId, control->id);
  return info->equipmentId;
}

TEST(UserState, PreviousAndNextPhoneFollowTheUsableCardsWhileAnotherThreadRebuilds) {
  UserManager& users = Users();
  SetDebugLogEcho(false);
  const int64_t now = currentTimeStamp();
  FillSample(users, now);
  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) FillSample(users, now);
  });
  for (int round = 0; round < 50; ++round) {
    users.getViewState().deviceBarMode = 0;  // candidates 1, 5, 6, 7
    EXPECT_EQ(AdjacentId(1, true), 1);       // the first has no previous
    EXPECT_EQ(AdjacentId(1, false), 5);
    EXPECT_EQ(AdjacentId(5, true), 1);
    EXPECT_EQ(AdjacentId(6, false), 7);
    EXPECT_EQ(AdjacentId(7, false), 7);  // the last has no next
    for (int unusable : {2, 3, 4, 8, 42}) EXPECT_EQ(AdjacentId(unusable, false), 0) << unusable;
    users.getViewState().deviceBarMode = 2;  // only ticked or shown: 1, 5, 7
    EXPECT_EQ(AdjacentId(5, false), 7);
    EXPECT_EQ(AdjacentId(7, true), 5);
    EXPECT_EQ(AdjacentId(6, true), 0);
  }
  stop = true;
  rebuilder.join();
  users.getViewState().deviceBarMode = 0;
  SetDebugLogEcho(true);
}

TEST(UserState, ShortIdsTakeTheConfiguredTail) {
  ServiceConfig config;
  config.baiduShortNumber = 4;
  config.volcanoShortNumber = 6;
  config.halvexShortNumber = 20;
  PadInfo pad;
  pad.padCode = "AC32010230521";
  struct {
    const char* type;
    const char* id;
  } cases[] = {{"1", "0521"}, {"2", "230521"}, {"4", "230521"}, {"5", "AC32010230521"}, {"3", ""}, {"", ""}};
  for (const auto& c : cases) {
    pad.supplierType = c.type;
    EXPECT_EQ(shortPadId(config, pad), c.id) << c.type;
  }
  config.baiduShortNumber = 0;
  pad.supplierType = "1";
  EXPECT_EQ(shortPadId(config, pad), "");
  pad.padCode = "";
  config.baiduShortNumber = 4;
  EXPECT_EQ(shortPadId(config, pad), "");
}

// The menu's and the dialogs' short id has no tail for types "2" and "4".
TEST(UserState, ItemShortIdsCoverTypesOneAndFiveOnly) {
  ServiceConfig config;
  config.baiduShortNumber = 4;
  config.volcanoShortNumber = 6;
  config.halvexShortNumber = 3;
  PadInfo pad;
  pad.padCode = "AC123456789";
  struct {
    const char* type;
    int baidu;
    const char* id;
  } cases[] = {{"1", 4, "6789"},         {"1", 20, "AC123456789"}, {"1", 11, "AC123456789"},
               {"1", 0, ""},             {"5", 4, "789"},          {"2", 4, ""},
               {"4", 4, ""},             {"3", 4, ""},             {"", 4, ""}};
  for (const auto& c : cases) {
    pad.supplierType = c.type;
    config.baiduShortNumber = c.baidu;
    EXPECT_EQ(itemShortId(config, pad), c.id) << c.type << " / " << c.baidu;
  }
  pad.padCode = "云机编号甲乙";  // characters, not bytes
  pad.supplierType = "5";
  EXPECT_EQ(itemShortId(config, pad), "号甲乙");
}

TEST(UserState, ReplacementKeepsDataOnlyForWhitelistedSuppliers) {
  struct {
    const char* type;
    bool baidu;
    bool halvex;
    bool recoverable;
  } cases[] = {{"1", true, false, true},  {"1", false, true, false}, {"5", false, true, true},
               {"5", true, false, false}, {"2", true, true, false},  {"4", true, true, false}};
  for (const auto& c : cases) {
    UserInfo user;
    user.baiduReplacementWhiteUser = c.baidu;
    user.replacementWhiteUser = c.halvex;
    PadInfo pad;
    pad.supplierType = c.type;
    EXPECT_EQ(isReplacementRecoverable(user, pad), c.recoverable) << c.type << c.baidu << c.halvex;
  }
}

TEST(UserState, AuthorisedToUserOnlyForTheWholeDecimalId) {
  struct {
    const char* id;
    int type;
    bool viewOnly;
    bool match;
  } cases[] = {
      {"10001", 2, true, true},   {"10001", 1, true, false},  {"10001", 1, false, true},
      {"10002", 2, true, false},  {"", 2, true, false},       {"10001x", 2, true, false},
      {" 10001", 2, true, false}, {"+10001", 2, true, false}, {"0x2711", 2, true, false},
      {"99999999999999999999", 2, true, false},  // beyond 64 bits: no match, no wrap
      {"010001", 2, true, true},                 // leading zeros are still the number
  };
  for (const auto& c : cases) {
    PadInfo pad;
    pad.authorizedUserId = c.id;
    pad.authorizeType = c.type;
    EXPECT_EQ(isAuthorizedToUser(pad, 10001, c.viewOnly), c.match) << c.id << " " << c.type << c.viewOnly;
  }
}

std::vector<std::string> Contents(const ClipboardHistory& h) {
  std::vector<std::string> out;
  for (const auto& r : h) out.push_back(r->content + (r->isLock ? "*" : ""));
  return out;
}

TEST(UserState, AuthorisationMatchesOnlyTheWholeDecimalUserId) {
  UserInfo user;
  user.userId = 10001;
  struct Case {
    const char* authorizedUserId;
    int authorizeType;
    bool authorised;
    bool viewOnly;
  } cases[] = {
      {"10001", 2, true, true},
      {"10001", 1, true, false},
      {"010001", 2, true, true},  // leading zeros still name the number
      {"", 2, false, false},
      {"10002", 2, false, false},
      {"10001 ", 2, false, false},
      {" 10001", 2, false, false},
      {"+10001", 2, false, false},
      {"10001x", 2, false, false},
      {"1e4", 2, false, false},
      {"99999999999999999999", 2, false, false},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    PadInfo pad;
    pad.authorizedUserId = c.authorizedUserId;
    pad.authorizeType = c.authorizeType;
    EXPECT_EQ(isAuthorizedToUser(pad, user.userId), c.authorised) << "'" << c.authorizedUserId << "'";
    EXPECT_EQ(isAuthorizedToUser(pad, user.userId, true), c.viewOnly)
        << "'" << c.authorizedUserId << "' " << c.authorizeType;
  }
  // A user whose id passes 32 bits.
  user.userId = 5000000000LL;
  PadInfo pad;
  pad.authorizedUserId = "5000000000";
  EXPECT_TRUE(isAuthorizedToUser(pad, user.userId));
}

TEST(ClipboardHistory, KeepsItsLimitsAndOrder) {
  std::vector<std::wstring> posted;
  auto& bus = EventBus<std::wstring>::getInstance();
  int sub = bus.addEvent(EVENT_CLIPBOARD_ADD, [&](std::wstring t) { posted.push_back(t); });
  ClipboardHistory h;
  SetDebugLogEcho(false);
  EXPECT_FALSE(addClipboardText(h, L""));
  for (int i = 1; i <= 11; ++i) EXPECT_TRUE(addClipboardText(h, L"t" + std::to_wstring(i)));
  EXPECT_EQ(Contents(h), (std::vector<std::string>{"t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11"}));
  EXPECT_EQ(posted.size(), 11u);
  EXPECT_TRUE(addClipboardText(h, L"a\r\nb"));
  EXPECT_EQ(h.back()->content, "a  b");
  EXPECT_EQ(posted.back(), L"a  b");

  // Nine locked and one unlocked at the end: the unlocked one makes room.
  for (size_t i = 0; i + 1 < h.size(); ++i) h[i]->isLock = true;
  EXPECT_TRUE(addClipboardText(h, L"new"));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.back()->content, "new");
  EXPECT_EQ(h[8]->content, "t11");
  // All ten locked: nothing added, nothing posted.
  h.back()->isLock = true;
  size_t before = posted.size();
  EXPECT_FALSE(addClipboardText(h, L"dropped"));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(posted.size(), before);

  // Delete refuses a locked entry; clear keeps the locked ones in order.
  EXPECT_FALSE(deleteClipboardEntry(h, h[0]));
  h[0]->isLock = false;
  h[5]->isLock = false;
  EXPECT_FALSE(deleteClipboardEntry(h, std::make_shared<RecordInfo>(*h[5])));  // a copy is no entry of it
  EXPECT_TRUE(deleteClipboardEntry(h, h[5]));
  EXPECT_EQ(h.size(), 9u);
  clearClipboardHistory(h);
  EXPECT_EQ(Contents(h), (std::vector<std::string>{"t4*", "t5*", "t6*", "t7*", "t9*", "t10*", "t11*", "new*"}));
  SetDebugLogEcho(true);
  bus.removeEvent(EVENT_CLIPBOARD_ADD, sub);
}

// Equal texts are separate entries: deleting the chosen one leaves the
// other, whichever of them is locked.
TEST(ClipboardHistory, DeletesTheChosenOfTwoEqualEntries) {
  ClipboardHistory h;
  SetDebugLogEcho(false);
  addClipboardText(h, L"same");
  addClipboardText(h, L"same");
  SetDebugLogEcho(true);
  const auto first = h[0], second = h[1];
  EXPECT_TRUE(deleteClipboardEntry(h, second));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], first);

  h.push_back(second);
  first->isLock = true;
  EXPECT_FALSE(deleteClipboardEntry(h, first));
  EXPECT_TRUE(deleteClipboardEntry(h, second));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], first);
}

// A file the reader cannot take (no JSON, or nested deeper than any file of
// ours) gives an empty history and is kept aside; a file that is JSON of
// another shape stays where it is.
TEST(ClipboardHistory, DamagedOrTooDeepFilesAreKeptAside) {
  auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); };
  struct {
    std::string text;
    bool aside;
  } cases[] = {
      {"not json", true},
      {"[{\"content\":\"x\",\"isLock\":false}", true},
      {nested(1001), true},
      {nested(100000), true},
      {nested(30), false},
  };
  SetDebugLogEcho(false);
  for (const auto& c : cases) {
    const std::string dir = TestHome() + "clipboard_deep/";
    std::system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "record.json", std::ios::binary) << c.text;
    EXPECT_TRUE(loadClipboardHistory(dir + "record.json").empty()) << c.text.substr(0, 40);
    std::vector<std::string> names = ListFolder(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("record.json.bad-", 0) == 0, c.aside) << names[0];
    EXPECT_EQ(ReadWholeFile(dir + names[0]), c.text);
  }
  SetDebugLogEcho(true);
}

// Saves cut short at exit leave their temporary files beside the history;
// the next start removes them, with or without a history file, and reads
// the history as it was.
TEST(ClipboardHistory, LoadRemovesTheFilesOfUnfinishedSaves) {
  const std::string dir = TestHome() + "clipboard_leftovers/";
  SetDebugLogEcho(false);
  for (const bool withHistory : {true, false}) {
    std::system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0700);
    if (withHistory) std::ofstream(dir + "record.json") << "[{\"content\":\"abc\",\"isLock\":true}]\n";
    std::ofstream(dir + "record.json.Xy12Zw") << "[{\"content\":\"cut";
    std::ofstream(dir + "record.json.000000") << "";
    EXPECT_EQ(Contents(loadClipboardHistory(dir + "record.json")),
              withHistory ? std::vector<std::string>{"abc*"} : std::vector<std::string>{});
    EXPECT_EQ(ListFolder(dir), withHistory ? std::vector<std::string>{"record.json"} : std::vector<std::string>{});
  }
  SetDebugLogEcho(true);
}

TEST(ClipboardHistory, IsBoundedOnLoadAndPerEntry) {
  const std::string path = TestHome() + "record_bounds.json";
  SetDebugLogEcho(false);
  // A file of 12 entries, the 2nd and the 12th locked, the 5th far too
  // long: the long one is skipped, then the oldest unlocked goes.
  Json::Value root(Json::arrayValue);
  for (int i = 1; i <= 12; ++i) {
    Json::Value e(Json::objectValue);
    e["content"] = i == 5 ? std::string(1024 * 1024 + 1, 'x') : "e" + std::to_string(i);
    e["isLock"] = i == 2 || i == 12;
    root.append(e);
  }
  std::ofstream(path, std::ios::trunc) << compactJson(root);
  EXPECT_EQ(Contents(loadClipboardHistory(path)),
            (std::vector<std::string>{"e2*", "e3", "e4", "e6", "e7", "e8", "e9", "e10", "e11", "e12*"}));
  // Twelve locked entries: the newest ten stay.
  for (Json::Value& e : root) {
    e["content"] = "x";
    e["isLock"] = true;
  }
  root[0]["content"] = "first";
  root[2]["content"] = "third";
  std::ofstream(path, std::ios::trunc) << compactJson(root);
  ClipboardHistory locked = loadClipboardHistory(path);
  ASSERT_EQ(locked.size(), 10u);
  EXPECT_EQ(locked[0]->content, "third");
  // A file far larger than any history we write (ten texts of 1 MiB, each
  // byte written as a six-byte escape: 60 MiB and a little) is not read.
  {
    std::ofstream big(path, std::ios::trunc);
    big << "[{\"content\":\"first\",\"isLock\":false}]";
  }
  std::filesystem::resize_file(path, 61 * 1024 * 1024);
  EXPECT_TRUE(loadClipboardHistory(path).empty());

  // A copied text is kept up to 1 MiB of UTF-8, no more.
  ClipboardHistory h;
  EXPECT_TRUE(addClipboardText(h, std::wstring(64 * 1024 + 1, L'a')));
  EXPECT_TRUE(addClipboardText(h, std::wstring(1024 * 1024, L'a')));
  EXPECT_FALSE(addClipboardText(h, std::wstring(1024 * 1024 + 1, L'a')));
  EXPECT_FALSE(addClipboardText(h, std::wstring(350 * 1024, L'云')));  // 3 bytes each: 1050 KiB
  EXPECT_EQ(h.size(), 2u);
  SetDebugLogEcho(true);
}

// Ten texts of the largest size kept come back after a restart, also when
// every character needs an escape in the file.
TEST(ClipboardHistory, AFullHistoryOfTheLargestTextsSurvivesARestart) {
  const std::string path = TestHome() + "record_large.json";
  SetDebugLogEcho(false);
  ClipboardHistory h;
  for (int i = 0; i < 10; ++i) {
    std::wstring text(1024 * 1024, i == 0 ? L'\x01' : static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(addClipboardText(h, text)) << i;
  }
  ASSERT_TRUE(saveClipboardHistory(path, h));
  const ClipboardHistory loaded = loadClipboardHistory(path);
  ASSERT_EQ(loaded.size(), 10u);
  EXPECT_EQ(loaded[0]->content, std::string(1024 * 1024, '\x01'));
  for (int i = 1; i < 10; ++i) EXPECT_EQ(loaded[i]->content, std::string(1024 * 1024, static_cast<char>('a' + i)));
  SetDebugLogEcho(true);
}

TEST(ClipboardHistory, SurvivesARestartAndToleratesBadFiles) {
  const std::string path = TestHome() + "record.json";
  ClipboardHistory h;
  SetDebugLogEcho(false);
  ASSERT_TRUE(saveClipboardHistory(path, h));
  EXPECT_EQ(ReadWholeFile(path), "null\n");
  EXPECT_TRUE(loadClipboardHistory(path).empty());

  addClipboardText(h, L"abc");
  addClipboardText(h, L"密码?不");
  h[1]->isLock = true;
  ASSERT_TRUE(saveClipboardHistory(path, h));
  EXPECT_EQ(ReadWholeFile(path), "[{\"content\":\"abc\",\"isLock\":false},{\"content\":\"密码?不\",\"isLock\":true}]\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Contents(loadClipboardHistory(path)), (std::vector<std::string>{"abc", "密码?不*"}));

  struct {
    const char* text;
    std::vector<std::string> want;
  } bad[] = {
      {"", {}},
      {"not json", {}},
      {"{\"content\":\"x\"}", {}},
      {"\"just a string\"", {}},
      {"[1, \"two\", null, {\"content\":\"ok\",\"isLock\":1}]", {"ok*"}},
      {"[{\"content\":{\"a\":1},\"isLock\":\"yes\"}]", {""}},
  };
  for (const auto& b : bad) {
    std::ofstream(path, std::ios::trunc) << b.text;
    EXPECT_EQ(Contents(loadClipboardHistory(path)), b.want) << b.text;
  }
  EXPECT_TRUE(loadClipboardHistory(TestHome() + "absent.json").empty());
  SetDebugLogEcho(true);
}

// The program's end saves the history without waiting for the disk (a
// flush there held a SIGTERM back for seconds on a busy machine); a flushed
// save is the same file. Either way the file holds the history.
TEST(ClipboardHistory, TheEndSavesWithoutADiskFlush) {
  UserManager& users = Users();
  const std::string path = AppConfig::getInstance().dataDir() + "record.json";
  const std::string kept = ReadWholeFile(path);
  ClipboardHistory was;
  SetDebugLogEcho(false);
  {
    auto lock = users.lock();
    was = users.getClipboardHistory();
    users.getClipboardHistory().clear();
    addClipboardText(users.getClipboardHistory(), L"copied");
  }
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flushed" : "at the end");
    std::filesystem::remove(path);
    const uint64_t before = fileFlushesOnThisThread();
    users.saveClipboardHistory(flush);
    EXPECT_EQ(fileFlushesOnThisThread(), before + (flush ? 1 : 0));
    EXPECT_EQ(ReadWholeFile(path), "[{\"content\":\"copied\",\"isLock\":false}]\n");
  }
  {
    auto lock = users.lock();
    users.getClipboardHistory() = was;
  }
  std::ofstream(path, std::ios::trunc) << kept;
  SetDebugLogEcho(true);
}

}  // namespace
