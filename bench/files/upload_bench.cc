// A 256 MB file through the whole upload pipeline (check, registration,
// credential refresh, object-storage PUT, finish, install task) against the
// service and object store of a fake_cloud child process, compared in the
// same run with its baseline: the file's MD5 plus one plain libcurl PUT of
// the same file to the same store.
//
// Runs alternate (baseline, pipeline) so both see the same machine load; a
// few bytes at the file's head change before each run, so the service never
// finds the file already in the cloud space. Counters (median and range over
// the runs):
//   pipeline_ms_* / baseline_ms_*   wall time of one run
//   ratio_*                          pipeline / baseline of the same pair
//   pipeline_cpu_ms_*                CPU time of this process during a run
//   rss_growth_mb_max                peak resident size above the size
//                                    before the run, over the pipeline runs
//
//   build/bin/upload_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/debug_log.h"
#include "app/core/hash_util.h"
#include "app/core/misc_thread.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/files/upload_manager.h"
#include "bench/common/cloud_process.h"
#include "bench/common/run_stats.h"
#include "platform/oss/oss.h"

namespace {

using vxbench::Clock;

constexpr size_t kFileBytes = 256u << 20;
constexpr int kRuns = 5;

using vxbench::CpuMs;
using vxbench::Ms;
using vxbench::ResetPeakRss;
using vxbench::StatusKb;
using vxbench::Stats;
using vxbench::Summarise;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The baseline: MD5 of the file, then one signed PUT of it with libcurl's
// own file reading.
bool PlainPut(const std::string& path, const std::string& endpoint, const std::string& bucket,
              const Json::Value& creds, const std::string& ca_file, const std::string& key) {
  if (fileMd5Hex(utf8ToWide(path)).empty()) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const std::string date = oss::HttpDate(std::time(nullptr));
  const std::string token = creds["SecurityToken"].asString();
  const std::string sig = oss::Sign(creds["AccessKeySecret"].asString(),
                                    oss::SignatureString("", "application/octet-stream", date, token, bucket, key));
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("Date: " + date).c_str());
  h = curl_slist_append(h, "Content-Type: application/octet-stream");
  h = curl_slist_append(h, ("Authorization: OSS " + creds["AccessKeyId"].asString() + ":" + sig).c_str());
  h = curl_slist_append(h, ("x-oss-security-token: " + token).c_str());
  h = curl_slist_append(h, "Expect:");
  CURL* easy = curl_easy_init();
  const std::string url = "https://" + endpoint + "/" + bucket + "/" + key;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READDATA, f);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileBytes));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(h);
  std::fclose(f);
  return rc == CURLE_OK && status == 200;
}

void BM_UploadPipeline(benchmark::State& state) {
  SetDebugLogEcho(false);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vxbench::CloudProcess cloud;
  if (!cloud.Start({"--nodes", "1", "--size", "64x64", "--fps", "1"}) || cloud.Get("object_store").empty()) {
    state.SkipWithError("fake_cloud did not start");
    return;
  }
  const std::string service = cloud.Get("service");
  const std::string ca_file = cloud.Get("ca_file");
  const std::string store = cloud.Get("object_store");
  const std::string endpoint = store.substr(0, store.find(' '));
  const std::string bucket = store.substr(store.find(' ') + 1);
  setenv("VANTORIX_API_URL", service.c_str(), 1);
  setenv("VANTORIX_CA_FILE", ca_file.c_str(), 1);
  WorkerThreadSlots slots;
  CreateWorkerThreads(slots);

  // Sign in as the demo user; phone 7 is the target.
  HttpManager* http = HttpManager::GetInstance();
  Json::Value login(Json::objectValue);
  login["mobilePhone"] = "13800000000";
  login["loginType"] = 1;
  login["password"] = stringMd5Hex("123456");
  bool signedIn = false;
  http->http_post_token_sync(utf8ToWide(service + "/vantorix/api/user/login"), login.toStyledString(),
                             [&](const Json::Value& reply) {
                               auto lock = UserManager::getInstance().lock();
                               auto& user = UserManager::getInstance().getUserInfo();
                               user.userId = reply["data"]["userId"].asInt64();
                               user.token = reply["data"]["token"].asString();
                               signedIn = true;
                             },
                             nullptr);
  if (!signedIn) {
    state.SkipWithError("sign-in failed");
    StopWorkerThreads(slots);
    return;
  }
  {
    auto lock = UserManager::getInstance().lock();
    auto pad = makePadInfo();
    pad->equipmentId = 7;
    pad->padCode = "AC32010230007";
    pad->padIp = "10.1.2.7";
    UserManager::getInstance().getPadInfoMap()[7] = pad;
  }
  Json::Value creds;
  http->http_post_token_sync(utf8ToWide(service + "/vantorix/api/oss/getsts"), "{}\n",
                             [&](const Json::Value& reply) { creds = reply["data"]; }, nullptr);
  UploadManager* manager = UploadManager::GetInstance();
  manager->reqOssInfo();
  manager->reqStsToken();

  const std::string path = "/tmp/vantorix_upload_bench_" + std::to_string(getpid()) + ".bin";
  {
    std::vector<char> block(1 << 20);
    std::mt19937 rng(1);
    for (char& c : block) c = static_cast<char>(rng());
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto stamp = [&](int run) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string head = "run " + std::to_string(run) + " " + std::to_string(getpid());
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
  };

  std::vector<double> pipeline, baseline, ratio, cpu, rss;
  int serial = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      stamp(++serial);
      auto t0 = Clock::now();
      if (!PlainPut(path, endpoint, bucket, creds, ca_file, "userFile/baseline-" + std::to_string(serial) + ".bin")) {
        state.SkipWithError("baseline PUT failed");
        break;
      }
      double base = Ms(Clock::now() - t0);

      stamp(++serial);
      ResetPeakRss();
      long before = StatusKb("VmRSS:");
      double c0 = CpuMs();
      t0 = Clock::now();
      manager->addUploadTask(utf8ToWide(path), 7);
      manager->drainForTesting(std::chrono::minutes(5));
      double took = Ms(Clock::now() - t0);
      cpu.push_back(CpuMs() - c0);
      rss.push_back((StatusKb("VmHWM:") - before) / 1024.0);
      baseline.push_back(base);
      pipeline.push_back(took);
      ratio.push_back(took / base);
    }
  }
  if (!pipeline.empty()) {
    auto put = [&](const std::string& name, const std::vector<double>& v) {
      Stats s = Summarise(v);
      state.counters[name + "_median"] = s.median;
      state.counters[name + "_min"] = s.min;
      state.counters[name + "_max"] = s.max;
    };
    put("pipeline_ms", pipeline);
    put("baseline_ms", baseline);
    put("ratio", ratio);
    put("pipeline_cpu_ms", cpu);
    state.counters["rss_growth_mb_max"] = *std::max_element(rss.begin(), rss.end());
  }
  UploadManager::Shutdown();
  HttpManager::GetInstance()->stop();
  StopWorkerThreads(slots);
  std::remove(path.c_str());
}
BENCHMARK(BM_UploadPipeline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
