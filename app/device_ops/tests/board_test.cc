// The paste board on the headless kit with the program's skins, owned by the
// recording phone window, over the user state's clipboard history and
// phones (put back afterwards).
#include "app/device_ops/board_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/tests/phones_fixture.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"
#include "testing/session_doubles/session_doubles.h"

namespace device_ops_test {
namespace {

using vxtest::RecordingPad;
using vxtest::RecordingPadForm;

// Makes one heap record and hands out the shared pointer. Comparing two histories with == compares
// these pointers, so a test that keeps its pointers can tell two records with the same content
// apart.
std::shared_ptr<RecordInfo> Record(const std::string& content, bool locked = false) {
  auto r = std::make_shared<RecordInfo>();
  r->content = content;
  r->isLock = locked;
  return r;
}

// Runs each test against the process-wide UserManager and StorageManager. SetUp saves and empties
// the user state, the test fills it through SetHistory or phones, and TearDown writes the saved
// copies back, so that nothing one test sets reaches the next.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserManager& users = UserManager::getInstance();
    {
      // The lock covers this block alone. It is released before the storage setting is written and
      // the UI kit starts.
      auto lock = users.lock();
      // The copy holds the same record pointers as the live history. Clearing the live container
      // below therefore leaves the saved records alive and unchanged.
      saved_history_ = users.getClipboardHistory();
      saved_view_ = users.getViewState();
      saved_controllers_ = users.getPadControlMap();
      users.getClipboardHistory().clear();
      users.getViewState().syncState = 0;
      users.getPadControlMap().clear();
    }
    StorageManager::getInstance().setBoolForKey(BoardForm::kDescSetting, true);
    owner.padCode = "AC32010001";
    // A failed start skips the test body, but TearDown still runs, so the state saved above is put
    // back in that case too.
    ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/")));
  }
  // Runs while driver and owner are still alive, because the fixture's members are destroyed after
  // TearDown. The lock is held to the end of the method.
  void TearDown() override {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getClipboardHistory() = saved_history_;
    users.getViewState() = saved_view_;
    users.getPadControlMap() = saved_controllers_;
    // One test hides the description, which stores false. Setting true again keeps that choice
    // from reaching later tests.
    StorageManager::getInstance().setBoolForKey(BoardForm::kDescSetting, true);
  }

  // Replaces the whole history under the lock. A test that does this while a board is open calls
  // refreshHistoryList itself afterwards to bring the rows in line.
  static void SetHistory(const ClipboardHistory& history) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getClipboardHistory() = history;
  }
  // The returned copy is made while the lock is held, so the caller can read it without the lock.
  // Its pointers are those of the live history, which lets the delete test check which record
  // went.
  static ClipboardHistory History() {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getClipboardHistory();
  }
  static std::vector<std::string> Contents(const ClipboardHistory& history) {
    std::vector<std::string> out;
    for (const auto& r : history) out.push_back(r->content);
    return out;
  }

  // Opens a board the way the phone window does: owned by it, centred,
  // shown active. Thread 0.
  BoardForm* Open() {
    // The owner is opened on the first call in a test. Later calls find its window handle and put
    // further boards over the same phone window.
    if (!owner.GetHWND()) {
      EXPECT_TRUE(owner.Open());
    }
    auto* board = new BoardForm(&owner);
    // A board is deleted here just when Create fails. Once created, it is ended through its
    // window: by Close, DestroyWindow, its close button or the end of the owner.
    if (!board->Create(owner.GetHWND(), L"BoardForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0,
                       true, ui::UiRect())) {
      ADD_FAILURE() << "board not created";
      delete board;
      return nullptr;
    }
    board->CenterWindow();
    board->ShowWindow(true, true);
    // Runs what the opening has queued, so that the caller sees a settled board.
    driver.RunPending();
    return board;
  }
  static bool IsOpen(const std::wstring& cls) { return !ui::TestDriver::FindWindows(cls).empty(); }

  ui::ListBox* List(BoardForm* board) { return driver.FindAs<ui::ListBox>(board, "history_list"); }
  // Looks the row up afresh on each call, since a rebuild of the list can replace the items. Row 0
  // is the top one, the newest entry. The result is null if the item is not a BoardItem, and
  // callers use it unchecked, so the index must be in range.
  BoardItem* Row(BoardForm* board, int i) {
    return dynamic_cast<BoardItem*>(List(board)->GetItemAt(static_cast<size_t>(i)));
  }
  std::vector<std::string> Rows(BoardForm* board) {
    std::vector<std::string> out;
    for (int i = 0; i < List(board)->GetCount(); ++i) out.push_back(wideToUtf8(Row(board, i)->getContent()));
    return out;
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // missing control is reported by name and null is returned.
  ui::Control* InRow(BoardForm* board, int i, const char* name) {
    ui::Control* c = Row(board, i)->FindSubControl(std::string(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  // A row counts as selected when its option is selected and its delete button is visible.
  // EXPECT_FALSE on this passes when either sign is lacking.
  bool RowSelected(BoardForm* board, int i) {
    auto* option = dynamic_cast<ui::Option*>(InRow(board, i, "option_flag"));
    return option && option->IsSelected() && InRow(board, i, "btn_delete")->IsVisible();
  }
  // Gives the arguments in call order. The owner's record keeps growing until owner.clear(), so
  // later expectations in a test list the earlier calls as well.
  std::vector<std::string> Calls(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& c : owner.calls(name)) out.push_back(c.args);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so phones and owner go before driver.
  // Keep driver above owner, so that the owner window does not outlive the kit it runs on.
  ui::TestDriver driver;
  RecordingPadForm owner;
  PhoneState phones;

 private:
  ClipboardHistory saved_history_;
  ViewState saved_view_;
  std::unordered_map<int32_t, std::shared_ptr<PadBase>> saved_controllers_;
};

TEST_F(BoardTest, RowsAreNewestFirstAndPasteTakesTheChosenOrTheNewestEntry) {
  SetHistory({Record("A"), Record("B"), Record("C")});
  driver.Run([&] {
    BoardForm* board = Open();
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(Rows(board), (std::vector<std::string>{"C", "B", "A"}));
    // -1 means that no row is selected: opening a board chooses nothing, although the paste below
    // falls back to the newest entry.
    EXPECT_EQ(List(board)->GetCurSel(), -1);
    EXPECT_EQ(Row(board, 0)->GetFixedHeight(), BoardItem::kHeight);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(driver.Visible(InRow(board, i, "btn_delete")));

    // Nothing chosen: the newest entry goes and its row is highlighted.
    driver.Click(driver.Find(board, "btn_paste"));
    EXPECT_EQ(Calls("pasteText"), (std::vector<std::string>{"C"}));
    EXPECT_TRUE(RowSelected(board, 0));
    EXPECT_EQ(board->selectedText(), L"C");

    // A chosen row: its entry goes, and only it is highlighted.
    driver.Click(Row(board, 2));
    EXPECT_TRUE(RowSelected(board, 2));
    EXPECT_FALSE(RowSelected(board, 0));
    driver.Click(driver.Find(board, "btn_paste"));
    // C is still there from the first paste, as the record was not cleared in between. Row 2 holds
    // A, the oldest of the three.
    EXPECT_EQ(Calls("pasteText"), (std::vector<std::string>{"C", "A"}));
    // The board pastes through pasteText alone.
    EXPECT_EQ(owner.count("sendText") + owner.count("syncText"), 0u);

    // An empty history: nothing is pasted.
    owner.clear();
    SetHistory({});
    board->refreshHistoryList();
    driver.Click(driver.Find(board, "btn_paste"));
    EXPECT_TRUE(owner.calls("pasteText").empty());
  });
}

// A row shows the start of its entry, 200 characters at most and then
// "…"; a paste sends the whole entry, however long.
TEST_F(BoardTest, ALongEntrysRowShowsItsStartAndAPasteSendsItWhole) {
  std::string mebibyte = "start|";
  while (mebibyte.size() < 1024 * 1024) mebibyte += "0123456789";
  // The loop already ends on the exact size: 6 + 104857 × 10 = 1048576 bytes. The resize keeps the
  // length right if the prefix or the unit is changed.
  mebibyte.resize(1024 * 1024);
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string first200 = "start|" + repeat("0123456789", 19) + "0123";  // 6 + 190 + 4
  // The cases sit around the limit: 200 characters are shown whole, 201 are cut. The limit counts
  // characters, not bytes or UTF-16 units: 199 emoji and "ab" make 201 characters, so the row
  // keeps the emoji and "a", though these take 797 bytes.
  const struct {
    std::string content;
    std::string shown;
  } cases[] = {
      {mebibyte, first200 + "…"},
      {repeat("云", 350 * 1024), repeat("云", 200) + "…"},  // three bytes each
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), repeat("a", 200) + "…"},
      {repeat("😀", 199) + "ab", repeat("😀", 199) + "a…"},  // four bytes each
      {"short", "short"},
  };
  ClipboardHistory history;
  // The history runs oldest first and the board shows the newest first. Filling it from the last
  // case backwards makes row i show cases[i].
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) history.push_back(Record(it->content));
  SetHistory(history);
  driver.Run([&] {
    BoardForm* board = Open();
    ASSERT_NE(board, nullptr);
    // Stops the test here if a row is missing, because the loop below uses Row(board, i) without a
    // null check.
    ASSERT_EQ(List(board)->GetCount(), 6);
    for (int i = 0; i < 6; ++i) {
      const auto& c = cases[i];
      EXPECT_EQ(driver.Text(InRow(board, i, "option_flag")), c.shown) << i;
      driver.Click(Row(board, i));
      driver.Click(driver.Find(board, "btn_paste"));
      const std::vector<std::string> pasted = Calls("pasteText");
      // One more paste per round, with the earlier ones still recorded: after row 2 there are
      // three. It also makes sure that back() below has an element.
      ASSERT_EQ(pasted.size(), static_cast<size_t>(i + 1));
      // EXPECT_TRUE with sizes in the message keeps a failure from printing megabytes of text, as
      // EXPECT_EQ would.
      EXPECT_TRUE(pasted.back() == c.content) << i << ": " << pasted.back().size() << " bytes pasted of "
                                              << c.content.size();
    }
  });
}

TEST_F(BoardTest, ClearKeepsTheLockedEntriesInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, bool>> history;  // oldest first
    std::vector<std::string> left;
  } cases[] = {
      {"mixed", {{"A", true}, {"B", false}, {"C", true}, {"D", false}, {"E", false}}, {"A", "C"}},
      {"all locked", {{"A", true}, {"B", true}}, {"A", "B"}},
      {"none locked", {{"A", false}, {"B", false}}, {}},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ClipboardHistory history;
      for (const auto& [text, locked] : c.history) history.push_back(Record(text, locked));
      SetHistory(history);
      BoardForm* board = Open();
      ASSERT_NE(board, nullptr);
      driver.Click(driver.Find(board, "btn_clear"));
      const ClipboardHistory after = History();
      EXPECT_EQ(Contents(after), c.left);
      // The contents alone would not show whether clearing had also unlocked the entries it kept.
      for (const auto& r : after) EXPECT_TRUE(r->isLock);
      // The expected list is oldest first like the history, so it is reversed for the rows: A, C
      // in the history are C, A on the board.
      std::vector<std::string> rows(c.left.rbegin(), c.left.rend());
      EXPECT_EQ(Rows(board), rows);
      // Ends this case's board, so that the next case opens a new one over its own history.
      board->DestroyWindow();
    }
  });
}

TEST_F(BoardTest, DeletingNeedsTheEntryUnlockedAndRemovesThatVeryRecord) {
  auto older = Record("same");
  auto locked = Record("kept", true);
  auto newer = Record("same");
  // Two records share one text on purpose. On the board newer is row 0, locked is row 1 and older
  // is row 2.
  SetHistory({older, locked, newer});
  driver.Run([&] {
    BoardForm* board = Open();
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(Rows(board), (std::vector<std::string>{"same", "kept", "same"}));
    EXPECT_TRUE(dynamic_cast<ui::CheckBox*>(InRow(board, 1, "chk_lock"))->IsSelected());
    EXPECT_FALSE(dynamic_cast<ui::CheckBox*>(InRow(board, 0, "chk_lock"))->IsSelected());

    // The locked entry: a message box, and nothing changes.
    driver.Click(Row(board, 1));
    // The row is clicked first because the delete button is shown on a selected row.
    driver.Click(InRow(board, 1, "btn_delete"));
    auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
    // Must hold before boxes[0] is used below.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(driver.Text(driver.Find(boxes[0], "content")), "请取消锁定后再试");
    EXPECT_EQ(driver.Text(driver.Find(boxes[0], "title")), "系统提示");
    EXPECT_FALSE(driver.Visible(driver.Find(boxes[0], "btn_no")));
    driver.Click(driver.Find(boxes[0], "btn_yes"));
    EXPECT_FALSE(IsOpen(L"MsgBox"));
    // The comparison is by pointer, so it proves that the same three records are still there in
    // the same order.
    EXPECT_EQ(History(), (ClipboardHistory{older, locked, newer}));

    // Unticked, the record is unlocked and the next delete removes it.
    driver.Click(InRow(board, 1, "chk_lock"));
    // The history and this test share the record, so the tick box's effect can be read from the
    // test's own pointer.
    EXPECT_FALSE(locked->isLock);
    driver.Click(InRow(board, 1, "btn_delete"));
    EXPECT_FALSE(IsOpen(L"MsgBox"));
    EXPECT_EQ(History(), (ClipboardHistory{older, newer}));
    EXPECT_EQ(Rows(board), (std::vector<std::string>{"same", "same"}));

    // Of two equal texts the second row (the older record) goes, not the
    // first record with that text from the newest end.
    driver.Click(Row(board, 1));
    // With the locked record gone, older has moved up from row 2 to row 1. A delete that searched
    // by text from the newest end would take newer instead, and the next check would fail.
    driver.Click(InRow(board, 1, "btn_delete"));
    EXPECT_EQ(History(), (ClipboardHistory{newer}));

    // Ticking locks again.
    driver.Click(InRow(board, 0, "chk_lock"));
    EXPECT_TRUE(newer->isLock);
  });
}

TEST_F(BoardTest, FreeTextLineCountAndItsTwoPastes) {
  // Listed: 101, 102 (no controller), 103, 104, 105 all ticked, 106 not
  // ticked, and 107 ticked but not listed.
  phones.Set({
      {101, "P101", "a", "5", true, true}, {102, "P102", "b", "5", true, true}, {106, "P106", "f", "5", false, true},
      {103, "P103", "c", "5", true, true}, {104, "P104", "d", "5", true, true}, {105, "P105", "e", "5", true, true},
      {107, "P107", "g", "5", true, false},
  });
  std::map<int32_t, std::shared_ptr<RecordingPad>> pads;
  {
    auto lock = UserManager::getInstance().lock();
    // 102 is left out, so it is ticked and listed but has no controller. 106 and 107 do get one,
    // so a text sent to them by mistake would be recorded.
    for (int32_t id : {101, 103, 104, 105, 106, 107}) {
      pads[id] = std::make_shared<RecordingPad>();
      UserManager::getInstance().getPadControlMap()[id] = pads[id];
    }
  }
  driver.Run([&] {
    BoardForm* board = Open();
    ASSERT_NE(board, nullptr);
    auto* edit = driver.FindAs<ui::RichEdit>(board, "richedit_paste");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(board, "label_paste_count")), "当前行数：0");
    // The free text is in the wide layout.
    driver.Click(driver.Find(board, "btn_pad_show"));
    driver.Click(edit);
    driver.Type(edit, L"a\r\rb\r");
    EXPECT_EQ(wideToUtf8(edit->GetText()), "a\r\rb\r");
    // Lines end with \r and empty ones are not counted: "a", "", "b" and the empty rest after the
    // last \r give 2.
    EXPECT_EQ(driver.Text(driver.Find(board, "label_paste_count")), "当前行数：2");

    driver.Click(driver.Find(board, "btn_paste_batch_order"));
    std::map<int32_t, std::vector<std::string>> sent;
    // An entry in sent comes into being when a call is found. The comparison below therefore also
    // proves that 104 to 107 received nothing.
    for (const auto& [id, pad] : pads)
      for (const auto& call : pad->calls("sendInputString")) sent[id].push_back(call.args);
    // The non-empty lines are dealt out one per phone: 101 gets "a", 102 is passed over without
    // using up a line, and 103 gets "b". Nothing is left for 104 and 105.
    EXPECT_EQ(sent, (std::map<int32_t, std::vector<std::string>>{{101, {"a,1"}}, {103, {"b,1"}}}));
    // Nothing was selected in the edit, so its text stays.
    EXPECT_EQ(wideToUtf8(edit->GetText()), "a\r\rb\r");
    EXPECT_TRUE(owner.calls("sendText").empty());

    // The whole text to the own phone, then to the synchronised ones; the
    // selected part of the edit is deleted afterwards.
    edit->SetSel(0, 3);
    driver.Click(driver.Find(board, "btn_paste_batch"));
    std::vector<std::string> order;
    // Reads the owner's full call record, not one name at a time, because the order between
    // sendText and syncText matters. Other recorded calls are left out.
    for (const auto& c : owner.calls()) {
      if (c.name == "sendText" || c.name == "syncText") order.push_back(c.name + ":" + c.args);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sendText:a\r\rb\r", "syncText:a\r\rb\r"}));
    // The selection covered the three characters "a\r\r", which leaves "b\r" and one counted line.
    // Both sends above still carried the whole text, so the deletion comes after them.
    EXPECT_EQ(wideToUtf8(edit->GetText()), "b\r");
    EXPECT_EQ(driver.Text(driver.Find(board, "label_paste_count")), "当前行数：1");

    // An empty edit sends nothing either way.
    owner.clear();
    // Drops the two sends from the first half, so that the zero counts below speak for the empty
    // edit alone.
    for (auto& [id, pad] : pads) pad->clear();
    edit->SetText(L"");
    driver.Click(driver.Find(board, "btn_paste_batch"));
    driver.Click(driver.Find(board, "btn_paste_batch_order"));
    EXPECT_TRUE(owner.calls("sendText").empty());
    for (const auto& [id, pad] : pads) EXPECT_EQ(pad->count("sendInputString"), 0u) << id;
  });
}

TEST_F(BoardTest, DeviceCountIsTheSelectedListedPhonesOnlyDuringSync) {
  phones.Set({
      {201, "P201", "a", "5", true, true}, {202, "P202", "b", "5", false, true}, {203, "P203", "c", "1", true, true},
      {204, "P204", "d", "5", true, true}, {205, "P205", "e", "5", true, false},
  });
  // With syncState 1 the phones 201, 203 and 204 count, being both ticked and listed; 202 is not
  // ticked and 205 is not listed. With 0 the label shows 1 and the owner is asked for its pad code
  // once.
  struct Case {
    int syncState;
    const char* count;
    size_t padCodeCalls;
  } cases[] = {{1, "设备数量：3", 0}, {0, "设备数量：1", 1}};
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.syncState);
      {
        // The state has to be set before Open, because the board works out its count while
        // opening.
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getViewState().syncState = c.syncState;
      }
      // padCodeCalls is the number for this opening, so calls from the case before must not be
      // included.
      owner.clear();
      BoardForm* board = Open();
      ASSERT_NE(board, nullptr);
      EXPECT_EQ(driver.Text(driver.Find(board, "label_device_count")), c.count);
      EXPECT_EQ(owner.count("getPadCode"), c.padCodeCalls);
      // Fixed at opening: a later tick changes nothing shown.
      phones.Tick(202, true);
      // Counted again now, the first case would give 4, as 202 has become ticked as well.
      EXPECT_EQ(driver.Text(driver.Find(board, "label_device_count")), c.count);
      // Puts 202 back, so that the next case starts from the same phones.
      phones.Tick(202, false);
      board->DestroyWindow();
    }
  });
}

TEST_F(BoardTest, WidthSwitchAlternatesTheTwoSizesAndSwapsTheButtons) {
  driver.Run([&] {
    BoardForm* board = Open();
    ASSERT_NE(board, nullptr);
    ui::Control* show = driver.Find(board, "btn_pad_show");
    ui::Control* hide = driver.Find(board, "btn_pad_hide");
    const ui::UiRect shadow = board->GetShadowCorner();
    const int sx = shadow.left + shadow.right;
    const int sy = shadow.top + shadow.bottom;
    // Without a shadow the sums below would hold even if the board left it out of its size.
    EXPECT_GT(sx, 0);
    auto size = [&] {
      const ui::UiRect rc = board->GetWindowRect(true);
      return std::make_pair(rc.GetWidth(), rc.GetHeight());
    };
    EXPECT_EQ(size(), std::make_pair(320 + sx, 458 + sy));
    EXPECT_TRUE(driver.Visible(show));
    EXPECT_FALSE(driver.Visible(hide));
    // The second round shows that the sizes are set afresh and not added up: 320 becomes 673 and
    // then 320 again, with the height staying at 458 plus the shadow.
    for (int round = 0; round < 2; ++round) {
      driver.Click(show);
      EXPECT_EQ(size(), std::make_pair(673 + sx, 458 + sy));
      EXPECT_FALSE(driver.Visible(show));
      EXPECT_TRUE(driver.Visible(hide));
      driver.Click(hide);
      EXPECT_EQ(size(), std::make_pair(320 + sx, 458 + sy));
      EXPECT_TRUE(driver.Visible(show));
      EXPECT_FALSE(driver.Visible(hide));
    }
    driver.Click(driver.Find(board, "btn_close"));
    EXPECT_FALSE(IsOpen(L"BoardForm"));
    // Closing the board must leave the phone window usable, not disabled behind it.
    EXPECT_TRUE(owner.IsWindowEnabled());
  });
}

TEST_F(BoardTest, HiddenDescriptionStaysHiddenForLaterBoards) {
  driver.Run([&] {
    BoardForm* first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(driver.Visible(driver.Find(first, "box_desc")));
    driver.Click(driver.Find(first, "btn_hide"));
    EXPECT_FALSE(driver.Visible(driver.Find(first, "box_desc")));
    // The default passed here is true, so a false result can come from a stored value alone.
    EXPECT_FALSE(StorageManager::getInstance().getBoolForKey(BoardForm::kDescSetting, true));
    // One board per click: a second one opens beside the first.
    BoardForm* second = Open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ui::TestDriver::FindWindows(L"BoardForm").size(), 2u);
    // The second board reads the stored setting while opening, as nobody has clicked its hide
    // button.
    EXPECT_FALSE(driver.Visible(driver.Find(second, "box_desc")));
    // Both end with their phone window.
    owner.DestroyWindow();
    driver.RunPending();
    EXPECT_FALSE(IsOpen(L"BoardForm"));
  });
}

TEST_F(BoardTest, ABoardClosedBeforeItsPhoneWindowTakesItsCloseHandlerWithIt) {
  driver.Run([&] {
    ASSERT_TRUE(owner.Open());
    // Taken before the first board exists, which is why the owner is opened by hand above. Open()
    // then finds the window and does not open it again.
    const size_t before = owner.WindowCloseHandlerCount();
    for (int i = 0; i < 5; ++i) {
      BoardForm* board = Open();
      ASSERT_NE(board, nullptr);
      // If closed boards left their handlers behind, this would fail in the second round, where
      // the count would be before + 2.
      EXPECT_EQ(owner.WindowCloseHandlerCount(), before + 1);
      board->Close();
      // Lets the close run to its end before the next board is opened and the handlers are counted
      // again.
      driver.RunPending();
    }
    EXPECT_FALSE(IsOpen(L"BoardForm"));
    EXPECT_EQ(owner.WindowCloseHandlerCount(), before);
    // One still open ends with its phone window as before.
    ASSERT_NE(Open(), nullptr);
    owner.DestroyWindow();
    driver.RunPending();
    EXPECT_FALSE(IsOpen(L"BoardForm"));
  });
}

TEST_F(BoardTest, NewClipboardEntryRebuildsTheRowsAndAClosedBoardLeavesNoSubscription) {
  auto& bus = EventBus<std::wstring>::getInstance();
  // Other code may be subscribed too, so the test compares with this starting count instead of
  // zero.
  const size_t before = bus.subscriberCount(EVENT_CLIPBOARD_ADD);
  SetHistory({Record("A"), Record("B")});
  driver.Run([&] {
    BoardForm* board = Open();
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(bus.subscriberCount(EVENT_CLIPBOARD_ADD), before + 1);
    driver.Click(Row(board, 0));
    ASSERT_EQ(board->selectedText(), L"B");

    // The clipboard watcher adds on another thread; the rebuild comes on
    // thread 0 and drops the selection.
    std::thread watcher([] {
      auto lock = UserManager::getInstance().lock();
      addClipboardText(UserManager::getInstance().getClipboardHistory(), L"C\nD");
    });
    watcher.join();
    // The add is complete once the thread is joined, yet the rows are still the old ones: the
    // rebuild waits in thread 0's queue until RunPending.
    EXPECT_EQ(Rows(board), (std::vector<std::string>{"B", "A"}));
    driver.RunPending();
    // The line break in the copied text shows as a space, so the entry "C\nD" reads "C D" in its
    // row.
    EXPECT_EQ(Rows(board), (std::vector<std::string>{"C D", "B", "A"}));
    EXPECT_TRUE(board->selectedText().empty());
    EXPECT_EQ(List(board)->GetCurSel(), -1);

    // A rebuild still queued when the board goes is dropped with it.
    {
      auto lock = UserManager::getInstance().lock();
      // Queues a rebuild that is left waiting on purpose, as RunPending is not called before the
      // board is destroyed.
      addClipboardText(UserManager::getInstance().getClipboardHistory(), L"E");
    }
    board->DestroyWindow();
    EXPECT_FALSE(IsOpen(L"BoardForm"));
    EXPECT_EQ(bus.subscriberCount(EVENT_CLIPBOARD_ADD), before);
    // Runs the queue with the board gone. A rebuild that was still in it would now work on a
    // destroyed window.
    driver.RunPending();
  });
}

}  // namespace
}  // namespace device_ops_test
