/*
 * Connects the paging rules of PagedList to real controls: clicks and scroll changes become calls
 * of the window's own callbacks, and new rows are built from a skin. No state is kept here; the
 * handlers hold copies of the callbacks but only the bare window pointer.
 */
#include "app/files/paged_list.h"

#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

void attachPagedListControls(ui::Window* window, ui::ListBox* list,
                             const std::function<void(const std::wstring& text)>& search,
                             const std::function<void()>& onScroll) {
  if (ui::Control* close = window->FindControl(std::wstring(L"closebtn"))) {
    close->AttachClick([window](ui::EventArgs*) {
      window->Close(0);
      return true;
    });
  }
  if (ui::Control* button = window->FindControl(std::wstring(L"btn_search"))) {
    button->AttachClick([window, search](ui::EventArgs*) {
      if (ui::Control* edit = window->FindControl(std::wstring(L"edit_search"))) search(edit->GetText());
      return true;
    });
  }
  // Unlike the search button, reset still runs `search` when the edit box is missing.
  if (ui::Control* button = window->FindControl(std::wstring(L"btn_reset"))) {
    button->AttachClick([window, search](ui::EventArgs*) {
      if (ui::Control* edit = window->FindControl(std::wstring(L"edit_search"))) edit->SetText(L"");
      search(L"");
      return true;
    });
  }
  if (list) {
    list->AttachScrollChange([onScroll](ui::EventArgs*) {
      onScroll();
      return true;
    });
  }
}

// A missing list or scroll bar counts as not near the end. With a range of 500, position 400 is
// near and 399 is not.
bool pagedListNearEnd(ui::ListBox* list) {
  if (!list) return false;
  ui::ScrollBar* bar = list->GetVerticalScrollBar();
  if (!bar) return false;
  return pagedListNearEnd(bar->GetScrollRange(), bar->GetScrollPos());
}

// The row belongs to this function until Add, hence the delete on failure; callers must expect
// null.
ui::ListContainerElement* appendPagedListRow(ui::Window* window, ui::ListBox* list, const wchar_t* rowSkin) {
  auto* row = new ui::ListContainerElement();
  if (!ui::GlobalManager::FillBoxWithCache(row, rowSkin)) {
    LogError("the row skin {} cannot be read", wideToUtf8(rowSkin));
    delete row;
    return nullptr;
  }
  row->SetClass(L"listitem", window->GetResources());
  list->Add(row);
  return row;
}
