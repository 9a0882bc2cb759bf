// Kit start-up, global resources, the language table, DPI scaling and the
// skin builder. Everything here is used on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/kit/ui/base_types.h"

namespace tinyxml2 {
class XMLElement;
}

namespace ui {

class Box;
class Control;
class Window;

// Makes a control for a skin element name the kit does not know, or null.
using CreateControlCallback = std::function<Control*(const std::wstring&)>;

struct FontInfo {
  std::wstring id;
  std::wstring name;
  int size = 12;  // scaled pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// Named fonts, colours and style classes: the global table and, per window,
// the definitions in its skin (which hide global ones of the same name).
class SkinResources {
 public:
  void AddFont(const FontInfo& font, bool isDefault);
  const FontInfo* GetFont(const std::wstring& id) const;
  const FontInfo* GetDefaultFont() const;
  void AddTextColor(const std::wstring& name, const std::wstring& value) { colors_[name] = value; }
  // The colour value ("#AARRGGBB") of a name, or empty.
  std::wstring GetTextColor(const std::wstring& name) const;
  void AddClass(const std::wstring& name, const std::wstring& attributes) { classes_[name] = attributes; }
  // The attribute list of a class; false when unknown.
  bool GetClass(const std::wstring& name, std::wstring* attributes) const;
  void Clear();

  // What the skin's Window element said (scaled).
  UiSize size;
  UiSize min_info;
  UiSize max_info;
  UiRect shadow_corner;
  UiRect caption;
  std::wstring title;  // the "text" attribute; empty when not given
  bool has_window_element = false;

 private:
  std::map<std::wstring, FontInfo> fonts_;
  std::wstring default_font_;
  std::map<std::wstring, std::wstring> colors_;
  std::map<std::wstring, std::wstring> classes_;
};

// The language table: text ids to texts.
class MutiLanguage {
 public:
  static MutiLanguage* GetInstance();
  // Reads "ID=text" lines (README, "Language table"); false when the file
  // cannot be read. Earlier entries stay.
  bool LoadStringTable(const std::wstring& path);
  // The text of an id, or an empty text for an unknown id.
  std::wstring GetStringViaID(const std::wstring& id) const;
  std::string GetStringViaID(const std::string& id) const;
  void AddOrModifyString(const std::wstring& id, const std::wstring& text) { table_[id] = text; }
  void Clear() { table_.clear(); }

 private:
  std::map<std::wstring, std::wstring> table_;
};

// The scale of the kit's lengths, in percent.
class DpiManager {
 public:
  static DpiManager* GetInstance();
  bool IsAdaptDPI() const { return adapt_; }
  void SetAdaptDPI(bool adapt) { adapt_ = adapt; }
  int GetScale() const { return adapt_ ? scale_ : 100; }
  // Sets the scale in percent (values below 100 count as 100).
  void SetScale(int percent) { scale_ = percent < 100 ? 100 : percent; }
  // value * scale / 100, rounded half away from zero; also stored in value.
  int ScaleInt(int& value) const;
  int GetScaledInt(int value) const { return ScaleInt(value); }
  void ScaleSize(UiSize& size) const { ScaleInt(size.cx); ScaleInt(size.cy); }
  void ScaleRect(UiRect& rect) const;
  static int MulDiv(int number, int numerator, int denominator);

 private:
  bool adapt_ = true;
  int scale_ = 100;
};

class GlobalManager {
 public:
  // Starts the kit: resource root, control factory, DPI adaptation, theme
  // folder and language folder (below the root). Reads the global resources
  // and the language table. False when the root does not exist.
  static bool Startup(const std::wstring& resourcePath, const CreateControlCallback& callback, bool adaptDpi,
                      const std::wstring& theme = L"themes\\default", const std::wstring& language = L"lang\\zh_CN");
  // Forgets the cached skins, the global resources, the language table and
  // the factory.
  static void Shutdown();
  static bool IsStarted();

  // The resource root and the theme folder, with "/" separators and a
  // trailing "/".
  static std::wstring GetResourcePath();
  static std::wstring GetThemePath();
  // A skin path below the theme folder (or an absolute path) as a full path.
  static std::wstring GetResFullPath(const std::wstring& path);

  static SkinResources* GetGlobalResources();
  static Control* CreateCustomControl(const std::wstring& className);

  // Builds a new box from a row skin (its top element); null when the file
  // cannot be read or its top element is not a box.
  static Box* CreateBox(const std::wstring& xmlPath, CreateControlCallback callback = nullptr);
  static Box* CreateBoxWithCache(const std::wstring& xmlPath, CreateControlCallback callback = nullptr);
  // Fills an existing box: the skin's top element's attributes apply to the
  // box and its children are added to it. The cached form reads and parses
  // each file once.
  static bool FillBox(Box* box, const std::wstring& xmlPath, CreateControlCallback callback = nullptr);
  static bool FillBoxWithCache(Box* box, const std::wstring& xmlPath, CreateControlCallback callback = nullptr);
};

// Builds control trees from skin XML. A window's skin also fills the
// window's resources; rows and menus use the global ones.
class WindowBuilder {
 public:
  // Builds the root container of a window skin (full path or skin path).
  // resources receives the skin's own fonts, colours, classes and Window
  // attributes (may be null). Null when the file cannot be read or has no
  // root control.
  static Box* Create(const std::wstring& xmlPath, CreateControlCallback callback = nullptr,
                     SkinResources* resources = nullptr, Window* window = nullptr);
  // Builds one element (and its children).
  static Control* BuildElement(tinyxml2::XMLElement* element, const CreateControlCallback& callback,
                               SkinResources* resources, Window* window);
  // Creates a control of a kit element name, or null.
  static Control* CreateKnownControl(const std::wstring& type);
  // Applies an element's class and attributes to a control.
  static void ApplyAttributes(Control* control, tinyxml2::XMLElement* element, SkinResources* resources);
  // Adds the child elements of element to box.
  static void BuildChildren(Box* box, tinyxml2::XMLElement* element, const CreateControlCallback& callback,
                            SkinResources* resources, Window* window);
};

// One line a control, depth first (README, "Layout dump").
std::string DumpTree(Control* root);

}  // namespace ui
