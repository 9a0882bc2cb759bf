// Both phone windows draw their symbols (pause, pin, maximise, the
// navigation keys ...) as text, so each character of their skins' texts
// must have a glyph in the fonts the program is installed with: one without
// shows as a box holding its code point, and its ticked colour is hard to
// tell.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "platform/kit/ui/ui.h"

namespace {

TEST(PhoneWindowSkins, EveryTextHasAGlyph) {
  for (const char* skin : {"control_form.xml", "control_form_01.xml"}) {
    std::ifstream in(std::string(VX_SOURCE_DIR "/resources/themes/default/vexa/") + skin);
    ASSERT_TRUE(in) << skin;
    std::stringstream content;
    content << in.rdbuf();
    const std::string xml = content.str();
    const std::regex attribute(R"re(\s(text|tooltiptext)="([^"]+)")re");
    int texts = 0;
    for (std::sregex_iterator it(xml.begin(), xml.end(), attribute), end; it != end; ++it) {
      const std::string text = (*it)[2];
      ++texts;
      EXPECT_EQ(ui::CountMissingGlyphs(ui::Utf8ToWide(text), 13), 0) << skin << ": \"" << text << "\"";
    }
    EXPECT_GT(texts, 10) << skin;
  }
}

}  // namespace
