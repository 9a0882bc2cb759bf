// The cloud files window against the loopback service: the rows and icons
// of the list, the limit of 20 ticked files, the install request body, a
// refusal and a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/files/tests/files_test_env.h"
#include "app/files/upload_file_form.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/fake_service/fake_service.h"

namespace {

using vxtest::FakeService;
using vxtest::HttpReply;

constexpr char kList[] = "/vantorix/api/cloudFile/selectFilesByUserId";
constexpr char kInstall[] = "/vantorix/api/padTask/addPadTaskByJiGuang";

// Each test first seeds the service, through AddFile or a set reply, and opens the window only
// afterwards, because the window asks for its list once. Work with windows goes inside driver.Run;
// what the service recorded can still be read after that, when the window has gone.
class CloudFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(filestest::StartService(service));
    filestest::SignInDemoUser(service);
    ASSERT_TRUE(driver.Startup(filestest::ResourceRoot(), filestest::CreateControl));
    // The phones live in a process-wide singleton, so entries left by an earlier test would
    // otherwise turn up in this test's install request. The lock is held until SetUp returns.
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadInfoMap().clear();
    UserManager::getInstance().getVisiblePadList().clear();
  }
  // TearDown runs before the fixture's members are destroyed, so the client is reset while the
  // service it talked to still exists.
  void TearDown() override { HttpManager::GetInstance()->resetForTesting(); }

  // The id returned is the fileId expected in a task's content. Files are listed in the order they
  // are added, which the tests rely on when they index fileList() and the rows.
  int64_t AddFile(const std::string& name, int type, int64_t size, const std::string& iconUrl = "") {
    FakeService::CloudFile f;
    f.userId = FakeService::kDemoUserId;
    f.fileName = name;
    f.fileType = type;
    f.fileSize = size;
    f.fileMd5 = "0123456789abcdef0123456789abcdef";
    f.downloadUrl = "https://files.vantorix.test/userFile/" + name;
    f.iconUrl = iconUrl;
    return service.AddCloudFile(f);
  }
  // Phones as the main window holds them: `visible` in list order, `ticked`
  // among any of them.
  static void SetPhones(const std::vector<int>& all, const std::vector<int>& visible, const std::vector<int>& ticked) {
    // Phones are added to the map, while the visible list is replaced as a whole. A phone may
    // therefore be ticked and known without being listed, as 14 is in the install test.
    auto lock = UserManager::getInstance().lock();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    for (int id : all) {
      auto pad = makePadInfo();
      pad->equipmentId = id;
      pad->padCode = "AC320102300" + std::to_string(id);
      pad->padIp = "10.2.0." + std::to_string(id);
      pad->supplierType = "5";
      pad->selected = std::find(ticked.begin(), ticked.end(), id) != ticked.end();
      pads[id] = pad;
    }
    UserManager::getInstance().getVisiblePadList() = visible;
  }

  // Opens the window and waits for its list to be shown.
  UploadFileForm* OpenWithList(size_t expectedRecords) {
    auto* form = driver.Open<UploadFileForm>();
    if (!form) return nullptr;
    // The list arrives from a worker, so pending UI work has to be pumped while waiting. An
    // expected count of 0 could not tell a list still loading from an empty one; the refusal test
    // waits for its message box instead.
    bool shown = filestest::WaitUntil([&] { return form->fileList().size() == expectedRecords; },
                                      [&] { driver.RunPending(); });
    // A timeout is recorded as a failure but the form is still returned, so callers check the
    // number of rows before they index them.
    EXPECT_TRUE(shown) << "records: " << form->fileList().size();
    return form;
  }
  std::vector<UploadFileItem*> Rows(UploadFileForm* form) {
    std::vector<UploadFileItem*> rows;
    auto* box = driver.FindAs<ui::Box>(form, "tilebox_file_list");
    // A missing box gives an empty vector. A child of another type becomes a null entry instead of
    // being skipped, which keeps indexes equal to positions in the box.
    for (int i = 0; box && i < box->GetCount(); ++i) rows.push_back(dynamic_cast<UploadFileItem*>(box->GetItemAt(i)));
    return rows;
  }
  static size_t Ticked(UploadFileForm* form) {
    size_t n = 0;
    // Counts the records, not the rows, so a test can check the model separately from what the row
    // and its check box show.
    for (const auto& info : form->fileList()) n += info->selected ? 1 : 0;
    return n;
  }
  std::string InstallBody() {
    // Gives the body of the first install request only, so a test with several attempts has to
    // walk the records itself. With no request the result is empty and the comparison in the
    // caller fails.
    for (const auto& r : service.Records())
      if (r.request.path == kInstall) return r.request.body;
    return "";
  }
  // Waits until the window has gone (true) or the time is up.
  bool WaitClosed() {
    // Searches by window class and not through the form pointer, which may no longer be valid once
    // the window has closed.
    return filestest::WaitUntil([] { return ui::TestDriver::FindWindows(window_class::kUploadFileForm).empty(); },
                                [&] { driver.RunPending(); });
  }

  // Declared before the driver, hence destroyed after it: the service outlives the driver.
  FakeService service;
  ui::TestDriver driver;
};

TEST_F(CloudFilesTest, RowsShowNameSizeAndIconAndHideType5) {
  const std::string webIcon = service.Url("/files/red.png");
  struct Row {
    const char* name;
    int type;
    int64_t size;
    std::string icon;          // the service's iconUrl
    std::wstring shownIcon;    // what the icon control is given
    std::wstring shownSize;
  };
  // The sizes sit on both sides of each unit's limit. The unit is chosen before rounding: 1048575
  // is still below 1 MB, and 1048575 / 1024 = 1023.999 is shown as "1024.00 KB". Of the icon
  // addresses only the service's web URL reaches the control; the file URL, the absolute path and
  // the relative path all give way to the icon of the file's type.
  const std::vector<Row> table = {
      {"hidden.bin", 5, 10, "", L"", L""},  // type 5: no row
      {"app1.apk", 1, 1023, "", L"space/icon_apk@2x.png", L"1023 B"},
      {"plain.txt", 4, 1024, "", L"space/icon_file.png", L"1.00 KB"},
      {"app2.apk", 2, 1048575, "file:///etc/passwd", L"space/icon_apk@2x.png", L"1024.00 KB"},
      {"photo.png", 3, 1048576, "", L"space/icon_picture@2x.png", L"1.00 MB"},
      {"web.apk", 1, 1073741824, webIcon, utf8ToWide(webIcon), L"1.00 GB"},
      {"skin.bin", 4, 0, "main/stock_1.png", L"space/icon_file.png", L"0 B"},
      {"other.dat", 7, 5, "/etc/passwd", L"space/icon_file.png", L"5 B"},
  };
  std::vector<Row> rows = table;
  // 25 records in all: the rest are plain files.
  for (int i = static_cast<int>(rows.size()); i < 25; ++i)
    rows.push_back({"", 4, 2048, "", L"space/icon_file.png", L"2.00 KB"});
  for (size_t i = 0; i < rows.size(); ++i) {
    // The filler rows have an empty name and take one from their index: the table holds 8 entries,
    // so they run from file8.bin to file24.bin.
    std::string name = rows[i].name[0] ? rows[i].name : std::string("file") + std::to_string(i) + ".bin";
    AddFile(name, rows[i].type, rows[i].size, rows[i].icon);
  }

  driver.Run([&] {
    UploadFileForm* form = OpenWithList(25);
    // A failed ASSERT inside the lambda leaves only the lambda; the test body goes on after
    // driver.Run.
    ASSERT_NE(form, nullptr);
    // Every record stays in the list, type 5 too, unticked.
    EXPECT_EQ(form->fileList()[0]->fileType, 5);
    EXPECT_EQ(form->fileList()[0]->fileName, "hidden.bin");
    auto shown = Rows(form);
    ASSERT_EQ(shown.size(), 24u);
    // Record 0 has no row, so record i is shown by row i - 1: 25 records give 24 rows.
    for (size_t i = 1; i < rows.size(); ++i) {
      UploadFileItem* row = shown[i - 1];
      ASSERT_NE(row, nullptr);
      SCOPED_TRACE(wideToUtf8(row->FindSubControl(L"label_file_name")->GetText()));
      EXPECT_EQ(row->info(), form->fileList()[i]);
      auto* icon = dynamic_cast<ui::HttpImage*>(row->FindSubControl(L"image_file_type"));
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(icon->GetUrl(), rows[i].shownIcon);
      EXPECT_EQ(row->FindSubControl(L"label_file_size")->GetText(), rows[i].shownSize);
      EXPECT_FALSE(row->IsSelected());
    }
    EXPECT_EQ(shown[0]->FindSubControl(L"label_file_name")->GetText(), L"app1.apk");
    // The list is asked for once, with its body.
    ASSERT_EQ(service.RequestCount(kList), 1u);
    for (const auto& r : service.Records())
      if (r.request.path == kList) {
        // The whole text is compared, including the newline that ends the body.
        EXPECT_EQ(r.request.body, "{\"operType\":2}\n");
        EXPECT_EQ(r.rejected, "");
      }
    form->Close(1);
  });
}

TEST_F(CloudFilesTest, ATwentyFirstTickIsRefusedWithTheMessage) {
  // 22 files are 20 to reach the limit, one to be refused and one to take the place freed later.
  // The number ticked goes 20, 20, 19, 20.
  for (int i = 0; i < 22; ++i) AddFile(std::string("f") + std::to_string(i) + ".bin", 4, 100);
  driver.Run([&] {
    UploadFileForm* form = OpenWithList(22);
    ASSERT_NE(form, nullptr);
    auto rows = Rows(form);
    ASSERT_EQ(rows.size(), 22u);
    // A real click on the first row, then the rest as the kit's click does.
    driver.Click(rows[0]);
    EXPECT_TRUE(rows[0]->IsSelected());
    EXPECT_TRUE(dynamic_cast<ui::CheckBox*>(rows[0]->FindSubControl(L"option_select"))->IsSelected());
    for (int i = 1; i < 20; ++i) rows[i]->Activate();
    driver.RunPending();
    EXPECT_EQ(Ticked(form), 20u);
    EXPECT_TRUE(filestest::MessageBoxTexts().empty());

    rows[20]->Activate();
    driver.RunPending();
    EXPECT_EQ(Ticked(form), 20u);
    // A refused tick must leave the record, the row and its check box in agreement, so all three
    // are checked; a box that stayed ticked would show a file that is not going to be installed.
    EXPECT_FALSE(rows[20]->IsSelected());
    EXPECT_FALSE(dynamic_cast<ui::CheckBox*>(rows[20]->FindSubControl(L"option_select"))->IsSelected());
    EXPECT_EQ(filestest::MessageBoxTexts(), std::vector<std::string>{"已达到单次安装数量限制20"});
    // Closed here so that the empty check at the end speaks for the last tick alone.
    filestest::CloseMessageBoxes();
    driver.RunPending();

    // Unticking one makes room for another.
    rows[3]->Activate();
    driver.RunPending();
    EXPECT_FALSE(form->fileList()[3]->selected);
    EXPECT_FALSE(dynamic_cast<ui::CheckBox*>(rows[3]->FindSubControl(L"option_select"))->IsSelected());
    rows[21]->Activate();
    driver.RunPending();
    EXPECT_TRUE(form->fileList()[21]->selected);
    EXPECT_EQ(Ticked(form), 20u);
    EXPECT_TRUE(filestest::MessageBoxTexts().empty());
    form->Close(1);
  });
}

// The task content of a file as the service reads it inside the task.
std::string Task(int id, const std::string& name, int64_t fileId, int type) {
  // The task content is a JSON document carried as a string inside another, so its quotes arrive
  // as \" and its closing newline as the two characters \n. Bodies are compared as text, so the
  // alphabetical order of the keys matters in both documents.
  return "{\"equipmentId\":" + std::to_string(id) + ",\"padCode\":\"AC320102300" + std::to_string(id) +
         "\",\"padIp\":\"10.2.0." + std::to_string(id) +
         "\",\"taskContent\":\"{\\\"downloadUrl\\\":\\\"https://files.vantorix.test/userFile/" + name +
         "\\\",\\\"fileId\\\":" + std::to_string(fileId) + ",\\\"fileName\\\":\\\"" + name +
         "\\\",\\\"fileType\\\":" + std::to_string(type) + "}\\n\",\"taskType\":10000}";
}

// Two ticked files over the three phones both listed and ticked (12, 10, 11) must give six tasks.
// The unticked b.txt lies between the two files, so a range from first to last tick would be
// caught.
TEST_F(CloudFilesTest, InstallSendsOneTaskPerTickedFileAndListedTickedPhone) {
  const int64_t a = AddFile("a.apk", 2, 100);
  AddFile("b.txt", 4, 100);
  const int64_t c = AddFile("c.png", 3, 100);
  // Listed in the order 12, 10, 11, 13; 13 unticked; 14 ticked but hidden
  // by the main window's filter.
  SetPhones({10, 11, 12, 13, 14}, {12, 10, 11, 13}, {10, 11, 12, 14});
  // The first attempt is refused, the second accepted.
  service.Script(kInstall, {HttpReply(200, FakeService::Envelope(500, "任务创建失败")),
                            HttpReply(200, FakeService::Envelope(200, "success", Json::Value(Json::arrayValue)))});

  driver.Run([&] {
    UploadFileForm* form = OpenWithList(3);
    ASSERT_NE(form, nullptr);
    auto rows = Rows(form);
    ASSERT_EQ(rows.size(), 3u);
    // Ticked last file first, so that the expected order can only come from the list and not from
    // the order of the clicks.
    driver.Click(rows[2]);
    driver.Click(rows[0]);
    driver.Click(driver.Find(form, "btn_ok"));
    ASSERT_TRUE(filestest::WaitUntil([] { return !filestest::MessageBoxTexts().empty(); },
                                     [&] { driver.RunPending(); }));
    EXPECT_EQ(filestest::MessageBoxTexts(), std::vector<std::string>{"任务创建失败"});
    // Still open, ticks kept.
    EXPECT_EQ(ui::TestDriver::FindWindows(window_class::kUploadFileForm).size(), 1u);
    EXPECT_TRUE(rows[0]->IsSelected());
    EXPECT_TRUE(rows[2]->IsSelected());
    EXPECT_EQ(Ticked(form), 2u);
    filestest::CloseMessageBoxes();
    driver.RunPending();

    // Nothing is ticked again before this second attempt, so it depends on the ticks having
    // survived the refusal.
    driver.Click(driver.Find(form, "btn_ok"));
    EXPECT_TRUE(WaitClosed());
  });

  // File by file in list order, each over the listed ticked phones.
  const std::string expected = "{\"taskList\":[" + Task(12, "a.apk", a, 2) + "," + Task(10, "a.apk", a, 2) + "," +
                               Task(11, "a.apk", a, 2) + "," + Task(12, "c.png", c, 3) + "," +
                               Task(10, "c.png", c, 3) + "," + Task(11, "c.png", c, 3) + "]}\n";
  ASSERT_EQ(service.RequestCount(kInstall), 2u);
  for (const auto& r : service.Records())
    if (r.request.path == kInstall) {
      // Both attempts are held to the same text, which shows that the refused one changed neither
      // the files nor the phones sent.
      EXPECT_EQ(r.request.body, expected);
      EXPECT_EQ(r.rejected, "");
    }
}

TEST_F(CloudFilesTest, NothingTickedSendsANullListAndClosesWhenAccepted) {
  AddFile("a.apk", 2, 100);
  // The one phone is listed and ticked, so only the lack of a ticked file empties the task list.
  // The request is sent all the same, with null in place of an empty array.
  SetPhones({10}, {10}, {10});
  driver.Run([&] {
    UploadFileForm* form = OpenWithList(1);
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_ok"));
    EXPECT_TRUE(WaitClosed());
  });
  EXPECT_EQ(InstallBody(), "{\"taskList\":null}\n");
}

TEST_F(CloudFilesTest, AListRefusalShowsItsMessageAndLeavesTheListEmpty) {
  // The service does have a file, so an empty list in the window is due to the refusal and not to
  // a lack of records.
  AddFile("a.apk", 2, 100);
  service.SetReply(kList, HttpReply(200, FakeService::Envelope(1001, "查询失败")));
  driver.Run([&] {
    auto* form = driver.Open<UploadFileForm>();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(filestest::WaitUntil([] { return !filestest::MessageBoxTexts().empty(); },
                                     [&] { driver.RunPending(); }));
    EXPECT_EQ(filestest::MessageBoxTexts(), std::vector<std::string>{"查询失败"});
    EXPECT_TRUE(form->fileList().empty());
    EXPECT_TRUE(Rows(form).empty());
    form->Close(1);
  });
}

}  // namespace
