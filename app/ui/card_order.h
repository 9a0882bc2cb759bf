// The order of the phone cards: the five orders of the main window's sort
// menu as one comparison, used wherever phones are sorted for display (the
// main window's phone order and the cards of the card list).
//
// The keys of every phone are read once, under the user-state lock, before
// sorting; the comparison then looks at the copies only, so a phone list
// rebuilt by another thread during a sort changes nothing under it.
//
// Each order is a strict weak order over the keys, so std::sort and
// std::stable_sort are safe with any mix of phones:
//   0  name in natural order (compareNatural: digit runs as numbers, empty
//      names last); names equal in natural order but not byte for byte
//      ("a1", "a01") by their bytes; equal names: the higher id first;
//   1  creation time, latest first;   2  creation time, earliest first;
//   3  expiry time, latest first;     4  expiry time, earliest first;
//      a time of 0 or less goes after every positive one; equal times are
//      not put apart (a stable sort keeps them as they were).
// In every order, phones without a record come after those with one, the
// higher id first, and cards whose data text is no decimal id come last.
// Any other order number sorts as order 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

enum CardSortType {
  kSortDefault = 0,     // "menu_sort_default"
  kSortCreateDesc = 1,  // "menu_sort_create_desc"
  kSortCreateAsc = 2,   // "menu_sort_create_asc"
  kSortTimeDesc = 3,    // "menu_sort_time_desc"
  kSortTimeAsc = 4,     // "menu_sort_time_asc"
};

// What the orders look at of one phone (copied from its record).
struct CardSortKey {
  bool hasId = false;      // the id is a decimal number
  bool hasRecord = false;  // the phone map holds a record for the id
  int64_t id = 0;
  std::string name;         // padName, UTF-8
  int64_t createTime = 0;   // createTimeValue
  int64_t expiryTime = 0;   // signExpirationTimeTamp
};

// The equipment id of a card's data text: a whole base-10 number that fits
// 32 bits; false for anything else (an empty text, blanks, a sign-less
// overflow, trailing characters).
bool parseCardId(const std::string& text, int32_t* id);
// The same for the wide data text of a control.
bool parseCardId(const std::wstring& text, int32_t* id);

// Reads the keys of the ids (or of the cards' data texts) under the
// user-state lock; one key per input, in input order.
std::vector<CardSortKey> readCardSortKeys(const std::vector<int32_t>& ids);
std::vector<CardSortKey> readCardSortKeysOfTexts(const std::vector<std::string>& dataTexts);

// Whether a goes before b in the order.
bool cardGoesBefore(int sortType, const CardSortKey& a, const CardSortKey& b);

// Stable-sorts phone ids by the order (keys read once, under the lock).
void sortCardIds(std::vector<int32_t>& ids, int sortType);

// The positions of the cards' data texts in their sorted order (a stable
// sort): result[k] is the index of the card that goes to place k.
std::vector<size_t> sortedCardPositions(const std::vector<std::string>& dataTexts, int sortType);

}  // namespace ui
