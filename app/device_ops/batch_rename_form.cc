/*
 * Builds new names from three inputs, prefix_, startNumber_ and suffix_, which newName joins for a
 * given position in the ticked phones. The edit boxes and step buttons change an input and then
 * call refreshPreview, which reads the ticked phones again and rewrites the rows. onConfirm reads
 * them once more, stores the names under the UserManager lock, calls the closure and closes. A
 * name depends on position alone, so preview and result agree as long as the ticked phones and
 * their order stay the same.
 */
#include "app/device_ops/batch_rename_form.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/widgets.h"

namespace {

int32_t ClampToInt32(int64_t value) {
  // Out-of-range values stick to the nearest end instead of wrapping: 3000000000 becomes
  // 2147483647.
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

BatchRenameForm::BatchRenameForm(DoneCallback done, std::wstring title)
    : doneCallback_(std::move(done)), titleText_(std::move(title)) {}

std::wstring BatchRenameForm::GetWindowClassName() const { return window_class::kBatchRenameForm; }

void BatchRenameForm::InitWindow() {
  if (ui::Control* label = FindControl(L"label_title")) label->SetText(titleText_);
  auto close = [this](ui::EventArgs*) {
    Close(1);
    return false;
  };
  if (ui::Control* cancel = FindControl(L"btn_cancel")) cancel->AttachClick(close);
  if (ui::Control* frameClose = FindControl(L"closebtn")) frameClose->AttachClick(close);
  if (ui::Control* yes = FindControl(L"btn_yes")) {
    yes->AttachClick([this](ui::EventArgs*) {
      onConfirm();
      return false;
    });
  }

  renameList_ = dynamic_cast<ui::ListBox*>(FindControl(L"batch_rename_list"));
  // This first run uses the initial inputs, so the rows show 1, 2, 3 and so on before anything is
  // typed.
  refreshPreview();

  editPrefix_ = dynamic_cast<ui::RichEdit*>(FindControl(L"edit_prefix"));
  if (editPrefix_) {
    editPrefix_->SetLimitText(kAffixLimit);
    editPrefix_->AttachTextChange([this](ui::EventArgs*) {
      prefix_ = editPrefix_->GetText();
      refreshPreview();
      return false;
    });
  }
  editSerialNumber_ = dynamic_cast<ui::RichEdit*>(FindControl(L"edit_serial_number"));
  if (editSerialNumber_) {
    editSerialNumber_->SetLimitText(kNumberLimit);
    editSerialNumber_->AttachTextChange([this](ui::EventArgs*) {
      onNumberText();
      refreshPreview();
      return false;
    });
    // Shows the starting value, so that the box and startNumber_ agree from the beginning.
    editSerialNumber_->SetText(std::to_wstring(startNumber_));
  }
  editSuffix_ = dynamic_cast<ui::RichEdit*>(FindControl(L"edit_suffix"));
  if (editSuffix_) {
    editSuffix_->SetLimitText(kAffixLimit);
    editSuffix_->AttachTextChange([this](ui::EventArgs*) {
      suffix_ = editSuffix_->GetText();
      refreshPreview();
      return false;
    });
  }
  if (ui::Control* add = FindControl(L"btn_add_sorting")) {
    add->AttachClick([this](ui::EventArgs*) {
      stepNumber(1);
      return false;
    });
  }
  if (ui::Control* reduce = FindControl(L"btn_reduce_sorting")) {
    reduce->AttachClick([this](ui::EventArgs*) {
      stepNumber(-1);
      return false;
    });
  }
}

std::vector<BatchRenameForm::Phone> BatchRenameForm::tickedPhones() {
  std::vector<Phone> phones;
  UserManager& users = UserManager::getInstance();
  // Held while the references below are read. The result holds its own texts, so callers can use
  // it after the lock is released.
  auto lock = users.lock();
  const ServiceConfig& config = users.getServiceConfig();
  const auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto it = pads.find(id);
    // Skipped phones take no position: with 5, 8 and 9 visible and 8 unticked, 5 and 9 get
    // positions 0 and 1, and their serial numbers have no gap.
    if (it == pads.end() || !it->second || !it->second->selected) continue;
    const PadInfo& pad = *it->second;
    phones.push_back({pad.equipmentId, utf8ToWide(itemShortId(config, pad)), utf8ToWide(pad.padName)});
  }
  return phones;
}

// Serial numbers are plain decimal; counted in 64 bits so that a start
// number stepped to the end of its range does not wrap.
std::wstring BatchRenameForm::newName(size_t index) const {
  // With prefix "A", start 9 and suffix "x", position 1 gives "A10x"; numbers are not padded with
  // zeros.
  return prefix_ + std::to_wstring(static_cast<int64_t>(startNumber_) + static_cast<int64_t>(index)) + suffix_;
}

void BatchRenameForm::refreshPreview() {
  if (!renameList_) return;
  const std::vector<Phone> phones = tickedPhones();
  // Rows are reused only if the ids match in order and the list box still holds the very controls
  // that rows_ points to. Typing thus rewrites texts without rebuilding the list.
  bool same = rows_.size() == phones.size() && static_cast<size_t>(renameList_->GetCount()) == rows_.size();
  for (size_t i = 0; same && i < phones.size(); ++i) {
    same = rows_[i].equipmentId == phones[i].equipmentId && renameList_->GetItemAt(i) == rows_[i].row;
  }
  if (!same) {
    // The list box and rows_ are emptied together, because rows_ keeps plain pointers to the
    // list's controls.
    renameList_->RemoveAll();
    rows_.clear();
    rows_.reserve(phones.size());
    for (const Phone& phone : phones) {
      auto* row = new ui::ListContainerElement();
      if (!ui::GlobalManager::FillBoxWithCache(row, kRowSkin)) {
        LogError("BatchRenameForm: row skin {} could not be built", wideToUtf8(kRowSkin));
        // This row was not added yet, so it is freed here. Emptying the rest and returning keeps
        // the text loop below from indexing rows_ past its end; the next refresh tries again.
        delete row;
        rows_.clear();
        renameList_->RemoveAll();
        return;
      }
      renameList_->Add(row);
      row->SetClass(L"listitem", GetResources());
      Row r;
      r.equipmentId = phone.equipmentId;
      r.row = row;
      r.id = FindSubControlByName(row, L"label_id");
      r.currentName = FindSubControlByName(row, L"label_current_name");
      r.preview = FindSubControlByName(row, L"label_name_preview");
      if (r.preview) r.preview->SetStateTextColor(ui::kControlStateNormal, L"delay_green");
      rows_.push_back(r);
    }
  }
  for (size_t i = 0; i < phones.size(); ++i) {
    const Row& r = rows_[i];
    if (r.id) r.id->SetText(phones[i].shortId);
    if (r.currentName) r.currentName->SetText(phones[i].name);
    if (r.preview) r.preview->SetText(newName(i));
  }
}

// Empty: 1; otherwise the number the text starts with (blanks and a sign
// allowed before the digits, anything after them ignored; no digits: 0).
void BatchRenameForm::onNumberText() {
  const std::wstring text = editSerialNumber_->GetText();
  // Only the number is stored and the box is left as typed: "07" stays in the box while the names
  // start at 7.
  startNumber_ = text.empty() ? 1 : ClampToInt32(parseLeadingInt(text));
}

void BatchRenameForm::stepNumber(int delta) {
  // The sum is made in 64 bits before clamping, so stepping up from 2147483647 stays there.
  startNumber_ = ClampToInt32(static_cast<int64_t>(startNumber_) + delta);
  if (editSerialNumber_) {
    // The box's limit binds typing only: a stepped number shows whole (and
    // reads back whole), so 999 steps on to 1000 and 0 down to -1.
    editSerialNumber_->SetLimitText(0);
    editSerialNumber_->SetText(std::to_wstring(startNumber_));
    editSerialNumber_->SetLimitText(kNumberLimit);
  }
  // Called directly so that the step buttons update the preview even when the skin has no number
  // box.
  refreshPreview();
}

void BatchRenameForm::onConfirm() {
  // The close is posted: a second click before it runs adds nothing.
  if (done_) return;
  done_ = true;
  // Read before the lock below is taken, since tickedPhones takes the same lock itself. Reading
  // again also picks up ticks changed since the last preview.
  const std::vector<Phone> phones = tickedPhones();
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& previews = users.getRenamePreviewMap();
    // Names left from an earlier batch would otherwise be mixed with this one.
    previews.clear();
    for (size_t i = 0; i < phones.size(); ++i) {
      const std::string name = wideToUtf8(newName(i));
      LogInfo("previewStr={}", name);
      previews.emplace(phones[i].equipmentId, name);
    }
  }
  // Runs after the block above has released the lock, so the receiver can take it to read the map.
  // The names travel through that map and not through the argument.
  if (doneCallback_) doneCallback_(L"");
  Close(1);
}
