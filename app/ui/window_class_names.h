// The class name of every window of the program. A window returns its own
// from GetWindowClassName: it is the native window's class (the X11 role on
// a display), the title the program creates the window with, and, for the
// registry's windows, half of the key they are found under.
#pragma once

namespace window_class {

inline constexpr wchar_t kActivityForm[] = L"ActivityForm";
inline constexpr wchar_t kAppWindow[] = L"AppWindow";
inline constexpr wchar_t kAuthorizeManagementForm[] = L"AuthorizeManagementForm";
inline constexpr wchar_t kBatchRenameForm[] = L"BatchRenameForm";
inline constexpr wchar_t kBatchRenewalForm[] = L"BatchRenewalForm";
inline constexpr wchar_t kBoardForm[] = L"BoardForm";
inline constexpr wchar_t kChangeMachineResultFrom[] = L"ChangeMachineResultFrom";
inline constexpr wchar_t kChangeRegionForm[] = L"ChangeRegionForm";
inline constexpr wchar_t kHumanVerifyForm[] = L"HumanVerifyForm";
inline constexpr wchar_t kLoginForm[] = L"LoginForm";
inline constexpr wchar_t kMainForm[] = L"MainForm";
inline constexpr wchar_t kMenuBox[] = L"MenuBox";
inline constexpr wchar_t kModifyPasswordForm[] = L"ModifyPasswordForm";
inline constexpr wchar_t kModifyPhoneForm[] = L"ModifyPhoneForm";
inline constexpr wchar_t kModifySafeForm[] = L"ModifySafeForm";
inline constexpr wchar_t kNoticeForm[] = L"NoticeForm";
inline constexpr wchar_t kPadForm[] = L"PadForm";
inline constexpr wchar_t kPadFormBD[] = L"PadFormBD";
inline constexpr wchar_t kPadView[] = L"PadView";
inline constexpr wchar_t kRenameForm[] = L"RenameForm";
inline constexpr wchar_t kRenewalForm[] = L"RenewalForm";
inline constexpr wchar_t kRepeatSelectorPopup[] = L"RepeatSelectorPopup";
inline constexpr wchar_t kReplacementForm[] = L"ReplacementForm";
inline constexpr wchar_t kScheduledRebootDetailForm[] = L"ScheduledRebootDetailForm";
inline constexpr wchar_t kScheduledRebootDeviceForm[] = L"ScheduledRebootDeviceForm";
inline constexpr wchar_t kScheduledRebootForm[] = L"ScheduledRebootForm";
inline constexpr wchar_t kSwitchAccountsForm[] = L"SwitchAccountsForm";
inline constexpr wchar_t kSyncFilterForm[] = L"SyncFilterForm";
inline constexpr wchar_t kToolbarForm[] = L"ToolbarForm";
inline constexpr wchar_t kUpgradeForm[] = L"UpgradeForm";
inline constexpr wchar_t kUploadFileForm[] = L"UploadFileForm";
inline constexpr wchar_t kWebViewForm[] = L"WebViewForm";
inline constexpr wchar_t kMsgBox[] = L"MsgBox";

// The sign-in window's small popup is created with this title.
inline constexpr wchar_t kMenuBoxTitle[] = L"MENU_BOX";

// Every class name above (not the title), for checks over all of them.
inline constexpr const wchar_t* kAll[] = {
    kActivityForm,       kAppWindow,          kAuthorizeManagementForm,  kBatchRenameForm,
    kBatchRenewalForm,   kBoardForm,          kChangeMachineResultFrom,  kChangeRegionForm,
    kHumanVerifyForm,    kLoginForm,          kMainForm,                 kMenuBox,
    kModifyPasswordForm, kModifyPhoneForm,    kModifySafeForm,           kNoticeForm,
    kPadForm,            kPadFormBD,          kPadView,                  kRenameForm,
    kRenewalForm,        kRepeatSelectorPopup, kReplacementForm,         kScheduledRebootDetailForm,
    kScheduledRebootDeviceForm, kScheduledRebootForm, kSwitchAccountsForm, kSyncFilterForm,
    kToolbarForm,        kUpgradeForm,        kUploadFileForm,           kWebViewForm,
    kMsgBox,
};

}  // namespace window_class
