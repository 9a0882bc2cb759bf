#include "app/core/tests/test_home.h"

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {

std::string MakeHome() {
  char tmpl[] = "/tmp/core_tests_home_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::string home = std::string(tmpl) + "/";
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
