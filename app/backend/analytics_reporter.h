// The analytics reporter: each user action, stream session or crash report
// becomes one event, an id and a map of text parameters wrapped with the
// client's identity into one Log inside one Analysis (VexaAnalysisData.proto),
// serialised and posted at once through HttpManager's protobuf post to
// AppConfig::getAnalyticsUrl. No queue, no batching, no retry, no local
// storage; the reply is ignored.
//
// Parameters of every event: "clientType" = "pc"; while a user is signed in
// (id > 0) "userId" and "userType" in decimal; then the caller's pairs, in
// key order, each one dropped when its key is already present. Every event
// but the crash event ("ON_PC_CRASH") becomes the launch tracker's current
// function point, so that a crash report names the last reported action.
//
// Any thread; the event is built and serialised on the caller's thread and
// only the transfer leaves it.
#pragma once

#include <functional>
#include <map>
#include <string>

class AnalyticsReporter {
 public:
  using Params = std::map<std::string, std::string>;
  // Sees every event on the caller's thread: the id and the caller's own
  // parameters (before the reporter adds its keys).
  using RecordingHook = std::function<void(const std::string& eventId, const Params& params)>;

  static constexpr const char* kAppId = "vtx-cloud-phone-tx-service";
  static constexpr const char* kCrashAppId = "vtx-client-crash-log";
  static constexpr const char* kCrashEventId = "ON_PC_CRASH";

  static AnalyticsReporter& GetInstance();

  // An ordinary event (app id "vtx-cloud-phone-tx-service").
  void report(const std::string& eventId, const Params& params);
  // The crash event "ON_PC_CRASH" (app id "vtx-client-crash-log").
  void reportCrash(const Params& params);
  // Builds, serialises and posts one event.
  void send(const std::string& eventId, const Params& params, const std::string& appId);

  // The serialised Analysis of one event, as send posts it (the time and the
  // event's GUID are taken now).
  static std::string buildMessage(const std::string& eventId, const Params& params, const std::string& appId);

  // Tests: while a hook is set every event reaches it on the caller's thread
  // and is built but not posted, so tests of any area can check what they
  // report without an analytics collector. Null removes it.
  static void setRecordingHook(RecordingHook hook);
  // Tests: where the device key comes from (null: readMachineGuid).
  static void setMachineGuidReader(std::string (*reader)());

 private:
  AnalyticsReporter() = default;
};

// A click or other event without parameters.
void reportAnalyticsEvent(const std::string& eventId);
