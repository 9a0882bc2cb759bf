// What a listed phone costs in memory outside its card and rows: its record
// in the user state (the phone-list reply parsed and applied as a refresh
// does) and its controller (made as the card area makes it, never started).
// Heap in use is read before and after, for 2,000 and 20,000 phones, so that
// the cost a phone shows as the same at both sizes. Counters, bytes a phone:
//   record_bytes_2000 / record_bytes_20000           the record and its map entries
//   controller_bytes_2000 / controller_bytes_20000   the controller (a third of
//                                                    the phones supplier "1", the
//                                                    rest "5")
//
//   build/bin/phone_memory_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/json_text.h"
#include "app/core/user_manager.h"
#include "app/main_window/pad_list_reply.h"
#include "app/session/pad_base.h"
#include "app/session/pad_controller_factory.h"

namespace {

// A reply of `phones` phones in one group, with the keys the service sends.
std::string ReplyText(int phones) {
  Json::Value pads(Json::arrayValue);
  for (int i = 0; i < phones; ++i) {
    Json::Value p(Json::objectValue);
    const bool one = i % 3 == 0;
    p["equipmentId"] = 100000 + i;
    p["padCode"] = (one ? "BD" : "AC") + std::to_string(500000 + i);
    p["padName"] = "云手机" + std::to_string(i);
    p["supplierType"] = one ? "1" : "5";
    p["status"] = 1;
    p["cvmStatus"] = 100;
    p["userId"] = 10001;
    p["deviceIp"] = "10.1.2.3";
    p["padIp"] = "10.1.2.4";
    p["screenshotLink"] = "https://localhost/files/screenshot-" + std::to_string(i) + ".png";
    p["bootTime"] = static_cast<Json::Int64>(1765000000000);
    p["cumulativeUseTime"] = 3600;
    p["goodId"] = 51;
    p["goodName"] = "高配版";
    p["signExpirationTime"] = "2027-01-01 00:00:00";
    p["signExpirationTimeTamp"] = static_cast<Json::Int64>(1798732800000);
    p["androidVersionAvatar"] = "https://localhost/files/a.png";
    p["goodMonthName"] = "安卓12 高配版";
    p["goodConfigName"] = "8核 8G";
    p["sort"] = i;
    p["configId"] = 3;
    p["configCode"] = "cfg-3";
    p["androidVersion"] = "12";
    p["dcName"] = "华东一区";
    p["createTime"] = "2026-01-05 09:30:00";
    p["authorizeType"] = 1;
    pads.append(p);
  }
  Json::Value group(Json::objectValue);
  group["groupId"] = 1000;
  group["groupName"] = "默认分组";
  group["defaultFlag"] = true;
  group["userPads"] = pads;
  Json::Value data(Json::arrayValue);
  data.append(group);
  return compactJson(data);
}

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void Measure(benchmark::State& state, int phones) {
  const std::string text = ReplyText(phones);
  // Starts from an empty user state.
  {
    PadListPlan empty = planPadListReply(parsePadListReply(Json::Value(Json::arrayValue)), 1765000000000, 10001);
    auto lock = UserManager::getInstance().lock();
    applyPadListPlan(empty);
  }
  malloc_trim(0);
  const size_t before = HeapInUse();
  {
    Json::Value data;
    parseJson(text, &data);
    PadListPlan plan = planPadListReply(parsePadListReply(data), 1765000000000, 10001);
    auto lock = UserManager::getInstance().lock();
    applyPadListPlan(plan);
  }
  const size_t records = HeapInUse();
  std::vector<std::shared_ptr<PadBase>> controllers;
  controllers.reserve(size_t(phones));
  {
    std::vector<std::shared_ptr<PadInfo>> pads;
    {
      auto lock = UserManager::getInstance().lock();
      for (const auto& [id, pad] : UserManager::getInstance().getPadInfoMap()) pads.push_back(pad);
    }
    const size_t listed = HeapInUse();
    for (const auto& pad : pads) controllers.push_back(makePadController(pad));
    const size_t made = HeapInUse();
    state.counters["record_bytes_" + std::to_string(phones)] = double(records - before) / phones;
    state.counters["controller_bytes_" + std::to_string(phones)] = double(made - listed) / phones;
  }
  controllers.clear();
}

void BM_PhoneMemory(benchmark::State& state) {
  for (auto _ : state) {
    Measure(state, 2000);
    Measure(state, 20000);
  }
}
BENCHMARK(BM_PhoneMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
