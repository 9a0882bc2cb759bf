// The session cache's row key and the JSON text of a stored session.
#pragma once

#include <string>

#include "sdk/gate_interface/gate_interface.h"

namespace kd_data_interface {

// One-way key of a session-cache row: lower-case hex SHA-256 of
// "userId_accessKey_padCode", so the store never holds the access key.
std::string MakeSessionKey(const std::string& userId, const std::string& accessKey,
                           const std::string& padCode);

// The record's JSON text (styled). platform: the platform API address that
// gave the session, kept beside it (omitted when empty).
std::string WriteSessionRecord(const gate_interface::PhoneConnectRsp& r,
                               const std::string& platform = "");

// Reads a stored record; false (with a log line) when the text is no JSON
// object (nesting deeper than replies do counts as none) or a required member
// is missing. An optional member of the wrong type is skipped.
// platform (when given) gets the address kept with the record, empty when
// it has none (a record written before addresses were kept).
bool ReadSessionRecord(const std::string& text, gate_interface::PhoneConnectRsp& r,
                       std::string* platform = nullptr);

}  // namespace kd_data_interface
