// The phone-list reply of a 2,000-phone account, read on the worker and
// applied under the user-state lock, compared in the same run with the
// same work for 500 phones. Rounds alternate (500, 2,000) so both see the
// same machine load; each round applies to records made by the previous
// one, as refreshes do, and every round's reply differs from the one before
// in a few fields of every phone (use time, task status, screenshot link),
// so each refresh changes every record. Counters (median and range over the
// rounds, CPU time of this thread):
//   total_ms_500_* / total_ms_2000_*   read and apply of one reply
//   lock_ms_500_* / lock_ms_2000_*     the part under the user-state lock
//   ratio_*                             2,000 / 500 of the same pair
// Targets: total_ms_2000 at most 100, lock_ms_2000 at most 10, ratio at most
// 4.5.
// Second, the reading of a 100,000-phone reply (about 100 MB) into the
// list's value, two ways in the same run, alternating which goes first:
// through a JSON document (parseJson, then parsePadListReply) and straight
// from the text (readPadListReply, as the refresh does with the pieces of
// its transfer; here the text is one piece). Counters (median
// and range over the rounds, CPU time of this thread; bytes: heap in use
// when the value is made, before anything is freed):
//   document_ms_* / text_ms_*          one reading
//   speedup_*                           document / text of the same pair
//   document_mb / text_mb               heap the reading holds at its peak
// Third, what a listed phone costs in memory outside its card and rows: its
// record (the reply applied to an empty user state) and its controller
// (made as the card area makes it, never started), read as heap in use
// before and after, at 2,000 and 20,000 phones so that a per-phone cost
// shows as the same at both (bytes a phone):
//   record_bytes_2000 / record_bytes_20000
//   controller_bytes_2000 / controller_bytes_20000
//
//   build/bin/list_reply_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/json_text.h"
#include "app/core/user_manager.h"
#include "app/main_window/pad_list_reply.h"
#include "app/session/pad_base.h"
#include "app/session/pad_controller_factory.h"
#include "bench/common/run_stats.h"

namespace {

constexpr int kRounds = 15;

// A reply as the service words it: phones spread over 20 groups with the
// full key set. `variant` changes the fields a refresh usually sees change.
std::string ReplyText(int phones, int variant) {
  Json::Value data(Json::arrayValue);
  const int groups = 20;
  for (int g = 0; g < groups; ++g) {
    Json::Value group(Json::objectValue);
    group["groupId"] = 1000 + g;
    group["groupName"] = "分组" + std::to_string(g);
    group["defaultFlag"] = g == 0;
    group["notEnoughFlag"] = false;
    group["userPads"] = Json::Value(Json::arrayValue);
    data.append(group);
  }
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
    p["screenshotLink"] = "https://localhost/files/screenshot-" + std::to_string(variant) + ".png";
    p["bootTime"] = static_cast<Json::Int64>(1765000000000);
    p["cumulativeUseTime"] = 3600 + variant;
    p["fileId"] = 0;
    p["lastBackupTime"] = "";
    p["taskId"] = 0;
    p["taskType"] = 0;
    p["taskStatus"] = variant;
    p["taskContent"] = "";
    p["taskResult"] = "";
    p["maintainContent"] = "";
    p["goodId"] = 51;
    p["goodName"] = "高配版";
    p["startupTime"] = 0;
    p["startupErrorMsg"] = "";
    p["signExpirationTime"] = "2027-01-01 00:00:00";
    p["signExpirationTimeTamp"] = static_cast<Json::Int64>(1798732800000);
    p["androidVersionAvatar"] = "https://localhost/files/a.png";
    p["goodMonthName"] = "安卓12 高配版";
    p["goodConfigName"] = "8核 8G";
    p["androidVersionAvatar2"] = "";
    p["androidVersionAvatar3"] = "";
    p["sort"] = i;
    p["configId"] = 3;
    p["configCode"] = "cfg-3";
    p["androidVersion"] = "12";
    p["authorizedUserId"] = "";
    p["authorizedExpirationTime"] = "";
    p["authorizedExpirationTimeTamp"] = 0;
    p["dcName"] = "华东一区";
    p["monthTransferSwitch"] = false;
    p["changeConfig"] = 0;
    p["createTime"] = "2026-01-05 09:30:00";
    p["waitMaintenance"] = false;
    p["hasScheduledRebootTask"] = false;
    p["authorizeType"] = 1;
    data[i % groups]["userPads"].append(p);
  }
  Json::Value reply(Json::objectValue);
  reply["code"] = 200;
  reply["msg"] = "success";
  reply["data"] = data;
  return compactJson(reply);
}

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

PadListReply ReadText(const std::string& text) {
  PadListReply reply;
  HttpManager::ReplyEnvelope envelope;
  if (!readPadListReply(text, &reply, &envelope)) std::abort();
  return reply;
}

struct Sample {
  double total = 0, lock = 0;
};

// The worker's whole part: the reply text read as JSON (by the backend),
// the value and plan made from it, the step under the lock, and the old
// contents freed after it.
Sample Refresh(const std::string& text) {
  Sample s;
  const double start = vxbench::ThreadCpuMs();
  double locked = 0, unlocked = 0;
  {
    PadListPlan plan = planPadListReply(ReadText(text), 1765000000000, 10001);
    locked = vxbench::ThreadCpuMs();
    {
      auto lock = UserManager::getInstance().lock();
      applyPadListPlan(plan);
    }
    unlocked = vxbench::ThreadCpuMs();
  }
  const double end = vxbench::ThreadCpuMs();
  s.lock = unlocked - locked;
  s.total = end - start;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name + "_median"] = Median(v);
  state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
}

void BM_ListReply(benchmark::State& state) {
  // Three variants, taken so that every reply differs from the one applied
  // just before it, for the shared phones too.
  const std::string small[] = {ReplyText(500, 0), ReplyText(500, 1), ReplyText(500, 2)};
  const std::string large[] = {ReplyText(2000, 0), ReplyText(2000, 1), ReplyText(2000, 2)};
  std::vector<double> total500, total2000, lock500, lock2000, ratio;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      Sample a = Refresh(small[(2 * r) % 3]);
      Sample b = Refresh(large[(2 * r + 1) % 3]);
      total500.push_back(a.total);
      lock500.push_back(a.lock);
      total2000.push_back(b.total);
      lock2000.push_back(b.lock);
      ratio.push_back(b.total / std::max(a.total, 1e-6));
    }
  }
  Report(state, "total_ms_500", total500);
  Report(state, "total_ms_2000", total2000);
  Report(state, "lock_ms_500", lock500);
  Report(state, "lock_ms_2000", lock2000);
  Report(state, "ratio", ratio);
}
BENCHMARK(BM_ListReply)->Iterations(1)->Unit(benchmark::kMillisecond);

// One reading of `text` one way: its CPU time, and the heap it holds when
// the value is made (the document, if any, still alive).
struct Reading {
  double ms = 0;
  double mb = 0;
};

Reading ReadOnce(const std::string& text, bool document) {
  malloc_trim(0);
  const size_t before = HeapInUse();
  const double start = vxbench::ThreadCpuMs();
  Reading r;
  size_t peak = 0;
  if (document) {
    Json::Value doc;
    if (!parseJson(text, &doc)) std::abort();
    PadListReply reply = parsePadListReply(doc["data"]);
    peak = HeapInUse();
    r.ms = vxbench::ThreadCpuMs() - start;  // the document is freed after
  } else {
    PadListReply reply = ReadText(text);
    peak = HeapInUse();
    r.ms = vxbench::ThreadCpuMs() - start;
  }
  r.mb = double(peak - std::min(peak, before)) / (1 << 20);
  return r;
}

void BM_ReadLargeList(benchmark::State& state) {
  constexpr int kReadRounds = 5;
  const std::string text = ReplyText(100000, 0);
  std::vector<double> document, plain, speedup, documentMb, plainMb;
  for (auto _ : state) {
    for (int r = 0; r < kReadRounds; ++r) {
      // Alternating which goes first, so neither always finds the heap the
      // other left.
      Reading d, t;
      if (r % 2 == 0) {
        d = ReadOnce(text, true);
        t = ReadOnce(text, false);
      } else {
        t = ReadOnce(text, false);
        d = ReadOnce(text, true);
      }
      document.push_back(d.ms);
      plain.push_back(t.ms);
      speedup.push_back(d.ms / std::max(t.ms, 1e-6));
      documentMb.push_back(d.mb);
      plainMb.push_back(t.mb);
    }
  }
  Report(state, "document_ms", document);
  Report(state, "text_ms", plain);
  Report(state, "speedup", speedup);
  state.counters["document_mb"] = Median(documentMb);
  state.counters["text_mb"] = Median(plainMb);
  state.counters["reply_mb"] = double(text.size()) / (1 << 20);
}
BENCHMARK(BM_ReadLargeList)->Iterations(1)->Unit(benchmark::kMillisecond);

void ApplyReply(const std::string& text) {
  PadListPlan plan = planPadListReply(ReadText(text), 1765000000000, 10001);
  auto lock = UserManager::getInstance().lock();
  applyPadListPlan(plan);
}

void MeasurePhones(benchmark::State& state, int phones) {
  const std::string text = ReplyText(phones, 0);
  ApplyReply(ReplyText(0, 0));  // an empty user state to start from
  malloc_trim(0);
  const size_t before = HeapInUse();
  ApplyReply(text);
  const size_t records = HeapInUse();
  std::vector<std::shared_ptr<PadInfo>> pads;
  {
    auto lock = UserManager::getInstance().lock();
    for (const auto& [id, pad] : UserManager::getInstance().getPadInfoMap()) pads.push_back(pad);
  }
  std::vector<std::shared_ptr<PadBase>> controllers;
  controllers.reserve(pads.size());
  const size_t listed = HeapInUse();
  for (const auto& pad : pads) controllers.push_back(makePadController(pad));
  const size_t made = HeapInUse();
  state.counters["record_bytes_" + std::to_string(phones)] = double(records - before) / phones;
  state.counters["controller_bytes_" + std::to_string(phones)] = double(made - listed) / phones;
}

void BM_PhoneMemory(benchmark::State& state) {
  for (auto _ : state) {
    MeasurePhones(state, 2000);
    MeasurePhones(state, 20000);
  }
}
BENCHMARK(BM_PhoneMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
