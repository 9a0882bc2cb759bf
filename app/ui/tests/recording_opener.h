// A stand-in for the desktop's web handler while it lives: a small script
// that notes each address it is given, one a line. Tests of whatever opens
// addresses in the user's browser read what was opened.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/tests/test_home.h"
#include "platform/win/process.h"

namespace uitest {

class RecordingOpener {
 public:
  RecordingOpener() {
    dir_ = TestHome() + "opener/";
    std::filesystem::create_directories(dir_);
    std::string script = dir_ + "open.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir_ << "opened.txt'\n";
    chmod(script.c_str(), 0755);
    win::SetWebOpenerForTesting(script);
  }
  ~RecordingOpener() {
    win::SetWebOpenerForTesting("");
    std::filesystem::remove_all(dir_);
  }
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  std::string Opened() const {
    std::ifstream in(dir_ + "opened.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (at most 10 s) until the handler has noted this address.
  bool WaitFor(const std::string& address) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Opened().find(address + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string dir_;
};

}  // namespace uitest
