#include "platform/win/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace win {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

IniFile::Line IniFile::Parse(const std::string& text) {
  Line line;
  line.text = text;
  std::string t = Trim(text);
  if (t.empty() || t[0] == ';' || t[0] == '#') return line;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string::npos) {
      line.kind = Line::kSection;
      line.section = Trim(t.substr(1, close - 1));
    }
    return line;
  }
  size_t eq = t.find('=');
  if (eq == std::string::npos) return line;
  line.kind = Line::kKey;
  line.key = Trim(t.substr(0, eq));
  line.value = Unquote(Trim(t.substr(eq + 1)));
  if (line.key.empty()) line.kind = Line::kOther;
  return line;
}

bool IniFile::Load(const std::string& path) {
  lines_.clear();
  bom_ = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  LoadText(buffer.str());
  return true;
}

void IniFile::LoadText(std::string data) {
  lines_.clear();
  bom_ = false;
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bom_ = true;
    data.erase(0, 3);
  }
  // A file without a single line feed but with carriage returns ends its
  // lines with carriage returns alone (as old editors wrote them): read them
  // as line ends, and write them back the same way.
  const bool crOnly = data.find('\n') == std::string::npos && data.find('\r') != std::string::npos;
  const char lineEnd = crOnly ? '\r' : '\n';
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find(lineEnd, start);
    std::string eol;
    if (end == std::string::npos) {
      end = data.size();
    } else {
      eol = std::string(1, lineEnd);
    }
    std::string text = data.substr(start, end - start);
    // Only the carriage return of the line end belongs to it; more of them
    // stay part of the line, so that the line is written back as it was.
    if (!eol.empty() && !text.empty() && text.back() == '\r') {
      text.pop_back();
      eol = "\r\n";
    }
    Line line = Parse(text);
    line.eol = std::move(eol);
    lines_.push_back(std::move(line));
    start = end + 1;
  }
}

std::string IniFile::ToString() const {
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  for (const auto& line : lines_) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

bool IniFile::Save(const std::string& path, unsigned mode) const {
  // A name of its own for every save, so that two threads saving the same
  // file never write into one temporary file.
  static std::atomic<unsigned> serial{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // Keep the mode of an existing file (a settings file made 0600 stays so).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, ToString()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int IniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection && EqualsNoCase(lines_[i].section, section)) return static_cast<int>(i);
  }
  return -1;
}

int IniFile::FindKey(const std::string& section, const std::string& key) const {
  int s = FindSection(section);
  if (s < 0) return -1;
  for (size_t i = static_cast<size_t>(s) + 1; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection) break;
    if (lines_[i].kind == Line::kKey && EqualsNoCase(lines_[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

void IniFile::InsertLine(size_t at, Line line) {
  // New lines end as the file's first line does ("\r\n" or "\r"), else "\n".
  const std::string first = lines_.empty() ? std::string() : lines_.front().eol;
  line.eol = first == "\r\n" || first == "\r" ? first : "\n";
  // A last line without a line end gets one when a line follows it; after a
  // carriage return that ends its text, a plain line feed would turn that
  // into the line end.
  if (at == lines_.size() && !lines_.empty() && lines_.back().eol.empty()) {
    Line& last = lines_.back();
    last.eol = !last.text.empty() && last.text.back() == '\r' ? "\r\n" : line.eol;
  }
  lines_.insert(lines_.begin() + static_cast<long>(at), std::move(line));
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  int i = FindKey(Trim(section), Trim(key));
  if (i < 0) return std::nullopt;
  return lines_[static_cast<size_t>(i)].value;
}

bool IniFile::Set(const std::string& section_in, const std::string& key_in, const std::string& value) {
  std::string section = Trim(section_in), key = Trim(key_in);
  if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      section.find(']') != std::string::npos || key.find('=') != std::string::npos ||
      key[0] == ';' || key[0] == '#' || key[0] == '[') {
    return false;
  }
  Line line;
  line.kind = Line::kKey;
  line.key = key;
  line.value = value;
  line.text = key + "=" + value;
  // A value that would lose its quotes or blanks on reading is stored as is;
  // the reader gives back what Windows would.
  line.value = Parse(line.text).value;
  int existing = FindKey(section, key);
  if (existing >= 0) {
    line.key = lines_[static_cast<size_t>(existing)].key;
    line.text = line.key + "=" + value;
    line.eol = lines_[static_cast<size_t>(existing)].eol;
    lines_[static_cast<size_t>(existing)] = line;
    return true;
  }
  int s = FindSection(section);
  if (s < 0) {
    Line header;
    header.kind = Line::kSection;
    header.section = section;
    header.text = "[" + section + "]";
    InsertLine(lines_.size(), header);
    InsertLine(lines_.size(), line);
    return true;
  }
  // After the section's last key line (blank lines and comments that end
  // the section stay after it).
  size_t insert_at = static_cast<size_t>(s) + 1;
  for (size_t i = insert_at; i < lines_.size() && lines_[i].kind != Line::kSection; ++i) {
    if (lines_[i].kind == Line::kKey) insert_at = i + 1;
  }
  InsertLine(insert_at, line);
  return true;
}

bool IniFile::Remove(const std::string& section, const std::string& key) {
  int i = FindKey(Trim(section), Trim(key));
  if (i < 0) return false;
  lines_.erase(lines_.begin() + i);
  return true;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.kind == Line::kSection) out.push_back(line.section);
  }
  return out;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::vector<std::string> out;
  int s = FindSection(Trim(section));
  if (s < 0) return out;
  for (size_t i = static_cast<size_t>(s) + 1; i < lines_.size() && lines_[i].kind != Line::kSection; ++i) {
    if (lines_[i].kind == Line::kKey) out.push_back(lines_[i].key);
  }
  return out;
}

namespace {
// One read-modify-write at a time within the process, as the Windows calls
// serialise theirs.
std::mutex& ProfileMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace

std::string ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& fallback) {
  std::lock_guard<std::mutex> lock(ProfileMutex());
  IniFile ini;
  if (!ini.Load(path)) return fallback;
  return ini.Get(section, key).value_or(fallback);
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
  std::lock_guard<std::mutex> lock(ProfileMutex());
  IniFile ini;
  ini.Load(path);  // a missing file starts empty
  if (!ini.Set(section, key, value)) return false;
  return ini.Save(path);
}

}  // namespace win
