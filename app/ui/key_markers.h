// Key-mapping markers and their overlay.
//
// In a phone window's key-mapping mode the user places game keys on the
// phone's picture. Each key is a floating marker on the overlay ("box_mask",
// a MyBox) that can be dragged, shows its PC key and is deleted with its
// close button:
//   KeyButton   one PC key for one point on the phone's screen (type 2);
//   KeyJoystic  a direction pad, four edits for up, down, left, right
//               (type 1, key text "top|bottom|left|right", "W|S|A|D" when
//               empty).
// Markers are made by code (the overlay from the saved key map, the phone
// windows' add buttons), never from skin XML by class name.
//
// Coordinates: positions are window client pixels. The overlay covers the
// phone's picture: the part of the rectangle its parent gives it where the
// picture lies (setPictureArea; all of it when none is set). The drag
// bounds, the stored fractions and the rebuild all take the overlay's own
// rectangle, so a key's fractions are the picture's wherever the window
// puts the picture and whatever shape the window has; the top 40 pixels
// (scaled) of the client area stay free of markers besides.
//
// key_config (settings key "key_config"): a JSON array, keys sorted, one
// line and a line feed, of {"cx","cy","key","left","px","py","top","type"}.
// cx and cy are stored at 100 %; px, py are the marker centre's fractions
// of the overlay, that is of the picture. An overlay without markers stores
// null. An overlay that has no size yet stores nothing (the fractions would
// be a division by 0), so the stored map stays as it was.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "platform/kit/ui/ui.h"

namespace ui {

class KeyBase : public Box {
 public:
  KeyBase();
  std::wstring GetType() const override { return L"KeyBase"; }

  // 1 joystick, 2 key button.
  virtual int getKeyType() = 0;
  // The marker's key text (UTF-8).
  virtual std::string getKey() = 0;
  virtual void setKey(const std::string& key) = 0;

  // 1: the layout keeps the marker where it is (dropped by the user, or
  // rebuilt from the saved map); 0: placed by the kit's alignment.
  void setPlaced(int placed) { m_placed = placed; }
  int getPlaced() const { return m_placed; }
  // While set, the top 40 pixels (scaled) above the overlay stay free.
  void setTopBand(bool topBand) { m_topBand = topBand; }
  bool getTopBand() const { return m_topBand; }

  // type, key, left and top (client, without the shadow), cx and cy (the
  // marker's pixel size); px and py 0 (the overlay fills them in).
  KeyMapEntry toEntry();

 protected:
  // Text change of a marker edit: trims blanks and control characters at
  // both ends and makes a-z upper case.
  bool normalizeKeyText(EventArgs* args);
  // Close click: the overlay drops the marker (after the current message).
  bool removeMarker(EventArgs* args);

 private:
  bool onButtonDown(EventArgs* args);
  bool onMouseMove(EventArgs* args);
  bool onButtonUp(EventArgs* args);
  // Moves the marker by the mouse's way since the last point, clamped to
  // the overlay; the remembered point moves with the clamp, so the marker
  // does not jump when the mouse comes back into range.
  void moveBy(UiPoint mouse, bool log);

  bool m_topBand = true;
  int m_placed = 0;
  bool m_dragging = false;
  UiPoint m_dragStart;
};

class KeyButton : public KeyBase {
 public:
  KeyButton();
  std::wstring GetType() const override { return L"KeyButton"; }
  int getKeyType() override { return 2; }
  std::string getKey() override;
  void setKey(const std::string& key) override;
  RichEdit* edit() const { return m_edit; }
  // First attached to a window: a key not yet placed takes the keyboard
  // focus.
  void SetWindow(Window* window, Box* parent, bool init = true) override;

 private:
  RichEdit* m_edit = nullptr;
  bool m_focusOffered = false;
};

class KeyJoystic : public KeyBase {
 public:
  KeyJoystic();
  std::wstring GetType() const override { return L"KeyJoystic"; }
  int getKeyType() override { return 1; }
  std::string getKey() override;
  // An empty text means "W|S|A|D"; pieces split at "|" (empty ones
  // dropped) fill top, bottom, left, right in order, the rest stay empty.
  void setKey(const std::string& key) override;

 private:
  RichEdit* m_editTop = nullptr;
  RichEdit* m_editLeft = nullptr;
  RichEdit* m_editRight = nullptr;
  RichEdit* m_editBottom = nullptr;
};

// The overlay's layout: markers the user placed keep their rectangle; every
// other child goes by the kit's float rule.
class MyLayout : public Layout {
 public:
  ~MyLayout() override;
  std::wstring GetType() const override { return L"MyLayout"; }
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  static UiSize SetFloatPos(Control* control, UiRect rc);
};

class MyBox : public Box {
 public:
  // The box takes the layout; the factory passes a new MyLayout.
  explicit MyBox(Layout* layout = new MyLayout()) : Box(layout) {}
  std::wstring GetType() const override { return L"MyBox"; }

  // Where the picture lies in a rectangle the parent gives the overlay
  // (window coordinates); the window sets it by the same rule its picture
  // is drawn by. Without it the overlay takes all of the rectangle.
  using PictureArea = std::function<UiRect(const UiRect&)>;
  void setPictureArea(PictureArea area) { m_pictureArea = std::move(area); }
  // Takes the picture's part of rc. When that differs from the area the
  // markers were placed in (the window was resized, the editor's panel
  // took room, the picture moved), every placed marker keeps its centre's
  // fractions of the picture, so it stays on the point of the picture
  // where it presses.
  void SetPos(UiRect rc) override;

  // Replaces every child by markers built from the current key map
  // (UserManager::getPadWindowList), at their fractions of the picture as
  // the parent's rectangle shows it now.
  void buildKeys();
  // Writes "key_config" from the markers.
  void saveKeyConfig();
  // The number of markers of a type (1 joystick, 2 key button).
  int countKeys(int type);
  // The rectangle markers are placed in and kept inside: the picture.
  UiRect keyArea() const;

 private:
  // The picture's part of the parent's rectangle (the overlay may not have
  // been laid out yet while it was hidden).
  UiRect areaFromParent() const;

  bool m_topBand = true;
  PictureArea m_pictureArea;
  // The area the markers' positions refer to; empty before the first.
  UiRect m_keyArea;
};

// The letter edit of a marker when it has the window's keyboard (a click on
// a key's letter gives it), else null: while it has it, the phone windows
// leave every key to it instead of sending keys to the phone.
RichEdit* focusedKeyEdit(const Window* window);

// The key map stored in "key_config" (an empty map for a missing key, null,
// or a text that is no JSON array); a joystick without key reads "W|S|A|D".
std::vector<KeyMapEntry> parseKeyConfig(const std::string& text);

}  // namespace ui
