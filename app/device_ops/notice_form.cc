/*
 * Fills a popup from two UTF-8 strings: InitWindow converts them to wide text and writes them into
 * the skin's controls, skipping one the skin lacks.
 */
#include "app/device_ops/notice_form.h"

#include <utility>

#include "app/core/text_util.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/widgets.h"

// The form keeps its own texts, so the caller's strings may be gone before InitWindow runs.
NoticeForm::NoticeForm(std::string title, std::string content)
    : title_(std::move(title)), content_(std::move(content)) {}

std::wstring NoticeForm::GetWindowClassName() const { return window_class::kNoticeForm; }

std::wstring NoticeForm::GetWindowId() const { return window_class::kNoticeForm; }

void NoticeForm::InitWindow() {
  if (ui::Control* title = FindControl(std::wstring(L"title"))) title->SetText(utf8ToWide(title_));
  if (ui::Control* content = FindControl(std::wstring(L"content"))) {
    // The text's line feeds start lines of their own, from the top.
    content->SetTextStyle(content->GetTextStyle() & ~(ui::DT_SINGLELINE | ui::DT_VCENTER));
    content->SetText(utf8ToWide(content_));
  }
}
