// The confirmation dialog of a phone replacement. Its caller (the phone
// menu for one phone, the main window for the ticked phones) sets the
// warning text and a callback and sends the replacement requests from that
// callback; the dialog itself sends nothing.
//
// It can offer the choice to recover the phones' data ("vbox_is", "no" at
// start) and can show how many of the ticked phones of the current list
// allow recovery and how many do not, with their short ids as tooltips.
//
// UI thread only. The caller creates the native window and shows it, then
// calls SetContent and SetCallback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kit/ui/ui.h"

class ReplacementForm : public ui::WindowImplBase, public ui::IUIMessageFilter {
 public:
  // (confirmed, keepData): (true, keepData) from btn_yes, (false, false)
  // from btn_no; the frame's close calls nothing.
  using Callback = std::function<void(bool confirmed, bool keepData)>;

  // The window's height without the text, at 100 %: the base and what the
  // choice and the counts each add.
  static constexpr int kBaseWidth = 60;
  static constexpr int kBaseHeight = 135;
  static constexpr int kRowHeight = 32;

  ReplacementForm(bool showChoice, bool showSplit);
  explicit ReplacementForm(bool showChoice);
  ~ReplacementForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"replacement_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;
  // Every message goes to the kit's own handling.
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;

  // Shows the warning text and sizes the window to it. After Create.
  void SetContent(const std::wstring& text);
  void SetCallback(Callback callback) { callback_ = std::move(callback); }

  bool showChoice() const { return show_choice_; }
  bool showSplit() const { return show_split_; }

 private:
  // The short ids of the counted phones that are (or are not) recoverable,
  // in list order.
  static std::vector<std::string> shortIds(bool recoverable);
  void countPhones();
  void showTooltip(ui::Control* button, bool recoverable);
  void onConfirm();
  void onCancel();

  bool show_choice_ = false;
  bool show_split_ = false;
  bool answered_ = false;
  Callback callback_;
  ui::RichEdit* content_ = nullptr;
  ui::Control* vbox_is_ = nullptr;
  ui::Option* option_yes_ = nullptr;
  ui::Option* option_no_ = nullptr;
  ui::Control* vbox_recoverable_ = nullptr;
  ui::Control* vbox_unrecoverable_ = nullptr;
  ui::RichEdit* content_recoverable_ = nullptr;
  ui::RichEdit* content_unrecoverable_ = nullptr;
  ui::Button* btn_recoverable_ = nullptr;
  ui::Button* btn_unrecoverable_ = nullptr;
};
