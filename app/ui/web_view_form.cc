/*
 * Hosts one web page in a skinned window and answers the calls its script makes to the program.
 * Open builds the form and its native window; InitWindow binds the skin's controls and starts the
 * page; each load end then runs registerBridge, whose two functions pass a call to page_bridge and
 * hand its answer straight back to the page.
 */
#include "app/ui/web_view_form.h"

#include <utility>

#include "app/core/debug_log.h"
#include "app/ui/page_bridge.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/widgets.h"
#include "platform/web/cef_control.h"

namespace {

// The terminal type this window's pages are told.
constexpr char kTerminalType[] = "win";

}  // namespace

WebViewForm::WebViewForm(std::string url, std::wstring title, int width, int height)
    : url_(std::move(url)), title_(std::move(title)), width_(width), height_(height) {}

WebViewForm* WebViewForm::Open(HWND owner, const std::string& url, const std::wstring& title, int width,
                               int height) {
  auto* form = new WebViewForm(url, title, width, height);
  // On failure no native window exists to free the form later, so it is deleted here and the
  // caller gets null.
  if (!form->Create(owner, window_class::kWebViewForm, WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX, 0, false)) {
    LogError("WebViewForm: the window could not be made");
    delete form;
    return nullptr;
  }
  form->CenterWindow();
  form->ShowModalFake(owner);
  return form;
}

std::wstring WebViewForm::GetWindowClassName() const { return window_class::kWebViewForm; }

void WebViewForm::InitWindow() {
  SetIcon(kIconResource);
  SetText(title_);
  if (auto* label = dynamic_cast<ui::Label*>(FindControl(L"label_window_title"))) label->SetText(title_);
  if (ui::Control* close = FindControl(L"closebtn")) {
    close->AttachClick([this](ui::EventArgs*) {
      Close();
      return true;
    });
  }
  // The cast gives null for a missing control and for one of another type; the window then stays
  // usable, without a page.
  browser_ = dynamic_cast<nim_comp::CefControlBase*>(FindControl(L"cef_control"));
  if (!browser_) {
    LogError("WebViewForm: the skin has no browser control \"cef_control\"");
  } else {
    // Every load end (the page, a reload, a navigation) registers the
    // functions again, so the page always finds them.
    browser_->AttachLoadEnd(ToWeakCallback([this](int) { registerBridge(); }));
    // Loading starts after the load-end handler is attached, so the first page's load end also
    // registers the functions.
    browser_->LoadURL(url_);
  }
  Resize(width_, height_, false, true);
}

void WebViewForm::registerBridge() {
  if (!browser_) return;
  browser_->RegisterCppFunc(
      L"getToken", ToWeakCallback([this](const std::string& params, nim_comp::ReportResultFunction answer) {
        // The origin is read at each call, not at registration, so after a navigation page_bridge
        // gets the caller's current one.
        page_bridge::Answer a = page_bridge::getToken(browser_->GetCallerOrigin(), params, kTerminalType);
        answer(a.ok, a.text);
      }),
      false);
  browser_->RegisterCppFunc(
      L"openUrl", ToWeakCallback([this](const std::string& params, nim_comp::ReportResultFunction answer) {
        page_bridge::Answer a = page_bridge::openUrl(browser_->GetCallerOrigin(), params);
        answer(a.ok, a.text);
      }),
      false);
}
