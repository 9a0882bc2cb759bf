#include "app/ui/card_order.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "app/core/user_manager.h"
#include "app/core/utils.h"

namespace ui {

bool parseCardId(const std::string& text, int32_t* id) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return false;
  *id = value;
  return true;
}

bool parseCardId(const std::wstring& text, int32_t* id) {
  // Digits are ASCII, so the wide text is read directly: this runs for
  // every card on every arrangement.
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == L'-';
  if (negative) i = 1;
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
    if (value > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

namespace {

void fillFromRecord(CardSortKey& key) {
  auto& pads = UserManager::getInstance().getPadInfoMap();
  auto it = pads.find(static_cast<int32_t>(key.id));
  if (it == pads.end() || !it->second) return;
  key.hasRecord = true;
  key.name = it->second->padName;
  key.createTime = it->second->createTimeValue;
  key.expiryTime = it->second->signExpirationTimeTamp;
}

// Positive times first, by `later` or earlier; 0 or less all alike.
bool timeBefore(int64_t a, int64_t b, bool later) { return later ? isLaterTime(a, b) : isEarlierTime(a, b); }

// The group of a key: 0 phones with a record, 1 ids without one, 2 no id.
int group(const CardSortKey& k) { return !k.hasId ? 2 : (k.hasRecord ? 0 : 1); }

}  // namespace

std::vector<CardSortKey> readCardSortKeys(const std::vector<int32_t>& ids) {
  std::vector<CardSortKey> keys(ids.size());
  auto lock = UserManager::getInstance().lock();
  for (size_t i = 0; i < ids.size(); ++i) {
    keys[i].hasId = true;
    keys[i].id = ids[i];
    fillFromRecord(keys[i]);
  }
  return keys;
}

std::vector<CardSortKey> readCardSortKeysOfTexts(const std::vector<std::string>& dataTexts) {
  std::vector<CardSortKey> keys(dataTexts.size());
  auto lock = UserManager::getInstance().lock();
  for (size_t i = 0; i < dataTexts.size(); ++i) {
    int32_t id = 0;
    if (!parseCardId(dataTexts[i], &id)) continue;
    keys[i].hasId = true;
    keys[i].id = id;
    fillFromRecord(keys[i]);
  }
  return keys;
}

bool cardGoesBefore(int sortType, const CardSortKey& a, const CardSortKey& b) {
  const int ga = group(a), gb = group(b);
  if (ga != gb) return ga < gb;
  if (ga == 2) return false;            // no id: kept as they are
  if (ga == 1) return a.id > b.id;      // no record: the higher id first
  switch (sortType) {
    case kSortCreateDesc: return timeBefore(a.createTime, b.createTime, true);
    case kSortCreateAsc: return timeBefore(a.createTime, b.createTime, false);
    case kSortTimeDesc: return timeBefore(a.expiryTime, b.expiryTime, true);
    case kSortTimeAsc: return timeBefore(a.expiryTime, b.expiryTime, false);
    default: break;
  }
  // Natural order, then the bytes (names that read alike, such as "a1" and
  // "a01", still need a fixed place), then the higher id.
  if (compareNatural(a.name, b.name)) return true;
  if (compareNatural(b.name, a.name)) return false;
  if (a.name != b.name) return a.name < b.name;
  return a.id > b.id;
}

void sortCardIds(std::vector<int32_t>& ids, int sortType) {
  std::vector<CardSortKey> keys = readCardSortKeys(ids);
  // Mostly the list is in order already (sorted where the list reply was
  // applied, or by the rebuild before): one look at each neighbour then
  // spares the sort. A stable sort of a list where no phone goes before
  // the one ahead of it leaves it as it is.
  if (std::is_sorted(keys.begin(), keys.end(),
                     [&](const CardSortKey& a, const CardSortKey& b) { return cardGoesBefore(sortType, a, b); }))
    return;
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return cardGoesBefore(sortType, keys[x], keys[y]); });
  std::vector<int32_t> sorted;
  sorted.reserve(ids.size());
  for (size_t i : order) sorted.push_back(ids[i]);
  ids.swap(sorted);
}

std::vector<size_t> sortedCardPositions(const std::vector<std::string>& dataTexts, int sortType) {
  std::vector<CardSortKey> keys = readCardSortKeysOfTexts(dataTexts);
  std::vector<size_t> order(dataTexts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return cardGoesBefore(sortType, keys[x], keys[y]); });
  return order;
}

}  // namespace ui
