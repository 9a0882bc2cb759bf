// libFuzzer entry for the platform-reply readers: every input is read by
// each reader, as the client would read a reply body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/gate_interface/messages.h"

using namespace gate_interface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  PhoneConnectRsp connect;
  ParsePhoneConnectRsp(connect, body);
  RefreshSessionRsp refresh;
  ParseRefreshSessionRsp(refresh, body);
  PhoneGroupControlConnectRsp group;
  ParsePhoneGroupControlConnectRsp(group, body);
  ScreenshotRsp shots;
  ParseScreenshotRsp(shots, body);
  SecurityTokenRsp token;
  ParseSecurityTokenRsp(token, body);
  MessageCollectRsp collect;
  ParseMessageCollectRsp(collect, body);
  LogReportConfigRsp config;
  ParseLogReportConfigRsp(config, body);
  GetLinkCheckInfoRsp links;
  ParseGetLinkCheckInfoRsp(links, body);
  // A reply never yields more list entries than it has bytes.
  if (connect.subStreamInfoList.size() + group.successList.size() + shots.pictures.size() > size) __builtin_trap();
  return 0;
}
