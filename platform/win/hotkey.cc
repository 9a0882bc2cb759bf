/*
 * Binds desktop-wide keys to callbacks through keybinder. Registering turns modifiers and key into
 * accelerator text, binds it and keeps a Binding in a map by id. A key press reaches OnKey with
 * that Binding as its data, and unregistering undoes both steps. The map has no lock, so calls
 * belong on one thread.
 */
#include "platform/win/hotkey.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <map>
#include <memory>
#include <string>

#include "sdk/base/base.h"

namespace win {

namespace {

struct Binding {
  int id = 0;
  std::string accelerator;
  std::function<void(int)> callback;
};

std::map<int, std::unique_ptr<Binding>>& Bindings() {
  static auto* bindings = new std::map<int, std::unique_ptr<Binding>>();
  return *bindings;
}

void OnKey(const char*, void* data) {
  auto* b = static_cast<Binding*>(data);
  // Copied first, as the callback may unregister its own id, which destroys the Binding.
  std::function<void(int)> cb = b->callback;
  int id = b->id;
  if (cb) cb(id);
}

}  // namespace

// Modifiers go in a fixed order, so one combination has one text and RegisterHotKey finds
// duplicates by comparing strings. Control, Alt and 'X' give "<Ctrl><Alt>X".
std::string HotKeyAccelerator(UINT modifiers, UINT vk) {
  std::string key;
  if (vk >= 'A' && vk <= 'Z') key = std::string(1, static_cast<char>(vk));
  else if (vk >= '0' && vk <= '9') key = std::string(1, static_cast<char>(vk));
  else if (vk >= static_cast<UINT>(VK_F1) && vk <= static_cast<UINT>(VK_F12)) {
    key = "F";
    key.append(std::to_string(vk - VK_F1 + 1));
  }
  else if (vk == static_cast<UINT>(VK_SPACE)) key = "space";
  else if (vk == static_cast<UINT>(VK_ESCAPE)) key = "Escape";
  else return std::string();
  std::string acc;
  if (modifiers & MOD_CONTROL) acc += "<Ctrl>";
  if (modifiers & MOD_ALT) acc += "<Alt>";
  if (modifiers & MOD_SHIFT) acc += "<Shift>";
  if (modifiers & MOD_WIN) acc += "<Super>";
  return acc + key;
}

bool RegisterHotKey(int id, UINT modifiers, UINT vk, std::function<void(int id)> callback) {
  if (!gdk_display_get_default() || Bindings().count(id)) return false;
  std::string acc = HotKeyAccelerator(modifiers, vk);
  if (acc.empty()) return false;
  for (auto& [other, binding] : Bindings()) {
    if (binding->accelerator == acc) return false;
  }
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  // On the heap, so the address given to keybinder still holds once the map takes ownership; a
  // failed bind frees it on return.
  auto b = std::make_unique<Binding>();
  b->id = id;
  b->accelerator = acc;
  b->callback = std::move(callback);
  if (!keybinder_bind(acc.c_str(), OnKey, b.get())) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[win] hot key %s cannot be registered", acc.c_str());
    return false;
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[win] hot key %s registered as %d", acc.c_str(), id);
  Bindings()[id] = std::move(b);
  return true;
}

bool UnregisterHotKey(int id) {
  auto it = Bindings().find(id);
  if (it == Bindings().end()) return false;
  // Unbind before the erase: keybinder holds a pointer to the Binding, and its accelerator text is
  // needed here.
  keybinder_unbind(it->second->accelerator.c_str(), OnKey);
  Bindings().erase(it);
  return true;
}

}  // namespace win
