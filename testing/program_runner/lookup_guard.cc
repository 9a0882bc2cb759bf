// Preloaded into the program by ProgramRunner (LD_PRELOAD): host-name
// lookups of names outside loopback are written to the file VX_LOOKUP_LOG
// names (one line each) and answered "no such name", so a run that would
// reach past this machine is seen by its test and never leaves it. Names
// of loopback ("localhost", "*.localhost", 127.0.0.0/8, ::1) and a lookup
// without a name go to the C library as usual. A name VX_LOOKUP_HOLD lists
// (split by commas) is held first: its lookup lasts while the file
// VX_LOOKUP_HOLD_FILE names exists (at most 60 s), so that a test sees the
// program with that lookup in flight.
//
// With VX_OPEN_LOG naming a file, each stdio open (fopen) of a file under
// /proc or /sys for reading without close-on-exec is noted there, a line
// "<pid> <fd> <object that called fopen> <path>": a test can then tell
// what a library opens on its own (the browser engine's memory watch) from
// what the program's code opens.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Loopback(const char* name) {
  if (name == nullptr || *name == '\0') return true;
  std::string n(name);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n == "localhost" || EndsWith(n, ".localhost") || n.rfind("127.", 0) == 0 || n == "::1" ||
         n == "[::1]" || n == "0.0.0.0" || n == "ip6-localhost" || n == "ip6-loopback";
}

// Appends "<name>\n" to the log; only async-signal-safe calls, as resolver
// threads of any library may come here.
void Note(const char* name) {
  const char* path = getenv("VX_LOOKUP_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[512];
  size_t n = strnlen(name, sizeof line - 2);
  memcpy(line, name, n);
  line[n++] = '\n';
  ssize_t ignored = write(fd, line, n);
  (void)ignored;
  close(fd);
}

void HoldIfListed(const char* name) {
  const char* list = getenv("VX_LOOKUP_HOLD");
  const char* file = getenv("VX_LOOKUP_HOLD_FILE");
  if (list == nullptr || file == nullptr || name == nullptr) return;
  const size_t length = strlen(name);
  for (const char* at = list; *at != '\0';) {
    const char* comma = strchr(at, ',');
    const size_t n = comma ? static_cast<size_t>(comma - at) : strlen(at);
    if (n == length && strncmp(at, name, n) == 0) {
      for (int i = 0; i < 3000 && access(file, F_OK) == 0; ++i) {
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      return;
    }
    if (comma == nullptr) return;
    at = comma + 1;
  }
}

template <typename F>
F Next(const char* symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

void NoteOpen(FILE* file, const char* path, const char* mode, const void* caller) {
  if (file == nullptr || path == nullptr || mode == nullptr) return;
  const char* log = getenv("VX_OPEN_LOG");
  if (log == nullptr || *log == '\0') return;
  if (strncmp(path, "/proc/", 6) != 0 && strncmp(path, "/sys/", 5) != 0) return;
  if (mode[0] != 'r' || strchr(mode, '+') != nullptr || strchr(mode, 'e') != nullptr) return;
  Dl_info info{};
  const char* object = dladdr(caller, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
  char line[1024];
  const int n = snprintf(line, sizeof line, "%d %d %s %s\n", static_cast<int>(getpid()), fileno(file), object, path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, static_cast<size_t>(n));
  (void)ignored;
  close(fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const struct addrinfo* hints, struct addrinfo** res) {
  if (!Loopback(node)) {
    Note(node);
    HoldIfListed(node);
    return EAI_NONAME;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn next = Next<Fn>("getaddrinfo");
  return next ? next(node, service, hints, res) : EAI_FAIL;
}

__attribute__((visibility("default"))) struct hostent* gethostbyname(const char* name) {
  if (!Loopback(name)) {
    Note(name);
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  using Fn = struct hostent* (*)(const char*);
  static Fn next = Next<Fn>("gethostbyname");
  return next ? next(name) : nullptr;
}

__attribute__((visibility("default"))) struct hostent* gethostbyname2(const char* name, int af) {
  if (!Loopback(name)) {
    Note(name);
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  using Fn = struct hostent* (*)(const char*, int);
  static Fn next = Next<Fn>("gethostbyname2");
  return next ? next(name, af) : nullptr;
}

__attribute__((visibility("default"))) int gethostbyname_r(const char* name, struct hostent* ret, char* buf,
                                                           size_t buflen, struct hostent** result, int* h_errnop) {
  if (!Loopback(name)) {
    Note(name);
    if (result) *result = nullptr;
    if (h_errnop) *h_errnop = HOST_NOT_FOUND;
    return 0;
  }
  using Fn = int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
  static Fn next = Next<Fn>("gethostbyname_r");
  return next ? next(name, ret, buf, buflen, result, h_errnop) : -1;
}

__attribute__((visibility("default"))) int gethostbyname2_r(const char* name, int af, struct hostent* ret,
                                                            char* buf, size_t buflen, struct hostent** result,
                                                            int* h_errnop) {
  if (!Loopback(name)) {
    Note(name);
    if (result) *result = nullptr;
    if (h_errnop) *h_errnop = HOST_NOT_FOUND;
    return 0;
  }
  using Fn = int (*)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*);
  static Fn next = Next<Fn>("gethostbyname2_r");
  return next ? next(name, af, ret, buf, buflen, result, h_errnop) : -1;
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static Fn next = Next<Fn>("fopen");
  FILE* file = next ? next(path, mode) : nullptr;
  NoteOpen(file, path, mode, __builtin_return_address(0));
  return file;
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static Fn next = Next<Fn>("fopen64");
  FILE* file = next ? next(path, mode) : nullptr;
  NoteOpen(file, path, mode, __builtin_return_address(0));
  return file;
}

}  // extern "C"
