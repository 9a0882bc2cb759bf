// Skins, resources, the language table and the layout rules of the kit's
// README, with expected rectangles worked out by hand from those rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/kit/ui/ui.h"

namespace {

namespace fs = std::filesystem;

// Built from the VX_SOURCE_DIR macro, so the tests find their skins whatever folder they are run
// from.
std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

// Made by the factory that Start hands to GlobalManager::Startup. DumpTree prints GetType, so this
// string is also the word expected at the start of the control's line in a dump.
class MyCustom : public ui::Control {
 public:
  std::wstring GetType() const override { return L"MyCustom"; }
};
// Made by TestForm::CreateControl, not by the global factory, so a form that holds both kinds
// shows that each route works.
class WindowOwn : public ui::Label {
 public:
  std::wstring GetType() const override { return L"WindowOwn"; }
};

// A window on one skin file of the "vexa" folder. It notes what InitWindow finds, so that a test
// can check afterwards how far the window was built at that moment.
class TestForm : public ui::WindowImplBase {
 public:
  explicit TestForm(std::wstring file) : file_(std::move(file)) {}
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return file_; }
  std::wstring GetWindowClassName() const override { return L"TestForm"; }
  // Null means "not mine" and is no error: custom_form.xml still gets its MyCustom from the
  // factory given to Startup.
  ui::Control* CreateControl(const std::wstring& cls) override {
    return cls == L"WindowOwn" ? new WindowOwn() : nullptr;
  }
  // Runs while Open is still creating the window. The tree must already be there, with its names
  // known and the root laid out; the first test expects 400 x 300 here. Both lines check GetRoot
  // first, so a missing tree gives false and a default rectangle, not a crash.
  void InitWindow() override {
    root_seen_in_init = GetRoot() != nullptr && FindControl(L"root") != nullptr;
    root_rect_in_init = GetRoot() ? GetRoot()->GetPos() : ui::UiRect();
  }
  bool root_seen_in_init = false;
  ui::UiRect root_rect_in_init;

 private:
  std::wstring file_;
};

// Scale and resources belong to process-wide singletons, so each test here brings them up itself
// and TearDown puts them back.
class KitSkinTest : public ::testing::Test {
 protected:
  // The scale comes first, so that whatever Startup loads and the windows build later already sees
  // it.
  void Start(int scale) {
    ui::DpiManager::GetInstance()->SetScale(scale);
    ASSERT_TRUE(ui::GlobalManager::Startup(SkinRoot(), [](const std::wstring& cls) -> ui::Control* {
      return cls == L"MyCustom" ? new MyCustom() : nullptr;
    }, true));
  }
  // Also runs when a test stopped at a failed ASSERT. Without the reset, a test at 150% would
  // leave its scale to the next one.
  void TearDown() override {
    ui::GlobalManager::Shutdown();
    ui::DpiManager::GetInstance()->SetScale(100);
  }
  // The tests end the form with DestroyWindow, while the GlobalManager is still up, and do not
  // delete it. The check is an EXPECT because a gtest ASSERT can't be used in a function that
  // returns a value.
  TestForm* Open(const std::wstring& file) {
    auto* form = new TestForm(file);
    EXPECT_NE(form->Create(nullptr, L"TestForm", WS_CAPTION | WS_SYSMENU, 0), nullptr);
    return form;
  }
};

// Down the root: 300 less 10 at both ends, less 30 for the top, 50 for the list and two gaps of 5,
// leaves "middle" 190, from 45 to 235. Four tiles of 60 with gaps of 10 take 270 of 275, so they
// start 2 in, at 117. Three rows of 25 in a list 50 high give the scroll range 25; row2 is dumped
// at its place although it lies below the view.
TEST_F(KitSkinTest, SampleWindowLayoutAt100Percent) {
  Start(100);
  TestForm* form = Open(L"sample_form.xml");
  EXPECT_TRUE(form->root_seen_in_init);
  EXPECT_EQ(form->root_rect_in_init, ui::UiRect(0, 0, 400, 300));
  EXPECT_EQ(ui::DumpTree(form->GetRoot()),
            "VBox 'root' 0,0,400,300\n"
            "  HBox 'top' 10,10,390,40\n"
            "    Label 'title' 10,10,44,40\n"
            "    Control 'spacer' 48,10,306,40\n"
            "    Button 'btn_ok' 310,15,390,35\n"
            "  HBox 'middle' 10,45,390,235\n"
            "    VBox 'left' 10,45,110,235\n"
            "      Label 'l1' 60,45,110,65\n"
            "      Label 'l2' 10,65,110,86\n"
            "      Label 'hidden_label' 0,0,0,0 hidden\n"
            "    TileBox 'tiles' 115,45,390,235\n"
            "      Control 't1' 117,45,177,85\n"
            "      Control 't2' 187,45,247,85\n"
            "      Control 't3' 257,45,317,85\n"
            "      Control 't4' 327,45,387,85\n"
            "      Control 't5' 132,90,162,110\n"
            "  ListBox 'list' 10,240,390,290 scroll=0/25\n"
            "    ListContainerElement 'row0' 10,240,390,265\n"
            "    ListContainerElement 'row1' 10,265,390,290\n"
            "    ListContainerElement 'row2' 10,290,390,315\n"
            "  Control 'floater' 342,264,382,284 float\n");
  // Scrolling clamps to the range and shows in the dump.
  auto* list = dynamic_cast<ui::ListBox*>(form->FindControl(L"list"));
  ASSERT_NE(list, nullptr);
  int scroll_events = 0;
  list->AttachScrollChange([&](ui::EventArgs*) { ++scroll_events; return true; });
  list->SetScrollPosY(100);
  EXPECT_EQ(list->GetScrollPos().cy, 25);
  EXPECT_EQ(list->GetVerticalScrollBar()->GetScrollRange(), 25);
  // The list already stands at 25 after the clamped call above, so this one moves nothing and the
  // count stays at 1.
  list->SetScrollPosY(25);
  EXPECT_EQ(scroll_events, 1);
  form->DestroyWindow();
}

// Each length is scaled and rounded by itself, so the results are not simply 1.5 times those at
// 100%. The gap of 5 becomes 8, which puts "middle" at 60 + 8 = 68. A row of 25 becomes 38, so
// three rows make 114 in a list of 75, and the range is 39, not 37 or 38.
TEST_F(KitSkinTest, SampleWindowLayoutAt150Percent) {
  Start(150);
  TestForm* form = Open(L"sample_form.xml");
  EXPECT_EQ(ui::DumpTree(form->GetRoot()),
            "VBox 'root' 0,0,600,450\n"
            "  HBox 'top' 15,15,585,60\n"
            "    Label 'title' 15,15,66,60\n"
            "    Control 'spacer' 72,15,459,60\n"
            "    Button 'btn_ok' 465,22,585,52\n"
            "  HBox 'middle' 15,68,585,352\n"
            "    VBox 'left' 15,68,165,352\n"
            "      Label 'l1' 90,68,165,98\n"
            "      Label 'l2' 15,98,165,130\n"
            "      Label 'hidden_label' 0,0,0,0 hidden\n"
            "    TileBox 'tiles' 173,68,585,352\n"
            "      Control 't1' 176,68,266,128\n"
            "      Control 't2' 281,68,371,128\n"
            "      Control 't3' 386,68,476,128\n"
            "      Control 't4' 491,68,581,128\n"
            "      Control 't5' 199,136,244,166\n"
            "  ListBox 'list' 15,360,585,435 scroll=0/39\n"
            "    ListContainerElement 'row0' 15,360,585,398\n"
            "    ListContainerElement 'row1' 15,398,585,436\n"
            "    ListContainerElement 'row2' 15,436,585,474\n"
            "  Control 'floater' 513,396,573,426 float\n");
  EXPECT_EQ(form->GetMinInfo(), (ui::UiSize{300, 225}));
  form->DestroyWindow();
}

TEST_F(KitSkinTest, GlobalAndWindowResourcesApply) {
  Start(100);
  TestForm* form = Open(L"sample_form.xml");
  ui::Control* ok = form->FindControl(L"btn_ok");
  ASSERT_NE(ok, nullptr);
  // The class gives width, colour and font; the element's own height wins.
  EXPECT_EQ(ok->GetFixedWidth(), 80);
  EXPECT_EQ(ok->GetFixedHeight(), 20);
  // The control keeps the colour's name; only ResolveColor turns it into a value.
  EXPECT_EQ(ok->GetStateTextColor(ui::kControlStateNormal), L"white");
  EXPECT_EQ(ok->ResolveColor(L"white"), 0xFFFFFFFFu);
  EXPECT_EQ(ok->GetFontSize(), 16);
  EXPECT_EQ(ok->GetText(), L"确定");
  // A colour defined in the window resolves for its controls; the default
  // font is the global one marked default.
  ui::Control* l1 = form->FindControl(L"l1");
  EXPECT_EQ(l1->ResolveColor(l1->GetStateTextColor(ui::kControlStateNormal)), 0xFF2080F0u);
  EXPECT_EQ(form->FindControl(L"title")->GetFontSize(), 12);
  // The window's class "listitem" hides the global one of the same name.
  EXPECT_EQ(form->FindControl(L"row0")->GetBkColor(), L"white");
  form->DestroyWindow();
}

TEST_F(KitSkinTest, EveryNamedControlIsFoundAndMissingOnesAreNull) {
  Start(100);
  TestForm* form = Open(L"sample_form.xml");
  for (const char* name : {"root", "top", "title", "spacer", "btn_ok", "middle", "left", "l1", "l2", "hidden_label",
                           "tiles", "t1", "t2", "t3", "t4", "t5", "list", "row0", "row1", "row2", "floater"}) {
    // The overload for narrow strings; the other lookups use the wide one. Hidden controls such as
    // "hidden_label" must be found too.
    ui::Control* c = form->FindControl(std::string(name));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->GetUTF8Name(), name);
  }
  EXPECT_EQ(form->FindControl(L"no_such_control"), nullptr);
  auto* list = dynamic_cast<ui::Box*>(form->FindControl(L"list"));
  EXPECT_EQ(list->FindSubControl(L"row2"), form->FindControl(L"row2"));
  // "btn_ok" is in the window but under "top", and a box searches only below itself.
  EXPECT_EQ(list->FindSubControl(L"btn_ok"), nullptr);
  form->DestroyWindow();
}

// An unknown element drops out together with what is inside it, but its later siblings are still
// built. "after_unknown" takes the width the two custom controls leave: 200 - 50 - 60 = 90.
TEST_F(KitSkinTest, CustomControlsComeFromTheFactoriesAndUnknownElementsAreSkipped) {
  Start(100);
  TestForm* form = Open(L"custom_form.xml");
  EXPECT_EQ(form->FindControl(L"from_factory")->GetType(), L"MyCustom");
  EXPECT_EQ(form->FindControl(L"from_window")->GetType(), L"WindowOwn");
  EXPECT_EQ(form->FindControl(L"unknown"), nullptr);
  EXPECT_EQ(form->FindControl(L"child_of_unknown"), nullptr);
  // The shadow surrounds the root: window 208 x 108, root inset by 4.
  EXPECT_EQ(form->GetWindowRect().GetWidth(), 208);
  EXPECT_EQ(form->GetWindowRect().GetHeight(), 108);
  EXPECT_EQ(ui::DumpTree(form->GetRoot()),
            "HBox 'root' 4,4,204,104\n"
            "  MyCustom 'from_factory' 4,4,54,104\n"
            "  WindowOwn 'from_window' 54,4,114,104\n"
            "  Label 'after_unknown' 114,4,204,104\n");
  // With false the position leaves the shadow out: 114 - 4 = 110 and 4 - 4 = 0.
  EXPECT_EQ(form->FindControl(L"after_unknown")->GetPos(false), ui::UiRect(110, 0, 200, 100));
  form->DestroyWindow();
}

// Calls Startup itself instead of Start, because the resources must come from the copy; TearDown
// still shuts the manager down.
TEST_F(KitSkinTest, RowSkinFillsBoxesFromTheCache) {
  // A private copy of the resources, so the row file can change on disk.
  fs::path tmp = fs::temp_directory_path() / ("kit_skin_" + std::to_string(::getpid()));
  // A run that stopped at an ASSERT never reaches the cleanup at the end. fs::copy without an
  // overwrite option fails on files that already exist, so the folder has to go first.
  fs::remove_all(tmp);
  fs::copy(fs::path(ui::WideToUtf8(SkinRoot())), tmp, fs::copy_options::recursive);
  ui::DpiManager::GetInstance()->SetScale(100);
  ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide(tmp.string()), nullptr, true));

  ui::ListContainerElement first;
  // Filling puts the attributes of the file's root on the box passed in, here the height of 30,
  // and adds the root's children to it.
  ASSERT_TRUE(ui::GlobalManager::FillBoxWithCache(&first, L"vexa/row_item.xml"));
  EXPECT_EQ(first.GetFixedHeight(), 30);
  ASSERT_EQ(first.GetCount(), 2);
  // The file changes on disk; the cached form is used again.
  {
    // The block closes the stream, so the new text is on disk before anything reads the file
    // again. Skin paths such as "vexa/row_item.xml" are relative to themes/default.
    std::ofstream out(tmp / "themes/default/vexa/row_item.xml", std::ios::trunc);
    out << "<ListContainerElement height=\"99\"/>";
  }
  ui::ListContainerElement second;
  // The backslash is deliberate: both spellings must reach the same cached form. Were they kept
  // apart, this call would read the changed file and give 99.
  ASSERT_TRUE(ui::GlobalManager::FillBoxWithCache(&second, L"vexa\\row_item.xml"));
  EXPECT_EQ(second.GetFixedHeight(), 30);
  ASSERT_EQ(second.GetCount(), 2);
  EXPECT_NE(second.FindSubControl(L"btn_delete"), nullptr);
  EXPECT_EQ(second.FindSubControl(L"label_name")->GetText(), L"row");
  // The uncached builder reads the new file.
  ui::ListContainerElement third;
  ASSERT_TRUE(ui::GlobalManager::FillBox(&third, L"vexa/row_item.xml"));
  EXPECT_EQ(third.GetFixedHeight(), 99);
  EXPECT_EQ(third.GetCount(), 0);
  // A missing file fills nothing and says so.
  ui::Box none;
  EXPECT_FALSE(ui::GlobalManager::FillBoxWithCache(&none, L"vexa/missing.xml"));
  EXPECT_EQ(ui::GlobalManager::CreateBoxWithCache(L"vexa/missing.xml"), nullptr);
  fs::remove_all(tmp);
}

TEST_F(KitSkinTest, RowLayoutInItsBox) {
  Start(100);
  // The caller owns the box. It is released at the end of the test body, before TearDown shuts the
  // manager down.
  std::unique_ptr<ui::Box> row(ui::GlobalManager::CreateBoxWithCache(L"vexa/row_item.xml"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetType(), L"ListContainerElement");
  // A plain box: children placed by the float rule in the whole row.
  row->SetPos(ui::UiRect(0, 0, 200, 30));
  // Nothing flows here, so both children start at x 0 and overlap. The button, 20 high, is centred
  // in the 30: (30 - 20) / 2 = 5.
  EXPECT_EQ(ui::DumpTree(row.get()),
            "ListContainerElement '' 0,0,200,30\n"
            "  Label 'label_name' 0,0,18,30\n"
            "  Button 'btn_delete' 0,5,20,25\n");
}

// Startup has loaded the table from the skin folder; the test only asks.
TEST_F(KitSkinTest, LanguageIdsResolve) {
  Start(100);
  auto* lang = ui::MutiLanguage::GetInstance();
  EXPECT_EQ(lang->GetStringViaID(L"STRING_OK"), L"确定");
  EXPECT_EQ(lang->GetStringViaID(std::string("STRING_SYSTEM_TIPS")), "系统提示");
  // Expected with one real line break, not a backslash followed by an n.
  EXPECT_EQ(lang->GetStringViaID(L"STRING_TWO_LINES"), L"第一行\n第二行");
  EXPECT_EQ(lang->GetStringViaID(L"STRING_OK_DUP"), L"second");
  EXPECT_EQ(lang->GetStringViaID(L"STRING_NOT_THERE"), L"");
}

// Boxes built in code, laid out without a window.
TEST(KitLayout, StretchSharesRemainderAndLimits) {
  // These tests have no fixture, so each sets the scale it counts on.
  ui::DpiManager::GetInstance()->SetScale(100);
  ui::HBox row;
  std::vector<ui::Control*> kids;
  for (int i = 0; i < 3; ++i) {
    kids.push_back(new ui::Control());
    // The row takes the control over; the test keeps the pointer only to look at it.
    row.Add(kids.back());
  }
  row.SetPos(ui::UiRect(0, 0, 100, 10));
  // 100 over three: the first gets the extra pixel.
  EXPECT_EQ(kids[0]->GetPos(), ui::UiRect(0, 0, 34, 10));
  EXPECT_EQ(kids[1]->GetPos(), ui::UiRect(34, 0, 67, 10));
  EXPECT_EQ(kids[2]->GetPos(), ui::UiRect(67, 0, 100, 10));
  // A maximum caps its share; the difference is not handed on.
  kids[1]->SetMaxWidth(20);
  kids[2]->SetMinHeight(4);
  kids[2]->SetMaxHeight(6);
  kids[2]->SetVerAlignType(ui::kVerAlignBottom);
  // The shares are still 34, 33 and 33. The second child uses 20 of its 33, the third follows at
  // 54, and the last 13 pixels stay empty. The third is at most 6 high and sits at the bottom, so
  // it runs from 4 to 10.
  row.SetPos(ui::UiRect(0, 0, 100, 10));
  EXPECT_EQ(kids[1]->GetPos(), ui::UiRect(34, 0, 54, 10));
  EXPECT_EQ(kids[2]->GetPos(), ui::UiRect(54, 4, 87, 10));
  // Fixed children wider than the box leave stretch ones nothing.
  kids[0]->SetFixedWidth(120);
  row.SetPos(ui::UiRect(0, 0, 100, 10));
  // The remainder is 100 - 120 = -20, which must come out as a width of 0, not a negative one.
  EXPECT_EQ(kids[1]->GetPos().GetWidth(), 0);
}

TEST(KitLayout, ARowTooNarrowForAllLeavesOutItsFirstChildrenWhole) {
  ui::DpiManager::GetInstance()->SetScale(100);
  ui::HBox row;
  // With this set, fixed children are left out whole from the front until the rest fits. The
  // stretching spacer is not left out, though it comes first; it takes what remains.
  row.SetAttribute(L"dropfirst", L"true");
  row.SetAttribute(L"childmargin", L"2");
  auto* spacer = new ui::Control();
  auto* a = new ui::Control();
  auto* b = new ui::Control();
  auto* c = new ui::Control();
  a->SetFixedWidth(30);
  a->SetMargin(ui::UiRect(4, 0, 0, 0));
  b->SetFixedWidth(20);
  c->SetFixedWidth(25);
  for (ui::Control* kid : {spacer, a, b, c}) row.Add(kid);
  // All fit: 4 + 30 + 20 + 25 + three gaps of 2 = 85, the spacer takes 15.
  row.SetPos(ui::UiRect(0, 0, 100, 10));
  EXPECT_EQ(spacer->GetPos(), ui::UiRect(0, 0, 15, 10));
  // The spacer's 15, a gap of 2 and the left margin of 4 put it at 21.
  EXPECT_EQ(a->GetPos(), ui::UiRect(21, 0, 51, 10));
  EXPECT_EQ(b->GetPos(), ui::UiRect(53, 0, 73, 10));
  EXPECT_EQ(c->GetPos(), ui::UiRect(75, 0, 100, 10));
  // 60: a goes with its margin and one gap (85 - 36 = 49); the last ones
  // keep their widths, flush with the right edge.
  row.SetPos(ui::UiRect(0, 0, 60, 10));
  EXPECT_TRUE(a->GetPos().IsRectEmpty());
  // x 30 lies inside the old place, 21 to 51, so a rectangle that was not emptied would still be
  // hit.
  EXPECT_NE(row.FindControlAt(ui::UiPoint{30, 5}), a) << "a left out takes no clicks";
  EXPECT_EQ(spacer->GetPos(), ui::UiRect(0, 0, 11, 10));
  EXPECT_EQ(b->GetPos(), ui::UiRect(13, 0, 33, 10));
  EXPECT_EQ(c->GetPos(), ui::UiRect(35, 0, 60, 10));
  // 40: b goes too (49 - 22 = 27); 20: c as well.
  row.SetPos(ui::UiRect(0, 0, 40, 10));
  EXPECT_TRUE(b->GetPos().IsRectEmpty());
  // The spacer gets 40 - 27 = 13, and the gap of 2 puts c at 15.
  EXPECT_EQ(c->GetPos(), ui::UiRect(15, 0, 40, 10));
  row.SetPos(ui::UiRect(0, 0, 20, 10));
  EXPECT_TRUE(c->GetPos().IsRectEmpty());
  // With nothing beside it there is no gap either, so the spacer has the whole 20.
  EXPECT_EQ(spacer->GetPos(), ui::UiRect(0, 0, 20, 10));
  // Room again: all come back where they were.
  row.SetPos(ui::UiRect(0, 0, 100, 10));
  // Being left out does not stick: each SetPos decides afresh from the fixed widths.
  EXPECT_EQ(a->GetPos(), ui::UiRect(21, 0, 51, 10));
  EXPECT_EQ(c->GetPos(), ui::UiRect(75, 0, 100, 10));
}

TEST(KitLayout, AutoSizedBoxesWrapTheirChildren) {
  ui::DpiManager::GetInstance()->SetScale(100);
  ui::Box outer;
  auto* column = new ui::VBox();
  column->SetFixedWidth(ui::DUI_LENGTH_AUTO);
  column->SetFixedHeight(ui::DUI_LENGTH_AUTO);
  // Four different values, so that a mixed-up side shows in the result.
  column->SetPadding(ui::UiRect(1, 2, 3, 4));
  column->SetChildMargin(5);
  column->SetHorAlignType(ui::kHorAlignCenter);
  column->SetVerAlignType(ui::kVerAlignCenter);
  auto* a = new ui::Control();
  a->SetFixedWidth(30);
  a->SetFixedHeight(10);
  auto* b = new ui::Label();
  b->SetText(L"abcd");  // 24 x 16 in the default font
  b->SetFixedWidth(ui::DUI_LENGTH_AUTO);
  b->SetFixedHeight(ui::DUI_LENGTH_AUTO);
  // Makes b the wider child, 34 against 30, so the column's width is right only if margins are
  // counted.
  b->SetMargin(ui::UiRect(0, 0, 10, 0));
  column->Add(a);
  column->Add(b);
  outer.Add(column);
  // Width: max(30, 24 + 10) + 1 + 3 = 38; height: 10 + 5 + 16 + 2 + 4 = 37.
  outer.SetPos(ui::UiRect(0, 0, 100, 100));
  // Centred in 100 x 100: (100 - 38) / 2 = 31 across, and (100 - 37) / 2 = 31.5, cut to 31, down.
  // The padding then puts a at 32,33, and b follows at 33 + 10 + 5 = 48.
  EXPECT_EQ(column->GetPos(), ui::UiRect(31, 31, 69, 68));
  EXPECT_EQ(a->GetPos(), ui::UiRect(32, 33, 62, 43));
  EXPECT_EQ(b->GetPos(), ui::UiRect(32, 48, 56, 64));
}

TEST(KitSkin, ClassesThatNameEachOtherDoNotLoop) {
  ui::GlobalManager::GetGlobalResources()->AddClass(L"loop_a", L"class=\"loop_b\" width=\"7\"");
  ui::GlobalManager::GetGlobalResources()->AddClass(L"loop_b", L"class=\"loop_a\" height=\"9\"");
  ui::Control c;
  // Applying loop_a leads to loop_b and back to loop_a. The chain must stop there, yet both
  // classes must have had their effect: the width from one, the height from the other.
  c.SetClass(L"loop_a");
  EXPECT_EQ(c.GetFixedWidth(), 7);
  EXPECT_EQ(c.GetFixedHeight(), 9);
  // No fixture does this here.
  ui::GlobalManager::Shutdown();
}

TEST(KitLanguage, ProgramTableHoldsTheMessageBoxIds) {
  fs::path table = fs::path(VX_SOURCE_DIR) / "resources" /
                   "lang" / "zh_CN" / "strings.ini";
  // An object of its own, not the singleton, so the program's table loads straight from its path
  // without Startup.
  ui::MutiLanguage lang;
  ASSERT_TRUE(lang.LoadStringTable(ui::Utf8ToWide(table.string())));
  EXPECT_EQ(lang.GetStringViaID(L"STRING_OK"), L"确定");
  EXPECT_EQ(lang.GetStringViaID(L"STRING_SYSTEM_TIPS"), L"系统提示");
}

// Halves round away from zero: 125% of 10 is 12.5 and gives 13, 150% of -5 is -7.5 and gives -8.
TEST(KitDpi, ScaleIntRoundsLikeMulDiv) {
  auto* dpi = ui::DpiManager::GetInstance();
  struct Case { int scale, in, out; };
  for (Case c : {Case{100, 7, 7}, Case{125, 10, 13}, Case{125, 2, 3}, Case{150, 5, 8}, Case{150, 3, 5},
                 Case{150, -5, -8}, Case{200, 21, 42}, Case{125, 4, 5}}) {
    dpi->SetScale(c.scale);
    // ScaleInt changes its argument as well as returning the result, so it works on a copy and
    // both are checked.
    int v = c.in;
    EXPECT_EQ(dpi->ScaleInt(v), c.out) << c.scale << "% of " << c.in;
    EXPECT_EQ(v, c.out);
  }
  // The last case left the scale at 125, so the 100 read next comes from switching the adaptation
  // off.
  dpi->SetAdaptDPI(false);
  EXPECT_EQ(dpi->GetScale(), 100);
  // Puts the shared manager back for the tests that follow.
  dpi->SetAdaptDPI(true);
  dpi->SetScale(100);
}

}  // namespace
