// The text form of the settings file "UserDefault.xml", kept apart from the
// file handling so that it can be checked on its own.
//
// The file is an XML declaration and one root element "userDefaultRoot";
// each key is a child element of the root whose first child's value is the
// key's value. Texts are written so that they read back unchanged: a
// carriage return is written as a character reference (XML readers turn a
// raw one into a line feed), and so is every character of a text made of
// white space only (XML readers drop such a text).
#pragma once

#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace settings_xml {

inline constexpr char kRootName[] = "userDefaultRoot";

enum class Parsed {
  kEmpty,    // no element at all (an empty file, or white space only)
  kStore,    // the first element is the store's root
  kDamaged,  // not XML, or the first element is not the store's root
};

// Whether `key` can be a key: an XML name of ASCII letters, digits, "_",
// "-" and "." that starts with a letter or "_" and not with "xml".
bool IsKey(const char* key);

// Parses `text` into `doc`, which must keep white space and process
// entities (tinyxml2::XMLDocument(true, PRESERVE_WHITESPACE)). A damaged
// text leaves `doc` empty.
Parsed Parse(const std::string& text, tinyxml2::XMLDocument& doc);

// The store's root in `doc`: its first element, or a new root (after a new
// declaration when the document has no node) when it has none.
tinyxml2::XMLElement* Root(tinyxml2::XMLDocument& doc);

// The value of a key's element: its first child's value; false when the
// element has no child or an empty one (the empty text reads as absent).
bool Value(const tinyxml2::XMLElement* element, std::string* value);

// Makes `value` the value of the key's element, as its only child (none
// for the empty text).
void SetValue(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* element, const char* value);

// The document as the file's text, indented, one element a line. False
// (and `text` untouched) when the text would not read back as the same
// store: another root, or any key with another value.
bool Print(const tinyxml2::XMLDocument& doc, std::string* text);

}  // namespace settings_xml
