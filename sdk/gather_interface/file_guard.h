// Which files the collector may upload or delete: only regular files that sit
// directly in the log folder and are named as the log writer names its files,
// or sit in the dump folder and are named as the dump writer names its dumps.
// Paths read back from the store or from crash markers are checked here
// before anything is read or removed.
#pragma once

#include <string>

namespace gather_interface {

enum class FileKind { kNone, kLog, kDump };

// "<prefix>_<pid>_<date>_<index>.log"
bool IsLogFileName(const std::string& name);
// "DumpFile-<pid>-<yyyymmdd>-<hhmmss>[-<n>].dmp"
bool IsDumpFileName(const std::string& name);

class FileGuard {
 public:
  FileGuard() = default;
  FileGuard(std::string log_folder, std::string dump_folder)
      : log_folder_(std::move(log_folder)), dump_folder_(std::move(dump_folder)) {}

  // What the file is, or kNone when it is none of ours (or doesn't exist).
  FileKind Classify(const std::string& path) const;

  const std::string& log_folder() const { return log_folder_; }
  const std::string& dump_folder() const { return dump_folder_; }

 private:
  std::string log_folder_;
  std::string dump_folder_;
};

}  // namespace gather_interface
