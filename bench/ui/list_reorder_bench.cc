// A new order of a long device list: the kit's ListBox::ReorderItems on
// 200,000 rows (the most phones the program is built for) and on 20,000,
// beside the way rows were moved before, one SetItemIndex per row (a find,
// an erase and an insert on the row vector each), on the same 20,000 rows
// as the baseline. Three orders: reversed, a random shuffle, and the last
// row moved to the top (what a new phone sorted first does). A row is
// selected, as a user's click leaves one.
//
// Each iteration applies the order to a list in the opposite order (the
// rows are put back untimed between iterations); the time is the CPU time
// of the thread that reorders (the UI thread in the program). Runs are
// interleaved in random order, 9 repetitions, median, min and max.
// Target: ReorderItems at 200,000 rows at most 200 ms in each order.
//
// Second, a filter that hides nine rows in ten (a search, a device type):
// ListBox::RemoveItems of those rows at once, at 20,000 and 200,000 rows,
// beside removing them one Remove at a time as before (20,000 rows only),
// in the same interleaved runs; the list is made anew, untimed, for each.
// Target: RemoveItems at 200,000 rows at most 200 ms.
//
//   build/bin/list_reorder_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/run_stats.h"
#include "platform/kit/ui/box.h"

namespace {

enum Order { kReversed, kShuffled, kLastToFirst };

struct Rows {
  ui::ListBox list;
  std::vector<ui::Control*> start;  // the rows as first added
  std::vector<ui::Control*> target;
};

std::unique_ptr<Rows> MakeRows(int n, Order order) {
  auto rows = std::make_unique<Rows>();
  for (int i = 0; i < n; ++i) {
    auto* row = new ui::ListContainerElement();
    row->SetUTF8DataID(std::to_string(i));
    rows->list.Add(row);
    rows->start.push_back(row);
  }
  rows->target = rows->start;
  switch (order) {
    case kReversed:
      std::reverse(rows->target.begin(), rows->target.end());
      break;
    case kShuffled:
      std::shuffle(rows->target.begin(), rows->target.end(), std::mt19937(42));
      break;
    case kLastToFirst:
      std::rotate(rows->target.begin(), rows->target.end() - 1, rows->target.end());
      break;
  }
  rows->list.SelectItem(n / 3, false, false);
  return rows;
}

// The per-row move the device list used before.
void MoveRowByRow(ui::ListBox& list, const std::vector<ui::Control*>& order) {
  for (size_t i = 0; i < order.size(); ++i)
    if (list.GetItemAt(i) != order[i]) list.SetItemIndex(order[i], i);
  for (size_t i = 0; i < order.size(); ++i)
    if (auto* row = dynamic_cast<ui::ListContainerElement*>(order[i])) row->SetIndex(static_cast<int>(i));
}

template <bool kOld>
void BM_Reorder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto rows = MakeRows(n, static_cast<Order>(state.range(1)));
  for (auto _ : state) {
    const double start = vxbench::ThreadCpuMs();
    if (kOld) {
      MoveRowByRow(rows->list, rows->target);
    } else if (!rows->list.ReorderItems(rows->target)) {
      state.SkipWithError("the order was refused");
      break;
    }
    state.SetIterationTime((vxbench::ThreadCpuMs() - start) / 1e3);
    benchmark::DoNotOptimize(rows->list.GetItemAt(0));
    if (!rows->list.ReorderItems(rows->start)) {
      state.SkipWithError("the rows could not be put back");
      break;
    }
  }
}

template <bool kOld>
void BM_RemoveMost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = MakeRows(n, kReversed);
    std::vector<ui::Control*> hidden;
    for (int i = 0; i < n; ++i)
      if (i % 10 != 0) hidden.push_back(rows->start[static_cast<size_t>(i)]);
    state.ResumeTiming();
    const double start = vxbench::ThreadCpuMs();
    if (kOld) {
      for (ui::Control* row : hidden) rows->list.Remove(row);
    } else {
      rows->list.RemoveItems(hidden);
    }
    state.SetIterationTime((vxbench::ThreadCpuMs() - start) / 1e3);
    if (rows->list.GetCount() != (n + 9) / 10) {
      state.SkipWithError("the rows were not removed");
      break;
    }
  }
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Register(const char* name, void (*fn)(benchmark::State&), std::vector<int64_t> sizes, bool orders = true) {
  auto* b = benchmark::RegisterBenchmark(name, fn);
  for (int64_t n : sizes) {
    if (!orders) b->Args({n});
    else
      for (int order : {kReversed, kShuffled, kLastToFirst}) b->Args({n, order});
  }
  if (orders) b->ArgNames({"rows", "order"});
  else b->ArgNames({"rows"});
  b->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(9)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});
  int count = static_cast<int>(args.size());
  Register("ReorderItems", BM_Reorder<false>, {20000, 200000});
  Register("RowByRowBefore", BM_Reorder<true>, {20000});
  Register("RemoveItems", BM_RemoveMost<false>, {20000, 200000}, false);
  Register("RemoveOneByOneBefore", BM_RemoveMost<true>, {20000}, false);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
