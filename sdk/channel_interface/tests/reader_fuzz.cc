// libFuzzer entry for the frame reader. Every input is read twice: as one
// received WebSocket message (frame checks included) and, with its first four
// bytes taken as the type, as an accepted frame's payload, so that mutations
// that break the length field still reach the payload decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sdk/base/base.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/channel_interface/reader.h"

namespace {

// Touches every byte the reader hands over, so that a pointer outside the
// input is caught by the address sanitizer.
volatile size_t g_sink;

// For text arguments the read runs up to the terminating zero, so a string whose terminator lies
// outside the input is caught as well. Null counts as length 0.
size_t Touch(const char* s) { return s ? std::strlen(s) : 0; }
// Stream data has no terminator, so this overload is bounded by the length passed along. A length
// of zero or less reads nothing.
size_t Touch(const char* data, int len) {
  size_t sum = 0;
  for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(data[i]);
  return sum;
}

// Callbacks that receive text or bytes pass them to Touch, those with plain numbers do nothing.
// The sum goes into a volatile variable, because otherwise the compiler could drop the reads as
// unused.
class FuzzNotic : public channel_interface::IChannelInterfaceNotic {
 public:
  void OnConnectState(int, void*) override {}
  void OnTimeConsuming(int, void*) override {}
  int OnAuthRes(const char* a, const char* b, const char* c, const char* d, void*) override {
    g_sink = Touch(a) + Touch(b) + Touch(c) + Touch(d);
    return 264;
  }
  void OnPlayRes(int, const char* m, int, int, int, int, int, int, int, int, void*) override { g_sink = Touch(m); }
  void OnMsgTransRes(int, const char* a, const char* b, void*) override { g_sink = Touch(a) + Touch(b); }
  void OnMsgTransReq(const char* a, const char* b, void*) override { g_sink = Touch(a) + Touch(b); }
  void OnOutSensor(int, bool, void*) override {}
  void OnOutCopy(const char* a, void*) override { g_sink = Touch(a); }
  void OnOutScreen(int, int, int, int, int, void*) override {}
  void OnAvPlayRes(int, const char* a, void*) override { g_sink = Touch(a); }
  void OnAvConfRes(int, const char* a, int, int, int, int, void*) override { g_sink = Touch(a); }
  void OnOutMic(bool, int, void*) override {}
  void OnOutCamera(int, bool, int, int, void*) override {}
  void OnDelay(int, void*) override {}
  void OnOfferRes(int, const char* a, const char* b, void*) override { g_sink = Touch(a) + Touch(b); }
  void OnAnswerRes(int, const char* a, void*) override { g_sink = Touch(a); }
  void OnCandidateRes(int, const char* a, void*) override { g_sink = Touch(a); }
  void OnCandidateReq(int, const char* a, const char* b, void*) override { g_sink = Touch(a) + Touch(b); }
  void OnAppEvent(int, bool, void*) override {}
  void OnOutCloudNotify(int, const char* a, void*) override { g_sink = Touch(a); }
  void OnError(int, const char* a, void*) override { g_sink = Touch(a); }
  void OnVideoData(uint64_t, uint64_t, const char* d, int n, void*) override { g_sink = Touch(d, n); }
  void OnAudioData(const char* d, int n, void*) override { g_sink = Touch(d, n); }
  void OnCursor(bool, void*) override {}
  void OnSetRotationRes(int, void*) override {}
};

// The reader reports to two places: authentication, play and error results arrive in the Deal
// methods here, other messages at the object from ReaderNotic. Both have to touch their strings,
// or a bad pointer on one path would go unseen.
class FuzzOwner : public channel_interface::IReaderOwner {
 public:
  std::shared_ptr<channel_interface::IChannelInterfaceNotic> ReaderNotic() override { return notic_; }
  void* ReaderUser() override { return nullptr; }
  const char* ReaderUserName() override { return "fuzz"; }
  const char* ReaderInstanceNo() override { return "fuzz"; }
  void DealAuthRes(const channel_interface::AuthResult& r) override {
    g_sink = Touch(r.msg) + Touch(r.text2) + Touch(r.text3) + Touch(r.hubVersion) + Touch(r.codecs);
  }
  void DealPlayRes(const channel_interface::PlayResult& r) override { g_sink = Touch(r.msg); }
  void DealError(int, const char* msg) override { g_sink = Touch(msg); }
  void DealDelayEcho(uint64_t) override {}
  void UpdateVideoParam(int, int, int, int) override {}

 private:
  // One callback object serves the whole run. It has no members of its own, so nothing carries
  // over between inputs.
  std::shared_ptr<FuzzNotic> notic_ = std::make_shared<FuzzNotic>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and reused, which saves an allocation per input. Since the owner
  // records nothing, a failing input can be replayed alone.
  static FuzzOwner owner;
  channel_interface::ReadFrame(owner, data, size);
  // GetBE32 needs four bytes, and without the guard size - 4 would wrap to a huge length. Exactly
  // four bytes give a type with an empty payload; 00 00 0F A1, for example, selects type 4001.
  if (size >= 4) {
    channel_interface::DispatchMessage(owner, channel_interface::GetBE32(data), data + 4, size - 4);
  }
  // Zero tells libFuzzer that the input was handled normally and may be kept in the corpus.
  return 0;
}
