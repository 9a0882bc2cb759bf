// The service's own web pages in the main window: the bridge functions its
// three browser views offer to those pages, every page the window opens
// (into a view or into the web window) and what opens it, and the
// customer-service button.
//
// The bridge answers only the top frame of the service's web origin (the
// views inject the bridge into the top frame only, and each function first
// compares the caller's origin with the H5 base's): a page the user
// navigated to elsewhere may still be shown, but it gets no token and
// cannot make the program open anything or move its pages.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/account/modify_safe_form.h"
#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/device_ops/activity_form.h"
#include "app/device_ops/notice_form.h"
#include "app/main_window/main_form.h"
#include "app/ui/msgbox.h"
#include "app/ui/page_bridge.h"
#include "app/ui/web_view_form.h"
#include "app/ui/window_class_names.h"
#include "platform/web/cef_control.h"
#include "platform/win/process.h"

namespace {

constexpr char kNavigationPage[] = "/pc-web/navigationPage?parameterUrl=";
constexpr wchar_t kCustomerServicePath[] = L"/vantorix/api/customer/customerService/getUrl";
constexpr char kCustomerServiceMarker[] = "qerl=sdkzpwTrbv&fntq=hft-";

// The routes the window opens; "%d" places are filled with route values.
constexpr char kPurchaseRoute[] = "goods/index&tab=1&parameter=";
constexpr char kActivationRoute[] = "activation-code/index?tab=1&parameter=";
constexpr char kCouponRoute[] = "coupon/index&parameter=";

// Pages of "tabbox_main" and the navigation index that selects no option.
constexpr int kPhonesPage = 0;
constexpr int kServicePage = 1;
constexpr int kActivationPage = 3;
constexpr int kSettingsPage = 4;
constexpr int kNoNavOption = 5;

// A route value that came from outside (an event's id or tab): whole
// decimal numbers need no escaping, but every such value goes through the
// same encoding as the program's query values.
std::string routeValue(int value) { return encodeQueryValue(std::to_string(value)); }

// The common tips box: one "STRING_OK" button, no callback.
void ShowTipsBox(HWND owner, const std::wstring& text) {
  nim_comp::ShowMsgBox(owner, nullptr, text, false, L"系统提示", false, L"STRING_OK", true, L"", false);
}

// The integer member of a parsed argument; 0 when it is missing or not a
// whole number.
int intMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return 0;
  const Json::Value member = value.get(name, Json::Value());
  return member.isInt() ? member.asInt() : 0;
}

}  // namespace

std::string MainForm::pageUrl(const std::string& route) {
  // Routes are joined into the query as they stand; a "?" inside one goes as
  // "%3F", which every query reader decodes to the same value but which
  // strict servers accept where a second bare "?" is refused.
  std::string url = AppConfig::getInstance().getH5BaseUrl() + kNavigationPage;
  for (char c : route) {
    if (c == '?')
      url += "%3F";
    else
      url += c;
  }
  return url;
}

void MainForm::openPage(nim_comp::CefControlBase* view, int page, int navIndex, const std::string& route) {
  if (view) view->LoadURL(pageUrl(route));
  if (tabbox_main) tabbox_main->SelectItem(page);
  selectNavOption(navIndex);
}

void MainForm::openPurchasePage() { openPage(cef_control, kServicePage, 1, kPurchaseRoute); }

void MainForm::openActivationPage() { openPage(cef_control_activation, kActivationPage, 3, kActivationRoute); }

void MainForm::openCouponPage() {
  reportAnalyticsEvent("PC_CLICK_COUPON_HISTORY");
  openWebPage(kCouponRoute, L"优惠券", 984, 661);
}

void MainForm::openWebPage(const std::string& route, const std::wstring& title, int width, int height) {
  WebViewForm::Open(GetHWND(), pageUrl(route), title, width, height);
}

void MainForm::openModifySafeForm() {
  auto* form = new ModifySafeForm();
  if (!form->Create(GetHWND(), window_class::kModifySafeForm, WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX, 0, true)) {
    LogError("MainForm::openModifySafeForm the window could not be made");
    delete form;
    return;
  }
  form->CenterWindow();
  form->ShowModalFake(GetHWND());
}

void MainForm::openActivityForm(const std::string& imageUrl, const std::string& activityCode) {
  LogInfo("MainForm::openActivityForm image {} characters, code {}", imageUrl.size(), activityCode);
  // The service's popups keep the main window disabled until they close.
  openModal(new ActivityForm(imageUrl, activityCode), window_class::kActivityForm, false, "MainForm::openActivityForm");
}

void MainForm::openNoticeForm(const std::string& title, const std::string& content) {
  LogInfo("MainForm::openNoticeForm title {} characters, {} characters", title.size(), content.size());
  openModal(new NoticeForm(title, content), window_class::kNoticeForm, false, "MainForm::openNoticeForm");
}

void MainForm::registerPageBridge() {
  enum class View { kMain, kCloud, kActivation };
  // Every function checks its caller first; a foreign page gets the refusal
  // (getToken its "no user" answer) and nothing runs.
  using Handler = std::function<page_bridge::Answer(const std::string& argument)>;
  auto add = [this](nim_comp::CefControlBase* view, const wchar_t* name, Handler handler) {
    // getToken answers a foreign page itself, with its own refusal.
    const bool checked = std::wstring(name) != L"getToken";
    view->RegisterCppFunc(name,
                          ToWeakCallback([view, checked, handler = std::move(handler)](
                                             const std::string& params, nim_comp::ReportResultFunction answer) {
                            if (checked && !page_bridge::isServiceOrigin(view->GetCallerOrigin())) {
                              LogWarn("page bridge: a page of another origin was refused ({})",
                                      view->GetCallerOrigin());
                              page_bridge::Answer refused = page_bridge::refused();
                              answer(refused.ok, refused.text);
                              return;
                            }
                            page_bridge::Answer a = handler(params);
                            answer(a.ok, a.text);
                          }),
                          false);
  };
  const page_bridge::Answer success{true, page_bridge::kSuccessText};

  auto registerOn = [&](nim_comp::CefControlBase* view, View which) {
    if (!view) return;
    const std::string terminalType = which == View::kCloud ? "Win" : "win";
    auto openUrlFn = [view](const std::string& argument) {
      return page_bridge::openUrl(view->GetCallerOrigin(), argument);
    };
    auto getTokenFn = [view, terminalType](const std::string& argument) {
      return page_bridge::getToken(view->GetCallerOrigin(), argument, terminalType);
    };
    auto jumpToMainItem = [this, which, success](const std::string&) {
      if (tabbox_main) tabbox_main->SelectItem(kPhonesPage);
      if (btn_cloud) btn_cloud->Selected(true, false);
      if (which == View::kMain && btn_add) btn_add->Selected(false, false);
      if (which == View::kActivation && btn_activation) btn_activation->Selected(true, false);
      reqPadInfoAllList(false);
      return success;
    };
    if (which == View::kCloud) {
      add(view, L"openUrl", openUrlFn);
      add(view, L"getToken", getTokenFn);
      add(view, L"jumpToMainItem", jumpToMainItem);
      add(view, L"jumpToGoodsItem", [this, success](const std::string& argument) {
        if (tabbox_main) tabbox_main->SelectItem(kServicePage);
        selectNavOption(1);
        Json::Value value;
        if (parseJson(argument, &value)) {
          int tab = intMember(value, "cloudSpaceTab");
          if (cef_control)
            cef_control->LoadURL(pageUrl("goods/index&tab=3&cloudSpaceTab=" + routeValue(tab) + "&parameter="));
        }
        return success;
      });
      return;
    }
    add(view, L"openUrl", openUrlFn);
    add(view, L"setRefreshStatus", [this, success](const std::string&) {
      refreshPending = true;
      return success;
    });
    add(view, L"getToken", getTokenFn);
    add(view, L"jumpToMainItem", jumpToMainItem);
    // The two jumps answer first and change the pages afterwards, so the
    // answer reaches the page that asked.
    add(view, L"jumpToActivationItem", [this, success](const std::string& argument) {
      Json::Value value;
      if (parseJson(argument, &value)) {
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { openActivationPage(); }));
      }
      return success;
    });
    add(view, L"jumpToSettingItem", [this, success](const std::string& argument) {
      Json::Value value;
      if (parseJson(argument, &value)) {
        const int type = intMember(value, "type");
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, type] {
                                         selectNavOption(kSettingsPage);
                                         if (tabbox_main) tabbox_main->SelectItem(kSettingsPage);
                                         if (type == 1) openModifySafeForm();
                                       }));
      }
      return success;
    });
    add(view, L"refreshUserInfo", [this, success](const std::string&) {
      reqUserInfo();
      return success;
    });
  };
  registerOn(cef_control, View::kMain);
  registerOn(cef_control_activation, View::kActivation);
  registerOn(cef_control_cloud, View::kCloud);
}

void MainForm::attachPageOpeners() {
  auto onClick = [this](const wchar_t* name, std::function<void()> action) {
    if (ui::Control* control = FindControl(std::wstring(name))) {
      control->AttachClick([action = std::move(action)](ui::EventArgs*) {
        action();
        return true;
      });
    }
  };
  if (btn_add) {
    btn_add->AttachSelect([this](ui::EventArgs*) {
      if (refuseNavDuringSync(1)) return true;
      reportAnalyticsEvent("PC_CLICK_SIDE_NAV_PURCHASE");
      openPurchasePage();
      return true;
    });
  }
  if (btn_activation) {
    btn_activation->AttachSelect([this](ui::EventArgs*) {
      if (refuseNavDuringSync(3)) return true;
      openActivationPage();
      return true;
    });
  }
  for (const wchar_t* name : {L"btn_buy1", L"btn_buy2"}) {
    onClick(name, [this] {
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_CREATE");
      openPurchasePage();
    });
  }
  // The guarded top-bar buttons: refused with the toast during a sync.
  struct Guarded {
    const wchar_t* name;
    const char* event;
    const char* route;
  };
  for (const Guarded& g :
       {Guarded{L"btn_recharge", "PC_CLICK_TOP_NAV_COIN_RECHARGE", "goods/index&tab=4&parameter="},
        Guarded{L"btn_bean_num", "PC_CLICK_TOP_NAV_COIN_RECHARGE", "cloudBeans/buyCloudBeans&parameter="},
        Guarded{L"btn_coupon_num", "PC_CLICK_SIDE_NAV_COUPON", kCouponRoute}}) {
    onClick(g.name, [this, g] {
      if (checkSyncRunning()) return;
      reportAnalyticsEvent(g.event);
      openPage(cef_control, kServicePage, 1, g.route);
    });
  }
  onClick(L"btn_goto_activation", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_ACTIVATION_CODE_REDEEM");
    openActivationPage();
  });
  onClick(L"btn_message", [this] {
    if (checkSyncRunning()) return;
    reportAnalyticsEvent("PC_CLICK_TOP_NAV_MESSAGE_CENTER");
    openWebPage("message/", L"消息中心", 800, 600);
  });
  ui::Control* remind = FindControl(std::wstring(L"btn_expire_remind"));
  ui::Control* popup = FindControl(std::wstring(L"box_expire_remind_popup"));
  if (remind && popup) {
    onClick(L"btn_expire_popup_renew", [this, remind, popup] {
      if (checkSyncRunning()) return;
      expiryReminderDismissed = true;
      popup->SetVisible(false);
      remind->SetVisible(expiringCount >= 1);
      openPage(cef_control, kServicePage, 1, "goods/index&tab=2");
    });
  }
  btn_chat = FindControl(std::wstring(L"btn_chat"));
  if (btn_chat) {
    btn_chat->AttachClick([this](ui::EventArgs*) {
      onCustomerServiceClick();
      return true;
    });
  }
}

void MainForm::subscribePageEvents() {
  // Posted from any thread; the pages open on the UI thread.
  subscribeOnUi<int, int, int>(EVENT_RENEW_MACHINE, [this](int equipmentId, int configId, int goodsId) {
    openPage(cef_control, kServicePage, 1,
             "goods/index&tab=2&equipmentId=" + routeValue(equipmentId) + "&configId=" + routeValue(configId) +
                 "&goodsId=" + routeValue(goodsId) + "&parameter=");
  });
  subscribeOnUi<int, int, int>(EVENT_UPDATE_MACHINE, [this](int equipmentId, int configId, int goodsId) {
    openPage(cef_control, kServicePage, 1,
             "device/deviceReplace&equipmentId=" + routeValue(equipmentId) + "&configId=" + routeValue(configId) +
                 "&goodsId=" + routeValue(goodsId) + "&parameter=");
  });
  subscribeOnUi<int>(EVENT_UPDATE_CONFIG, [this](int equipmentId) {
    openPage(cef_control, kServicePage, 1,
             "device/upOrDownConfig&equipmentId=" + routeValue(equipmentId) + "&parameter=");
  });
  subscribeOnUi<int>(EVENT_EXPAND_SPACE, [this](int tab) {
    openPage(cef_control, kServicePage, 1, "goods/index&tab=3&cloudSpaceTab=" + routeValue(tab) + "&parameter=");
  });
  subscribeOnUi<>(EVENT_CREATE_MACHINE, [this] { openPurchasePage(); });
  subscribeOnUi<int>(EVENT_TASK_DETAILS, [this](int tab) {
    openPage(cef_control, kServicePage, kNoNavOption, "batchTask&parameter=&tab=" + routeValue(tab));
  });
}

std::string MainForm::customerServiceAddress(const std::string& address, int64_t userId) {
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return std::string();
  std::string base = address;
  std::string fragment;
  if (size_t hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  base += base.find('?') == std::string::npos ? "?" : "&";
  return base + kCustomerServiceMarker + std::to_string(userId) + fragment;
}

void MainForm::onCustomerServiceClick() {
  if (!btn_chat || !btn_chat->IsEnabled()) return;
  reportAnalyticsEvent("PC_CLICK_SIDE_NAV_CUSTOMER_SERVICE");
  btn_chat->SetEnabled(false);
  // Each click has its own flag: whichever outcome comes first clears it,
  // and the others (a late reply, the time-out) then do nothing.
  auto pending = std::make_shared<bool>(true);
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  auto post = [this, flag, pending](std::string address, std::wstring error) {
    nbase::ThreadManager::PostTask(
        kThreadUI, nbase::WeakCallback<nbase::StdClosure>(
                       flag, [this, pending, address, error] { finishCustomerService(pending, address, error); }));
  };
  nbase::ThreadManager::PostDelayedTask(
      kThreadUI,
      nbase::WeakCallback<nbase::StdClosure>(
          flag, [this, pending] { finishCustomerService(pending, std::string(), L"获取客服地址超时，请重试"); }),
      kCustomerServiceTimeoutMs);
  Json::Value body(Json::objectValue);
  body[""] = "";
  HttpManager::GetInstance()->http_post(
      AppConfig::getInstance().getApiBaseUrl() + kCustomerServicePath, compactJson(body),
      [post](const Json::Value& reply) {
        std::string address;
        const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
        if (data && data->isObject()) {
          const Json::Value* url = data->find("url", "url" + 3);
          if (url && url->isString()) address = url->asString();
        }
        post(address, std::wstring());
      },
      [post](int code, const std::wstring& message) {
        LogWarn("MainForm::onCustomerServiceClick failed code={}", code);
        post(std::string(), message.empty() ? std::wstring(L"获取客服地址失败，请重试") : message);
      });
}

void MainForm::finishCustomerService(const std::shared_ptr<bool>& pending, const std::string& address,
                                     const std::wstring& error) {
  if (!pending || !*pending) return;
  *pending = false;
  if (btn_chat) btn_chat->SetEnabled(true);
  if (!error.empty()) {
    ShowTipsBox(GetHWND(), error);
    return;
  }
  int64_t userId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  const std::string target = customerServiceAddress(address, userId);
  if (target.empty()) {
    LogWarn("MainForm customer service: not a web address ({} bytes)", address.size());
    ShowTipsBox(GetHWND(), L"客服地址无效，请重试");
    return;
  }
  // An address the desktop's handler is not given is refused here; one it
  // cannot open (no browser, no handler) is told by openWithShell, once,
  // with the address.
  if (!win::IsWebAddress(target)) {
    LogWarn("MainForm customer service: the page could not be opened");
    ShowTipsBox(GetHWND(), L"无法打开客服页面，请重试");
    return;
  }
  openWithShell(utf8ToWide(target));
}
