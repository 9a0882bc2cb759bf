/*
 * Builds folder paths and service addresses on demand from two root folders and a set of built-in
 * constants. The constructor reads the roots once and nothing here changes them afterwards. The
 * address getters go through Override instead, which asks the environment on every call, so a
 * variable changed at run time shows in the next result.
 */
#include "app/core/app_config.h"

#include <cstdlib>

#include "app/core/text_util.h"
#include "platform/win/system.h"

namespace {

// The delivered build talks to production; a build made with
// VANTORIX_TEST_ENVIRONMENT defined talks to the test environment.
#ifdef VANTORIX_TEST_ENVIRONMENT
constexpr char kApiBase[] = "https://api-test.vantorix.com";
constexpr char kH5Base[] = "https://h5-test.vantorix.com";
constexpr char kFileHost[] = "https://file-test.vantorix.com";
constexpr char kAnalytics[] = "http://analytics-test.vantorix.com/open/event/analysisLog";
constexpr char kSdkBase[] = "https://openapi-test.vantorix.cloud";
#else
constexpr char kApiBase[] = "https://api.vantorix.com";
constexpr char kH5Base[] = "https://h5.vantorix.com";
constexpr char kFileHost[] = "https://file.vantorix.com";
constexpr char kAnalytics[] = "https://analytics.vantorix.com/open/event/analysisLog";
constexpr char kSdkBase[] = "https://openapi.vantorix.cloud";
#endif

// A variable set to empty text counts as unset and gives the built-in value. Stripping removes
// repeated slashes but keeps a last single character: "a//" becomes "a", while "/" stays "/".
std::string Override(const char* name, const char* built_in, bool strip_slash) {
  const char* value = std::getenv(name);
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv.
  std::string out = value && *value ? value : built_in;
  while (strip_slash && out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

AppConfig& AppConfig::getInstance() {
  // Never destroyed: worker threads may still ask for folders at exit.
  static AppConfig* config = new AppConfig;
  return *config;
}

AppConfig::AppConfig() : local_app_data_(win::GetLocalAppDataDir()), app_dir_(win::GetExecutableDir()) {}

std::wstring AppConfig::getDataDir() const { return utf8ToWide(dataDir()); }
std::wstring AppConfig::getCacheDir() const { return utf8ToWide(dataDir() + "cache/"); }
std::wstring AppConfig::getLogDir() const { return utf8ToWide(logDir()); }
std::wstring AppConfig::getScreenshotDir() const { return utf8ToWide(dataDir() + "screenshot/"); }
std::wstring AppConfig::getTmpDir() const { return utf8ToWide(dataDir() + "tmp/"); }
std::wstring AppConfig::getAppDir() const { return utf8ToWide(app_dir_); }

std::wstring AppConfig::getApiBaseUrl() const { return utf8ToWide(Override("VANTORIX_API_URL", kApiBase, true)); }
std::string AppConfig::getH5BaseUrl() const { return Override("VANTORIX_H5_URL", kH5Base, true); }
// Follows VANTORIX_H5_URL too, since it starts from getH5BaseUrl; the slash stripped there keeps
// the join from doubling it.
std::string AppConfig::getAdbHelpUrl() const {
  return getH5BaseUrl() + "/pc-web/navigationPage?parameterUrl=adbTutorial";
}
std::string AppConfig::getFileHost() const { return Override("VANTORIX_FILE_HOST_URL", kFileHost, true); }
std::wstring AppConfig::getAnalyticsUrl() const {
  // A complete endpoint rather than a base to append to, so a trailing slash is kept.
  return utf8ToWide(Override("VANTORIX_ANALYTICS_URL", kAnalytics, false));
}
std::string AppConfig::getSdkBaseUrl() const { return Override("VANTORIX_SDK_URL", kSdkBase, true); }
std::string AppConfig::getCaFile() const { return Override("VANTORIX_CA_FILE", "", false); }
