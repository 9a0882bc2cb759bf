/*
 * Reads, writes and watches the desktop clipboard through GTK. Reading, writing and starting a
 * watch first fetch the default display's clipboard and give up when no display is open. Reads
 * wait for the owner's reply, while the watcher connects to a signal and passes changes to a
 * stored callback until it is stopped.
 */
#include "platform/win/clipboard.h"

#include <gtk/gtk.h>

#include "sdk/base/base.h"

namespace win {

namespace {

GtkClipboard* Clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

}  // namespace

bool SetClipboardText(const std::string& text) {
  GtkClipboard* cb = Clipboard();
  if (!cb) return false;
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  // Keep the text available after the program ends, where a clipboard
  // manager runs.
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  base::LogWrite(base::LOG_LEVEL_INFO, "[win] clipboard set, %zu bytes", text.size());
  return true;
}

std::string GetClipboardText() {
  GtkClipboard* cb = Clipboard();
  if (!cb) return std::string();
  gchar* text = gtk_clipboard_wait_for_text(cb);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool ClipboardOffersTarget(const std::string& target) {
  GtkClipboard* cb = Clipboard();
  if (!cb || target.empty()) return false;
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(cb, &targets, &count)) return false;
  const GdkAtom wanted = gdk_atom_intern(target.c_str(), FALSE);
  bool found = false;
  // Interned atoms are equal exactly when their names are, so comparing the handles is enough.
  for (gint i = 0; i < count && !found; ++i) found = targets[i] == wanted;
  g_free(targets);
  return found;
}

ClipboardWatcher::~ClipboardWatcher() { Stop(); }

bool ClipboardWatcher::Start(std::function<void()> on_change) {
  // A second connection would overwrite the id of the first, which could then no longer be
  // disconnected.
  if (handler_) return false;
  GtkClipboard* cb = Clipboard();
  if (!cb) return false;
  on_change_ = std::move(on_change);
  clipboard_ = cb;
  handler_ = g_signal_connect(cb, "owner-change", G_CALLBACK(&ClipboardWatcher::OnOwnerChange), this);
  return handler_ != 0;
}

void ClipboardWatcher::Stop() {
  if (!handler_) return;
  g_signal_handler_disconnect(clipboard_, handler_);
  handler_ = 0;
  clipboard_ = nullptr;
}

void ClipboardWatcher::OnOwnerChange(void*, void*, void* data) {
  auto* self = static_cast<ClipboardWatcher*>(data);
  // Calls a copy, since the callback may destroy the watcher or restart it with another function;
  // self is not touched afterwards.
  std::function<void()> cb = self->on_change_;
  if (cb) cb();
}

}  // namespace win
