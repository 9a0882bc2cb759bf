#include "app/files/upload_file_form.h"

#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/win/process.h"

namespace {

constexpr wchar_t kListPath[] = L"/vantorix/api/cloudFile/selectFilesByUserId";
constexpr wchar_t kInstallPath[] = L"/vantorix/api/padTask/addPadTaskByJiGuang";
constexpr wchar_t kLimitReached[] = L"已达到单次安装数量限制20";
constexpr int kInstallTaskType = 10000;

void ShowNotice(HWND owner, const std::wstring& text) {
  nim_comp::ShowMsgBox(owner, nullptr, text, false, L"系统提示", false, L"STRING_OK", true);
}

}  // namespace

// --- UploadFileItem ---

std::wstring UploadFileItem::typeIcon(int fileType) {
  switch (fileType) {
    case 1:
    case 2:
      return L"space/icon_apk@2x.png";
    case 3:
      return L"space/icon_picture@2x.png";
    default:
      return L"space/icon_file.png";
  }
}

std::wstring UploadFileItem::iconFor(const UploadInfo& info) {
  // A service address that is not a web address could name a local file;
  // it counts as no address.
  if (!info.iconUrl.empty() && win::IsWebAddress(info.iconUrl)) return utf8ToWide(info.iconUrl);
  return typeIcon(info.fileType);
}

void UploadFileItem::SetFileInfo(const std::shared_ptr<UploadInfo>& info) {
  info_ = info;
  if (auto* icon = dynamic_cast<ui::HttpImage*>(FindSubControl(L"image_file_type"))) icon->SetUrl(iconFor(*info));
  if (auto* name = FindSubControl(L"label_file_name")) name->SetText(utf8ToWide(info->fileName));
  if (auto* size = FindSubControl(L"label_file_size")) size->SetText(formatFileSize(info->fileSize));
  option_select_ = dynamic_cast<ui::CheckBox*>(FindSubControl(L"option_select"));
  if (option_select_) option_select_->Selected(info->selected, false);
  Selected(info->selected, false);
  AttachSelect([this](ui::EventArgs* args) { return OnSelect(args); });
  AttachUnSelect([this](ui::EventArgs* args) { return OnUnselect(args); });
}

bool UploadFileItem::OnSelect(ui::EventArgs*) {
  auto* form = dynamic_cast<UploadFileForm*>(GetWindow());
  // The limit is tested before this record counts, so at most 20 are ticked.
  if (form && form->isSelectLimitReached()) {
    Selected(false, false);
    if (option_select_) option_select_->Selected(false, false);
    ShowNotice(form->GetHWND(), kLimitReached);
    return true;
  }
  if (option_select_) option_select_->Selected(true, false);
  if (info_) info_->selected = true;
  return true;
}

bool UploadFileItem::OnUnselect(ui::EventArgs*) {
  if (option_select_) option_select_->Selected(false, false);
  if (info_) info_->selected = false;
  return true;
}

// --- UploadFileForm ---

std::wstring UploadFileForm::GetWindowClassName() const { return window_class::kUploadFileForm; }

void UploadFileForm::InitWindow() {
  tilebox_file_list_ = dynamic_cast<ui::Box*>(FindControl(L"tilebox_file_list"));
  reqCloudFiles();
  if (auto* cancel = FindControl(L"btn_cancel"))
    cancel->AttachClick([this](ui::EventArgs*) {
      Close(1);
      return true;
    });
  if (auto* ok = FindControl(L"btn_ok"))
    ok->AttachClick([this](ui::EventArgs*) {
      reqInstallTask();
      return true;
    });
}

void UploadFileForm::reqCloudFiles() {
  Json::Value body(Json::objectValue);
  body["operType"] = 2;
  // Taken here, checked on thread 0, where the window is destroyed too.
  auto weak = GetWeakFlag();
  HWND owner = GetHWND();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + kListPath, compactJson(body),
      [this, weak](const Json::Value& reply) {
        auto records = onCloudFiles(reply);
        // The list and its rows change together, on thread 0.
        nbase::ThreadManager::PostTask(0, nbase::WeakCallback<std::function<void()>>(weak, [this, records] {
                                         file_list_.insert(file_list_.end(), records.begin(), records.end());
                                         showFileList();
                                       }));
      },
      [weak, owner](int, const std::wstring& message) {
        nbase::ThreadManager::PostTask(
            0, nbase::WeakCallback<std::function<void()>>(weak, [owner, message] { ShowNotice(owner, message); }));
      });
}

std::vector<std::shared_ptr<UploadInfo>> UploadFileForm::onCloudFiles(const Json::Value& reply) {
  std::vector<std::shared_ptr<UploadInfo>> records;
  const Json::Value& data = reply["data"];
  if (!data.isArray()) return records;
  for (const Json::Value& item : data) {
    if (!item.isObject()) continue;
    auto info = std::make_shared<UploadInfo>();
    info->apkInfo = jsonText(item, "apkInfo");
    info->fileId = jsonInt64(item, "fileId");
    info->fileName = jsonText(item, "fileName");
    info->downloadUrl = jsonText(item, "downloadUrl");
    info->fileSize = jsonInt64(item, "fileSize");
    info->fileType = jsonInt(item, "fileType");
    info->fileMd5 = jsonText(item, "fileMd5");
    info->iconUrl = jsonText(item, "iconUrl");
    info->selected = false;
    records.push_back(std::move(info));
  }
  return records;
}

void UploadFileForm::showFileList() {
  if (!tilebox_file_list_) return;
  tilebox_file_list_->RemoveAll();
  for (const auto& info : file_list_) {
    if (info->fileType == 5) continue;
    auto* item = new UploadFileItem();
    ui::GlobalManager::FillBoxWithCache(item, L"vexa/upload_file_item.xml");
    item->SetFileInfo(info);
    tilebox_file_list_->Add(item);
  }
  // New rows are laid out at the next paint; ask for one.
  tilebox_file_list_->Invalidate();
}

bool UploadFileForm::isSelectLimitReached() const {
  size_t ticked = 0;
  for (const auto& info : file_list_)
    if (info->selected) ++ticked;
  return ticked >= kSelectLimit;
}

std::string UploadFileForm::installTaskBody() const {
  Json::Value tasks;  // null until the first task
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  const auto& visible = users.getVisiblePadList();
  const auto& pads = users.getPadInfoMap();
  for (const auto& info : file_list_) {
    if (!info->selected) continue;
    Json::Value content(Json::objectValue);
    content["downloadUrl"] = info->downloadUrl;
    content["fileName"] = info->fileName;
    content["fileType"] = info->fileType;
    content["fileId"] = Json::Int64(info->fileId);
    const std::string contentText = compactJson(content);
    for (int32_t id : visible) {
      auto it = pads.find(id);
      if (it == pads.end() || !it->second || !it->second->selected) continue;
      const PadInfo& pad = *it->second;
      Json::Value task(Json::objectValue);
      task["equipmentId"] = pad.equipmentId;
      task["padCode"] = pad.padCode;
      task["padIp"] = pad.padIp;
      task["taskContent"] = contentText;
      task["taskType"] = kInstallTaskType;
      tasks.append(task);
    }
  }
  Json::Value body(Json::objectValue);
  body["taskList"] = tasks;
  return compactJson(body);
}

void UploadFileForm::reqInstallTask() {
  const std::string body = installTaskBody();
  LogInfo("reqInstallTask taskList/reportJson: {}", body);
  auto weak = GetWeakFlag();
  HWND owner = GetHWND();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + kInstallPath, body,
      [this, weak](const Json::Value& reply) {
        // The created tasks are read and not kept.
        const Json::Value& data = reply["data"];
        LogInfo("reqInstallTask: {} tasks created", data.isArray() ? data.size() : 0u);
        nbase::ThreadManager::PostTask(0, nbase::WeakCallback<std::function<void()>>(weak, [this] { Close(1); }));
      },
      [weak, owner](int, const std::wstring& message) {
        nbase::ThreadManager::PostTask(
            0, nbase::WeakCallback<std::function<void()>>(weak, [owner, message] { ShowNotice(owner, message); }));
      });
}
