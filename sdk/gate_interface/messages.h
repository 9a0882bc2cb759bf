// Request bodies and reply readers of the platform API. Bodies are jsoncpp's
// styled text (keys in ascending byte order); the signature covers exactly
// these bytes. Readers return 0 when the body was read completely, else -1.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/gate_interface/gate_interface.h"

namespace gate_interface {

std::string WritePhoneConnectBody(const PhoneConnectReq& req, const std::string& user_id,
                                  const std::string& client_ticket);
std::string WriteRefreshSessionBody(const RefreshSessionReq& req);
std::string WriteGroupControlBody(const PhoneGroupControlConnectReq& req, const std::string& user_id,
                                  const std::string& client_ticket);
std::string WriteScreenshotBody(const ScreenshotReq& req);
std::string WriteLogReportConfigBody(const GetLogUploadConfigReq& req);
std::string WriteLinkCheckInfoBody(const GetLinkCheckInfoReq& req);
std::string WriteCollectEnvelope(const MessageCollectReq& req);

int ParsePhoneConnectRsp(PhoneConnectRsp& rsp, const std::string& body);
int ParseRefreshSessionRsp(RefreshSessionRsp& rsp, const std::string& body);
int ParsePhoneGroupControlConnectRsp(PhoneGroupControlConnectRsp& rsp, const std::string& body);
int ParseScreenshotRsp(ScreenshotRsp& rsp, const std::string& body);
int ParseSecurityTokenRsp(SecurityTokenRsp& rsp, const std::string& body);
int ParseMessageCollectRsp(MessageCollectRsp& rsp, const std::string& body);
int ParseLogReportConfigRsp(LogReportConfigRsp& rsp, const std::string& body);
int ParseGetLinkCheckInfoRsp(GetLinkCheckInfoRsp& rsp, const std::string& body);

// Signature of a body: HMAC-SHA256(secret, time + "#" + SHA-256(body)).
std::string SignRequest(const std::string& secret, const std::string& body, int64_t time_ms);
// Base64 of "<user>,3,<version>,<time>" on one line.
std::string MakeClientTicket(const std::string& user_id, const std::string& sdk_version, int64_t time_ms);

}  // namespace gate_interface
