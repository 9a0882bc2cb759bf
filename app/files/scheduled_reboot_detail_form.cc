/*
 * Runs the task list window: it asks for one page of tasks at a time, turns the reply into rows
 * and sends the changes the user makes on a row. A page travels from reqTaskList through
 * parseTaskList and showTaskPage to addTaskItem; a new search text or a scroll near the end alters
 * the paging state and enters the same path again. The paging object keeps task records beside the
 * rows, so a successful toggle or delete has to update both of its record lists. Window work that
 * follows such a reply is posted to the UI thread and dropped if the window has gone.
 */
#include "app/files/scheduled_reboot_detail_form.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/core/event_bus.h"
#include "app/files/scheduled_reboot_device_form.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace {

// Shared by this window and the devices window it opens: resizable and minimizable, but without a
// maximize button.
constexpr DWORD kFormStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;

}  // namespace

// The three texts go with a failed request, a malformed reply and a records field that is not an
// array, in that order. readTimedTask turns one record into a TimedTaskInfo.
ScheduledRebootDetailForm::ScheduledRebootDetailForm()
    : paging({"获取定时任务列表失败：", "获取定时任务列表失败：响应数据格式错误", "获取定时任务列表失败：records不是数组"},
             &readTimedTask) {}

ScheduledRebootDetailForm* ScheduledRebootDetailForm::Open(HWND owner) {
  auto* form = new ScheduledRebootDetailForm();
  // Until Create succeeds the object belongs to this function, so a failure has to delete it;
  // after success nothing here frees it.
  if (!form->Create(owner, kClassName, kFormStyle, 0, false)) {
    LogError("ScheduledRebootDetailForm: the window could not be made");
    delete form;
    return nullptr;
  }
  form->CenterWindow();
  if (owner) form->ShowModalFake(owner);
  else form->ShowWindow(true, true);
  return form;
}

void ScheduledRebootDetailForm::InitWindow() {
  // The list has to be found before the paging controls are attached and the first request is
  // sent, since both work towards it. The cast gives null if the control is absent or of another
  // type.
  taskList = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"scheduled_reboot_list")));
  attachPagedListControls(
      this, taskList, [this](const std::wstring& text) { searchTasks(text); }, [this] { onListScroll(); });
  if (ui::Control* help = FindControl(std::wstring(L"btn_help"))) {
    help->AttachMouseEnter(ToWeakCallback([help](ui::EventArgs*) {
      help->SetToolTipText(kHelpText);
      return true;
    }));
  }
  reqTaskList();
}

// The body is empty because the page and the search text are held by paging; whoever changes them
// must do so before this call.
void ScheduledRebootDetailForm::reqTaskList() {
  paging.request(this, kListPath, Json::Value(Json::objectValue),
                 [this](const Json::Value& reply) { parseTaskList(reply); });
}

void ScheduledRebootDetailForm::parseTaskList(const Json::Value& reply) {
  paging.postPage(this, reply, [this](const PagedList<TimedTaskInfo>::Page& page) { showTaskPage(page); });
}

void ScheduledRebootDetailForm::showTaskPage(const PagedList<TimedTaskInfo>::Page& page) {
  paging.showRows(taskList, page, [this](const TimedTaskInfo& task) { addTaskItem(task); });
}

// Builds one row from the skin and fills it. The handlers outlive this call, so they take the id,
// the name or the whole task by value and not by reference to the page.
void ScheduledRebootDetailForm::addTaskItem(const TimedTaskInfo& task) {
  ui::ListContainerElement* row = appendPagedListRow(this, taskList, kRowSkin);
  if (!row) return;
  if (ui::Control* time = row->FindSubControl(std::wstring(L"label_reboot_time"))) time->SetText(task.timeText);
  if (ui::Control* repeat = row->FindSubControl(std::wstring(L"label_repeat_type"))) repeat->SetText(task.repeatText);
  const int32_t id = task.taskId;
  const std::wstring name = task.taskName;
  if (auto* box = dynamic_cast<ui::CheckBox*>(row->FindSubControl(std::wstring(L"chk_status")))) {
    // Set before the handlers exist, so building a row sends nothing.
    box->Selected(task.enabled, false);
    // By the time a handler runs the switch already shows the new state; the box goes along so
    // that a request that fails can put it back.
    box->AttachSelect([this, id, box](ui::EventArgs*) {
      reqToggleTask(id, true, box);
      return true;
    });
    box->AttachUnSelect([this, id, box](ui::EventArgs*) {
      reqToggleTask(id, false, box);
      return true;
    });
  }
  if (ui::Control* view = row->FindSubControl(std::wstring(L"btn_view"))) {
    // Later toggles do not reach this copy of the task; openDevices reads only its id, which does
    // not change.
    view->AttachClick([this, task](ui::EventArgs*) {
      openDevices(task);
      return true;
    });
  }
  if (ui::Control* del = row->FindSubControl(std::wstring(L"btn_delete"))) {
    del->AttachClick([this, row, id, name](ui::EventArgs*) {
      confirmDelete(row, id, name);
      return true;
    });
  }
}

void ScheduledRebootDetailForm::searchTasks(const std::wstring& text) {
  paging.startSearch(text);
  reqTaskList();
}

void ScheduledRebootDetailForm::loadNextPage() {
  // When advance returns false nothing is sent, which matters because scroll events keep coming
  // while the list stays near its end.
  if (paging.advance()) reqTaskList();
}

void ScheduledRebootDetailForm::onListScroll() {
  if (pagedListNearEnd(taskList)) loadNextPage();
}

// Sends the state the switch already shows. The records follow only after success; on failure, or
// when no handler ran, the switch goes back instead.
void ScheduledRebootDetailForm::reqToggleTask(int32_t taskId, bool enabled, ui::CheckBox* box) {
  LogInfo("任务ID {} 状态切换为: {}", taskId, enabled ? "启用" : "禁用");
  Json::Value body(Json::objectValue);
  body["taskId"] = taskId;
  body["enabled"] = enabled;
  // The box may go with its row before a posted step runs.
  std::weak_ptr<nbase::WeakFlag> boxAlive = box->GetWeakFlag();
  // The handlers hold this local by reference. That works only because the synchronous call runs
  // them before it returns; with an asynchronous request they would write to a dead stack frame.
  bool calledBack = false;
  HttpManager::GetInstance()->http_post_token_sync(
      AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kTogglePath), compactJson(body),
      [this, taskId, enabled, &calledBack](const Json::Value&) {
        calledBack = true;
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, taskId, enabled] {
                                         LogInfo("状态切换成功: taskId={}, enabled={}", taskId, enabled ? 1 : 0);
                                         // The two lists hold separate copies of a task, and
                                         // either may lack it, so each is searched on its own.
                                         for (auto* list : {&paging.records, &paging.shownRecords}) {
                                           auto it = std::find_if(list->begin(), list->end(), [taskId](const auto& t) {
                                             return t.taskId == taskId;
                                           });
                                           if (it != list->end()) it->enabled = enabled;
                                         }
                                       }));
      },
      [this, taskId, enabled, box, boxAlive, &calledBack](int, const std::wstring& message) {
        calledBack = true;
        nbase::ThreadManager::PostTask(
            kThreadUI, ToWeakCallback([this, taskId, enabled, box, boxAlive, message] {
              LogInfo("状态切换失败: taskId={}, error={}", taskId, wideToUtf8(message));
              // The state before the click is the opposite of the one sent: a tick sent true, so a
              // failure sets false. The second argument keeps the select handlers quiet, or the
              // reset would send another toggle.
              if (!boxAlive.expired()) box->Selected(!enabled, false);
              nim_comp::ShowMsgBox(GetHWND(), nullptr, L"状态切换失败：" + message, false, L"系统提示", false,
                                   L"STRING_OK", true, L"", false, false);
            }));
      });
  if (!calledBack) {
    // The client ended the request without an answer (no connection, an
    // expired session; it tells the user itself): the task is as it was,
    // and so goes the switch.
    LogInfo("状态切换失败: taskId={}, error=no reply", taskId);
    box->Selected(!enabled, false);
  }
}

void ScheduledRebootDetailForm::confirmDelete(ui::ListContainerElement* row, int32_t taskId,
                                              const std::wstring& taskName) {
  // The row may be gone by the time the box is answered.
  RowRef ref{row, row->GetWeakFlag()};
  // Only the yes answer leads to a request. The callback is bound weakly, so an answer given after
  // the window has gone does nothing.
  nim_comp::ShowMsgBox(
      GetHWND(), ToWeakCallback([this, ref, taskId, taskName](nim_comp::MsgBoxRet ret, bool) {
        if (ret == nim_comp::MB_YES) deleteTask(ref, taskId, taskName);
      }),
      L"确定要删除这个定时重启任务吗？", false, L"确认删除", false, L"确定", false, L"取消", false, false);
}

void ScheduledRebootDetailForm::reqDeleteTask(ui::ListContainerElement* row, int32_t taskId,
                                              const std::wstring& taskName) {
  // Deletes without asking. A null row gives an empty weak pointer, which counts as expired: the
  // request is still sent, but the success step then leaves the list and the records alone.
  deleteTask(RowRef{row, row ? row->GetWeakFlag() : std::weak_ptr<nbase::WeakFlag>()}, taskId, taskName);
}

// Nothing is removed before the service confirms, so the failure branch has no row or record to
// restore and just shows the message.
void ScheduledRebootDetailForm::deleteTask(const RowRef& row, int32_t taskId, const std::wstring& taskName) {
  LogInfo("删除任务ID: {}, 任务名称: {}", taskId, wideToUtf8(taskName));
  Json::Value body(Json::objectValue);
  body["taskId"] = taskId;
  HttpManager::GetInstance()->http_post_token_sync(
      AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kDeletePath), compactJson(body),
      [this, row, taskId, taskName](const Json::Value&) {
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, row, taskId, taskName] {
                                         // Only a row still in the list takes its records with it.
                                         if (taskList && !row.alive.expired() && taskList->GetItemIndex(row.row) >= 0) {
                                           taskList->Remove(row.row);
                                           // Both record lists lose the task along with its row,
                                           // so that the records do not keep a task the user no
                                           // longer sees. From here on only the id is used, as the
                                           // row has been removed.
                                           for (auto* list : {&paging.records, &paging.shownRecords})
                                             list->erase(std::remove_if(list->begin(), list->end(),
                                                                        [taskId](const TimedTaskInfo& t) {
                                                                          return t.taskId == taskId;
                                                                        }),
                                                         list->end());
                                         }
                                         LogInfo("删除任务成功: taskId={}, taskName={}", taskId, wideToUtf8(taskName));
                                         nim_comp::ShowMsgBox(GetHWND(), nullptr, L"删除任务成功", false, L"系统提示",
                                                              false, L"STRING_OK", true, L"", false, false);
                                         // Posted only after a successful delete, even if the row
                                         // had already gone, because the phone list elsewhere
                                         // still shows the task's mark.
                                         EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
                                       }));
      },
      [this, taskName](int, const std::wstring& message) {
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, taskName, message] {
                                         LogInfo("删除任务失败: taskName={}, error={}", wideToUtf8(taskName),
                                                 wideToUtf8(message));
                                         nim_comp::ShowMsgBox(GetHWND(), nullptr, L"删除任务失败：" + message, false,
                                                              L"系统提示", false, L"STRING_OK", true, L"", false,
                                                              false);
                                       }));
      });
}

void ScheduledRebootDetailForm::openDevices(const TimedTaskInfo& task) {
  // The new window gets just the task id and loads the phones itself. As in Open, it is deleted
  // here only if Create fails.
  auto* form = new ScheduledRebootDeviceForm(task.taskId);
  if (!form->Create(GetHWND(), ScheduledRebootDeviceForm::kClassName, kFormStyle, 0, false)) {
    LogError("ScheduledRebootDetailForm: the devices window could not be made");
    delete form;
    return;
  }
  form->CenterWindow();
  form->ShowModalFake(GetHWND());
}
