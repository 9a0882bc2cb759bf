/*
 * Runs the streams of one phone as pairs of SWPlayer and SWDataSource: a small preview for the
 * card and a large stream that takes input, with m_isLargeFlow choosing which one start2 builds.
 * Notices from a source update m_connected and m_status, inform the window and post further work
 * to the UI thread; a lost session is renewed through requestSingleToken, whose reply leads back
 * to start2. m_mutex guards the players and their displays; the stop paths move players out under
 * it and stop them after releasing it. start2 does nothing while m_connected or m_status reports a
 * stream, so the switches between flows reset both first.
 */
#include "app/session/pad_control_bd.h"

#include <algorithm>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/session/pad_card_base.h"
#include "app/session/pad_control.h"
#include "app/session/pad_form_base.h"
#include "app/session/video_box_bd.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/control.h"

namespace {

// Indexed by quality level, with level 0 the largest picture. Levels 3 and 4 have the same size
// and differ only in the last number. The table must keep five rows, because levelRow clamps to
// 0..4.
constexpr PadControlBD::LevelRow kLevels[] = {
    {720, 1280, 4096, 20}, {576, 1024, 2048, 15}, {432, 768, 1024, 15}, {288, 512, 512, 15}, {288, 512, 512, 1},
};

constexpr int kIdleTimeout = 0x30006;     // the window calls it the idle time-out
constexpr int kConnectionLost = 0x3000d;  // the window calls it a lost connection
constexpr int kKeyboardMode = 4;

// Lets log lines about the same session be matched without writing its id. The fixed name keeps
// the result comparable: the same id gives the same digits each time.
std::string sessionFingerprint(const std::string& sessionId) {
  return PadControl::credentialFingerprint("session-id", sessionId);
}

}  // namespace

PadControlBD::LevelRow PadControlBD::levelRow(int level) { return kLevels[std::clamp(level, 0, 4)]; }

// The value is inverted against the setting: a stored 1 gives 0, while 0, any other number or a
// missing setting gives 1.
int PadControlBD::keyboardValue() {
  return StorageManager::getInstance().getIntegerForKey("setting_cloud_keyboard", 0) == 1 ? 0 : 1;
}

// Level 4, the last row of kLevels, applies until setVideoLevel is called; start2 sends the stored
// level with each large stream it starts.
PadControlBD::PadControlBD(std::shared_ptr<PadInfo> padInfo) : m_padInfo(std::move(padInfo)) { m_videoLevel = 4; }

// The sources are built with a plain pointer to this object, so they have to be stopped before it
// goes.
PadControlBD::~PadControlBD() { stop2(); }

// Returns a copy, so callers can decide on consistent values after the user-state lock is
// released. start2 and stopOutOfSight call this with m_mutex held; code that holds the user-state
// lock must therefore not take m_mutex, or the two orders could deadlock.
PadControlBD::PadState PadControlBD::readPad() const {
  PadState s;
  if (!m_padInfo) return s;
  auto lock = UserManager::getInstance().lock();
  s.present = true;
  s.padCode = m_padInfo->padCode;
  s.equipmentId = m_padInfo->equipmentId;
  s.userId = m_padInfo->userId;
  s.status = m_padInfo->status;
  s.cvmStatus = m_padInfo->cvmStatus;
  s.windowOpen = m_padInfo->windowOpen;
  s.sessionId = m_padInfo->sessionId;
  s.controlIp = m_padInfo->controlIp;
  s.controlPort = m_padInfo->controlPort;
  s.screenIp = m_padInfo->screenIp;
  s.screenPort = m_padInfo->screenPort;
  return s;
}

// The closure holds the controller weakly: a waiting task does not keep it alive and does nothing
// once it is gone. False means the task was not accepted, so a caller that counted on it must undo
// its own bookkeeping, as retryLater does.
bool PadControlBD::postToUi(std::function<void(PadControlBD&)> fn, int64_t delayMs) {
  std::weak_ptr<PadControlBD> weak = weak_from_this();
  if (!PadControl::postTask(
          kThreadUI,
          [weak, fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
          },
          delayMs)) {
    LogWarn("PadControlBD::postToUi the UI thread takes no task");
    return false;
  }
  return true;
}

// Runs a retry on the UI thread after a delay and counts it in m_retriesWaiting, which
// SendPlayControlReq reads to leave a backed-off stream alone. The count goes up before posting,
// since the task may run before the post returns. A retry of an older round must not touch the
// count: with two waiting, stopOutOfSight sets it to 0, and two late decrements would make it -2,
// so the test for 0 would fail.
void PadControlBD::retryLater(std::function<void(PadControlBD&)> retry, int64_t delayMs) {
  const uint64_t round = m_retryRound.load();
  ++m_retriesWaiting;
  if (!postToUi(
          [retry = std::move(retry), round](PadControlBD& self) {
            // Dropped with its round: the card left the view meanwhile.
            if (self.m_retryRound.load() != round) return;
            --self.m_retriesWaiting;
            retry(self);
          },
          delayMs)) {
    --m_retriesWaiting;
  }
}

// All three conditions matter: a large flow or a window keeps its stream even while paused, so
// only a paused preview counts as out of sight.
bool PadControlBD::previewOutOfSight() { return m_paused.load() && !m_isLargeFlow.load() && getPadForm() == nullptr; }

// Drops the preview of a card that left the view. False means a large stream is there and the
// caller should go on to pause it; true means no preview is held, including when there was none to
// begin with. m_status is reset so that start2 can run again when the card returns.
bool PadControlBD::stopOutOfSight() {
  std::shared_ptr<SWPlayer> preview;
  std::shared_ptr<SWDataSource> source, previewSource;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A large stream (a window's, or synchronised control's, whose input
    // reaches every ticked phone wherever its card is) is only paused.
    if (m_player || m_isLargeFlow || readPad().windowOpen) return false;
    // The waiting retries go with the stream; a renewal they still owed is
    // asked for when the card comes back.
    ++m_retryRound;
    m_retriesWaiting = 0;
    // Moves the owed renewal from the cancelled retry to m_renewOnResume. Without this the card
    // would come back with an empty session id, and start2 would refuse to run.
    if (m_renewalWaiting.exchange(false)) m_renewOnResume = true;
    preview = std::move(m_Preview);
    m_previewDisplay = nullptr;
    // What is left of a large stream handed back is let go too.
    source = m_dataSource.exchange(nullptr);
    previewSource = m_previewDataSource.exchange(nullptr);
    m_connected = false;
    m_status = 0;
  }
  if (!preview && !source && !previewSource) return true;
  m_keyboardRetryFlag.Cancel();
  // Once per departure: a card that holds nothing is not logged again.
  LogDebug("PadControlBD stop2() padcode={} out of view", readPad().padCode);
  if (preview) preview->stop();
  if (source) source->stop();
  if (previewSource) previewSource->stop();
  return true;
}

// The input methods get their source here, through the player rather than m_dataSource, so input
// stops as soon as the player is moved out, even if m_dataSource still holds the source. The
// returned pointer keeps the source alive after the lock is released.
std::shared_ptr<SWDataSource> PadControlBD::largePlayerSource() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_player ? m_player->getDataSource() : nullptr;
}

// Chooses where a stream draws. For the large flow a window decides alone: if it has no display
// yet the result is null, not the card's box. A large flow without a window, and every preview,
// use the card's box when it is a VideoDisplay. fromCard is set only in that last case, so start2
// knows which generation counter to check.
VideoDisplay* PadControlBD::getDisplay(bool large, bool* fromCard) {
  if (fromCard) *fromCard = false;
  VideoDisplay* display = nullptr;
  bool fromWindow = false;
  if (large) {
    withPadForm([&](PadFormBase* window) {
      if (window == nullptr) return;
      fromWindow = true;
      display = window->getVideoDisplay();
    });
    if (fromWindow) return display;
  }
  withPadCard([&](PadCardBase* card) {
    if (card == nullptr) return;
    ui::Control* box = card->getDisplayBox();
    if (box == nullptr) return;
    LogDebug("return Display {}", static_cast<void*>(box));
    display = dynamic_cast<VideoDisplay*>(box);
    if (fromCard) *fromCard = display != nullptr;
  });
  return display;
}

// Detaches the box of the card being replaced, so no player keeps drawing into it. The generation
// must go up before m_mutex is taken: a start2 that looked up the old box then either sees the new
// count under the lock and drops the box, or had the lock first and its display is detached below.
// Setting the same card again detaches nothing.
void PadControlBD::setPadCardItem(PadCardBase* card) {
  VideoDisplay* leaving = nullptr;
  withPadCard([&](PadCardBase* current) {
    if (current && current != card) leaving = dynamic_cast<VideoDisplay*>(current->getDisplayBox());
  });
  PadBase::setPadCardItem(card);
  ++m_cardGeneration;
  if (!leaving) return;
  // Changing a player's display waits for a picture under way into the box.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_player && m_largeDisplay == leaving) m_player->changeDisplay(nullptr);
  if (m_Preview && m_previewDisplay == leaving) m_Preview->changeDisplay(nullptr);
  if (m_largeDisplay == leaving) m_largeDisplay = nullptr;
  if (m_previewDisplay == leaving) m_previewDisplay = nullptr;
}

// The count lets a start2 already under way notice that the window whose display it looked up has
// changed.
void PadControlBD::setPadForm(PadFormBase* window) {
  PadBase::setPadForm(window);
  ++m_windowGeneration;
}

// ---------------------------------------------------------------- streams

void PadControlBD::start2() {
  // Builds and starts the player and source of the current flow. The flow is read once here and
  // compared again under the lock, because a switch may happen while the display is being looked
  // up.
  const bool large = m_isLargeFlow.load();
  // No preview for a card out of view, whoever asks (a late session reply,
  // a restart that was already on its way).
  if (!large && previewOutOfSight()) return;
  // Looked up before the controller lock: the window and card calls take the
  // view lock, under which a window may call this controller back.
  const uint64_t cardGeneration = m_cardGeneration.load();
  // Read before getDisplay, so that a change during the lookup shows up as a different count
  // afterwards.
  const uint64_t windowGeneration = m_windowGeneration.load();
  bool fromCard = false;
  VideoDisplay* display = getDisplay(large, &fromCard);
  // Declared ahead of the lock on purpose: locals are destroyed in reverse order, so the replaced
  // player and source are let go only once m_mutex is free.
  std::shared_ptr<SWPlayer> replaced;  // released after the lock
  std::shared_ptr<SWDataSource> replacedSource;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // A card taken away meanwhile may be gone with its box, a window closed
  // meanwhile with its renderer.
  if (fromCard && m_cardGeneration.load() != cardGeneration) display = nullptr;
  if (large && m_windowGeneration.load() != windowGeneration) display = nullptr;
  const PadState pad = readPad();
  // Makes repeated calls harmless: a phone that is not ready, has no session id, or is already
  // connected or starting is left as it is. The empty id matters after a lost session, when
  // onDisconnected clears it and nothing may start until onSingleTokenReply stores a new one.
  if (!pad.present || pad.status == 2 || (pad.cvmStatus != 100 && pad.cvmStatus != 101) || pad.sessionId.empty() ||
      m_connected || m_status == 1) {
    return;
  }
  // A switch in the meantime runs its own start.
  if (m_isLargeFlow != large) return;
  // Marks the start as under way and blocks a second one until onConnected, onDisconnected or a
  // switch of flow sets it back to 0.
  m_status = 1;
  auto player = std::make_shared<SWPlayer>();
  std::shared_ptr<SWDataSource> source;
  const char* name;
  if (large) {
    replaced = std::exchange(m_player, player);
    m_largeDisplay = display;
    if (display == nullptr) return;
    player->setDisplay(display);
    LogInfo("{} {} start2() LargeFlow", pad.equipmentId, static_cast<void*>(display));
    source = std::make_shared<SWDataSource>(player->getId(), this);
    // Has to come before setVideoLevel below, which finds the source through m_player.
    player->setDataSource(source);
    replacedSource = m_dataSource.exchange(source);
    // The large flow logs in at the control address; the preview further down uses the screen
    // address with the same session id.
    source->setLoginParams(pad.controlIp.c_str(), static_cast<uint16_t>(pad.controlPort),
                           static_cast<int>(pad.userId), pad.sessionId.c_str(), pad.padCode.c_str(), 0);
    source->setPlayParams("", -1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0);
    // Sends the stored level, since the play parameters above carry no size. It locks m_mutex
    // again through largePlayerSource, which works only because the mutex is recursive.
    setVideoLevel(m_videoLevel);
    name = "dataSource";
  } else {
    replaced = std::exchange(m_Preview, player);
    LogDebug("m_Preview={} padcode={} getDisplay {}", static_cast<void*>(player.get()), pad.padCode,
             static_cast<void*>(display));
    player->setDisplay(display);
    m_previewDisplay = display;
    LogInfo("{} {} start2() Preview", pad.equipmentId, static_cast<void*>(display));
    source = std::make_shared<SWDataSource>(player->getId(), this);
    player->setDataSource(source);
    replacedSource = m_previewDataSource.exchange(source);
    source->setLoginParams(pad.screenIp.c_str(), static_cast<uint16_t>(pad.screenPort), static_cast<int>(pad.userId),
                           pad.sessionId.c_str(), pad.padCode.c_str(), 0);
    LogInfo("start2()==================>screenIp={},screenPort={},sessionId={}", pad.screenIp, pad.screenPort,
            sessionFingerprint(pad.sessionId));
    // The preview has its size fixed here, 288 by 512 as in the last two rows of kLevels;
    // setVideoLevel does not reach it.
    source->setPlayParams("", -1, 288, 512, 10, 10, 512, 40, -1, -1, 0, 2, 0);
    name = "previewDataSource";
  }
  source->setBusinessType(0);
  source->setReconnectable(true);
  source->setAutoControlVideoQuality(0);
  // Set before the player starts. For sources that already exist, a changed setting goes through
  // sendActiveKeyboard instead.
  setKeyboardParams(source, name, keyboardValue());
  player->enableHWaccel();
  player->start();
  m_startTime = currentTimeMicros();
  LogDebug("PadControlBD start() padcode={} start_time={}", pad.padCode, m_startTime.load());
}

// Ends both flows. The pointers are taken under the lock and stopped outside it, so no other
// thread waits on m_mutex for the length of a stop. This also stops the preview source that
// switchToLargeFlow left in place. A second call finds only null pointers and stops nothing.
void PadControlBD::stop2() {
  m_connected = false;
  m_keyboardRetryFlag.Cancel();
  setDisplay(nullptr);
  std::shared_ptr<SWPlayer> player, preview;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    player = std::move(m_player);
    preview = std::move(m_Preview);
    m_largeDisplay = m_previewDisplay = nullptr;
  }
  std::shared_ptr<SWDataSource> source = m_dataSource.exchange(nullptr);
  std::shared_ptr<SWDataSource> previewSource = m_previewDataSource.exchange(nullptr);
  // Only a phone that streamed has something to stop worth a line.
  if (player || preview || source || previewSource) LogDebug("PadControlBD stop2() padcode={}", readPad().padCode);
  if (player) player->stop();
  if (preview) preview->stop();
  if (source) source->stop();
  if (previewSource) previewSource->stop();
}

// Acts on the large player alone. Without one it returns 0 and does not remember the display; the
// next start2 looks it up itself.
int PadControlBD::setDisplay(VideoDisplay* display) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_player) return 0;
  LogDebug("PadControlBD::setDisplay");
  m_largeDisplay = display;
  return m_player->changeDisplay(display);
}

void PadControlBD::SendPlayControlReq(bool pause, bool preview) {
  // Stored before anything else, because stopOutOfSight's callers, the restarts and the token
  // reply decide by m_paused whether a preview may run.
  m_paused = pause;
  m_preview = preview;
  const bool window = getPadForm() != nullptr;
  // A card out of view holds no preview: a large account's wall would
  // otherwise keep a stream, its decoder and its node's retries for every
  // card ever scrolled past.
  if (pause && !window && stopOutOfSight()) return;
  // Not connected, so there is no stream to control. A resume without a window becomes a start,
  // while a pause or a window's request ends here with only the flags stored.
  if (!m_connected) {
    // A stream whose restart waits out the back-off is left to it: starting
    // it here (the wall's visibility pass resends every card's state) would
    // ask the unreachable node again at once and undo the back-off.
    if (!pause && !window && m_retriesWaiting.load() == 0) {
      // A session lost while out of view is renewed first; the answer
      // starts the preview.
      if (m_renewOnResume.exchange(false))
        requestSingleToken();
      else
        start2();
    }
    return;
  }
  if (auto large = largePlayerSource()) {
    // With a window the large stream gets 3 whatever the flags say, and the preview is not
    // addressed.
    if (window) {
      large->screenCast(3);
      return;
    }
    // Pause wins over preview: paused gives 0, a preview that is not paused gives 1, and neither
    // gives 3.
    large->screenCast(pause ? 0 : (preview ? 1 : 3));
  }
  std::shared_ptr<SWDataSource> small;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_Preview) small = m_Preview->getDataSource();
  }
  if (small) small->screenCast(1);
}

// Hands the phone from the card's preview to the large flow. m_connected and m_status still
// describe the preview, so they are cleared first; otherwise start2 would take it for a running
// stream and return. m_isLargeFlow has to be set before start2 reads it.
void PadControlBD::switchToLargeFlow() {
  std::shared_ptr<SWPlayer> preview;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_connected = false;
    m_status = 0;
    m_isLargeFlow = true;
    // The preview source stays until stop2, so keyboard refreshes still reach it.
    preview = std::move(m_Preview);
    m_previewDisplay = nullptr;
  }
  if (preview) preview->stop();
  start2();
}

// The way back to the card's preview. The large player is stopped only if the phone's windowOpen
// flag is clear; while it is set the player stays. m_dataSource is not cleared here, so it holds
// the old source until a later stop or large start takes it out.
void PadControlBD::switchToPreview() {
  const bool windowOpen = readPad().windowOpen;
  std::shared_ptr<SWPlayer> large;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_player && !windowOpen) {
      large = std::move(m_player);
      m_largeDisplay = nullptr;
    }
    m_connected = false;
    m_status = 0;
    m_isLargeFlow = false;
  }
  if (large) large->stop();
  // A stream handed back while its card is out of view stays stopped until
  // the card comes back.
  if (previewOutOfSight() && stopOutOfSight()) return;
  start2();
}

// Does what switchToLargeFlow does but leaves the call of start2 to the caller.
void PadControlBD::prepareLargeFlow() {
  std::shared_ptr<SWPlayer> preview;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    preview = std::move(m_Preview);
    m_previewDisplay = nullptr;
    m_connected = false;
    m_status = 0;
    m_isLargeFlow = true;
  }
  if (preview) preview->stop();
}

// Changes only the choice for the next start; running streams are not touched. A start2 that read
// the old value gives up when it compares again under the lock.
void PadControlBD::setLargeFlow(bool large) { m_isLargeFlow = large; }

// True from the moment start2 creates the large player, before any connection is made.
bool PadControlBD::hasLargePlayer() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_player != nullptr;
}

// Stops the large stream without changing m_isLargeFlow, unlike switchToPreview, so a later start2
// stays with the flow that was set.
void PadControlBD::releaseLargePlayer() {
  std::shared_ptr<SWPlayer> large;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    large = std::move(m_player);
    m_largeDisplay = nullptr;
    m_connected = false;
  }
  if (large) large->stop();
}

// ---------------------------------------------------------------- input

void PadControlBD::sendKeyEvent(int action, int code) {
  // Input is dropped silently when there is no large player; a preview never receives it. The same
  // holds for the other input methods below.
  if (auto source = largePlayerSource()) source->sendKeyEvent(action, code);
}

void PadControlBD::sendInputString(const std::string& text, bool /*flag*/) {
  // The length is in bytes, not characters, so text outside ASCII counts more than one per
  // character.
  if (auto source = largePlayerSource()) source->sendInputString(text.data(), static_cast<int>(text.size()));
}

bool PadControlBD::sendImeString(const std::string& text, bool flag) {
  // The result is the caller's own flag handed back; it does not tell whether the text was sent.
  sendInputString(text, flag);
  return flag;
}

void PadControlBD::copyToRemote(const std::string& text) {
  if (auto source = largePlayerSource()) source->copyToRemote(text.data(), static_cast<int>(text.size()), false);
}

// The arrays are passed on as they are, so each must hold pointerCount entries. 0 is also the
// result when there is no large player.
int PadControlBD::sendTouchEvent(int action, int pointerCount, int* xs, int* ys, float* pressures) {
  auto source = largePlayerSource();
  return source ? source->sendTouchEvent(action, pointerCount, xs, ys, pressures) : 0;
}

void PadControlBD::OnTouchEvent(int action, int pointerCount, float fx, float fy) {
  // Turns fractions of the picture into pixels of the size onControlVideo stored last. At 720 by
  // 1280, fx 0.5 and fy 0.25 give x 360 and y 320. Action 1 carries no position and sends -1 for
  // both.
  const int width = m_VideoWidth.load(), height = m_VideoHeight.load();
  LogDebug("PadControlBD::OnTouchEvent m_VideoWidth={} m_VideoHeight={}", width, height);
  auto source = largePlayerSource();
  if (!source) return;
  int x = -1, y = -1;
  float pressure = 0.0f;
  if (action != 1) {
    x = static_cast<int>(static_cast<float>(width) * fx);
    y = static_cast<int>(static_cast<float>(height) * fy);
  }
  // One point is all the arrays hold, whatever count the caller names.
  source->sendTouchEvent(action, 1, &x, &y, &pressure);
  LogDebug("PadControlBD::OnTouchEvent eventAction={} pointerCount={} x={} y={} ", action, pointerCount, x, y);
}

void PadControlBD::volumeDown() {
  if (auto source = largePlayerSource()) source->sendKeyEvent(3, 114);
}

void PadControlBD::volumeUp() {
  if (auto source = largePlayerSource()) source->sendKeyEvent(3, 115);
}

// Returns 0 whether or not a large source took the data, and sendVideo does the same, so callers
// can't learn the outcome from it.
int PadControlBD::sendAudio(int type, const char* data, int length) {
  if (auto source = largePlayerSource()) source->sendAudio(type, data, length);
  return 0;
}

int PadControlBD::sendVideo(int type, const char* data, int length) {
  if (auto source = largePlayerSource()) source->sendVideo(type, data, length);
  return 0;
}

void PadControlBD::setScreenMode(int mode) {
  m_screenMode = mode;
  // The card's preview is converted for the layout's orientation.
  withPadCard([mode](PadCardBase* card) {
    if (!card) return;
    if (auto* box = dynamic_cast<ui::VideoBoxBD*>(card->getDisplayBox())) box->setOrientation(mode);
  });
}

void PadControlBD::setVideoLevel(int level) {
  // The level is stored even without a large stream, and start2 sends it later. For example, 7 is
  // clamped to 4 and kept; if a large stream exists, the 288 by 512 row goes out at once.
  level = std::clamp(level, 0, 4);
  LogDebug("PadControlBD::setVideoLevel m_videoLevel={}", m_videoLevel.load());
  m_videoLevel = level;
  auto source = largePlayerSource();
  if (!source) return;
  LogDebug("PadControlBD::setVideoLevel m_padInfo->equipmentId={} level={}", readPad().equipmentId, level);
  const LevelRow row = levelRow(level);
  source->setVideoLevel(2, 0, row.width, row.height, 0, row.bitrate, row.fps);
}

// ---------------------------------------------------------------- keyboard

int PadControlBD::setKeyboardParams(const std::shared_ptr<SWDataSource>& source, const char* name, int value) {
  // 0 means success, and also stands for a null source, which is skipped without a log line. The
  // name serves the log only.
  if (!source) return 0;
  const int ret = source->setKeyboardParams(kKeyboardMode, value);
  const PadState pad = readPad();
  if (ret == 0) {
    LogDebug("PadControlBD::setKeyboardParams equipmentId={} padCode={} source={} active={} ret={}", pad.equipmentId,
             pad.padCode, name, value, ret);
  } else {
    LogErrorInFile("PadControlBD::setKeyboardParams equipmentId={} padCode={} source={} active={} ret={}",
                   pad.equipmentId, pad.padCode, name, value, ret);
  }
  return ret;
}

// A failed keyboard setting is an error in the log file only: a preview's
// source stopped by the switch to the window stays addressed until stop2,
// so every supplier-"1" window meets one, and the user cannot act on it.
int PadControlBD::sendActiveKeyboard(const std::shared_ptr<SWDataSource>& source, const char* name, int value) {
  if (!source) return 0;
  const int ret = source->sendActiveKeyboard(kKeyboardMode, value);
  const PadState pad = readPad();
  if (ret == 0) {
    LogDebug("PadControlBD::sendActiveKeyboard equipmentId={} padCode={} source={} active={} ret={}", pad.equipmentId,
             pad.padCode, name, value, ret);
  } else {
    LogErrorInFile("PadControlBD::sendActiveKeyboard equipmentId={} padCode={} source={} active={} ret={}",
                   pad.equipmentId, pad.padCode, name, value, ret);
  }
  return ret;
}

void PadControlBD::refreshKeyboardSetting() { applyKeyboardSetting(true); }

// Addresses the sources through their atomic pointers rather than the players, so a preview source
// whose player is already gone is still reached. The repeated call passes false, which ends the
// chain after one re-apply.
void PadControlBD::applyKeyboardSetting(bool repeat) {
  const int value = keyboardValue();
  auto large = m_dataSource.load();
  auto small = m_previewDataSource.load();
  if (large) sendActiveKeyboard(large, "dataSource", value);
  if (small) sendActiveKeyboard(small, "previewDataSource", value);
  if (!large && !small) {
    const PadState pad = readPad();
    LogDebug("PadControlBD::applyKeyboardSetting skipped equipmentId={} padCode={} status={} no dataSource",
             pad.equipmentId, pad.padCode, m_status.load());
  }
  if (repeat) {
    // Only the newest re-apply survives.
    m_keyboardRetryFlag.Cancel();
    std::weak_ptr<PadControlBD> weak = weak_from_this();
    // Two guards are needed: the flag lets a newer call, stop2 or stopOutOfSight cancel the task,
    // and the weak pointer covers a controller that is already gone.
    nbase::ThreadManager::PostDelayedTask(kThreadUI, m_keyboardRetryFlag.ToWeakCallback([weak] {
                                            if (auto self = weak.lock()) self->applyKeyboardSetting(false);
                                          }),
                                          300);
  }
}

// ---------------------------------------------------------------- session

void PadControlBD::requestSingleToken() {
  // Asks the service for a new session for this phone. The request is asynchronous, and its reply
  // goes to onSingleTokenReply if the controller still exists by then.
  Json::Value body(Json::objectValue);
  body["instanceCodeList"].append(readPad().padCode);
  body["grantControl"] = "CONTROL";
  std::weak_ptr<PadControlBD> weak = weak_from_this();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vexacloud/api/pcPadManage/getSingleToken", compactJson(body),
      [weak](const Json::Value& reply) {
        if (auto self = weak.lock()) self->onSingleTokenReply(reply);
      },
      [](int, const std::wstring&) {}, false);
}

// Stores the renewed session and addresses, then asks the UI thread to start. Each entry is
// matched by its own padCode, so it updates whichever known phone it names, not necessarily this
// controller's. A field that is missing or of the wrong type keeps its old value.
void PadControlBD::onSingleTokenReply(const Json::Value& reply) {
  const Json::Value& data = reply.isObject() ? reply["data"] : Json::Value::nullSingleton();
  if (data.isArray()) {
    auto lock = UserManager::getInstance().lock();
    auto& codes = UserManager::getInstance().getPadCodeMap();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    for (const Json::Value& entry : data) {
      if (!entry.isObject() || !entry["padCode"].isString()) continue;
      auto code = codes.find(entry["padCode"].asString());
      // 0 stands for an unknown pad code, and such entries are skipped.
      const int32_t id = code == codes.end() ? 0 : code->second;
      auto found = id == 0 ? pads.end() : pads.find(id);
      if (found == pads.end() || !found->second) continue;
      PadInfo& pad = *found->second;
      if (entry["sessionId"].isString()) pad.sessionId = entry["sessionId"].asString();
      // A missing list reads as a null value and loops zero times. When several addresses are
      // listed, each overwrites the one before, so the last valid one stays; the screen list below
      // works the same way.
      for (const Json::Value& control : entry["controlList"]) {
        if (!control.isObject()) continue;
        for (const Json::Value& info : control["controlInfoList"]) {
          if (!info.isObject()) continue;
          if (info["controlIp"].isString()) pad.controlIp = info["controlIp"].asString();
          if (info["controlPort"].isInt()) pad.controlPort = info["controlPort"].asInt();
        }
      }
      for (const Json::Value& screen : entry["screenList"]) {
        if (!screen.isObject()) continue;
        for (const Json::Value& info : screen["screenInfoList"]) {
          if (!info.isObject()) continue;
          if (info["screenIp"].isString()) pad.screenIp = info["screenIp"].asString();
          if (info["screenPort"].isInt()) pad.screenPort = info["screenPort"].asInt();
          LogInfo("reqBaiduToken==================>screenIp={},screenPort={}}}", pad.screenIp, pad.screenPort);
        }
      }
    }
  }
  // Posted after the user-state lock is released, since start2 takes m_mutex first and that lock
  // second. It is posted even if the reply held nothing usable; start2 then returns if the session
  // id is still empty.
  postToUi([](PadControlBD& self) {
    if (!self.m_connected && !self.m_paused) self.start2();
  });
}

// ---------------------------------------------------------------- notices

void PadControlBD::onConnected() {
  m_connectTime = currentTimeMicros();
  const std::string padCode = readPad().padCode;
  LogDebug("PadControlBD onConnected  padcode={} connect_time={} ts={}", padCode, m_connectTime.load(),
           m_connectTime.load() - m_startTime.load());
  // Has to be set before the task below runs, otherwise SendPlayControlReq would take its
  // not-connected path and never send the stream its mode.
  m_connected = true;
  m_status = 0;
  m_reconnectBackoff.succeeded(padCode);
  postToUi([](PadControlBD& self) {
    // Sends the pause state again, as it may have changed while connecting. A card that left the
    // view meanwhile has its preview stopped here.
    self.SendPlayControlReq(self.m_paused, true);
    self.withPadForm([](PadFormBase* window) {
      if (window) window->onStreamConnected();
    });
    self.refreshKeyboardSetting();
  });
}

void PadControlBD::onDisconnected(int code, const char* /*reason*/) { onDisconnected(code); }

// Decides what follows a lost stream. The window, if any, gets the code first. A preview out of
// view is only cleaned up; kIdleTimeout restarts a visible preview; kConnectionLost renews the
// session, with or without a window. Any other case is logged and left.
void PadControlBD::onDisconnected(int code) {
  const std::string padCode = readPad().padCode;
  m_connected = false;
  m_status = 0;
  bool window = false;
  withPadForm([&](PadFormBase* form) {
    if (form == nullptr) return;
    window = true;
    form->onErrorCb(code);
  });
  // A preview whose card is out of view is not retried: it is started
  // again (its session renewed first when it was lost) once the card comes
  // back.
  if (!window && previewOutOfSight()) {
    LogDebug("PadControlBD onDisconnected {} {} out of view", padCode, code);
    if (code == kConnectionLost) {
      {
        auto lock = UserManager::getInstance().lock();
        if (m_padInfo) m_padInfo->sessionId.clear();
      }
      m_renewOnResume = true;
    }
    // A stream started as the card left holds its player until stopped
    // (not from the player's own thread).
    postToUi([](PadControlBD& self) {
      if (self.previewOutOfSight()) self.stopOutOfSight();
    });
    return;
  }
  // With a window the idle time-out is not restarted from here; the window has received the code
  // through onErrorCb.
  const bool restart = !window && code == kIdleTimeout && !m_paused;
  const bool renew = code == kConnectionLost;
  if (!restart && !renew) {
    LogError("PadControlBD onDisconnected {} {}", padCode, code);
    return;
  }
  // An automatic retry: a node that stays unreachable gives one log line
  // and retries with growing waits, not a line and a request every cycle.
  if (m_reconnectBackoff.inStreak())
    LogDebug("PadControlBD onDisconnected {} {}", padCode, code);
  else
    LogError("PadControlBD onDisconnected {} {}", padCode, code);
  const int64_t wait = m_reconnectBackoff.failed(padCode);
  if (restart) {
    // No wait means a start straight away, but still as a UI task: start2 lets go of the player it
    // replaces, which may be the one reporting here.
    if (wait == 0) {
      postToUi([](PadControlBD& self) {
        if (!self.previewOutOfSight()) self.start2();
      });
      return;
    }
    retryLater([](PadControlBD& self) { self.start2(); }, wait);
    return;
  }
  {
    // An empty id makes start2 refuse, so nothing reconnects with the lost session while the
    // renewal is waiting or under way.
    auto lock = UserManager::getInstance().lock();
    if (m_padInfo) m_padInfo->sessionId.clear();
  }
  if (wait == 0) {
    requestSingleToken();
    return;
  }
  LogDebug("PadControlBD session renewal of {} in {} ms", padCode, wait);
  // Set before the retry is queued, so that stopOutOfSight can tell a waiting renewal from a plain
  // restart and carry it over to the card's return.
  m_renewalWaiting = true;
  retryLater(
      [](PadControlBD& self) {
        self.m_renewalWaiting = false;
        self.requestSingleToken();
      },
      wait);
}

void PadControlBD::onReconnecting(int attempt) { LogDebug("PadControlBD onReconnecting {}", attempt); }

void PadControlBD::onNetworkDelay(const char* json) {
  Json::Value value;
  // Only an object with an integer delayTime gets through: {"delayTime": 35} calls onDelay(35),
  // and anything else is ignored.
  if (json == nullptr || !parseJson(json, &value) || !value.isObject() || !value["delayTime"].isInt()) return;
  const int delay = value["delayTime"].asInt();
  withPadForm([&](PadFormBase* window) {
    if (window) window->onDelay(delay);
  });
}

void PadControlBD::onControlVideo(int a, int b) {
  LogDebug("PadControlBD onControlVideo {} {}-{}", readPad().padCode, a, b);
  VideoLevel level{2, 432, 768, 20, 15, 1024, 45, 3, 3, 0, 0};
  auto source = m_isLargeFlow ? m_dataSource.load() : m_previewDataSource.load();
  // The size is taken over only on a result of 0; otherwise the earlier one stays, and
  // OnTouchEvent goes on scaling by it.
  if (!source || source->getVideoLevelResult(level) != 0) return;
  m_VideoWidth = static_cast<uint16_t>(level.width);
  m_VideoHeight = static_cast<uint16_t>(level.height);
  LogDebug("width - height{}-{}", m_VideoWidth.load(), m_VideoHeight.load());
}

void PadControlBD::onCopyFromRemote(const char* text, int length) {
  LogDebug("PadControlBD onCopyFromRemote {} {} bytes", readPad().padCode, length);
  if (text == nullptr || length < 0) return;
  // Copied by length, so the text needs no terminator and may contain zero bytes. A length of 0
  // reaches the window as an empty string.
  const std::string content(text, static_cast<size_t>(length));
  withPadForm([&](PadFormBase* window) {
    if (window) window->onRemoteClipboard(content);
  });
}

void PadControlBD::onVideoQualityChange(const char* info) {
  LogDebug("PadControlBD::onVideoQualityChange m_padInfo->equipmentId={} info={}", readPad().equipmentId,
           info != nullptr ? info : "");
}
