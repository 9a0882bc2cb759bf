// What a key carried at the moment it was pressed, for keys whose symbol
// was gone by the time the UI thread read the press.
//
// Tools that type text the keyboard has no key for (xdotool type, on-screen
// keyboards, remote desktops) put the character's symbol on a spare key,
// press it and take the symbol away again a few milliseconds later. GDK
// turns a key press into its symbol only when the UI thread reads the
// press, with the key map as it is then: on a busy UI thread the symbol is
// already gone and the press arrives without one (keyval 0).
//
// The watch reads on a connection and a thread of its own, in the server's
// order, every change of the key map and every key press and release. At
// each change it asks the server for the changed keys' symbols; when no
// further change came before the answer, those symbols held from the change
// until the next one, so every press in between is recorded with its
// symbols (when a further change did come, the keys it touched stay unknown
// until it is read). The UI thread then finds a press by its server time
// and hardware key code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ui {
namespace gtk_keys {

class KeymapWatch {
 public:
  KeymapWatch();
  ~KeymapWatch();
  KeymapWatch(const KeymapWatch&) = delete;
  KeymapWatch& operator=(const KeymapWatch&) = delete;

  // Opens a connection of its own to the X display `displayName` (null:
  // $DISPLAY) and starts watching. False when the display or its input
  // extension is not there; the watch then knows nothing.
  bool Start(const char* displayName);
  // Stops watching and closes the connection (also done on destruction).
  void Stop();
  bool Running() const;

  // The symbol (an X keysym, equal to the GDK key value) that the key with
  // this hardware key code carried when it went down or up at the server
  // time `time`; the shifted one when `shifted` and the key has one. 0 when
  // the watch did not see that event or the key's symbols were unknown
  // then. Waits at most `wait` for the watch to catch up with `time`.
  unsigned long SymbolAt(unsigned keycode, uint32_t time, bool shifted, std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gtk_keys
}  // namespace ui
