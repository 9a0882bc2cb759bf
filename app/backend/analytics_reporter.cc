/*
 * Turns one event and its text parameters into a serialised protobuf message and hands it to the
 * HTTP layer. report and reportCrash both go through send, differing in the app id and, for a
 * crash, in the fixed event id. send first gives the event's name to the crash reporter, then
 * builds the bytes, then either calls the recording hook or posts. The reporter object holds no
 * data: the hook sits behind a mutex and the device key reader in an atomic, so both can be
 * swapped while other threads report.
 */
#include "app/backend/analytics_reporter.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "app/backend/VexaAnalysisData.pb.h"
#include "app/backend/crash_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const AnalyticsReporter::RecordingHook> g_hook;
std::atomic<std::string (*)()> g_guid_reader{nullptr};

// Hands out a shared copy, so send can run the hook after the mutex is released and the hook stays
// alive even if another thread replaces it meanwhile.
std::shared_ptr<const AnalyticsReporter::RecordingHook> CurrentHook() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_hook;
}

}  // namespace

AnalyticsReporter& AnalyticsReporter::GetInstance() {
  static AnalyticsReporter instance;
  return instance;
}

void AnalyticsReporter::report(const std::string& eventId, const Params& params) { send(eventId, params, kAppId); }

void AnalyticsReporter::reportCrash(const Params& params) { send(kCrashEventId, params, kCrashAppId); }

std::string AnalyticsReporter::buildMessage(const std::string& eventId, const Params& params,
                                            const std::string& appId) {
  const AppConfig& config = AppConfig::getInstance();
  com::plix::event::entity::Analysis analysis;
  com::plix::event::entity::Log* log = analysis.add_params();
  auto* out = log->mutable_params();
  // insert() never overwrites: the reporter's own keys come first and win.
  out->insert({"clientType", wideToUtf8(config.getClientType())});
  int64_t userId = 0;
  int32_t userType = 0;
  {
    // One lock covers both reads, so the id and the type belong to the same user; it ends before
    // the map is touched.
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
    userType = UserManager::getInstance().getUserInfo().userType;
  }
  if (userId > 0) {
    out->insert({"userId", std::to_string(userId)});
    out->insert({"userType", std::to_string(userType)});
  }
  for (const auto& [key, value] : params) out->insert({key, value});

  log->set_eventid(eventId);
  log->set_timestamp(currentTimeStamp());
  log->set_versioncode(config.getVersionCode());
  log->set_versionname(wideToUtf8(config.getVersionName()));
  log->set_channel(wideToUtf8(config.getChannel()));
  std::string (*reader)() = g_guid_reader.load();
  log->set_devicekey(reader ? reader() : readMachineGuid());
  log->set_eventuid(makeGuidString());

  analysis.set_appid(appId);
  analysis.set_dataversion(3);
  (*analysis.mutable_publicproperties())[""] = "";
  analysis.set_type(1);

  std::string bytes;
  if (!analysis.SerializeToString(&bytes)) return "";
  return bytes;
}

void AnalyticsReporter::send(const std::string& eventId, const Params& params, const std::string& appId) {
  // Set before the message is built, so an event that is later dropped or taken by the hook still
  // counts as the last action.
  if (eventId != kCrashEventId) CrashReporter::GetInstance()->setFunctionPoint(eventId);
  std::string bytes = buildMessage(eventId, params, appId);
  if (auto hook = CurrentHook()) {
    (*hook)(eventId, params);
    return;
  }
  if (bytes.empty()) return;  // serialisation failed: the event is dropped
  HttpManager::GetInstance()->http_post_protobuf(AppConfig::getInstance().getAnalyticsUrl(), bytes, nullptr, nullptr);
}

void AnalyticsReporter::setRecordingHook(RecordingHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  // An empty function is stored as a null pointer, which send tests to go back to posting.
  g_hook = hook ? std::make_shared<const RecordingHook>(std::move(hook)) : nullptr;
}

void AnalyticsReporter::setMachineGuidReader(std::string (*reader)()) { g_guid_reader.store(reader); }

void reportAnalyticsEvent(const std::string& eventId) { AnalyticsReporter::GetInstance().report(eventId, {}); }
