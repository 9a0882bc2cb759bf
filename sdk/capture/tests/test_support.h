// Shared by the capture tests: the process log goes to a fresh folder at
// debug level so tests can read the lines the library wrote, and the
// virtual devices join the device listing.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sdk/base/base.h"

namespace capture_test {

class LogFile {
 public:
  static LogFile& Get() {
    static LogFile* const log = new LogFile();
    return *log;
  }
  // Everything the process logged so far.
  std::string Text() {
    auto writer = base::IBaseLogInterface::GetLogInstance();
    writer->Flush();
    std::string path;
    writer->GetLogFilePath(path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lines logged after `mark` (a size of Text() taken earlier).
  std::string Since(size_t mark) {
    const std::string all = Text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }
  size_t Mark() { return Text().size(); }

 private:
  LogFile() {
    char folder[] = "/tmp/capture_test_log_XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      auto writer = base::IBaseLogInterface::GetLogInstance();
      writer->SetLogPath((std::string(folder) + "/").c_str());
      const uint32_t level = 0;
      writer->SetLogLevel(&level);
    }
  }
};

// Waits for `done` with a deadline; true when it came true in time.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void UseVirtualDevices() { setenv("VANTORIX_CAPTURE_VIRTUAL", "1", 1); }

}  // namespace capture_test
