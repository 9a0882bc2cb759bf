/*
 * Turns XML skins into trees of controls and keeps the process-wide tables that those trees draw
 * on. Startup fixes the resource and theme folders, the control factory, the global styles and the
 * language table, and everything later resolves against them. A skin path is made full, parsed (or
 * taken from the cache), reduced to its root control element, and built recursively: create a
 * control, apply its attributes, build its children, add them. Lengths read from a Window or Font
 * element are scaled as they are read, so the DPI setting must be in place before any skin or
 * global table is loaded.
 */
#include "platform/kit/ui/global.h"

#include <tinyxml2.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/window.h"
#include "sdk/base/base.h"

namespace ui {

// ---------------------------------------------------------------- SkinResources

void SkinResources::AddFont(const FontInfo& font, bool isDefault) {
  // An id that is already present is overwritten, so the last definition read wins. The same goes
  // for the default: a later font marked as default takes over from an earlier one.
  fonts_[font.id] = font;
  if (isDefault) default_font_ = font.id;
}

// The result points into the table itself, so it must not be kept across Clear.
const FontInfo* SkinResources::GetFont(const std::wstring& id) const {
  auto it = fonts_.find(id);
  return it == fonts_.end() ? nullptr : &it->second;
}

const FontInfo* SkinResources::GetDefaultFont() const {
  // The default is stored as an id, not a pointer, so redefining that font later also changes the
  // default.
  return default_font_.empty() ? nullptr : GetFont(default_font_);
}

// An unknown name and a colour defined with an empty value both come back as an empty string;
// callers cannot tell them apart.
std::wstring SkinResources::GetTextColor(const std::wstring& name) const {
  auto it = colors_.find(name);
  return it == colors_.end() ? std::wstring() : it->second;
}

// On a miss the output string is left as it was, so the caller must test the result before using
// it.
bool SkinResources::GetClass(const std::wstring& name, std::wstring* attributes) const {
  auto it = classes_.find(name);
  if (it == classes_.end()) return false;
  *attributes = it->second;
  return true;
}

// Goes beyond the font, colour and class tables: the final assignment also puts back the fields
// read from a Window element, such as title, sizes and caption.
void SkinResources::Clear() {
  fonts_.clear();
  default_font_.clear();
  colors_.clear();
  classes_.clear();
  *this = SkinResources();
}

// ---------------------------------------------------------------- MutiLanguage

MutiLanguage* MutiLanguage::GetInstance() {
  static MutiLanguage* instance = new MutiLanguage();  // lives as long as the process
  return instance;
}

namespace {
// Inner blanks stay. For "  a b " the first kept index is 2 and the last is 4, so three
// characters, "a b", are returned. Blank-only input gives an empty string.
std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return std::wstring();
  size_t e = s.find_last_not_of(L" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Each known pair is consumed whole, so an escaped backslash followed by n yields a backslash and
// the letter n, not a line break. An unknown escape or a lone backslash at the end is copied
// unchanged.
std::wstring Unescape(const std::wstring& s) {
  std::wstring out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == L'\\' && i + 1 < s.size()) {
      wchar_t n = s[i + 1];
      if (n == L'n') { out.push_back(L'\n'); ++i; continue; }
      if (n == L'r') { out.push_back(L'\r'); ++i; continue; }
      if (n == L't') { out.push_back(L'\t'); ++i; continue; }
      if (n == L'\\') { out.push_back(L'\\'); ++i; continue; }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string ToPath(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  return WideToUtf8(p);
}
}  // namespace

// Adds to the table without clearing it, so a repeated id takes the latest text. Returns false
// only when the file cannot be opened; malformed lines are skipped silently.
bool MutiLanguage::LoadStringTable(const std::wstring& path) {
  std::ifstream in(ToPath(path), std::ios::binary);
  if (!in) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] language table %s cannot be read", ToPath(path).c_str());
    return false;
  }
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark would otherwise become part of the first id, or hide the comment or
    // section sign that starts the line.
    if (first && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    // Trimming also drops the carriage return that getline leaves on files with CRLF line ends.
    std::wstring w = Trim(Utf8ToWide(line));
    if (w.empty() || w[0] == L';' || w[0] == L'#' || w[0] == L'[') continue;
    // Only the first equals sign splits the line, so a text may contain more of them: "a=b=c"
    // stores "b=c" under "a".
    size_t eq = w.find(L'=');
    if (eq == std::wstring::npos) continue;
    std::wstring id = Trim(w.substr(0, eq));
    if (id.empty()) continue;
    // Trimming comes before unescaping, so an escaped line break or tab at either end of a text
    // survives.
    table_[id] = Unescape(Trim(w.substr(eq + 1)));
  }
  return true;
}

// A missing id is not fatal: it is logged and the caller gets an empty text.
std::wstring MutiLanguage::GetStringViaID(const std::wstring& id) const {
  auto it = table_.find(id);
  if (it == table_.end()) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[kit] text id %s not in the language table", WideToUtf8(id).c_str());
    return std::wstring();
  }
  return it->second;
}

std::string MutiLanguage::GetStringViaID(const std::string& id) const {
  return WideToUtf8(GetStringViaID(Utf8ToWide(id)));
}

// ---------------------------------------------------------------- DpiManager

DpiManager* DpiManager::GetInstance() {
  static DpiManager* instance = new DpiManager();
  return instance;
}

// Rounds to the nearest integer, halves away from zero. Scaling 5 by 150/100 gives (750 + 50) /
// 100 = 8, and -5 gives -8. The work is done on absolute values because integer division truncates
// towards zero. The product is formed in 64 bits so that it cannot overflow; a zero denominator
// yields -1.
int DpiManager::MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  long long product = static_cast<long long>(number) * numerator;
  long long half = std::llabs(static_cast<long long>(denominator)) / 2;
  bool negative = (product < 0) != (denominator < 0);
  long long q = (std::llabs(product) + half) / std::llabs(static_cast<long long>(denominator));
  return static_cast<int>(negative ? -q : q);
}

// Changes the argument in place as well as returning it, so calling it twice on one value scales
// it twice. At a scale of 125, 7 becomes (875 + 50) / 100 = 9.
int DpiManager::ScaleInt(int& value) const {
  value = MulDiv(value, GetScale(), 100);
  return value;
}

void DpiManager::ScaleRect(UiRect& rect) const {
  ScaleInt(rect.left);
  ScaleInt(rect.top);
  ScaleInt(rect.right);
  ScaleInt(rect.bottom);
}

// ---------------------------------------------------------------- GlobalManager

namespace {
struct KitState {
  bool started = false;
  std::wstring root;   // ends in "/"
  std::wstring theme;  // root + theme, ends in "/"
  CreateControlCallback factory;
  SkinResources global;
  std::map<std::wstring, std::shared_ptr<tinyxml2::XMLDocument>> cache;
};

KitState& State() {
  static KitState* state = new KitState();  // immortal: windows may outlive main's locals
  return *state;
}

// An empty path stays empty; adding a slash to it would turn it into the file system's root.
std::wstring WithSlash(std::wstring p) {
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  if (!p.empty() && p.back() != L'/') p.push_back(L'/');
  return p;
}

std::shared_ptr<tinyxml2::XMLDocument> LoadDocument(const std::wstring& fullPath) {
  auto doc = std::make_shared<tinyxml2::XMLDocument>();
  if (doc->LoadFile(ToPath(fullPath).c_str()) != tinyxml2::XML_SUCCESS) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] skin %s cannot be read: %s", ToPath(fullPath).c_str(),
                   doc->ErrorStr());
    return nullptr;
  }
  return doc;
}

// The key is the full path as spelled, so two spellings of one file are parsed twice. Failures are
// not stored and are tried again on the next call. A stored document hides later edits of the file
// until Startup or Shutdown empties the cache.
std::shared_ptr<tinyxml2::XMLDocument> LoadCached(const std::wstring& fullPath) {
  auto& cache = State().cache;
  auto it = cache.find(fullPath);
  if (it != cache.end()) return it->second;
  auto doc = LoadDocument(fullPath);
  if (doc) cache[fullPath] = doc;
  return doc;
}

// An absent attribute reads the same as an empty one.
std::wstring Attr(tinyxml2::XMLElement* e, const char* name) {
  const char* v = e->Attribute(name);
  return v ? Utf8ToWide(v) : std::wstring();
}

// Reads Font, TextColor and Class elements below an element.
void ReadResources(tinyxml2::XMLElement* parent, SkinResources* res) {
  // Looks at direct children only and ignores tags it does not know, so it can run over a Window
  // element that also holds the root control.
  for (auto* e = parent->FirstChildElement(); e; e = e->NextSiblingElement()) {
    std::string tag = e->Name();
    if (tag == "Font") {
      FontInfo f;
      f.id = Attr(e, "id");
      f.name = Attr(e, "name");
      // The stored size is already scaled; a change of DPI does not reach fonts that were read
      // before it.
      f.size = DpiManager::GetInstance()->GetScaledInt(ParseInt(Attr(e, "size"), 12));
      f.bold = ParseBool(Attr(e, "bold"));
      f.italic = ParseBool(Attr(e, "italic"));
      f.underline = ParseBool(Attr(e, "underline"));
      if (!f.id.empty()) res->AddFont(f, ParseBool(Attr(e, "default")));
    } else if (tag == "TextColor") {
      res->AddTextColor(Attr(e, "name"), Attr(e, "value"));
    } else if (tag == "Class") {
      res->AddClass(Attr(e, "name"), Attr(e, "value"));
    }
  }
}

// Image counts as a resource although ReadResources takes nothing from it; without it here, the
// builder would try to create a control of that name.
bool IsResourceElement(const char* name) {
  std::string tag = name;
  return tag == "Font" || tag == "TextColor" || tag == "Class" || tag == "Image";
}

// The root control element of a skin document (below Window or the top one).
tinyxml2::XMLElement* RootControlElement(tinyxml2::XMLDocument* doc, SkinResources* res) {
  // A top element other than Window is itself the root control. With a null res a Window element
  // is only stepped through: its attributes, fonts, colours and classes are not read.
  tinyxml2::XMLElement* top = doc->RootElement();
  if (!top) return nullptr;
  if (std::string(top->Name()) != "Window") return top;
  if (res) {
    // Must happen before the tree is built, because the class attributes of the controls are
    // looked up in these tables.
    ReadResources(top, res);
    DpiManager* dpi = DpiManager::GetInstance();
    UiSize size;
    UiRect rect;
    res->has_window_element = true;
    res->title = Attr(top, "text");
    // Each of these fields is assigned only when its attribute parses, so otherwise it keeps the
    // value it had.
    if (ParseSize(Attr(top, "size"), &size)) {
      dpi->ScaleSize(size);
      res->size = size;
    }
    if (ParseSize(Attr(top, "mininfo"), &size)) {
      dpi->ScaleSize(size);
      res->min_info = size;
    }
    if (ParseSize(Attr(top, "maxinfo"), &size)) {
      dpi->ScaleSize(size);
      res->max_info = size;
    }
    if (ParseRect(Attr(top, "shadowcorner"), &rect)) {
      dpi->ScaleRect(rect);
      res->shadow_corner = rect;
    }
    if (ParseRect(Attr(top, "caption"), &rect)) {
      dpi->ScaleRect(rect);
      res->caption = rect;
    }
  }
  // The first child that is not a resource is the root; further ones are ignored. With children
  // Font, VBox, HBox the VBox is returned and the HBox is never built.
  for (auto* e = top->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (!IsResourceElement(e->Name())) return e;
  }
  return nullptr;
}
}  // namespace

// May be called again: the cached documents and global styles of the earlier start are dropped
// first. Only a missing resource folder makes it fail, and by then the new paths and factory are
// already stored.
bool GlobalManager::Startup(const std::wstring& resourcePath, const CreateControlCallback& callback, bool adaptDpi,
                            const std::wstring& theme, const std::wstring& language) {
  KitState& s = State();
  s.root = WithSlash(resourcePath);
  s.theme = WithSlash(s.root + theme);
  s.factory = callback;
  s.cache.clear();
  s.global.Clear();
  // Has to precede the reading of global.xml, whose font sizes are scaled while they are read.
  DpiManager::GetInstance()->SetAdaptDPI(adaptDpi);
  std::error_code ec;
  if (!std::filesystem::is_directory(ToPath(s.root), ec)) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] resource folder %s missing", ToPath(s.root).c_str());
    s.started = false;
    return false;
  }
  std::wstring global_xml = s.theme + L"global.xml";
  // A theme without global.xml is accepted and simply leaves the global tables empty.
  if (std::filesystem::exists(ToPath(global_xml), ec)) {
    auto doc = LoadDocument(global_xml);
    if (doc && doc->RootElement()) ReadResources(doc->RootElement(), &s.global);
  }
  // Loading merges into the table, so texts of a former language would remain without this. An
  // unreadable strings.ini is logged but does not fail the start.
  MutiLanguage::GetInstance()->Clear();
  std::wstring lang_file = WithSlash(s.root + language) + L"strings.ini";
  MutiLanguage::GetInstance()->LoadStringTable(lang_file);
  s.started = true;
  return true;
}

// The folder paths and the DPI setting are kept. Pointers to global fonts obtained earlier become
// invalid here.
void GlobalManager::Shutdown() {
  KitState& s = State();
  s.cache.clear();
  s.global.Clear();
  s.factory = nullptr;
  s.started = false;
  MutiLanguage::GetInstance()->Clear();
}

bool GlobalManager::IsStarted() { return State().started; }
std::wstring GlobalManager::GetResourcePath() { return State().root; }
std::wstring GlobalManager::GetThemePath() { return State().theme; }

// A path that starts with a slash of either kind is taken as absolute; anything else is placed
// below the theme folder.
std::wstring GlobalManager::GetResFullPath(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  if (!p.empty() && p[0] == L'/') return p;
  return State().theme + p;
}

SkinResources* GlobalManager::GetGlobalResources() { return &State().global; }

Control* GlobalManager::CreateCustomControl(const std::wstring& className) {
  auto& f = State().factory;
  return f ? f(className) : nullptr;
}

namespace {
// The caller owns the returned box. The document is held by value so that it stays alive through
// the build even if a callback leads to the cache being emptied.
Box* CreateBoxFrom(std::shared_ptr<tinyxml2::XMLDocument> doc, const std::wstring& path,
                   const CreateControlCallback& callback) {
  if (!doc) return nullptr;
  tinyxml2::XMLElement* top = RootControlElement(doc.get(), nullptr);
  if (!top) return nullptr;
  // There is no window yet, so classes are resolved from the global tables alone; styles in the
  // skin's own Window element do not apply.
  Control* c = WindowBuilder::BuildElement(top, callback, nullptr, nullptr);
  Box* box = dynamic_cast<Box*>(c);
  if (!box) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] skin %s: top element is not a box", ToPath(path).c_str());
    delete c;
  }
  return box;
}

// The box takes the place of the skin's root element: it receives that element's attributes and
// children, whatever the element's type is. Existing children are not removed here. Classes come
// from the window's tables if the box is already attached to one.
bool FillBoxFrom(Box* box, std::shared_ptr<tinyxml2::XMLDocument> doc, const CreateControlCallback& callback) {
  if (!box || !doc) return false;
  tinyxml2::XMLElement* top = RootControlElement(doc.get(), nullptr);
  if (!top) return false;
  SkinResources* res = box->GetWindow() ? box->GetWindow()->GetResources() : nullptr;
  WindowBuilder::ApplyAttributes(box, top, res);
  WindowBuilder::BuildChildren(box, top, callback, res, box->GetWindow());
  return true;
}
}  // namespace

Box* GlobalManager::CreateBox(const std::wstring& xmlPath, CreateControlCallback callback) {
  std::wstring full = GetResFullPath(xmlPath);
  return CreateBoxFrom(LoadDocument(full), full, callback);
}

// Suits skins that are instantiated many times, such as list rows: the XML is parsed once, while
// each call still builds new controls.
Box* GlobalManager::CreateBoxWithCache(const std::wstring& xmlPath, CreateControlCallback callback) {
  std::wstring full = GetResFullPath(xmlPath);
  return CreateBoxFrom(LoadCached(full), full, callback);
}

bool GlobalManager::FillBox(Box* box, const std::wstring& xmlPath, CreateControlCallback callback) {
  return FillBoxFrom(box, LoadDocument(GetResFullPath(xmlPath)), callback);
}

bool GlobalManager::FillBoxWithCache(Box* box, const std::wstring& xmlPath, CreateControlCallback callback) {
  return FillBoxFrom(box, LoadCached(GetResFullPath(xmlPath)), callback);
}

// ---------------------------------------------------------------- WindowBuilder

Control* WindowBuilder::CreateKnownControl(const std::wstring& type) {
  // Matching is exact and case-sensitive. These names are tried before any factory, so a callback
  // cannot replace a built-in type.
  if (type == L"Control") return new Control();
  if (type == L"Box") return new Box();
  if (type == L"HBox") return new HBox();
  if (type == L"VBox") return new VBox();
  if (type == L"TabBox") return new TabBox();
  if (type == L"ScrollableBox" || type == L"VScrollableBox") return new ScrollableBox();
  if (type == L"TileBox" || type == L"VTileBox") return new TileBox();
  if (type == L"ListBox" || type == L"VListBox") return new ListBox();
  if (type == L"ListContainerElement") return new ListContainerElement();
  if (type == L"TreeView") return new TreeView();
  if (type == L"TreeNode") return new TreeNode();
  if (type == L"Label") return new Label();
  if (type == L"LabelBox") return new LabelBox();
  if (type == L"Button") return new Button();
  if (type == L"ButtonBox") return new ButtonBox();
  if (type == L"Option") return new Option();
  if (type == L"OptionBox") return new OptionBox();
  if (type == L"CheckBox") return new CheckBox();
  if (type == L"CheckBoxBox") return new CheckBoxBox();
  if (type == L"RichEdit") return new RichEdit();
  if (type == L"Combo") return new Combo();
  if (type == L"Progress") return new Progress();
  if (type == L"Slider") return new Slider();
  if (type == L"ScrollBar") return new ScrollBar();
  return nullptr;
}

void WindowBuilder::ApplyAttributes(Control* control, tinyxml2::XMLElement* element, SkinResources* resources) {
  // The control is not bound to its window yet: its classes are looked up in
  // the tables the builder was given.
  if (const char* cls = element->Attribute("class")) control->SetClass(Utf8ToWide(cls), resources);
  // Runs after the class has been applied, so an attribute on the element overrides the same one
  // from its class, wherever class stands in the element. The rest are applied in document order.
  for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    if (std::string(a->Name()) == "class") continue;
    control->SetAttribute(Utf8ToWide(a->Name()), Utf8ToWide(a->Value()));
  }
}

void WindowBuilder::BuildChildren(Box* box, tinyxml2::XMLElement* element, const CreateControlCallback& callback,
                                  SkinResources* resources, Window* window) {
  for (auto* e = element->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (IsResourceElement(e->Name())) continue;
    // An element that cannot be created gives null and is left out, while its siblings are still
    // built.
    Control* child = BuildElement(e, callback, resources, window);
    if (child) box->Add(child);
  }
}

// Creators are asked from the most specific to the most general: built-in types, the window, the
// caller's callback, then the factory given to Startup. The first control returned is used, and
// the caller owns it until it is added to a parent.
Control* WindowBuilder::BuildElement(tinyxml2::XMLElement* element, const CreateControlCallback& callback,
                                     SkinResources* resources, Window* window) {
  std::wstring type = Utf8ToWide(element->Name());
  Control* control = CreateKnownControl(type);
  if (!control && window) {
    if (auto* impl = dynamic_cast<WindowImplBase*>(window)) control = impl->CreateControl(type);
  }
  if (!control && callback) control = callback(type);
  if (!control) control = GlobalManager::CreateCustomControl(type);
  if (!control) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] unknown skin element %s skipped with its children",
                   WideToUtf8(type).c_str());
    return nullptr;
  }
  // Attributes that look things up in the window (classes, colours) see its
  // resources through the builder, so the control is bound to the window's
  // tables only when it is added.
  ApplyAttributes(control, element, resources);
  // Children are built and added before this control is handed to its own parent, so a subtree is
  // complete when it joins the tree.
  if (auto* box = dynamic_cast<Box*>(control)) {
    BuildChildren(box, element, callback, resources, window);
  } else if (auto* combo = dynamic_cast<Combo*>(control)) {
    // A combo takes its nested elements through its own Add; unlike in BuildChildren, resource
    // elements are not filtered out here.
    for (auto* e = element->FirstChildElement(); e; e = e->NextSiblingElement()) {
      Control* item = BuildElement(e, callback, resources, window);
      if (item) combo->Add(item);
    }
  }
  return control;
}

Box* WindowBuilder::Create(const std::wstring& xmlPath, CreateControlCallback callback, SkinResources* resources,
                           Window* window) {
  std::wstring full = GlobalManager::GetResFullPath(xmlPath);
  auto doc = LoadDocument(full);
  if (!doc) return nullptr;
  // Fills the caller's resources from the Window element as a side effect, ahead of the build that
  // uses them.
  tinyxml2::XMLElement* top = RootControlElement(doc.get(), resources);
  if (!top) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] skin %s has no root control", ToPath(full).c_str());
    return nullptr;
  }
  Control* c = BuildElement(top, callback, resources, window);
  Box* box = dynamic_cast<Box*>(c);
  if (!box) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] skin %s: root is not a box", ToPath(full).c_str());
    delete c;
  }
  return box;
}

// ---------------------------------------------------------------- DumpTree

namespace {
void DumpOne(Control* c, int depth, std::ostringstream& out) {
  UiRect r = c->GetPos();
  // Writes one line per control, indented two blanks per level, such as "  Button 'ok' 10,20,90,50
  // disabled" at depth 1. The rectangle is the layout position, not moved by the scrolling of
  // ancestors.
  out << std::string(static_cast<size_t>(depth) * 2, ' ') << WideToUtf8(c->GetType()) << " '" << c->GetUTF8Name()
      << "' " << r.left << ',' << r.top << ',' << r.right << ',' << r.bottom;
  if (!c->IsVisible()) out << " hidden";
  if (!c->IsEnabled()) out << " disabled";
  bool selected = false;
  // The selectable controls come from one template over two bases with no common selectable type,
  // so both instances have to be tried.
  if (auto* o = dynamic_cast<CheckBoxTemplate<Label>*>(c)) selected = o->IsSelected();
  if (auto* o = dynamic_cast<CheckBoxTemplate<Box>*>(c)) selected = o->IsSelected();
  if (selected) out << " selected";
  if (c->IsFocused()) out << " focused";
  if (c->IsFloat()) out << " float";
  if (auto* s = dynamic_cast<ScrollableBox*>(c)) {
    // Printed only when there is something to scroll vertically.
    if (s->GetScrollRange().cy > 0) out << " scroll=" << s->GetScrollPos().cy << '/' << s->GetScrollRange().cy;
  }
  out << '\n';
  if (auto* box = dynamic_cast<Box*>(c)) {
    for (Control* child : box->GetItems()) DumpOne(child, depth + 1, out);
  }
}
}  // namespace

// A null root gives an empty string.
std::string DumpTree(Control* root) {
  std::ostringstream out;
  if (root) DumpOne(root, 0, out);
  return out.str();
}

}  // namespace ui
