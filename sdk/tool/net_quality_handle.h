// One running network quality test: finds the instance's node in the node
// list, tests each of the node's entry points over the test protocol, reports
// every step to the caller's notic and uploads the collected network state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/socket_interface/socket_interface.h"
#include "sdk/tool/test_protocol.h"
#include "sdk/tool/tool.h"

namespace tool_interface {

// The fixed text of a result code ("" for codes outside the table).
const char* NetQualityCodeText(int32_t code);
// An entry point's carrier text as a number; -1 (logged) for unknown texts.
int32_t IspNumber(const std::string& text);

// Probes and rounds of a full test.
constexpr int32_t kProbesPerRound = 100;
constexpr int32_t kRounds = 5;
constexpr int32_t kProbesPerBurst = 10;
constexpr int32_t kBursts = 50;
constexpr int64_t kBurstIntervalMs = 100;
constexpr uint64_t kRoundTimerFirstMs = 1500;
constexpr uint64_t kRoundTimerRepeatMs = 1000;
constexpr int32_t kRoundsOverWaitMs = 1000;
// How long a link's clean-up waits for its connection to be destroyed at
// least, and how long a test's end waits for callbacks still running on the
// WebSocket loop.
constexpr int32_t kLinkCloseWaitMs = 5000;
constexpr int32_t kNoticDrainWaitMs = 2000;

// Delay and loss of one round.
struct RoundFigures {
  int32_t delayMs = 0;
  int32_t lossValue = 0;
};

// Round `roundsDone` covers table[P*roundsDone, P*roundsDone + P): the
// average of its answered entries (>= 0), truncated, and (P - answered) / P
// as a whole number. A window beyond the table counts as unanswered.
RoundFigures EvaluateRound(const std::vector<int32_t>& table, int32_t probesPerRound, int32_t roundsDone);
// now - sendTime - holdTime in ms, wrapped to 32 bits.
int32_t RoundTripMs(int64_t nowMs, int64_t sendTime, int32_t holdTime);

// What a running test needs of the service; every call returns -1 once the
// service in question is gone.
class INetQualityHandleNotic {
 public:
  virtual int32_t StatMessageCollect(std::shared_ptr<gate_interface::MessageCollectReq> req) = 0;
  virtual int32_t AddWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws) = 0;
  virtual int32_t AddTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer) = 0;
  virtual int32_t DelWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws) = 0;
  virtual int32_t DelTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer) = 0;

 protected:
  ~INetQualityHandleNotic() = default;
};

// The hand-overs of one entry point from the WebSocket loop to the thread
// that tests it. Each is one-shot: the first value counts.
struct LinkStage {
  int32_t ispNumber = 0;
  std::string label;
  bool connectGiven = false;
  bool connected = false;
  std::shared_ptr<AuthR> auth;  // set once: the authentication result
  bool roundsOver = false;
  bool linkClosed = false;
  // Set when the link's clean-up begins: later frames and timer ticks of the
  // link are ignored.
  bool finished = false;
};

class CNetQualityHandle : public socket_interface::ITimerHandleNotic,
                          public socket_interface::IWebsocketHandleNotic,
                          public std::enable_shared_from_this<CNetQualityHandle> {
 public:
  using Clock = std::function<int64_t()>;  // ms since 1970-01-01 UTC

  CNetQualityHandle(const std::string& instanceNo, int64_t testId,
                    std::shared_ptr<INetQualityTestNotic> notic,
                    std::shared_ptr<INetQualityHandleNotic> serviceNotic, bool fullTest, int32_t waitMs);
  ~CNetQualityHandle() override;

  // Finds the node and starts the "NetTest" thread: 0, or -1 when the reply
  // names no node for the instance, or after Stop. Once only.
  int32_t StartTest(std::shared_ptr<gate_interface::GetLinkCheckInfoRsp> reply, bool useWss);
  // Ends the probing and waits for the test's thread (never on that thread
  // itself). After Stop the test makes no further callback and StartTest
  // refuses.
  void Stop();
  // Stop without the wait: the test's waits end at once and it winds down
  // on its own.
  void Interrupt();

  // socket_interface callbacks, on the WebSocket loop thread; user carries
  // the link index.
  void OnTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer, void* user) override;
  void OnTimerClose(std::shared_ptr<socket_interface::ITimerHandleInterface>, void*) override {}
  void OnRecv(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws, const uint8_t* data, uint64_t len,
              socket_interface::WebsocketDataType type, void* user) override;
  void OnState(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws,
               socket_interface::WebsocketState state, void* user) override;

  // For tests: the wall clock (set before StartTest), StartTest's matching
  // and filling without the thread, the reset a full test makes before its
  // probes, and the record that will be uploaded.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  int32_t Prepare(std::shared_ptr<gate_interface::GetLinkCheckInfoRsp> reply, bool useWss);
  void ResetRounds();
  std::shared_ptr<gate_interface::MessageCollectNetStateData> NetStateData();
  std::shared_ptr<gate_interface::MessageCollectReq> Request();

 private:
  enum class WaitOutcome { kGiven, kTimeout, kStopped };

  // Keeps the caller's notic from being called once the test has ended: every
  // call goes through Enter, and the end waits for calls in flight.
  class NoticGate {
   public:
    explicit NoticGate(std::weak_ptr<INetQualityTestNotic> notic) : notic_(std::move(notic)) {}
    class Use {
     public:
      Use(NoticGate* gate, std::shared_ptr<INetQualityTestNotic> n) : gate_(gate), n_(std::move(n)) {}
      Use(const Use&) = delete;
      Use& operator=(const Use&) = delete;
      ~Use();
      explicit operator bool() const { return n_ != nullptr; }
      INetQualityTestNotic* operator->() const { return n_.get(); }

     private:
      NoticGate* gate_;
      std::shared_ptr<INetQualityTestNotic> n_;
    };
    Use Enter();
    // Takes the notic for the last call, bars every later Enter and waits (at
    // most wait_ms) for the calls in flight.
    std::shared_ptr<INetQualityTestNotic> Close(int32_t wait_ms);

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::weak_ptr<INetQualityTestNotic> notic_;
    int inflight_ = 0;
    bool closed_ = false;
  };

  int32_t PrepareLocked(std::shared_ptr<gate_interface::GetLinkCheckInfoRsp> reply, bool useWss);
  void RunNetQualityTest();
  int32_t TestLink(size_t index);
  void HandleMessage(size_t index, uint32_t type, const uint8_t* payload, size_t len);
  // Waits under mutex_ until given(stage) holds, the time is up or (when
  // interruptible) the test is stopped.
  WaitOutcome WaitStage(size_t index, int32_t ms, bool interruptible,
                        const std::function<bool(const LinkStage&)>& given);
  // Sleeps until deadline; true when the test was stopped meanwhile.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<INetQualityHandleNotic> ServiceNotic();
  int64_t NowMs() const;

  const int64_t testId_;
  const bool fullTest_;
  const int32_t waitMs_;
  std::string instanceNo_;
  Clock clock_;
  NoticGate notic_;
  std::atomic<bool> running_{true};
  std::atomic<int32_t> lastRtt_{0};

  // Guards everything below, and is the hand-overs' lock.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool started_ = false;
  std::thread testThread_;
  std::weak_ptr<INetQualityHandleNotic> serviceNotic_;
  bool useWss_ = true;
  std::shared_ptr<gate_interface::GetLinkCheckInfoRsp> reply_;
  int32_t instanceIndex_ = -1;
  int32_t nodeIndex_ = -1;
  std::shared_ptr<gate_interface::MessageCollectReq> request_;
  std::shared_ptr<gate_interface::MessageCollectNetStateData> netStateData_;
  std::vector<int32_t> rttTable_;
  int32_t probesPerRound_ = 0;
  int32_t roundsDone_ = 0;
  int32_t rounds_ = 0;
  std::vector<LinkStage> linkStages_;
};

}  // namespace tool_interface
