// Clipboard text and a watch on clipboard changes, standing in for the
// platform's clipboard calls and its clipboard-viewer notification. Backed
// by GTK's CLIPBOARD selection, so everything here runs on the UI thread
// once the display is open (the GTK window host opens it).
#pragma once

#include <functional>
#include <string>

namespace win {

// Puts UTF-8 text on the clipboard; false without a display.
bool SetClipboardText(const std::string& text);
// The clipboard's text (UTF-8), empty when there is none or no display.
// Waits for the owner's answer while running the UI loop.
std::string GetClipboardText();
// Whether the clipboard's owner offers the named target (a format such as
// "x-kde-passwordManagerHint", which password managers add to a secret).
// False when it does not, when there is no owner or no display. Waits for
// the owner's answer while running the UI loop.
bool ClipboardOffersTarget(const std::string& target);

// Calls the callback on the UI thread whenever the clipboard gets a new
// owner (this program included). Stop, or the destructor, ends the watch.
class ClipboardWatcher {
 public:
  ClipboardWatcher() = default;
  ~ClipboardWatcher();
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

  // False without a display or when already watching.
  bool Start(std::function<void()> on_change);
  void Stop();
  bool IsWatching() const { return handler_ != 0; }

 private:
  static void OnOwnerChange(void* clipboard, void* event, void* data);
  std::function<void()> on_change_;
  unsigned long handler_ = 0;
  void* clipboard_ = nullptr;
};

}  // namespace win
