/*
 * Tests UploadManager in two ways: its parsing functions on their own, and its whole upload path
 * against a fake service and a fake object store. A pipeline test starts an UploadEnv, queues
 * files with addUploadTask, lets them finish or stops them with Shutdown, and compares request
 * paths, bodies, stored objects and toasts with expected values. The uploads run off the test
 * thread, so results are read after drainForTesting or another explicit wait. The manager, the
 * user data and the HTTP manager are process-wide singletons, so UploadEnv::Start sets their state
 * anew for each world.
 */
#include "app/files/upload_manager.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/http_manager.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "testing/apk_builder/apk_builder.h"
#include "testing/fake_object_store/fake_object_store.h"
#include "testing/fake_service/fake_service.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeObjectStore;
using vxtest::FakeService;

// The variable exists so that the call runs during static initialisation, which registers the
// workers before gtest starts the tests. gtest takes ownership of the environment, so it must not
// be deleted here.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

// These paths are compared as whole strings with the recorded requests and also select the request
// that SetReply answers, so they must match what the manager sends exactly.
constexpr char kCheck[] = "/vantorix/api/cloudFile/uploadCheck";
constexpr char kInit[] = "/vantorix/api/cloudFile/init";
constexpr char kOssInfo[] = "/vantorix/api/oss/getOssInfo";
constexpr char kSts[] = "/vantorix/api/oss/getsts";
constexpr char kFinish[] = "/vantorix/api/padTask/updateCloudFileFinish";
constexpr char kInstall[] = "/vantorix/api/padTask/addPadTaskByJiGuang";
// Not a request path but the marker that Paths() puts in place of a neighbouring kOssInfo and kSts
// pair.
constexpr char kRefresh[] = "refresh";
// The expected iconUrl in the APK test spells this host out again, so a change here has to be made
// there too.
constexpr char kFileHost[] = "https://files.vantorix.test";

// Toast texts are compared in full, punctuation included, so a change to the manager's wording has
// to be repeated here.
const std::wstring kUploading = L"文件上传中...";
const std::wstring kUploadFailed = L"文件上传OSS失败";
const std::wstring kIconFailed = L"图标文件上传OSS失败";
const std::wstring kPublishing = L"文件上传成功,正在发布指令";
const std::wstring kInstallFailed = L"安装文件失败";
const std::wstring kNoSpace = L"云空间不足";

// A regex fragment that accepts lower-case hex digits only. It is joined into larger patterns used
// with regex_match, so the whole key has to fit and not just a part of it.
const std::string kGuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

UploadManager* mgr() { return UploadManager::GetInstance(); }

// The folder is made once, on the first call, by the initialiser of the static. The process id in
// its name keeps test processes running side by side apart, and the trailing slash lets callers
// append a file name directly.
std::string Dir() {
  static const std::string dir = [] {
    std::string d = ::testing::TempDir() + "upload_test_" + std::to_string(getpid()) + "/";
    mkdir(d.c_str(), 0755);
    return d;
  }();
  return dir;
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is handed out. An existing file is overwritten; a folder within the name must
// already exist.
std::string WriteFile(const std::string& name, const std::string& bytes) {
  std::string path = Dir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Binary mode keeps the bytes as they are, which the sizes and hashes computed from them rely on.
// A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  // Two hex digits and the terminating null. The %02x keeps a leading zero, so a byte of 5 becomes
  // "05" and the 16 bytes of an MD5 always give 32 characters.
  char hex[3];
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

// A JSON text as it stands inside another JSON text's string value.
std::string Quoted(const std::string& text) {
  // Puts a backslash before quotes and backslashes and writes a line feed as the two characters
  // \n; other characters pass unchanged. The text {"a":1} with a line feed after it becomes
  // {\"a\":1}\n on a single line.
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Returns an empty path when the build fails, so callers assert on the result before using it. The
// name also gives the builder's source path, hence two APKs in one process need different names.
std::string BuildApk(const std::string& name, bool xmlIcon) {
  vxtest::ApkSpec spec;
  spec.xmlIcon = xmlIcon;
  std::string path = Dir() + name;
  if (!vxtest::BuildTestApk(Dir() + name + ".src", path, spec)) return "";
  return path;
}

// One recorded upload event: the phone's id, the text and the display time in milliseconds.
// Equality covers all three fields, so a wrong duration fails a comparison just as a wrong text
// does.
struct Toast {
  int id;
  std::wstring text;
  int ms;
  bool operator==(const Toast& o) const { return id == o.id && text == o.text && ms == o.ms; }
};
// gtest prints values with this operator when a comparison fails. The text is converted to UTF-8
// because a narrow stream can't take a wide string.
std::ostream& operator<<(std::ostream& os, const Toast& t) {
  return os << t.id << " " << wideToUtf8(t.text) << " " << t.ms;
}

// One loopback world: the service with a signed-in demo user and two
// phones (7 and 8), the object store it names, the toasts recorded, and the
// manager holding this store's settings and fresh credentials.
class UploadEnv {
 public:
  // Starts the store before the service that refers to it, points the process at the service,
  // signs the user in, subscribes to toasts and then fetches settings and credentials. It returns
  // false at the first step that fails, so callers assert it before queuing a file. Call it once
  // per object, as a single subscription id is kept for removal.
  bool Start() {
    // The stored bytes are needed later, when the APK test compares the uploaded icon with the
    // original PNG.
    store.KeepBytes(true);
    if (!store.Start()) return false;
    service.AttachObjectStore(&store);
    if (!service.Start()) return false;
    // The final argument 1 replaces a value already set. The variables are in place before the
    // HTTP manager is reset and before the first request is made.
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    setenv("VANTORIX_FILE_HOST_URL", kFileHost, 1);
    HttpManager::GetInstance()->resetForTesting();
    {
      // One lock covers both the user fields and the phone map; it is released at the end of this
      // block, before the requests below are started.
      auto lock = UserManager::getInstance().lock();
      auto& user = UserManager::getInstance().getUserInfo();
      user.userId = FakeService::kDemoUserId;
      user.token = service.SignIn(FakeService::kDemoUserId);
      auto& pads = UserManager::getInstance().getPadInfoMap();
      // The map belongs to a singleton and may still hold phones from an earlier world. Clearing
      // it also guarantees that id 99, used by the "phone gone" case, is unknown.
      pads.clear();
      for (int id : {7, 8}) {
        auto pad = makePadInfo();
        pad->equipmentId = id;
        // Phone 7 gets the code AC32010230007, the very text expected in the install request.
        pad->padCode = "AC3201023000" + std::to_string(id);
        pad->padIp = "10.1.2." + std::to_string(id);
        pads[id] = pad;
      }
    }
    // The callback appends to both vectors under one lock, so the toast and the time at the same
    // index belong together, even when a test reads them while an upload is running.
    subscription_ = EventBus<int, std::wstring, int>::getInstance().addEvent(
        EVENT_UPLOAD_UPDATE, [this](int id, const std::wstring& text, int ms) {
          std::lock_guard<std::mutex> lock(mutex_);
          toasts_.push_back({id, text, ms});
          toastTimes_.push_back(std::chrono::steady_clock::now());
        });
    mgr()->setCredentialWaitForTesting(10s);
    mgr()->reqOssInfo();
    mgr()->reqStsToken();
    // This shows that both requests have reached the service, not that the manager has taken in
    // the answers; the drains that follow are there for that.
    if (!service.WaitForRequests(1, 10s, kOssInfo) || !service.WaitForRequests(1, 10s, kSts)) return false;
    for (int t : {2, 3, 4, 6, 7})
      if (!backend_test::Drain(t)) return false;
    // A matching endpoint shows that the manager now uses this store and not the settings of an
    // earlier world.
    if (mgr()->endpointForTesting() != store.endpoint()) return false;
    // Drops the two setup requests; otherwise the path lists would start with an extra "refresh".
    service.ClearRequests();
    return true;
  }
  // The callback captures this object, so it is removed before the vectors and the mutex are
  // destroyed. Unsetting the variables keeps later code from being pointed at a service that has
  // gone.
  ~UploadEnv() {
    EventBus<int, std::wstring, int>::getInstance().removeEvent(EVENT_UPLOAD_UPDATE, subscription_);
    unsetenv("VANTORIX_API_URL");
    unsetenv("VANTORIX_CA_FILE");
    unsetenv("VANTORIX_FILE_HOST_URL");
  }

  // The paths in arrival order; the two refresh GETs, sent together to two
  // threads, arrive in either order and are shown as one "refresh".
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.Requests()) {
      const bool refresh = r.path == kOssInfo || r.path == kSts;
      // Only two different neighbours are merged. For kSts, kOssInfo, kSts, kOssInfo the second
      // turns the first into "refresh"; the third finds "refresh" at the end and is added, and the
      // fourth merges with it, giving two entries. A refresh request without its partner stays
      // visible under its own path.
      if (refresh && !out.empty() && out.back() != r.path && (out.back() == kOssInfo || out.back() == kSts))
        out.back() = kRefresh;
      else
        out.push_back(r.path);
    }
    return out;
  }
  // Gives the body of the request number nth, counted from 0, among those with this path, or an
  // empty string if there are too few. The counter drops only on a matching path: with nth 1 the
  // first match lowers it to 0 and the second is returned.
  std::string Body(const std::string& path, size_t nth = 0) const {
    for (const auto& r : service.Requests())
      if (r.path == path && nth-- == 0) return r.body;
    return "";
  }
  // Returns a copy made under the lock, so a test can go through it while further toasts arrive.
  std::vector<Toast> Toasts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toasts_;
  }
  // When each toast was posted, in the same order.
  std::vector<std::chrono::steady_clock::time_point> ToastTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toastTimes_;
  }

  // Declared before the service because members are destroyed in reverse order: the service, which
  // was given a pointer to the store, goes first.
  FakeObjectStore store;
  FakeService service;

 private:
  // Guards toasts_ and toastTimes_, which are filled by the event callback and read by the test.
  std::mutex mutex_;
  std::vector<Toast> toasts_;
  std::vector<std::chrono::steady_clock::time_point> toastTimes_;
  int subscription_ = 0;
};

// Checks parseFile without any server. By the table, apk gives type 2, the image extensions 3 and
// everything else 4, and upper case in a name is lowered for the extension but kept in fileName.
TEST(UploadParse, NamesExtensionsTypesAndKeys) {
  struct Case {
    std::string folder, name;
    std::string extension;
    int type;
  } cases[] = {
      {"", "photo.JpEg", "jpeg", 3},
      {"", "archive.tar.gz", "gz", 4},
      {"", "README", "", 4},
      {"", "app.APK", "apk", 2},
      {"", "pic.webp", "webp", 3},
      // The extension comes from the name, never from a folder.
      {"john.doe/", "readme", "", 4},
      // Only 1 to 10 of [a-z0-9] make an extension.
      {"", "odd.tar-gz", "", 4},
      {"", "long.abcdefghijk", "", 4},
      {"", "trailing.", "", 4},
  };
  for (const auto& c : cases) {
    // Has to come before WriteFile, which doesn't create folders. With an empty folder name this
    // is Dir() itself, which exists already, so the call changes nothing.
    mkdir((Dir() + c.folder).c_str(), 0755);
    UploadInfo info;
    info.localPath = utf8ToWide(WriteFile(c.folder + c.name, "hello"));
    ASSERT_TRUE(UploadManager::parseFile(info)) << c.name;
    EXPECT_EQ(info.fileName, c.name);
    EXPECT_EQ(info.extension, c.extension) << c.name;
    EXPECT_EQ(info.fileType, c.type) << c.name;
    // The dot is expected even without an extension: the key for README is "userFile/", the id and
    // a final dot.
    EXPECT_TRUE(std::regex_match(info.filePath, std::regex("userFile/" + kGuid + "\\." + c.extension)))
        << info.filePath;
    // Each case writes the same five bytes, "hello", so one size and one fixed MD5 serve them all.
    EXPECT_EQ(info.fileSize, 5);
    EXPECT_EQ(info.fileMd5, "5d41402abc4b2a76b9719d911017c592");
  }
  UploadInfo missing;
  missing.localPath = utf8ToWide(Dir() + "no such file");
  EXPECT_FALSE(UploadManager::parseFile(missing));
}

// Feeds parseBadging prepared text, so no tool has to run. The package line also holds similarly
// named attributes with other values, such as platformBuildVersionName='10.0.0', which must not be
// taken for the version.
TEST(UploadParse, BadgingOutput) {
  const std::string head =
      "package: name='com.example.probe' versionCode='42' versionName='1.2.3' platformBuildVersionName='10.0.0' "
      "platformBuildVersionCode='' compileSdkVersion='29' compileSdkVersionCodename='10.0.0'\n"
      "sdkVersion:'21'\ntargetSdkVersion:'29'\napplication-label:'Probe App'\n";
  struct Case {
    std::string icon;
    std::string keyPattern;  // empty: no icon key
  } cases[] = {
      {"res/mipmap-mdpi-v4/ic_launcher.png", "agent/mallApp/icon/" + kGuid + "\\.png"},
      {"res/drawable/icon.PNG", "agent/mallApp/icon/" + kGuid + "\\.png"},
      {"res/drawable/icon.xml", ""},
      {"res/drawable.v2/icon", ""},
      {"../../x.sh;rm", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    UploadInfo info;
    std::string out = head + "application: label='Probe App' icon='" + c.icon + "'\n";
    UploadManager::parseBadging(out, info);
    EXPECT_EQ(info.packageName, "com.example.probe");
    EXPECT_EQ(info.versionCode, "42");
    EXPECT_EQ(info.versionName, "1.2.3");
    EXPECT_EQ(info.appLabel, "Probe App");
    // The icon path is kept exactly as found, even where no key is made from it. A key needs a
    // usable image extension: PNG is lowered to png, while xml, a dot that is only in the folder
    // name, and "sh;rm" give none.
    EXPECT_EQ(info.iconPath, c.icon);
    if (c.keyPattern.empty())
      EXPECT_EQ(info.iconKey, "") << c.icon;
    else
      EXPECT_TRUE(std::regex_match(info.iconKey, std::regex(c.keyPattern))) << info.iconKey;
  }
  // No tool output: empty package data, no icon.
  UploadInfo none;
  UploadManager::parseBadging("", none);
  // The joined text is empty only if all four fields are, so one check covers them.
  EXPECT_EQ(none.packageName + none.versionCode + none.appLabel + none.iconKey, "");
}

// Follows one APK with a PNG icon through the whole path. The bodies are compared as complete
// text, so member order, number or string form and the final line feed matter as well.
TEST(UploadPipeline, ApkIsCheckedRegisteredUploadedFinishedAndInstalled) {
  const std::string apk = BuildApk("probe.apk", false);
  ASSERT_FALSE(apk.empty()) << "the sample APK could not be built";
  // Size and hash are taken from the file just built, so the expected requests hold whatever bytes
  // the builder produces.
  const std::string bytes = ReadFile(apk);
  const std::string md5 = Md5Hex(bytes);
  const std::string size = std::to_string(bytes.size());
  UploadEnv env;
  ASSERT_TRUE(env.Start());

  mgr()->addUploadTask(utf8ToWide(apk), 7);
  ASSERT_TRUE(mgr()->drainForTesting(60s));

  // No "refresh" is expected here, unlike for the text files and the XML-icon APK in the Outcomes
  // test, which upload no icon first.
  EXPECT_EQ(env.Paths(), (std::vector<std::string>{kCheck, kInit, kFinish, kInstall}));
  // The store holds the icon (the PNG's own bytes) and the file, both PUTs
  // signed with the credentials the service handed out.
  FakeObjectStore::Object icon, file;
  std::string iconGuid, fileGuid;
  // The ids in the keys aren't known beforehand, so they are captured from the stored objects and
  // put into the expected bodies below. That ties what the service was told to what was really
  // stored. An object with any other key is caught by the count of 2.
  for (const auto& o : env.store.Objects()) {
    std::smatch m;
    if (std::regex_match(o.key, m, std::regex("agent/mallApp/icon/(" + kGuid + ")\\.png"))) {
      icon = o;
      iconGuid = m[1];
    } else if (std::regex_match(o.key, m, std::regex("userFile/(" + kGuid + ")\\.apk"))) {
      file = o;
      fileGuid = m[1];
    }
  }
  ASSERT_FALSE(iconGuid.empty());
  ASSERT_FALSE(fileGuid.empty());
  EXPECT_EQ(env.store.Objects().size(), 2u);
  EXPECT_EQ(icon.bytes, vxtest::TestIconPng());
  EXPECT_EQ(file.md5, md5);
  for (const auto& put : env.store.Puts()) EXPECT_EQ(put.status, 200) << put.key << " " << put.error_code;

  EXPECT_EQ(env.Body(kCheck), "{\"fileItems\":[{\"fileLength\":" + size + ",\"fileMd5\":\"" + md5 +
                                  "\",\"fileName\":\"probe.apk\",\"fileType\":2}]}\n");
  // A JSON document carried as a string inside the init request. Its own final line feed therefore
  // shows up there as an escaped \n, which Quoted supplies.
  const std::string apkInfo = "{\"iconUrl\":\"https://files.vantorix.test/agent/mallApp/icon/" + iconGuid +
                              ".png\",\"isSystem\":false,\"name\":\"Probe App\",\"packageName\":\"com.example.probe\","
                              "\"packagePath\":\"" + apk + "\",\"versionCode\":\"42\",\"versionName\":\"1.2.3\"}\n";
  // The userId 10001 has to agree with the demo user signed in by UploadEnv.
  EXPECT_EQ(env.Body(kInit), "{\"apkInfo\":\"" + Quoted(apkInfo) + "\",\"fileLength\":" + size + ",\"fileMd5\":\"" +
                                 md5 + "\",\"fileOriginName\":\"probe.apk\",\"fileType\":2,\"md5\":\"" + md5 +
                                 "\",\"operType\":2,\"userId\":10001}\n");
  EXPECT_EQ(env.Body(kFinish), "{\"fileId\":7001,\"filePath\":\"userFile/" + fileGuid + ".apk\"}\n");
  // The file's download address is built from the store's endpoint, whereas iconUrl above uses the
  // configured file host. The fileId is the same 7001 as in the finish request.
  const std::string content = "{\"downloadUrl\":\"https://" + env.store.endpoint() + "/vantorix-files/userFile/" +
                              fileGuid + ".apk\",\"fileId\":7001,\"fileName\":\"probe.apk\",\"fileType\":2}\n";
  EXPECT_EQ(env.Body(kInstall), "{\"taskList\":[{\"equipmentId\":\"7\",\"padCode\":\"AC32010230007\","
                                "\"padIp\":\"10.1.2.7\",\"taskContent\":\"" +
                                    Quoted(content) + "\",\"taskType\":10000}]}\n");
  // Shown under way from the moment the file opens, again when the upload
  // itself starts.
  EXPECT_EQ(env.Toasts(), (std::vector<Toast>{{7, kUploading, 5000}, {7, kUploading, 5000}, {7, kPublishing, 2000}}));
  // An empty rejected text for each record means that the fake service found nothing to object to
  // in the requests.
  for (const auto& r : env.service.Records()) EXPECT_EQ(r.rejected, "") << r.request.path;
}

// One small world per outcome: what the service saw and what was toasted.
TEST(UploadPipeline, Outcomes) {
  const std::string text = WriteFile("notes.txt", "some notes\n");
  const std::string xmlApk = BuildApk("xml-icon.apk", true);
  ASSERT_FALSE(xmlApk.empty());
  struct Case {
    const char* name;
    std::string path;
    int32_t id;
    // Prepares the fakes for one case, such as a forced reply or failing PUTs; nullptr leaves them
    // as Start set them up.
    std::function<void(UploadEnv&)> setup;
    std::vector<std::string> paths;
    std::vector<std::wstring> toasts;  // for the id, in order, after the first "uploading"; durations by text
  };
  // The requests for a file that the cloud doesn't have yet, when no step stops the run and no
  // retry is needed.
  const std::vector<std::string> full = {kCheck, kInit, kRefresh, kFinish, kInstall};
  const Case cases[] = {
      {"already in the cloud", text, 7,
       [&](UploadEnv& env) {
         FakeService::CloudFile f;
         f.userId = FakeService::kDemoUserId;
         // The hash comes from the file itself, so the check finds this entry. Registration,
         // upload and finish are then skipped, leaving just the check and the install.
         f.fileMd5 = Md5Hex(ReadFile(text));
         f.fileName = "notes.txt";
         // The length of "some notes" with its line feed.
         f.fileSize = 11;
         f.fileType = 4;
         f.downloadUrl = "https://files.vantorix.test/userFile/earlier.txt";
         env.service.AddCloudFile(f);
       },
       {kCheck, kInstall},
       {kPublishing}},
      // A full space is told, and the file is still registered and sent.
      {"1026 still registers", text, 7, [](UploadEnv& env) { env.service.SetCloudCapacity(1); }, full,
       {kNoSpace, kUploading, kPublishing}},
      {"non-APK asks twice more", text, 7, nullptr, full, {kUploading, kPublishing}},
      {"APK with an XML icon", xmlApk, 7, nullptr, full, {kUploading, kPublishing}},
      {"token expired once", text, 7, [](UploadEnv& env) { env.store.FailNextPuts(1, "SecurityTokenExpired"); },
       {kCheck, kInit, kRefresh, kRefresh, kFinish, kInstall},
       {kUploading, kUploadFailed, kUploading, kPublishing}},
      {"both attempts fail", text, 7, [](UploadEnv& env) { env.store.FailNextPuts(2, "InvalidAccessKeyId"); },
       {kCheck, kInit, kRefresh, kRefresh},
       {kUploading, kUploadFailed, kUploading, kUploadFailed}},
      {"registration refused", text, 7, [](UploadEnv& env) { env.service.SetReply(kInit, FakeService::Reply(500, "x")); },
       {kCheck, kInit}, {kUploadFailed}},
      {"registration answered with a text", text, 7,
       [](UploadEnv& env) { env.service.SetReply(kInit, FakeService::Ok(Json::Value("x"))); }, {kCheck, kInit},
       {kUploadFailed}},
      {"registration answered with an empty object", text, 7,
       [](UploadEnv& env) { env.service.SetReply(kInit, FakeService::Ok(Json::Value(Json::objectValue))); },
       {kCheck, kInit}, {kUploadFailed}},
      {"check refused", text, 7, [](UploadEnv& env) { env.service.SetReply(kCheck, FakeService::Reply(500, "x")); },
       full, {L"检查文件失败", kUploading, kPublishing}},
      // An unreadable check is a failed check: told, then on as a new file.
      {"check reply with a text id", text, 7,
       [](UploadEnv& env) {
         Json::Value files(Json::arrayValue);
         files[0]["fileId"] = "not a number";
         env.service.SetReply(kCheck, FakeService::Ok(files));
       },
       full, {L"检查文件失败", kUploading, kPublishing}},
      {"check reply listing no objects", text, 7,
       [](UploadEnv& env) {
         Json::Value files(Json::arrayValue);
         // The reply is an array, as expected, but its elements are a number and a text where
         // objects belong.
         files.append(1);
         files.append("x");
         env.service.SetReply(kCheck, FakeService::Ok(files));
       },
       full, {L"检查文件失败", kUploading, kPublishing}},
      // The file is in the store, but without a readable finish there is
      // nothing to install: the user is told.
      {"finish answered with a text id", text, 7,
       [](UploadEnv& env) {
         // A download address is present and only the id has the wrong type, so the id alone has
         // to make the finish unreadable.
         Json::Value data(Json::objectValue);
         data["fileId"] = "abc";
         data["downloadUrl"] = "https://files.vantorix.test/userFile/x.txt";
         env.service.SetReply(kFinish, FakeService::Ok(data));
       },
       {kCheck, kInit, kRefresh, kFinish}, {kUploading, kInstallFailed}},
      {"finish answered with a text", text, 7,
       [](UploadEnv& env) { env.service.SetReply(kFinish, FakeService::Ok(Json::Value("x"))); },
       {kCheck, kInit, kRefresh, kFinish}, {kUploading, kInstallFailed}},
      {"finish answered with an empty object", text, 7,
       [](UploadEnv& env) { env.service.SetReply(kFinish, FakeService::Ok(Json::Value(Json::objectValue))); },
       {kCheck, kInit, kRefresh, kFinish}, {kUploading, kInstallFailed}},
      {"finish refused", text, 7,
       [](UploadEnv& env) { env.service.SetReply(kFinish, FakeService::Reply(500, "x")); },
       {kCheck, kInit, kRefresh, kFinish}, {kUploading, kInstallFailed}},
      {"phone gone", text, 99, nullptr, {kCheck, kInit, kRefresh, kFinish},
       {kUploading, kPublishing, kInstallFailed}},
      {"install refused", text, 7,
       [](UploadEnv& env) { env.service.SetReply(kInstall, FakeService::Reply(500, "x")); }, full,
       {kUploading, kPublishing, kInstallFailed}},
  };
  // Texts not listed here get 2000 ms when the expected toasts are built below.
  const std::map<std::wstring, int> durations = {{kUploading, 5000}};
  // Each case gets its own servers and toast list, so nothing recorded for one case counts in the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    ASSERT_TRUE(env.Start());
    // Runs after Start, so that the fetch of settings isn't disturbed, and before the file is
    // queued, so that the prepared replies are there for its first request. The test for null
    // matters because calling an empty std::function throws.
    if (c.setup) c.setup(env);
    mgr()->addUploadTask(utf8ToWide(c.path), c.id);
    ASSERT_TRUE(mgr()->drainForTesting(60s));
    EXPECT_EQ(env.Paths(), c.paths);
    // Every readable file is shown under way before it is hashed.
    std::vector<Toast> expected = {{c.id, kUploading, 5000}};
    // For "both attempts fail" this gives five toasts: the leading "uploading", then uploading,
    // failed, uploading, failed, with 5000 ms for each uploading and 2000 ms for each failure.
    for (const auto& t : c.toasts) expected.push_back({c.id, t, durations.count(t) ? durations.at(t) : 2000});
    EXPECT_EQ(env.Toasts(), expected);
    for (const auto& r : env.service.Records()) EXPECT_EQ(r.rejected, "") << r.request.path;
    // These extra checks are chosen by the case's name, so renaming a case means changing the text
    // here as well, or the checks are silently skipped.
    if (std::string(c.name) == "token expired once") {
      // The retry signs with the credentials fetched after the failure.
      auto puts = env.store.Puts();
      ASSERT_EQ(puts.size(), 2u);
      EXPECT_NE(puts[0].access_key_id, puts[1].access_key_id);
      EXPECT_EQ(puts[1].status, 200);
    }
    if (std::string(c.name) == "APK with an XML icon") {
      // Without a stored icon the member is left out altogether rather than sent empty, and the
      // file is the single object in the store.
      EXPECT_EQ(env.Body(kInit).find("iconUrl"), std::string::npos);
      EXPECT_EQ(env.store.Objects().size(), 1u);
    }
  }
}

// A file that is gone, and a folder, which opens but cannot be read: each
// is told as a failed upload and sends nothing; the next file runs.
TEST(UploadPipeline, UnreadableFileIsToldSendsNothingAndTheNextFileRuns) {
  UploadEnv env;
  ASSERT_TRUE(env.Start());
  // The .apk ending gives the folder the name of an installable file, though there are no file
  // bytes to read.
  mkdir((Dir() + "folder.apk").c_str(), 0755);
  mgr()->addUploadTask(utf8ToWide(Dir() + "gone.txt"), 8);
  mgr()->addUploadTask(utf8ToWide(Dir() + "folder.apk"), 8);
  mgr()->addUploadTask(utf8ToWide(WriteFile("present.txt", "present")), 7);
  ASSERT_TRUE(mgr()->drainForTesting(60s));
  // Three tasks were queued but one run of requests is expected, which shows that the first two
  // sent nothing.
  EXPECT_EQ(env.Paths(), (std::vector<std::string>{kCheck, kInit, kRefresh, kFinish, kInstall}));
  EXPECT_NE(env.Body(kCheck).find("\"fileName\":\"present.txt\""), std::string::npos);
  std::vector<Toast> toasts = env.Toasts();
  ASSERT_FALSE(toasts.empty());
  // The gone file fails at once; the folder may show the start first.
  EXPECT_EQ(toasts[0], (Toast{8, kUploadFailed, 2000}));
  // Removes the optional toast so that one expected list fits both outcomes. Index 1 is its only
  // possible place: after the gone file's failure and before the folder's own.
  if (toasts.size() > 1 && toasts[1] == Toast{8, kUploading, 5000}) toasts.erase(toasts.begin() + 1);
  EXPECT_EQ(toasts, (std::vector<Toast>{{8, kUploadFailed, 2000},
                                        {8, kUploadFailed, 2000},
                                        {7, kUploading, 5000},
                                        {7, kUploading, 5000},
                                        {7, kPublishing, 2000}}));
}

// "云空间不足" is not replaced at once by the next step's toast: the next one
// comes no sooner than its 2 s are over.
TEST(UploadPipeline, AFullCloudSpaceIsGivenItsTimeOnScreen) {
  UploadEnv env;
  ASSERT_TRUE(env.Start());
  env.service.SetCloudCapacity(1);
  mgr()->addUploadTask(utf8ToWide(WriteFile("full.txt", "no room")), 7);
  ASSERT_TRUE(mgr()->drainForTesting(60s));
  const std::vector<Toast> toasts = env.Toasts();
  const auto times = env.ToastTimes();
  // Asserted before indexing: uploading, no space, uploading, publishing.
  ASSERT_EQ(toasts.size(), 4u);
  ASSERT_EQ(toasts[1], (Toast{7, kNoSpace, 2000}));
  // The times were taken as the toasts arrived, so this is the gap between "no space" and the
  // toast that replaces it.
  EXPECT_GE(times[2] - times[1], 2000ms);
  EXPECT_EQ(toasts[2], (Toast{7, kUploading, 5000}));
}

// A hash that takes long (a slow pipe here, fed piece by piece) keeps
// "文件上传中..." up before anything is sent.
TEST(UploadPipeline, TheUploadIsShownUnderWayWhileAFileIsHashed) {
  UploadEnv env;
  ASSERT_TRUE(env.Start());
  const std::string pipe = Dir() + "slow.bin";
  // mkfifo fails if the name already exists, so a leftover is removed first.
  unlink(pipe.c_str());
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string piece(1 << 20, 'p');
  // Known to the cloud space, so that only the install task follows.
  FakeService::CloudFile f;
  f.userId = FakeService::kDemoUserId;
  // The hash of all three pieces joined. The check finds the entry only if the manager hashed the
  // pipe's whole content, so the short path list below confirms that too.
  f.fileMd5 = Md5Hex(piece + piece + piece);
  f.fileName = "slow.bin";
  f.fileType = 4;
  f.downloadUrl = "https://files.vantorix.test/userFile/slow.bin";
  env.service.AddCloudFile(f);
  // With no interval, each piece read can bring another toast, so the test needn't wait seconds
  // for one. The manager is shared between tests, hence the interval is set again after the drain.
  mgr()->setHashToastIntervalForTesting(0ms);
  mgr()->addUploadTask(utf8ToWide(pipe), 7);
  auto uploadingToasts = [&] {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& t : env.Toasts()) n += t == Toast{7, kUploading, 5000};
    return n;
  };
  {
    // Leaving this block closes the writing end, which gives the hash its end of file. The drain
    // has to come after that, as the hash would otherwise wait for more data.
    std::ofstream out(pipe, std::ios::binary);  // opens once the hash has opened the pipe
    for (size_t i = 1; i <= 3; ++i) {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (uploadingToasts() < i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // Round i sees exactly i toasts before piece i is written: one with no data sent, two after
      // 1 MiB, three after 2 MiB. With the pipe empty the hash is blocked, so the count can't run
      // ahead.
      ASSERT_EQ(uploadingToasts(), i);
      EXPECT_TRUE(env.service.Requests().empty()) << "nothing is sent while the file is hashed";
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      out.flush();
    }
  }
  ASSERT_TRUE(mgr()->drainForTesting(60s));
  mgr()->setHashToastIntervalForTesting(4000ms);
  EXPECT_EQ(env.Paths(), (std::vector<std::string>{kCheck, kInstall}));
  // At least three, as the last piece may bring one more after the loop has stopped counting.
  EXPECT_GE(uploadingToasts(), 3u);
  EXPECT_EQ(env.Toasts().back(), (Toast{7, kPublishing, 2000}));
  unlink(pipe.c_str());
}

TEST(UploadPipeline, TwoFilesRunStrictlyOneAfterTheOther) {
  UploadEnv env;
  ASSERT_TRUE(env.Start());
  // The first file's upload is slow, so the second waits in the queue.
  env.store.SlowNextPuts(1, 300ms);
  mgr()->addUploadTask(utf8ToWide(WriteFile("first.txt", "first")), 7);
  mgr()->addUploadTask(utf8ToWide(WriteFile("second.txt", "second")), 8);
  ASSERT_TRUE(mgr()->drainForTesting(60s));
  std::vector<std::string> one = {kCheck, kInit, kRefresh, kFinish, kInstall};
  std::vector<std::string> both = one;
  // The expected list is one full run followed by another. If the second file began before the
  // first was done, its requests would fall between the first one's and the lists would differ.
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(env.Paths(), both);
  EXPECT_NE(env.Body(kCheck, 0).find("first.txt"), std::string::npos);
  EXPECT_NE(env.Body(kCheck, 1).find("second.txt"), std::string::npos);
  EXPECT_EQ(env.Toasts(), (std::vector<Toast>{{7, kUploading, 5000},
                                              {7, kUploading, 5000},
                                              {7, kPublishing, 2000},
                                              {8, kUploading, 5000},
                                              {8, kUploading, 5000},
                                              {8, kPublishing, 2000}}));
}

// Last in this file: the manager stays stopped for the rest of the process.
TEST(UploadPipeline, ShutdownAbortsTheRunningUploadAndDropsTheRest) {
  UploadEnv env;
  ASSERT_TRUE(env.Start());
  // Far longer than the 20 s allowed for Shutdown below, so returning in time means that the
  // running upload was cut short and not waited for.
  env.store.SlowNextPuts(1, 60s);
  mgr()->addUploadTask(utf8ToWide(WriteFile("big.txt", "big")), 7);
  mgr()->addUploadTask(utf8ToWide(WriteFile("waiting.txt", "waiting")), 7);
  // Makes sure that Shutdown comes while the PUT is under way; without this wait it could hit an
  // earlier step and the expected paths would vary.
  ASSERT_TRUE(env.store.WaitForStartedPuts(1, 30s));
  // Runs on another thread so that the wait can be limited. The future from std::async still waits
  // for Shutdown to return when it is destroyed.
  auto stopped = std::async(std::launch::async, [] { UploadManager::Shutdown(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  // A file queued after Shutdown has to be ignored: neither it nor waiting.txt may add a request
  // or a toast.
  mgr()->addUploadTask(utf8ToWide(WriteFile("late.txt", "late")), 7);
  EXPECT_EQ(env.Paths(), (std::vector<std::string>{kCheck, kInit, kRefresh}));
  EXPECT_TRUE(env.store.Objects().empty());
  // Both toasts belong to big.txt, one from opening the file and one from starting its upload. The
  // abort itself isn't told as a failure.
  EXPECT_EQ(env.Toasts(), (std::vector<Toast>{{7, kUploading, 5000}, {7, kUploading, 5000}}));
}

}  // namespace
