// The paging of a list window that the service fills twenty records at a
// time: the records loaded for the current filter, the ones the rows show,
// the page to ask for next, the service's total, and the rules both list
// windows follow.
//
//  - One list request at a time: `loading` is set when a request goes and
//    cleared by the step that shows its page or its error, by a reply the
//    window cannot read, or at once when the service API client ended the
//    request without calling back (a failed transfer, an expired session, a
//    reply that is not JSON), so that searching and scrolling never stop
//    working for good.
//  - Page 1 replaces the list; later pages append.
//  - The next page is asked for once the list is scrolled to within 100
//    pixels of its end, while more records are to come.
//  - A search starts again from page 1 and empties the records at once; the
//    rows stay until the reply's display step rebuilds them.
//
// The requests are synchronous on the UI thread: the reply is read inside
// the request call, and everything that touches a control (rows, message
// boxes) is posted to the UI thread, bound weakly to the owning window.
// UI thread only.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/window.h"

// Scrolled this close to the end (pixels), the next page is asked for.
inline constexpr int64_t kPagedListNearEndPx = 100;
inline bool pagedListNearEnd(int64_t scrollRange, int64_t scrollPos) {
  return scrollRange - scrollPos <= kPagedListNearEndPx;
}

template <typename Record>
class PagedList {
 public:
  static constexpr int32_t kPageSize = 20;

  // The log and message texts of one window.
  struct Texts {
    const char* failure;    // before the service's message, in the log and the box
    const char* badFormat;  // a reply without "data" or "records"
    const char* notArray;   // "records" that is not an array
  };
  using Reader = std::optional<Record> (*)(const Json::Value& entry);
  // What a reply gave: whether it was page 1, and its records.
  struct Page {
    bool first = false;
    std::vector<Record> records;
  };

  PagedList(Texts texts, Reader read) : texts_(texts), read_(read) {}

  std::vector<Record> records;       // loaded for the current filter, page after page
  std::vector<Record> shownRecords;  // row i shows entry i
  int32_t pageNo = 1;      // the page the next request asks for
  int32_t loadedPage = 0;  // the last page whose reply was read, 0 for none
  const int32_t pageSize = kPageSize;
  int32_t total = 0;
  bool loading = false;
  bool hasMore = true;
  std::wstring searchText;

  // Sends the request for `pageNo` with the filter to `path`, `body`
  // holding the window's own members; the paging members and, for a filter
  // that is not empty, "padCode" are added here. Nothing is sent while a
  // request is under way. A successful reply goes to `onReply` (still
  // inside this call); a refusal posts the error step to the UI thread,
  // bound weakly to `owner`: the message box over it, then `loading`
  // cleared.
  void request(ui::Window* owner, const char* path, Json::Value body,
               const std::function<void(const Json::Value& reply)>& onReply) {
    if (loading) return;
    loading = true;
    body["pageNo"] = pageNo;
    body["pageSize"] = pageSize;
    if (!searchText.empty()) body["padCode"] = wideToUtf8(searchText);
    bool calledBack = false;
    HttpManager::GetInstance()->http_post_token_sync(
        AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(path), compactJson(body),
        [&calledBack, &onReply](const Json::Value& reply) {
          calledBack = true;
          onReply(reply);
        },
        [this, owner, &calledBack](int, const std::wstring& message) {
          calledBack = true;
          postError(owner, message);
        });
    if (!calledBack) loading = false;
  }

  // Reads a reply: the total, then the records (entries a reader refuses
  // are skipped). None when the reply's shape stops it; `loading` is then
  // cleared. Otherwise it stays set until the page is shown.
  std::optional<Page> takeReply(const Json::Value& reply) {
    const Json::Value* data = member(reply, "data");
    const Json::Value* list = data ? member(*data, "records") : nullptr;
    if (!list) {
      LogWarn("{}", texts_.badFormat);
      loading = false;
      return std::nullopt;
    }
    if (const Json::Value* t = member(*data, "total"); t && t->isInt()) total = t->asInt();
    if (!list->isArray()) {
      LogWarn("{}", texts_.notArray);
      loading = false;
      return std::nullopt;
    }
    Page page;
    page.first = pageNo == 1;
    if (page.first) records.clear();
    for (const Json::Value& entry : *list) {
      std::optional<Record> record = read_(entry);
      if (!record) continue;
      records.push_back(*record);
      page.records.push_back(std::move(*record));
    }
    hasMore = static_cast<int64_t>(records.size()) < total;
    loadedPage = pageNo;
    return page;
  }

  // Reads a reply (takeReply) and posts the display step `show` with its
  // page to the UI thread, bound weakly to `owner`.
  void postPage(ui::Window* owner, const Json::Value& reply, std::function<void(const Page&)> show) {
    std::optional<Page> page = takeReply(reply);
    if (!page) return;
    nbase::ThreadManager::PostTask(kThreadUI, owner->ToWeakCallback([show = std::move(show), page = std::move(*page)] {
      show(page);
    }));
  }

  // The display step over a list (showPage): page 1 rebuilds every row
  // from the top of the list, a later page appends its own. No list: no
  // rows, the request ends all the same.
  void showRows(ui::ListBox* list, const Page& page, const std::function<void(const Record&)>& addRow) {
    if (list && page.first) {
      // Still loading here, so the scroll change asks for nothing; left
      // where it was, the shorter list would clamp the position to its end
      // and ask for page 2 at once.
      list->RemoveAll();
      list->SetScrollPosY(0);
    }
    const std::vector<Record> rows = showPage(page);
    if (!list) return;
    for (const Record& record : rows) addRow(record);
  }

  // The display step: page 1 shows every loaded record, a later page adds
  // its own. Returns the records whose rows are to be added (after the old
  // rows are removed, for page 1) and ends the request.
  std::vector<Record> showPage(const Page& page) {
    loading = false;
    if (page.first) {
      shownRecords = records;
      return shownRecords;
    }
    shownRecords.insert(shownRecords.end(), page.records.begin(), page.records.end());
    return page.records;
  }

  // Moves on to the page after the last one read; false when no more is to
  // come or a request is under way. A page whose request failed was never
  // read, so the next scroll asks for that same page again.
  bool advance() {
    if (!hasMore || loading) return false;
    pageNo = loadedPage + 1;
    return true;
  }

  // A new filter, as typed: back to page 1 with nothing loaded.
  void startSearch(const std::wstring& text) {
    pageNo = 1;
    loadedPage = 0;
    searchText = text;
    hasMore = true;
    records.clear();
  }

 private:
  static const Json::Value* member(const Json::Value& object, const char* key) {
    if (!object.isObject()) return nullptr;
    return object.find(key, key + std::char_traits<char>::length(key));
  }

  void postError(ui::Window* owner, const std::wstring& message) {
    nbase::ThreadManager::PostTask(kThreadUI, owner->ToWeakCallback([this, owner, message] {
      LogInfo("{}{}", texts_.failure, wideToUtf8(message));
      nim_comp::ShowMsgBox(owner->GetHWND(), nullptr, utf8ToWide(texts_.failure) + message, false, L"系统提示",
                           false, L"STRING_OK", true, L"", false, false);
      loading = false;
    }));
  }

  Texts texts_;
  Reader read_;
};

// The controls both list windows share, found by name (a missing one is
// skipped): `closebtn` closes the window; `btn_search` passes the text of
// `edit_search` (read at the click) to `search`; `btn_reset` empties
// `edit_search` and passes the empty text; a scroll change of `list` runs
// `onScroll`.
void attachPagedListControls(ui::Window* window, ui::ListBox* list,
                             const std::function<void(const std::wstring& text)>& search,
                             const std::function<void()>& onScroll);
// Whether the list is scrolled to within reach of its end.
bool pagedListNearEnd(ui::ListBox* list);
// A new row of `list`, filled from the row skin (given the window's class
// "listitem") and appended; null (and a log line) when the skin cannot be
// read.
ui::ListContainerElement* appendPagedListRow(ui::Window* window, ui::ListBox* list, const wchar_t* rowSkin);
