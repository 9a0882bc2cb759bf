// The service's routes of the upload pipeline: object-storage settings and
// temporary credentials, the cloud-space check, registration, the finish
// report and the install task.
#include <algorithm>
#include <ctime>

#include "testing/fake_object_store/fake_object_store.h"
#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// Plays the server side of an upload, from storage settings to the install task. A client gets the
// bucket and temporary credentials, asks whether its files fit or are already there, and registers
// a file, which gets an id. It then puts the object into the attached FakeObjectStore and reports
// the key; only when the stored size and MD5 match the registration is the record marked finished,
// and from then on it counts against the capacity and is offered as a match. mutex_ guards the
// file records, the id counters, the capacity and the store pointer. The small validators here let
// the handlers refuse malformed bodies before they change any file record.
bool IsMd5Hex(const Json::Value& v) {
  if (!v.isString() || v.asString().size() != 32) return false;
  const std::string s = v.asString();
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The value must be a string that itself parses to a JSON object; text such as "[]" or "3" parses
// but is refused.
bool IsJsonObjectText(const Json::Value& v) {
  if (!v.isString()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  const std::string text = v.asString();
  return reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) && parsed.isObject();
}

// Nine digits reach at most 999999999, below the 32-bit limit of 2147483647, so the later stoll
// cannot overflow.
bool IsDecimal(const Json::Value& v) {
  // Equipment ids are 32-bit.
  if (!v.isString() || v.asString().empty() || v.asString().size() > 9) return false;
  const std::string s = v.asString();
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// gmtime_r fills a local tm, so concurrent handlers share no buffer. The time is UTC, as the
// trailing Z says.
std::string IsoTimeIn(int seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Shared by the space check and the finish report, so both describe a file alike. fileUniqueId
// repeats the MD5 and versionId the file id.
Json::Value FileJson(const FakeService::CloudFile& f, const std::string& bucket) {
  Json::Value v(Json::objectValue);
  v["apkInfo"] = f.apkInfo;
  v["appId"] = "";
  v["bucket"] = bucket;
  v["downloadUrl"] = f.downloadUrl;
  v["fileId"] = Json::Int64(f.fileId);
  v["fileMd5"] = f.fileMd5;
  v["fileName"] = f.fileName;
  v["filePath"] = f.filePath;
  v["fileSize"] = Json::Int64(f.fileSize);
  v["fileType"] = f.fileType;
  v["fileUniqueId"] = f.fileMd5;
  v["operType"] = 2;
  v["status"] = f.finished ? 1 : 0;
  v["userId"] = Json::Int64(f.userId);
  v["version"] = 1;
  v["versionId"] = Json::Int64(f.fileId);
  return v;
}

}  // namespace

// Handlers copy this pointer under the lock and use it after unlocking, so the store must outlive
// requests in progress.
void FakeService::AttachObjectStore(FakeObjectStore* store) {
  std::lock_guard<std::mutex> lock(mutex_);
  object_store_ = store;
}

void FakeService::SetCloudCapacity(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  cloud_capacity_ = bytes;
}

// The caller's fileId and finished are overwritten: the file gets the next id and counts as
// uploaded without the object store being asked.
int64_t FakeService::AddCloudFile(CloudFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  file.fileId = next_file_id_++;
  file.finished = true;
  cloud_files_[file.fileId] = file;
  return file.fileId;
}

// Returns copies, so the caller can read them without the lock while handlers go on changing the
// records.
std::vector<FakeService::CloudFile> FakeService::CloudFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CloudFile> out;
  for (const auto& [id, f] : cloud_files_) out.push_back(f);
  return out;
}

void FakeService::RegisterUploadRoutes() {
  AddRoute("/vantorix/api/oss/getOssInfo", kSession, [this](const Call&) {
    FakeObjectStore* store;
    {
      // The lock covers only the pointer copy; the store is then called without holding mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      store = object_store_;
    }
    if (!store) return Reply(500, "对象存储未配置");
    Json::Value data(Json::objectValue);
    data["bucket"] = store->bucket();
    data["endpoint"] = store->endpoint();
    return Ok(data);
  });

  AddRoute("/vantorix/api/oss/getsts", kSession, [this](const Call&) {
    FakeObjectStore* store;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      store = object_store_;
    }
    if (!store) return Reply(500, "对象存储未配置");
    FakeObjectStore::Credentials c = store->IssueCredentials();
    Json::Value data(Json::objectValue);
    data["AccessKeyId"] = c.access_key_id;
    data["AccessKeySecret"] = c.access_key_secret;
    data["SecurityToken"] = c.security_token;
    // The expiry is worked out here as one hour from now, not read from the issued credentials.
    data["Expiration"] = IsoTimeIn(3600);
    return Ok(data);
  });

  // {"fileItems":[{"fileLength","fileMd5","fileName","fileType"}]}: the
  // user's finished files with one of the MD5s; 1026 when they do not fit.
  AddRoute("/vantorix/api/cloudFile/uploadCheck", kSession, [this](const Call& call) {
    const Json::Value& items = call.json["fileItems"];
    if (!call.json.isObject() || !items.isArray() || items.empty()) return Reply(500, "参数错误");
    int64_t incoming = 0;
    for (const Json::Value& item : items) {
      if (!item.isObject() || !item["fileLength"].isInt64() || !IsMd5Hex(item["fileMd5"]) ||
          !item["fileName"].isString() || !item["fileType"].isInt())
        return Reply(500, "参数错误");
      // Every item counts, even one whose MD5 the user already has in the cloud.
      incoming += item["fileLength"].asInt64();
    }
    // Held to the end, so the space sum and the matches come from the same state of the records.
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t used = 0;
    // Only finished files use space; a registration alone reserves none.
    for (const auto& [id, f] : cloud_files_)
      if (f.userId == call.userId && f.finished) used += f.fileSize;
    // An exact fit passes: with a capacity of 100 and 60 used, 40 more is accepted and 41 gets
    // 1026.
    if (used + incoming > cloud_capacity_) return Reply(1026, "云空间不足", Json::Value(Json::arrayValue));
    Json::Value data(Json::arrayValue);
    const std::string bucket = object_store_ ? object_store_->bucket() : "";
    for (const auto& [id, f] : cloud_files_) {
      if (f.userId != call.userId || !f.finished) continue;
      for (const Json::Value& item : items)
        if (item["fileMd5"].asString() == f.fileMd5) {
          data.append(FileJson(f, bucket));
          // Lists a stored file once even if several items carry its MD5. Two stored files with
          // the same MD5 are both listed.
          break;
        }
    }
    return Ok(data);
  });

  // Registers a file of the session's user; "data" is its new id.
  AddRoute("/vantorix/api/cloudFile/init", kSession, [this](const Call& call) {
    const Json::Value& b = call.json;
    // Types are tested before values are read, since JsonCpp throws on a conversion it cannot
    // make. The MD5 must arrive twice and agree, and the body's userId must be the session's.
    if (!b.isObject() || !IsJsonObjectText(b["apkInfo"]) || !b["fileLength"].isInt64() || !IsMd5Hex(b["fileMd5"]) ||
        !b["fileOriginName"].isString() || !b["fileType"].isInt() || b["md5"] != b["fileMd5"] ||
        !b["operType"].isInt() || b["operType"].asInt() != 2 || !b["userId"].isInt64() ||
        b["userId"].asInt64() != call.userId)
      return Reply(500, "参数错误");
    CloudFile f;
    f.userId = call.userId;
    f.fileMd5 = b["fileMd5"].asString();
    f.fileName = b["fileOriginName"].asString();
    f.fileSize = b["fileLength"].asInt64();
    f.fileType = b["fileType"].asInt();
    f.apkInfo = b["apkInfo"].asString();
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the id and inserting happen under one lock, so parallel registrations get different
    // ids.
    f.fileId = next_file_id_++;
    cloud_files_[f.fileId] = f;
    return Ok(Json::Value(Json::Int64(f.fileId)));
  });

  // {"fileId","filePath"}: the object must be in the store under that key
  // with the registered size and MD5.
  AddRoute("/vantorix/api/padTask/updateCloudFileFinish", kSession, [this](const Call& call) {
    const Json::Value& b = call.json;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (!b.isObject() || !b["fileId"].isInt64() || !b["filePath"].isString() ||
        b["filePath"].asString().rfind("userFile/", 0) != 0)
      return Reply(500, "参数错误");
    FakeObjectStore* store;
    CloudFile f;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      store = object_store_;
      auto it = cloud_files_.find(b["fileId"].asInt64());
      // Another user's file gets the same answer as an unknown id.
      if (it == cloud_files_.end() || it->second.userId != call.userId) return Reply(500, "文件不存在");
      // Works on a copy, so the lock is not held while the store is queried. The record stays
      // unfinished if a check below fails.
      f = it->second;
    }
    if (!store) return Reply(500, "对象存储未配置");
    const std::string key = b["filePath"].asString();
    FakeObjectStore::Object object;
    if (!store->GetObject(key, &object) || object.size != f.fileSize || object.md5 != f.fileMd5)
      return Reply(500, "文件未上传");
    f.filePath = key;
    f.downloadUrl = "https://" + store->endpoint() + "/" + store->bucket() + "/" + key;
    f.finished = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An earlier finish is not checked for, so repeating a valid report succeeds again and
      // writes the record anew.
      cloud_files_[f.fileId] = f;
    }
    return Ok(FileJson(f, store->bucket()));
  });

  // {"taskList":[{"equipmentId" (decimal text from the upload pipeline,
  // an integer from the cloud files window),"padCode","padIp",
  // "taskContent" (JSON text),"taskType"}]}: one task record each. A null
  // list (the cloud files window with nothing ticked) is accepted with no
  // tasks.
  AddRoute("/vantorix/api/padTask/addPadTaskByJiGuang", kSession, [this](const Call& call) {
    const Json::Value& list = call.json["taskList"];
    // Indexing gives null for a missing member too; isMember tells an explicit null, which is
    // accepted, from no taskList at all.
    if (call.json.isObject() && call.json.isMember("taskList") && list.isNull())
      return Ok(Json::Value(Json::arrayValue));
    if (!call.json.isObject() || !list.isArray() || list.empty()) return Reply(500, "参数错误");
    Json::Value data(Json::arrayValue);
    for (const Json::Value& t : list) {
      // An entry that is not an object gets a null id, because indexing it would throw; the check
      // below then refuses it.
      const Json::Value& id = t.isObject() ? t["equipmentId"] : Json::Value();
      const bool idOk = IsDecimal(id) || (id.isInt() && id.asInt() > 0);
      if (!t.isObject() || !idOk || !t["padCode"].isString() || !t["padIp"].isString() ||
          !IsJsonObjectText(t["taskContent"]) || !t["taskType"].isInt())
        return Reply(500, "参数错误");
      Json::Value r(Json::objectValue);
      {
        // Locked per entry, for the counter alone. If a later entry is malformed the whole request
        // is refused, yet ids already taken stay used: a bad third entry skips two.
        std::lock_guard<std::mutex> lock(mutex_);
        r["taskId"] = Json::Int64(next_task_id_++);
      }
      r["taskType"] = t["taskType"];
      r["status"] = 1;
      r["padCode"] = t["padCode"];
      r["createTime"] = IsoTimeIn(0);
      // Both forms end up as a number: "123" and 123 each give 123.
      r["equipmentId"] = Json::Int64(id.isInt() ? id.asInt64() : std::stoll(id.asString()));
      r["taskContent"] = t["taskContent"];
      data.append(r);
    }
    return Ok(data);
  });
}

}  // namespace vxtest
