#include "app/files/upload_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/hash_util.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "platform/oss/oss.h"

namespace {

constexpr wchar_t kOssInfoPath[] = L"/vantorix/api/oss/getOssInfo";
constexpr wchar_t kStsPath[] = L"/vantorix/api/oss/getsts";
constexpr wchar_t kCheckPath[] = L"/vantorix/api/cloudFile/uploadCheck";
constexpr wchar_t kInitPath[] = L"/vantorix/api/cloudFile/init";
constexpr wchar_t kFinishPath[] = L"/vantorix/api/padTask/updateCloudFileFinish";
constexpr wchar_t kInstallPath[] = L"/vantorix/api/padTask/addPadTaskByJiGuang";

constexpr char kFilePrefix[] = "userFile/";
constexpr char kIconPrefix[] = "agent/mallApp/icon/";

constexpr wchar_t kUploadingText[] = L"文件上传中...";
constexpr int kUploadingMs = 5000;
constexpr wchar_t kUploadFailedText[] = L"文件上传OSS失败";
constexpr int kNoSpaceMs = 2000;

std::atomic<UploadManager*> g_instance{nullptr};

std::wstring Url(const wchar_t* path) { return AppConfig::getInstance().getApiBaseUrl() + path; }

void Post(const wchar_t* path, const Json::Value& body, HttpManager::SuccessCallback onOk,
          HttpManager::ErrorCallback onError) {
  HttpManager::GetInstance()->http_post_token_sync_headers(Url(path), compactJson(body), {}, std::move(onOk),
                                                           std::move(onError));
}

std::string Text(const Json::Value& object, const char* key) {
  const Json::Value& v = object[key];
  return v.isNull() ? std::string() : v.asString();
}

// Reply readers that never throw: a value of the wrong type makes the whole
// reply unreadable, so a step fails visibly instead of its pipeline ending
// in an exception with nothing shown. An absent value reads as empty or 0.
bool ReadText(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value* v = object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
  if (!v || v->isNull()) {
    out->clear();
    return true;
  }
  if (!v->isString()) return false;
  *out = v->asString();
  return true;
}

bool ReadId(const Json::Value& v, int64_t* out) {
  if (v.isNull()) {
    *out = 0;
    return true;
  }
  if (!v.isInt64()) return false;
  *out = v.asInt64();
  return true;
}

}  // namespace

UploadManager* UploadManager::GetInstance() {
  static UploadManager* instance = [] {
    oss::InitializeSdk();
    auto* made = new UploadManager();
    g_instance.store(made);
    return made;
  }();
  return instance;
}

void UploadManager::Shutdown() {
  if (UploadManager* manager = g_instance.load()) manager->Stop();
}

UploadManager::UploadManager() : control_(std::make_shared<oss::TransferControl>()) {}

void UploadManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  control_->Abort();
  queue_.Stop();
  queue_.Join();
  oss::ShutdownSdk();
  LogDebug("UploadManager stopped");
}

bool UploadManager::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

UploadManager::OssSettings UploadManager::settings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return oss_;
}

std::string UploadManager::endpointForTesting() { return settings().endpoint; }

bool UploadManager::drainForTesting(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  queue_.PostTask([done] { done->set_value(); });
  return future.wait_for(timeout) == std::future_status::ready;
}

void UploadManager::addUploadTask(const std::wstring& path, int32_t equipmentId) {
  queue_.PostTask([this, path, equipmentId] { runUploadTask(path, equipmentId); });
}

void UploadManager::reqOssInfo() {
  fetchSettings(kOssInfoPath, {{"bucket", &OssSettings::bucket}, {"endpoint", &OssSettings::endpoint}},
                &UploadManager::oss_replies_);
}

void UploadManager::reqStsToken() {
  fetchSettings(kStsPath,
                {{"AccessKeyId", &OssSettings::keyId},
                 {"SecurityToken", &OssSettings::token},
                 {"AccessKeySecret", &OssSettings::keySecret}},
                &UploadManager::sts_replies_);
}

void UploadManager::fetchSettings(const wchar_t* path, std::vector<std::pair<const char*, Field>> fields,
                                  uint64_t UploadManager::*replies) {
  // Every reply, a failure too, counts, so a retry waiting for it goes on.
  auto counted = [this, replies] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++(this->*replies);
    }
    cv_.notify_all();
  };
  HttpManager::GetInstance()->http_get_token(
      Url(path),
      [this, fields, counted](const Json::Value& reply) {
        try {
          const Json::Value& data = reply["data"];
          std::vector<std::string> values;
          for (const auto& [key, field] : fields) values.push_back(Text(data, key));
          std::lock_guard<std::mutex> lock(mutex_);
          for (size_t i = 0; i < fields.size(); ++i) oss_.*(fields[i].second) = values[i];
        } catch (const std::exception& e) {
          LogError("UploadManager: unreadable object-storage reply: {}", e.what());
        }
        counted();
      },
      [counted](int, const std::wstring&) { counted(); });
}

void UploadManager::refreshCredentials() {
  uint64_t oss_before, sts_before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    oss_before = oss_replies_;
    sts_before = sts_replies_;
  }
  reqOssInfo();
  reqStsToken();
  std::unique_lock<std::mutex> lock(mutex_);
  bool replied = cv_.wait_for(lock, credential_wait_, [&] {
    return stopping_ || (oss_replies_ > oss_before && sts_replies_ > sts_before);
  });
  if (!replied) LogWarn("UploadManager: no new object-storage credentials in time; retrying with the old ones");
}

void UploadManager::toast(const UploadInfo& info, const std::wstring& text, int ms) {
  EventBus<int, std::wstring, int>::getInstance().postEvent(EVENT_UPLOAD_UPDATE, info.equipmentId, text, ms);
}

std::string UploadManager::checkedExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return "";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  }
  return ext;
}

int32_t UploadManager::fileTypeOf(const std::string& extension) {
  std::string up;
  for (char c : extension) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (up == "APK") return 2;
  static const char* const kPictures[] = {"PNG", "JPG", "JPEG", "JPE", "GIF", "BMP", "SVG", "WEBP", "TIFF", "TIF"};
  for (const char* p : kPictures)
    if (up == p) return 3;
  return 4;
}

bool UploadManager::parseFile(UploadInfo& info, const std::function<void()>& reading) {
  std::string path = wideToUtf8(info.localPath);
  size_t slash = path.rfind('/');
  // The name is the last path piece; the extension comes from the name
  // alone, never from a folder ("/home/john.doe/readme").
  info.fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  info.extension = checkedExtension(info.fileName);
  info.fileMd5 = fileMd5Hex(info.localPath, reading);
  if (info.fileMd5.empty()) return false;
  struct stat st {};
  info.fileSize = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  info.filePath = kFilePrefix + makeGuidString() + "." + info.extension;
  LogDebug("UploadManager parse file {}", info.fileName);
  info.fileType = fileTypeOf(info.extension);
  return true;
}

void UploadManager::parseBadging(const std::string& output, UploadInfo& info) {
  info.packageName = extractQuotedValue(output, "package");
  info.versionName = extractQuotedValue(output, "versionName");
  info.versionCode = extractQuotedValue(output, "versionCode");
  info.appLabel = extractQuotedValue(output, "application-label");
  info.iconPath = extractQuotedValue(output, "icon=");
  info.iconKey.clear();
  if (info.iconPath.empty() || info.iconPath.find(".xml") != std::string::npos) return;
  // The icon's name comes from inside the APK: only a plain extension may
  // reach the object key; anything else counts as an icon without a picture.
  std::string ext = checkedExtension(info.iconPath.substr(info.iconPath.rfind('/') + 1));
  if (ext.empty()) return;
  info.iconKey = kIconPrefix + makeGuidString() + "." + ext;
}

void UploadManager::runUploadTask(const std::wstring& path, int32_t equipmentId) {
  try {
    if (stopping()) return;
    UploadInfo info;
    info.localPath = path;
    info.equipmentId = equipmentId;
    // The MD5 of a large file takes long (a minute for 11 GiB): the user
    // sees the upload under way from the moment the file opens, and the
    // toast stays up while the hash goes on.
    bool shown = false;
    std::chrono::steady_clock::time_point shownAt;
    auto uploading = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (shown && now - shownAt < hash_toast_interval_) return;
      toast(info, kUploadingText, kUploadingMs);
      shown = true;
      shownAt = now;
    };
    // An unreadable file ends here, before any request, with the failure
    // the user would otherwise never hear of.
    if (!parseFile(info, uploading)) {
      toast(info, kUploadFailedText, 2000);
      return;
    }
    reqUploadCheck(info);
    if (stopping()) return;
    if (info.fileId > 0) {
      // Already in the cloud space: only the install task.
      if (info.downloadUrl.empty()) {
        LogDebug("UploadManager no download address for {}", info.fileName);
        toast(info, L"安装文件失败", 2000);
        return;
      }
      reqInstallTask(info);
      return;
    }
    if (info.fileType == 2) parseApkBadging(info);
    reqInitFile(info);
    if (info.fileId <= 0 || stopping()) return;
    if (!uploadIcon(info) && !stopping()) {
      refreshCredentials();
      if (stopping()) return;
      uploadIcon(info);
    }
    if (stopping()) return;
    if (!uploadFile(info)) {
      if (stopping()) return;
      refreshCredentials();
      if (stopping() || !uploadFile(info)) return;
    }
    if (stopping()) return;
    if (!reqUpdateFileFinish(info) || info.downloadUrl.empty()) {
      LogDebug("UploadManager finish not confirmed for {}", info.fileName);
      toast(info, L"安装文件失败", 2000);
      return;
    }
    if (stopping()) return;
    reqInstallTask(info);
  } catch (const std::exception& e) {
    LogError("UploadManager::runUploadTask ended: {}", e.what());
  }
}

void UploadManager::reqUploadCheck(UploadInfo& info) {
  Json::Value item(Json::objectValue);
  item["fileLength"] = Json::Int64(info.fileSize);
  item["fileMd5"] = info.fileMd5;
  item["fileName"] = info.fileName;
  item["fileType"] = info.fileType;
  Json::Value body(Json::objectValue);
  body["fileItems"].append(item);
  LogDebug("UploadManager check file {}", info.fileName);
  bool full = false;
  auto failed = [&](int code) {
    toast(info, L"检查文件失败", 2000);
    LogDebug("UploadManager::reqUploadCheck()-> Check fail code ={}", code);
  };
  Post(
      kCheckPath, body,
      [&](const Json::Value& reply) {
        if (reply["code"].asInt() == 1026) {
          toast(info, L"云空间不足", kNoSpaceMs);
          full = true;
          return;
        }
        const Json::Value& data = reply["data"];
        if (data.isNull()) return;
        // The last element wins; an element of the wrong shape makes the
        // reply unreadable, which counts as a failed check.
        std::string url;
        int64_t id = 0;
        bool readable = data.isArray();
        if (readable) {
          for (const Json::Value& file : data) {
            if (!file.isObject() || !ReadText(file, "downloadUrl", &url) || !ReadId(file["fileId"], &id)) {
              readable = false;
              break;
            }
          }
        }
        if (!readable) {
          LogWarn("UploadManager: unreadable check reply for {}", info.fileName);
          failed(-2);
          return;
        }
        if (data.empty()) return;
        info.downloadUrl = url;
        info.fileId = id;
      },
      [&](int code, const std::wstring&) { failed(code); });
  if (full) {
    // The file still goes on to be registered; the next toast replaces this
    // one, so it is given its time to be read first.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(kNoSpaceMs), [this] { return stopping_; });
  }
}

void UploadManager::parseApkBadging(UploadInfo& info) {
  parseBadging(runAaptBadging(info.localPath), info);
}

void UploadManager::reqInitFile(UploadInfo& info) {
  Json::Value package(Json::objectValue);
  package["isSystem"] = false;
  package["name"] = info.appLabel;
  package["packageName"] = info.packageName;
  package["packagePath"] = wideToUtf8(info.localPath);
  package["versionCode"] = info.versionCode;
  package["versionName"] = info.versionName;
  if (!info.iconKey.empty()) package["iconUrl"] = AppConfig::getInstance().getFileHost() + "/" + info.iconKey;
  int64_t userId;
  {
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  Json::Value body(Json::objectValue);
  body["apkInfo"] = compactJson(package);
  body["fileLength"] = Json::Int64(info.fileSize);
  body["fileMd5"] = info.fileMd5;
  body["fileOriginName"] = info.fileName;
  body["fileType"] = info.fileType;
  body["md5"] = info.fileMd5;
  body["operType"] = 2;
  body["userId"] = Json::Int64(userId);
  LogDebug("UploadManager init file {}", info.fileName);
  bool registered = false;
  Post(
      kInitPath, body,
      [&](const Json::Value& reply) {
        int64_t id = 0;
        if (!ReadId(reply["data"], &id) || id <= 0) {
          LogWarn("UploadManager: unreadable init reply for {}", info.fileName);
          return;
        }
        info.fileId = id;
        registered = true;
      },
      [&](int code, const std::wstring&) { LogDebug("UploadManager::reqInitFile()-> Init fail code ={}", code); });
  // Nothing is uploaded for a file the service did not register; the user
  // hears of it with the upload's own failure text.
  if (!registered) toast(info, kUploadFailedText, 2000);
}

// A new client per upload, so each one uses the settings held at that moment.
oss::PutObjectOutcome UploadManager::putObject(const std::string& key, std::shared_ptr<std::iostream> body,
                                               const oss::TransferProgress& progress) {
  oss::ClientConfiguration conf;
  conf.caFile = AppConfig::getInstance().getCaFile();
  conf.control = control_;
  OssSettings s = settings();
  oss::OssClient client(s.endpoint, s.keyId, s.keySecret, s.token, conf);
  oss::PutObjectRequest request(s.bucket, key, std::move(body));
  request.setTransferProgress(progress);
  return client.PutObject(request);
}

bool UploadManager::uploadIcon(UploadInfo& info) {
  LogDebug("UploadManager upload icon {}", info.fileName);
  if (info.iconKey.empty()) return false;
  auto stream = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
  oss::PutObjectOutcome outcome;
  // An icon that cannot be read from the APK is a failed upload, not an
  // empty picture.
  if (!unzipFile(wideToUtf8(info.localPath), info.iconPath, stream)) {
    outcome = oss::PutObjectOutcome(0, oss::OssError("ReadIconError", "the icon cannot be read from the APK"));
  } else {
    outcome = putObject(info.iconKey, stream, {});
  }
  if (outcome.isSuccess()) {
    LogDebug("UploadManager upload icon success {}", info.fileName);
    return true;
  }
  LogError("UploadManager upload icon error {} --> {}", outcome.error().Code(), outcome.error().Message());
  if (outcome.error().Code() != "Aborted") toast(info, L"图标文件上传OSS失败", 2000);
  return false;
}

bool UploadManager::uploadFile(UploadInfo& info) {
  LogDebug("UploadManager upload file start {}", info.fileName);
  toast(info, kUploadingText, kUploadingMs);
  std::shared_ptr<std::iostream> file = openReadingStream(wideToUtf8(info.localPath));
  // The share sent is worked out but not shown; the toast above is all the
  // user sees of the progress.
  oss::TransferProgress progress{[](size_t, int64_t transferred, int64_t total, void*) {
                                   [[maybe_unused]] double share = total > 0 ? 100.0 * transferred / total : 0.0;
                                 },
                                 nullptr};
  oss::PutObjectOutcome outcome = putObject(info.filePath, file, progress);
  if (outcome.isSuccess()) {
    LogDebug("UploadManager upload file success {}", info.fileName);
    return true;
  }
  LogError("UploadManager upload file error {} --> {}", outcome.error().Code(), outcome.error().Message());
  if (outcome.error().Code() != "Aborted") toast(info, kUploadFailedText, 2000);
  return false;
}

bool UploadManager::reqUpdateFileFinish(UploadInfo& info) {
  Json::Value body(Json::objectValue);
  body["fileId"] = Json::Int64(info.fileId);
  body["filePath"] = info.filePath;
  LogDebug("UploadManager update file {}", info.fileName);
  bool ok = false;
  Post(
      kFinishPath, body,
      [&](const Json::Value& reply) {
        const Json::Value& data = reply["data"];
        int64_t fileId = 0;
        std::string downloadUrl, apkInfo;
        if (!data.isObject() || !ReadId(data["fileId"], &fileId) || !ReadText(data, "downloadUrl", &downloadUrl)) {
          LogWarn("UploadManager: unreadable finish reply for {}", info.fileName);
          return;
        }
        // Kept only for the record: a package object in place of its text
        // is taken as it stands.
        const Json::Value& package = data["apkInfo"];
        if (package.isString()) apkInfo = package.asString();
        else if (package.isObject()) apkInfo = compactJson(package, false);
        info.fileId = fileId;
        info.downloadUrl = downloadUrl;
        info.apkInfo = apkInfo;
        ok = true;
      },
      [](int, const std::wstring&) {});
  return ok;
}

void UploadManager::reqInstallTask(UploadInfo& info) {
  toast(info, L"文件上传成功,正在发布指令", 2000);
  std::string padCode, padIp;
  bool found = false;
  {
    auto lock = UserManager::getInstance().lock();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    auto it = pads.find(info.equipmentId);
    if (it != pads.end() && it->second) {
      padCode = it->second->padCode;
      padIp = it->second->padIp;
      found = true;
    }
  }
  if (!found) {
    LogDebug("UploadManager::reqInstallTask() phone {} is gone", info.equipmentId);
    toast(info, L"安装文件失败", 2000);
    return;
  }
  Json::Value content(Json::objectValue);
  content["downloadUrl"] = info.downloadUrl;
  content["fileName"] = info.fileName;
  content["fileType"] = info.fileType;
  content["fileId"] = Json::Int64(info.fileId);
  Json::Value task(Json::objectValue);
  task["equipmentId"] = std::to_string(info.equipmentId);
  task["padCode"] = padCode;
  task["padIp"] = padIp;
  task["taskContent"] = compactJson(content);
  task["taskType"] = 10000;
  Json::Value body(Json::objectValue);
  body["taskList"].append(task);
  LogDebug("UploadManager install file {}", info.fileName);
  Post(
      kInstallPath, body,
      [](const Json::Value&) {},
      [&](int code, const std::wstring&) {
        toast(info, L"安装文件失败", 2000);
        LogDebug("UploadManager::reqInstallTask()-> Install fail code ={}", code);
      });
}
