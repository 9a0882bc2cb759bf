// The streaming player of supplier-"1" phones: our own stand-in for the closed
// streaming library, under the names its callers use.
//
// A player (SWPlayer) plays one stream of one phone. Its data source
// (SWDataSource) connects to the phone's node over wss://ip:port (the node's
// certificate and host are checked against the system store plus the CA file
// of SWRuntime::setCaFile or VANTORIX_CA_FILE), logs in with the session
// record, receives the stream and the node's notices and carries input back.
// The player decodes the H.264 units on a thread of its own ("SWDecode"),
// converts each picture into its display's frame buffer and calls the
// display's onFrameReady on that thread.
//
// Threads. The operations may be called from any thread. Listener callbacks
// and onScreenRotation run on the runtime's WebSocket loop thread ("WS"), one
// at a time; pictures reach the display on the player's decode thread. A
// listener may call stop (of its source or player) from inside a callback.
// After a source's stop returns, no callback of it runs or follows, except
// the one that called stop. After setDisplay/changeDisplay returns, nothing
// is delivered into the previous display any more (when called from inside a
// delivery, the delivery in progress is the caller's own).
//
// Connection. A dropped connection of a reconnectable source gives
// onReconnecting(1), (2), (3) about a second apart, each followed by a new
// attempt; when the third fails, onDisconnected(kSWDisconnectLost). A node's
// disconnect notice, or a refused login, gives onDisconnected with the node's
// code at once, and the source ends. A successful (re)login gives onConnected.
//
// Results: 0 success, -1 failure. SWRuntime::init must have been called
// before a player starts; deinit ends every connection without further
// callbacks.
#pragma once

#include <cstdint>
#include <memory>

#define SW_API __attribute__((visibility("default")))

// Disconnect code of a connection that was lost and could not be made again.
constexpr int kSWDisconnectLost = 0x3000d;

class SW_API SWRuntime {
 public:
  static SWRuntime* getInstance();
  // Starts the library's WebSocket engine (no limit on connections beyond the
  // process's descriptors). flag is 1; logDir names the log folder (ANSI code
  // page) and is kept for the log lines. The engine starts in the
  // background: init returns 0 at once, a player start (ensureRunning) and
  // deinit wait for that start, and a start that failed is tried again by
  // the next player start.
  int init(int flag, const char* logDir);
  // After init: the engine runs, started again if it had failed.
  bool ensureRunning();
  // Ends every connection and the engine. 0 also when not running.
  int deinit();
  bool isRunning() const;
  // An extra trusted CA (PEM) for the nodes' certificates, used from the next
  // init; empty or null: the file named by VANTORIX_CA_FILE, if any.
  void setCaFile(const char* path);

  struct Impl;
  Impl* impl() { return impl_; }

 private:
  SWRuntime();
  Impl* impl_;
};

class SW_API Keyboard {
 public:
  static Keyboard* GetInstance();
  // The Linux input-event code for a Windows virtual-key code; 0 for none.
  int getKeyCode(int virtualKey) const;
};

// What getVideoLevelResult reports: the phone's current video size in the
// second and third ints; the others are left as the caller filled them.
struct VideoLevel {
  int mode;
  int width;
  int height;
  int other[8];
};

// One decoded picture as the player hands it to a display.
struct SWPicture {
  int format;  // an FFmpeg pixel format (AVPixelFormat)
  int width;
  int height;
  const uint8_t* data[4];
  int linesize[4];
};

// Receives pictures from a player. Virtual order: destructor, setLogId,
// onScreenRotation, render, onFrameReady.
class SW_API VideoDisplay {
 public:
  virtual ~VideoDisplay();
  // The player's id, for log lines.
  virtual void setLogId(unsigned id);
  // The phone's screen turned (0 portrait, 1, 2, 3 quarter turns); loop thread.
  virtual void onScreenRotation(int rotation);
  // Takes one picture; 0 when it was taken (then onFrameReady follows). Decode thread.
  virtual int render(const SWPicture& picture) = 0;
  // A picture is ready; decode thread.
  virtual void onFrameReady();
};

// A display with a frame buffer: render converts each picture into BGRA
// (blue, green, red, one unused byte; rows of width x 4 bytes) and keeps the
// newest one until the next. Subclasses override onScreenRotation and
// onFrameReady and read the buffer between lockFrameBuffer and
// unlockFrameBuffer.
class SW_API VideoDisplayWinBase : public VideoDisplay {
 public:
  VideoDisplayWinBase();
  ~VideoDisplayWinBase() override;
  VideoDisplayWinBase(const VideoDisplayWinBase&) = delete;
  VideoDisplayWinBase& operator=(const VideoDisplayWinBase&) = delete;

  void setLogId(unsigned id) override;
  void onScreenRotation(int rotation) override;
  int render(const SWPicture& picture) override;
  void onFrameReady() override;

  // format -1 (BGRA, the only one); width x height bounds a portrait picture
  // and height x width a landscape one (wider than high); larger pictures are
  // scaled down keeping their shape, smaller ones keep their size; 0 x 0: no
  // bound. flag 1 writes rows bottom-up, 0 top-down. Applies from the next
  // picture; may be called from onFrameReady. -1 for another format or a
  // negative size. Before the first call: no bound, top-down.
  int setDstFormat(int format, int width, int height, int flag);
  // A picture has been written since the display was made.
  bool havePic() const;
  void lockFrameBuffer();
  void unlockFrameBuffer();
  // Valid while locked; null before the first picture.
  uint8_t* getFrameBuffer();
  int getFrameWidth() const;
  int getFrameHeight() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Receives a source's notices, on the runtime's loop thread. Every callback
// does nothing unless overridden.
class SW_API SWDataSourceListener {
 public:
  virtual ~SWDataSourceListener();
  virtual void onConnected();
  virtual void onDisconnected(int code);
  // What the source calls; passes the code to the one-argument form.
  virtual void onDisconnected(int code, const char* reason);
  virtual void onReconnecting(int attempt);
  // JSON text {"delayTime": milliseconds}.
  virtual void onNetworkDelay(const char* json);
  // The phone's video size changed (width, height).
  virtual void onControlVideo(int width, int height);
  // JSON text {"content": the phone's clipboard text}, length bytes.
  virtual void onCopyFromRemote(const char* json, int length);
  virtual void onVideoQualityChange(const char* info);
};

namespace sw_internal {
struct SourceCore;
struct PlayerCore;
}  // namespace sw_internal

// The connection of one stream. The setters (login, play, level, business
// type, reconnect, quality, keyboard) are called before the player starts;
// level and keyboard may also change a running stream. Input goes out only
// while logged in; otherwise -1.
class SW_API SWDataSource {
 public:
  // playerId: the id of the player this source serves; the listener is not
  // owned and must outlive the source's stop.
  SWDataSource(unsigned playerId, SWDataSourceListener* listener);
  virtual ~SWDataSource();  // stops
  SWDataSource(const SWDataSource&) = delete;
  SWDataSource& operator=(const SWDataSource&) = delete;

  int setLoginParams(const char* ip, unsigned short port, int userId, const char* sessionId,
                     const char* padCode, int flag);
  int setPlayParams(const char* text, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7,
                    int p8, int p9, int p10, int p11);
  // (mode, x, width, height, y, bitrate, fps); sent at once when logged in.
  int setVideoLevel(int mode, int x, int width, int height, int y, int bitrate, int fps);
  int setBusinessType(int type);
  int setReconnectable(bool reconnectable);
  int setAutoControlVideoQuality(int mode);
  int setKeyboardParams(int mode, int value);
  unsigned getPlayerId() const;

  // Ends the connection for good; idempotent; may be called in a callback.
  virtual int stop();
  // 0 pauses the video, 1 preview, 3 full.
  virtual int screenCast(int mode);
  // -1 until the node has told the video size.
  virtual int getVideoLevelResult(VideoLevel& level);
  virtual int sendKeyEvent(int action, int code);
  // pointerCount 1 to 10 points from the arrays; pressures may be null (0).
  virtual int sendTouchEvent(int action, int pointerCount, int* xs, int* ys, float* pressures);
  virtual int sendInputString(const char* text, int length);
  virtual int copyToRemote(const char* text, int length, bool flag);
  // Stored for later logins too; 0 when stored while not logged in.
  virtual int sendActiveKeyboard(int mode, int value);
  // Redirected microphone and camera units.
  virtual int sendAudio(int kind, const char* data, int length);
  virtual int sendVideo(int kind, const char* data, int length);

  const std::shared_ptr<sw_internal::SourceCore>& core() const { return core_; }

 private:
  std::shared_ptr<sw_internal::SourceCore> core_;
};

class SW_API SWPlayer {
 public:
  SWPlayer();
  ~SWPlayer();  // stops
  SWPlayer(const SWPlayer&) = delete;
  SWPlayer& operator=(const SWPlayer&) = delete;

  // The display the pictures go to (null: none); see changeDisplay.
  int setDisplay(VideoDisplay* display);
  unsigned getId() const;
  int setDataSource(std::shared_ptr<SWDataSource> source);
  std::shared_ptr<SWDataSource> getDataSource() const;
  // Decoding stays in software here; kept for callers.
  int enableHWaccel();
  // Starts the decode thread and the source's connection. -1 without a
  // source, when the runtime is not running, or when already started.
  int start();
  // Stops decoding and the source's connection; idempotent.
  int stop();
  // Moves the stream to another display (null detaches); returns once no
  // delivery into the previous display runs.
  int changeDisplay(VideoDisplay* display);

 private:
  std::shared_ptr<sw_internal::PlayerCore> core_;
};
