// The session controller of a supplier-"1" phone: at most two streams of
// the streaming player (platform/sw), the card's small preview and the phone
// window's large stream, each an SWPlayer with its own SWDataSource. Before a
// stream can start the phone record must hold a session id and the node
// addresses; the controller asks the service for them (requestSingleToken)
// and writes them into the record under the user-state lock.
//
// Threads.
// - Operations may be called from any thread; one controller mutex guards
//   the players, sources and flags. Players and sources are stopped outside
//   it, on copies taken out under it.
// - The player calls the listener side on its loop thread. Those callbacks
//   never take the controller mutex: they read the sources through atomic
//   copies, and every reaction that starts, stops or switches a stream
//   (after a connect, a disconnect, the single-token reply) is posted to the
//   UI thread, bound weakly to the controller.
// - Window and card calls go through the view lock of PadBase.
// - The destructor stops both streams; the shutdown relies on it.
//
// Retries: a stream that cannot reach its node is restarted (and its
// session renewed) with growing waits, 2 s doubling up to 60 s after an
// immediate first retry, until it connects; the streak is logged once.
// While such a retry waits, resuming the card's preview leaves it waiting.
//
// Out of view: a card told to pause without a window stops its preview
// (and drops the waiting retries) instead of keeping it; told to resume it
// starts it again, renewing a session lost meanwhile first. A large stream
// (a window's, or synchronised control's) is paused as before.
//
// Logging: the session id appears only as a fingerprint, clipboard text as
// its length.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/core/retry_backoff.h"
#include "app/core/user_manager.h"
#include "app/session/pad_base.h"
#include "platform/kit/nbase/callback.h"
#include "platform/sw/sw.h"

class PadControlBD : public SWDataSourceListener,
                     public PadBase,
                     public nbase::SupportWeakCallback,
                     public std::enable_shared_from_this<PadControlBD> {
 public:
  // One row of the quality-level table.
  struct LevelRow {
    int width;
    int height;
    int bitrate;
    int fps;
  };
  // The row of a level; levels outside 0 to 4 are clamped.
  static LevelRow levelRow(int level);
  // 0 when the "setting_cloud_keyboard" setting is 1, else 1.
  static int keyboardValue();

  explicit PadControlBD(std::shared_ptr<PadInfo> padInfo);
  ~PadControlBD() override;

  // ---- listener side (the player's loop thread) ----
  void onConnected() override;
  void onDisconnected(int code) override;
  void onDisconnected(int code, const char* reason) override;
  void onReconnecting(int attempt) override;
  void onNetworkDelay(const char* json) override;
  void onControlVideo(int a, int b) override;
  void onCopyFromRemote(const char* text, int length) override;
  void onVideoQualityChange(const char* info) override;

  // The large stream's display from now on (null detaches); returns once
  // nothing is delivered into the previous one. 0 without a large player.
  int setDisplay(VideoDisplay* display);
  // Redirected microphone and camera data to the large stream; always 0.
  int sendAudio(int type, const char* data, int length);
  int sendVideo(int type, const char* data, int length);

  // ---- PadBase ----
  void start2() override;
  void stop2() override;
  void SendPlayControlReq(bool pause, bool preview) override;
  void sendKeyCode(int /*key*/) override {}
  void sendKeyEvent(int action, int code) override;
  void sendInputString(const std::string& text, bool flag) override;
  void sendTouchEvent(int /*action*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/) override {}
  void shake() override {}
  bool isConnected() override { return false; }
  bool sendImeString(const std::string& text, bool flag) override;
  void copyToRemote(const std::string& text) override;
  void setScreenMode(int mode) override;
  void setVideoRenderSink(VideoRenderSink* /*sink*/) override {}
  void setCardScale(int /*scale*/) override {}
  // One point (count 1) at the fractions of the phone's video size; an up
  // (action 1) is sent as (-1, -1).
  void OnTouchEvent(int action, int pointerCount, float x, float y) override;
  void switchToLargeFlow() override;
  void switchToPreview() override;

  // ---- own operations ----
  // Levels 0 to 4 (clamped); sent to a running large stream at once.
  void setVideoLevel(int level);
  // Points for the key mapping; 0 without a large stream.
  int sendTouchEvent(int action, int pointerCount, int* xs, int* ys, float* pressures);
  void volumeDown();
  void volumeUp();
  int getVideoWidth() const { return m_VideoWidth.load(); }
  int getVideoHeight() const { return m_VideoHeight.load(); }
  bool isRunning() const { return m_connected.load(); }
  int getStatus() const { return m_status.load(); }
  bool isLargeFlow() const { return m_isLargeFlow.load(); }
  int getScreenMode() const { return m_screenMode.load(); }
  // Applies the keyboard setting now and once more 300 ms later.
  void refreshKeyboardSetting();
  void applyKeyboardSetting(bool repeat);
  // The stream's display: the window's (large, with a window) or the card's
  // box when it is a player display; null otherwise. `fromCard` (optional)
  // tells whether it is the card's.
  VideoDisplay* getDisplay(bool large, bool* fromCard = nullptr);
  // The card's box stops being a display of either stream together with
  // the card: once this returns nothing is drawn into it.
  void setPadCardItem(PadCardBase* card) override;
  // Also counts window changes: a start that looked the window's display up
  // before the window went does not give it to the player afterwards. A
  // closing window clears itself first, then sets the card's display.
  void setPadForm(PadFormBase* window) override;
  // Asks the service for the phone's session and node addresses.
  void requestSingleToken();
  // The service's answer (HTTP worker thread).
  void onSingleTokenReply(const Json::Value& reply);

  // ---- for the phone window ----
  // Releases the preview player and readies the large stream: not
  // connected, state 0, large flow.
  void prepareLargeFlow();
  void setLargeFlow(bool large);
  bool hasLargePlayer();
  // Stops and releases the large player; not connected.
  void releaseLargePlayer();

  std::shared_ptr<PadInfo> getPadInfo() const { return m_padInfo; }
  // The sources as they are now (tests and the window's sender).
  std::shared_ptr<SWDataSource> largeSource() const { return m_dataSource.load(); }
  std::shared_ptr<SWDataSource> previewSource() const { return m_previewDataSource.load(); }

 private:
  struct PadState {
    bool present = false;
    std::string padCode;
    int equipmentId = 0;
    int64_t userId = 0;
    int status = 0;
    int cvmStatus = 0;
    bool windowOpen = false;
    std::string sessionId, controlIp, screenIp;
    int controlPort = 0, screenPort = 0;
  };
  PadState readPad() const;
  int setKeyboardParams(const std::shared_ptr<SWDataSource>& source, const char* name, int value);
  int sendActiveKeyboard(const std::shared_ptr<SWDataSource>& source, const char* name, int value);
  std::shared_ptr<SWDataSource> largePlayerSource();
  // Runs fn on the UI thread while the controller lives, after delayMs
  // (0: at once). False when the UI thread takes no task.
  bool postToUi(std::function<void(PadControlBD&)> fn, int64_t delayMs = 0);
  // An automatic restart or renewal that waits out the back-off: counted in
  // m_retriesWaiting until it runs; dropped when the card leaves the view
  // before.
  void retryLater(std::function<void(PadControlBD&)> retry, int64_t delayMs);
  // Told to pause, on the preview, without a window.
  bool previewOutOfSight();
  // Stops the preview and its retries when no large stream runs and no
  // window is open (false then, nothing done); the stream starts again on
  // the next resume.
  bool stopOutOfSight();

  std::atomic<int> m_screenMode{0};
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_status{0};
  std::atomic<bool> m_isLargeFlow{false};
  std::recursive_mutex m_mutex;  // guards the two players and their displays
  std::shared_ptr<SWPlayer> m_player;
  std::shared_ptr<SWPlayer> m_Preview;
  // What each player draws into, as last given to it.
  VideoDisplay* m_largeDisplay = nullptr;
  VideoDisplay* m_previewDisplay = nullptr;
  // Counts card changes, so that a start that looked the card's box up
  // before the card went does not draw into it afterwards.
  std::atomic<uint64_t> m_cardGeneration{0};
  std::atomic<uint64_t> m_windowGeneration{0};
  std::atomic<uint16_t> m_VideoWidth{0};
  std::atomic<uint16_t> m_VideoHeight{0};
  const std::shared_ptr<PadInfo> m_padInfo;
  std::atomic<std::shared_ptr<SWDataSource>> m_dataSource;
  std::atomic<std::shared_ptr<SWDataSource>> m_previewDataSource;
  std::atomic<int64_t> m_startTime{0};
  std::atomic<int64_t> m_connectTime{0};
  nbase::WeakCallbackFlag m_keyboardRetryFlag;
  // The automatic restarts after a lost connection or an idle time-out (and
  // the session renewal a lost connection asks for): retried at once the
  // first time, then with growing waits while the node stays unreachable;
  // a connect ends the streak.
  RetryBackoff m_reconnectBackoff{"PadControlBD automatic reconnect"};
  // Restarts and renewals posted with a back-off wait that have not run
  // yet; while there is one, a resume of the card does not start the stream.
  std::atomic<int> m_retriesWaiting{0};
  // Moves on when the card leaves the view; a waiting retry of an older
  // round is dropped.
  std::atomic<uint64_t> m_retryRound{0};
  // A session renewal waits out the back-off.
  std::atomic<bool> m_renewalWaiting{false};
  // The session was lost while the card was out of view: the next resume
  // asks for a new one before it starts.
  std::atomic<bool> m_renewOnResume{false};
};
