// The service's web pages as the program's browsers load them:
// "/pc-web/navigationPage?parameterUrl=<route>&..." answers with a small
// page for any route. Once loaded, the page asks the program for the user's
// token through the page bridge and posts what it got to "/test/report",
// where the request is recorded like any other:
//   {"function":"getToken","ok":<flag>,"page":"<route>","result":"<text>"}
// Every page defines onCloudSpaceRefresh(), which the program calls when the
// cloud-space option is chosen; it reports {"function":"onCloudSpaceRefresh",
// "page":"<route>"}. The route "bridgeCheck" calls the main window's
// functions one after another instead and reports every answer at once:
//   {"function":"all","page":"bridgeCheck","calls":[{"function","argument",
//    "ok","result"},...]}
// The customer-service route hands out an address on this service.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// Percent escapes decoded; anything else stands as it is.
std::string PercentDecoded(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of a query member, decoded (the program joins its page routes
// into the address mostly without escaping).
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return PercentDecoded(part.substr(name.size() + 1));
    start = end + 1;
  }
  return std::string();
}

// A text as a script string literal that cannot end the script element.
std::string ScriptString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string PageHtml(const std::string& route) {
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Vantorix page</title></head>
<body style="font-family:sans-serif;margin:24px">
<h3 id="route"></h3><p id="state">loading</p>
<script>
(function () {
  var page = )" + ScriptString(route) + R"(;
  document.getElementById('route').textContent = page;
  function report(ok, text) {
    var x = new XMLHttpRequest();
    x.open('POST', '/test/report');
    x.setRequestHeader('Content-Type', 'application/json');
    x.send(JSON.stringify({ page: page, 'function': 'getToken', ok: ok, result: text }));
  }
  var tries = 0;
  function ask() {
    if (!window.vantorixBridge) { report(false, 'no bridge'); return; }
    window.vantorixBridge.call('getToken', '', function (ok, text) {
      // The program registers its functions when the load has ended: a call
      // that came before is asked again, a bounded number of times.
      if (!ok && text.indexOf('not registered') >= 0 && ++tries < 100) { setTimeout(ask, 50); return; }
      document.getElementById('state').textContent = ok ? 'signed in' : 'no user';
      report(ok, text);
    });
  }
  window.onCloudSpaceRefresh = function () {
    var x = new XMLHttpRequest();
    x.open('POST', '/test/report');
    x.setRequestHeader('Content-Type', 'application/json');
    x.send(JSON.stringify({ page: page, 'function': 'onCloudSpaceRefresh' }));
    return true;
  };
  // Each function of the main window's views, with the arguments a service
  // page passes; answers are collected in order and reported together.
  var checks = [
    ['getToken', ''],
    ['openUrl', '{"url":"file:///etc/passwd"}'],
    ['openUrl', '{"url":"https://example.test/opened"}'],
    ['setRefreshStatus', ''],
    ['refreshUserInfo', ''],
    ['jumpToActivationItem', '{"type":1}'],
    ['jumpToSettingItem', '{"type":0}'],
    ['jumpToMainItem', '']
  ];
  function check() {
    var calls = [];
    function next(i) {
      if (i >= checks.length) {
        var x = new XMLHttpRequest();
        x.open('POST', '/test/report');
        x.setRequestHeader('Content-Type', 'application/json');
        x.send(JSON.stringify({ page: page, 'function': 'all', calls: calls }));
        return;
      }
      window.vantorixBridge.call(checks[i][0], checks[i][1], function (ok, text) {
        calls.push({ 'function': checks[i][0], argument: checks[i][1], ok: ok, result: text });
        next(i + 1);
      });
    }
    if (!window.vantorixBridge) { report(false, 'no bridge'); return; }
    next(0);
  }
  window.addEventListener('load', function () { setTimeout(page === 'bridgeCheck' ? check : ask, 0); });
})();
</script></body></html>
)";
}

}  // namespace

std::vector<Json::Value> FakeService::PageReports() const {
  std::vector<Json::Value> reports;
  for (const HttpRequestRecord& r : Requests()) {
    if (r.path != kPageReportPath) continue;
    Json::Value report;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(r.body.data(), r.body.data() + r.body.size(), &report, &errors)) reports.push_back(report);
  }
  return reports;
}

void FakeService::RegisterPageRoutes() {
  AddRoute(kNavigationPagePath, kOpen, [](const Call& call) {
    return HttpReply(200, PageHtml(QueryValue(call.request.query, "parameterUrl")), "text/html; charset=utf-8");
  });
  AddRoute(kPageReportPath, kOpen, [](const Call&) { return Ok(); });
  // The customer-service address: a page of this service with a query and
  // a fragment, as the real one has.
  AddRoute(kCustomerServicePath, kPlain, [this](const Call&) {
    Json::Value data(Json::objectValue);
    data["url"] = Url(std::string(kCustomerChatPath) + "?channel=pc#/welcome");
    return Ok(data);
  });
  AddRoute(kCustomerChatPath, kOpen, [](const Call&) {
    return HttpReply(200,
                     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantorix 客服</title></head>"
                     "<body style=\"font-family:sans-serif;margin:24px\"><h3>在线客服</h3></body></html>",
                     "text/html; charset=utf-8");
  });
}

}  // namespace vxtest
