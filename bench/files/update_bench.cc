// A 256 MB update package downloaded from the service of a fake_cloud child
// process the way the update window does it (streamed to a temporary file
// beside the target, byte counts, a cancel handle, the MD5 checked while
// it arrives, renamed over the target), compared in the same run with its
// baseline: one plain libcurl GET of the same address into a file.
//
// Runs alternate (baseline, download) so both see the same machine load.
// Counters (median and range over the runs):
//   download_ms_* / baseline_ms_*   wall time of one run
//   ratio_*                          download / baseline of the same pair
//   download_cpu_ms_* / baseline_cpu_ms_*
//                                    CPU time of this process during a run
//                                    (the download's writer thread included)
//   rss_growth_mb_max                peak resident size above the size
//                                    before the run, over the download runs
//
//   build/bin/update_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/backend/curl_request.h"
#include "app/backend/http_manager.h"
#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/text_util.h"
#include "bench/common/cloud_process.h"
#include "bench/common/run_stats.h"
#include "testing/fake_service/fake_service.h"

namespace {

using vxbench::Clock;

constexpr int64_t kPackageBytes = int64_t(256) << 20;
constexpr int kRuns = 9;

using vxbench::CpuMs;
using vxbench::Ms;
using vxbench::ResetPeakRss;
using vxbench::StatusKb;
using vxbench::Stats;
using vxbench::Summarise;

// The baseline: libcurl writes the body straight into a file.
bool PlainGet(const std::string& url, const std::string& ca_file, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, f);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  std::fclose(f);
  return rc == CURLE_OK && status == 200;
}

void BM_UpdateDownload(benchmark::State& state) {
  SetDebugLogEcho(false);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vxbench::CloudProcess cloud;
  if (!cloud.Start({"--nodes", "1", "--size", "64x64", "--fps", "1"}) || cloud.Get("service").empty()) {
    state.SkipWithError("fake_cloud did not start");
    return;
  }
  const std::string url = cloud.Get("service") + vxtest::FakeService::kUpdatePath + "vantorix.deb?size=" +
                          std::to_string(kPackageBytes);
  const std::string ca_file = cloud.Get("ca_file");
  setenv("VANTORIX_CA_FILE", ca_file.c_str(), 1);
  const std::string md5 = vxtest::FakeService::UpdatePackageMd5(kPackageBytes);
  WorkerThreadSlots slots;
  CreateWorkerThreads(slots);
  const std::string base = "/tmp/vantorix_update_bench_" + std::to_string(getpid());

  std::vector<double> download, baseline, ratio, cpu, baselineCpu, rss;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      double b0 = CpuMs();
      auto t0 = Clock::now();
      if (!PlainGet(url, ca_file, base + ".plain")) {
        state.SkipWithError("baseline GET failed");
        break;
      }
      double plain = Ms(Clock::now() - t0);
      baselineCpu.push_back(CpuMs() - b0);
      std::remove((base + ".plain").c_str());

      ResetPeakRss();
      long before = StatusKb("VmRSS:");
      double c0 = CpuMs();
      auto done = std::make_shared<std::promise<bool>>();
      auto result = done->get_future();
      HttpManager::FileDownload d;
      d.url = utf8ToWide(url);
      d.path = utf8ToWide(base + ".pkg");
      d.onBytes = [](int, int64_t, int64_t) {};
      d.onDone = [done](const std::wstring&) { done->set_value(true); };
      d.onFail = [done](int, const std::wstring&) { done->set_value(false); };
      d.cancel = std::make_shared<TransferCancel>();
      d.expectedMd5 = md5;
      t0 = Clock::now();
      HttpManager::GetInstance()->http_download_file(std::move(d));
      if (result.wait_for(std::chrono::minutes(5)) != std::future_status::ready || !result.get()) {
        state.SkipWithError("download failed");
        break;
      }
      double took = Ms(Clock::now() - t0);
      cpu.push_back(CpuMs() - c0);
      rss.push_back((StatusKb("VmHWM:") - before) / 1024.0);
      std::remove((base + ".pkg").c_str());
      baseline.push_back(plain);
      download.push_back(took);
      ratio.push_back(took / plain);
    }
  }
  if (!download.empty()) {
    auto put = [&](const std::string& name, const std::vector<double>& v) {
      Stats s = Summarise(v);
      state.counters[name + "_median"] = s.median;
      state.counters[name + "_min"] = s.min;
      state.counters[name + "_max"] = s.max;
    };
    put("download_ms", download);
    put("baseline_ms", baseline);
    put("ratio", ratio);
    put("download_cpu_ms", cpu);
    put("baseline_cpu_ms", baselineCpu);
    state.counters["rss_growth_mb_max"] = *std::max_element(rss.begin(), rss.end());
  }
  HttpManager::GetInstance()->stop();
  StopWorkerThreads(slots);
}
BENCHMARK(BM_UpdateDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
