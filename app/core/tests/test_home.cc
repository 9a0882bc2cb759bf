#include "app/core/tests/test_home.h"

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <sstream>

namespace {

std::string MakeHome() {
  char tmpl[] = "/tmp/core_tests_home_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::string home = std::string(tmpl) + "/";
  // GStreamer (behind the camera's video reader) keeps its plugin registry
  // under the cache folder; with a fresh home per test process it rebuilt
  // the registry in every process, tens of seconds on a loaded machine. The
  // registry is written whole and renamed, so processes can share it.
  if (!getenv("GST_REGISTRY")) {
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* old = getenv("HOME");
    std::string dir = cache && *cache ? std::string(cache) : old && *old ? std::string(old) + "/.cache" : "";
    if (!dir.empty()) setenv("GST_REGISTRY", (dir + "/gstreamer-1.0/registry.x86_64.bin").c_str(), 1);
  }
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (home + "data").c_str(), 1);
  return home;
}

struct Cleanup {
  ~Cleanup() {
    std::string cmd = "rm -rf '" + TestHome() + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
};

const std::string& g_home = TestHome();
Cleanup g_cleanup;

}  // namespace

const std::string& TestHome() {
  static const std::string home = MakeHome();
  return home;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}
