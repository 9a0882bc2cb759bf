// web_engine_probe <module path> <module name>: whether the browser engine
// module loads and has its entry, told to the program that started it on
// standard output ("ok", or why not) and by the exit status. The program
// starts it with the module's path beside itself and its plain name, which
// it would also try; this binary has no run path of its own, so the plain
// name is looked up where the system looks. A process started with exec
// copies nothing of the program, as a fork of it would.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/web/web_engine.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  std::string text;
  if (module == nullptr) {
    const char* error = dlerror();
    text = error != nullptr ? error : "cannot be opened";
  } else if (dlsym(module, VX_WEB_ENGINE_ENTRY) == nullptr) {
    text = std::string("has no ") + VX_WEB_ENGINE_ENTRY;
  } else {
    text = VX_WEB_ENGINE_PROBE_OK;
  }
  const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
  (void)written;
  // Without the module's exit handlers: nothing of it was used.
  _exit(text == VX_WEB_ENGINE_PROBE_OK ? 0 : 1);
}
