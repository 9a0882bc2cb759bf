/*
 * Holds the two scripts that carry a page's call to the program and builds the script that carries
 * the answer back. The page script numbers each call, keeps its callback under that number and
 * sends a DOM event; the isolated script catches the event and posts it to the program. An answer
 * returns as a second event, matched by the same number. Both events carry their detail as JSON
 * text, and their names must agree between the scripts and AnswerScript.
 */
#include "platform/web/bridge_script.h"

#include <cctype>
#include <cstdio>

namespace nim_comp {
namespace web_bridge {

const char kWorldName[] = "vantorix-bridge";
// WorldScript spells this name out in its text, so both have to change together.
const char kHandlerName[] = "vantorixBridge";

// An entry leaves pending before its callback runs, so a second answer with the same id finds
// nothing. An exception in the callback is swallowed so that the Promise still resolves; a failed
// call resolves too, with success false.
const char* PageScript() {
  return R"JS((function () {
  if (window.vantorixBridge) return;
  var pending = {};
  var next = 1;
  document.addEventListener('vantorix-bridge-answer', function (e) {
    var a;
    try { a = JSON.parse(e.detail); } catch (x) { return; }
    var done = pending[a.id];
    if (!done) return;
    delete pending[a.id];
    done(a.ok === true, String(a.text));
  });
  function call(name, args, callback) {
    var params = typeof args === 'string' ? args : JSON.stringify(args === undefined ? null : args);
    return new Promise(function (resolve) {
      var id = next++;
      pending[id] = function (ok, text) {
        if (typeof callback === 'function') { try { callback(ok, text); } catch (x) {} }
        resolve({ success: ok, result: text });
      };
      document.dispatchEvent(new CustomEvent('vantorix-bridge-call',
          { detail: JSON.stringify({ id: id, name: String(name), params: String(params) }) }));
    });
  }
  Object.defineProperty(window, 'vantorixBridge', { value: Object.freeze({ call: call }) });
})();)JS";
}

// Copies id, name and params alone, so an origin that the page put into its event is not passed
// on.
const char* WorldScript() {
  // The call goes on with the origin of the document that made it, read
  // here where the page's scripts cannot change what JSON and location do.
  return R"JS(document.addEventListener('vantorix-bridge-call', function (e) {
  if (typeof e.detail !== 'string') return;
  var c;
  try { c = JSON.parse(e.detail); } catch (x) { return; }
  if (!c || typeof c !== 'object') return;
  window.webkit.messageHandlers.vantorixBridge.postMessage(JSON.stringify(
      { id: c.id, name: c.name, params: c.params, origin: String(location.origin) }));
});)JS";
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaping this keeps a closing script tag or a comment opener in the text from being seen
      // as markup.
      case '<': out += "\\u003c"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
          // The line and paragraph separators end a line in older scripts.
          out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// The text is quoted twice: once as a member of the detail JSON, then again when that JSON becomes
// a script literal. The page's JSON.parse undoes the inner layer.
std::string AnswerScript(int id, bool success, const std::string& text) {
  std::string detail = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (success ? "true" : "false") +
                       ",\"text\":" + JsonString(text) + "}";
  return "document.dispatchEvent(new CustomEvent('vantorix-bridge-answer', { detail: " + JsonString(detail) +
         " }));";
}

// The prefix guards the whole answer because AnswerScript returns a single statement; a second
// statement there would run unguarded.
std::string AnswerScript(int id, bool success, const std::string& text, const std::string& document_origin) {
  return "if (location.origin === " + JsonString(document_origin) + ") " + AnswerScript(id, success, text);
}

std::string OriginOf(const std::string& uri) {
  size_t colon = uri.find("://");
  if (colon == std::string::npos || colon == 0) return std::string();
  std::string scheme = uri.substr(0, colon);
  size_t start = colon + 3;
  size_t end = uri.find_first_of("/?#", start);
  std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::string();
  std::string out = scheme + "://" + authority;
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace web_bridge
}  // namespace nim_comp
