// Widgets and containers with behaviour of their own: slider, tab box,
// tree view, combo, multi-line edit sizing, delayed release, activation
// messages, double clicks, message filters and repaint requests from other
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;

std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

// The window under test. It records activation states, and its class style is a parameter so that
// a test can open one without double clicks.
class ControlsForm : public ui::WindowImplBase {
 public:
  explicit ControlsForm(UINT classStyle = CS_DBLCLKS) : class_style_(classStyle) {}
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"controls_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"ControlsForm"; }
  UINT GetClassStyle() const override { return class_style_; }
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    // The low word of wParam carries the state, such as WA_ACTIVE; the high word tells whether the
    // window is minimised, so it's cut off. The message is still passed on.
    if (msg == WM_ACTIVATE) activations.push_back(static_cast<int>(LOWORD(wParam)));
    return ui::WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  std::vector<int> activations;

 private:
  UINT class_style_;
};

class KitControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(SkinRoot())); }
  // Creates, shows and activates a form, and hands back a pointer that the tests use without
  // deleting it. The check is an EXPECT because a gtest ASSERT can't be used in a function that
  // returns a value.
  ControlsForm* Open(UINT classStyle = CS_DBLCLKS) {
    auto* form = new ControlsForm(classStyle);
    EXPECT_NE(form->Create(nullptr, L"ControlsForm", WS_CAPTION, 0), nullptr);
    form->ShowWindow(true, true);
    return form;
  }
  ui::TestDriver driver;
};

TEST_F(KitControlsTest, SliderFollowsTheMouseAndReportsValueChanges) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* slider = driver.FindAs<ui::Slider>(form, "slider");
    // Checked first because the mouse points and the expected values below are worked out from
    // this rectangle.
    ASSERT_EQ(slider->GetPos(), ui::UiRect(0, 0, 100, 20));
    std::vector<std::string> seen;
    slider->AttachButtonDown([&](ui::EventArgs*) { seen.push_back("down"); return true; });
    slider->AttachValueChange([&](ui::EventArgs*) {
      seen.push_back("value " + std::to_string(static_cast<int>(slider->GetValue())));
      return true;
    });
    slider->AttachButtonUp([&](ui::EventArgs*) { seen.push_back("up"); return true; });
    driver.MouseDown(form, ui::UiPoint{25, 10});   // 25 of 100 px = 50 of 200
    driver.MouseMove(form, ui::UiPoint{150, 10});  // past the end: the maximum
    driver.MouseUp(form, ui::UiPoint{150, 10});
    // "down" comes before the first value, and the release at the point of the last move adds no
    // third value event.
    EXPECT_EQ(seen, (std::vector<std::string>{"down", "value 50", "value 200", "up"}));
    slider->SetValue(-5);  // by code: kept in range, no event
    EXPECT_EQ(slider->GetValue(), 0);
    EXPECT_EQ(seen.size(), 4u);
  });
}

TEST_F(KitControlsTest, TabBoxShowsOnePage) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* tabs = driver.FindAs<ui::TabBox>(form, "tabs");
    EXPECT_EQ(tabs->GetCurSel(), 1);
    EXPECT_FALSE(driver.Visible(driver.Find(form, "page_0")));
    EXPECT_TRUE(driver.Visible(driver.Find(form, "page_1")));
    // One call has to do both halves, showing the chosen page and hiding the one shown before.
    EXPECT_TRUE(tabs->SelectItem(0));
    EXPECT_TRUE(driver.Visible(driver.Find(form, "page_0")));
    EXPECT_FALSE(driver.Visible(driver.Find(form, "page_1")));
    EXPECT_FALSE(tabs->SelectItem(2));
  });
}

TEST_F(KitControlsTest, TreeNodesCollapseAndLayOutDepthFirst) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* tree = driver.FindAs<ui::TreeView>(form, "tree");
    // Gives each node the same height of 20, so that a node's top in the layout tells its row
    // number.
    auto make = [](const wchar_t* name) {
      auto* n = new ui::TreeNode();
      n->SetName(name);
      n->SetFixedHeight(20);
      return n;
    };
    ui::TreeNode* a = make(L"a");
    ui::TreeNode* b = make(L"b");
    tree->GetRootNode()->AddChildNode(a);
    // Added before a has children, so the rows of a's subtree must later be put in front of b and
    // not at the end.
    tree->GetRootNode()->AddChildNode(b);
    ui::TreeNode* a1 = make(L"a1");
    a->AddChildNode(a1);
    a->AddChildNode(make(L"a2"));
    // Added after a2 but expected before it: depth first gives a, a1, a1x, a2, b.
    a1->AddChildNode(make(L"a1x"));
    EXPECT_EQ(a->GetChildNodeCount(), 2);
    EXPECT_EQ(a1->GetParentNode(), a);
    // The root node isn't counted, so a has depth 0 and its child a1 has 1.
    EXPECT_EQ(a1->GetDepth(), 1);
    form->ProcessLayout();
    // The tree sits below the slider (20) and the tab box (40).
    EXPECT_EQ(driver.Dump(form).substr(driver.Dump(form).find("  TreeView")),
              "  TreeView 'tree' 0,60,200,160\n"
              "    TreeNode 'a' 0,60,200,80\n"
              "    TreeNode 'a1' 0,80,200,100\n"
              "    TreeNode 'a1x' 0,100,200,120\n"
              "    TreeNode 'a2' 0,120,200,140\n"
              "    TreeNode 'b' 0,140,200,160\n"
              "  Combo 'combo' 0,160,200,184\n"
              "  RichEdit 'content' 0,184,100,200\n");
    a->SetExpand(false);
    form->ProcessLayout();
    EXPECT_FALSE(a1->IsVisible());
    // The three rows under a give up their space, so b moves up from 140 to right below a, at 60 +
    // 20 = 80.
    EXPECT_EQ(b->GetPos(), ui::UiRect(0, 80, 200, 100));
    a->SetExpand(true);
    // Takes a1x along with a1, which leaves a, a2 and b of the five rows.
    a->RemoveChildNode(a1);
    driver.RunPending();
    EXPECT_EQ(tree->GetCount(), 3);
    EXPECT_EQ(form->FindControl(L"a1x"), nullptr);
  });
}

// A row selects itself through its list by its own index, so every row's
// index must follow inserts and removals before and after it.
TEST_F(KitControlsTest, ListRowsKeepTheirIndexThroughInsertsAndRemovals) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* tree = driver.FindAs<ui::TreeView>(form, "tree");
    auto make = [](const wchar_t* name) {
      auto* n = new ui::TreeNode();
      n->SetName(name);
      return n;
    };
    ui::TreeNode* root = tree->GetRootNode();
    ui::TreeNode* a = make(L"a");
    ui::TreeNode* c = make(L"c");
    root->AddChildNode(a);
    root->AddChildNode(c);
    a->AddChildNode(make(L"a1"));
    ui::TreeNode* b = make(L"b");
    // The 1 is a place among the root's children, not a row. The row of b becomes 2, because a1
    // sits between a and b.
    root->AddChildNodeAt(b, 1);  // rows: a a1 b c
    b->AddChildNode(make(L"b1"));  // rows: a a1 b b1 c
    // Row 4 is c, which the insertion of b1 has just pushed down from 3.
    ASSERT_TRUE(tree->SelectItem(4, false, false));
    EXPECT_EQ(c->IsSelected(), true);
    // Removing a also takes a1, so c moves from row 4 to row 2 and the selected index has to move
    // with it.
    root->RemoveChildNode(a);  // rows: b b1 c, the selection follows c
    const std::vector<std::wstring> names{L"b", L"b1", L"c"};
    ASSERT_EQ(tree->GetCount(), 3);
    EXPECT_EQ(tree->GetCurSel(), 2);
    for (int i = 0; i < 3; ++i) {
      auto* row = dynamic_cast<ui::ListContainerElement*>(tree->GetItemAt(static_cast<size_t>(i)));
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->GetName(), names[static_cast<size_t>(i)]);
      EXPECT_EQ(row->GetIndex(), i) << ui::WideToUtf8(names[static_cast<size_t>(i)]);
      EXPECT_EQ(row->GetOwner(), tree);
    }
    // Selecting b1 by itself goes through the list at its own place.
    dynamic_cast<ui::ListContainerElement*>(tree->GetItemAt(1))->Selected(true);
    EXPECT_EQ(tree->GetCurSel(), 1);
    EXPECT_FALSE(c->IsSelected());
  });
}

// A list of six rows named 0..5 and another list's row: rows[0..5] are the
// list's by their first place, rows[6] the other list's.
struct SixRows {
  ui::ListBox list;
  ui::ListBox other;
  std::vector<ui::Control*> rows;
  SixRows() {
    for (int i = 0; i < 6; ++i) {
      auto* row = new ui::ListContainerElement();
      row->SetName(std::to_wstring(i));
      list.Add(row);
      rows.push_back(row);
    }
    auto* stranger = new ui::ListContainerElement();
    other.Add(stranger);
    rows.push_back(stranger);
  }
  // The list's rows by name, in its order; each row knows its place and
  // its list (a click selects a row through its own index).
  std::vector<int> rowsInOrder() {
    std::vector<int> got;
    for (int i = 0; i < list.GetCount(); ++i) {
      auto* row = dynamic_cast<ui::ListContainerElement*>(list.GetItemAt(static_cast<size_t>(i)));
      EXPECT_NE(row, nullptr);
      // Returns what was gathered so far; the short result then fails the caller's comparison as
      // well.
      if (!row) return got;
      got.push_back(std::stoi(row->GetName()));
      EXPECT_EQ(row->GetIndex(), i);
      EXPECT_EQ(row->GetOwner(), &list);
    }
    return got;
  }
};

TEST_F(KitControlsTest, ReorderingAListPutsItsRowsInTheGivenOrderAndTheSelectionFollows) {
  struct Case {
    const char* name;
    std::vector<int> order;     // rows by their first place
    std::vector<int> expected;  // the list afterwards
    int selected;               // the row selected before (-1: none)
    bool accepted;
  };
  // A refused order must leave the list untouched, also when its first entries agree with the
  // current order: 0, 1, 0 goes wrong only at its third entry. In the accepted 3, 1 the rest
  // follows as 0, 2, 4, 5.
  const Case cases[] = {
      {"reversed", {5, 4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0}, 1, true},
      {"unchanged", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, 3, true},
      {"first to last", {1, 2, 3, 4, 5, 0}, {1, 2, 3, 4, 5, 0}, 0, true},
      {"last to first", {5, 0, 1, 2, 3, 4}, {5, 0, 1, 2, 3, 4}, 2, true},
      {"one in the middle moved", {0, 1, 4, 2, 3, 5}, {0, 1, 4, 2, 3, 5}, 4, true},
      // Rows the order leaves out (a row of no phone) follow in their order.
      {"some rows named", {3, 1}, {3, 1, 0, 2, 4, 5}, 5, true},
      {"none named", {}, {0, 1, 2, 3, 4, 5}, -1, true},
      {"a row named twice", {2, 1, 2}, {0, 1, 2, 3, 4, 5}, 2, false},
      {"a row named again after the unchanged start", {0, 1, 0}, {0, 1, 2, 3, 4, 5}, -1, false},
      {"a row of another list", {6, 0}, {0, 1, 2, 3, 4, 5}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, so that neither order nor selection carries over to the next
    // one.
    SixRows six;
    ui::ListBox& list = six.list;
    const std::vector<ui::Control*>& rows = six.rows;
    if (c.selected >= 0) {
      // Selected before the handler is attached, so the preparation can't add to the event count.
      ASSERT_TRUE(list.SelectItem(c.selected, false, false));
    }
    int events = 0;
    list.AttachSelect([&events](ui::EventArgs*) {
      ++events;
      return true;
    });
    std::vector<ui::Control*> order;
    for (int i : c.order) order.push_back(rows[static_cast<size_t>(i)]);
    EXPECT_EQ(list.ReorderItems(order), c.accepted);
    EXPECT_EQ(six.rowsInOrder(), c.expected);
    if (c.selected >= 0) {
      // Looks up where the selected row should end. For "reversed", row 1 is found at place 4 of
      // 5, 4, 3, 2, 1, 0, so the list must report 4.
      const auto at = std::find(c.expected.begin(), c.expected.end(), c.selected) - c.expected.begin();
      EXPECT_EQ(list.GetCurSel(), at);
      // The pointer from before the call still leads to the selected row: reordering moves the
      // same objects and makes no new ones.
      EXPECT_TRUE(dynamic_cast<ui::ListContainerElement*>(rows[static_cast<size_t>(c.selected)])->IsSelected());
    } else {
      EXPECT_EQ(list.GetCurSel(), -1);
    }
    // The selected index may change, but the selected row doesn't, so no select event is raised.
    EXPECT_EQ(events, 0);
  }
}

TEST_F(KitControlsTest, RemovingRowsAtOnceKeepsTheOthersInOrderAndTheSelectionOnItsRow) {
  struct Case {
    const char* name;
    std::vector<int> removed;   // rows by their first place; 6 is another list's
    std::vector<int> expected;  // the list afterwards
    int selected;               // the row selected before (-1: none)
    // Counts rows that really left this list. Naming 3, 6 and 3 gives 1, as the repeat and the
    // other list's row don't count.
    size_t count;               // rows removed
  };
  // With "every other row", 0, 2 and 4 remain and the selected row 4 moves to place 2. With "the
  // first rows", row 5 moves to place 3, two rows up.
  const Case cases[] = {
      {"every other row", {5, 1, 3}, {0, 2, 4}, 4, 3},
      {"the selected row", {2}, {0, 1, 3, 4, 5}, 2, 1},
      {"all rows", {0, 1, 2, 3, 4, 5}, {}, 0, 6},
      {"the first rows, the selected one after them", {0, 1}, {2, 3, 4, 5}, 5, 2},
      {"a row named twice, one of another list", {3, 6, 3}, {0, 1, 2, 4, 5}, 5, 1},
      {"none", {}, {0, 1, 2, 3, 4, 5}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SixRows six;
    ui::ListBox& list = six.list;
    ui::ListBox& other = six.other;
    const std::vector<ui::Control*>& rows = six.rows;
    ui::Control* stranger = rows[6];
    if (c.selected >= 0) {
      ASSERT_TRUE(list.SelectItem(c.selected, false, false));
    }
    int events = 0;
    list.AttachSelect([&events](ui::EventArgs*) {
      ++events;
      return true;
    });
    std::vector<ui::Control*> named;
    for (int i : c.removed) named.push_back(rows[static_cast<size_t>(i)]);
    EXPECT_EQ(list.RemoveItems(named), c.count);
    EXPECT_EQ(six.rowsInOrder(), c.expected);
    // If the selected row was removed, find returns the end and at equals the size: taking out row
    // 2 leaves five rows and gives 5. That sends the case to the branch that expects no selection.
    const auto at = std::find(c.expected.begin(), c.expected.end(), c.selected) - c.expected.begin();
    if (c.selected >= 0 && at < static_cast<long>(c.expected.size())) {
      EXPECT_EQ(list.GetCurSel(), at);
      EXPECT_TRUE(dynamic_cast<ui::ListContainerElement*>(rows[static_cast<size_t>(c.selected)])->IsSelected());
    } else {
      // Losing the selected row clears the selection; no neighbour takes its place.
      EXPECT_EQ(list.GetCurSel(), -1);
    }
    // Holds even where the selection was lost with its row: removal raises no select event.
    EXPECT_EQ(events, 0);
    // The other list's row stays where it was.
    EXPECT_EQ(other.GetCount(), 1);
    EXPECT_EQ(stranger->GetParent(), &other);
  }
}

TEST_F(KitControlsTest, ComboSelectsItsItems) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* combo = driver.FindAs<ui::Combo>(form, "combo");
    for (const wchar_t* text : {L"超清", L"高清", L"普通"}) {
      auto* item = new ui::ListContainerElement();
      item->SetText(text);
      combo->Add(item);
    }
    int selects = 0;
    combo->AttachSelect([&](ui::EventArgs* args) {
      // The event carries the index of the new item. Had the SelectItem(1) below raised an event,
      // this check would fail with 1.
      EXPECT_EQ(args->wParam, 2u);
      ++selects;
      return true;
    });
    combo->SelectItem(1);  // by code, no event
    EXPECT_EQ(combo->GetText(), L"高清");
    // Goes through the driver as a user's choice would, so unlike the call on the combo itself it
    // raises the event, once.
    EXPECT_TRUE(driver.SelectItem(combo, 2));
    EXPECT_EQ(combo->GetCurSel(), 2);
    EXPECT_EQ(combo->GetText(), L"普通");
    EXPECT_EQ(selects, 1);
  });
}

TEST_F(KitControlsTest, MultiLineEditMeasuresItsTextAtItsWidth) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* edit = driver.FindAs<ui::RichEdit>(form, "content");
    // Font 12: ASCII 6 px, others 12 px, lines 16 px; width 100.
    edit->SetText(L"一二三四五六七八九十");  // 120 px: two lines, 8 + 2 characters
    // Eight characters take 96 of the 100 pixels and a ninth would need 108, so the line breaks
    // there. The width is that of the widest line and not the 100 offered; two lines of 16 make
    // 32.
    EXPECT_EQ(edit->GetNaturalSize(100, 0), (ui::UiSize{96, 32}));
    edit->SetText(L"ab\ncd\r\n\r\nef");
    // A \r\n pair counts as one break and the empty line keeps its height: ab, cd, an empty line
    // and ef make 4 * 16 = 64. The widest line has two letters, 2 * 6 = 12.
    EXPECT_EQ(edit->GetNaturalSize(100, 0), (ui::UiSize{12, 64}));
    form->ProcessLayout();
    EXPECT_EQ(edit->GetPos().GetHeight(), 64);
    edit->SetText(L"");
    // Empty text still takes one line of height, so the control doesn't collapse to nothing.
    EXPECT_EQ(edit->GetNaturalSize(100, 0), (ui::UiSize{0, 16}));
  });
}

TEST_F(KitControlsTest, AHostMeasurerReplacesTheHeadlessMetrics) {
  driver.Run([&] {
    // Makes each character as wide as the font size and a line as high: "abc" at font 12 is 36 by
    // 12, against 18 by 16 from the built-in metrics.
    ui::SetTextMeasurer([](const std::wstring& text, int font, bool, int) {
      return ui::UiSize{static_cast<int>(text.size()) * font, font};
    });
    ControlsForm* form = Open();
    auto* edit = driver.FindAs<ui::RichEdit>(form, "content");
    edit->SetText(L"abc");
    EXPECT_EQ(edit->GetNaturalSize(100, 0), (ui::UiSize{36, 12}));
    // The measurer is set for the whole kit and not for one form, so it has to be taken out before
    // other tests measure text. The next check shows that the change works at once, without
    // setting the text again.
    ui::SetTextMeasurer(nullptr);
    EXPECT_EQ(edit->GetNaturalSize(100, 0), (ui::UiSize{18, 16}));
  });
}

TEST_F(KitControlsTest, FixedSizesScaleUnlessToldNot) {
  // Starts the driver again over the one from SetUp, now at a scale of 150 percent, so 100 becomes
  // 150.
  driver.Startup(SkinRoot(), nullptr, 150);
  driver.Run([&] {
    ControlsForm* form = Open();
    ui::Control* edit = driver.Find(form, "content");
    edit->SetFixedWidth(100);
    EXPECT_EQ(edit->GetFixedWidth(), 150);
    // With false the number is taken as it is, without scaling.
    edit->SetFixedWidth(100, false);
    EXPECT_EQ(edit->GetFixedWidth(), 100);
    edit->SetMargin(ui::UiRect(2, 4, 0, 0));
    EXPECT_EQ(edit->GetMargin(), ui::UiRect(3, 6, 0, 0));
    form->SetMinInfo(200, 100);
    EXPECT_EQ(form->GetMinInfo(), (ui::UiSize{300, 150}));
    // The 10 is raised to the minimum width, which is already scaled: 200 * 1.5 = 300.
    form->Resize(10, 10);
    EXPECT_EQ(form->GetWindowRect().GetWidth(), 300);
  });
}

TEST_F(KitControlsTest, RemovingAControlInsideItsOwnHandlerIsSafe) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* root = form->GetRoot();
    auto* button = new ui::Button();
    button->SetName(L"btn_remove_me");
    button->SetFixedHeight(20);
    root->Add(button);
    // Gives the new button its rectangle before it's clicked.
    form->ProcessLayout();
    bool after = false;
    button->AttachClick([&, button](ui::EventArgs* args) {
      // Removes the sender while its own click is still being handled, so the button must outlive
      // this call: the next statement reads its name, and the code that called the handler has yet
      // to return.
      root->Remove(button);
      // Still alive until the message ends.
      after = args->pSender == button && button->GetName() == L"btn_remove_me";
      return true;
    });
    driver.Click(button);
    EXPECT_TRUE(after);
    // Once the click is over, the name must no longer lead to the removed button.
    EXPECT_EQ(form->FindControl(L"btn_remove_me"), nullptr);
  });
}

TEST_F(KitControlsTest, ActivationAndDoubleClicksFollowTheClassStyle) {
  driver.Run([&] {
    ControlsForm* first = Open();
    // Style 0 leaves out CS_DBLCLKS. Opening this form also takes the activation from the first,
    // which therefore has seen WA_ACTIVE and then WA_INACTIVE.
    ControlsForm* second = Open(0);
    EXPECT_EQ(first->activations, (std::vector<int>{WA_ACTIVE, WA_INACTIVE}));
    EXPECT_EQ(ui::GetActiveWindowHandle(), second->GetHWND());
    for (ControlsForm* form : {first, second}) {
      auto* combo = driver.Find(form, "combo");
      int doubles = 0;
      int downs = 0;
      combo->AttachEvent(ui::kEventMouseDoubleClick, [&](ui::EventArgs*) { ++doubles; return true; });
      combo->AttachButtonDown([&](ui::EventArgs*) { ++downs; return true; });
      driver.DoubleClick(combo);
      // Both presses count as button downs on either form. The class style decides only whether
      // the second one also raises a double click.
      EXPECT_EQ(downs, 2);
      EXPECT_EQ(doubles, form == first ? 1 : 0);
    }
    // Two windows carry this class name; the first one opened is returned, although the second is
    // active.
    EXPECT_EQ(ui::FindWindow(L"ControlsForm", L""), first->GetHWND());
    EXPECT_EQ(ui::FindWindow(L"NoSuchClass", L""), nullptr);
  });
}

class SwallowChars : public ui::IUIMessageFilter {
 public:
  LRESULT MessageHandler(UINT msg, WPARAM, LPARAM, bool& handled) override {
    // Other messages leave handled as it was, so they go on to the window.
    if (msg == WM_CHAR) {
      handled = true;
      ++swallowed;
    }
    return 0;
  }
  int swallowed = 0;
};

TEST_F(KitControlsTest, MessageFiltersSeeMessagesFirst) {
  driver.Run([&] {
    ControlsForm* form = Open();
    SwallowChars filter;
    // The form is given the address of a local object, so the filter must be removed before this
    // scope ends.
    form->AddMessageFilter(&filter);
    auto* edit = driver.FindAs<ui::RichEdit>(form, "content");
    driver.Type(edit, "abc");
    // One WM_CHAR for each letter of "abc", and none of them reaches the edit.
    EXPECT_EQ(filter.swallowed, 3);
    EXPECT_EQ(edit->GetText(), L"");
    form->RemoveMessageFilter(&filter);
    driver.Type(edit, "d");
    EXPECT_EQ(edit->GetText(), L"d");
  });
}

TEST_F(KitControlsTest, InvalidateFromAnotherThreadRunsOnTheUiThread) {
  driver.Run([&] {
    ControlsForm* form = Open();
    ui::Control* slider = driver.Find(form, "slider");
    // Taken after the form is open, since only the difference made by the worker's call matters.
    int before = slider->GetInvalidateCount();
    std::thread worker([slider] { slider->Invalidate(); });
    worker.join();
    // The join proves that Invalidate has returned on the worker, yet the count stands still: the
    // request is only queued until this thread runs its pending work.
    EXPECT_EQ(slider->GetInvalidateCount(), before);
    driver.RunPending();
    EXPECT_EQ(slider->GetInvalidateCount(), before + 1);
  });
}

}  // namespace

namespace {

// Matches beginnings only, so a caller can leave out the end of an operation, such as a colour,
// that it doesn't want to fix.
bool Has(const std::vector<std::string>& ops, const std::string& prefix) {
  for (const std::string& op : ops)
    if (op.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

TEST_F(KitControlsTest, ACheckBoxWithoutALookOfItsOwnDrawsATickBoxInBothStates) {
  driver.Run([&] {
    ui::CheckBox plain;
    plain.SetText(L"自动登录");
    plain.SetPos(ui::UiRect(10, 0, 110, 20));
    ASSERT_TRUE(plain.DrawsTickBox());
    // 14 pixels square at the left, centred in the height; the text 6 after.
    EXPECT_EQ(plain.GetTickBoxRect(), ui::UiRect(10, 3, 24, 17));
    // Four characters of 12 pixels, the box of 14 and the gap of 6 make 68.
    EXPECT_EQ(plain.EstimateText(ui::UiSize{0, 0}).cx, 4 * 12 + 14 + 6);
    ui::RecordingRenderContext unticked;
    plain.Paint(&unticked, plain.GetPos());
    EXPECT_TRUE(Has(unticked.ops, "fill 10,3,24,17 #FFFFFFFF")) << unticked.ops.size();
    EXPECT_TRUE(Has(unticked.ops, "rect 10,3,24,17 "));
    // The text starts behind the box and the gap, at 10 + 14 + 6 = 30, and keeps the control's
    // right edge.
    EXPECT_TRUE(Has(unticked.ops, "text 30,0,110,20 "));
    plain.Selected(true);
    ui::RecordingRenderContext ticked;
    plain.Paint(&ticked, plain.GetPos());
    EXPECT_TRUE(Has(ticked.ops, "fill 10,3,24,17 #FF2F6BFF"));
    // Compares the complete lists, so the two states must differ in what they draw.
    EXPECT_NE(ticked.ops, unticked.ops);

    // A skin's own look wins; "tickbox" forces either way.
    struct Case {
      const wchar_t* attribute;
      const wchar_t* value;
      bool draws;
    } cases[] = {{L"normalimage", L"common/checkbox_unselected.png", false},
                 {L"selectednormalimage", L"common/checkbox_selected.png", false},
                 {L"bkcolor", L"#FFFFFFFF", false},
                 {L"selectedtextcolor", L"#FF2F6BFF", false},
                 {L"hotcolor", L"#22FFFFFF", false}};
    for (const Case& c : cases) {
      // A new box for each case, so that a single attribute has to be enough to switch the tick
      // box off.
      ui::CheckBox styled;
      styled.SetText(L"x");
      styled.SetAttribute(std::wstring(c.attribute), std::wstring(c.value));
      EXPECT_EQ(styled.DrawsTickBox(), c.draws) << ui::WideToUtf8(c.attribute);
      // Set after the look, and it has to win over it.
      styled.SetAttribute(std::wstring(L"tickbox"), std::wstring(L"true"));
      EXPECT_TRUE(styled.DrawsTickBox()) << ui::WideToUtf8(c.attribute);
    }
    ui::CheckBox off;
    off.SetAttribute(std::wstring(L"tickbox"), std::wstring(L"false"));
    EXPECT_FALSE(off.DrawsTickBox());
    // Without a tick box the rectangle is empty, so it takes up no space.
    EXPECT_TRUE(off.GetTickBoxRect().IsRectEmpty());
  });
}

TEST_F(KitControlsTest, ASliderHandleTravelsTheTrackLessItsWidthUnderTheMouse) {
  driver.Run([&] {
    ControlsForm* form = Open();
    auto* slider = driver.FindAs<ui::Slider>(form, "slider");
    ASSERT_EQ(slider->GetPos(), ui::UiRect(0, 0, 100, 20));
    // Without a handle size the other slider test maps the full 100 pixels to the range. A handle
    // 20 wide leaves 100 - 20 = 80 for its left edge to travel.
    slider->SetAttribute(std::wstring(L"thumbsize"), std::wstring(L"20,20"));
    EXPECT_EQ(slider->GetThumbRect(), ui::UiRect(0, 0, 20, 20));
    // The mouse carries the handle's centre: 80 pixels of travel for 200.
    driver.MouseDown(form, ui::UiPoint{10, 10});
    // The point 10 is the centre of the handle at rest, so pressing there doesn't move the value.
    EXPECT_EQ(slider->GetValue(), 0);
    driver.MouseMove(form, ui::UiPoint{60, 10});
    EXPECT_EQ(slider->GetValue(), 125);  // (60 - 10) * 200 / 80
    // The left edge follows from the value: 125 * 80 / 200 = 50, which puts the centre back under
    // the mouse at 60.
    EXPECT_EQ(slider->GetThumbRect(), ui::UiRect(50, 0, 70, 20));
    driver.MouseMove(form, ui::UiPoint{98, 10});
    driver.MouseUp(form, ui::UiPoint{98, 10});
    // (98 - 10) * 200 / 80 would be 220, so the value is held at the maximum and the handle stops
    // at 80, flush with the end of the track.
    EXPECT_EQ(slider->GetValue(), 200);
    EXPECT_EQ(slider->GetThumbRect(), ui::UiRect(80, 0, 100, 20));
    ui::RecordingRenderContext ctx;
    slider->Paint(&ctx, slider->GetPos());
    // The handle is painted at the same rectangle that GetThumbRect reports, so what is seen and
    // what is computed agree.
    EXPECT_TRUE(Has(ctx.ops, "fill 80,0,100,20 #FFFFFFFF"));
    EXPECT_TRUE(Has(ctx.ops, "rect 80,0,100,20 "));
  });
}
