// The cloud files window: lists the files of the user's cloud space (one
// ticking row each, at most 20 ticked) and installs the ticked files on the
// phones ticked in the main window's current list, in one request.
//
// Threads: the list reply is read on its HTTP thread into new records,
// which reach the file list and the rows together on thread 0 through one
// posted closure bound weakly to the window; everything else runs on
// thread 0. Replies that come after the window has closed are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "app/files/upload_info.h"
#include "platform/kit/ui/ui.h"

class UploadFileForm;

// One row: a check box over a box, built from "vexa/upload_file_item.xml";
// the user ticks the row itself.
class UploadFileItem : public ui::CheckBoxTemplate<ui::Box> {
 public:
  UploadFileItem() = default;
  ~UploadFileItem() override = default;

  // Fills a row just built from its skin.
  void SetFileInfo(const std::shared_ptr<UploadInfo>& info);
  const std::shared_ptr<UploadInfo>& info() const { return info_; }

  // The type icon of a record: "space/icon_apk@2x.png" (1, 2),
  // "space/icon_picture@2x.png" (3), "space/icon_file.png" (others).
  static std::wstring typeIcon(int fileType);
  // What the icon control is given: the service's icon address when it is
  // http(s), else the type icon.
  static std::wstring iconFor(const UploadInfo& info);

 private:
  bool OnSelect(ui::EventArgs* args);
  bool OnUnselect(ui::EventArgs* args);

  std::shared_ptr<UploadInfo> info_;
  ui::CheckBox* option_select_ = nullptr;
};

class UploadFileForm : public ui::WindowImplBase {
 public:
  static constexpr size_t kSelectLimit = 20;

  UploadFileForm() = default;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"upload_file_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;

  // POST cloudFile/selectFilesByUserId {"operType": 2}.
  void reqCloudFiles();
  // The HTTP thread: the records of the list reply's "data", in order (the
  // request's callback posts them to thread 0).
  static std::vector<std::shared_ptr<UploadInfo>> onCloudFiles(const Json::Value& reply);
  // Thread 0: one row per record but those of fileType 5.
  void showFileList();
  // True when 20 or more records are ticked.
  bool isSelectLimitReached() const;
  // "btn_ok": one task per ticked file and ticked phone of the main
  // window's current list, file by file; closes on success.
  void reqInstallTask();
  // The body reqInstallTask sends, as written.
  std::string installTaskBody() const;

  const std::vector<std::shared_ptr<UploadInfo>>& fileList() const { return file_list_; }

 private:
  std::vector<std::shared_ptr<UploadInfo>> file_list_;
  ui::Box* tilebox_file_list_ = nullptr;
};
