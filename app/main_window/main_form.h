// The main window: the program's one top-level window after sign-in. This
// header holds its frame; each part of the window adds its operations in a
// file of its own.
//
// UI thread only.
#pragma once

#include <string>

#include "platform/kit/ui/window.h"

class MainForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"MainForm";
  static constexpr unsigned kIconResource = 108;

  MainForm();
  ~MainForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"main_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;
  // Closing the main window ends the program.
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

  // Creates the window with no parent (title "MainForm", caption, system
  // menu, sizing frame, minimise box; not layered), centres, shows and
  // activates it. The sign-in window reaches it through its opener.
  static MainForm* open();
};
