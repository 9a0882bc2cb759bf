// A phone of the list reply as a service fills it: every key the record
// takes, with values of the lengths a service gives (about 1,860 bytes of
// JSON). Phone `i` has equipmentId and sort i, padCode "AC3201023<i>",
// padName "云手机-<i>-华东一区-高配版", supplier "1" when i is a multiple of 3
// and "5" otherwise, and cvmStatus `cvmStatus`.
#pragma once

#include <string>

namespace main_window_test {

inline std::string FullPhoneJson(int i, int cvmStatus = 100) {
  const std::string n = std::to_string(i);
  return R"({"padCode":"AC3201023)" + n + R"(","cvmStatus":)" + std::to_string(cvmStatus) +
         R"(,"deviceIp":"10.120.33.201","padIp":"172.31.250.118",)"
         R"("screenshotLink":"https://files.example.invalid/screenshot/2026/12/16/AC3201023)" + n +
         R"(-1765872000000-preview-large.png?x-oss-process=image/resize,w_360,h_640/quality,q_80","equipmentId":)" + n +
         R"(,"userId":10001,"status":1,"padName":"云手机-)" + n +
         R"(-华东一区-高配版","bootTime":1765872000000,"cumulativeUseTime":86400123,"fileId":42,)"
         R"("lastBackupTime":"2026-12-15 03:00:00","taskId":9876543210,"taskType":3,"taskStatus":2,)"
         R"("taskContent":"安装应用 com.example.market 版本 12.4.0 (1240) 到本机并在完成后自动打开应用首页",)"
         R"("taskResult":"成功：应用已安装并打开，耗时 38 秒，占用存储 212 MB",)"
         R"("maintainContent":"机房例行维护窗口 2026-12-20 02:00 至 04:00，期间可能短暂断开连接，请提前保存数据","goodId":51,)"
         R"("goodName":"安卓12 高配版 8核 8G 128G","startupTime":1765872012345,"startupErrorMsg":"上次启动超时，已自动重试并成功",)"
         R"("signExpirationTime":"2027-01-01 00:00:00","signExpirationTimeTamp":1798732800000,"supplierType":")" +
         (i % 3 == 0 ? "1" : "5") +
         R"(","androidVersionAvatar":"https://files.example.invalid/avatar/android-12-blue-256x256.png",)"
         R"("goodMonthName":"安卓12 高配版 月卡","goodConfigName":"8核 8G 128G 1080P 60帧",)"
         R"("androidVersionAvatar2":"https://files.example.invalid/avatar/android-12-grey-256x256.png",)"
         R"("androidVersionAvatar3":"https://files.example.invalid/avatar/android-12-dark-256x256.png","sort":)" + n +
         R"(,"configId":3,"configCode":"cfg-a12-8c8g-128g-1080p","androidVersion":"12",)"
         R"("authorizedUserId":"10002","authorizedExpirationTime":"2026-12-31 23:59:59",)"
         R"("authorizedExpirationTimeTamp":1798732799000,"dcName":"华东一区 上海 3 号机房","monthTransferSwitch":true,)"
         R"("changeConfig":1,"createTime":"2026-01-05 09:30:00","waitMaintenance":true,"hasScheduledRebootTask":true,)"
         R"("authorizeType":2})";
}

}  // namespace main_window_test
