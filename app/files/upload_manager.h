// The upload pipeline: a file dropped on a phone window (or picked with its
// upload button) goes into the user's cloud space and is installed on that
// phone.
//
// Per file, on the manager's own worker (a TaskQueue), strictly one file
// after the other in posting order: parse the file (name, checked
// extension, type, size, MD5), ask the service whether the cloud space
// holds it (cloudFile/uploadCheck), else register it (cloudFile/init, with
// an APK's package data read by the APK tool), upload an APK's icon and the
// file to object storage with the temporary credentials, report the upload
// finished (padTask/updateCloudFileFinish) and send the install task
// (padTask/addPadTaskByJiGuang). Service requests run synchronously on the
// worker. Progress and failures go to the phone windows as toasts:
// "EVENT_UPLOAD_UPDATE" on EventBus<int, std::wstring, int> with (equipment
// id, text, milliseconds), posted from the worker.
//
// A failed upload attempt asks for new object-storage settings and
// credentials (reqOssInfo, reqStsToken) and waits for both replies, at most
// as long as a request may take, before the second attempt.
//
// Threads: addUploadTask, reqOssInfo and reqStsToken from any thread; their
// replies are applied on the HTTP threads. The five shared texts (endpoint,
// bucket, the three credentials) sit under one mutex and every upload takes
// a copy of all five. Credentials are never logged or stored.
//
// Lifetime: made on first use, never destroyed. Shutdown (the program's
// shutdown sequence, after the backend client has stopped) drops waiting
// files, aborts the running upload, ends a wait for credentials and joins
// the worker; nothing runs on it afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/task_queue.h"
#include "app/files/upload_info.h"

#include "platform/oss/oss.h"

class UploadManager {
 public:
  static UploadManager* GetInstance();
  // Stops the manager if it was ever made (see the top of this file).
  static void Shutdown();

  // Posts one file's pipeline; returns at once. Dropped after Shutdown.
  void addUploadTask(const std::wstring& path, int32_t equipmentId);
  // GET "/vantorix/api/oss/getOssInfo": replaces endpoint and bucket.
  void reqOssInfo();
  // GET "/vantorix/api/oss/getsts": replaces the three credentials.
  void reqStsToken();

  // The file's pipeline, on the calling thread (the worker in the program).
  void runUploadTask(const std::wstring& path, int32_t equipmentId);

  // Fills fileName, extension, fileType, filePath, fileSize and fileMd5 of
  // an info whose localPath is set; false when the file cannot be read.
  // `reading` runs once the file is open and before each further MiB of
  // the hash.
  static bool parseFile(UploadInfo& info, const std::function<void()>& reading = nullptr);
  // 2 for "APK", 3 for the picture extensions, else 4 (any case).
  static int32_t fileTypeOf(const std::string& extension);
  // The text after the last "." of a name, lower-cased, when it is 1 to 10
  // of [a-z0-9]; else empty.
  static std::string checkedExtension(const std::string& name);
  // Fills the package texts and the icon from the APK tool's output.
  static void parseBadging(const std::string& output, UploadInfo& info);

  // How long the retry waits for new credentials (tests shorten it).
  void setCredentialWaitForTesting(std::chrono::milliseconds wait) { credential_wait_ = wait; }
  // How often the "uploading" toast is shown again while a file is hashed
  // (tests shorten it).
  void setHashToastIntervalForTesting(std::chrono::milliseconds interval) { hash_toast_interval_ = interval; }
  // The shared texts as they are now (tests).
  std::string endpointForTesting();
  // Waits until every file posted so far has been handled (tests).
  bool drainForTesting(std::chrono::milliseconds timeout);

 private:
  struct OssSettings {
    std::string endpoint, bucket, keyId, keySecret, token;
  };

  using Field = std::string OssSettings::*;

  UploadManager();
  // GET of one settings path: the named texts of the reply's "data" replace
  // their fields; `replies` counts every answer.
  void fetchSettings(const wchar_t* path, std::vector<std::pair<const char*, Field>> fields,
                     uint64_t UploadManager::*replies);
  void Stop();
  OssSettings settings();
  bool stopping();
  // Sends both refresh requests and waits for both replies (or the wait's
  // end, or Shutdown).
  void refreshCredentials();
  void toast(const UploadInfo& info, const std::wstring& text, int ms);

  // A full cloud space (1026) is told and given its time on screen; the
  // file then goes on as a new one.
  void reqUploadCheck(UploadInfo& info);
  void parseApkBadging(UploadInfo& info);
  void reqInitFile(UploadInfo& info);
  oss::PutObjectOutcome putObject(const std::string& key, std::shared_ptr<std::iostream> body,
                                  const oss::TransferProgress& progress);
  bool uploadIcon(UploadInfo& info);
  bool uploadFile(UploadInfo& info);
  bool reqUpdateFileFinish(UploadInfo& info);
  void reqInstallTask(UploadInfo& info);

  std::mutex mutex_;
  std::condition_variable cv_;
  OssSettings oss_;
  uint64_t oss_replies_ = 0;  // replies (success or failure) so far
  uint64_t sts_replies_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds credential_wait_{30000};
  // Shorter than the toast's 5 s, so that it never goes away meanwhile.
  std::chrono::milliseconds hash_toast_interval_{4000};
  std::shared_ptr<oss::TransferControl> control_;
  TaskQueue queue_;
};
