// Key-mapping markers and their overlay, headless. The window's client
// area holds a 40-pixel band (scaled) and below it the overlay's parent
// box, which the overlay fills, so the overlay lies at client (0, 40).
#include "app/ui/key_markers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/ui/tests/ui_test_env.h"
#include "platform/win/messages.h"

namespace {

// Band plus parent of width x height (pixels at 100 %, scaled by the kit).
ui::MyBox* makeOverlay(int width, int height, uitest::HostWindow** window = nullptr) {
  auto* root = new ui::VBox();
  auto* band = new ui::Control();
  band->SetFixedHeight(40);
  root->Add(band);
  auto* parent = new ui::Box();
  parent->SetFixedWidth(width);
  parent->SetFixedHeight(height);
  root->Add(parent);
  auto* overlay = new ui::MyBox();
  parent->Add(overlay);
  int scale = ui::DpiManager::GetInstance()->GetScale();
  auto* host = new uitest::HostWindow(root, width * scale / 100, (height + 40) * scale / 100);
  if (window) *window = host;
  return overlay;
}

ui::KeyButton* addButton(ui::MyBox* overlay, ui::UiRect pos) {
  auto* key = new ui::KeyButton();
  key->SetFloat(true);
  overlay->Add(key);
  key->setPlaced(1);
  key->SetPos(pos);
  return key;
}

std::string storedKeyConfig() { return StorageManager::getInstance().getStringForKey("key_config", "missing"); }

void loadKeyMap(const std::string& text) {
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadWindowList() = ui::parseKeyConfig(text);
}

class KeyMarkers : public ::testing::Test {
 protected:
  void SetUp() override { uitest::ResetUserState(); }
  void TearDown() override {
    uitest::ResetUserState();
    ui::DpiManager::GetInstance()->SetScale(100);
  }
};

TEST_F(KeyMarkers, DraggingStopsBelowTheBandAndComesBackWithoutAJump) {
  struct Case {
    int scale;
    int band;
  } cases[] = {{100, 40}, {150, 60}};
  for (const Case& c : cases) {
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(uitest::ResourceRoot(), nullptr, c.scale));
    driver.Run([&] {
      uitest::HostWindow* window = nullptr;
      ui::MyBox* overlay = makeOverlay(400, 700, &window);
      const int size = 42 * c.scale / 100;
      auto* key = new ui::KeyButton();
      key->SetFloat(true);
      overlay->Add(key);
      driver.RunPending();
      // A new key sits at the overlay's top-left corner.
      ASSERT_EQ(key->GetPos(), ui::UiRect(0, c.band, size, c.band + size)) << c.scale;
      key->SetPos(ui::UiRect(100, 200, 100 + size, 200 + size));

      // Pressed on its border, dragged far up: it stops at the band.
      driver.MouseDown(window, {102, 202});
      driver.MouseMove(window, {102, 20});
      EXPECT_EQ(key->GetPos().top, c.band) << c.scale;
      driver.MouseMove(window, {102, 10});
      EXPECT_EQ(key->GetPos().top, c.band) << c.scale;
      // Coming back down it follows the mouse from where it stopped.
      driver.MouseMove(window, {102, c.band + 2 + 30});
      EXPECT_EQ(key->GetPos(), ui::UiRect(100, c.band + 30, 100 + size, c.band + 30 + size)) << c.scale;
      // Right and bottom edges hold too.
      driver.MouseMove(window, {2000, 5000});
      EXPECT_EQ(key->GetPos().right, 400 * c.scale / 100) << c.scale;
      EXPECT_EQ(key->GetPos().bottom, c.band + 700 * c.scale / 100) << c.scale;
      driver.MouseUp(window, {2000, 5000});
      EXPECT_EQ(key->getPlaced(), 1);
      EXPECT_EQ(key->GetPos().right, 400 * c.scale / 100) << c.scale;
    });
  }
}

TEST_F(KeyMarkers, ANewKeyIsDraggedByItsLetterAndStillTakesTyping) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot(), nullptr, 100));
  driver.Run([&] {
    uitest::HostWindow* window = nullptr;
    ui::MyBox* overlay = makeOverlay(400, 700, &window);
    auto* key = new ui::KeyButton();
    key->SetFloat(true);
    overlay->Add(key);
    driver.RunPending();
    ASSERT_EQ(key->GetPos(), ui::UiRect(0, 40, 42, 82));
    // The letter's edit: 12 x 16 in the middle of the 42-pixel key.
    const ui::UiPoint letter{21, 61};
    driver.MouseDown(window, letter);
    driver.MouseMove(window, {121, 161});
    EXPECT_EQ(key->GetPos(), ui::UiRect(100, 140, 142, 182));
    driver.MouseMove(window, {171, 261});
    driver.MouseUp(window, {171, 261});
    EXPECT_EQ(key->GetPos(), ui::UiRect(150, 240, 192, 282));
    EXPECT_EQ(key->getPlaced(), 1);
    // A later relayout keeps it where it was dropped.
    overlay->Arrange();
    driver.RunPending();
    EXPECT_EQ(key->GetPos(), ui::UiRect(150, 240, 192, 282));
    // A click on the letter without a move leaves it there and gives its
    // edit the keyboard, so the user can type another key.
    window->SetFocus(nullptr);
    driver.MouseDown(window, {171, 261});
    driver.MouseUp(window, {171, 261});
    EXPECT_EQ(key->GetPos(), ui::UiRect(150, 240, 192, 282));
    auto* focused = dynamic_cast<ui::RichEdit*>(window->GetFocus());
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->GetText(), L"J");
  });
}

TEST_F(KeyMarkers, ALetterThatGetsTheKeyboardIsReplacedByTheNextOneTyped) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot()));
  driver.Run([&] {
    uitest::HostWindow* window = nullptr;
    ui::MyBox* overlay = makeOverlay(400, 700, &window);
    ui::KeyButton* key = addButton(overlay, ui::UiRect(100, 100, 142, 142));
    auto* stick = new ui::KeyJoystic();
    stick->SetFloat(true);
    overlay->Add(stick);
    stick->setPlaced(1);
    stick->SetPos(ui::UiRect(200, 300, 320, 420));
    driver.RunPending();
    auto type = [&](wchar_t ch) {
      window->SendMessage(WM_CHAR, static_cast<WPARAM>(ch), 1);
      driver.RunPending();
    };
    // A new key takes the keyboard: the first letter replaces its "J"; a
    // second one is refused (one character).
    window->SetFocus(key->edit());
    type(L'k');
    EXPECT_EQ(key->getKey(), "K");
    type(L'x');
    EXPECT_EQ(key->getKey(), "K");
    // A click on the letter that has the keyboard picks it again; so does
    // a double click.
    driver.Click(key->edit());
    type(L'm');
    EXPECT_EQ(key->getKey(), "M");
    driver.DoubleClick(key->edit());
    type(L'n');
    EXPECT_EQ(key->getKey(), "N");
    // The joystick's letters alike, each on its own.
    driver.Click(stick->FindSubControl(std::string("rich_left")));
    type(L'j');
    EXPECT_EQ(stick->getKey(), "W|S|J|D");
    EXPECT_EQ(key->getKey(), "N");
  });
}

TEST_F(KeyMarkers, KeyTextsAndClose) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot()));
  driver.Run([&] {
    ui::MyBox* overlay = makeOverlay(400, 700);
    ui::KeyButton* key = addButton(overlay, ui::UiRect(100, 100, 142, 142));
    driver.RunPending();
    EXPECT_TRUE(key->edit()->IsFocused());  // a new key takes the keyboard
    EXPECT_EQ(key->getKey(), "J");
    key->setKey("");
    driver.Type(key->edit(), "a");
    EXPECT_EQ(key->getKey(), "A");
    driver.Type(key->edit(), "b");  // one character only
    EXPECT_EQ(key->getKey(), "A");

    auto* stick = new ui::KeyJoystic();
    stick->SetFloat(true);
    overlay->Add(stick);
    driver.RunPending();
    EXPECT_EQ(stick->getKeyType(), 1);
    EXPECT_EQ(stick->getKey(), "W|S|A|D");
    struct Case {
      std::string in, out;
    } cases[] = {{"i|k|j|l", "I|K|J|L"}, {"", "W|S|A|D"}, {"Q||E", "Q|E||"}, {"Z", "Z|||"}, {"q|e", "Q|E||"}};
    for (const Case& c : cases) {
      stick->setKey(c.in);
      EXPECT_EQ(stick->getKey(), c.out) << c.in;
    }
    EXPECT_EQ(overlay->countKeys(1), 1);
    EXPECT_EQ(overlay->countKeys(2), 1);

    // The close buttons remove their markers.
    driver.Click(driver.Find(stick->GetWindow(), "btn_close"));  // the key button's, first in the tree
    driver.RunPending();
    EXPECT_EQ(overlay->countKeys(2), 0);
    EXPECT_EQ(overlay->countKeys(1), 1);
    driver.Click(stick->FindSubControl(std::string("btn_close")));
    driver.RunPending();
    EXPECT_EQ(overlay->GetCount(), 0);
  });
}

TEST_F(KeyMarkers, SavedMapAndRebuild) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot()));
  driver.Run([&] {
    // A centred key on a 400 x 700 overlay: left 200 - 21, top 40 + 350 - 21.
    ui::MyBox* overlay = makeOverlay(400, 700);
    addButton(overlay, ui::UiRect(179, 369, 221, 411));
    driver.RunPending();
    overlay->saveKeyConfig();
    const std::string saved =
        "[{\"cx\":42,\"cy\":42,\"key\":\"J\",\"left\":179,\"px\":0.5,\"py\":0.5,\"top\":369,\"type\":2}]\n";
    EXPECT_EQ(storedKeyConfig(), saved);

    // Rebuilt without a change, and laid out again, it stays.
    loadKeyMap(storedKeyConfig());
    overlay->buildKeys();
    overlay->Arrange();
    driver.RunPending();
    ASSERT_EQ(overlay->GetCount(), 1);
    EXPECT_EQ(overlay->GetItemAt(0)->GetPos(), ui::UiRect(179, 369, 221, 411));
    EXPECT_FALSE(dynamic_cast<ui::KeyButton*>(overlay->GetItemAt(0))->edit()->IsFocused());

    // In an overlay of 600 x 300 it is centred again: 300 - 21, 40 + 150 - 21.
    ui::MyBox* other = makeOverlay(600, 300);
    driver.RunPending();
    other->buildKeys();
    driver.RunPending();
    ASSERT_EQ(other->GetCount(), 1);
    EXPECT_EQ(other->GetItemAt(0)->GetPos(), ui::UiRect(279, 169, 321, 211));
    EXPECT_EQ(dynamic_cast<ui::KeyBase*>(other->GetItemAt(0))->getKey(), "J");

    // Without markers the map is null, which reads as empty.
    other->RemoveAll();
    other->saveKeyConfig();
    EXPECT_EQ(storedKeyConfig(), "null\n");
    EXPECT_TRUE(ui::parseKeyConfig(storedKeyConfig()).empty());

    // An overlay that has no size yet keeps the stored map.
    StorageManager::getInstance().setStringForKey("key_config", saved);
    ui::MyBox loose;
    auto* key = new ui::KeyButton();
    loose.Add(key);
    loose.saveKeyConfig();
    EXPECT_EQ(storedKeyConfig(), saved);
  });
}

TEST_F(KeyMarkers, SizesAreStoredAtOneHundredPercent) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot(), nullptr, 150));
  driver.Run([&] {
    // At 150 % the overlay is 600 x 1050 at client (0, 60).
    ui::MyBox* overlay = makeOverlay(400, 700);
    driver.RunPending();
    ASSERT_EQ(overlay->GetPos(), ui::UiRect(0, 60, 600, 1110));
    // Positions whose fractions are exact in binary: the key (63 wide) at
    // (156, 291): px = 187.5 / 600, py = (291 - 60 + 31.5) / 1050; the
    // joystick (180 wide) at (60, 495): px = 150 / 600, py = 525 / 1050.
    addButton(overlay, ui::UiRect(156, 291, 219, 354));
    auto* stick = new ui::KeyJoystic();
    stick->SetFloat(true);
    overlay->Add(stick);
    stick->setPlaced(1);
    stick->SetPos(ui::UiRect(60, 495, 240, 675));
    driver.RunPending();
    overlay->saveKeyConfig();
    auto entries = ui::parseKeyConfig(storedKeyConfig());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].cx, 42);
    EXPECT_EQ(entries[0].cy, 42);
    EXPECT_EQ(entries[0].px, 0.3125f);
    EXPECT_EQ(entries[0].py, 0.25f);
    EXPECT_EQ(entries[1].type, 1);
    EXPECT_EQ(entries[1].key, "W|S|A|D");
    EXPECT_EQ(entries[1].cx, 120);
    EXPECT_EQ(entries[1].px, 0.25f);
    EXPECT_EQ(entries[1].py, 0.5f);

    loadKeyMap(storedKeyConfig());
    overlay->buildKeys();
    driver.RunPending();
    ASSERT_EQ(overlay->GetCount(), 2);
    EXPECT_EQ(overlay->GetItemAt(0)->GetPos(), ui::UiRect(156, 291, 219, 354));
    EXPECT_EQ(overlay->GetItemAt(1)->GetPos(), ui::UiRect(60, 495, 240, 675));
  });
}

TEST_F(KeyMarkers, AnOverlayOnThePictureKeepsItsKeysOnTheirPointsOfIt) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot()));
  driver.Run([&] {
    uitest::HostWindow* window = nullptr;
    ui::MyBox* overlay = makeOverlay(800, 700, &window);
    auto* parent = overlay->GetParent();
    parent->SetFixedWidth(400);
    // The picture: half the parent's width and height, centred. In the
    // 400 x 700 parent at (0, 40): 200 x 350 at (100, 40 + 175).
    overlay->setPictureArea([](const ui::UiRect& rc) {
      const int w = rc.GetWidth() / 2, h = rc.GetHeight() / 2;
      const int left = rc.left + (rc.GetWidth() - w) / 2, top = rc.top + (rc.GetHeight() - h) / 2;
      return ui::UiRect(left, top, left + w, top + h);
    });
    driver.RunPending();
    ASSERT_EQ(overlay->GetPos(), ui::UiRect(100, 215, 300, 565));
    // A new key sits at the picture's top-left corner.
    auto* key = new ui::KeyButton();
    key->SetFloat(true);
    overlay->Add(key);
    driver.RunPending();
    ASSERT_EQ(key->GetPos(), ui::UiRect(100, 215, 142, 257));
    // Dragged far down and left it stops at the picture's edges.
    driver.MouseDown(window, {102, 217});
    driver.MouseMove(window, {2, 2000});
    EXPECT_EQ(key->GetPos(), ui::UiRect(100, 523, 142, 565));
    // To a quarter across, half way down: centre (150, 390).
    driver.MouseMove(window, {131, 371});
    driver.MouseUp(window, {131, 371});
    EXPECT_EQ(key->GetPos(), ui::UiRect(129, 369, 171, 411));
    overlay->saveKeyConfig();
    auto entries = ui::parseKeyConfig(storedKeyConfig());
    ASSERT_EQ(entries.size(), 1u);
    // (129 - 100 + 21) / 200, (369 - 215 + 21) / 350.
    EXPECT_EQ(entries[0].px, 0.25f);
    EXPECT_EQ(entries[0].py, 0.5f);

    // The parent grows to 800: the picture is 400 x 350 at (200, 215) and
    // the key moves with it to centre (200 + 100, 390).
    parent->SetFixedWidth(800);
    driver.RunPending();
    ASSERT_EQ(overlay->GetPos(), ui::UiRect(200, 215, 600, 565));
    EXPECT_EQ(key->GetPos(), ui::UiRect(279, 369, 321, 411));

    // Hidden, the parent back at 400, and rebuilt from the map before any
    // layout: the key is at its point of the picture the parent shows.
    overlay->SetVisible(false);
    parent->SetFixedWidth(400);
    driver.RunPending();
    loadKeyMap(storedKeyConfig());
    overlay->SetVisible(true);
    overlay->buildKeys();
    ASSERT_EQ(overlay->GetCount(), 1);
    EXPECT_EQ(overlay->GetItemAt(0)->GetPos(), ui::UiRect(129, 369, 171, 411));
    driver.RunPending();
    EXPECT_EQ(overlay->GetItemAt(0)->GetPos(), ui::UiRect(129, 369, 171, 411));
  });
}

TEST(KeyConfigText, ReadsWhatItCanAndNothingElse) {
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {{"", 0}, {"[]", 0}, {"null\n", 0}, {"{\"a\":1}", 0}, {"[1,", 0}, {"[1,\"x\",{}]", 1}};
  for (const Case& c : cases) EXPECT_EQ(ui::parseKeyConfig(c.text).size(), c.count) << c.text;
  // Nested past the reader's limit: unreadable, so absent (the reader
  // throws there instead of failing).
  const std::string deep = "[" + std::string(65, '[') + std::string(65, ']') + ",{\"type\":0}]";
  EXPECT_TRUE(ui::parseKeyConfig(deep).empty());
  auto entries = ui::parseKeyConfig(
      "[{\"type\":1,\"key\":\"\",\"left\":\"5\",\"top\":7,\"cx\":1e20,\"cy\":30,\"px\":0.25,\"py\":\"x\"}]");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "W|S|A|D");  // a joystick without key
  EXPECT_EQ(entries[0].left, 0);
  EXPECT_EQ(entries[0].top, 7);
  EXPECT_EQ(entries[0].cx, 0);
  EXPECT_EQ(entries[0].cy, 30);
  EXPECT_FLOAT_EQ(entries[0].px, 0.25f);
  EXPECT_FLOAT_EQ(entries[0].py, 0.0f);
}

}  // namespace
