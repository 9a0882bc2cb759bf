// Arranging a card list of 500 and 2,000 cards: the program's MyTileLayout
// (the kit's arrangement, then the preview pass that works out each card's
// place against the view band and posts the states to the video threads)
// against the kit's plain TileLayout with the same cards and the same column
// count (1,240 wide, cards 300 x 200 with 10 between them: 4 columns by
// either rule). Each card has the shape of a phone card (two rows of small
// controls around the preview box), since laying the cards' own controls
// out is part of every arrangement.
//
// Every iteration lays the whole list out again (SetPos), as a resize or a
// list refresh does; nothing changes between passes, so each preview pass
// posts every card's state again (the heaviest steady case). The video
// threads 14 to 18 run and take the tasks, as in the program; the time is
// the CPU time of the thread that arranges (the UI thread in the program).
// Both run interleaved in random order, 15 repetitions each, median, min
// and max. The target: MyTileLayout's median at most 1.2 times the plain
// median at each size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/ui/tile_box_list.h"
#include "platform/kit/nbase/nbase.h"

namespace {

constexpr int kWidth = 1240;
constexpr int kHeight = 900;

// A card shaped like the phone cards: a title row (name, short id, menu
// button), the preview box, and a bottom row (status, two buttons).
ui::Control* MakeCard(int id) {
  auto* card = new ui::VBox();
  card->SetUTF8DataID(std::to_string(id));
  auto* title = new ui::HBox();
  title->SetFixedHeight(32);
  auto* name = new ui::Label();
  name->SetText(L"云手机 " + std::to_wstring(id));
  title->Add(name);
  auto* code = new ui::Label();
  code->SetFixedWidth(ui::DUI_LENGTH_AUTO);
  code->SetText(L"AC" + std::to_wstring(id));
  title->Add(code);
  auto* menu = new ui::Button();
  menu->SetFixedWidth(20);
  title->Add(menu);
  card->Add(title);
  card->Add(new ui::Box());  // the preview
  auto* bottom = new ui::HBox();
  bottom->SetFixedHeight(16);
  auto* status = new ui::Label();
  status->SetText(L"运行中");
  bottom->Add(status);
  for (int b = 0; b < 2; ++b) {
    auto* button = new ui::Button();
    button->SetFixedWidth(16);
    bottom->Add(button);
  }
  card->Add(bottom);
  return card;
}

template <typename List>
std::unique_ptr<List> MakeList(int cards, ui::Layout* layout) {
  auto list = std::make_unique<List>(layout);
  list->SetAttribute(std::string("itemsize"), std::string("300,200"));
  list->SetAttribute(std::string("childmargin"), std::string("10"));
  for (int i = 1; i <= cards; ++i) list->Add(MakeCard(100000 + i));
  return list;
}

template <typename List>
void Arrange(benchmark::State& state, std::unique_ptr<List> list) {
  ui::UiRect rc(0, 0, kWidth, kHeight);
  list->SetPos(rc);
  for (auto _ : state) {
    list->SetPos(rc);
    benchmark::DoNotOptimize(list->GetScrollRange());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainTileLayout(benchmark::State& state) {
  // A scrolling box with the kit's tile layout (what MyTileBox is).
  Arrange(state, MakeList<ui::MyTileBox>(static_cast<int>(state.range(0)), new ui::TileLayout()));
}

void BM_MyTileLayout(benchmark::State& state) {
  Arrange(state, MakeList<ui::TileBoxList>(static_cast<int>(state.range(0)), new ui::MyTileLayout()));
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Register(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Arg(500)
      ->Arg(2000)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(15)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max);
}

}  // namespace

int main(int argc, char** argv) {
  SetDebugLogEcho(false);
  // This thread arranges, as the UI thread does (repaint requests stay here).
  nbase::ThreadManager::RegisterThread(kThreadUI);
  // The five video threads take the posted tasks (no phone has a
  // controller, so each task only looks its ids up).
  std::vector<std::unique_ptr<MiscThread>> video;
  for (int id = kThreadVideo1; id <= kThreadVideo5; ++id) {
    video.push_back(std::make_unique<MiscThread>(id, "video thread"));
    video.back()->Start();
  }
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});
  int count = static_cast<int>(args.size());
  Register("PlainTileLayout", BM_PlainTileLayout);
  Register("MyTileLayout", BM_MyTileLayout);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& t : video) t->Stop();
  return 0;
}
