// The network quality test service behind INetQualityTest: owns the platform
// API client and the WebSocket engine that every test of it shares, and the
// table of running tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/socket_interface/socket_interface.h"
#include "sdk/tool/net_quality_handle.h"
#include "sdk/tool/tool.h"

namespace tool_interface {

// The SDK platform API's address handed to the gate client; no request of
// this library goes there.
extern const char kSdkBaseUrl[];

class CNetQualityTest : public INetQualityTest,
                        public gate_interface::IGateInterfaceNotic,
                        public socket_interface::IWebsocketNotic,
                        public INetQualityHandleNotic,
                        public std::enable_shared_from_this<CNetQualityTest> {
 public:
  CNetQualityTest() = default;
  ~CNetQualityTest() override;

  // The factory's initialisation: 0, or -1 when the WebSocket engine does
  // not start (then nothing is left running).
  int32_t Init(std::shared_ptr<INetQualityTestNotic> notic, const char* statBaseUrl, bool useWss);

  int64_t Start(const char* instanceNo, bool fullTest, int32_t waitMs) override;
  void StopTest(int64_t testId) override;
  void Stop() override;

  // gate_interface: the node list of a test, on the gate client's thread.
  void OnGetLinkCheckInfoRsp(gate_interface::HttpReqResult result, int32_t httpStatus,
                             std::shared_ptr<gate_interface::GetLinkCheckInfoReq> req,
                             std::shared_ptr<gate_interface::GetLinkCheckInfoRsp> rsp, const char* tag,
                             void* user) override;
  // socket_interface: the engine's end; nothing to do.
  void OnWebsocketStop(std::shared_ptr<socket_interface::ISocketInterface>, void*) override {}

  int32_t StatMessageCollect(std::shared_ptr<gate_interface::MessageCollectReq> req) override;
  int32_t AddWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws) override;
  int32_t AddTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer) override;
  int32_t DelWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws) override;
  int32_t DelTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer) override;

  // For tests: how many tests the table holds.
  size_t TestCount();

 private:
  std::shared_ptr<gate_interface::IGateInterface> Gate();
  std::shared_ptr<socket_interface::ISocketInterface> Socket();
  // Removes a test from the table; false when it was no longer there (it was
  // stopped), so that its end is reported at most once.
  bool Forget(int64_t testId);
  // Stop; released: the last pointer is gone (the destructor).
  void StopAll(bool released);

  std::shared_ptr<INetQualityTestNotic> notic_;
  bool useWss_ = true;

  std::mutex servicesMutex_;  // guards gate_ and socket_
  std::shared_ptr<gate_interface::IGateInterface> gate_;
  std::shared_ptr<socket_interface::ISocketInterface> socket_;

  std::mutex mutex_;  // guards lastTestId_ and tests_
  int64_t lastTestId_ = 0;
  std::map<int64_t, std::shared_ptr<CNetQualityHandle>> tests_;
};

}  // namespace tool_interface
