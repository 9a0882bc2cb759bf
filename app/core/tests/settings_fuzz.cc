// libFuzzer entry for the settings file's text. An input is a file text, a
// key and a value separated by bytes 0x01 (so that seed files stay text).
// Whatever the file holds, a value set under a valid key must be written so
// that it reads back unchanged with every other key, and a written file must
// settle: written again, it stays the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "app/core/settings_xml.h"
#include "testing/fuzz_support/fuzz_input.h"

namespace {

struct Entry {
  std::string name;
  bool has_value;
  std::string value;
  bool operator==(const Entry& o) const { return name == o.name && has_value == o.has_value && value == o.value; }
};

std::vector<Entry> Entries(tinyxml2::XMLElement* root) {
  std::vector<Entry> out;
  for (auto* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    Entry entry{e->Name(), false, ""};
    entry.has_value = settings_xml::Value(e, &entry.value);
    out.push_back(entry);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = vxfuzz::SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  const std::string& file = parts[0];
  const std::string& key = parts[1];
  std::string value = parts[2];  // up to the next NUL: values are C strings
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));

  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  settings_xml::Parse(file, doc);  // a damaged text leaves the document empty
  tinyxml2::XMLElement* root = settings_xml::Root(doc);
  std::string before;
  const bool printable = settings_xml::Print(doc, &before);
  if (!settings_xml::IsKey(key.c_str())) return 0;

  tinyxml2::XMLElement* element = root->FirstChildElement(key.c_str());
  if (!element) {
    element = doc.NewElement(key.c_str());
    root->InsertEndChild(element);
  }
  settings_xml::SetValue(doc, element, value.c_str());
  std::vector<Entry> expected = Entries(root);
  std::string text;
  // A store that could be written before can be written with the new value.
  vxfuzz::Check(settings_xml::Print(doc, &text) || !printable);
  if (text.empty()) return 0;

  tinyxml2::XMLDocument reread(true, tinyxml2::PRESERVE_WHITESPACE);
  vxfuzz::Check(settings_xml::Parse(text, reread) == settings_xml::Parsed::kStore);
  tinyxml2::XMLElement* reread_root = settings_xml::Root(reread);
  vxfuzz::Check(Entries(reread_root) == expected);
  std::string read_value;
  vxfuzz::Check(settings_xml::Value(reread_root->FirstChildElement(key.c_str()), &read_value) || value.empty());
  vxfuzz::Check(read_value == value);
  // Written again, the text settles after one round (an empty element
  // may change its form once) and keeps every value.
  std::string again, third;
  vxfuzz::Check(settings_xml::Print(reread, &again));
  tinyxml2::XMLDocument settled(true, tinyxml2::PRESERVE_WHITESPACE);
  vxfuzz::Check(settings_xml::Parse(again, settled) == settings_xml::Parsed::kStore);
  vxfuzz::Check(Entries(settings_xml::Root(settled)) == expected);
  vxfuzz::Check(settings_xml::Print(settled, &third) && third == again);
  return 0;
}
