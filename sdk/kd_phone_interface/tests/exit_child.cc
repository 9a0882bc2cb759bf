// A program that ends the way a user's program may: with a session alive
// (no Uninit), or right after Uninit; by returning from main or by exit().
//   exit_child <fake|real|readers> <keep|uninit|hang> <return|exit> [linger_ms [platform ak sk]]
//   exit_child start
// start: returns at once, after the loader has loaded what the others load
// (what starting one costs). hang: as keep, with an exit handler that never
// returns, the hang the exit tests must catch.
// readers: no session; threads keep reading and setting what the SDK's own
// threads read and set (error texts, the input seam, the statistics address)
// while the process ends.
// fake: the recording data layer, the session playing with its decode
// thread running; real: the real data layer, against a closed loopback port
// (the statistics collector too), or against the platform named (a fake on
// loopback; the statistics go there as well), decoding what it streams.
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/kd_phone_interface/phone_control.h"
#include "sdk/kd_phone_interface/tests/fake_data_layer.h"

namespace {

class QuietNotic : public kd_phone_interface::IKDPhoneNotic {
 public:
  void OnError(int, const char*) override {}
  void OnCredentialNotic(char*, int, char*, int) override {}
  int OnChooseVideoFormat(const int*, size_t) override { return 264; }
  void OnPlayNotic(int, int, int, int, int, int, int, int, int) override {
    if (auto session = session_.lock()) session->StartOut();
  }
  void OnScreenNotic(int, int, int, int, int) override {}
  void OnMsgTransRes(int, const char*, const char*) override {}
  void OnCursorNotic(bool) override {}
  void OnMsgTransReq(const char*, const char*) override {}
  void OnSensorNotic(int, bool) override {}
  void OnClipboardNotic(const char*) override {}
  void OnVideoNotic(int, int, const char*, int) override {}
  void OnAudioNotic(int, int, int, const char*, int) override {}
  void OnPlayControlRes(int, const char*) override {}
  void OnSetVideoParamRes(int, const char*, int, int, int, int) override {}
  void OnVideoSizeChange(int, int) override {}
  void OnMicNotic(bool, int) override {}
  void OnCameraNotic(int, bool, int, int) override {}
  void OnSetRotationRes(int) override {}
  void OnIspListNotic(const kd_phone_interface::IspEntry*, int) override {}
  void OnIspChangeNotic(int) override {}
  void OnDelayNotic(int) override {}
  std::weak_ptr<kd_phone_interface::IKDPhoneInterface> session_;
};

// Named, so that the stacks of a hung child show where it hangs.
__attribute__((noinline)) void HangAtExit() {
  pthread_setname_np(pthread_self(), "ExitHang");
  for (;;) pause();
}

// VX_EXIT_STAMP: the program's last line, the monotonic clock in
// nanoseconds, so that what the exit costs can be measured from outside.
void LastLine() {
  if (std::getenv("VX_EXIT_STAMP") == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("last line %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A test that finds this program hung reads its stacks with a debugger,
  // which is not this program's parent.
#ifdef PR_SET_PTRACER
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
  if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
    LastLine();
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <fake|real> <keep|uninit> <return|exit> [linger_ms]\n", argv[0]);
    return 2;
  }
  const bool fake = std::strcmp(argv[1], "fake") == 0;
  const bool uninit = std::strcmp(argv[2], "uninit") == 0;
  if (std::strcmp(argv[2], "hang") == 0) std::atexit(HangAtExit);
  const bool use_exit = std::strcmp(argv[3], "exit") == 0;
  const int linger_ms = argc > 4 ? std::atoi(argv[4]) : 0;
  if (std::strcmp(argv[1], "readers") == 0) {
    for (int t = 0; t < 4; ++t) {
      std::thread([] {
        for (;;) {
          if (std::strlen(kd_phone_interface::GetErrorText(kd_phone_interface::KD_PHONE_VIDEO_PLAY_FAILED)) == 0)
            std::abort();
          kd_phone_interface::InputContext();
          gate_interface::IGateInterface::SetStatBaseUrl("https://127.0.0.1:1/statistics-of-this-process");
        }
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms + 5));
    if (use_exit) std::exit(0);
    return 0;
  }
  const bool live = !fake && argc > 7;
  const char* const platform = live ? argv[5] : "https://127.0.0.1:1";

  gate_interface::IGateInterface::SetStatBaseUrl(platform);
  std::shared_ptr<kdtest::FakeDataLayer> layer;
  if (fake) {
    kd_phone_interface::SetDataFactoryForTest([&layer] {
      layer = std::make_shared<kdtest::FakeDataLayer>();
      return layer;
    });
  }
  kd_phone_interface::SetHwProbeForTest([](codec_interface::CodecType) { return false; });

  // VX_EXIT_SESSIONS: how many sessions (1 when unset), each with a pad code
  // of its own, so that no earlier run's cached session applies.
  const char* count_text = std::getenv("VX_EXIT_SESSIONS");
  const int count = count_text != nullptr ? std::max(1, std::atoi(count_text)) : 1;
  std::vector<std::shared_ptr<kd_phone_interface::IKDPhoneInterface>> sessions;
  std::vector<std::shared_ptr<QuietNotic>> notics;
  for (int i = 0; i < count; ++i) {
    auto session = kd_phone_interface::IKDPhoneInterface::CreateKDPhone();
    kd_phone_interface::KdDataParam data;
    std::snprintf(data.baseUrl, sizeof data.baseUrl, "%s", platform);
    std::snprintf(data.userId, sizeof data.userId, "%s", "pc_42");
    std::snprintf(data.accessKey, sizeof data.accessKey, "%s", live ? argv[6] : "ak");
    std::snprintf(data.secretKey, sizeof data.secretKey, "%s", live ? argv[7] : "sk");
    std::snprintf(data.padCode, sizeof data.padCode, "PAD-%d-%d", static_cast<int>(getpid()), i);
    data.inputMode = 1;
    kd_phone_interface::KdSysParam sys;
    kd_phone_interface::KdOutParam out;
    out.renderInWindow = false;
    out.outPixelFormat = codec_interface::PIX_FMT_BGRA;
    out.sdkPlaysAudio = false;
    auto notic = std::make_shared<QuietNotic>();
    notic->session_ = session;
    if (session->Init(notic, &data, nullptr, &sys, &out) != 0) return 3;
    if (session->Start() != 0) return 4;
    if (fake && layer) {
      layer->owner()->OnPlayNotic(0, "", 264, 2048, 30, 720, 1280, 1, 48000, 2);
      session->StartOut();
    }
    sessions.push_back(std::move(session));
    notics.push_back(std::move(notic));
  }
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  // The last line comes before the sessions end: ending them is part of what
  // a program's exit costs.
  LastLine();
  if (uninit)
    for (auto& session : sessions) session->Uninit();
  if (use_exit) std::exit(0);
  return 0;
}
