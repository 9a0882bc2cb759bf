// The program's compiled-in configuration: folders, service addresses,
// channel, client type and version.
//
// Folders are found once, when the object is first made; the data folders
// live under the per-user data folder ($XDG_DATA_HOME, else
// ~/.local/share) and end in "/", so file names are appended directly. When
// no data folder can be found they become relative ("vantorix/..."). The
// folders are not created here.
//
// Every base address may be overridden by an environment variable, so tests
// and local runs can point the program at loopback fakes:
//   VANTORIX_API_URL, VANTORIX_H5_URL, VANTORIX_FILE_HOST_URL,
//   VANTORIX_ANALYTICS_URL, VANTORIX_SDK_URL, and VANTORIX_CA_FILE (an extra trusted CA, PEM).
// Getters may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

class AppConfig {
 public:
  static AppConfig& getInstance();

  std::wstring getDataDir() const;        // <data>/vantorix/
  std::wstring getCacheDir() const;       // <data>/vantorix/cache/
  std::wstring getLogDir() const;         // <data>/vantorix/logs/
  std::wstring getScreenshotDir() const;  // <data>/vantorix/screenshot/
  std::wstring getTmpDir() const;         // <data>/vantorix/tmp/
  std::wstring getAppDir() const;         // the program's folder, ending in "/"

  std::wstring getChannel() const { return L"pc"; }
  std::wstring getClientType() const { return L"pc"; }
  uint32_t getVersionCode() const { return 100300018u; }
  std::wstring getVersionName() const { return L"1.3.1.8"; }

  // Scheme and host of the service API, no trailing "/"; request paths
  // ("/vantorix/api/...", "/vexacloud/api/...") are appended.
  std::wstring getApiBaseUrl() const;
  // Base address of the service's web pages.
  std::string getH5BaseUrl() const;
  // The service's ADB connection tutorial, a page under the web pages' base.
  std::string getAdbHelpUrl() const;
  // Base address of the file host, no trailing "/".
  std::string getFileHost() const;
  // The analytics collector, ending in "/open/event/analysisLog".
  std::wstring getAnalyticsUrl() const;
  // Base address of the streaming SDK's platform API (the first text of a
  // session's data record), no trailing "/".
  std::string getSdkBaseUrl() const;
  // An extra trusted CA file (PEM) for HTTPS and WSS; empty for none.
  std::string getCaFile() const;

  // The same folders as UTF-8, for the file calls.
  std::string dataDir() const { return local_app_data_ + "vantorix/"; }
  std::string logDir() const { return dataDir() + "logs/"; }

 private:
  AppConfig();
  std::string local_app_data_;  // with a trailing "/", or empty
  std::string app_dir_;
};
