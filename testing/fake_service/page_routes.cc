// The service's web pages as the program's browsers load them:
// "/pc-web/navigationPage?parameterUrl=<route>&..." answers with a small
// page for any route. Once loaded, the page asks the program for the user's
// token through the page bridge and posts what it got to "/test/report",
// where the request is recorded like any other:
//   {"function":"getToken","ok":<flag>,"page":"<route>","result":"<text>"}
#include <cstdio>
#include <string>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// The value of a query member, as it stands (the program joins its page
// routes into the address without escaping).
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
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
  window.addEventListener('load', function () { setTimeout(ask, 0); });
})();
</script></body></html>
)";
}

}  // namespace

void FakeService::RegisterPageRoutes() {
  AddRoute(kNavigationPagePath, kOpen, [](const Call& call) {
    return HttpReply(200, PageHtml(QueryValue(call.request.query, "parameterUrl")), "text/html; charset=utf-8");
  });
  AddRoute(kPageReportPath, kOpen, [](const Call&) { return Ok(); });
}

}  // namespace vxtest
