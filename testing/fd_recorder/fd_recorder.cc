// fd_recorder [FOLDER]: writes the numbers of the descriptors it was
// started with, ascending, space-separated, with a final newline, to
// standard output, or (given a folder, as a file opener is given one) to
// FOLDER/fds, whole once it is there.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (size_t i = 0; i < fds.size(); ++i) text += (i ? " " : "") + std::to_string(fds[i]);
  text += "\n";
  if (argc < 2) return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  const std::string part = std::string(argv[1]) + "/fds.part";
  FILE* out = fopen(part.c_str(), "w");
  if (out == nullptr) return 1;
  const bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
  if (fclose(out) != 0 || !ok) return 1;
  return rename(part.c_str(), (std::string(argv[1]) + "/fds").c_str()) == 0 ? 0 : 1;
}
