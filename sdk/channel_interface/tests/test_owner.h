// Stands in for the connection that owns the reader: records what the reader
// hands over, hooks and callback slots alike.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/channel_interface/reader.h"
#include "sdk/channel_interface/tests/recording_notic.h"

namespace vxtest {

using channel_interface::AuthResult;
using channel_interface::PlayResult;

// Hooks called on the owner land in `deals`, while callback slots are recorded by `notic`. Only
// the latter has a lock, so hooks must not run on one thread while another reads `deals` or calls
// All().
class TestOwner final : public channel_interface::IReaderOwner {
 public:
  std::shared_ptr<vxtest::RecordingNotic> notic = std::make_shared<vxtest::RecordingNotic>();
  // Set to false to make ReaderNotic return null, as if no callback object existed.
  bool give_notic = true;
  std::vector<NoticCall> deals;
  // Only its address matters: a test can compare NoticCall::user with &user_tag.
  int user_tag = 0;

  std::shared_ptr<channel_interface::IChannelInterfaceNotic> ReaderNotic() override {
    if (!give_notic) return nullptr;
    return notic;
  }
  void* ReaderUser() override { return &user_tag; }
  const char* ReaderUserName() override { return "user-1"; }
  const char* ReaderInstanceNo() override { return "inst-1"; }
  void DealAuthRes(const AuthResult& r) override {
    // Hook records leave `user` null, since hooks receive no user pointer.
    deals.push_back({"DealAuthRes", {r.code}, {r.msg, r.text2, r.text3, r.hubVersion, r.codecs}});
  }
  void DealPlayRes(const PlayResult& r) override {
    deals.push_back({"DealPlayRes",
                     {r.code, r.vCodec, r.bitrate, r.fps, r.width, r.height, r.aCodec,
                      r.samplerate, r.channel},
                     {r.msg}});
  }
  void DealError(int code, const char* msg) override { deals.push_back({"DealError", {code}, {msg}}); }
  void DealDelayEcho(uint64_t sent) override {
    deals.push_back({"DealDelayEcho", {static_cast<int64_t>(sent)}, {}});
  }
  void UpdateVideoParam(int fps, int bitrate, int width, int height) override {
    deals.push_back({"UpdateVideoParam", {fps, bitrate, width, height}, {}});
  }

  // Everything the reader did, hooks and slots, in one list.
  std::vector<NoticCall> All() {
    // Hooks come first and slots after them, so the list does not show how the two kinds
    // interleaved in time.
    std::vector<NoticCall> all = deals;
    for (auto& c : notic->Calls()) all.push_back(c);
    return all;
  }
};

}  // namespace vxtest
