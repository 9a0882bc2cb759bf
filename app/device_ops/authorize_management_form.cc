/*
 * Ties list rows to phone records by index alone: padList holds the records of the last reply,
 * shownList those now on screen, and both share the same PadInfo objects. A load runs request,
 * parse, copy into shownList and row rebuild, while search and reset enter at showList and skip
 * the request. Cancelling asks the user, sends through sendStop, then raises EVENT_REQ_PADINFOLIST
 * and reloads; renewing hands the records to another window. InitWindow has to find the controls
 * before the first load, because rebuildRows does nothing without listBox.
 */
#include "app/device_ops/authorize_management_form.h"

#include <functional>
#include <utility>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/device_ops/batch_renewal_form.h"
#include "app/device_ops/renewal_form.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr int kToastMs = 2000;
constexpr char kSearchEvent[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_SEARCH";
constexpr char kResetEvent[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_RESET";
// The cancel and renew events are shared by the row buttons and the batch buttons. They are
// reported at the click, so they also count clicks with nothing ticked and questions answered with
// no.
constexpr char kCancelEvent[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_CANCEL_AUTHORIZATION";
constexpr char kRenewEvent[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_RENEW";
constexpr wchar_t kNoMatch[] = L"未找到匹配的设备";
constexpr wchar_t kChooseToCancel[] = L"请先选择要取消授权的设备";
constexpr wchar_t kChooseToRenew[] = L"请先选择要续期的设备";
constexpr wchar_t kBatchCancelled[] = L"批量取消授权成功";

std::string TextOf(const Json::Value& entry, const char* key) {
  // The entry must be an object, which parseAuthorizeList checks before calling. The const
  // operator[] adds no member and yields a null value for a missing key, so a missing and a
  // non-string member both read as empty text.
  const Json::Value& v = entry[key];
  return v.isString() ? v.asString() : std::string();
}

// A 32-bit integer value; 0 when missing or of another kind.
int32_t IntOf(const Json::Value& entry, const char* key) {
  const Json::Value& v = entry[key];
  // isInt also tests the range, so asInt is not reached with a number it would throw on.
  return v.isInt() ? v.asInt() : 0;
}

}  // namespace

AuthorizeManagementForm::AuthorizeManagementForm() = default;

// The subscriber holds a plain pointer to the form, so it has to leave the bus before the form is
// gone. A reload that was already posted is covered by the weak flag instead.
AuthorizeManagementForm::~AuthorizeManagementForm() {
  for (const auto& subscription : subscriptions_) removeEventSubscription(subscription);
}

void AuthorizeManagementForm::InitWindow() {
  // 1.
  listBox = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"authorize_management_tree")));
  // A failed cast and a missing control both give null, and later code tests these pointers before
  // use, so a skin without the search box or the select-all box still works.
  chk_select_all_ = dynamic_cast<ui::CheckBox*>(FindControl(std::wstring(L"chk_select_all")));
  edit_search_ = dynamic_cast<ui::RichEdit*>(FindControl(std::wstring(L"edit_search")));
  if (!listBox) LogError("AuthorizeManagementForm::InitWindow the skin lacks authorize_management_tree");
  // 2. The list is there before the window is first shown.
  loadList();
  // 3. The bus may deliver on any thread and holds its lock meanwhile: the
  // reload (a synchronous transfer) runs later, on the UI thread.
  auto flag = GetWeakFlag();
  // The weak flag is taken here, on the UI thread, and copied into the subscriber, which therefore
  // touches no member of the form on the bus's thread. The id is kept with the event name because
  // the destructor needs both to unsubscribe.
  const int id = EventBus<>::getInstance().addEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT, [this, flag] {
    nbase::ThreadManager::PostTask(kThreadUI,
                                   nbase::WeakCallback<std::function<void()>>(flag, [this] { loadList(); }));
  });
  subscriptions_.push_back({EVENT_REFRESH_AUTHORIZATION_MANAGEMENT, id});
  // 4. The skin draws its own title bar, so its close button is ours.
  if (ui::Control* btn = FindControl(std::wstring(L"closebtn"))) {
    btn->AttachClick([this](ui::EventArgs*) {
      Close();
      return true;
    });
  }
  if (ui::Control* btn = FindControl(std::wstring(L"btn_search"))) {
    btn->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent(kSearchEvent);
      search();
      return true;
    });
  }
  if (ui::Control* btn = FindControl(std::wstring(L"btn_reset"))) {
    btn->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent(kResetEvent);
      reset();
      return true;
    });
  }
  if (chk_select_all_) {
    // These two handlers are meant for the user's click. Code that clears the box passes false as
    // the second argument of Selected, so a reload does not come back through selectAll.
    chk_select_all_->AttachSelect([this](ui::EventArgs*) {
      selectAll(true);
      return true;
    });
    chk_select_all_->AttachUnSelect([this](ui::EventArgs*) {
      selectAll(false);
      return true;
    });
  }
  if (ui::Control* btn = FindControl(std::wstring(L"btn_batch_cancel"))) {
    btn->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent(kCancelEvent);
      cancelTicked();
      return true;
    });
  }
  if (ui::Control* btn = FindControl(std::wstring(L"btn_batch_renewal"))) {
    btn->AttachClick([this](ui::EventArgs*) {
      reportAnalyticsEvent(kRenewEvent);
      renewTicked();
      return true;
    });
  }
}

// Because the call is synchronous, padList already holds the new records when this returns. A
// refusal leaves padList as it was and posts an error box.
void AuthorizeManagementForm::reqAuthorizeList() {
  Json::Value body(Json::objectValue);
  body[""] = "";
  HttpManager::GetInstance()->http_post_token_sync(
      AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kListPath), compactJson(body),
      [this](const Json::Value& reply) { parseAuthorizeList(reply); },
      [this](int code, const std::wstring& message) {
        LogInfo("AuthorizeManagementForm::reqAuthorizeList refused code={}", code);
        postErrorBox(message);
      });
}

void AuthorizeManagementForm::parseAuthorizeList(const Json::Value& reply) {
  // The object test comes first because JsonCpp's operator[] with a key fails on a value that is
  // neither an object nor null.
  if (!reply.isObject() || !reply["data"].isArray()) return;
  // The records are gathered in a local list and moved over at the end, so padList goes from the
  // old list to the new one in a single step.
  PadList list;
  list.reserve(reply["data"].size());
  for (const Json::Value& entry : reply["data"]) {
    // An entry that is not an object still yields a record with its initial values, so the list
    // has as many records as "data" has entries: three entries with one null give three rows.
    auto pad = makePadInfo();
    if (entry.isObject()) {
      pad->equipmentId = IntOf(entry, "equipmentId");
      // A missing padCode keeps the value makePadInfo gave it, whereas the other members are
      // overwritten with empty text or 0 when missing.
      if (entry.isMember("padCode")) pad->padCode = TextOf(entry, "padCode");
      pad->padName = TextOf(entry, "padName");
      pad->authorizedUserPhone = TextOf(entry, "authorizedUserPhone");
      pad->authorizedExpirationTime = TextOf(entry, "authorizedExpirationTime");
      pad->signExpirationTime = TextOf(entry, "signExpirationTime");
      pad->authorizedExpirationTimeLong = IntOf(entry, "authorizedExpirationTimeLong");
      pad->signExpirationTimeLong = IntOf(entry, "signExpirationTimeLong");
    }
    list.push_back(std::move(pad));
  }
  // Records of the old list live on as long as shownList or a waiting message box still shares
  // them.
  padList = std::move(list);
}

// The rows are rebuilt even when the request failed, then from the previous padList. A search
// result is replaced by the full list, though the text in edit_search stays.
void AuthorizeManagementForm::loadList() {
  // The silent clear leaves the rows alone; rebuildRows unticks them itself.
  if (chk_select_all_) chk_select_all_->Selected(false, false);
  reqAuthorizeList();
  shownList = padList;
  rebuildRows(true);
}

void AuthorizeManagementForm::showList(const PadList& list) {
  if (chk_select_all_) chk_select_all_->Selected(false, false);
  shownList = list;
  rebuildRows(false);
}

// With five rows built, a list of three fills rows 0 to 2 and hides rows 3 and 4; a later list of
// six fills those again and builds one more.
void AuthorizeManagementForm::rebuildRows(bool maskAccount) {
  if (!listBox) return;
  // Row i shows shownList[i], unticked, as a list built afresh does. Rows
  // once built are kept and filled again, and those beyond the list are
  // hidden rather than released: building rows from the skin is what a
  // reload, search or reset of a long list would otherwise spend its time
  // on. Only rows the list never had before are built.
  const int wanted = static_cast<int>(shownList.size());
  while (listBox->GetCount() < wanted) {
    ui::ListContainerElement* row = makeRow();
    // Without a row the count cannot grow, so the loop has to stop here or it would not end. The
    // rows that exist are still filled, and the records beyond them are not shown.
    if (!row) break;
    listBox->Add(row);
  }
  // Kept rows would otherwise carry the old selection and scroll position over to the new
  // contents.
  listBox->SelectItem(-1, false, false);
  listBox->HomeUp();
  for (int i = 0; i < listBox->GetCount(); ++i) {
    auto* row = dynamic_cast<ui::Box*>(listBox->GetItemAt(static_cast<size_t>(i)));
    if (!row) continue;
    // A row past the list loses its tick but keeps its old texts, which are not seen until fillRow
    // overwrites them.
    if (i < wanted) fillRow(row, *shownList[static_cast<size_t>(i)], maskAccount);
    else if (auto* check = dynamic_cast<ui::CheckBox*>(row->FindSubControl(std::wstring(L"chk_select"))))
      check->Selected(false, false);
    row->SetVisible(i < wanted);
  }
}

// The click handlers are attached once, when the row is built, and capture the row instead of a
// record. That is why fillRow can give the row another phone without attaching anything again.
ui::ListContainerElement* AuthorizeManagementForm::makeRow() {
  auto* row = new ui::ListContainerElement();
  if (!ui::GlobalManager::FillBoxWithCache(row, kRowSkin)) {
    LogError("AuthorizeManagementForm: the row skin cannot be read");
    // The row is in no list yet, so it is freed here; the null result ends the building loop in
    // rebuildRows.
    delete row;
    return nullptr;
  }
  row->SetClass(L"listitem", GetResources());
  // The buttons act on the record the row shows when they are clicked.
  if (ui::Control* btn = row->FindSubControl(std::wstring(L"btn_revoke_authoriza"))) {
    btn->AttachClick([this, row](ui::EventArgs*) {
      reportAnalyticsEvent(kCancelEvent);
      // recordOf looks the record up at the click and gives null for a row outside shownList, in
      // which case nothing is cancelled.
      if (auto pad = recordOf(row)) cancelOne(pad);
      return true;
    });
  }
  if (ui::Control* btn = row->FindSubControl(std::wstring(L"btn_renewal"))) {
    btn->AttachClick([this, row](ui::EventArgs*) {
      reportAnalyticsEvent(kRenewEvent);
      if (auto pad = recordOf(row)) renewOne(pad);
      return true;
    });
  }
  return row;
}

void AuthorizeManagementForm::fillRow(ui::Box* row, const PadInfo& pad, bool maskAccount) {
  auto setText = [row](const wchar_t* name, const std::wstring& text) {
    if (ui::Control* c = row->FindSubControl(std::wstring(name))) c->SetText(text);
  };
  // A reused row may still carry the tick set for its former phone. Left in place, it would put a
  // different phone into the next batch cancel or renewal.
  if (auto* check = dynamic_cast<ui::CheckBox*>(row->FindSubControl(std::wstring(L"chk_select"))))
    check->Selected(false, false);
  setText(L"label_authorize_management_name", utf8ToWide(pad.padName));
  setText(L"label_authorize_management_id", padCodeTail(pad.padCode));
  const std::wstring account = utf8ToWide(pad.authorizedUserPhone);
  // loadList asks for the masked account, showList for the whole one, so the same phone reads
  // differently after a search or reset.
  setText(L"label_authorized_account", maskAccount ? maskText(account) : account);
  setText(L"label_authorize_remaining_time", utf8ToWide(pad.authorizedExpirationTime));
}

std::shared_ptr<PadInfo> AuthorizeManagementForm::recordOf(ui::Control* row) const {
  // No list box is treated like an unknown row: both end as a negative index and return null.
  const int index = listBox ? listBox->GetItemIndex(row) : -1;
  if (index < 0 || static_cast<size_t>(index) >= shownList.size()) return nullptr;
  // The shared pointer lets a caller keep the record while a question is open, even if a reload
  // replaces shownList meanwhile.
  return shownList[static_cast<size_t>(index)];
}

std::wstring AuthorizeManagementForm::padCodeTail(const std::string& padCode) {
  // The code is widened first so that characters are counted and not UTF-8 bytes. "ABCDEF123456"
  // gives "DEF123456".
  return takeLastChars(utf8ToWide(padCode), kPadCodeTail);
}

AuthorizeManagementForm::PadList AuthorizeManagementForm::getSelectedPads() {
  PadList out;
  if (!listBox) return out;
  for (int i = 0; i < listBox->GetCount(); ++i) {
    auto* row = dynamic_cast<ui::Box*>(listBox->GetItemAt(i));
    auto* check = row ? dynamic_cast<ui::CheckBox*>(row->FindSubControl(std::wstring(L"chk_select"))) : nullptr;
    // The size test leaves out the hidden rows beyond shownList, which have no record to return.
    if (check && check->IsSelected() && static_cast<size_t>(i) < shownList.size()) out.push_back(shownList[i]);
  }
  return out;
}

void AuthorizeManagementForm::selectAll(bool select) {
  if (!listBox) return;
  // The loop stops at the shorter of rows and records, so hidden spare rows are not ticked.
  for (int i = 0; i < listBox->GetCount() && static_cast<size_t>(i) < shownList.size(); ++i) {
    auto* row = dynamic_cast<ui::Box*>(listBox->GetItemAt(i));
    auto* check = row ? dynamic_cast<ui::CheckBox*>(row->FindSubControl(std::wstring(L"chk_select"))) : nullptr;
    if (check) check->Selected(select, false);
  }
}

void AuthorizeManagementForm::search() {
  const std::wstring text = edit_search_ ? edit_search_->GetText() : std::wstring();
  // An empty box means the full list, shown from the stored records without a request.
  if (text.empty()) {
    showList(padList);
    return;
  }
  PadList matches;
  // The search goes over padList and not over shownList, so a second search starts afresh instead
  // of narrowing the first. With the tail "DEF123456", "F12" matches, but "ABC" does not, although
  // the full code may begin with it.
  for (const auto& pad : padList)
    if (padCodeTail(pad->padCode).find(text) != std::wstring::npos) matches.push_back(pad);
  // With no match the rows and their ticks stay as they are; only the toast appears.
  if (matches.empty()) {
    nim_comp::Toast::ShowToast(kNoMatch, kToastMs, GetHWND());
    return;
  }
  showList(matches);
}

void AuthorizeManagementForm::reset() {
  if (edit_search_) edit_search_->SetText(L"");
  showList(padList);
}

bool AuthorizeManagementForm::sendStop(const std::vector<int32_t>& ids) {
  Json::Value body(Json::objectValue);
  // The array is created before the loop, so the member exists whatever the number of ids. Ids 7
  // and 9 give {"equipmentIds":[7,9]}.
  body["equipmentIds"] = Json::Value(Json::arrayValue);
  for (int32_t id : ids) body["equipmentIds"].append(id);
  // Capturing this local by reference relies on the request being synchronous: the callback has to
  // run before the function returns. It stays false unless the success callback sets it.
  bool accepted = false;
  HttpManager::GetInstance()->http_post_token_sync(
      AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kStopPath), compactJson(body),
      [&accepted](const Json::Value&) { accepted = true; },
      [this](int code, const std::wstring& message) {
        LogInfo("AuthorizeManagementForm: cancel refused code={}", code);
        postErrorBox(message);
      });
  return accepted;
}

bool AuthorizeManagementForm::reqStopAuthorize(int32_t equipmentId) { return sendStop({equipmentId}); }

bool AuthorizeManagementForm::reqBatchStopAuthorize(const PadList& pads) {
  std::vector<int32_t> ids;
  ids.reserve(pads.size());
  for (const auto& pad : pads) ids.push_back(pad->equipmentId);
  return sendStop(ids);
}

void AuthorizeManagementForm::postErrorBox(const std::wstring& message) {
  // Posting lets the request call return before the box opens, and the weak binding drops the box
  // if the form has gone by then. The message is captured by value for the same delay.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message] {
                                   nim_comp::ShowMsgBox(GetHWND(), nullptr, message, false, L"系统提示", false,
                                                        L"STRING_OK", true, L"", false, false);
                                 }));
}

void AuthorizeManagementForm::cancelOne(const std::shared_ptr<PadInfo>& pad) {
  nim_comp::ShowMsgBox(
      GetHWND(), ToWeakCallback([this, pad](nim_comp::MsgBoxRet ret, bool) {
        if (ret != nim_comp::MB_YES) return;
        // On a refusal sendStop has already posted the error box, so nothing more is shown, no
        // event is raised and the list stays.
        if (!reqStopAuthorize(pad->equipmentId)) return;
        // Raised only after the service accepted, so that subscribers do not refetch for a
        // cancellation that did not happen.
        EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
        loadList();
      }),
      L"确认取消授权？取消授权后，被授权方将无法使用云机", false, L"取消授权", false, L"确定", false, L"取消", false,
      false);
}

void AuthorizeManagementForm::cancelTicked() {
  // The ticked records are fixed at the click. The number in the question and the ids sent later
  // come from this one list, even if ticks or rows change while the question is open.
  PadList pads = getSelectedPads();
  if (pads.empty()) {
    nim_comp::Toast::ShowToast(kChooseToCancel, kToastMs, GetHWND());
    return;
  }
  const std::wstring content = L"确定要取消选中的 " + std::to_wstring(pads.size()) + L" 台设备的授权吗？";
  nim_comp::ShowMsgBox(
      GetHWND(), ToWeakCallback([this, pads](nim_comp::MsgBoxRet ret, bool) {
        if (ret != nim_comp::MB_YES) return;
        if (!reqBatchStopAuthorize(pads)) return;
        EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
        nim_comp::Toast::ShowToast(kBatchCancelled, kToastMs, GetHWND());
        loadList();
      }),
      content, false, L"提示", false, L"确定", false, L"取消", false, false);
}

void AuthorizeManagementForm::renewOne(const std::shared_ptr<PadInfo>& pad) {
  // Creation is posted, so the row's click handler finishes before the modal window opens, and it
  // is dropped if this form is gone.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, pad] {
                                   auto* form = new RenewalForm(pad);
                                   if (!form->Create(GetHWND(), RenewalForm::kClassName,
                                                     WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0)) {
                                     // The form is freed here only when Create failed; after a
                                     // successful Create this method does not delete it.
                                     delete form;
                                     return;
                                   }
                                   form->CenterWindow();
                                   form->ShowModalFake(GetHWND());
                                 }));
}

void AuthorizeManagementForm::renewTicked() {
  PadList pads = getSelectedPads();
  if (pads.empty()) {
    nim_comp::Toast::ShowToast(kChooseToRenew, kToastMs, GetHWND());
    return;
  }
  auto* form = new BatchRenewalForm();
  if (!form->Create(GetHWND(), BatchRenewalForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                    0)) {
    delete form;
    return;
  }
  // The list and the count are set after Create and before the window is shown, and both come from
  // the same vector, so they agree.
  form->setPadList(pads);
  form->setDeviceCount(static_cast<int>(pads.size()));
  form->CenterWindow();
  form->ShowModalFake(GetHWND());
}
