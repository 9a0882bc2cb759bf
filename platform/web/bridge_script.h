// The page side of the bridge between pages and the program's named C++
// functions, and the texts the program side sends back.
//
// Pages call window.vantorixBridge.call(name, args, callback): args is a
// JSON text (or a value, which is turned into JSON), callback receives
// (success, resultText), and the call also returns a Promise of
// {success, result}. The call travels as a DOM event to a script of an
// isolated script world, and only that world may post to the program, with
// the calling document's origin; both scripts are injected into the top
// frame only, so frames of other origins inside a page cannot reach the
// program's functions.
#pragma once

#include <string>

namespace nim_comp {
namespace web_bridge {

extern const char kWorldName[];
extern const char kHandlerName[];

// The script of the page's own world (defines window.vantorixBridge).
const char* PageScript();
// The script of the isolated world (forwards calls to the program).
const char* WorldScript();

// A text as a JSON string (quoted and escaped; also a valid script literal).
std::string JsonString(const std::string& utf8);
// The isolated-world script that hands an answer back to the page.
std::string AnswerScript(int id, bool success, const std::string& text);
// The same, delivered only while the browser still shows a document of the
// calling document's origin (as location.origin gave it): an answer never
// reaches a page the browser has moved on to.
std::string AnswerScript(int id, bool success, const std::string& text, const std::string& document_origin);
// "scheme://host[:port]" of a URI (lower-case scheme and host); empty when
// it has no host.
std::string OriginOf(const std::string& uri);

}  // namespace web_bridge
}  // namespace nim_comp
