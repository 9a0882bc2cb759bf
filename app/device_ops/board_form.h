// The paste board: a small tool window of a phone window that shows the
// clipboard history (newest first), locks, unlocks, deletes and clears its
// entries, and types text into the phones: a chosen entry, a free text, or
// the free text's lines one per selected phone.
//
// The board keeps no data of its own: the history belongs to the user
// state (UserManager::getClipboardHistory, oldest first); the board changes
// the list and its records in place, under the user-state lock. The pastes
// go through the owner's phone-window operations, except the line-by-line
// paste, which types straight into the selected phones' controllers.
//
// Threads: everything runs on the UI thread. The "EVENT_CLIPBOARD_ADD"
// subscriber runs on the posting thread inside the bus's delivery and only
// posts the rebuild to the UI thread, bound weakly to the board.
//
// Lifetime: a phone window makes a new board for each click of its
// clipboard tool (owned by that window, shown modeless); the board ends with
// its native window (its own close, the frame's close, or the owner's end)
// and removes its subscription then. The owner outlives the board.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"

class PadFormBase;
class BoardForm;

namespace ui {
class Button;
class CheckBox;
class ListBox;
class Option;
class RichEdit;
}  // namespace ui

// One row of the history list, built from "vexa/board_item.xml".
class BoardItem : public ui::ListContainerElement {
 public:
  static constexpr const wchar_t* kSkin = L"vexa/board_item.xml";
  static constexpr int kHeight = 30;  // at 100 %

  explicit BoardItem(BoardForm* board);

  // Builds the row from its skin; false when the skin cannot be read.
  bool build();
  // Binds the row to its record: the content is shown, the lock box follows
  // the record (set without its event) and from then on sets and clears
  // the record's lock.
  void setData(const std::shared_ptr<RecordInfo>& record);
  // Checks option_flag (without its event) and shows btn_delete on the
  // chosen row; the reverse on the others.
  void setSelected(bool selected);
  // The entry's whole text (what a paste sends).
  std::wstring getContent() const;
  // option_flag shows the start of the text, this many characters at most
  // and "…" after them: more than a row is wide, and a long entry lays out
  // as quickly as a short one.
  static constexpr size_t kShownChars = 200;
  static std::wstring shownText(const std::string& content);
  const std::shared_ptr<RecordInfo>& record() const { return record_; }

 private:
  void onDelete();

  BoardForm* board_;
  std::shared_ptr<RecordInfo> record_;
  ui::Option* option_flag_ = nullptr;
  ui::Button* btn_delete_ = nullptr;
  ui::CheckBox* chk_lock_ = nullptr;
};

class BoardForm : public nim_comp::WindowEx {
 public:
  static constexpr const wchar_t* kClassName = L"BoardForm";
  static constexpr const char* kDescSetting = "board_desc_show";
  // The two widths of the width switch and the one height, at 100 %
  // without the shadow.
  static constexpr int kNarrowWidth = 320;
  static constexpr int kWideWidth = 673;
  static constexpr int kHeight = 458;

  // `owner` is the phone window that opened the board; not owned.
  explicit BoardForm(PadFormBase* owner);
  ~BoardForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"board_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  std::wstring GetWindowId() const override { return kClassName; }
  UINT GetClassStyle() const override { return 0; }
  void InitWindow() override;

  // Rebuilds the rows from the history, newest first; nothing is selected
  // afterwards.
  void refreshHistoryList();

  // How many phones a paste applies to, decided at opening.
  size_t targetCount() const { return target_pad_codes_.size(); }
  // The content of the chosen row; empty when none is chosen.
  const std::wstring& selectedText() const { return selected_text_; }

 private:
  friend class BoardItem;

  // Splits a text at carriage returns, dropping empty pieces.
  static std::vector<std::string> splitLines(const std::string& text);
  void showLineCount();
  void setWide(bool wide);
  void hideDescription();
  void onSelectRow(int index);
  void pasteOne();
  void pasteFreeText();
  void pasteLineByLine();
  void clearUnlocked();
  // From a row's delete button.
  void deleteRecord(const std::shared_ptr<RecordInfo>& record);

  PadFormBase* owner_;
  // The close handler this board left on its phone window, taken off again
  // when the board goes first.
  std::weak_ptr<nbase::WeakFlag> owner_alive_;
  uint64_t owner_close_handler_ = 0;
  std::vector<std::string> target_pad_codes_;
  std::wstring selected_text_;
  ui::RichEdit* richedit_paste_ = nullptr;
  ui::Control* label_paste_count_ = nullptr;
  ui::Control* btn_pad_show_ = nullptr;
  ui::Control* btn_pad_hide_ = nullptr;
  ui::Control* box_desc_ = nullptr;
  ui::ListBox* history_list_ = nullptr;
  std::vector<EventSubscription> subscriptions_;
};
