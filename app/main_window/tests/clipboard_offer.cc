// A stand-in for a password manager: takes the display's clipboard with a
// text and, with --password-hint, the marker such managers add to a secret.
// Serves it until another program takes the clipboard, or for 60 s.
//
//   clipboard_offer [--password-hint] TEXT
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_text;
constexpr guint kTextInfo = 1;
constexpr guint kHintInfo = 2;

void OnGet(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == kHintInfo) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>("secret"), 6);
  } else {
    gtk_selection_data_set_text(data, g_text.c_str(), static_cast<gint>(g_text.size()));
  }
}

void OnClear(GtkClipboard*, gpointer) { gtk_main_quit(); }

gboolean OnDeadline(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  bool hint = false;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--password-hint") == 0) {
    hint = true;
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: %s [--password-hint] TEXT\n", argv[0]);
    return 2;
  }
  g_text = argv[i];
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::vector<GtkTargetEntry> targets = {
      {const_cast<gchar*>("UTF8_STRING"), 0, kTextInfo},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kTextInfo},
      {const_cast<gchar*>("STRING"), 0, kTextInfo},
  };
  if (hint) targets.push_back({const_cast<gchar*>("x-kde-passwordManagerHint"), 0, kHintInfo});
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), OnGet, OnClear,
                                   nullptr)) {
    std::fprintf(stderr, "the clipboard could not be taken\n");
    return 1;
  }
  g_timeout_add_seconds(60, OnDeadline, nullptr);
  gtk_main();
  return 0;
}
