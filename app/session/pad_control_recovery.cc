// PadControl's credentials: the main window's renewal and the recovery of a
// session whose credentials expired (stop it on the video thread, fetch new
// credentials in a process-wide batch on thread 1, restart once, watch the
// first play notice). Every step re-checks the attempt's sequence number on
// its own thread, so a reset or a newer attempt makes older closures do
// nothing; every state change is a compare-and-set.
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/session/pad_control.h"
#include "app/session/pad_form_base.h"

namespace {

// Both stop steps are posted to the video thread with this wait instead of running inside the
// expiry callback. The session can change during the wait, which is why the steps compare
// sequence, state and generation again before they stop anything.
constexpr int64_t kRecoveryStepDelayMs = 100;
// The first entry of a batch posts the run, and entries arriving before the run takes the queue
// share it: with a first entry at 0 ms, one at 30 ms goes out in the same batch.
constexpr int64_t kBatchDelayMs = 50;
// What the entries of a batch whose transfer failed are told.
constexpr int kTransferFailedCode = -1;

// Guards the queue and the flag together. The flag is true from the moment an entry takes on
// posting a run until the queue is taken, so at most one run is pending.
std::mutex g_batchMutex;
std::vector<PadControl::KdCredentialRecoveryBatchEntry> g_batchQueue;
bool g_batchScheduled = false;

// Clears the flag and empties the queue under one lock. Done in two steps, an entry pushed in
// between could see the flag still set, post no run and be left behind. The caller works on the
// returned entries without the mutex, so their callbacks may queue new entries without a deadlock.
std::vector<PadControl::KdCredentialRecoveryBatchEntry> takeQueue() {
  std::lock_guard<std::mutex> lock(g_batchMutex);
  g_batchScheduled = false;
  return std::exchange(g_batchQueue, {});
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------- renewal

void PadControl::updateAccessKey(const std::string& ak, const std::string& sk) {
  if (!m_padInfo) return;
  setCredentials(ak, sk);
  const std::string padCode = readPad().padCode;
  if (ak.empty() || sk.empty()) {
    LogInfo("PadControl::updateAccessKey skipped, credential empty padCode={}", padCode);
    return;
  }
  const std::string akFp = credentialFingerprint("access-key", ak);
  const std::string skFp = credentialFingerprint("access-secret-key", sk);
  // Decides where the new pair goes: in state 0 a stalled window starts again or the running
  // client gets the pair directly; in states 1 to 3 the pair is only staged, because the recovery
  // steps own the session then.
  const int32_t state = recoveryState.load();
  if (state == 0 && windowStalled()) {
    // The service answers again and the phone's window still has no
    // picture (its start failed in an outage, or gave up): it starts again
    // with these credentials, as the cards do.
    retryStalledWindow();
    return;
  }
  if (state != 0) {
    std::string oldAk, oldSk;
    {
      std::lock_guard<std::mutex> lock(m_credentialMutex);
      oldAk = expiredAkFp;
      oldSk = expiredSkFp;
    }
    LogInfo(
        "01 credential evidence stage=background-token-staged padCode={} recoverySequence={} recoveryState={} "
        "oldAkFp={} oldSkFp={} newAkFp={} newSkFp={} sameAsSdkExpiredSession={} updateAkSkCalled=false",
        padCode, recoverySequence.load(), state, oldAk, oldSk, akFp, skFp, boolText(akFp == oldAk && skFp == oldSk));
    return;
  }
  // Without a client there is no session to update, and the pair stored above is all that remains
  // of this call.
  auto phone = client();
  if (!phone) return;
  const int ret = phone->UpdateAccessKey(ak.c_str(), sk.c_str());
  LogInfo(
      "01 credential evidence stage=sdk-proactive-update padCode={} connectionGeneration={} akFp={} skFp={} ret={} "
      "beforeExpiry=true",
      padCode, connectionGeneration.load(), akFp, skFp, ret);
  // The session fingerprints name the pair the client is running with, so they move only when it
  // accepted the update. Set after a refusal, they would make the next expiry record a pair that
  // the session never used.
  if (ret == 0) setSessionFingerprints(ak, sk);
}

// ---------------------------------------------------------------- expiry

void PadControl::onCredentialExpired() {
  const auto [ak, sk] = getCredentials();
  const std::string currentAk = credentialFingerprint("access-key", ak);
  const std::string currentSk = credentialFingerprint("access-secret-key", sk);
  std::string sessionAk, sessionSk, oldAk, oldSk;
  {
    std::lock_guard<std::mutex> lock(m_credentialMutex);
    // Copied out under the lock so that logging and posting happen without it. The session pair is
    // the one the client runs with, the expired pair the one that started the current recovery;
    // the stored credentials may already be newer than both.
    sessionAk = sessionAkFp;
    sessionSk = sessionSkFp;
    oldAk = expiredAkFp;
    oldSk = expiredSkFp;
  }
  const std::string padCode = readPad().padCode;
  // State 0 means no recovery, 1 stopping and fetching, 2 restarted and waiting for the ready
  // notice, 3 ended without success. A failed exchange writes the state it found into expected: in
  // state 2 the first exchange fails, leaves 2 there, and the second one then tries 2 to 3.
  int32_t expected = 0;
  if (recoveryState.compare_exchange_strong(expected, 1)) {
    duplicateCallbacks = 0;
    {
      // The session's pair is kept as the expired one, not the stored pair, which a renewal may
      // have replaced since the session started. applyStep compares the service's answer with it.
      std::lock_guard<std::mutex> lock(m_credentialMutex);
      expiredAkFp = sessionAk;
      expiredSkFp = sessionSk;
    }
    const int64_t g = connectionGeneration.load();
    LogInfo(
        "01 credential evidence stage=sdk-expired padCode={} connectionGeneration={} sessionAkFp={} sessionSkFp={} "
        "currentAkFp={} currentSkFp={} currentMatchesSession={} action=bounded-session-rebuild",
        padCode, g, sessionAk, sessionSk, currentAk, currentSk,
        boolText(currentAk == sessionAk && currentSk == sessionSk));
    beginRebuild(g);
    return;
  }
  // An expiry in state 2 means the rebuilt session was refused too. The attempt ends in state 3
  // and the session is stopped without another fetch, which limits one expiry to one automatic
  // rebuild and prevents an endless loop of fetching and restarting.
  if (expected == 2 && recoveryState.compare_exchange_strong(expected, 3)) {
    const int64_t seq = recoverySequence.load();
    const int64_t g = connectionGeneration.load();
    // One differing fingerprint is enough. True means the service issued another pair and the SDK
    // refused that as well; false means it issued the expired pair again.
    const bool changed = sessionAk != oldAk || sessionSk != oldSk;
    LogInfo(
        "01 credential evidence stage=sdk-expired-after-rebuild padCode={} recoverySequence={} "
        "connectionGeneration={} rebuiltAkFp={} rebuiltSkFp={} changedFromOriginalExpired={} classification={} "
        "duplicateCallbacks={} automaticRetry=false",
        padCode, seq, g, sessionAk, sessionSk, boolText(changed),
        changed ? "sdk-expired-backend-issued-different-credential" : "sdk-expired-backend-reissued-same-credential",
        duplicateCallbacks.load());
    std::weak_ptr<PadControl> weak = weak_from_this();
    if (!postTask(
            videoThreadId(),
            [weak, seq, g] {
              if (auto self = weak.lock()) self->stopRejectedStep(seq, g);
            },
            kRecoveryStepDelayMs)) {
      LogInfo("01 credential recovery stage=stop-rejected-rebuild-dispatch result=failed padCode={} recoverySequence={}",
              padCode, seq);
    }
    return;
  }
  // A repeated callback in state 1 or 3 starts nothing; it is only counted for the log lines of
  // the running attempt.
  ++duplicateCallbacks;
}

void PadControl::beginRebuild(int64_t generation) {
  // The new number makes everything still under way for earlier attempts stale: once 4 has become
  // 5, a reply or posted step carrying 4 returns at its first check.
  const int64_t seq = ++recoverySequence;
  std::weak_ptr<PadControl> weak = weak_from_this();
  if (!postTask(
          videoThreadId(),
          [weak, seq, generation] {
            if (auto self = weak.lock()) self->stopExpiredStep(seq, generation);
          },
          kRecoveryStepDelayMs)) {
    // No step will run for this attempt, so it ends as failed instead of staying in state 1 as if
    // a fetch were under way. The exchange leaves the state alone if something else moved it
    // meanwhile.
    int32_t expected = 1;
    recoveryState.compare_exchange_strong(expected, 3);
    LogInfo("01 credential recovery stage=dispatch-failed padCode={} recoverySequence={} connectionGeneration={}",
            readPad().padCode, seq, generation);
  }
}

void PadControl::stopExpiredStep(int64_t seq, int64_t generation) {
  // The generation ties the stop to the connection that expired. If another one was started during
  // the wait, stopping now would end a session that has nothing to do with this expiry.
  if (recoverySequence.load() != seq || recoveryState.load() != 1 || connectionGeneration.load() != generation)
    return;
  LogInfo(
      "01 credential recovery stage=stop-expired-session padCode={} recoverySequence={} connectionGeneration={} "
      "duplicateCallbacks={}",
      readPad().padCode, seq, generation, duplicateCallbacks.load());
  // The stop comes before the fetch. applyStep is posted to this same video thread, so it cannot
  // start the new session until this step has finished with the old one.
  stop2("credential-expired");
  requestCredentials(seq);
}

void PadControl::requestCredentials(int64_t seq) {
  const PadState pad = readPad();
  // Each early exit goes through attemptFailed, so the attempt moves to state 3. A plain return
  // would leave it in state 1 with no request that could ever end it.
  if (!pad.present || pad.padCode.empty()) {
    attemptFailed(seq, "request-precheck", -1, 0);
    return;
  }
  int64_t userId = 0;
  {
    // Only the copy of the id happens under the user lock; the failure path and the queueing run
    // after it is released.
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  if (userId <= 0) {
    attemptFailed(seq, "request-user-missing", -1, 0);
    return;
  }
  LogInfo("01 credential recovery stage=backend-request padCode={} recoverySequence={} requestedCount=1", pad.padCode,
          seq);
  std::weak_ptr<PadControl> weak = weak_from_this();
  KdCredentialRecoveryBatchEntry entry;
  // The batch groups by this text and sends it as the request's userId: user 42 becomes "pc_42".
  // The cast makes the argument match %lld on platforms where int64_t is another type.
  entry.clientId = formatString("pc_%lld", static_cast<long long>(userId));
  entry.padCode = pad.padCode;
  // The callbacks hold the control weakly, so a pending request does not keep a closed one alive,
  // and its answer is then dropped. The phone code is copied in because the reply covers the whole
  // group and has to be searched for it.
  entry.onSuccess = [weak, seq, padCode = pad.padCode](const Json::Value& reply) {
    if (auto self = weak.lock()) self->entrySuccess(seq, padCode, reply);
  };
  entry.onFailure = [weak, seq](int code, const std::wstring& message) {
    if (auto self = weak.lock()) self->attemptFailed(seq, "backend-response", code, message.size());
  };
  entry.onTransferFailed = [weak, seq](int result) {
    if (auto self = weak.lock()) self->transferFailed(seq, result);
  };
  queueRecoveryEntry(std::move(entry));
}

// ---------------------------------------------------------------- the batch

void PadControl::queueRecoveryEntry(KdCredentialRecoveryBatchEntry entry) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(g_batchMutex);
    g_batchQueue.push_back(std::move(entry));
    // The decision is made under the lock and the posting done after it, so of several threads
    // queueing at once exactly one posts the run.
    if (!g_batchScheduled) {
      g_batchScheduled = true;
      schedule = true;
    }
  }
  if (!schedule) return;
  if (postTask(kThreadMisc, [] { runRecoveryBatch(); }, kBatchDelayMs)) return;
  // Entries that joined meanwhile relied on this post, so the whole queue is failed, not just the
  // caller's entry. Taking it also clears the flag, which lets the next entry try to post again.
  for (auto& queued : takeQueue()) {
    if (queued.onFailure) queued.onFailure(-1, L"credential recovery batch dispatch failed");
  }
}

void PadControl::runRecoveryBatch() {
  std::vector<KdCredentialRecoveryBatchEntry> entries = takeQueue();
  if (entries.empty()) return;
  std::map<std::string, std::vector<KdCredentialRecoveryBatchEntry>> groups;
  // A request body carries a single userId, so each user gets a separate request: two phones of
  // pc_7 and one of pc_9 make two requests.
  for (auto& entry : entries) groups[entry.clientId].push_back(std::move(entry));
  const std::wstring url = AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/padManage/getSecurityToken";
  for (auto& [clientId, list] : groups) {
    Json::Value padList(Json::arrayValue);
    std::vector<std::string> seen;
    for (const auto& entry : list) {
      // A phone is asked for once, however many entries want it: codes A, B, A give a padList of A
      // and B, logged as requestCount 3 and uniquePadCount 2. All three entries still get the
      // reply, since the callbacks walk the group and not this list.
      if (std::find(seen.begin(), seen.end(), entry.padCode) != seen.end()) continue;
      seen.push_back(entry.padCode);
      padList.append(entry.padCode);
    }
    LogInfo("01 credential recovery batch stage=backend-request requestCount={} uniquePadCount={}", list.size(),
            seen.size());
    Json::Value body(Json::objectValue);
    body["userId"] = clientId;
    body["padList"] = padList;
    body["expire"] = 3600;
    // The callbacks share the group; it lives until one of them has run.
    auto group = std::make_shared<std::vector<KdCredentialRecoveryBatchEntry>>(std::move(list));
    // A transfer that fails (refused, cut short, timed out) reaches neither
    // reply callback: without its own end the attempts would wait for good.
    HttpManager::TransferWatch watch;
    watch.onFailed = [group](int result) {
      LogInfo("01 credential recovery batch stage=backend-transfer result=failed requestCount={} ret={}",
              group->size(), result);
      // The two ends differ in effect: for entries from requestCredentials, onTransferFailed leads
      // back to state 0 and allows a later attempt, while onFailure leaves state 3. An entry
      // without the former is told through onFailure.
      for (auto& entry : *group) {
        if (entry.onTransferFailed)
          entry.onTransferFailed(result);
        else if (entry.onFailure)
          entry.onFailure(kTransferFailedCode, L"网络好像出问题了，请重试");
      }
    };
    HttpManager::GetInstance()->http_post_token(
        url, compactJson(body),
        [group](const Json::Value& reply) {
          const Json::Value& data = reply["data"];
          // Counted for the log only: an array of three gives 3, a single object 1, a missing or
          // null value 0. Each entry searches the data for its own phone in entrySuccess.
          const size_t returned = data.isArray() ? data.size() : data.isNull() ? 0 : 1;
          LogInfo("01 credential recovery batch stage=backend-response result=success requestCount={} returnedCount={}",
                  group->size(), returned);
          for (auto& entry : *group)
            if (entry.onSuccess) entry.onSuccess(reply);
        },
        [group](int code, const std::wstring& message) {
          LogInfo(
              "01 credential recovery batch stage=backend-response result=failed requestCount={} code={} "
              "messageLength={}",
              group->size(), code, message.size());
          for (auto& entry : *group)
            if (entry.onFailure) entry.onFailure(code, message);
        },
        false, std::move(watch));
  }
}

// ---------------------------------------------------------------- reply and rebuild

void PadControl::entrySuccess(int64_t seq, const std::string& padCode, const Json::Value& reply) {
  if (recoverySequence.load() != seq || recoveryState.load() != 1) return;
  // A reply that is not an object is treated as null data, so it finds no match and ends as a
  // missing credential below.
  const Json::Value& data = reply.isObject() ? reply["data"] : Json::Value::nullSingleton();
  const auto matches = [&](const Json::Value& item) {
    return item.isObject() && item["padCode"].isString() && item["padCode"].asString() == padCode;
  };
  // Starts as an empty object, so without a match both lookups give empty text. No entry for the
  // phone, a value that is not text and an empty value therefore all take the same failure path.
  Json::Value found(Json::objectValue);
  if (data.isArray()) {
    for (const auto& item : data) {
      if (matches(item)) {
        found = item;
        break;
      }
    }
  } else if (matches(data)) {
    found = data;
  }
  const auto text = [&](const char* key) { return found[key].isString() ? found[key].asString() : std::string(); };
  const std::string ak = text("accessKey");
  const std::string sk = text("accessSecretKey");
  // Half a pair is useless for a start, so one missing value fails the attempt.
  if (ak.empty() || sk.empty()) {
    attemptFailed(seq, "backend-response-missing-credential", -1, 0);
    return;
  }
  std::weak_ptr<PadControl> weak = weak_from_this();
  if (!postTask(videoThreadId(), [weak, seq, ak, sk] {
        if (auto self = weak.lock()) self->applyStep(seq, ak, sk);
      })) {
    attemptFailed(seq, "backend-response-dispatch", -1, 0);
  }
}

void PadControl::applyStep(int64_t seq, const std::string& ak, const std::string& sk) {
  // Checked again because a reset or a newer attempt may have come between the reply and this
  // task.
  if (recoverySequence.load() != seq || recoveryState.load() != 1) return;
  std::string oldAk, oldSk;
  {
    std::lock_guard<std::mutex> lock(m_credentialMutex);
    oldAk = expiredAkFp;
    oldSk = expiredSkFp;
  }
  const std::string newAk = credentialFingerprint("access-key", ak);
  const std::string newSk = credentialFingerprint("access-secret-key", sk);
  const bool same = newAk == oldAk && newSk == oldSk;
  setCredentials(ak, sk);
  const PadState pad = readPad();
  LogInfo(
      "01 credential evidence stage=backend-response padCode={} recoverySequence={} oldAkFp={} oldSkFp={} newAkFp={} "
      "newSkFp={} sameAsSdkExpiredSession={} classification={}",
      pad.padCode, seq, oldAk, oldSk, newAk, newSk, boolText(same),
      same ? "backend-reissued-same-credential" : "backend-issued-different-credential");
  int32_t expected = 1;
  // State 2 has to be set before the start. onRebuiltSessionReady accepts only 2, so a ready
  // notice arriving while the start still runs would otherwise be ignored, and an expiry would not
  // count as a refusal of the rebuilt session.
  if (!recoveryState.compare_exchange_strong(expected, 2)) return;
  // A card that left the view while the credentials were fetched gets no
  // preview out of sight: the attempt ends here, and the card starts its
  // preview with the new credentials when it comes back.
  const auto outOfSight = [this] {
    // Looks at the window pointer, the record and the pause anew on each call, because all of them
    // can change while the start runs. Either sign of a window is enough to count as in view.
    bool windowSet = false;
    withPadForm([&](PadFormBase* window) { windowSet = window != nullptr; });
    return !windowSet && !readPad().windowOpen && cardPaused();
  };
  if (!pad.windowOpen && outOfSight()) {
    resetRecovery("card-out-of-view");
    return;
  }
  if (pad.windowOpen)
    start();
  else
    start2();
  // The card left the view while the preview started (its pause found no
  // session yet to end): ended at once.
  if (!pad.windowOpen && outOfSight() && client()) {
    resetRecovery("card-out-of-view");
    stop2("paused-while-starting");
    return;
  }
  // A start that left no running client will bring no ready notice, so the attempt ends here.
  // expected still holds 1 from the exchange above and must be set to 2 first; if a notice or an
  // expiry already moved the state, the exchange fails and that result stands.
  if (!client() || !m_isRunning.load()) {
    expected = 2;
    if (recoveryState.compare_exchange_strong(expected, 3)) {
      LogInfo(
          "01 credential recovery stage=sdk-rebuild-start result=failed padCode={} recoverySequence={} "
          "automaticRetry=false",
          pad.padCode, seq);
    }
  }
}

void PadControl::onRebuiltSessionReady() {
  // Ready notices outside a rebuild find another state and return. Going back to 0 arms the
  // recovery again, so a later expiry of this session gets a fresh attempt.
  int32_t expected = 2;
  if (!recoveryState.compare_exchange_strong(expected, 0)) return;
  std::string akFp, skFp, oldAk, oldSk;
  {
    std::lock_guard<std::mutex> lock(m_credentialMutex);
    akFp = sessionAkFp;
    skFp = sessionSkFp;
    // Read and cleared in one go under the lock: the log below still needs the expired pair, while
    // the finished recovery must leave none behind.
    oldAk = std::exchange(expiredAkFp, std::string());
    oldSk = std::exchange(expiredSkFp, std::string());
  }
  const int64_t dups = duplicateCallbacks.exchange(0);
  LogInfo(
      "01 credential evidence stage=sdk-ready-after-rebuild padCode={} recoverySequence={} connectionGeneration={} "
      "akFp={} skFp={} changedFromExpiredSession={} duplicateCallbacks={} "
      "classification=sdk-accepted-rebuilt-session",
      readPad().padCode, recoverySequence.load(), connectionGeneration.load(), akFp, skFp,
      boolText(akFp != oldAk || skFp != oldSk), dups);
}

void PadControl::stopRejectedStep(int64_t seq, int64_t generation) {
  // The same guard as in stopExpiredStep, but for state 3. The state stays 3 here and nothing is
  // fetched.
  if (recoverySequence.load() != seq || recoveryState.load() != 3 || connectionGeneration.load() != generation)
    return;
  LogInfo(
      "01 credential recovery stage=stop-rejected-rebuild padCode={} recoverySequence={} connectionGeneration={} "
      "duplicateCallbacks={}",
      readPad().padCode, seq, generation, duplicateCallbacks.load());
  stop2("credential-rebuild-expired");
}

void PadControl::attemptFailed(int64_t seq, const char* stage, int code, size_t messageLength) {
  if (recoverySequence.load() != seq) return;
  // Only an attempt still in state 1 can fail here. A second failure, or one arriving after
  // applyStep moved on to 2, changes nothing and logs nothing.
  int32_t expected = 1;
  if (!recoveryState.compare_exchange_strong(expected, 3)) return;
  LogInfo(
      "01 credential recovery stage={} result=failed padCode={} recoverySequence={} code={} messageLength={} "
      "duplicateCallbacks={} automaticRetry=false",
      stage && *stage ? stage : "unknown", readPad().padCode, seq, code, messageLength, duplicateCallbacks.load());
}

void PadControl::transferFailed(int64_t seq, int result) {
  attemptFailed(seq, "backend-transfer", result, 0);
  // Not a verdict on the credentials: a later start (the card back in view,
  // the window once the service answers) may try again.
  int32_t expected = 3;
  // The state passes from 1 through 3 to 0, so the failure is logged like the others before the
  // recovery is armed again. Raising the sequence, say from 5 to 6, turns away whatever still
  // carries 5, and clearing the fingerprints drops the record of the abandoned attempt.
  if (recoverySequence.load() == seq && recoveryState.compare_exchange_strong(expected, 0)) {
    ++recoverySequence;
    std::lock_guard<std::mutex> lock(m_credentialMutex);
    expiredAkFp.clear();
    expiredSkFp.clear();
  }
}
