// Public interface of the network quality test library (libtool.so).
//
// A caller names a phone instance; the library asks the statistics service
// for the instance's node and its carrier entry points, opens a WebSocket
// connection to every entry point, authenticates there with the test
// protocol and, in a full test, measures delay and loss over 500 probes in
// five rounds. Every result reaches the caller's INetQualityTestNotic; the
// collected figures are then uploaded to the statistics service.
//
// Threads: the factory, Start, StopTest and Stop run on the caller's thread.
// INetQualityTestNotic is called on the library's own threads ("NetTest",
// "WSTest"), on the WebSocket loop thread ("WS") and on the platform API
// client's thread ("Http"), never on the caller's. Texts handed to a callback
// are UTF-8 and valid during the call only.
//
// Lifetime: StopTest and Stop wait for the test threads they end, so neither
// may be called from inside a callback of a test it stops. Once StopTest or
// Stop has returned, the tests it ended make no further callback. Releasing
// the last pointer to the service stops it as Stop does.
#pragma once

#include <cstdint>
#include <memory>

#define TOOL_API __attribute__((visibility("default")))

namespace tool_interface {

// Result codes of OnNetQualityTestEnd and OnNetQualityLinkEnd; each comes
// with its fixed text. A node-list reply may also end a test with the
// service's own non-zero code and message.
enum NetQualityCode : int32_t {
  NET_QUALITY_SUCCESS = 0,                    // "success"
  NET_QUALITY_LINK_CHECK_REQ_FAILED = 60702007,  // the node-list transfer failed
  NET_QUALITY_LINK_CHECK_NOT_200 = 60702008,     // the node list came with another HTTP status
  NET_QUALITY_LINK_CHECK_NO_NODE = 60702009,     // the node list names no node for the instance
  NET_QUALITY_INTERRUPT = 60712001,              // an entry point could not be tested
  NET_QUALITY_CONNECT_TIMEOUT = 60712002,        // no connection within the wait (or refused)
  NET_QUALITY_AUTH_TIMEOUT = 60712003,           // no authentication reply within the wait
  NET_QUALITY_AUTH_FAILED = 60712004,            // the entry point refused the authentication
};

// Implemented by the caller. ispCode: 0 default, 1 China Mobile, 2 China
// Telecom, 3 China Unicom, -1 a carrier text the library does not know;
// label: the entry point's display label; kind: always 0.
class INetQualityTestNotic {
 public:
  // The test has ended (or could not begin); exactly once per accepted test
  // unless it was stopped before its node list arrived.
  virtual void OnNetQualityTestEnd(int64_t testId, int32_t code, const char* message) = 0;
  // An entry point answered the authentication, accepted or not; the texts
  // are what it saw of this PC's connection.
  virtual void OnNetQualityLinkAuth(int64_t testId, int32_t ispCode, const char* label, int32_t kind,
                                    const char* externalIp, const char* location,
                                    const char* ipcName) = 0;
  // The work on one entry point has ended with this code.
  virtual void OnNetQualityLinkEnd(int64_t testId, int32_t ispCode, const char* label, int32_t kind,
                                   int32_t code, const char* message) = 0;
  // One of the five rounds of a full test: the average round trip in ms of
  // the round's answered probes (0 when none), and 1 when no probe of the
  // round was answered, else 0.
  virtual void OnNetQualityLinkRound(int64_t testId, int32_t ispCode, const char* label, int32_t kind,
                                     int32_t delayMs, int32_t lossValue) = 0;
  virtual ~INetQualityTestNotic() = default;
};

class TOOL_API INetQualityTest {
 public:
  // Creates and starts the service: statBaseUrl is the statistics service's
  // base address (null or empty: the built-in one); useWss picks "wss://"
  // (true) or "ws://" for every test connection. An extra trusted CA for
  // HTTPS and WSS comes from the environment variable VANTORIX_CA_FILE.
  // Empty when the WebSocket service could not start.
  static std::shared_ptr<INetQualityTest> CreateNetQualityTestInterface(
      std::shared_ptr<INetQualityTestNotic> notic, const char* statBaseUrl, bool useWss);

  // Begins a test of instanceNo and returns its id (1, 2, ...), or -1 after
  // Stop, for a null instance number, or when the node-list request could
  // not be sent (then no callback follows). fullTest: measure delay and loss
  // on the entry points one after another; otherwise only connect and
  // authenticate, on all entry points at once. waitMs bounds each wait for a
  // connection and for an authentication reply.
  virtual int64_t Start(const char* instanceNo, bool fullTest, int32_t waitMs) = 0;
  // Ends one test and waits for its thread; an unknown id does nothing. A
  // test that was probing still uploads what it collected and reports its
  // end before this returns.
  virtual void StopTest(int64_t testId) = 0;
  // Ends every test as StopTest does, then the service's connections; Start
  // returns -1 afterwards.
  virtual void Stop() = 0;

 protected:
  INetQualityTest() = default;
  ~INetQualityTest() = default;
};

}  // namespace tool_interface
