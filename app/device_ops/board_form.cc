/*
 * Shows the clipboard history as rows and sends text to phones by two routes: through the owner
 * window, or line by line to the selected phones' controllers. The history stays in the user
 * state, so a change made here edits it under the user-state lock and then rebuilds the rows from
 * a fresh copy. Choosing a row copies its text into selected_text_, which pasteOne reads later.
 * Handlers capture the board as a raw pointer, so the weak flag and the destructor's clean-up must
 * keep late events away from it.
 */
#include "app/device_ops/board_form.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/session/pad_base.h"
#include "app/session/pad_form_base.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr wchar_t kUnlockFirst[] = L"请取消锁定后再试";

// Gives null when the name is missing or the control has another type, so the members filled from
// it are tested before each use.
template <typename T>
T* Sub(ui::Box* box, const wchar_t* name) {
  return dynamic_cast<T*>(box->FindSubControl(std::wstring(name)));
}

void OnClick(ui::Control* control, std::function<void()> action) {
  if (!control) return;
  control->AttachClick([action = std::move(action)](ui::EventArgs*) {
    action();
    return true;
  });
}

}  // namespace

// ---------------------------------------------------------------- BoardItem

BoardItem::BoardItem(BoardForm* board) : board_(board) {}

// Must succeed before setData: until then the three control pointers are null and setData would
// bind nothing.
bool BoardItem::build() {
  if (!ui::GlobalManager::FillBoxWithCache(this, kSkin)) return false;
  option_flag_ = Sub<ui::Option>(this, L"option_flag");
  btn_delete_ = Sub<ui::Button>(this, L"btn_delete");
  chk_lock_ = Sub<ui::CheckBox>(this, L"chk_lock");
  return true;
}

// The lock state and text are copied inside the short locked block, and the controls are changed
// after it, so text conversion does not hold up other users of the user state.
void BoardItem::setData(const std::shared_ptr<RecordInfo>& record) {
  record_ = record;
  if (!record_) return;
  bool locked = false;
  std::string content;
  {
    auto lock = UserManager::getInstance().lock();
    locked = record_->isLock;
    content = record_->content;
  }
  if (option_flag_) option_flag_->SetText(shownText(content));
  OnClick(btn_delete_, [this] { onDelete(); });
  if (chk_lock_) {
    // The box takes the record's state before the handlers are attached, so that showing a row
    // does not write to the record.
    chk_lock_->Selected(locked, false);
    // Makes one handler for each value. The handler looks up record_ when the event comes, and
    // takes the lock then, because setData's lock is long released.
    auto setLock = [this](bool value) {
      return [this, value](ui::EventArgs*) {
        auto lock = UserManager::getInstance().lock();
        record_->isLock = value;
        return true;
      };
    };
    chk_lock_->AttachSelect(setLock(true));
    chk_lock_->AttachUnSelect(setLock(false));
  }
}

void BoardItem::setSelected(bool selected) {
  if (option_flag_) option_flag_->Selected(selected, false);
  if (btn_delete_) btn_delete_->SetVisible(selected);
}

// With kShownChars at 200 the cut starts at byte 804. For one ASCII character followed by 300
// three-byte ones (901 bytes), byte 804 lies inside a character, so the cut steps back to 802,
// which gives 268 whole characters to convert; 200 of them are shown, then the ellipsis.
std::wstring BoardItem::shownText(const std::string& content) {
  // Only the start is converted: an entry may hold a mebibyte. Each
  // character takes four bytes at most, so this many bytes hold the shown
  // ones; the cut goes back to the start of a character.
  size_t cut = std::min(content.size(), kShownChars * 4 + 4);
  while (cut > 0 && cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  std::wstring shown = utf8ToWide(content.substr(0, cut));
  // Either test means that something is left out: too many characters were converted, or bytes
  // remain behind the cut.
  if (shown.size() > kShownChars || cut < content.size()) {
    shown.resize(std::min(shown.size(), kShownChars));
    shown += L"…";
  }
  return shown;
}

std::wstring BoardItem::getContent() const {
  if (!record_) return std::wstring();
  auto lock = UserManager::getInstance().lock();
  return utf8ToWide(record_->content);
}

// A deletion ends in a rebuild that removes this row from the list, so nothing that touches the
// row may follow this call.
void BoardItem::onDelete() {
  if (record_) board_->deleteRecord(record_);
}

// ---------------------------------------------------------------- BoardForm

BoardForm::BoardForm(PadFormBase* owner) : owner_(owner) {}

// owner_ is a raw pointer and may be used only while owner_alive_ has not expired. The close
// handler left there captures this board, so it has to come off when the board goes first.
BoardForm::~BoardForm() {
  for (const auto& subscription : subscriptions_) removeEventSubscription(subscription);
  if (owner_ && owner_close_handler_ && !owner_alive_.expired()) owner_->DetachWindowClose(owner_close_handler_);
}

void BoardForm::InitWindow() {
  // 1. The phones a paste applies to, counted once.
  UserManager& users = UserManager::getInstance();
  bool synchronised = false;
  {
    auto lock = users.lock();
    synchronised = users.getViewState().syncState == 1;
    // With syncState 1 the targets are the phones that are both visible and selected: three
    // visible with two selected gives a count of 2. A visible id without a record is passed over.
    if (synchronised) {
      const auto& pads = users.getPadInfoMap();
      for (int32_t id : users.getVisiblePadList()) {
        auto it = pads.find(id);
        if (it != pads.end() && it->second && it->second->selected) target_pad_codes_.push_back(it->second->padCode);
      }
    }
  }
  // Outside that state there is exactly one target. Without an owner its code is empty, but the
  // count shown is still 1.
  if (!synchronised) target_pad_codes_.push_back(owner_ ? owner_->getPadCode() : std::string());
  // 2.
  if (ui::Control* label = FindControl(std::wstring(L"label_device_count")))
    label->SetText(L"设备数量：" + std::to_wstring(target_pad_codes_.size()));
  // 3.
  label_paste_count_ = FindControl(std::wstring(L"label_paste_count"));
  if (label_paste_count_) label_paste_count_->SetText(L"当前行数：0");
  richedit_paste_ = dynamic_cast<ui::RichEdit*>(FindControl(std::wstring(L"richedit_paste")));
  if (richedit_paste_) {
    // Several lines, from the top.
    richedit_paste_->SetTextStyle(richedit_paste_->GetTextStyle() & ~(ui::DT_SINGLELINE | ui::DT_VCENTER));
    richedit_paste_->AttachTextChange([this](ui::EventArgs*) {
      showLineCount();
      return true;
    });
  }
  // 4.
  btn_pad_show_ = FindControl(std::wstring(L"btn_pad_show"));
  btn_pad_hide_ = FindControl(std::wstring(L"btn_pad_hide"));
  OnClick(btn_pad_show_, [this] { setWide(true); });
  OnClick(btn_pad_hide_, [this] { setWide(false); });
  // 5.
  box_desc_ = FindControl(std::wstring(L"box_desc"));
  if (box_desc_) box_desc_->SetVisible(StorageManager::getInstance().getBoolForKey(kDescSetting, true));
  OnClick(FindControl(std::wstring(L"btn_hide")), [this] { hideDescription(); });
  // 6.
  OnClick(FindControl(std::wstring(L"btn_clear")), [this] { clearUnlocked(); });
  OnClick(FindControl(std::wstring(L"btn_paste")), [this] { pasteOne(); });
  OnClick(FindControl(std::wstring(L"btn_paste_batch")), [this] { pasteFreeText(); });
  OnClick(FindControl(std::wstring(L"btn_paste_batch_order")), [this] { pasteLineByLine(); });
  OnClick(FindControl(std::wstring(L"btn_close")), [this] { Close(1); });
  history_list_ = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"history_list")));
  if (history_list_) {
    history_list_->AttachSelect([this](ui::EventArgs* args) {
      onSelectRow(static_cast<int>(args->wParam));
      return true;
    });
  }
  // 7. The bus may deliver on any thread and holds its lock meanwhile: the
  // rebuild runs later, on the UI thread, and only while the board lives.
  auto flag = GetWeakFlag();
  // The flag is tested twice: here, before the board is touched on the bus's thread, and again
  // when the posted task runs, since the board may end in between.
  const int id = EventBus<std::wstring>::getInstance().addEvent(EVENT_CLIPBOARD_ADD, [this, flag](const std::wstring&) {
    if (flag.expired()) return;
    nbase::ThreadManager::PostTask(
        kThreadUI, nbase::WeakCallback<std::function<void()>>(flag, [this] { refreshHistoryList(); }));
  });
  // The destructor needs the event name together with the id to remove the subscription.
  subscriptions_.push_back({EVENT_CLIPBOARD_ADD, id});
  // 8.
  refreshHistoryList();
  // The board belongs to its phone window and ends with it, so that no
  // paste reaches a window that is gone.
  if (owner_) {
    owner_alive_ = owner_->GetWeakFlag();
    owner_close_handler_ = owner_->AttachWindowClose([this, flag](ui::EventArgs*) {
      if (!flag.expired()) DestroyWindow();
      return true;
    });
  }
}

// The list is copied under the lock and the rows are built after its release, because setData
// takes the lock again for each record. The remembered choice is dropped along with the old rows.
void BoardForm::refreshHistoryList() {
  if (!history_list_) return;
  history_list_->RemoveAll();
  selected_text_.clear();
  ClipboardHistory history;
  {
    auto lock = UserManager::getInstance().lock();
    history = UserManager::getInstance().getClipboardHistory();
  }
  // The history runs from oldest to newest, so walking it backwards puts the newest entry in row
  // 0, the one pasteOne falls back on.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!*it) continue;
    auto* row = new BoardItem(this);
    if (!row->build()) {
      LogError("BoardForm: the row skin cannot be read");
      // The row has not been added to the list yet, so it must be deleted here. Rows added before
      // it stay.
      delete row;
      return;
    }
    row->setData(*it);
    row->SetFixedHeight(BoardItem::kHeight);
    history_list_->Add(row);
  }
}

// "a\r\rb" gives "a" and "b". The last piece ends at text.size(), which sets start one past it and
// ends the loop; an empty text gives no lines. Only the carriage return separates, so a line feed
// stays in its piece.
std::vector<std::string> BoardForm::splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\r', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Uses the same splitting as pasteLineByLine, so the number shown is the number of lines that
// paste has to hand out.
void BoardForm::showLineCount() {
  if (!richedit_paste_ || !label_paste_count_) return;
  const size_t n = splitLines(wideToUtf8(richedit_paste_->GetText())).size();
  label_paste_count_->SetText(L"当前行数：" + std::to_wstring(n));
}

void BoardForm::setWide(bool wide) {
  if (btn_pad_show_) btn_pad_show_->SetVisible(!wide);
  if (btn_pad_hide_) btn_pad_hide_->SetVisible(wide);
  // Sizes at 100 %, scaled here; the shadow comes on top.
  Resize(wide ? kWideWidth : kNarrowWidth, kHeight, false, true);
}

void BoardForm::hideDescription() {
  if (box_desc_) box_desc_->SetVisible(false);
  StorageManager::getInstance().setBoolForKey(kDescSetting, false);
}

// Visits each row, not just the chosen one, so that the previous choice loses its mark and delete
// button.
void BoardForm::onSelectRow(int index) {
  if (!history_list_) return;
  for (int i = 0; i < history_list_->GetCount(); ++i) {
    auto* row = dynamic_cast<BoardItem*>(history_list_->GetItemAt(static_cast<size_t>(i)));
    if (!row) continue;
    row->setSelected(i == index);
    if (i == index) selected_text_ = row->getContent();
  }
}

// Without a chosen text the newest entry is pasted. Its text is copied before the row is selected,
// so the paste does not depend on what the selection triggers.
void BoardForm::pasteOne() {
  std::wstring text = selected_text_;
  if (text.empty()) {
    if (!history_list_ || history_list_->GetCount() == 0) return;
    auto* first = dynamic_cast<BoardItem*>(history_list_->GetItemAt(0));
    text = first ? first->getContent() : std::wstring();
    if (text.empty()) return;
    history_list_->SelectItem(0, false, true);
  }
  // The text is the user's clipboard: only its length is logged.
  LogInfo("BoardForm: paste of {} characters", text.size());
  if (owner_) owner_->pasteText(wideToUtf8(text));
}

void BoardForm::pasteFreeText() {
  if (!richedit_paste_) return;
  const std::string text = wideToUtf8(richedit_paste_->GetText());
  if (text.empty()) return;
  if (owner_) {
    owner_->sendText(text);
    owner_->syncText(text);
  }
  // Deletes the selected part only; the rest of the text stays.
  richedit_paste_->Clear();
}

// Example: three lines and selected phones A, B and C, where B has no controller. A gets the first
// line, C the second, and the third is not sent. With more phones than lines, the phones left over
// get nothing.
void BoardForm::pasteLineByLine() {
  if (!richedit_paste_) return;
  const std::string text = wideToUtf8(richedit_paste_->GetText());
  if (text.empty()) return;
  const std::vector<std::string> lines = splitLines(text);
  // Pairs of controller and line are taken under the user-state lock and
  // typed after it is released: no controller is called while it is held.
  std::vector<std::pair<std::shared_ptr<PadBase>, std::string>> sends;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const auto& pads = users.getPadInfoMap();
    const auto& controllers = users.getPadControlMap();
    for (int32_t id : users.getVisiblePadList()) {
      if (sends.size() >= lines.size()) break;
      auto pad = pads.find(id);
      if (pad == pads.end() || !pad->second || !pad->second->selected) continue;
      auto controller = controllers.find(id);
      if (controller == controllers.end() || !controller->second) {
        // A phone without a session takes no line: the next phone gets it.
        LogInfo("BoardForm: phone {} is selected but has no controller; skipped", id);
        continue;
      }
      // sends.size() is also the index of the next unused line, which is why a skipped phone uses
      // none up.
      sends.emplace_back(controller->second, lines[sends.size()]);
    }
  }
  // The shared pointer in each pair keeps its controller alive even if the map drops it after the
  // lock is released.
  for (const auto& [controller, line] : sends) controller->sendInputString(line, true);
  richedit_paste_->Clear();
}

void BoardForm::clearUnlocked() {
  {
    auto lock = UserManager::getInstance().lock();
    clearClipboardHistory(UserManager::getInstance().getClipboardHistory());
  }
  refreshHistoryList();
}

// The lock state is read and the entry deleted in one locked block, so that it cannot be locked in
// between. The parameter refers to the row's own member and must not be used after the rebuild.
void BoardForm::deleteRecord(const std::shared_ptr<RecordInfo>& record) {
  bool locked = false;
  {
    auto lock = UserManager::getInstance().lock();
    locked = record->isLock;
    // The record itself goes, not the first one with the same text.
    if (!locked) deleteClipboardEntry(UserManager::getInstance().getClipboardHistory(), record);
  }
  if (locked) {
    nim_comp::ShowMsgBox(GetHWND(), nullptr, kUnlockFirst, false, L"系统提示", false, L"STRING_OK", true, L"", false,
                         false);
    return;
  }
  refreshHistoryList();
}
