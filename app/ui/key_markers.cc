#include "app/ui/key_markers.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>

#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/utils.h"

namespace ui {

namespace {

constexpr int kTopBand = 40;
constexpr char kKeyConfig[] = "key_config";
constexpr char kDefaultJoystick[] = "W|S|A|D";

int scaled(int value) { return DpiManager::GetInstance()->GetScaledInt(value); }

// Where a marker may lie: its overlay's key area (a parent of another kind:
// all of that parent; the marker itself when it has none).
UiRect markerBounds(const Control* marker) {
  if (const auto* overlay = dynamic_cast<const MyBox*>(marker->GetParent())) return overlay->keyArea();
  const Control* area = marker->GetParent() ? static_cast<const Control*>(marker->GetParent()) : marker;
  return area->GetPos(true);
}

// Moves a rectangle by whole pixels into bounds: left and top first, so a
// rectangle larger than the bounds ends with its right or bottom edge on
// the limit.
UiPoint shiftInto(const UiRect& rc, const UiRect& bounds) {
  int dx = 0, dy = 0;
  if (rc.left < bounds.left) dx = bounds.left - rc.left;
  if (rc.top < bounds.top) dy = bounds.top - rc.top;
  if (rc.right + dx > bounds.right) dx = bounds.right - rc.right;
  if (rc.bottom + dy > bounds.bottom) dy = bounds.bottom - rc.bottom;
  return UiPoint{dx, dy};
}

// The bounds of a marker with the client area's top band kept free.
UiRect withBand(UiRect bounds, bool topBand) {
  bounds.top = std::max(bounds.top, topBand ? scaled(kTopBand) : scaled(0));
  return bounds;
}

RichEdit* findEdit(Box* box, const char* name) { return dynamic_cast<RichEdit*>(box->FindSubControl(std::string(name))); }

}  // namespace

// ------------------------------------------------------------------ KeyBase

KeyBase::KeyBase() : Box(new Layout()) {
  AttachButtonDown([this](EventArgs* args) { return onButtonDown(args); });
  AttachMouseMove([this](EventArgs* args) { return onMouseMove(args); });
  AttachButtonUp([this](EventArgs* args) { return onButtonUp(args); });
  // The letter fills most of a key: a press on a marker's edit drags the
  // marker as a press on its frame does (the edit still takes the focus,
  // so a click without a move lets the user type another key).
  auto fromEdit = [this](EventArgs* args) {
    return args && args->pSender && args->pSender != this && dynamic_cast<RichEdit*>(args->pSender);
  };
  AttachBubbledEvent(kEventMouseButtonDown, [this, fromEdit](EventArgs* args) {
    if (!fromEdit(args)) return true;
    // A click on a letter picks it whole, even in an edit that already
    // had the keyboard: the next letter typed replaces it (an edit holds
    // one character, so typing behind it would be refused).
    static_cast<RichEdit*>(args->pSender)->SetSelAll();
    return onButtonDown(args);
  });
  // A letter that gets the keyboard (a click, Tab, a new key) is picked
  // whole for the same reason.
  AttachBubbledEvent(kEventSetFocus, [fromEdit](EventArgs* args) {
    if (fromEdit(args)) static_cast<RichEdit*>(args->pSender)->SetSelAll();
    return true;
  });
  AttachBubbledEvent(kEventMouseMove, [this, fromEdit](EventArgs* args) {
    return fromEdit(args) ? onMouseMove(args) : true;
  });
  AttachBubbledEvent(kEventMouseButtonUp, [this, fromEdit](EventArgs* args) {
    if (!fromEdit(args) || !m_dragging) return true;
    return onButtonUp(args);
  });
}

KeyMapEntry KeyBase::toEntry() {
  KeyMapEntry entry;
  entry.type = getKeyType();
  entry.key = getKey();
  UiRect rc = GetPos(false);
  entry.left = rc.left;
  entry.top = rc.top;
  UiRect full = GetPos(true);
  entry.cx = full.GetWidth();
  entry.cy = full.GetHeight();
  return entry;
}

bool KeyBase::onButtonDown(EventArgs* args) {
  m_dragging = true;
  m_dragStart = args->ptMouse;
  return true;
}

bool KeyBase::onMouseMove(EventArgs* args) {
  if (!m_dragging) return true;
  moveBy(args->ptMouse, true);
  return true;
}

bool KeyBase::onButtonUp(EventArgs* args) {
  m_dragging = false;
  moveBy(args->ptMouse, false);
  m_placed = 1;
  return true;
}

void KeyBase::moveBy(UiPoint mouse, bool log) {
  const int dx = mouse.x - m_dragStart.x;
  const int dy = mouse.y - m_dragStart.y;
  // Once moved it keeps the place it is given: a layout pass during the
  // drag (an edit that takes the focus lays the window out again) would
  // otherwise put a new marker back in the corner under the mouse.
  if (dx != 0 || dy != 0) m_placed = 1;
  UiRect rc = GetPos(true);
  if (log) LogDebug("x {} y {}", rc.left, rc.top);
  rc.Offset(dx, dy);
  // Inside the overlay, that is on the picture, below the top band.
  const UiPoint shift = shiftInto(rc, withBand(markerBounds(this), m_topBand));
  rc.Offset(shift.x, shift.y);
  mouse.x += shift.x;
  mouse.y += shift.y;
  // The place it leaves is painted again too (the overlay, which lies
  // under every marker).
  if (Box* overlay = GetParent()) overlay->Invalidate();
  SetPos(rc);
  m_dragStart = mouse;
}

bool KeyBase::normalizeKeyText(EventArgs* args) {
  Control* edit = args ? args->pSender : nullptr;
  if (!edit) return true;
  std::wstring text = edit->GetText();
  auto trimmed = [](wchar_t c) { return c == L' ' || c < 30; };
  size_t begin = 0, end = text.size();
  while (begin < end && trimmed(text[begin])) ++begin;
  while (end > begin && trimmed(text[end - 1])) --end;
  std::wstring out = text.substr(begin, end - begin);
  for (wchar_t& c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  // Setting the text raises this event again; only a change is set.
  if (out != text) edit->SetText(out);
  return true;
}

bool KeyBase::removeMarker(EventArgs*) {
  if (Box* parent = GetParent()) {
    parent->Invalidate();
    parent->Remove(this);
  }
  return true;
}

// ------------------------------------------------------------------ KeyButton

KeyButton::KeyButton() {
  SetFixedWidth(42);
  SetFixedHeight(42);
  SetAttribute(std::wstring(L"bordersize"), std::wstring(L"1"));
  SetAttribute(std::wstring(L"bordercolor"), std::wstring(L"#FFFFFFFF"));  // white

  auto* face = new Box(new Layout());
  face->SetBkImage(L"pad2/bk_key_button.png");
  face->SetFixedWidth(32);
  face->SetFixedHeight(32);
  face->SetHorAlignType(kHorAlignCenter);
  face->SetVerAlignType(kVerAlignCenter);
  face->SetMouseEnabled(false);
  Add(face);

  m_edit = new RichEdit();
  m_edit->SetLimitText(1);
  m_edit->SetFixedWidth(12);
  m_edit->SetFixedHeight(16);
  m_edit->SetTextColor(L"#FFFFFFFF");  // white
  m_edit->SetAttribute(std::wstring(L"align"), std::wstring(L"hcenter vcenter"));
  m_edit->SetHorAlignType(kHorAlignCenter);
  m_edit->SetVerAlignType(kVerAlignCenter);
  m_edit->SetText(L"J");
  m_edit->SetMouseEnabled(true);
  m_edit->AttachTextChange([this](EventArgs* args) { return normalizeKeyText(args); });
  face->Add(m_edit);

  auto* close = new Button();
  close->SetName(L"btn_close");
  close->SetStateImage(kControlStateNormal, L"pad2/key_close.png");
  close->SetFixedWidth(14);
  close->SetFixedHeight(14);
  close->SetFloat(true);
  close->SetMargin(UiRect(0, 0, 0, 0));
  close->SetHorAlignType(kHorAlignRight);
  close->SetVerAlignType(kVerAlignTop);
  close->AttachClick([this](EventArgs* args) { return removeMarker(args); });
  Add(close);
}

void KeyButton::SetWindow(Window* window, Box* parent, bool init) {
  KeyBase::SetWindow(window, parent, init);  // the edit belongs to the window from here on
  // A key the user just added takes the keyboard so its key can be typed at
  // once; keys rebuilt from the saved map (placed before they are added)
  // leave the focus where it is.
  if (window && !m_focusOffered) {
    m_focusOffered = true;
    if (!getPlaced()) m_edit->SetFocus();
  }
}

std::string KeyButton::getKey() { return m_edit->GetUTF8Text(); }

void KeyButton::setKey(const std::string& key) { m_edit->SetUTF8Text(key); }

// ------------------------------------------------------------------ KeyJoystic

KeyJoystic::KeyJoystic() {
  GlobalManager::FillBoxWithCache(this, L"vexa/joystic_box.xml");
  SetMouseEnabled(true);
  m_editTop = findEdit(this, "rich_top");
  m_editLeft = findEdit(this, "rich_left");
  m_editRight = findEdit(this, "rich_right");
  m_editBottom = findEdit(this, "rich_bottom");
  for (RichEdit* edit : {m_editTop, m_editLeft, m_editRight, m_editBottom}) {
    if (!edit) continue;
    edit->SetLimitText(1);
    edit->AttachTextChange([this](EventArgs* args) { return normalizeKeyText(args); });
  }
  if (Control* close = FindSubControl(std::string("btn_close")))
    close->AttachClick([this](EventArgs* args) { return removeMarker(args); });
}

std::string KeyJoystic::getKey() {
  auto text = [](RichEdit* edit) { return edit ? edit->GetUTF8Text() : std::string(); };
  return text(m_editTop) + "|" + text(m_editBottom) + "|" + text(m_editLeft) + "|" + text(m_editRight);
}

void KeyJoystic::setKey(const std::string& key) {
  std::vector<std::string> pieces;
  splitText(key.empty() ? std::string(kDefaultJoystick) : key, "|", pieces);
  RichEdit* edits[] = {m_editTop, m_editBottom, m_editLeft, m_editRight};
  for (size_t i = 0; i < 4; ++i)
    if (edits[i]) edits[i]->SetUTF8Text(i < pieces.size() ? pieces[i] : std::string());
}

// ------------------------------------------------------------------ MyLayout

MyLayout::~MyLayout() = default;

UiSize MyLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  UiSize size;
  for (Control* c : items) {
    if (!c->IsVisible()) continue;
    UiSize placed = SetFloatPos(c, rc);
    size.cx = std::max(size.cx, placed.cx);
    size.cy = std::max(size.cy, placed.cy);
  }
  return size;
}

UiSize MyLayout::SetFloatPos(Control* control, UiRect rc) {
  if (!control->IsVisible()) return UiSize();
  auto* marker = dynamic_cast<KeyBase*>(control);
  if (marker && marker->getPlaced()) {
    UiRect pos = marker->GetPos(true);
    marker->SetPos(pos);
    return UiSize{pos.GetWidth(), pos.GetHeight()};
  }
  return Layout::SetFloatPos(control, rc);
}

// ------------------------------------------------------------------ MyBox

UiRect MyBox::areaFromParent() const {
  const Box* parent = GetParent();
  if (!parent) return GetPos(true);
  UiRect given = parent->GetPos(true);
  if (const Layout* layout = parent->GetLayout()) given.Deflate(layout->GetPadding());
  return m_pictureArea ? m_pictureArea(given) : given;
}

UiRect MyBox::keyArea() const {
  if (!m_keyArea.IsRectEmpty()) return m_keyArea;
  const UiRect own = GetPos(true);
  return own.IsRectEmpty() ? areaFromParent() : own;
}

void MyBox::SetPos(UiRect rc) {
  // The overlay's own rectangle again is the kit laying it out where it is
  // (the picture already); any other is its parent's, holding the picture.
  Box::SetPos(m_pictureArea && rc != GetPos(true) ? m_pictureArea(rc) : rc);
  const UiRect now = GetPos(true);
  if (now.IsRectEmpty()) return;
  const UiRect before = m_keyArea;
  m_keyArea = now;
  if (before.IsRectEmpty() || before == now) return;
  // The picture moved or changed its size: each placed marker keeps its
  // centre's fractions of it.
  const UiRect bounds = withBand(now, m_topBand);
  for (Control* c : GetItems()) {
    auto* marker = dynamic_cast<KeyBase*>(c);
    if (!marker || !marker->getPlaced()) continue;
    const UiRect old = marker->GetPos(true);
    const float fx = (static_cast<float>(old.left - before.left) + static_cast<float>(old.GetWidth()) / 2.0f) /
                     static_cast<float>(before.GetWidth());
    const float fy = (static_cast<float>(old.top - before.top) + static_cast<float>(old.GetHeight()) / 2.0f) /
                     static_cast<float>(before.GetHeight());
    const int left = static_cast<int>(std::lround(static_cast<float>(now.left) + fx * static_cast<float>(now.GetWidth()) -
                                                  static_cast<float>(old.GetWidth()) / 2.0f));
    const int top = static_cast<int>(std::lround(static_cast<float>(now.top) + fy * static_cast<float>(now.GetHeight()) -
                                                 static_cast<float>(old.GetHeight()) / 2.0f));
    UiRect moved(left, top, left + old.GetWidth(), top + old.GetHeight());
    const UiPoint shift = shiftInto(moved, bounds);
    moved.Offset(shift.x, shift.y);
    marker->SetPos(moved);
  }
  Invalidate();
}

void MyBox::buildKeys() {
  RemoveAll();
  Invalidate();
  // The picture as the parent shows it now; should the layout then give
  // the overlay another place, SetPos moves the markers along.
  const UiRect area = areaFromParent();
  m_keyArea = area;
  std::vector<KeyMapEntry> entries;
  {
    auto lock = UserManager::getInstance().lock();
    entries = UserManager::getInstance().getPadWindowList();
  }
  for (const KeyMapEntry& entry : entries) {
    const int cx = scaled(entry.cx);
    const int cy = scaled(entry.cy);
    const int left = static_cast<int>(static_cast<float>(area.left) + entry.px * static_cast<float>(area.GetWidth()) -
                                      static_cast<float>(cx) / 2.0f);
    const int top = static_cast<int>(static_cast<float>(area.top) + entry.py * static_cast<float>(area.GetHeight()) -
                                     static_cast<float>(cy) / 2.0f);
    KeyBase* marker = entry.type == 1 ? static_cast<KeyBase*>(new KeyJoystic()) : new KeyButton();
    marker->setTopBand(m_topBand);
    marker->SetFloat(true);
    marker->setPlaced(1);
    marker->setKey(entry.key);
    Add(marker);
    marker->SetPos(UiRect(left, top, left + cx, top + cy));
  }
}

void MyBox::saveKeyConfig() {
  // The overlay as laid out; one never laid out has no size yet.
  const UiRect area = GetPos(true).IsRectEmpty() ? UiRect() : keyArea();
  const int width = area.GetWidth();
  const int height = area.GetHeight();
  if (width <= 0 || height <= 0) {
    LogWarn("key map not saved: the overlay has no size yet ({}x{})", width, height);
    return;
  }
  const int scale = DpiManager::GetInstance()->GetScale();
  Json::Value root;  // null until the first marker
  for (Control* c : GetItems()) {
    auto* marker = dynamic_cast<KeyBase*>(c);
    if (!marker) continue;
    KeyMapEntry entry = marker->toEntry();
    marker->setTopBand(m_topBand);
    // The centre's fractions of the picture.
    const UiRect pos = marker->GetPos(true);
    const float px =
        (static_cast<float>(pos.left - area.left) + static_cast<float>(entry.cx) / 2.0f) / static_cast<float>(width);
    const float py =
        (static_cast<float>(pos.top - area.top) + static_cast<float>(entry.cy) / 2.0f) / static_cast<float>(height);
    if (scale != 100) {
      entry.cx = entry.cx * 100 / scale;
      entry.cy = entry.cy * 100 / scale;
    }
    Json::Value item(Json::objectValue);
    item["key"] = entry.key;
    item["type"] = entry.type;
    item["left"] = entry.left;
    item["top"] = entry.top;
    item["cx"] = entry.cx;
    item["cy"] = entry.cy;
    item["px"] = static_cast<double>(px);
    item["py"] = static_cast<double>(py);
    root.append(item);
  }
  StorageManager::getInstance().setStringForKey(kKeyConfig, compactJson(root));
}

int MyBox::countKeys(int type) {
  int count = 0;
  for (Control* c : GetItems()) {
    auto* marker = dynamic_cast<KeyBase*>(c);
    if (!marker) continue;
    marker->setTopBand(m_topBand);
    if (marker->getKeyType() == type) ++count;
  }
  return count;
}

RichEdit* focusedKeyEdit(const Window* window) {
  auto* edit = window ? dynamic_cast<RichEdit*>(window->GetFocus()) : nullptr;
  if (!edit || !edit->IsVisibleInTree()) return nullptr;
  for (Box* parent = edit->GetParent(); parent; parent = parent->GetParent())
    if (dynamic_cast<KeyBase*>(parent)) return edit;
  return nullptr;
}

// ------------------------------------------------------------------ key_config

std::vector<KeyMapEntry> parseKeyConfig(const std::string& text) {
  std::vector<KeyMapEntry> entries;
  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    // A setting nested past the limit throws instead of failing; it reads as
    // absent like any other unreadable setting.
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !root.isArray()) return entries;
  auto intOf = [](const Json::Value& v, const char* name) {
    const Json::Value& m = v[name];
    return m.isNumeric() && m.isConvertibleTo(Json::intValue) ? m.asInt() : 0;
  };
  auto floatOf = [](const Json::Value& v, const char* name) {
    const Json::Value& m = v[name];
    return m.isNumeric() ? m.asFloat() : 0.0f;
  };
  for (const Json::Value& v : root) {
    if (!v.isObject()) continue;
    KeyMapEntry entry;
    entry.type = intOf(v, "type");
    entry.left = intOf(v, "left");
    entry.top = intOf(v, "top");
    entry.cx = intOf(v, "cx");
    entry.cy = intOf(v, "cy");
    entry.px = floatOf(v, "px");
    entry.py = floatOf(v, "py");
    entry.key = v["key"].isString() ? v["key"].asString() : std::string();
    if (entry.type == 1 && entry.key.empty()) entry.key = kDefaultJoystick;
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace ui
