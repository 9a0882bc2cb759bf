/*
 * Turns a skin into a flat list of its visible controls and checks that list for layout mistakes.
 * LayOut builds a probe window on a headless host, puts it into the asked-for state, lays it out
 * and lets Collect walk the tree. Overlaps and OverflowingTexts then work on the list alone, after
 * the window has gone. The window host, the text measurer and the kit's start-up are process-wide,
 * so LayOut undoes its changes to them before returning.
 */
#include "testing/program_runner/window_layout.h"

#include "platform/kit/ui/ui.h"

namespace vxtest {

namespace {

class LayoutProbe : public ui::WindowImplBase {
 public:
  LayoutProbe(std::wstring folder, std::wstring file) : folder_(std::move(folder)), file_(std::move(file)) {}
  std::wstring GetSkinFolder() override { return folder_; }
  std::wstring GetSkinFile() override { return file_; }
  std::wstring GetWindowClassName() const override { return L"LayoutProbe"; }

 private:
  std::wstring folder_, file_;
};

// Boxes that a person sees as a single control. Collect marks them as leaves and does not descend
// into them, so a button's inner label is not compared with its neighbours.
bool ActsAsOne(const ui::Control* c) {
  const std::wstring type = c->GetType();
  return type == L"ButtonBox" || type == L"CheckBoxBox" || type == L"OptionBox";
}

// Adds c and then its children, depth first; an invisible control drops its whole subtree. The
// ancestors come by value, so each level extends its own copy. With a root at index 0 and a box in
// it at 1, a button in that box gets {1, 0}.
void Collect(ui::Control* c, std::vector<size_t> ancestors, WindowLayout* layout) {
  if (!c->IsVisible()) return;
  LaidOutControl out;
  out.name = ui::WideToUtf8(c->GetName());
  out.type = ui::WideToUtf8(c->GetType());
  const ui::UiRect r = c->GetPos();
  out.rect = SkinRect{r.left, r.top, r.right, r.bottom};
  auto* box = dynamic_cast<ui::Box*>(c);
  out.leaf = !box || ActsAsOne(c);
  out.floating = c->IsFloat();
  const std::wstring type = c->GetType();
  if (c->IsTextControl() && type != L"RichEdit" && !c->GetText().empty()) {
    out.text = true;
    // Uses the measurer LayOut installed, so this must run before LayOut resets it.
    out.textNeed = c->EstimateText(ui::UiSize{0, 0}).cx;
  }
  out.ancestors = ancestors;
  layout->controls.push_back(out);
  if (!box || ActsAsOne(c)) return;
  // The last index is still this control's own, because no child has been added yet.
  ancestors.insert(ancestors.begin(), layout->controls.size() - 1);
  for (int i = 0; i < box->GetCount(); ++i) Collect(box->GetItemAt(static_cast<size_t>(i)), ancestors, layout);
}

bool Holds(const LaidOutControl& inner, size_t outer) {
  for (size_t a : inner.ancestors)
    if (a == outer) return true;
  return false;
}

std::string Label(const LaidOutControl& c) { return c.name.empty() ? "<" + c.type + ">" : c.name; }

}  // namespace

// The first match in depth-first order when a name occurs twice. The pointer leads into controls,
// so it is stale once that vector changes.
const LaidOutControl* WindowLayout::Find(const std::string& name) const {
  for (const LaidOutControl& c : controls)
    if (c.name == name) return &c;
  return nullptr;
}

bool LayOut(const std::string& resourceRoot, const std::string& skin, const WindowState& state,
            const ui::TextMeasurer& measurer, WindowLayout* layout) {
  const size_t slash = skin.rfind('/');
  if (slash == std::string::npos) return false;
  ui::IWindowHost* previous = ui::GetWindowHost();
  ui::HeadlessHost host;
  ui::SetWindowHost(&host);
  // Installed before the window is built, so that both the layout and the widths in Collect come
  // from the same metrics.
  ui::SetTextMeasurer(measurer);
  const bool started = ui::GlobalManager::IsStarted();
  if (!started) ui::GlobalManager::Startup(ui::Utf8ToWide(resourceRoot), nullptr, false);
  bool built = false;
  auto* probe = new LayoutProbe(ui::Utf8ToWide(skin.substr(0, slash)), ui::Utf8ToWide(skin.substr(slash + 1)));
  if (probe->Create(nullptr, L"LayoutProbe", WS_POPUP, 0, false)) {
    for (const std::string& name : state.pages) {
      ui::Control* page = probe->FindControl(ui::Utf8ToWide(name));
      // An unknown name, or a control whose parent is no tab box, is passed over without an error.
      if (auto* tabs = page ? dynamic_cast<ui::TabBox*>(page->GetParent()) : nullptr) tabs->SelectItem(page);
    }
    for (const std::string& name : state.shown)
      if (ui::Control* c = probe->FindControl(ui::Utf8ToWide(name))) c->SetVisible(true);
    // Comes after the pages and the shown names, so a name listed as both shown and hidden ends up
    // hidden.
    for (const std::string& name : state.hidden)
      if (ui::Control* c = probe->FindControl(ui::Utf8ToWide(name))) c->SetVisible(false);
    if (state.width > 0 && state.height > 0) {
      // As the desktop gave it: a tile may be smaller than the skin's limits.
      const ui::UiRect shadow = probe->GetShadowCorner();
      // The window's rectangle includes its shadow. A client width of 800 with shadows of 10 left
      // and right asks for 820.
      probe->TakeGivenRect(ui::UiRect(0, 0, state.width + shadow.left + shadow.right,
                                      state.height + shadow.top + shadow.bottom));
    }
    probe->ProcessLayout();
    // A layout may be reused: old entries go first. When the window cannot be created, the layout
    // keeps what it had.
    layout->controls.clear();
    if (ui::Box* root = probe->GetRoot()) Collect(root, {}, layout);
    built = true;
    probe->DestroyWindow();
  } else {
    delete probe;
  }
  if (!started) ui::GlobalManager::Shutdown();
  ui::SetTextMeasurer(nullptr);
  ui::SetWindowHost(previous);
  return built;
}

// Compares each pair once (j starts after i). Right and bottom edges are exclusive: 0..100 beside
// 100..200 only touches, while 0..100 and 99..200 share a pixel column and are reported.
std::vector<std::string> Overlaps(const WindowLayout& layout) {
  std::vector<std::string> found;
  const auto& cs = layout.controls;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (!cs[i].leaf) continue;
    for (size_t j = i + 1; j < cs.size(); ++j) {
      if (!cs[j].leaf || Holds(cs[j], i) || Holds(cs[i], j)) continue;
      if (cs[i].floating && cs[j].floating) continue;
      const SkinRect& a = cs[i].rect;
      const SkinRect& b = cs[j].rect;
      // An empty rectangle covers no pixel, yet would pass the test below: 50..50 inside 0..100
      // satisfies both comparisons.
      if (a.right <= a.left || a.bottom <= a.top || b.right <= b.left || b.bottom <= b.top) continue;
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
        found.push_back(Label(cs[i]) + " / " + Label(cs[j]));
    }
  }
  return found;
}

// An exact fit passes: a text that needs 80 in a width of 80 is fine, one that needs 81 is
// reported.
std::vector<std::string> OverflowingTexts(const WindowLayout& layout) {
  std::vector<std::string> found;
  for (const LaidOutControl& c : layout.controls) {
    const int has = c.rect.right - c.rect.left;
    if (c.text && c.textNeed > has)
      found.push_back(Label(c) + ": needs " + std::to_string(c.textNeed) + ", has " + std::to_string(has));
  }
  return found;
}

}  // namespace vxtest
