#include "app/core/settings_xml.h"

#include <cstring>

#include <tinyxml2.h>

namespace settings_xml {

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Writes texts so that the reader gives back the same bytes.
class StorePrinter : public tinyxml2::XMLPrinter {
 public:
  bool Visit(const tinyxml2::XMLText& text) override {
    if (text.CData()) return XMLPrinter::Visit(text);
    PushText("");  // closes the open tag and keeps the text on the tag's line
    const char* value = text.Value();
    bool blank = true;
    for (const char* p = value; *p; ++p) blank = blank && IsXmlSpace(*p);
    std::string out;
    for (const char* p = value; *p; ++p) {
      switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default:
          if (blank) {
            out += "&#" + std::to_string(static_cast<int>(*p)) + ";";
          } else {
            out += *p;
          }
      }
    }
    Write(out.data(), out.size());
    return true;
  }
};

void DropTexts(tinyxml2::XMLNode& parent) {
  for (tinyxml2::XMLNode* node = parent.FirstChild(); node;) {
    tinyxml2::XMLNode* next = node->NextSibling();
    if (node->ToText()) parent.DeleteChild(node);
    node = next;
  }
}

}  // namespace

bool IsKey(const char* key) {
  if (!key || !*key) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (const char* p = key; *p; ++p) {
    char c = *p;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  // "xml" in any case is reserved at the start of a name.
  return !((key[0] | 0x20) == 'x' && (key[1] | 0x20) == 'm' && (key[2] | 0x20) == 'l');
}

Parsed Parse(const std::string& text, tinyxml2::XMLDocument& doc) {
  doc.Clear();
  bool blank = true;
  for (char c : text) blank = blank && IsXmlSpace(c);
  if (blank) return Parsed::kEmpty;
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    doc.Clear();
    return Parsed::kDamaged;
  }
  const tinyxml2::XMLElement* root = doc.FirstChildElement();
  if (!root) return Parsed::kEmpty;
  if (std::strcmp(root->Name(), kRootName) != 0) {
    doc.Clear();
    return Parsed::kDamaged;
  }
  // Stray text outside the keys holds no value; printed back with the
  // indentation it would grow by a line at every save.
  DropTexts(doc);
  DropTexts(*doc.FirstChildElement());
  return Parsed::kStore;
}

tinyxml2::XMLElement* Root(tinyxml2::XMLDocument& doc) {
  tinyxml2::XMLElement* root = doc.FirstChildElement();
  if (!root) {
    if (!doc.FirstChild()) doc.InsertFirstChild(doc.NewDeclaration());
    root = doc.NewElement(kRootName);
    doc.InsertEndChild(root);
  }
  return root;
}

bool Value(const tinyxml2::XMLElement* element, std::string* value) {
  if (!element || !element->FirstChild() || !element->FirstChild()->Value() || !*element->FirstChild()->Value()) {
    return false;
  }
  *value = element->FirstChild()->Value();
  return true;
}

void SetValue(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* element, const char* value) {
  // The value becomes the element's one plain text: a CDATA section cannot
  // hold every text, and other children next to it could merge with it when
  // the file is read again.
  element->DeleteChildren();
  if (*value) element->InsertEndChild(doc.NewText(value));
}

bool Print(const tinyxml2::XMLDocument& doc, std::string* text) {
  StorePrinter printer;
  doc.Print(&printer);
  std::string out(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
  tinyxml2::XMLDocument check(true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLElement* written = doc.FirstChildElement();
  if (!written || std::strcmp(written->Name(), kRootName) != 0) return false;
  if (Parse(out, check) != Parsed::kStore) return false;
  const tinyxml2::XMLElement* a = written->FirstChildElement();
  const tinyxml2::XMLElement* b = check.FirstChildElement()->FirstChildElement();
  for (; a || b; a = a->NextSiblingElement(), b = b->NextSiblingElement()) {
    if (!a || !b || std::strcmp(a->Name(), b->Name()) != 0) return false;
    std::string va, vb;
    if (Value(a, &va) != Value(b, &vb) || va != vb) return false;
  }
  *text = std::move(out);
  return true;
}

}  // namespace settings_xml
