// Lines per second through the process log writer, as every library writes
// them (LogWrite: thread-id form, printf-style message with a tag).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "sdk/base/base.h"

namespace {

std::string g_folder;

// Points the process writer at a fresh temporary folder with the given
// buffer size and echo flag; the settings apply from the next file.
void Configure(uint32_t buffer, uint8_t echo, uint32_t level) {
  auto log = base::IBaseLogInterface::GetLogInstance();
  if (g_folder.empty()) {
    char tmpl[] = "/tmp/base_bench_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) g_folder = tmpl;
  }
  log->Close();
  log->SetLogPath(g_folder.c_str());
  log->SetLogName("bench");
  log->SetBufferSize(&buffer);
  log->SetEcho(&echo);
  log->SetLogLevel(&level);
  const int32_t keep = 2;
  log->SetKeepFileCount(&keep);
}

void CloseAndPurge(const benchmark::State&) {
  auto log = base::IBaseLogInterface::GetLogInstance();
  log->Close();
  log->PurgeOldFiles();
}

// Each thread reports its own lines; the library sums the threads.
void Count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void WriteLines(benchmark::State& state) {
  int frame = 0;
  for (auto _ : state) {
    base::LogWrite(base::LOG_LEVEL_INFO, "[SOCKET_INTERFACE] frame %d sent, %zu bytes, rtt %.1f ms",
                   ++frame, static_cast<size_t>(1400), 12.5);
  }
}

// Arg 0: stream buffer in bytes (0: unbuffered, a write per line).
void ConfigureToFile(const benchmark::State& state) {
  Configure(static_cast<uint32_t>(state.range(0)), 0, 0);
}
void BM_LogToFile(benchmark::State& state) {
  WriteLines(state);
  Count(state);
}
BENCHMARK(BM_LogToFile)->Arg(0)->Arg(64 * 1024)->Setup(ConfigureToFile)->Teardown(CloseAndPurge);
BENCHMARK(BM_LogToFile)
    ->Arg(0)
    ->Arg(64 * 1024)
    ->Threads(4)
    ->UseRealTime()
    ->Setup(ConfigureToFile)
    ->Teardown(CloseAndPurge);

// Echo copies each line to standard output, here sent to /dev/null so the
// figure is the writer's own cost and not the terminal's.
void BM_LogToFileWithEcho(benchmark::State& state) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  Configure(static_cast<uint32_t>(state.range(0)), 1, 0);
  WriteLines(state);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  CloseAndPurge(state);
  Count(state);
}
BENCHMARK(BM_LogToFileWithEcho)->Arg(0)->Arg(64 * 1024);

// A line below the level threshold: one atomic read.
void BM_LogBelowThreshold(benchmark::State& state) {
  Configure(0, 0, base::LOG_LEVEL_WARN);
  WriteLines(state);
  CloseAndPurge(state);
  Count(state);
}
BENCHMARK(BM_LogBelowThreshold);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_folder.empty()) std::system(("rm -rf " + g_folder).c_str());
  return 0;
}
