// The offer popup: one picture from the service, a close button, a detail
// button and the picture itself as a button. The detail button and the
// picture post "EVENT_BIG_CUSTOMER" with the offer's activity code; the two
// buttons also report their click. Nothing else changes in the program.
//
// UI thread only; the main window creates and shows it.
#pragma once

#include <string>

#include "platform/kit/ui/ui.h"

class ActivityForm : public ui::WindowImplBase {
 public:
  static constexpr char kCloseEvent[] = "PC_CLICK_BULK_OFFER_POPUP_CLOSE";
  static constexpr char kDetailEvent[] = "PC_CLICK_BULK_OFFER_POPUP_VIEW_DETAIL";

  // Both texts UTF-8.
  ActivityForm(std::string imageUrl, std::string activityCode);

  std::wstring GetWindowClassName() const override;
  UINT GetClassStyle() const override { return 0; }
  void InitWindow() override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"activity_form.xml"; }
  ui::Control* CreateControl(const std::wstring& pstrClass) override;

 private:
  void postOffer();

  std::string image_url_;
  std::string activity_code_;
};
