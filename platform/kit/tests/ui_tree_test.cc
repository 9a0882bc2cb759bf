// The control tree of a window: lookups by name as the tree changes, and the
// repaint requests that placing controls makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;

std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

ui::Control* Named(ui::Control* control, const wchar_t* name) {
  control->SetName(name);
  return control;
}

// root "root"
//   title "title"
//   box1 "box1": label "label", button "btn"
//   box2 "box2": label "label", box3 "box3": label "deep"
//   rows "rows": 12 rows "row0".."row11", each with a label "cell"
class TreeWindow : public ui::Window {
 public:
  TreeWindow() {
    Create(nullptr, L"TreeWindow", WS_CAPTION, 0, false);
    root = new ui::VBox();
    root->SetName(L"root");
    root->Add(title = Named(new ui::Label(), L"title"));
    box1 = static_cast<ui::Box*>(Named(new ui::HBox(), L"box1"));
    box1->Add(label1 = Named(new ui::Label(), L"label"));
    box1->Add(btn = Named(new ui::Button(), L"btn"));
    root->Add(box1);
    box2 = static_cast<ui::Box*>(Named(new ui::HBox(), L"box2"));
    box2->Add(label2 = Named(new ui::Label(), L"label"));
    box3 = static_cast<ui::Box*>(Named(new ui::HBox(), L"box3"));
    box3->Add(deep = Named(new ui::Label(), L"deep"));
    box2->Add(box3);
    root->Add(box2);
    rows = static_cast<ui::Box*>(Named(new ui::VBox(), L"rows"));
    for (int i = 0; i < 12; ++i) {
      auto* row = static_cast<ui::Box*>(Named(new ui::HBox(), (L"row" + std::to_wstring(i)).c_str()));
      row->Add(cells.emplace_back(Named(new ui::Label(), L"cell")));
      rows->Add(row);
    }
    root->Add(rows);
    AttachDialog(root);
    SetPos(ui::UiRect(0, 0, 400, 600), false, SWP_NOZORDER);
    ShowWindow(true, false);
  }
  void OnFinalMessage(HWND) override { delete this; }

  ui::Box* root = nullptr;
  ui::Control* title = nullptr;
  ui::Box* box1 = nullptr;
  ui::Control* label1 = nullptr;
  ui::Control* btn = nullptr;
  ui::Box* box2 = nullptr;
  ui::Control* label2 = nullptr;
  ui::Box* box3 = nullptr;
  ui::Control* deep = nullptr;
  ui::Box* rows = nullptr;
  std::vector<ui::Control*> cells;
};

// A box that looks its own part up when it joins a window, as skinned
// items do in DoInit.
class FindsItsPart : public ui::HBox {
 public:
  FindsItsPart() { Add(part = Named(new ui::Label(), L"part")); }
  void DoInit() override { found = FindSubControl(std::wstring(L"part")); }
  ui::Control* part = nullptr;
  ui::Control* found = nullptr;
};

class KitTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(SkinRoot())); }
  ui::TestDriver driver;
};

// Every lookup answers what a depth-first walk of the tree answers: the
// first in tree order, only below the box asked, nothing for a name absent.
TEST_F(KitTreeTest, LookupByNameAnswersAsTheTreeWalks) {
  driver.Run([&] {
    auto* w = new TreeWindow();
    struct Case {
      const char* what;
      ui::Control* from;
      const wchar_t* name;
      ui::Control* expected;
    };
    const std::vector<Case> cases = {
        {"one of its name, from the window", nullptr, L"deep", w->deep},
        {"absent from the window", nullptr, L"nothing", nullptr},
        {"twice in the tree, from the window: the first", nullptr, L"label", w->label1},
        {"twice in the tree, from the second box: its own", w->box2, L"label", w->label2},
        {"in a sibling box only", w->box1, L"deep", nullptr},
        {"the box itself", w->box2, L"box2", w->box2},
        {"a box from its parent", w->root, L"box3", w->box3},
        {"many of its name, from the window: the first", nullptr, L"cell", w->cells[0]},
        {"many of its name, from the eighth row: its own", w->rows->GetItemAt(7), L"cell", w->cells[7]},
        {"many of its name, from a box without one", w->box1, L"cell", nullptr},
    };
    for (const Case& c : cases) {
      ui::Control* got = c.from ? c.from->FindControlByName(c.name) : w->FindControl(std::wstring(c.name));
      EXPECT_EQ(got, c.expected) << c.what;
    }
    // A plain control finds only itself.
    EXPECT_EQ(w->btn->FindControlByName(L"btn"), w->btn);
    EXPECT_EQ(w->btn->FindControlByName(L"label"), nullptr);
    w->Close();
    driver.RunPending();
  });
}

// Lookups follow the tree as it changes: a new name, a control added late,
// moved to another box, or removed (while it waits for its release it still
// finds its own descendants).
TEST_F(KitTreeTest, LookupByNameFollowsTheTreeAsItChanges) {
  driver.Run([&] {
    auto* w = new TreeWindow();
    w->deep->SetName(L"renamed");
    EXPECT_EQ(w->FindControl(std::wstring(L"deep")), nullptr);
    EXPECT_EQ(w->FindControl(std::wstring(L"renamed")), w->deep);
    // Named after it joined the tree.
    auto* late = new ui::Label();
    w->box1->Add(late);
    late->SetName(L"late");
    EXPECT_EQ(w->FindControl(std::wstring(L"late")), late);
    EXPECT_EQ(w->box1->FindSubControl(std::wstring(L"late")), late);
    // A box added whole finds its own parts when it joins.
    auto* item = new FindsItsPart();
    w->box2->Add(item);
    EXPECT_EQ(item->found, item->part);
    EXPECT_EQ(w->FindControl(std::wstring(L"part")), item->part);
    // The first "label" goes to the second box, behind its own: from the
    // window the second box's is now the first, from the first box none.
    w->box1->SetAutoDestroyChild(false);
    ASSERT_TRUE(w->box1->Remove(w->label1));
    w->box1->SetAutoDestroyChild(true);
    EXPECT_EQ(w->FindControl(std::wstring(L"label")), w->label2);
    w->box2->Add(w->label1);
    EXPECT_EQ(w->FindControl(std::wstring(L"label")), w->label2);
    EXPECT_EQ(w->box1->FindSubControl(std::wstring(L"label")), nullptr);
    EXPECT_EQ(w->box2->FindSubControl(std::wstring(L"label")), w->label2);
    // Removed with its descendants: gone from the window, still its own.
    ui::Box* box3 = w->box3;
    ASSERT_TRUE(w->box2->Remove(box3));
    EXPECT_EQ(w->FindControl(std::wstring(L"box3")), nullptr);
    EXPECT_EQ(w->FindControl(std::wstring(L"renamed")), nullptr);
    EXPECT_EQ(box3->FindSubControl(std::wstring(L"renamed")), w->deep);
    driver.RunPending();  // box3 released
    // A whole row of the many goes: the others still answer.
    ASSERT_TRUE(w->rows->RemoveAt(0));
    EXPECT_EQ(w->FindControl(std::wstring(L"cell")), w->cells[1]);
    EXPECT_EQ(w->FindControl(std::wstring(L"row0")), nullptr);
    EXPECT_EQ(w->FindControl(std::wstring(L"row11")), w->rows->GetItemAt(10));
    w->Close();
    driver.RunPending();
  });
}

// What a window asks of its host to repaint.
class RecordingHost : public ui::HeadlessHost {
 public:
  void InvalidateRect(ui::Window*, const ui::UiRect& rc) override { requests.push_back(rc); }
  std::vector<ui::UiRect> requests;
};

std::string Rects(const std::vector<ui::UiRect>& rects) {
  std::string out;
  for (const ui::UiRect& r : rects)
    out += std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + " ";
  return out;
}

// Placing a control where it already is asks for no repaint; moving it asks
// for the place it left and the place it takes; a layout pass that moves
// nothing asks once, for the window.
TEST_F(KitTreeTest, PlacingAControlAsksForRepaintOnlyWhereSomethingChanged) {
  driver.Run([&] {
    RecordingHost host;
    ui::IWindowHost* previous = ui::GetWindowHost();
    ui::SetWindowHost(&host);
    auto* w = new TreeWindow();
    driver.RunPending();
    ui::Control* title = w->title;
    const ui::UiRect at = title->GetPos();
    ASSERT_FALSE(at.IsRectEmpty());

    host.requests.clear();
    title->SetPos(at);
    EXPECT_EQ(Rects(host.requests), "") << "placed where it was";

    ui::UiRect moved = at;
    moved.Offset(0, 5);
    title->SetPos(moved);
    ui::UiRect both[] = {at, moved};
    EXPECT_EQ(Rects(host.requests), Rects({both[0], both[1]})) << "moved down by 5";

    // A pass over the unchanged tree (the window 400x600 with no shadow).
    title->SetPos(at);
    host.requests.clear();
    w->NeedUpdate();
    w->ProcessLayout();
    EXPECT_EQ(Rects(host.requests), "0,0,400,600 ") << "a layout pass that moves nothing";

    w->Close();
    driver.RunPending();
    ui::SetWindowHost(previous);
  });
}

// A row that counts the times it is placed and painted.
class CountingRow : public ui::ListContainerElement {
 public:
  CountingRow(int* placed, int* painted) : placed_(placed), painted_(painted) {}
  void SetPos(ui::UiRect rc) override {
    ++*placed_;
    ui::ListContainerElement::SetPos(rc);
  }
  void AlphaPaint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) override {
    ++*painted_;
    ui::ListContainerElement::AlphaPaint(ctx, rcPaint);
  }

 private:
  int* placed_;
  int* painted_;
};

// root (VBox, 400x600)
//   list: 2,000 rows 30 high (row i at y 30 * i), stretch, 550 high
//   fixed: an HBox of 200 x 50 at y 550 holding "inner" (40 wide) and
//          "after" (30 wide)
class LongListWindow : public ui::Window {
 public:
  static constexpr int kRows = 2000;
  LongListWindow() {
    Create(nullptr, L"LongListWindow", WS_CAPTION, 0, false);
    auto* root = new ui::VBox();
    list = new ui::ListBox();
    for (int i = 0; i < kRows; ++i) {
      auto* row = new CountingRow(&placed, &painted);
      row->SetFixedHeight(30);
      row->SetBkColor(L"#FF00FF00");
      list->Add(row);
      rows.push_back(row);
    }
    root->Add(list);
    fixed = new ui::HBox();
    fixed->SetFixedWidth(200);
    fixed->SetFixedHeight(50);
    fixed->Add(inner = new ui::Control());
    inner->SetFixedWidth(40);
    fixed->Add(after = new ui::Control());
    after->SetFixedWidth(30);
    root->Add(fixed);
    AttachDialog(root);
    SetPos(ui::UiRect(0, 0, 400, 600), false, SWP_NOZORDER);
    ShowWindow(true, false);
  }
  void OnFinalMessage(HWND) override { delete this; }

  ui::ListBox* list = nullptr;
  std::vector<CountingRow*> rows;
  ui::Box* fixed = nullptr;
  ui::Control* inner = nullptr;
  ui::Control* after = nullptr;
  int placed = 0;
  int painted = 0;
};

// A change inside a box whose size does not follow its content (fixed, or
// a row stretched to its list's width) lays out that box alone: the 2,000
// rows of the list beside it are not placed again, and what the change
// moves inside the box is where it should be. A change that can move
// others still lays out what they are in: the fixed box's own height the
// whole tree, a row hidden the list.
TEST_F(KitTreeTest, AChangeInsideABoxOfItsOwnSizeLaysOutOnlyThatBox) {
  driver.Run([&] {
    auto* w = new LongListWindow();
    driver.RunPending();
    ASSERT_EQ(w->fixed->GetPos(), ui::UiRect(0, 550, 200, 600));
    ASSERT_EQ(w->after->GetPos(), ui::UiRect(40, 550, 70, 600));

    struct Case {
      const char* what;
      std::function<void()> change;
      int rowsPlaced;
      ui::UiRect after;  // where "after" stands then
    };
    auto* added = new ui::Control();
    added->SetFixedWidth(10);
    const Case cases[] = {
        {"inner widened to 80", [&] { w->inner->SetFixedWidth(80); }, 0, ui::UiRect(80, 550, 110, 600)},
        {"a control of 10 put first in the box", [&] { w->fixed->AddAt(added, 0); }, 0,
         ui::UiRect(90, 550, 120, 600)},
        {"inner hidden", [&] { w->inner->SetVisible(false); }, 0, ui::UiRect(10, 550, 40, 600)},
        {"a control put into row 5", [&] { w->rows[5]->Add(new ui::Control()); }, 1, ui::UiRect(10, 550, 40, 600)},
        {"the box itself 60 high", [&] { w->fixed->SetFixedHeight(60); }, LongListWindow::kRows,
         ui::UiRect(10, 540, 40, 600)},
        {"the first row hidden", [&] { w->rows[0]->SetVisible(false); }, LongListWindow::kRows - 1,
         ui::UiRect(10, 540, 40, 600)},
    };
    for (const Case& c : cases) {
      w->placed = 0;
      c.change();
      driver.RunPending();
      EXPECT_EQ(w->placed, c.rowsPlaced) << c.what;
      EXPECT_EQ(w->after->GetPos(), c.after) << c.what;
    }
    // The rows moved up by the hidden one's height; row 5's new control
    // fills it.
    EXPECT_EQ(w->rows[1]->GetPos(), ui::UiRect(0, 0, 400, 30));
    EXPECT_EQ(w->rows[5]->GetItemAt(0)->GetPos(), ui::UiRect(0, 120, 400, 150));
    w->Close();
    driver.RunPending();
  });
}

// A frame of a long list paints and hit-tests only the rows it meets:
// 2,000 rows of 30, the view 550 high scrolled to 30,000 (rows 1000 to
// 1018 meet it). Once a row has gone, until the list is arranged again,
// every row is looked at and what shows is still right.
TEST_F(KitTreeTest, AFrameOfALongListTouchesOnlyTheRowsInView) {
  driver.Run([&] {
    auto* w = new LongListWindow();
    driver.RunPending();
    ASSERT_EQ(w->rows[1000]->GetPos(), ui::UiRect(0, 30000, 400, 30030));
    w->list->SetScrollPosY(30000);
    auto paint = [&] {
      w->painted = 0;
      ui::RecordingRenderContext ctx;
      w->list->AlphaPaint(&ctx, w->list->GetPos());
      int fills = 0;
      for (const std::string& op : ctx.ops) fills += op.rfind("fill ", 0) == 0;
      return fills;
    };
    // 550 / 30: rows 1000..1017 whole and 1018 in part.
    EXPECT_EQ(paint(), 19);
    EXPECT_LE(w->painted, 21);  // the rows met and their neighbours, not 2,000
    // The view's point (200, 45) lies at 30,045: row 1001.
    EXPECT_EQ(w->list->FindControlAt(ui::UiPoint{200, 45}), w->rows[1001]);

    w->list->Remove(w->rows[0]);
    w->rows.erase(w->rows.begin());
    EXPECT_EQ(paint(), 19);
    EXPECT_EQ(w->painted, LongListWindow::kRows - 1);
    EXPECT_EQ(w->list->FindControlAt(ui::UiPoint{200, 45}), w->rows[1000]);
    // Arranged again, the rows move up by one and only those met are asked.
    w->ProcessLayout();
    EXPECT_EQ(paint(), 19);
    EXPECT_LE(w->painted, 21);
    EXPECT_EQ(w->list->FindControlAt(ui::UiPoint{200, 45}), w->rows[1001]);
    w->Close();
    driver.RunPending();
  });
}

// A scroll lays nothing out, but the rows it leaves more than three view
// heights behind are placed again where they are, as a layout pass would
// (rows that fill themselves in near the view give back what they made
// then); only those. Rows 30 high, the view 550: the rows kept around a
// view at scroll s are those meeting s - 1,650 .. s + 2,200.
TEST_F(KitTreeTest, AScrollPlacesAgainOnlyTheRowsItLeavesFarBehind) {
  driver.Run([&] {
    auto* w = new LongListWindow();
    driver.RunPending();
    struct Step {
      int to;
      int placed;
      const char* what;
    };
    const Step steps[] = {
        {30000, 74, "down to 30,000: rows 0..73 (to 2,220) left behind"},
        {0, 130, "back to the top: rows 944..1073 (28,320..32,220) left behind"},
        {30, 0, "a line down: no row falls out of reach"},
        {2000, 11, "to 2,000: rows 0..10 end before 350"},
    };
    for (const Step& s : steps) {
      w->placed = 0;
      w->list->SetScrollPosY(s.to);
      EXPECT_EQ(w->placed, s.placed) << s.what;
    }
    w->Close();
    driver.RunPending();
  });
}

// Inside an ArrangeScope, a box whose size changes and comes back (a skin's
// own size, then its owner's) is laid out alone; one whose size stays
// changed lays out what is around it, once the scope ends.
TEST_F(KitTreeTest, AnArrangeScopeLaysOutOnlyTheBoxWhenItsSizeComesBack) {
  driver.Run([&] {
    auto* w = new LongListWindow();
    driver.RunPending();
    struct Case {
      const char* what;
      std::function<void()> change;
      int rowsPlaced;
      ui::UiRect fixed;  // where the fixed box stands then
      ui::UiRect after;
    };
    const Case cases[] = {
        {"300 wide and back to 200, inner 60 meanwhile",
         [&] {
           w->fixed->SetFixedWidth(300);
           w->inner->SetFixedWidth(60);
           w->fixed->SetFixedWidth(200);
         },
         0, ui::UiRect(0, 550, 200, 600), ui::UiRect(60, 550, 90, 600)},
        {"60 high, and so it stays", [&] { w->fixed->SetFixedHeight(60); }, LongListWindow::kRows,
         ui::UiRect(0, 540, 200, 600), ui::UiRect(60, 540, 90, 600)},
    };
    for (const Case& c : cases) {
      w->placed = 0;
      {
        ui::ArrangeScope scope(w->fixed);
        c.change();
        // Nothing asked for until the scope ends.
        EXPECT_FALSE(w->NeedsLayout()) << c.what;
      }
      driver.RunPending();
      EXPECT_EQ(w->placed, c.rowsPlaced) << c.what;
      EXPECT_EQ(w->fixed->GetPos(), c.fixed) << c.what;
      EXPECT_EQ(w->after->GetPos(), c.after) << c.what;
    }
    w->Close();
    driver.RunPending();
  });
}

int g_released = 0;

class CountedLabel : public ui::Label {
 public:
  ~CountedLabel() override { ++g_released; }
};

// A window whose end is the program's cuts its tree loose when the program
// allows it: nothing of it is released, every control has left the window,
// and a callback posted for one of them does not run. Any other window, or
// the same one while the program does not allow it, releases its tree.
TEST_F(KitTreeTest, AWindowThatEndsTheProgramLeavesItsTreeOnlyWhenAllowed) {
  struct Case {
    const char* what;
    bool asks;
    bool allowed;
    int released;  // of the 3 counted controls
  };
  const Case cases[] = {
      {"asks, allowed", true, true, 0},
      {"asks, not allowed", true, false, 3},
      {"does not ask, allowed", false, true, 3},
  };
  for (const Case& c : cases) {
    driver.Run([&] {
      g_released = 0;
      ui::SetTreesLeftAtProgramEnd(c.allowed);
      auto* w = new TreeWindow();
      if (c.asks) w->LeaveTreeAtEnd();
      auto* first = new CountedLabel();
      w->box1->Add(first);
      w->box3->Add(new CountedLabel());
      w->root->Add(new CountedLabel());
      bool ran = false;
      nbase::ThreadManager::PostDelayedTask(0, first->ToWeakCallback([&ran] { ran = true; }), 50);
      w->Close();
      driver.RunPending();
      EXPECT_EQ(ui::TestDriver::FindWindows(L"TreeWindow").size(), 0u) << c.what;
      EXPECT_EQ(g_released, c.released) << c.what;
      driver.AdvanceTime(100);
      EXPECT_FALSE(ran) << c.what;
      if (c.released == 0) {
        EXPECT_EQ(first->GetWindow(), nullptr) << c.what;
      }
      ui::SetTreesLeftAtProgramEnd(false);
    });
  }
}

}  // namespace
