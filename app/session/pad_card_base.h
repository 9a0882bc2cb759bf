// What a session controller calls on the card of its phone. The phone card
// of the main window implements it; declared here so that the controllers
// link nothing above themselves.
//
// Threads: getDisplayBox may be called on any thread (the box is fixed when
// the card is built); updateControls and SetFadeVisible on the UI thread.
#pragma once

namespace ui {
class Control;
}

class PadCardBase {
 public:
  virtual ~PadCardBase() = default;
  // The card's "display_box" control: a video box that shows the preview.
  virtual ui::Control* getDisplayBox() = 0;
  // Refreshes the card from its phone record (open in a window or not).
  virtual void updateControls() = 0;
  // The animated show and hide of the card.
  virtual void SetFadeVisible(bool visible) = 0;
};
