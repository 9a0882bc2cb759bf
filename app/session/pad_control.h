// The session controller of a supplier-"5" phone: one object of the session
// facade (IKDPhoneInterface) per running session, started for the card's
// preview (start2, the "preview-small" flow at quality level 4) or from the
// phone window (start, the "large" flow at the user's level). A window that
// opens while the preview runs keeps that session: it only re-binds the
// sink, raises the level and switches sound on (setWindowPlayback).
//
// Threads.
// - Starts and stops come from the UI thread, the video threads (credential
//   recovery) and closures; they are serialised by one mutex that no
//   callback takes. m_status and m_isRunning are atomic.
// - connectionClient is swapped and copied under its own mutex; facade calls
//   are made on the copy outside it.
// - The facade calls back on its own threads through a small relay that
//   holds the controller weakly, so dropping the last controller reference
//   runs the destructor, which stops the session. No callback starts or
//   stops a session itself: OnPlayControlRes(0) posts stop2 to the video
//   thread 14 + (equipmentId mod 5).
// - Frames arrive on the facade's decode thread and are handed to the sink
//   under the sink mutex; setVideoRenderSink takes that mutex too, so once it
//   returns nothing calls the old sink any more.
// - A start (on any thread, a restart by recovery or reassignment on the
//   video thread) looks its sink up from the window or card and sets it
//   under the sink mutex only when no window came or went in between. A
//   window that closes therefore first clears itself (setPadForm(nullptr))
//   and then sets the card's sink (setVideoRenderSink): once that returns no
//   frame reaches its renderer, whatever start was under way.
// - Window notices are made under the view lock (PadBase); they never wait
//   for the UI thread.
//
// Logging: credentials appear only as fingerprints, clipboard text as its
// length.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/core/user_manager.h"
#include "app/session/pad_base.h"
#include "app/session/video_frame.h"
#include "platform/kit/nbase/callback.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"

class PadControl : public kd_phone_interface::IKDPhoneNotic,
                   public PadBase,
                   public std::enable_shared_from_this<PadControl> {
 public:
  using ConnectionFactory = std::function<std::shared_ptr<kd_phone_interface::IKDPhoneInterface>()>;

  // One row of the quality-level table.
  struct LevelRow {
    int width;
    int height;
    int fps;
    int bitrate;
  };

  // Every post and delayed post of a controller (recovery steps, the batch
  // sender, the keyboard re-apply, the shake passes, the reassignment) goes
  // through here: (thread id, delay in ms, closure) -> delivered. An empty
  // poster (the default) means the numbered threads. Tests put a manual
  // clock here.
  using Poster = std::function<bool(int threadId, int64_t delayMs, std::function<void()> task)>;
  static void setPoster(Poster poster);
  // Posts to a numbered thread through the poster (delay 0: a plain post);
  // false when it cannot be delivered. The supplier-"1" controller's retries
  // go through here too.
  static bool postTask(int threadId, std::function<void()> task, int64_t delayMs = 0);

  // One queued request for new credentials of the process-wide batch.
  struct KdCredentialRecoveryBatchEntry {
    std::string clientId;  // "pc_" and the user id
    std::string padCode;
    std::function<void(const Json::Value& reply)> onSuccess;
    std::function<void(int code, const std::wstring& message)> onFailure;
    // The request's transfer failed (libcurl's code); onFailure when unset.
    std::function<void(int result)> onTransferFailed;
  };
  // Queues an entry; the first entry of a batch schedules the sender on
  // thread 1 50 ms later.
  static void queueRecoveryEntry(KdCredentialRecoveryBatchEntry entry);

  // printf-style formatting; the result is never cut.
  static std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // The automatic reassignment on error 60103002 happens once per run;
  // tests start a new "run".
  static void resetReassignmentForTesting();

  // Every session object comes from here; an empty factory (the default)
  // means IKDPhoneInterface::CreateKDPhone. Tests put a scripted phone here.
  static void setConnectionFactory(ConnectionFactory factory);

  // The row of a quality level; levels outside 0 to 4 take the nearest row.
  static LevelRow levelRow(int level);
  // The facade's input mode for the "setting_cloud_keyboard" setting:
  // 2 (cloud keyboard) when it is 1, else 1 (local input).
  static int getInputMode();
  // "empty" for an empty value; else the first 6 bytes of SHA-256 over a
  // fixed label, the name, "|" and the value, as 12 hex digits.
  static std::string credentialFingerprint(const std::string& name, const std::string& value);

  explicit PadControl(std::shared_ptr<PadInfo> padInfo);
  ~PadControl() override;

  // ---- PadBase ----
  void start2() override;
  // Ends credential recovery and stops ("normal-stop").
  void stop2() override;
  void SendPlayControlReq(bool pause, bool preview) override;
  void sendKeyCode(int key) override;
  void sendKeyEvent(int action, int key) override;
  void sendInputString(const std::string& text, bool flag) override;
  void sendTouchEvent(int action, int x, int y, int width, int height) override;
  void shake() override;
  void setScreenMode(int mode) override;
  bool isConnected() override { return m_isRunning.load(); }
  void setVideoRenderSink(VideoRenderSink* sink) override;
  void setCardScale(int /*scale*/) override {}

  // ---- own operations ----
  // Touches as fractions of the picture, clamped to 0..1.
  void sendTouchEventMulti(int action, int count, const float* xs, const float* ys);
  void sendMouseWheel(bool flag);
  void volumeDown();
  void volumeUp();
  void setVideoLevel(int level);
  // Sets the facade's input mode from the setting; with repeat, once more
  // 300 ms later on the UI thread (earlier pending re-applies dropped).
  void applyKeyboardSetting(bool repeat);
  void refreshKeyboardSetting() { applyKeyboardSetting(true); }
  // Asks the service to assign the phone to the user again (synchronous on
  // the calling thread); on success starts the large (true) or preview flow.
  void padAssignToUser(bool startLarge);
  // A screenshot saved into the screenshot folder (true) or into the
  // phone's own album (false). done, when given, is called once on a worker
  // thread: true only after the service answered with success and, for the
  // folder, the picture was written; false on an error reply, an empty
  // screenshot link or a failed download. A transfer that fails outright
  // raises the network-error event and calls nothing.
  void padScreenshots(bool toComputer, std::function<void(bool ok)> done = {});
  int getScreenMode() const { return m_screenMode.load(); }
  int getVideoLevel() const { return m_videoLevel.load(); }

  // The large flow, from the phone window and from credential recovery.
  void start();
  // The window's own "start again": ends whatever session there is (and a
  // credential recovery) and starts the large flow with a session the
  // platform makes anew, its kept session row dropped first. UI thread.
  void startAfresh();
  // The window's session has no picture and nothing brings it back (its
  // start failed, no start, stop or recovery runs): it starts again, on
  // the session's thread. Does nothing otherwise. Any thread.
  void retryStalledWindow();
  // The session's own codes (connection, channel, decoding, a platform
  // request that failed in transport) lie in 60700000..60799999; every
  // other code of a session comes from the platform.
  static bool isSessionOwnCode(int code) { return code >= 60700000 && code <= 60799999; }
  // Stops the session for a reason (logged; "unknown" for none).
  void stop2(const char* reason);
  bool isRunning() const { return m_isRunning.load(); }
  // The session of the last start has played (a play notice came).
  bool hasPlayed() const { return m_played.load(); }
  // Marks the session not running, under the run mutex, and returns with
  // the mutex released: a restart stops and starts afterwards, never while
  // holding it (a play notice waits for it on a thread the stop joins).
  void clearRunning();
  // 1 while a session is starting or running, else 0.
  int getStatus() const { return m_status.load(); }
  // The sink a start attaches: the window's display when a window is set,
  // else the card's display box when it is a sink, else none. `fromCard`
  // (optional) tells whether it is the card's.
  VideoRenderSink* getDisplay(bool* fromCard = nullptr);
  // The card's box stops being a sink of this controller together with
  // the card: once this returns no frame goes into it.
  void setPadCardItem(PadCardBase* card) override;
  // Also counts window changes, so that a start that looked the window's
  // sink up before the window went does not set it afterwards.
  void setPadForm(PadFormBase* window) override;
  // Picture and sound for the phone window that took the session over
  // (true) or gave it back (false): SendPlayControl(true, on).
  void setWindowPlayback(bool on);
  std::shared_ptr<PadInfo> getPadInfo() const { return m_padInfo; }
  int videoThreadId() const;

  // ---- credentials ----
  // Fresh credentials from the main window's renewal: handed to the running
  // session, or only stored while a recovery runs.
  void updateAccessKey(const std::string& ak, const std::string& sk);
  void clearCredentials() { setCredentials(std::string(), std::string()); }
  // From every play notice: ends a recovery whose rebuilt session plays.
  void onRebuiltSessionReady();
  void setCredentials(const std::string& ak, const std::string& sk);
  std::pair<std::string, std::string> getCredentials();
  void setSessionFingerprints(const std::string& ak, const std::string& sk);
  std::pair<std::string, std::string> getSessionFingerprints();
  // Ends a recovery attempt: state 0, a new sequence number, duplicates and
  // expired fingerprints cleared; logged when anything was pending.
  void resetRecovery(const char* reason);
  int32_t getRecoveryState() const { return recoveryState.load(); }
  int64_t getConnectionGeneration() const { return connectionGeneration.load(); }

  // ---- IKDPhoneNotic (the facade's threads, through the relay) ----
  void OnError(int code, const char* message) override;
  void OnCredentialNotic(char* accessKey, int accessKeySize, char* secretKey, int secretKeySize) override;
  int OnChooseVideoFormat(const int* formats, size_t count) override;
  void OnPlayNotic(int audioResult, int videoResult, int sampleRate, int channels, int width, int height,
                   int bitrate, int fps, int rotation) override;
  void OnScreenNotic(int width, int height, int bitrate, int fps, int rotation) override;
  void OnClipboardNotic(const char* text) override;
  void OnVideoNotic(int width, int height, const char* frame, int length) override;
  void OnPlayControlRes(int code, const char* message) override;
  void OnSetVideoParamRes(int code, const char* message, int fps, int bitrate, int width, int height) override;
  void OnDelayNotic(int delay) override;
  // OnError as the session of the start numbered `generation` (the
  // connection generation it was made under) reports it.
  void onSessionError(int64_t generation, int code, const char* message);

 protected:
  // The phone's fields a start or stop looks at, read under the user-state
  // lock (phone-list replies rewrite records under it).
  struct PadState {
    bool present = false;
    std::string padCode;
    int status = 0;
    int cvmStatus = 0;
    bool windowOpen = false;
  };
  PadState readPad() const;
  std::shared_ptr<kd_phone_interface::IKDPhoneInterface> client();
  // Takes connectionClient out; the caller uninitialises and drops it.
  std::shared_ptr<kd_phone_interface::IKDPhoneInterface> takeClient();

  std::atomic<int> m_screenMode{0};
  std::atomic<bool> m_isRunning{false};
  std::mutex m_runMutex;
  std::atomic<int64_t> connectionGeneration{0};
  std::atomic<int32_t> recoveryState{0};
  std::atomic<int64_t> recoverySequence{0};
  std::atomic<int64_t> duplicateCallbacks{0};
  std::mutex m_credentialMutex;
  std::string accessKey;
  std::string accessSecretKey;
  std::string sessionAkFp;
  std::string sessionSkFp;
  std::string expiredAkFp;
  std::string expiredSkFp;
  std::shared_ptr<PadInfo> m_padInfo;
  const int m_equipmentId;
  nbase::WeakCallbackFlag m_weakFlag;
  nbase::WeakCallbackFlag m_keyboardRetryFlag;
  std::atomic<int> m_status{0};
  std::atomic<int> m_VideoWidth{0};
  std::atomic<int> m_VideoHeight{0};

 private:
  enum class Flow { kPreview, kLarge };
  void startFlow(Flow flow);

  // Ends the session of a card's preview whose start failed (posted from
  // the failure notice); nothing once another start or stop came, the
  // session played, or a window took it.
  void endFailedStart(int64_t generation);
  // A start that made no session (or one that could not start) tells the
  // phone window, when one is set, with the facade's result.
  void tellWindowStartFailed(int code);
  // The window's session has no picture and nothing brings it back (it
  // failed, no start or recovery is under way): started again, as the
  // cards are once the service answers again. Video thread.
  void restartStalledWindow();
  // The window's session stopped without a picture and no start, stop or
  // recovery runs (read under the serialising mutex).
  bool windowStalled();

  // Credential recovery steps; each does nothing once its attempt is over.
  void onCredentialExpired();
  void beginRebuild(int64_t generation);
  void stopExpiredStep(int64_t seq, int64_t generation);
  void requestCredentials(int64_t seq);
  void entrySuccess(int64_t seq, const std::string& padCode, const Json::Value& reply);
  void applyStep(int64_t seq, const std::string& ak, const std::string& sk);
  void stopRejectedStep(int64_t seq, int64_t generation);
  void attemptFailed(int64_t seq, const char* stage, int code, size_t messageLength);
  // The credentials could not be asked for (no answer from the service):
  // the attempt ends as failed, and the session is left to start again as
  // after any failed start, once the service answers.
  void transferFailed(int64_t seq, int result);
  static void runRecoveryBatch();
  // The shake's sample `index` (0..11), then the next one 100 ms later.
  void shakeStep(int index);

  std::recursive_mutex m_sinkMutex;
  VideoRenderSink* m_videoRenderSink = nullptr;
  // Counts card changes, so that a start that looked the card's box up
  // before the card went does not attach it afterwards.
  std::atomic<uint64_t> m_cardGeneration{0};
  std::atomic<uint64_t> m_windowGeneration{0};
  std::mutex m_clientMutex;
  std::shared_ptr<kd_phone_interface::IKDPhoneInterface> connectionClient;
  std::recursive_mutex m_startStopMutex;
  // Error notices (non-zero codes) so far: a start marks its session
  // running only when none came while it was starting.
  std::atomic<uint64_t> m_errorNotices{0};
  std::atomic<bool> m_firstFrame{false};
  // The next large start drops the session row the platform's last answer
  // left, so that the platform is asked afresh (startAfresh).
  std::atomic<bool> m_freshSession{false};
  // The code of the session's last error notice.
  std::atomic<int> m_lastErrorCode{0};
  // The session of the last start has played (a play notice came).
  std::atomic<bool> m_played{false};
  // Set at the first report that the phone's sound cannot be played here.
  std::atomic<bool> m_soundUnavailable{false};
  std::atomic<int> m_droppedFrames{0};
  std::atomic<int> m_badFrames{0};
  std::atomic<bool> m_keptView{false};  // said once
  // Asks the session for frames at the sink's wanted size (sink mutex held).
  void followWantedSize(int width, int height);
  // The output size last set, and on which session (under the sink mutex);
  // a new session starts at the stream's size.
  const void* m_outClient = nullptr;
  int64_t m_outGeneration = -1;
  int m_outWidth = 0;
  int m_outHeight = 0;
};
