// The authorisation management window with 2,000 authorised phones,
// headless (no display; the row skin read once and then built from the
// kit's cache), against the loopback service over TLS. The service's reply
// is written once beforehand, so what is timed is the client (wall time of
// the UI thread, which waits for the transfer):
//   LoadList   a reload: the list request and its transfer, parsing the
//              2,000 records and filling every row;
//   Search     one search that every record matches, with its row rebuild;
//   SearchNarrowThenAll  a search down to one record and one back to all;
//   Open       creating the window: the first load, building 2,000 rows;
//   Parse, Rows  the parser and the row rebuild alone.
// The target: LoadList and Search at most 100 ms each. Run:
//   build/bin/device_ops_bench --benchmark_repetitions=15
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/authorize_management_form.h"
#include "platform/kit/ui/ui.h"
#include "platform/kit/ui/widgets.h"
#include "testing/fake_service/fake_service.h"

namespace {

constexpr int kPhones = 2000;

struct Fixture {
  vxtest::FakeService service;
  ui::HeadlessHost host;
  AuthorizeManagementForm* form = nullptr;

  bool Start() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SetDebugLogEcho(false);
    if (!service.Start()) return false;
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    const std::string token = service.SignIn(vxtest::FakeService::kDemoUserId);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getUserInfo().userId = vxtest::FakeService::kDemoUserId;
      UserManager::getInstance().getUserInfo().token = token;
    }
    std::vector<vxtest::FakeService::Authorization> list;
    for (int i = 0; i < kPhones; ++i) {
      char code[32];
      std::snprintf(code, sizeof code, "AC32010X%08d", i);
      list.push_back({100000 + i, code, "云手机 " + std::to_string(i), "138" + std::to_string(10000000 + i),
                      60 + i, 100000});
    }
    service.SetAuthorizations(vxtest::FakeService::kDemoUserId, list);
    // The reply the route gives, written once: what is timed is the client.
    Json::Value data(Json::arrayValue);
    for (const auto& a : list) {
      Json::Value v(Json::objectValue);
      v["equipmentId"] = a.equipmentId;
      v["padCode"] = a.padCode;
      v["padName"] = a.padName;
      v["authorizedUserPhone"] = a.authorizedUserPhone;
      v["authorizedExpirationTime"] = "0天1小时0分钟";
      v["signExpirationTime"] = "69天10小时40分钟";
      v["authorizedExpirationTimeLong"] = Json::Int64(a.authorizedMinutes);
      v["signExpirationTimeLong"] = Json::Int64(a.signMinutes);
      data.append(v);
    }
    service.SetReply("/vantorix/api/padmanage/padAuthorize/list", vxtest::FakeService::Ok(data));
    ui::SetWindowHost(&host);
    if (!ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false))
      return false;
    form = new AuthorizeManagementForm();
    return form->Create(nullptr, AuthorizeManagementForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0,
                        false) != nullptr &&
           form->listBox && form->listBox->GetCount() == kPhones;
  }
};

Fixture* g_fixture = nullptr;

void LoadList(benchmark::State& state) {
  AuthorizeManagementForm* form = g_fixture->form;
  for (auto _ : state) {
    form->loadList();
    benchmark::DoNotOptimize(form->shownList.size());
  }
  if (form->shownList.size() != static_cast<size_t>(kPhones)) state.SkipWithError("rows missing");
}

// One search that every record matches, from rows that show them all.
void Search(benchmark::State& state) {
  AuthorizeManagementForm* form = g_fixture->form;
  auto* edit = dynamic_cast<ui::RichEdit*>(form->FindControl(std::wstring(L"edit_search")));
  form->loadList();
  edit->SetText(L"X");  // in every tail
  for (auto _ : state) {
    form->search();
    benchmark::DoNotOptimize(form->shownList.size());
  }
  if (form->shownList.size() != static_cast<size_t>(kPhones)) state.SkipWithError("search missed rows");
}

// A search down to one record and one back to all of them: the second
// shows 1,999 rows the first hid. The time is for both.
void SearchNarrowThenAll(benchmark::State& state) {
  AuthorizeManagementForm* form = g_fixture->form;
  auto* edit = dynamic_cast<ui::RichEdit*>(form->FindControl(std::wstring(L"edit_search")));
  form->loadList();
  for (auto _ : state) {
    edit->SetText(L"X00000042");
    form->search();
    if (form->shownList.size() != 1u) state.SkipWithError("narrow search");
    edit->SetText(L"X");
    form->search();
  }
  if (form->shownList.size() != static_cast<size_t>(kPhones)) state.SkipWithError("search missed rows");
}

void Parse(benchmark::State& state) {
  AuthorizeManagementForm* form = g_fixture->form;
  Json::Value reply(Json::objectValue);
  reply["data"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < kPhones; ++i) {
    Json::Value v(Json::objectValue);
    v["equipmentId"] = i;
    v["padCode"] = "AC32010X0000" + std::to_string(1000 + i);
    v["padName"] = "云手机";
    v["authorizedUserPhone"] = "13812345678";
    v["authorizedExpirationTime"] = "1天0小时0分钟";
    v["signExpirationTime"] = "1天0小时0分钟";
    v["authorizedExpirationTimeLong"] = 1440;
    v["signExpirationTimeLong"] = 14400;
    reply["data"].append(v);
  }
  for (auto _ : state) form->parseAuthorizeList(reply);
}
void Rows(benchmark::State& state) {
  AuthorizeManagementForm* form = g_fixture->form;
  for (auto _ : state) form->showList(form->padList);
}
// Opening the window: the list request and 2,000 rows built from the
// (cached) row skin, as the first load does.
void Open(benchmark::State& state) {
  for (auto _ : state) {
    auto* form = new AuthorizeManagementForm();
    form->Create(nullptr, AuthorizeManagementForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, false);
    if (form->shownList.size() != static_cast<size_t>(kPhones)) state.SkipWithError("rows missing");
    state.PauseTiming();
    form->DestroyWindow();
    state.ResumeTiming();
  }
}
BENCHMARK(Open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Search)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SearchNarrowThenAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  if (!fixture.Start()) {
    std::fprintf(stderr, "device_ops_bench: the fixture did not start\n");
    return 1;
  }
  g_fixture = &fixture;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture.form->DestroyWindow();
  return 0;
}
