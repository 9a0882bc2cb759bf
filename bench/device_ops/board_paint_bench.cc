// The paste board's repaint with ten clipboard entries of 1 MiB each, drawn
// with Cairo and Pango as the desktop host draws (into an image surface the
// size of the board; no display needed), against two others:
//   short  ten entries of a few characters: the board as it usually is;
//   whole  the long entries' rows given their whole text, as rows that lay
//          out all of their entry would.
// A round paints each board once, the three in random order, and takes the
// CPU time of this thread per paint. 7 rounds; printed as median
// [min - max] per board. Target: "long" at most 100 ms median.
//   build/bin/device_ops_board_bench
#include <cairo.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/board_form.h"
#include "platform/kit/hosts/gtk/cairo_render.h"
#include "platform/kit/ui/ui.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr int kEntries = 10;
constexpr int kRounds = 7;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Board {
  const char* name;
  BoardForm* form = nullptr;
  std::vector<double> ms;
};

// A board over `texts` (the history is the process's; the board reads it
// when it opens).
BoardForm* Open(const std::vector<std::string>& texts) {
  {
    auto lock = UserManager::getInstance().lock();
    ClipboardHistory& history = UserManager::getInstance().getClipboardHistory();
    history.clear();
    for (const std::string& text : texts) {
      auto record = std::make_shared<RecordInfo>();
      record->content = text;
      history.push_back(record);
    }
  }
  auto* form = new BoardForm(nullptr);
  if (!form->Create(nullptr, BoardForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0,
                    false))
    return nullptr;
  form->ShowWindow(true, true);
  form->ProcessLayout();
  return form;
}

// One whole repaint of the board into a surface of its size.
void Paint(BoardForm* form) {
  ui::Control* root = form->GetRoot();
  const ui::UiRect rc = root->GetPos();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, rc.GetWidth(), rc.GetHeight());
  cairo_t* cr = cairo_create(surface);
  {
    ui::CairoRenderContext pass(cr);
    root->Paint(&pass, rc);
  }
  cairo_surface_flush(surface);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

void Report(const Board& b) {
  std::vector<double> v = b.ms;
  std::sort(v.begin(), v.end());
  std::printf("%-6s median %8.1f ms [%8.1f - %8.1f]\n", b.name, v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main() {
  SetDebugLogEcho(false);
  ui::HeadlessHost host;
  ui::SetWindowHost(&host);
  if (!ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false)) {
    std::fprintf(stderr, "the kit does not start\n");
    return 1;
  }
  std::string mebibyte;
  while (mebibyte.size() < 1024 * 1024) mebibyte += "剪切板里的一段很长的文字 0123456789 ";
  mebibyte.resize(1024 * 1024 - 1024 * 1024 % 3);  // whole characters
  std::vector<std::string> longTexts, shortTexts;
  for (int i = 0; i < kEntries; ++i) {
    longTexts.push_back(std::to_string(i) + mebibyte);
    shortTexts.push_back("短文本 " + std::to_string(i));
  }
  std::vector<Board> boards = {{"long", Open(longTexts), {}}, {"short", Open(shortTexts), {}}, {"whole", Open(longTexts), {}}};
  for (const Board& b : boards) {
    if (!b.form) {
      std::fprintf(stderr, "the board does not open\n");
      return 1;
    }
  }
  // The rows of "whole" show their entire entries.
  ui::ListBox* list = dynamic_cast<ui::ListBox*>(boards[2].form->FindControl(std::wstring(L"history_list")));
  for (int i = 0; list && i < list->GetCount(); ++i) {
    auto* row = dynamic_cast<BoardItem*>(list->GetItemAt(static_cast<size_t>(i)));
    if (ui::Control* option = row ? row->FindSubControl(std::wstring(L"option_flag")) : nullptr)
      option->SetText(row->getContent());
  }
  std::mt19937 random(7);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<size_t> order = {0, 1, 2};
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      const double start = ThreadCpuMs();
      Paint(boards[i].form);
      boards[i].ms.push_back(ThreadCpuMs() - start);
    }
  }
  std::printf("paste board repaint, %d entries, CPU time per paint over %d rounds\n", kEntries, kRounds);
  for (const Board& b : boards) Report(b);
  return 0;
}
