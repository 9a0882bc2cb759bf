// What the service's pages may ask of the program through the page bridge
// of a web view: the signed-in user's token and opening an address in the
// user's own browser. Plain functions of the calling page's origin and the
// argument text the page passed; every web view that registers these names
// (the web window, the main window's views) answers through them.
//
// getToken hands the session token only to pages of the service's own web
// origin (scheme, host and port of AppConfig::getH5BaseUrl); the web views
// inject the bridge into the top frame only, so frames inside a page never
// reach it. openUrl, too, works only for pages of that origin: it opens
// only http and https addresses, through the desktop's handler with an
// argument vector (never a shell), and answers success whatever it did, so
// that the service's pages go on as they expect.
//
// Any thread; the user record is read under the user-state lock. The token
// never reaches the log.
#pragma once

#include <string>

namespace page_bridge {

struct Answer {
  bool ok = false;
  std::string text;
};

// The answer of every function that does its work (or skips it): the text
// { "message": "Success." } with its blanks.
extern const char kSuccessText[];

// "scheme://host[:port]" of an address, lower case, without a default port
// (80 for http, 443 for https); empty when the address has no host.
std::string originOf(const std::string& address);

// Is the origin that of the service's web pages? False for an empty one.
bool isServiceOrigin(const std::string& callerOrigin);

// (true, the user's record as one compact JSON line) for a page of the
// service's origin while a user is signed in (id above 0, token not
// empty); otherwise (false, {"code":-1,"msg":"用户信息不存在"} and a line
// feed). The argument is not read. terminalType is "win" on most views.
Answer getToken(const std::string& callerOrigin, const std::string& argument, const std::string& terminalType);

// Opens the text member "url" of the argument object when it is an http(s)
// address: (true, kSuccessText), whatever was opened. A page of another
// origin gets refused() and nothing is opened.
Answer openUrl(const std::string& callerOrigin, const std::string& argument);

// The answer of a function a page of another origin called, which did
// nothing: (false, {"code":-1} and a line feed).
Answer refused();

}  // namespace page_bridge
