// Benchmarks against the fakes in another process: fake_cloud as a child,
// and the session records that point a facade session at it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/codec/codec.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"

extern char** environ;

namespace vxbench {

// fake_cloud (build/bin/fake_cloud, next to the running benchmark) as a
// child process; ended when the object goes.
class CloudProcess {
 public:
  // `args` are fake_cloud's options, e.g. {"--size", "360x640", "--fps", "30"}.
  bool Start(const std::vector<std::string>& options) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string exe = dir + "/fake_cloud";
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {exe};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    // "key value" lines up to "ready", within 60 s (the streams are encoded first).
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[1024];
      const ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got <= 0) break;
      text.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      const size_t space = line.find(' ');
      if (space != std::string::npos) values_[line.substr(0, space)] = line.substr(space + 1);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return text.find("ready\n") != std::string::npos;
  }
  ~CloudProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  pid_t pid_ = -1;
  std::map<std::string, std::string> values_;
};

// Where a session finds the platform API: its address and the keys it
// accepts.
struct PlatformAddress {
  std::string baseUrl, accessKey, secretKey;
};
inline PlatformAddress AddressOf(const CloudProcess& cloud) {
  return {cloud.Get("platform"), cloud.Get("access_key"), cloud.Get("secret_key")};
}

// Records of a StartOut session of `pad` (BGRA frames, no sound) against
// the platform.
inline void FillCloudSession(const PlatformAddress& platform, const std::string& pad,
                             kd_phone_interface::KdDataParam& data, kd_phone_interface::KdSysParam& sys,
                             kd_phone_interface::KdOutParam& out) {
  std::snprintf(data.baseUrl, sizeof data.baseUrl, "%s", platform.baseUrl.c_str());
  std::snprintf(data.userId, sizeof data.userId, "pc_bench");
  std::snprintf(data.accessKey, sizeof data.accessKey, "%s", platform.accessKey.c_str());
  std::snprintf(data.secretKey, sizeof data.secretKey, "%s", platform.secretKey.c_str());
  std::snprintf(data.padCode, sizeof data.padCode, "%s", pad.c_str());
  data.inputMode = 1;
  sys.useWss = false;
  out.renderInWindow = false;
  out.outPixelFormat = codec_interface::PIX_FMT_BGRA;
  out.sdkPlaysAudio = false;
}
inline void FillCloudSession(const CloudProcess& cloud, const std::string& pad, kd_phone_interface::KdDataParam& data,
                             kd_phone_interface::KdSysParam& sys, kd_phone_interface::KdOutParam& out) {
  FillCloudSession(AddressOf(cloud), pad, data, sys, out);
}

// A StartOut session of `pad` at `width` x `height`, 30 fps, reporting to
// `notic`, which starts the output on its play notice through `self` (set
// before the session starts); null when it did not start. `wss` for nodes
// that speak TLS.
inline std::shared_ptr<kd_phone_interface::IKDPhoneInterface> StartCloudSession(
    const PlatformAddress& platform, const std::string& pad,
    const std::shared_ptr<kd_phone_interface::IKDPhoneNotic>& notic,
    std::weak_ptr<kd_phone_interface::IKDPhoneInterface>* self, bool wss = false, int width = 360,
    int height = 640, int fps = 30) {
  kd_phone_interface::KdDataParam data;
  kd_phone_interface::KdSysParam sys;
  kd_phone_interface::KdOutParam out;
  FillCloudSession(platform, pad, data, sys, out);
  sys.useWss = wss;
  kd_phone_interface::KdVideoParam video;
  video.width = width;
  video.height = height;
  video.fps = fps;
  auto phone = kd_phone_interface::IKDPhoneInterface::CreateKDPhone();
  *self = phone;
  if (phone->Init(notic, &data, &video, &sys, &out) != 0 || phone->Start() != 0) return nullptr;
  return phone;
}
inline std::shared_ptr<kd_phone_interface::IKDPhoneInterface> StartCloudSession(
    const CloudProcess& cloud, const std::string& pad,
    const std::shared_ptr<kd_phone_interface::IKDPhoneNotic>& notic,
    std::weak_ptr<kd_phone_interface::IKDPhoneInterface>* self, bool wss = false) {
  return StartCloudSession(AddressOf(cloud), pad, notic, self, wss);
}

}  // namespace vxbench
