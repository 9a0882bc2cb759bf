// The five card orders as one comparison.
#include "app/ui/card_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "app/ui/tests/ui_test_env.h"
#include "platform/kit/ui/ui.h"

namespace {

struct Phone {
  int32_t id;
  std::string name;
  int64_t create;
  int64_t expiry;
};

void addPhones(const std::vector<Phone>& phones) {
  auto& user = UserManager::getInstance();
  auto lock = user.lock();
  for (const Phone& p : phones) {
    auto info = makePadInfo();
    info->equipmentId = p.id;
    info->padName = p.name;
    info->createTimeValue = p.create;
    info->signExpirationTimeTamp = p.expiry;
    user.getPadInfoMap()[p.id] = info;
  }
}

class CardOrder : public ::testing::Test {
 protected:
  void SetUp() override { uitest::ResetUserState(); }
  void TearDown() override { uitest::ResetUserState(); }
};

TEST_F(CardOrder, FiveOrdersOverOnePhoneSet) {
  // 7 and 8 have no record.
  addPhones({{1, "pad10", 100, 5000},
             {2, "pad2", 300, 0},
             {3, "a1", 0, 7000},
             {4, "", -5, 6000},
             {5, "a01", 200, -1},
             {9, "a1", 50, 5000}});
  const std::vector<int32_t> input = {1, 2, 3, 4, 5, 9, 7, 8};
  struct Case {
    int order;
    std::vector<int32_t> expected;
  } cases[] = {
      // "a01" and "a1" read alike: the bytes put "a01" first; the two "a1"
      // go higher id first; "pad2" before "pad10"; the empty name after the
      // named ones; phones without record last, higher id first.
      {0, {5, 9, 3, 2, 1, 4, 8, 7}},
      // Creation time latest first; 0 and -5 last in their input order.
      {1, {2, 5, 1, 9, 3, 4, 8, 7}},
      {2, {9, 1, 5, 2, 3, 4, 8, 7}},
      // Expiry latest first; 1 and 9 expire together and keep their order.
      {3, {3, 4, 1, 9, 2, 5, 8, 7}},
      {4, {1, 9, 4, 3, 2, 5, 8, 7}},
      // An unknown order sorts as order 0.
      {7, {5, 9, 3, 2, 1, 4, 8, 7}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> ids = input;
    ui::sortCardIds(ids, c.order);
    EXPECT_EQ(ids, c.expected) << "order " << c.order;
  }
}

TEST_F(CardOrder, CardTextsThatAreNoIdGoLast) {
  addPhones({{12, "b", 0, 0}, {3, "a", 0, 0}});
  const std::vector<std::string> texts = {"x12", "12", "", "3", "44", " 3", "3 "};
  // "3" (a), "12" (b), then 44 without record, then the texts that are no
  // whole number in their input order.
  std::vector<size_t> expected = {3, 1, 4, 0, 2, 5, 6};
  EXPECT_EQ(ui::sortedCardPositions(texts, 0), expected);
  int32_t id = 0;
  for (const char* bad : {"", "+1", "1x", "99999999999", "-", "0x10", "2147483648"})
    EXPECT_FALSE(ui::parseCardId(std::string(bad), &id)) << bad;
  for (const wchar_t* bad : {L"", L"+1", L"1x", L"99999999999", L"-", L"0x10", L"2147483648", L"\uff11"})
    EXPECT_FALSE(ui::parseCardId(std::wstring(bad), &id)) << ui::WideToUtf8(bad);
  struct Good {
    const char* text;
    int32_t id;
  } good[] = {{"-7", -7}, {"0", 0}, {"0012", 12}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
  for (const Good& g : good) {
    EXPECT_TRUE(ui::parseCardId(std::string(g.text), &id)) << g.text;
    EXPECT_EQ(id, g.id) << g.text;
    std::wstring wide(g.text, g.text + std::strlen(g.text));
    EXPECT_TRUE(ui::parseCardId(wide, &id)) << g.text;
    EXPECT_EQ(id, g.id) << g.text;
  }
}

// Every order must be a strict weak order over any mix of phones, or a sort
// may run out of its range.
TEST_F(CardOrder, EveryOrderIsAStrictWeakOrder) {
  std::mt19937 rng(20261213);
  const std::vector<std::string> pieces = {"a", "b", "0", "1", "01", "10", "007", "-", "\xe4\xb8\x80", "A", " "};
  const int64_t times[] = {-1, 0, 1, 2, 3};
  for (int round = 0; round < 4; ++round) {
    std::vector<ui::CardSortKey> keys;
    for (int i = 0; i < 50; ++i) {
      ui::CardSortKey k;
      k.hasId = rng() % 10 != 0;
      k.hasRecord = k.hasId && rng() % 6 != 0;
      k.id = static_cast<int64_t>(rng() % 30);
      int parts = static_cast<int>(rng() % 4);
      for (int p = 0; p < parts; ++p) k.name += pieces[rng() % pieces.size()];
      k.createTime = times[rng() % 5];
      k.expiryTime = times[rng() % 5];
      keys.push_back(k);
    }
    for (int order = 0; order <= 4; ++order) {
      auto less = [&](size_t a, size_t b) { return ui::cardGoesBefore(order, keys[a], keys[b]); };
      const size_t n = keys.size();
      for (size_t a = 0; a < n; ++a) {
        ASSERT_FALSE(less(a, a)) << "irreflexive, order " << order;
        for (size_t b = 0; b < n; ++b) {
          if (less(a, b)) {
            ASSERT_FALSE(less(b, a)) << "asymmetric, order " << order;
          }
          for (size_t c = 0; c < n; ++c) {
            if (less(a, b) && less(b, c)) {
              ASSERT_TRUE(less(a, c)) << "transitive, order " << order;
            }
            const bool ab = !less(a, b) && !less(b, a);
            const bool bc = !less(b, c) && !less(c, b);
            if (ab && bc) {
              ASSERT_TRUE(!less(a, c) && !less(c, a)) << "equivalence, order " << order;
            }
          }
        }
      }
    }
  }
}

}  // namespace
