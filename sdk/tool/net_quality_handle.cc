/*
 * Runs a network quality test against the websocket endpoints of the node that serves one
 * instance, and reports each step to a listener. StartTest picks the node's links from the reply
 * and starts a thread running RunNetQualityTest, which calls TestLink per link: connect,
 * authenticate and, in a full test, send pings. The engine's callbacks OnState, OnRecv and OnTimer
 * record progress in linkStages_ under mutex_ and signal cv_, on which TestLink waits. Quick tests
 * run the links in parallel; full tests run them one by one, as they share one round trip table.
 * The collected figures go to the service before the final callback.
 */
#include "sdk/tool/net_quality_handle.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "sdk/base/base.h"

namespace tool_interface {

using gate_interface::GetLinkCheckInfoRsp;
using gate_interface::MessageCollectNetStateData;
using gate_interface::MessageCollectReq;
using gate_interface::NetStateItem;
using socket_interface::ITimerHandleInterface;
using socket_interface::IWebsocketHandleInterface;

namespace {

// The link's index itself travels as the user pointer, so there is nothing to allocate or free.
// Link 0 becomes a null pointer, hence null is a valid value here and must not be rejected.
void* LinkUser(size_t index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }
size_t LinkIndex(void* user) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(user)); }

// Wall-clock milliseconds, which can jump when the system time is set. The waits in this class use
// steady_clock for their deadlines instead.
int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The texts are literals, so the pointer may be kept after the call. An unknown code gives an
// empty string rather than null, which lets callers hand the result straight to a callback.
const char* NetQualityCodeText(int32_t code) {
  switch (code) {
    case NET_QUALITY_SUCCESS: return "success";
    case NET_QUALITY_LINK_CHECK_REQ_FAILED: return "Http Req for get-link-check-info failed";
    case NET_QUALITY_LINK_CHECK_NOT_200: return "Http Req for get-link-check-info can not get 200";
    case NET_QUALITY_LINK_CHECK_NO_NODE: return "Http Req for get-link-check-info check info failed";
    case NET_QUALITY_INTERRUPT: return "test exceptional interrupt";
    case NET_QUALITY_CONNECT_TIMEOUT: return "Connect timeout";
    case NET_QUALITY_AUTH_TIMEOUT: return "Auth timeout";
    case NET_QUALITY_AUTH_FAILED: return "Auth failed";
    default: return "";
  }
}

// The match is exact and case-sensitive. Unknown text gives -1, and PrepareLocked keeps such a
// link: it is tested like the others and reported with -1 as its number.
int32_t IspNumber(const std::string& text) {
  if (text == "DEFAULT") return gate_interface::DEFAULT;
  if (text == "CHINA_MOBILE") return gate_interface::CHINA_MOBILE;
  if (text == "CHINA_TELECOM") return gate_interface::CHINA_TELECOM;
  if (text == "CHINA_UNICOM") return gate_interface::CHINA_UNICOM;
  base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE]Unknown isp code [%s]; Set default isp", text.c_str());
  return -1;
}

// Looks at one round's slice of the table, which is indexed by probe sequence number. With 4
// probes per round and 1 round done, the slice is slots 4 to 7; the values 10, -1, 20, 31 give n =
// 3, sum = 61 and a delay of 61 / 3 = 20 ms.
RoundFigures EvaluateRound(const std::vector<int32_t>& table, int32_t probesPerRound, int32_t roundsDone) {
  RoundFigures f;
  const int64_t p = probesPerRound;
  const int64_t begin = p * roundsDone;
  const int64_t end = begin + p;
  int64_t n = 0;
  int64_t sum = 0;
  // A table too short for the whole slice is not read at all: n stays 0 and the delay comes out as
  // 0, the same as for a round without echoes.
  if (begin >= 0 && end >= begin && static_cast<int64_t>(table.size()) >= end) {
    for (int64_t i = begin; i < end; ++i) {
      // A negative slot means no usable echo: ResetRounds fills the table with -1, and a round
      // trip that came out negative is left out in the same way.
      if (table[static_cast<size_t>(i)] >= 0) {
        ++n;
        sum += table[static_cast<size_t>(i)];
      }
    }
  }
  f.delayMs = n > 0 ? static_cast<int32_t>(sum / n) : 0;
  f.lossValue = p > 0 ? static_cast<int32_t>((p - n) / p) : 0;
  return f;
}

// Time on the wire: the total elapsed time less the time the node held the probe. Now 1000, sent
// at 900 and held for 30 gives 70. The result can be negative if the clock was set back or the
// node sent odd values.
int32_t RoundTripMs(int64_t nowMs, int64_t sendTime, int32_t holdTime) {
  // Node-supplied values: wrap instead of overflowing.
  uint64_t v = static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(sendTime) -
               static_cast<uint64_t>(static_cast<int64_t>(holdTime));
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// ------------------------------------------------------------ notic gate

CNetQualityHandle::NoticGate::Use::~Use() {
  // Enter counts a use only when it got a listener, so an empty Use must not lower the count.
  if (!n_) return;
  // The reference goes before the count drops. Close can then not see zero while a finished
  // callback still keeps the listener alive, and a listener that dies here does so outside the
  // gate's mutex.
  n_.reset();
  std::lock_guard<std::mutex> lock(gate_->mutex_);
  --gate_->inflight_;
  gate_->cv_.notify_all();
}

// Checking closed_ and raising the count under one lock leaves no gap for Close: a callback is
// either counted before the gate shuts or gets an empty Use. Callers must test the result before
// calling through it.
CNetQualityHandle::NoticGate::Use CNetQualityHandle::NoticGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<INetQualityTestNotic> n;
  if (!closed_) n = notic_.lock();
  if (n) ++inflight_;
  return Use(this, std::move(n));
}

// Shuts the gate and hands the listener to the first caller for one last call; later calls get
// null, as does the first if the listener is gone. Must not be called from within a callback that
// holds a Use, since its own count would keep the wait going until wait_ms has passed.
std::shared_ptr<INetQualityTestNotic> CNetQualityHandle::NoticGate::Close(int32_t wait_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<INetQualityTestNotic> n = closed_ ? nullptr : notic_.lock();
  // Set before the wait, which releases the mutex: from here the count can only fall.
  closed_ = true;
  notic_.reset();
  // The wait is bounded, so a listener stuck in a callback delays the end of the test but cannot
  // block it. After a timeout the listener is still returned.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return inflight_ == 0; })) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[TOOL_INTERFACE]callbacks still running at the end of the test");
  }
  return n;
}

// ------------------------------------------------------------ handle

CNetQualityHandle::CNetQualityHandle(const std::string& instanceNo, int64_t testId,
                                     std::shared_ptr<INetQualityTestNotic> notic,
                                     std::shared_ptr<INetQualityHandleNotic> serviceNotic, bool fullTest,
                                     int32_t waitMs)
    : testId_(testId),
      fullTest_(fullTest),
      waitMs_(waitMs),
      instanceNo_(instanceNo),
      notic_(notic),
      serviceNotic_(serviceNotic) {}

CNetQualityHandle::~CNetQualityHandle() {
  // The thread holds the handle while it runs, so the last reference may go
  // on the thread itself; it is then left to finish on its own.
  if (testThread_.joinable()) {
    // A thread that joins itself would deadlock, and destroying a std::thread that is still
    // joinable ends the process, so each case needs its own way out.
    if (testThread_.get_id() == std::this_thread::get_id()) {
      testThread_.detach();
    } else {
      testThread_.join();
    }
  }
}

// clock_, when set, replaces the system clock for send times, round trips and collectTime alike,
// which keeps those values comparable with each other.
int64_t CNetQualityHandle::NowMs() const { return clock_ ? clock_() : SystemMs(); }

// Gives null once the service is gone or the test has ended. Takes mutex_, so it must not be
// called with that lock held.
std::shared_ptr<INetQualityHandleNotic> CNetQualityHandle::ServiceNotic() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serviceNotic_.lock();
}

int32_t CNetQualityHandle::Prepare(std::shared_ptr<GetLinkCheckInfoRsp> reply, bool useWss) {
  std::lock_guard<std::mutex> lock(mutex_);
  return PrepareLocked(std::move(reply), useWss);
}

// Expects mutex_ to be held; StartTest already holds it and the mutex is not recursive, hence the
// split from Prepare. The lookup has two steps: the instance number leads to an entry with a node
// number, and that number leads to the node's check info. In both lists the first match wins.
int32_t CNetQualityHandle::PrepareLocked(std::shared_ptr<GetLinkCheckInfoRsp> reply, bool useWss) {
  int32_t instance = -1;
  int32_t node = -1;
  if (reply) {
    for (size_t i = 0; i < reply->instanceInfoList.size(); ++i) {
      if (reply->instanceInfoList[i].instanceNo == instanceNo_) {
        instance = static_cast<int32_t>(i);
        break;
      }
    }
    if (instance >= 0) {
      const std::string& nodeNo = reply->instanceInfoList[static_cast<size_t>(instance)].idcServerNodeNo;
      for (size_t i = 0; i < reply->checkInfoList.size(); ++i) {
        if (reply->checkInfoList[i].idcServerNodeNo == nodeNo) {
          node = static_cast<int32_t>(i);
          break;
        }
      }
    }
  }
  if (instance < 0 || node < 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[TOOL_INTERFACE][%lld][%s]GetLinkCheckInfo get link check info failed; instanceId[%d]; "
                   "serviceNodeId[%d]",
                   static_cast<long long>(testId_), instanceNo_.c_str(), instance, node);
    // An index of -1 is what RunNetQualityTest and the callbacks take as "nothing prepared", even
    // if an earlier call left a reply behind.
    instanceIndex_ = -1;
    nodeIndex_ = -1;
    return -1;
  }
  instanceIndex_ = instance;
  nodeIndex_ = node;
  reply_ = reply;

  netStateData_ = std::make_shared<MessageCollectNetStateData>();
  netStateData_->sessionId = reply->instanceInfoList[static_cast<size_t>(instance)].sessionId;
  netStateData_->instanceNo = instanceNo_;
  // Filled afresh in step with wsNetState: entry i of ispInfoList, wsNetState and linkStages_ is
  // the same link. TestLink and the callbacks use one index for all three, so no entry may be
  // skipped or reordered.
  linkStages_.clear();
  for (const auto& isp : reply->checkInfoList[static_cast<size_t>(node)].ispInfoList) {
    NetStateItem item;
    item.ispCode = isp.ispCode;
    item.label = isp.label;
    item.webSocketDomain = isp.webSocketDomain;
    item.webSocketPort = isp.webSocketPort;
    netStateData_->wsNetState.push_back(std::move(item));
    LinkStage stage;
    stage.ispNumber = IspNumber(isp.ispCode);
    stage.label = isp.label;
    linkStages_.push_back(std::move(stage));
  }
  request_ = std::make_shared<MessageCollectReq>();
  request_->metricType = gate_interface::STAT_INFO;
  request_->collectType = gate_interface::NET_STATE;
  request_->businessType = gate_interface::CLOUD_PHONE;
  // The request shares this object instead of copying it, so whatever the links write into
  // netStateData_ later is part of the request when it is sent.
  request_->data = netStateData_;
  useWss_ = useWss;
  return 0;
}

// The handle must already be owned by a shared_ptr, because shared_from_this is used to keep it
// alive for the thread. A failure to prepare or to create the thread leaves started_ false, so
// another call may try again.
int32_t CNetQualityHandle::StartTest(std::shared_ptr<GetLinkCheckInfoRsp> reply, bool useWss) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop that came first wins: no thread is ever started after it, so none
  // is left unjoined.
  if (stopped_ || started_) return -1;
  if (PrepareLocked(std::move(reply), useWss) != 0) return -1;
  auto self = shared_from_this();
  try {
    // The lock is still held here. The new thread first needs mutex_, so it cannot get going
    // before testThread_ and started_ are set.
    testThread_ = std::thread([self] {
      base::SetThreadName("NetTest");
      self->RunNetQualityTest();
    });
  } catch (const std::system_error&) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%lld]cannot start the test thread",
                   static_cast<long long>(testId_));
    return -1;
  }
  started_ = true;
  return 0;
}

void CNetQualityHandle::Interrupt() {
  {
    // The flag changes under the mutex so that a waiter which has just checked it but is not yet
    // asleep cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    running_ = false;
  }
  cv_.notify_all();
}

// Returns after the test thread has ended, unless it runs on that thread or another call has
// already taken the thread over; in those cases it returns without waiting.
void CNetQualityHandle::Stop() {
  Interrupt();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out under the lock but joined without it: the test thread takes mutex_ many times on
    // its way out, so joining with it held would deadlock.
    thread = std::move(testThread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%lld]Stop called on the test's own thread",
                   static_cast<long long>(testId_));
    thread.detach();
    return;
  }
  thread.join();
}

// Null before a successful Prepare and after the test's end. In between, the object is the live
// one that the links are still writing to, not a snapshot.
std::shared_ptr<MessageCollectNetStateData> CNetQualityHandle::NetStateData() {
  std::lock_guard<std::mutex> lock(mutex_);
  return netStateData_;
}

std::shared_ptr<MessageCollectReq> CNetQualityHandle::Request() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

// Starts the shared round state over for the next link of a full test. The table has one slot per
// expected probe, and -1 marks a slot without an echo.
void CNetQualityHandle::ResetRounds() {
  std::lock_guard<std::mutex> lock(mutex_);
  probesPerRound_ = kProbesPerRound;
  roundsDone_ = 0;
  rounds_ = kRounds;
  rttTable_.assign(static_cast<size_t>(kProbesPerRound * kRounds), -1);
}

// Body of the test thread. The end code tells whether the links were run at all: it stays
// NET_QUALITY_INTERRUPT only if nothing was prepared. How each link fared is reported by TestLink
// through OnNetQualityLinkEnd.
void CNetQualityHandle::RunNetQualityTest() {
  int32_t code = NET_QUALITY_INTERRUPT;
  bool ready;
  size_t links;
  std::shared_ptr<MessageCollectReq> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready = request_ && reply_ && nodeIndex_ >= 0;
    links = linkStages_.size();
    request = request_;
  }
  if (ready) {
    base::LogWrite(base::LOG_LEVEL_INFO, "[TOOL_INTERFACE]Begin NetQualityTest");
    if (fullTest_) {
      for (size_t i = 0; i < links && running_; ++i) {
        // TestLink returns non-zero only when a stop cuts its probing short. A link that fails to
        // connect or authenticate returns 0, so the next one still gets its turn.
        if (TestLink(i) != 0) break;
      }
    } else {
      std::vector<std::thread> threads;
      auto self = shared_from_this();
      for (size_t i = 0; i < links; ++i) {
        try {
          threads.emplace_back([self, i] {
            base::SetThreadName("WSTest");
            self->TestLink(i);
          });
        } catch (const std::system_error&) {
          TestLink(i);  // no thread to spare: this link on its own
        }
      }
      // The request must not be sent before all links are done, as they write their results into
      // the data it shares.
      for (auto& t : threads) t.join();
    }
    request->collectTime = NowMs();
    auto service = ServiceNotic();
    if (!service || service->StatMessageCollect(request) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]StatMessageCollect failed; ", instanceNo_.c_str());
    }
    base::LogWrite(base::LOG_LEVEL_INFO, "[TOOL_INTERFACE]End NetQualityTest");
    code = NET_QUALITY_SUCCESS;
  }

  running_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // TestLink reads instanceNo_ without the lock and keeps a pointer into it, so it may be
    // cleared only now that the links have returned.
    instanceNo_.clear();
    reply_.reset();
    request_.reset();
    netStateData_.reset();
    instanceIndex_ = -1;
    nodeIndex_ = -1;
  }
  // The end is the test's last callback: whatever still runs on the loop
  // thread finishes first, and nothing starts after it.
  auto notic = notic_.Close(kNoticDrainWaitMs);
  // Called without mutex_, so the listener may call back into the handle. The Close before it has
  // already shut out the other callbacks.
  if (notic) notic->OnNetQualityTestEnd(testId_, code, NetQualityCodeText(code));
  notic.reset();
  // The service is let go last, after the end was reported.
  std::lock_guard<std::mutex> lock(mutex_);
  serviceNotic_.reset();
}

// Waits until `given` holds for the link, the time is up or, if interruptible, the test is
// stopped. `given` runs with mutex_ held and must not lock it again. A negative time counts as 0,
// and an index out of range gives kStopped at once.
CNetQualityHandle::WaitOutcome CNetQualityHandle::WaitStage(size_t index, int32_t ms, bool interruptible,
                                                            const std::function<bool(const LinkStage&)>& given) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (index >= linkStages_.size()) return WaitOutcome::kStopped;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(ms, 0));
  cv_.wait_until(lock, deadline, [&] { return given(linkStages_[index]) || (interruptible && stopped_); });
  // Checked before the stop flag: if the awaited event and a stop come together, the event wins.
  if (given(linkStages_[index])) return WaitOutcome::kGiven;
  if (interruptible && stopped_) return WaitOutcome::kStopped;
  return WaitOutcome::kTimeout;
}

// True means the test was stopped, false that the deadline passed. Other signals on cv_ do not end
// the sleep, because the condition is checked again each time.
bool CNetQualityHandle::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return stopped_; });
  return stopped_;
}

// Takes one link from connecting to its end report. The do-while(false) block lets each failed
// step set a code and break to the common clean-up, so the connection and timer are removed and
// OnNetQualityLinkEnd is attempted on each path.
int32_t CNetQualityHandle::TestLink(size_t index) {
  auto ws = IWebsocketHandleInterface::Create();
  // The service is locked for each call only: a link that waits must not
  // keep a released service alive.
  const bool serviceAlive = ServiceNotic() != nullptr;
  std::shared_ptr<GetLinkCheckInfoRsp> reply;
  std::shared_ptr<MessageCollectNetStateData> data;
  int32_t instance, node;
  bool useWss;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The local references keep the reply and the data alive for the whole link, so isp, sessionId
    // and item below stay valid without the lock.
    reply = reply_;
    data = netStateData_;
    instance = instanceIndex_;
    node = nodeIndex_;
    useWss = useWss_;
  }
  const char* inst = instanceNo_.c_str();
  void* user = LinkUser(index);
  int32_t code = NET_QUALITY_SUCCESS;
  int32_t result = 0;
  bool added = false;
  std::shared_ptr<ITimerHandleInterface> timer;

  do {
    if (!ws || !serviceAlive || !reply || !data || instance < 0 || node < 0 ||
        index >= reply->checkInfoList[static_cast<size_t>(node)].ispInfoList.size() ||
        index >= data->wsNetState.size()) {
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    const auto& isp = reply->checkInfoList[static_cast<size_t>(node)].ispInfoList[index];
    const std::string& sessionId = reply->instanceInfoList[static_cast<size_t>(instance)].sessionId;
    std::string url = std::string(useWss ? "wss://" : "ws://") + isp.webSocketDomain + ":" +
                      std::to_string(isp.webSocketPort) + "/ws";
    if (ws->Init(url.c_str(), shared_from_this(), user) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]Init websocket error", inst);
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    auto service = ServiceNotic();
    if (!service || service->AddWebsocket(ws) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]Add websocket error", inst);
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    // Tells the clean-up that the service knows this connection and must be asked to remove it. If
    // Init or AddWebsocket failed, there is no close to wait for.
    added = true;
    service.reset();

    WaitOutcome w = WaitStage(index, waitMs_, true, [](const LinkStage& s) { return s.connectGiven; });
    if (w == WaitOutcome::kTimeout) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]connect ws timeout", inst);
      code = NET_QUALITY_CONNECT_TIMEOUT;
      break;
    }
    if (w == WaitOutcome::kStopped) {
      base::LogWrite(base::LOG_LEVEL_WARN, "[TOOL_INTERFACE][%s]stopped while connecting", inst);
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    bool connected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected = linkStages_[index].connected;
    }
    // A connection that was refused or not resolved is reported with the same code as one that
    // timed out; only the log tells them apart.
    if (!connected) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]connect ws failed", inst);
      code = NET_QUALITY_CONNECT_TIMEOUT;
      break;
    }

    const uint32_t headRoom = IWebsocketHandleInterface::GetSendDataBuffHeadLen();
    if (ws->Send(PackTestAuthReq(headRoom, sessionId, instanceNo_, static_cast<uint64_t>(NowMs())),
                 socket_interface::WEBSOCKET_DATA_BINARY, true) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]Send auth request error", inst);
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    w = WaitStage(index, waitMs_, true, [](const LinkStage& s) { return s.auth != nullptr; });
    if (w == WaitOutcome::kTimeout) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]Send auth request error", inst);
      code = NET_QUALITY_AUTH_TIMEOUT;
      break;
    }
    if (w == WaitOutcome::kStopped) {
      base::LogWrite(base::LOG_LEVEL_WARN, "[TOOL_INTERFACE][%s]stopped while authenticating", inst);
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    std::shared_ptr<AuthR> auth;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auth = linkStages_[index].auth;
    }
    if (auth->code != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]auth failed[%d]", inst, auth->code);
      code = NET_QUALITY_AUTH_FAILED;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      NetStateItem& item = data->wsNetState[index];
      item.externalIp = auth->externalIp;
      item.location = auth->location;
      item.ipcName = auth->ipcName;
      item.netState = true;
    }
    // A quick test ends once the node has accepted the login. Its parallel links therefore never
    // touch the round table and counters, which have no room for more than one link at a time.
    if (!fullTest_) break;

    // Must come before the timer is added, since the first tick already evaluates a round. The
    // previous link is marked finished by now, so its late echoes cannot get into the fresh table.
    ResetRounds();
    timer = socket_interface::ITimerHandleInterface::Create(shared_from_this(), kRoundTimerFirstMs,
                                                            kRoundTimerRepeatMs, user);
    service = ServiceNotic();
    if (!timer || !service || service->AddTimer(timer) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%s]Add Timer error", inst);
      code = NET_QUALITY_INTERRUPT;
      break;
    }
    service.reset();

    // Bursts of probes paced at one per interval of wall time; sending never
    // waits for echoes.
    int32_t seq = 0;
    auto deadline = std::chrono::steady_clock::now();
    for (int32_t burst = 0; burst < kBursts; ++burst) {
      const int64_t t0 = NowMs();
      // seq runs on across bursts and is the probe's slot in rttTable_; restarting it per burst
      // would make later echoes overwrite earlier ones.
      for (int32_t k = 0; k < kProbesPerBurst; ++k, ++seq) {
        ws->Send(PackTestPingReq(headRoom, seq, sessionId, lastRtt_.load(), static_cast<uint64_t>(NowMs())),
                 socket_interface::WEBSOCKET_DATA_BINARY, true);
      }
      if (!running_) {
        result = -1;
        break;
      }
      const int64_t left = t0 + kBurstIntervalMs - NowMs();
      if (left > 0) {
        deadline += std::chrono::milliseconds(left);
        if (SleepUntil(deadline)) {
          result = -1;
          break;
        }
      }
    }
    // Gives the timer time to evaluate the remaining rounds. The outcome is not used: a link that
    // got as far as sending all its bursts counts as successful.
    WaitStage(index, kRoundsOverWaitMs, true, [](const LinkStage& s) { return s.roundsOver; });
    code = NET_QUALITY_SUCCESS;
  } while (false);

  // Clean-up: from here on the link's frames and ticks are ignored.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the connection and timer are removed, because callbacks may still arrive during
    // removal. OnState does not look at this flag, so the close is still recorded.
    if (index < linkStages_.size()) linkStages_[index].finished = true;
  }
  if (auto service = ServiceNotic()) {
    if (added) service->DelWebsocket(ws);
    if (timer) service->DelTimer(timer);
  }
  // This wait ignores a stop on purpose: after Stop the flag is already set, and an interruptible
  // wait would return before the connection is gone.
  if (added) {
    // The engine reports every connection's end; should it not, the test
    // still ends rather than hanging its caller's StopTest.
    WaitOutcome w = WaitStage(index, std::max(waitMs_, kLinkCloseWaitMs), false,
                              [](const LinkStage& s) { return s.linkClosed; });
    if (w != WaitOutcome::kGiven) {
      base::LogWrite(base::LOG_LEVEL_WARN, "[TOOL_INTERFACE][%s]connection not closed in time", inst);
    }
  }
  int32_t ispNumber = 0;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < linkStages_.size()) {
      ispNumber = linkStages_[index].ispNumber;
      label = linkStages_[index].label;
    }
  }
  // Reported without mutex_ held and through the gate, so the test's final callback cannot
  // overtake it unless the gate's wait runs out.
  if (auto n = notic_.Enter()) {
    n->OnNetQualityLinkEnd(testId_, ispNumber, label.c_str(), 0, code, NetQualityCodeText(code));
  }
  return result;
}

void CNetQualityHandle::OnState(std::shared_ptr<IWebsocketHandleInterface>, socket_interface::WebsocketState state,
                                void* user) {
  const size_t index = LinkIndex(user);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= linkStages_.size()) return;
    LinkStage& s = linkStages_[index];
    switch (state) {
      case socket_interface::WEBSOCKET_CONNECTED:
      case socket_interface::WEBSOCKET_CONNECT_ERROR:
        // The first outcome stands: an error that follows a successful connection does not turn it
        // into a failed one.
        if (!s.connectGiven) {
          s.connectGiven = true;
          s.connected = state == socket_interface::WEBSOCKET_CONNECTED;
        }
        break;
      case socket_interface::WEBSOCKET_RESOLVE_FAILED:
        // Nothing follows an unresolvable host: it is a failed connection
        // that is already gone.
        if (!s.connectGiven) {
          s.connectGiven = true;
          s.connected = false;
        }
        s.linkClosed = true;
        break;
      case socket_interface::WEBSOCKET_DESTROYED:
        s.linkClosed = true;
        break;
      default:
        return;
    }
  }
  cv_.notify_all();
}

void CNetQualityHandle::OnRecv(std::shared_ptr<IWebsocketHandleInterface>, const uint8_t* data, uint64_t len,
                               socket_interface::WebsocketDataType type, void* user) {
  // A binary message is one head followed by its payload, and the length in the head must match
  // the rest exactly. Shorter, longer or joined frames are dropped, so HandleMessage can rely on
  // len bytes being there.
  if (type == socket_interface::WEBSOCKET_DATA_BINARY) {
    if (data == nullptr || len < kTestFrameHeadLen) return;
    uint32_t frameType, frameLen;
    ReadTestFrameHead(data, &frameType, &frameLen);
    if (static_cast<uint64_t>(frameLen) != len - kTestFrameHeadLen) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE]Get incomplete package header len[%u] package len[%zu]",
                     frameLen, static_cast<size_t>(len - kTestFrameHeadLen));
      return;
    }
    HandleMessage(LinkIndex(user), frameType, data + kTestFrameHeadLen, frameLen);
    return;
  }
  // Text is only logged. The explicit precision caps it at 1024 bytes and means the data needs no
  // terminating zero.
  const int shown = static_cast<int>(std::min<uint64_t>(len, 1024));
  base::LogWrite(base::LOG_LEVEL_WARN, "[TOOL_INTERFACE]OnWSRecv Text :%.*s", data != nullptr ? shown : 0,
                 data != nullptr ? reinterpret_cast<const char*>(data) : "");
}

void CNetQualityHandle::HandleMessage(size_t index, uint32_t type, const uint8_t* payload, size_t len) {
  if (type == kTestAuthRes) {
    // Decoded into a local object first, so a malformed reply leaves the link waiting for a proper
    // one until its time runs out.
    auto auth = std::make_shared<AuthR>();
    if (!DecodeTestAuthRes(payload, len, auth.get())) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE]invalid payload of message %u dropped", type);
      return;
    }
    bool report = false;
    int32_t ispNumber = 0;
    std::string label;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (index >= linkStages_.size()) return;
      const LinkStage& s = linkStages_[index];
      // Only the first reply of a link that is still being tested counts.
      if (s.auth || s.finished) return;
      report = reply_ && nodeIndex_ >= 0;
      ispNumber = s.ispNumber;
      label = s.label;
    }
    // The listener is told before the reply is stored. As TestLink waits for the stored reply, it
    // normally cannot report rounds or the end before this callback has returned. The lock is not
    // held, so the listener may call into the handle.
    if (report) {
      if (auto n = notic_.Enter()) {
        n->OnNetQualityLinkAuth(testId_, ispNumber, label.c_str(), 0, auth->externalIp.c_str(),
                                auth->location.c_str(), auth->ipcName.c_str());
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!linkStages_[index].auth) linkStages_[index].auth = auth;
    }
    cv_.notify_all();
    return;
  }
  if (type == kTestPingRes) {
    PingEcho echo;
    if (!DecodeTestPingRes(payload, len, &echo)) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE]invalid payload of message %u dropped", type);
      return;
    }
    const int32_t rtt = RoundTripMs(NowMs(), echo.sendTime, echo.holdTime);
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= linkStages_.size() || linkStages_[index].finished) return;
    // The sequence number comes from the node: only probes we sent count.
    if (echo.seq < 0 || static_cast<size_t>(echo.seq) >= rttTable_.size()) return;
    // Stored by sequence number, so a repeated echo replaces the value and is not counted twice.
    // An echo that comes after its round was evaluated still lands here but no longer changes that
    // round's figures.
    rttTable_[static_cast<size_t>(echo.seq)] = rtt;
    // TestLink puts this latest value into the pings it sends next.
    lastRtt_ = rtt;
    return;
  }
  base::LogWrite(base::LOG_LEVEL_WARN, "[TOOL_INTERFACE]unknow type:%d", static_cast<int>(type));
}

// Each tick closes one round: it evaluates the slice for roundsDone_, appends the figures to the
// link's data and reports them.
void CNetQualityHandle::OnTimer(std::shared_ptr<ITimerHandleInterface> timer, void* user) {
  const size_t index = LinkIndex(user);
  RoundFigures f;
  bool report;
  bool over;
  int32_t ispNumber;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= linkStages_.size() || linkStages_[index].finished) return;
    f = EvaluateRound(rttTable_, probesPerRound_, roundsDone_);
    if (netStateData_ && index < netStateData_->wsNetState.size()) {
      netStateData_->wsNetState[index].delay.push_back(f.delayMs);
      netStateData_->wsNetState[index].lossRate.push_back(f.lossValue);
    }
    report = reply_ && instanceIndex_ >= 0 && nodeIndex_ >= 0;
    ispNumber = linkStages_[index].ispNumber;
    label = linkStages_[index].label;
    // Moves on only after EvaluateRound has used the old value, so the first tick looks at round
    // 0.
    ++roundsDone_;
    over = roundsDone_ == rounds_;
  }
  if (report) {
    if (auto n = notic_.Enter()) {
      n->OnNetQualityLinkRound(testId_, ispNumber, label.c_str(), 0, f.delayMs, f.lossValue);
    }
  }
  if (over) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set after the last round's callback, so TestLink, which waits for it, does not normally
      // report the link's end before that round.
      linkStages_[index].roundsOver = true;
    }
    cv_.notify_all();
    if (timer) timer->Stop();
  }
}

}  // namespace tool_interface
