// One file of the user's cloud space, or of an upload in progress. Made
// with a shared pointer per upload run and per row of the cloud files list.
// Narrow texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

struct UploadInfo {
  std::wstring localPath;   // the file on this PC, as handed to addUploadTask
  std::string fileName;     // localPath after its last "/"
  std::string extension;    // lower case [a-z0-9]{1,10} of fileName; empty when none fits
  std::string fileMd5;      // 32 lower-case hex digits
  std::string filePath;     // object key "userFile/<guid>.<extension>"
  std::string downloadUrl;  // as the service gives it
  int32_t equipmentId = 0;  // the phone to install on
  int64_t fileId = 0;       // the service's id; > 0: in the cloud space
  int64_t fileSize = -1;    // bytes; -1 when the file is not found
  int32_t fileType = 4;     // 2 APK, 3 picture, 4 other (the list also has 1 and 5)
  std::string apkInfo;      // package data as a JSON text, as the service returns it
  std::string iconKey;      // "agent/mallApp/icon/<guid>.<ext>"; empty when none
  std::string packageName;
  std::string versionName;
  std::string versionCode;  // as the tool prints it
  std::string appLabel;
  std::string iconPath;     // the icon's entry inside the APK
  std::string iconUrl;      // cloud files list only
  bool selected = false;    // cloud files list only
};
