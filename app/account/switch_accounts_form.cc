/*
 * Lists the saved accounts in a window and signs in to the one ticked. FillAccountList() builds
 * the rows, whose handlers write selectedIndex_; OnSwitchClick() turns that number back into an
 * account and hands it to reqLogin(). The answer comes back through the static OnLoginReply() or
 * OnLoginError(), which post to the window whatever concerns it. switching_ is set from the
 * request until ShowLoading(), and both the button and the session events look at it first.
 */
#include "app/account/switch_accounts_form.h"

#include <functional>

#include "app/account/form_helpers.h"
#include "app/account/user_info_filler.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/hash_util.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_db.h"
#include "app/core/utils.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr wchar_t kChooseFirst[] = L"请选择一个账号，再点击登录";
constexpr wchar_t kAccountRow[] = L"vexa/switch_accounts_list_item.xml";
constexpr wchar_t kAddRow[] = L"vexa/add_accounts_list_item.xml";
constexpr wchar_t kRowClass[] = L"listitem";
constexpr wchar_t kCurrentRowClass[] = L"list_switch_accounts_topitem";

// A failed query counts as no saved accounts, so rows that were read before the failure are
// dropped too.
std::vector<UserInfo> SavedAccounts() {
  std::vector<UserInfo> accounts;
  if (!UserDB::getInstance().queryUsers(accounts)) accounts.clear();
  return accounts;
}

}  // namespace

SwitchAccountsForm::SwitchAccountsForm() = default;

SwitchAccountsForm::~SwitchAccountsForm() = default;

// Hashes only what is not yet a digest: a saved "123456" goes as its MD5, while a saved 32-hex
// digest goes unchanged, since hashing it again would give a different value.
std::string SwitchAccountsForm::LoginPassword(const std::string& saved) {
  return isMd5Hex(saved) ? saved : stringMd5Hex(saved);
}

void SwitchAccountsForm::InitWindow() {
  if (ui::Control* no = FindControl(L"btn_no")) {
    no->AttachClick([this](ui::EventArgs*) {
      Close(1);
      return true;
    });
  }
  if (ui::Control* yes = FindControl(L"btn_yes")) {
    yes->AttachClick([this](ui::EventArgs*) {
      OnSwitchClick();
      return true;
    });
  }
  list_ = dynamic_cast<ui::ListBox*>(FindControl(L"switch_account_list"));
  // Without the list nothing is subscribed: both event ids stay 0, which OnFinalMessage() takes as
  // nothing to remove.
  if (!list_) {
    LogError("SwitchAccountsForm::InitWindow the skin lacks switch_account_list");
    return;
  }
  list_->SetMouseEnabled(true);
  list_->SetMouseChildEnabled(true);
  auto& bus = EventBus<std::wstring>::getInstance();
  auto weak = GetWeakFlag();
  // The handler copies the text and only posts, so OnSessionEvent() runs on the UI thread and not
  // at all once the window's flag has expired.
  auto onEvent = [this, weak](const std::wstring& message) {
    account::PostToWindow(weak, [this, message] { OnSessionEvent(message); });
  };
  networkEventId_ = bus.addEvent(EVENT_NETWORK_ERROR, onEvent);
  expireEventId_ = bus.addEvent(EVENT_TOKEN_EXPIRE, onEvent);
  FillAccountList();
}

void SwitchAccountsForm::OnFinalMessage(HWND hWnd) {
  auto& bus = EventBus<std::wstring>::getInstance();
  if (networkEventId_) bus.removeEvent(EVENT_NETWORK_ERROR, networkEventId_);
  if (expireEventId_) bus.removeEvent(EVENT_TOKEN_EXPIRE, expireEventId_);
  ui::WindowImplBase::OnFinalMessage(hWnd);
}

void SwitchAccountsForm::FillAccountList() {
  if (!list_) return;
  // 1.
  list_->RemoveAll();
  // The old row number means nothing after a rebuild, so the choice is dropped together with the
  // rows.
  selectedIndex_ = -1;
  const std::vector<UserInfo> accounts = SavedAccounts();
  // Sized before the loop so that a row's number is also its place here. Places not filled yet are
  // null, which the select handler passes over.
  rowChecks_.assign(accounts.size(), nullptr);
  // 2.
  for (size_t i = 0; i < accounts.size(); ++i) {
    const UserInfo& account = accounts[i];
    ui::Box* row = ui::GlobalManager::CreateBoxWithCache(kAccountRow);
    if (!row) {
      LogError("SwitchAccountsForm::FillAccountList the account row cannot be built");
      return;
    }
    auto* check = dynamic_cast<ui::CheckBoxBox*>(FindSubControlByName(row, L"chkbox_show"));
    ui::Control* phone = FindSubControlByName(row, L"label_swith_accounts_phone");
    ui::Control* id = FindSubControlByName(row, L"label_swith_accounts_id");
    ui::Control* mark = FindSubControlByName(row, L"image_swith_accounts_check");
    ui::Control* remove = FindSubControlByName(row, L"btn_swith_accounts_delete");
    if (!check || !phone || !id || !mark || !remove) {
      LogError("SwitchAccountsForm::FillAccountList the account row lacks a control");
      // The row joins the list only at the end of the loop body; until then it belongs to this
      // function and must be deleted here.
      delete row;
      return;
    }
    // The click handler outlives the local vector of accounts, so it gets its own copy of the
    // number.
    const std::string mobile = account.mobilePhone;
    remove->AttachClick([this, mobile](ui::EventArgs*) {
      OnDeleteAccount(mobile);
      return false;
    });
    rowChecks_[i] = check;
    check->Selected(false, false);
    const int index = static_cast<int>(i);
    check->AttachSelect([this, index](ui::EventArgs*) {
      // Makes the ticks exclusive. With three accounts, ticking row 2 sets selectedIndex_ to 2 and
      // clears the tick of rows 0 and 1.
      selectedIndex_ = index;
      for (size_t j = 0; j < rowChecks_.size(); ++j) {
        if (static_cast<int>(j) != index && rowChecks_[j]) rowChecks_[j]->Selected(false, false);
      }
      return true;
    });
    check->AttachUnSelect([this](ui::EventArgs*) {
      selectedIndex_ = -1;
      return true;
    });
    phone->SetText(utf8ToWide(mobile));
    id->SetText(L"ID：" + std::to_wstring(account.userId));
    // Row 0 is the account in use: its tick is disabled and its delete button hidden, so a click
    // can choose or delete only from row 1 on.
    if (i == 0) {
      check->SetEnabled(false);
      row->SetClass(kCurrentRowClass, GetResources());
      mark->SetVisible(true);
      remove->SetVisible(false);
    } else {
      row->SetClass(kRowClass, GetResources());
      mark->SetVisible(false);
      remove->SetVisible(true);
    }
    list_->Add(row);
  }
  // 3.
  ui::Box* add = ui::GlobalManager::CreateBoxWithCache(kAddRow);
  if (!add) {
    LogError("SwitchAccountsForm::FillAccountList the add-account row cannot be built");
    return;
  }
  // This tick acts at once and is not kept in rowChecks_, so it never becomes the chosen row and
  // no other row clears it.
  if (auto* tick = dynamic_cast<ui::CheckBoxBox*>(FindSubControlByName(add, L"add_accounts"))) {
    tick->Selected(false, false);
    tick->AttachSelect([this](ui::EventArgs*) {
      OnAddAccount();
      return true;
    });
  }
  add->SetClass(kRowClass, GetResources());
  list_->Add(add);
}

void SwitchAccountsForm::OnDeleteAccount(const std::string& phone) {
  UserDB::getInstance().deleteUser(phone);
  // Deleting moves the later accounts up, for example row 2 becomes row 1, and each row's handler
  // holds a fixed number, so the whole list is built again.
  FillAccountList();
}

void SwitchAccountsForm::OnSwitchClick() {
  // A click while a request waits is dropped, which keeps it to one sign-in at a time.
  if (switching_) return;
  // 1.
  if (selectedIndex_ == -1) {
    account::PostToWindow(GetWeakFlag(), [this] { OnNoAccountSelected(); });
    return;
  }
  // 2.
  const std::vector<UserInfo> accounts = SavedAccounts();
  // The accounts are read afresh, so the number is checked against the new count: row 2 with only
  // two accounts left, or a failed query with none, ends here without a request.
  if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<int>(accounts.size())) return;
  const UserInfo chosen = accounts[static_cast<size_t>(selectedIndex_)];
  reqLogin(chosen);
}

void SwitchAccountsForm::OnNoAccountSelected() { account::ShowNotice(this, kChooseFirst); }

void SwitchAccountsForm::reqLogin(const UserInfo& account) {
  // Set before the request goes out, so an event that arrives while it is on its way already
  // counts as one during a switch.
  switching_ = true;
  // A sign-in starts a session of its own: an expiry of the current one
  // must not silence its reply. Only this explicit new attempt clears the
  // mark; a switch that merely waits leaves it to the rest of the program.
  UserManager::getInstance().setTokenExpired(false);
  ShowLoadingTips(true);
  Json::Value body(Json::objectValue);
  body["mobilePhone"] = account.mobilePhone;
  body["loginType"] = 1;
  body["password"] = LoginPassword(account.password);
  body["cpu"] = getCpuName();
  body["gpu"] = getGpuName();
  body["osVersion"] = "Windows_NT";
  body["totalmem"] = std::to_string(static_cast<unsigned long long>(getTotalMemory()));
  LogInfo("SwitchAccountsForm::reqLogin userId={}", static_cast<long long>(account.userId));
  auto weak = GetWeakFlag();
  // The reply handler runs after the caller's account is gone, hence the copies. The password is
  // kept as saved, not as LoginPassword() sent it.
  const std::string phone = account.mobilePhone;
  const std::string password = account.password;
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/user/login", compactJson(body),
      [this, weak, phone, password](const Json::Value& reply) { OnLoginReply(this, weak, reply, phone, password); },
      [this, weak](int code, const std::wstring& message) { OnLoginError(this, weak, code, message); });
}

// The form pointer may dangle by now. It is used only inside functions posted under the flag;
// storing the user and posting the switch event do without the window.
void SwitchAccountsForm::OnLoginReply(SwitchAccountsForm* form, const std::weak_ptr<nbase::WeakFlag>& flag,
                                      const Json::Value& reply, const std::string& savedPhone,
                                      const std::string& savedPassword) {
  // A switcher closed before the answer came still switches: the service
  // has issued the session, and dropping it would leave the user signed in
  // to an account the program never uses.
  if (flag.expired()) LogInfo("SwitchAccountsForm::OnLoginReply after the switcher closed");
  // 1 to 3.
  const Json::Value& data = reply.isObject() ? reply["data"] : Json::Value::nullSingleton();
  if (!account::opensSession(data)) {
    LogWarn("SwitchAccountsForm::OnLoginReply the reply holds no user id or no token");
    // The code -2 reaches only the log; the user sees the text.
    OnLoginError(form, flag, -2, L"服务器返回数据格式错误");
    return;
  }
  // The session is stored before the switch event goes out, so whoever handles that event finds
  // the new user in place.
  account::storeSwitchedUser(data, savedPhone, savedPassword);
  // 4.
  account::PostToWindow(flag, [form] { form->Close(1); });
  // 5.
  EventBus<>::getInstance().postEvent(EVENT_SWITCH_ACCOUNTS);
  // 6.
  account::PostToWindow(flag, [form] { form->ShowLoading(); });
}

void SwitchAccountsForm::OnLoginError(SwitchAccountsForm* form, const std::weak_ptr<nbase::WeakFlag>& flag, int code,
                                      const std::wstring& message) {
  LogInfo("SwitchAccountsForm::OnLoginError code={}", code);
  account::PostToWindow(flag, [form, message] {
    form->ShowLoading();
    account::ShowNotice(form, message);
  });
}

void SwitchAccountsForm::ShowLoading() {
  // Besides hiding the overlay this ends the wait, so the switch button works again.
  switching_ = false;
  ShowLoadingTips(false);
}

void SwitchAccountsForm::OnSessionEvent(const std::wstring& message) {
  // An event outside a switch is not this window's concern. ShowLoading() below clears the mark,
  // so when both events come for one switch only the first shows a notice.
  if (!switching_) return;
  ShowLoading();
  account::ShowNotice(this, message);
  // The next failure is reported again. The expiry mark stays: it belongs
  // to the current session, which the rest of the program still uses; a
  // new try clears it when it signs in (reqLogin).
  UserManager::getInstance().resetNetworkError(false);
}

void SwitchAccountsForm::OnAddAccount() {
  Close(1);
  EventBus<>::getInstance().postEvent(EVENT_EXIT_LOGIN);
}
