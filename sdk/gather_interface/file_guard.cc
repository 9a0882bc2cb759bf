/*
 * Decides whether a path is a log or a dump file of the collector, by its name and by the real
 * folder it lies in. Classify splits the path, requires a regular file, resolves the folder and
 * accepts only a matching pair of name and folder. The two name checks work on the text alone and
 * don't touch the file system.
 */
#include "sdk/gather_interface/file_guard.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace gather_interface {

namespace {

// The range is half-open, and an empty one is false, so a missing number never counts as digits.
bool AllDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to || to > text.size()) return false;
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Returns "" when the folder can't be resolved. Classify rejects an empty result for the file's
// own folder, so an unset log or dump folder matches nothing.
std::string RealFolder(const std::string& folder) {
  if (folder.empty()) return "";
  char buf[PATH_MAX];
  if (::realpath(folder.c_str(), buf) == nullptr) return "";
  return buf;
}

}  // namespace

bool IsLogFileName(const std::string& name) {
  // From the end: ".log", the index, "_", the date, "_", the process id, "_".
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const size_t i3 = stem.rfind('_');
  if (i3 == std::string::npos || !AllDigits(stem, i3 + 1, stem.size())) return false;
  // The date part is "yyyy-mm-dd", or "time_error" (which holds a "_").
  static const std::string kTimeError = "time_error";
  size_t i2 = std::string::npos;
  if (i3 > kTimeError.size() && stem.compare(i3 - kTimeError.size(), kTimeError.size(), kTimeError) == 0) {
    // The condition above guarantees that i3 is at least 11, so this can't go below zero.
    i2 = i3 - kTimeError.size() - 1;
    if (stem[i2] != '_') return false;
  } else if (i3 > 0) {
    i2 = stem.rfind('_', i3 - 1);
  }
  if (i2 == std::string::npos || i2 + 1 >= i3) return false;
  // Searching from the end lets the prefix hold underscores: in a_b_12_2024-01-05_3.log the
  // process id is 12.
  const size_t i1 = i2 == 0 ? std::string::npos : stem.rfind('_', i2 - 1);
  if (i1 == std::string::npos || !AllDigits(stem, i1 + 1, i2)) return false;
  const std::string date = stem.substr(i2 + 1, i3 - i2 - 1);
  const bool dated = date.size() == 10 && AllDigits(date, 0, 4) && date[4] == '-' &&
                     AllDigits(date, 5, 7) && date[7] == '-' && AllDigits(date, 8, 10);
  return dated || date == "time_error";
}

bool IsDumpFileName(const std::string& name) {
  const std::string head = "DumpFile-";
  if (name.size() < head.size() + 4 || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - 4, 4, ".dmp") != 0) {
    return false;
  }
  const std::string rest = name.substr(head.size(), name.size() - head.size() - 4);
  const size_t d1 = rest.find('-');
  if (d1 == std::string::npos || !AllDigits(rest, 0, d1)) return false;
  // This length check keeps the fixed positions read below inside the text.
  if (rest.size() < d1 + 1 + 8 + 1 + 6) return false;
  if (!AllDigits(rest, d1 + 1, d1 + 9) || rest[d1 + 9] != '-' ||
      !AllDigits(rest, d1 + 10, d1 + 16)) {
    return false;
  }
  if (rest.size() == d1 + 16) return true;
  return rest[d1 + 16] == '-' && AllDigits(rest, d1 + 17, rest.size());
}

FileKind FileGuard::Classify(const std::string& path) const {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // lstat doesn't follow a symbolic link, so a link is refused even when it points to a regular
  // file.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileKind::kNone;
  const std::string real = RealFolder(folder);
  if (real.empty()) return FileKind::kNone;
  if (IsLogFileName(name) && real == RealFolder(log_folder_)) return FileKind::kLog;
  if (IsDumpFileName(name) && real == RealFolder(dump_folder_)) return FileKind::kDump;
  return FileKind::kNone;
}

}  // namespace gather_interface
