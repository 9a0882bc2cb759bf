// Linked into every fuzzer in place of the base library: log lines are
// formatted (so that every argument is read, and a bad one caught by the
// sanitizers) but not written.
#include <cstdarg>
#include <cstdio>

namespace base {

int LogWrite(int, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return n;
}

}  // namespace base
