// Public interface of the device information collector: the one collector
// of the process. It keeps facts about the PC and about the SDK's phone
// sessions (start, instance and crash records in the session store), and
// sends collect records to the platform's statistics service through a
// platform API client of its own, uploading the current log file (or the
// dump and log file of a crashed earlier run) ahead of error records.
//
// Calling order: SetSdkType, then GetCollectInstance, then the operations.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/gate_interface/gate_interface.h"

#define GATHER_INTERFACE_API __attribute__((visibility("default")))

namespace gather_interface {

class GATHER_INTERFACE_API IGatherInterface {
 public:
  // The process's collector; the first call creates and starts it (its
  // threads "MessageCollect" and "SystemCollector" and its own platform API
  // client). The collector lives until the process ends.
  static std::shared_ptr<IGatherInterface> GetCollectInstance();
  // The SDK type written into the records; only the first call has an
  // effect, so call it before the first GetCollectInstance.
  static void SetSdkType(const char* type);
  // Records that a crash dump was written. Safe inside a crash signal
  // handler: it only notes this run's start record beside the dump, so that
  // the next start can report the crash for the instances in use (the dump
  // writer's marker names the dump and log files).
  static void CoreHappen(const char* dump_path);
  // Protection of other secrets the SDK stores (the session cache) under the
  // collector's per-install record key: AES-256-CBC with a random IV in
  // front, one line of Base64. "" on failure. Both use the process's
  // collector, creating it like GetCollectInstance.
  static std::string ProtectStoredText(const std::string& plain);
  static std::string UnprotectStoredText(const std::string& stored);

  // Removes an instance record: the store's result (0), or -1.
  virtual int32_t DeleteInstanceInfo(uint32_t id) = 0;
  // Stores an instance record of this run, its session id protected; 0 with
  // the new record's id in *id, or -1.
  virtual int32_t InsertInstanceInfo(int32_t* id, const char* instance_no, const char* session_id,
                                     int32_t business_type, const char* protocol_type) = 0;
  // Replaces an instance record's session id; 0 or -1.
  virtual int32_t UpdataInstanceSessionId(uint32_t id, const char* session_id) = 0;
  // Queues a record for the statistics service: 0 queued, -1 the collector
  // isn't running. The record is taken over either way and must not be
  // changed afterwards.
  virtual int32_t PushRecord(std::shared_ptr<gate_interface::MessageCollectReq> record) = 0;

 protected:
  // Owned only through the shared pointers the library hands out.
  ~IGatherInterface() = default;
};

}  // namespace gather_interface
