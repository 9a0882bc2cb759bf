// The library's runtime (one WebSocket engine for every connection), its log
// helper and the key-code table.
#include <linux/input-event-codes.h>
#include <openssl/sha.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/sw/sw_internal.h"
#include "sdk/base/base.h"

namespace sw_internal {

void Log(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  base::LogWrite(level, "[SW]%s", line);
}

std::string Fingerprint(const std::string& secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return hex;
}

}  // namespace sw_internal

using sw_internal::Log;

SWRuntime::SWRuntime() : impl_(new Impl) {}

SWRuntime* SWRuntime::getInstance() {
  // Never destroyed: players of other threads may outlive static destruction.
  static SWRuntime* const instance = new SWRuntime();
  return instance;
}

bool SWRuntime::Impl::StartEngine() {
  if (engine) return true;
  if (!wanted) return false;
  socket_interface::WebsocketSettings settings;
  settings.ca_file = ca_file;
  // The engine gives its loop a second to come up, which a busy machine can
  // miss (TLS set-up, the system's CA store); a failed start leaves that
  // engine unusable, so a fresh one tries again.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // One descriptor a connection; the engine serves every player of the process.
    auto made = socket_interface::ISocketInterface::Create(4096, 5000, nullptr, nullptr, settings);
    if (made && made->Start() == 0) {
      engine = std::move(made);
      running = true;
      return true;
    }
    Log(base::LOG_LEVEL_WARN, "SWRuntime engine start failed (%d)", attempt);
  }
  return false;
}

void SWRuntime::Impl::JoinStarter() {
  std::thread started;
  {
    std::lock_guard<std::mutex> lock(start_mutex);
    started = std::move(starter);
  }
  if (started.joinable()) started.join();
}

int SWRuntime::init(int flag, const char* logDir) {
  impl_->JoinStarter();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->engine) return 0;
    impl_->log_dir = logDir != nullptr ? logDir : "";
    impl_->wanted = true;
  }
  // The engine's start sets up TLS and reads the system's CA store, some
  // 40-50 ms that the program's first window need not wait for: it runs on
  // a thread of its own, and a player start or deinit waits for it.
  std::lock_guard<std::mutex> lock(impl_->start_mutex);
  impl_->starter = std::thread([impl = impl_, flag] {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (!impl->wanted) return;  // a deinit came first
    if (!impl->StartEngine()) {
      // The first player start tries again.
      Log(base::LOG_LEVEL_ERROR, "SWRuntime::init flag=%d engine start failed", flag);
      return;
    }
    Log(base::LOG_LEVEL_INFO, "SWRuntime::init flag=%d logDir=%s", flag, impl->log_dir.c_str());
  });
  return 0;
}

bool SWRuntime::ensureRunning() {
  impl_->JoinStarter();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->StartEngine();
}

int SWRuntime::deinit() {
  impl_->JoinStarter();
  std::shared_ptr<socket_interface::ISocketInterface> engine;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->wanted = false;
    impl_->running = false;
    engine = std::move(impl_->engine);
  }
  if (!engine) return 0;
  // The connections' last events find the runtime stopped and end quietly.
  engine->StopAndUninit();
  Log(base::LOG_LEVEL_INFO, "SWRuntime::deinit");
  return 0;
}

bool SWRuntime::isRunning() const { return impl_->running; }

void SWRuntime::setCaFile(const char* path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ca_file = path != nullptr ? path : "";
}

Keyboard* Keyboard::GetInstance() {
  static Keyboard keyboard;
  return &keyboard;
}

namespace {

struct KeyRow {
  int vk;
  int code;
};

// Windows virtual-key codes (by value) and the phone's input-event codes.
constexpr KeyRow kKeys[] = {
    {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},       {0x0D, KEY_ENTER},     {0x10, KEY_LEFTSHIFT},
    {0x11, KEY_LEFTCTRL},  {0x12, KEY_LEFTALT},   {0x13, KEY_PAUSE},     {0x14, KEY_CAPSLOCK},
    {0x1B, KEY_ESC},       {0x20, KEY_SPACE},     {0x21, KEY_PAGEUP},    {0x22, KEY_PAGEDOWN},
    {0x23, KEY_END},       {0x24, KEY_HOME},      {0x25, KEY_LEFT},      {0x26, KEY_UP},
    {0x27, KEY_RIGHT},     {0x28, KEY_DOWN},      {0x2C, KEY_SYSRQ},     {0x2D, KEY_INSERT},
    {0x2E, KEY_DELETE},    {0x30, KEY_0},         {0x31, KEY_1},         {0x32, KEY_2},
    {0x33, KEY_3},         {0x34, KEY_4},         {0x35, KEY_5},         {0x36, KEY_6},
    {0x37, KEY_7},         {0x38, KEY_8},         {0x39, KEY_9},         {0x41, KEY_A},
    {0x42, KEY_B},         {0x43, KEY_C},         {0x44, KEY_D},         {0x45, KEY_E},
    {0x46, KEY_F},         {0x47, KEY_G},         {0x48, KEY_H},         {0x49, KEY_I},
    {0x4A, KEY_J},         {0x4B, KEY_K},         {0x4C, KEY_L},         {0x4D, KEY_M},
    {0x4E, KEY_N},         {0x4F, KEY_O},         {0x50, KEY_P},         {0x51, KEY_Q},
    {0x52, KEY_R},         {0x53, KEY_S},         {0x54, KEY_T},         {0x55, KEY_U},
    {0x56, KEY_V},         {0x57, KEY_W},         {0x58, KEY_X},         {0x59, KEY_Y},
    {0x5A, KEY_Z},         {0x5B, KEY_LEFTMETA},  {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},
    {0x60, KEY_KP0},       {0x61, KEY_KP1},       {0x62, KEY_KP2},       {0x63, KEY_KP3},
    {0x64, KEY_KP4},       {0x65, KEY_KP5},       {0x66, KEY_KP6},       {0x67, KEY_KP7},
    {0x68, KEY_KP8},       {0x69, KEY_KP9},       {0x6A, KEY_KPASTERISK}, {0x6B, KEY_KPPLUS},
    {0x6D, KEY_KPMINUS},   {0x6E, KEY_KPDOT},     {0x6F, KEY_KPSLASH},   {0x70, KEY_F1},
    {0x71, KEY_F2},        {0x72, KEY_F3},        {0x73, KEY_F4},        {0x74, KEY_F5},
    {0x75, KEY_F6},        {0x76, KEY_F7},        {0x77, KEY_F8},        {0x78, KEY_F9},
    {0x79, KEY_F10},       {0x7A, KEY_F11},       {0x7B, KEY_F12},       {0x7C, KEY_F13},
    {0x7D, KEY_F14},       {0x7E, KEY_F15},       {0x7F, KEY_F16},       {0x80, KEY_F17},
    {0x81, KEY_F18},       {0x82, KEY_F19},       {0x83, KEY_F20},       {0x84, KEY_F21},
    {0x85, KEY_F22},       {0x86, KEY_F23},       {0x87, KEY_F24},       {0x90, KEY_NUMLOCK},
    {0x91, KEY_SCROLLLOCK}, {0xA0, KEY_LEFTSHIFT}, {0xA1, KEY_RIGHTSHIFT}, {0xA2, KEY_LEFTCTRL},
    {0xA3, KEY_RIGHTCTRL}, {0xA4, KEY_LEFTALT},   {0xA5, KEY_RIGHTALT},  {0xA6, KEY_BACK},
    {0xA7, KEY_FORWARD},   {0xA8, KEY_REFRESH},   {0xA9, KEY_STOP},      {0xAA, KEY_SEARCH},
    {0xAB, KEY_BOOKMARKS}, {0xAC, KEY_HOMEPAGE},  {0xAD, KEY_MUTE},      {0xAE, KEY_VOLUMEDOWN},
    {0xAF, KEY_VOLUMEUP},  {0xB0, KEY_NEXTSONG},  {0xB1, KEY_PREVIOUSSONG}, {0xB2, KEY_STOPCD},
    {0xB3, KEY_PLAYPAUSE}, {0xBA, KEY_SEMICOLON}, {0xBB, KEY_EQUAL},     {0xBC, KEY_COMMA},
    {0xBD, KEY_MINUS},     {0xBE, KEY_DOT},       {0xBF, KEY_SLASH},     {0xC0, KEY_GRAVE},
    {0xDB, KEY_LEFTBRACE}, {0xDC, KEY_BACKSLASH}, {0xDD, KEY_RIGHTBRACE}, {0xDE, KEY_APOSTROPHE},
    {0xE2, KEY_102ND},
};

}  // namespace

int Keyboard::getKeyCode(int virtualKey) const {
  for (const KeyRow& row : kKeys) {
    if (row.vk == virtualKey) return row.code;
  }
  return 0;
}
