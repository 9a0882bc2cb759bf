/*
 * Lays a skin out in a window that is never shown, on a headless host, and reads where one control
 * ends up. ControlRect swaps the kit's process-wide window host for its own, starts the kit if
 * nobody has, builds the probe window and puts everything back before it returns. ControlCentre
 * turns that rectangle into a point to click.
 */
#include "testing/program_runner/skin_points.h"

#include "platform/kit/ui/ui.h"

namespace vxtest {

namespace {

class SkinProbe : public ui::WindowImplBase {
 public:
  SkinProbe(std::wstring folder, std::wstring file) : folder_(std::move(folder)), file_(std::move(file)) {}
  std::wstring GetSkinFolder() override { return folder_; }
  std::wstring GetSkinFile() override { return file_; }
  std::wstring GetWindowClassName() const override { return L"SkinProbe"; }

 private:
  std::wstring folder_, file_;
};

}  // namespace

bool ControlRect(const std::string& resourceRoot, const std::string& skin, const std::string& control, SkinRect* rect,
                 const std::vector<std::string>& shown) {
  // "vexa/main_form.xml" splits into folder "vexa" and file "main_form.xml". A name without a
  // slash is refused before any global state is touched.
  const size_t slash = skin.rfind('/');
  if (slash == std::string::npos) return false;
  ui::IWindowHost* previous = ui::GetWindowHost();
  ui::HeadlessHost host;
  ui::SetWindowHost(&host);
  // A kit that was already running is used as it stands and left running; resourceRoot then has no
  // effect.
  const bool started = ui::GlobalManager::IsStarted();
  if (!started) ui::GlobalManager::Startup(ui::Utf8ToWide(resourceRoot), nullptr, false);
  bool found = false;
  auto* probe = new SkinProbe(ui::Utf8ToWide(skin.substr(0, slash)), ui::Utf8ToWide(skin.substr(slash + 1)));
  if (probe->Create(nullptr, L"SkinProbe", WS_POPUP, 0, false)) {
    for (const std::string& name : shown)
      if (ui::Control* c = probe->FindControl(ui::Utf8ToWide(name))) c->SetVisible(true);
    // Runs after the visibility changes, so that the positions read below take the newly shown
    // controls into account.
    probe->ProcessLayout();
    if (ui::Control* c = probe->FindControl(control)) {
      ui::UiRect r = c->GetPos();
      *rect = SkinRect{r.left, r.top, r.right, r.bottom};
      found = true;
    }
    probe->DestroyWindow();
  } else {
    delete probe;
  }
  if (!started) ui::GlobalManager::Shutdown();
  // The headless host is a local, so the kit must stop pointing at it before this function
  // returns; Shutdown above still runs with it in place.
  ui::SetWindowHost(previous);
  return found;
}

bool ControlCentre(const std::string& resourceRoot, const std::string& skin, const std::string& control, int* x,
                   int* y, const std::vector<std::string>& shown) {
  // On failure *x and *y keep their values. Halves round towards zero: left 10 and right 21 give
  // 15.
  SkinRect r;
  if (!ControlRect(resourceRoot, skin, control, &r, shown)) return false;
  *x = (r.left + r.right) / 2;
  *y = (r.top + r.bottom) / 2;
  return true;
}

}  // namespace vxtest
