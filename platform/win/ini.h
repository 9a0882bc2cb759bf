// INI files, standing in for the Windows private-profile calls.
//
// Files are UTF-8 (a leading byte-order mark is accepted and kept). A line
// "[name]" opens a section; "key=value" lines belong to the section above
// them; lines starting with ";" or "#" and lines without "=" are kept as
// they are and otherwise ignored. Section and key names compare without
// regard to ASCII case; blanks around names and values are dropped, and a
// value wrapped in a matching pair of double or single quotes loses them,
// as the Windows calls do. Writing keeps every other line of the file as it
// was read, line ends included (a save of an unchanged document writes back
// the same bytes), and replaces the file through a temporary file, so a
// reader never sees half a file. New lines end like the file's first line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace win {

class IniFile {
 public:
  // Reads the file; false (and an empty document) when it cannot be read.
  bool Load(const std::string& path);
  // Reads the document from a text in the file's form.
  void LoadText(std::string data);
  // Writes the document to `path` (temporary file + rename). `mode` is used
  // when the file is created.
  bool Save(const std::string& path, unsigned mode = 0644) const;

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  // Sets a value, adding the key at the end of its section, or the section
  // at the end of the document. False, and nothing changed, for a name or
  // value holding a line break, a section name holding "]", a key holding
  // "=" or an empty section or key name: they would corrupt the file.
  bool Set(const std::string& section, const std::string& key, const std::string& value);
  // Removes a key; false when it was not there.
  bool Remove(const std::string& section, const std::string& key);

  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  // The document as text.
  std::string ToString() const;

 private:
  struct Line {
    std::string text;     // as read (without line end), or as written
    std::string eol;      // the line end as read: "\n", "\r\n", "\r" (a file without line feeds), or none at the end
    std::string section;  // for section lines: the name
    std::string key;      // for key lines: the name
    std::string value;    // for key lines: the value as read
    enum Kind { kOther, kSection, kKey } kind = kOther;
  };
  static Line Parse(const std::string& text);
  // Index of the section's header line, or -1.
  int FindSection(const std::string& section) const;
  int FindKey(const std::string& section, const std::string& key) const;
  // Adds a line before `at`, ending like the document's first line.
  void InsertLine(size_t at, Line line);

  bool bom_ = false;
  std::vector<Line> lines_;
};

// One value, or `fallback` when the file, section or key is missing.
std::string ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& fallback = "");
// Writes one value (creating the file); false when it cannot be written.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

}  // namespace win
