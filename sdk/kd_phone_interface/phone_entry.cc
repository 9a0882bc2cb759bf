// Entry points of the library and its process-wide tables.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/kd_phone_interface/phone_control.h"

namespace kd_phone_interface {
namespace {

// Windows virtual-key code -> phone key code (Linux input-event codes).
constexpr std::array<std::pair<uint8_t, uint8_t>, 87> kKeyPairs = {{
    {0x08, 14},  {0x09, 15},  {0x0D, 28},  {0x10, 42},  {0x11, 29},  {0x12, 56},  {0x14, 58},
    {0x1B, 1},   {0x20, 57},  {0x21, 104}, {0x22, 109}, {0x23, 107}, {0x24, 102}, {0x25, 105},
    {0x26, 103}, {0x27, 106}, {0x28, 108}, {0x2D, 110}, {0x2E, 111}, {0x30, 11},  {0x31, 2},
    {0x32, 3},   {0x33, 4},   {0x34, 5},   {0x35, 6},   {0x36, 7},   {0x37, 8},   {0x38, 9},
    {0x39, 10},  {0x41, 30},  {0x42, 48},  {0x43, 46},  {0x44, 32},  {0x45, 18},  {0x46, 33},
    {0x47, 34},  {0x48, 35},  {0x49, 23},  {0x4A, 36},  {0x4B, 37},  {0x4C, 38},  {0x4D, 50},
    {0x4E, 49},  {0x4F, 24},  {0x50, 25},  {0x51, 16},  {0x52, 19},  {0x53, 31},  {0x54, 20},
    {0x55, 22},  {0x56, 47},  {0x57, 17},  {0x58, 45},  {0x59, 21},  {0x5A, 44},  {0x60, 11},
    {0x61, 2},   {0x62, 3},   {0x63, 4},   {0x64, 5},   {0x65, 6},   {0x66, 7},   {0x67, 8},
    {0x68, 9},   {0x69, 10},  {0x6E, 52},  {0x70, 59},  {0x71, 60},  {0x72, 61},  {0x73, 62},
    {0x74, 63},  {0x75, 64},  {0x76, 65},  {0x77, 66},  {0x78, 67},  {0x79, 68},  {0xBA, 39},
    {0xBB, 13},  {0xBC, 51},  {0xBD, 12},  {0xBE, 52},  {0xBF, 53},  {0xC0, 41},  {0xDB, 26},
    {0xDC, 43},  {0xDD, 27},  {0xDE, 40},
}};

// Lookup table of 256 entries, built by the first caller; the static's initialisation makes
// concurrent first callers wait. Every byte is a valid index, so lookups need no bounds check.
// 0x41 gives 30, while 0x07 is not in the pairs and gives kNoPhoneKey. Several Windows codes may
// share a phone code (0x30 and 0x60 both give 11), so the table cannot be inverted.
const std::array<uint8_t, 256>& KeyTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    // Must come before the pairs are copied in, or it would wipe them.
    t.fill(kNoPhoneKey);
    for (const auto& [vk, phone] : kKeyPairs) t[vk] = phone;
    return t;
  }();
  return table;
}

// Written once before any entry point can look a code up; read only. Never
// destroyed: decode and data-layer threads of a session the program did not
// end may still report an error while the process's statics go.
const std::map<int, const char*>& ErrorTable() {
  static const auto* table = new std::map<int, const char*>{
      {KD_PHONE_SUCCESS, "success"},
      {KD_PHONE_VIDEO_DECODE_INIT_FAILED, "Video decode init failed"},
      {KD_PHONE_VIDEO_FORMAT_UNSUPPORTED, "Video format do not support"},
      {KD_PHONE_VIDEO_PLAY_FAILED, "Start Video play failed"},
      {KD_PHONE_AUDIO_FORMAT_UNSUPPORTED, "Audio format do not support"},
      {KD_PHONE_AUDIO_DECODE_INIT_FAILED, "Audio decode init failed"},
      {KD_PHONE_AUDIO_PLAY_FAILED, "Start Audio Play failed"},
  };
  return *table;
}

// Set once log settings have been applied, whether by the program or by default, so that the
// defaults do not replace settings the program made first.
std::atomic<bool> g_log_param_set{false};
// Prepare and CreateKDPhone have a flag each because either may be called first, or alone; the log
// and SDK-type steps they share are repeated in both blocks.
std::once_flag g_prepare_once;
std::once_flag g_create_once;

// The program's seams, read by session threads (input on the loop thread,
// the hardware probe on the first decode). Never destroyed, for the same
// reason as the error table.
struct Seams {
  // Guards the three members below. Readers copy a member out under the lock and use the copy
  // after releasing it.
  std::mutex mutex;
  std::shared_ptr<IKDInputContext> inputContext;
  DataFactory dataFactory;
  HwProbe hwProbe;
};
Seams& TheSeams() {
  static auto* seams = new Seams;
  return *seams;
}

// Does nothing if SetLogParam ran before. A SetLogParam call that comes later is still passed on
// and follows these defaults.
void ApplyDefaultLogParam() {
  if (g_log_param_set.load()) return;
  KdLogParam param{};
  param.level = base::LOG_LEVEL_INFO;
  // The SDK's log folder lies in the user's data folder, never beside the
  // executable.
  std::string dir = base::IBaseLogInterface::GetDefaultLogPath() + "KDLog";
  // snprintf cuts a path that is too long for the fixed array and still terminates it.
  std::snprintf(param.logDir, sizeof(param.logDir), "%s", dir.c_str());
  std::snprintf(param.logPrefix, sizeof(param.logPrefix), "%s", "KD_PHONE");
  param.bufferSize = 1024;
  param.echo = 0;
  param.keepFiles = 5;
  kd_data_interface::IKDDataInterface::SetLogParam(&param);
  g_log_param_set.store(true);
}

// Answer of one hardware probe. It is written only inside call_once, so whoever returns from
// call_once may read it without a lock.
struct ProbeSlot {
  std::once_flag once;
  bool answer = false;
};

}  // namespace

// An unknown code gives an empty string, not null, so the result can be used as text without a
// check. The pointers refer to literals and stay valid for the whole process.
const char* GetErrorText(int code) {
  const auto& table = ErrorTable();
  auto it = table.find(code);
  return it == table.end() ? "" : it->second;
}

// Wall-clock time, which can jump when the system time is changed; differences between two calls
// are not sure to be positive.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keys whose effect reaches a focused text field as typed text: digits, letters, number pad and
// punctuation. Shift (0x10) counts too, since the typed character already reflects it. Backspace,
// Enter and the arrows lie outside these ranges, so SendKey still passes them as keys.
bool IsCharacterKey(uint32_t key) {
  return (key >= 0x30 && key <= 0x39) || (key >= 0x41 && key <= 0x5A) ||
         (key >= 0x60 && key <= 0x6F) || (key >= 0xBA && key <= 0xC0) ||
         (key >= 0xDB && key <= 0xDF) || key == 0x10;
}

// Returns its own reference, so the context stays alive for the caller even if SetInputContext
// replaces it meanwhile. Null when none is set.
std::shared_ptr<IKDInputContext> InputContext() {
  Seams& seams = TheSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  return seams.inputContext;
}

// An empty factory brings back the real data layer.
void SetDataFactoryForTest(DataFactory factory) {
  Seams& seams = TheSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  seams.dataFactory = std::move(factory);
}

// Has an effect only before the first HardwareDecodeSupported call for a codec, because the answer
// is kept from then on.
void SetHwProbeForTest(HwProbe probe) {
  Seams& seams = TheSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  seams.hwProbe = std::move(probe);
}

// The factory is copied under the lock but run after its release, so it may use the seams itself
// without deadlock.
std::shared_ptr<kd_data_interface::IKDInternalDataInterface> CreateDataLayer() {
  DataFactory factory;
  {
    Seams& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    factory = seams.dataFactory;
  }
  if (factory) return factory();
  return kd_data_interface::IKDInternalDataInterface::CreateInternalDataInterface();
}

bool HardwareDecodeSupported(int videoFormat) {
  // One probe per process and codec; concurrent first callers wait for it.
  static ProbeSlot h264, h265;
  const bool is264 = videoFormat == kd_data_interface::KD_VIDEO_FORMAT_H264;
  // Every format other than H.264 shares the H.265 slot and probe.
  ProbeSlot& slot = is264 ? h264 : h265;
  const codec_interface::CodecType type = is264 ? codec_interface::AV_CODEC_TYPE_H264DEC_DXVA2
                                                : codec_interface::AV_CODEC_TYPE_HEVCDEC_DXVA2;
  std::call_once(slot.once, [&] {
    HwProbe probe;
    {
      Seams& seams = TheSeams();
      std::lock_guard<std::mutex> lock(seams.mutex);
      probe = seams.hwProbe;
    }
    slot.answer = probe ? probe(type) : codec_interface::ICodecInterface::CheckHardwareDecode(type, 0);
  });
  return slot.answer;
}

std::shared_ptr<IKDPhoneInterface> IKDPhoneInterface::CreateKDPhone() {
  // The log settings are applied before the version line is written, so the line is logged under
  // them.
  std::call_once(g_create_once, [] {
    ApplyDefaultLogParam();
    kd_data_interface::IKDInternalDataInterface::SetSdkType("phone_interface");
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE]KD Phone Interface Version[%s]",
                   kSdkVersionText);
  });
  return std::make_shared<CKDPhoneControl>();
}

void IKDPhoneInterface::Prepare() {
  std::call_once(g_prepare_once, [] {
    ApplyDefaultLogParam();
    kd_data_interface::IKDInternalDataInterface::SetSdkType("phone_interface");
    kd_data_interface::IKDDataInterface::Prepare();
    codec_interface::ICodecInterface::Prepare(codec_interface::HW_DECODER_DXVA2, 0);
  });
}

void IKDPhoneInterface::SetLogParam(KdLogParam* param) {
  kd_data_interface::IKDDataInterface::SetLogParam(param);
  g_log_param_set.store(true);
}

uint8_t IKDPhoneInterface::GetAndroidKeyCodeWithWinKey(uint8_t key) { return KeyTable()[key]; }

// Type 8 has a fixed chunk of 1024 samples; the others get 20 ms of sound, for example 48000 / 50
// = 960.
int IKDPhoneInterface::GetMicCaptureSampleCount(capture::emCAPTURE_TYPE type, int sampleRate) {
  if (static_cast<int>(type) == 8) return 1024;
  return sampleRate / 50;
}

void IKDPhoneInterface::SetInputContext(std::shared_ptr<IKDInputContext> context) {
  Seams& seams = TheSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  seams.inputContext = std::move(context);
}

}  // namespace kd_phone_interface
