// The program's message box: a title, a scrolling text, up to two answer
// buttons, a close button and an optional "do not remind me" check box,
// modal to its owner. The answer reaches the caller's callback as a task
// posted to the UI thread after the box has begun to close.
#pragma once

#include <functional>
#include <string>

#include "platform/kit/ui/ui.h"

namespace nim_comp {

enum MsgBoxRet {
  MB_YES = 0,    // "btn_yes"
  MB_NO = 1,     // "btn_no"
  MB_CLOSE = 2,  // "closebtn"
};

// The answer and whether "chk_not_tips" was ticked when the button was
// clicked.
using MsgboxCallback = std::function<void(MsgBoxRet ret, bool notRemind)>;

class MsgBox : public ui::WindowImplBase {
 public:
  MsgBox() = default;

  std::wstring GetWindowClassName() const override;
  std::wstring GetSkinFolder() override { return L"msgbox"; }
  std::wstring GetSkinFile() override { return L"msgbox.xml"; }
  // Horizontal and vertical redraw and double clicks.
  UINT GetClassStyle() const override { return CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS; }
  void InitWindow() override;

  void SetTitle(const std::wstring& title);
  // Sets the text and sizes the window to it (see msgbox.cc).
  void SetContent(const std::wstring& content);
  // An empty text hides its button; the first shown button takes the focus.
  void SetButton(const std::wstring& yes, const std::wstring& no);
  void ShowCheckBox(bool show);
  // Shows "btn_copy" with `label`: a click puts `text` on the clipboard,
  // says so over the box and leaves the box open. An empty text hides it.
  void SetCopyText(const std::wstring& text, const std::wstring& label);
  // Keeps the callback, disables the owner, centres over it and shows.
  void Show(HWND owner, MsgboxCallback callback);
  // Closes the box without an answer (its callback is not called): for an
  // owner whose box no longer says what is true.
  void Dismiss();
  // Whether this box is still open over `owner` as a notice (no callback)
  // with this title and text.
  bool IsOpenNotice(HWND owner, const std::wstring& title, const std::wstring& content) const;
  // Whether this box is still open over `owner` with this text.
  bool IsOpenOver(HWND owner, const std::wstring& content) const;

  // The extra width and heights of the size rule at 100 %.
  static constexpr int kExtraWidth = 40;
  static constexpr int kExtraHeight = 135;
  static constexpr int kExtraHeightWithCheck = 167;
  static constexpr int kMaxTextHeight = 200;

 private:
  bool OnClicked(ui::EventArgs* args);
  void EndMsgBox(MsgBoxRet ret);

  ui::Label* title_ = nullptr;
  ui::RichEdit* content_ = nullptr;
  ui::Button* btn_yes_ = nullptr;
  ui::Button* btn_no_ = nullptr;
  ui::CheckBox* chk_not_tips_ = nullptr;
  ui::Button* btn_copy_ = nullptr;
  std::wstring copy_text_;
  MsgboxCallback callback_;
  bool ended_ = false;
  bool notice_ = false;
  std::wstring title_text_;
  std::wstring content_text_;
};

// Shows a message box over `hwnd` (may be null) and returns at once. A
// text whose flag is true is an id of the language table. Called off the UI
// thread it posts itself there first. A notice (no callback) whose owner
// already shows an open notice with the same title and text adds none: the
// same failure reported by many requests, or again before the user has
// read it, stands once.
void ShowMsgBox(HWND hwnd, MsgboxCallback cb, const std::wstring& content, bool contentIsId = false,
                const std::wstring& title = L"STRING_SYSTEM_TIPS", bool titleIsId = true,
                const std::wstring& yes = L"STRING_OK", bool yesIsId = true, const std::wstring& no = L"",
                bool noIsId = false, bool showCheckBox = false);

// Closes, without calling their callbacks, the boxes open over `hwnd` with
// this text (resolved): a message whose cause has passed is taken back.
// UI thread. Returns how many it closed.
int DismissMsgBoxes(HWND hwnd, const std::wstring& content);

// The program's notice of an address or folder the desktop could not open
// (setShellOpenFailureNotice): a box over the screen with its text. The
// text ends with the address or folder on a line of its own; a button of
// the box puts exactly that line on the clipboard.
void ShowShellOpenFailure(const std::wstring& text);

}  // namespace nim_comp
