// A group whose later children may lie over earlier ones (the Export buttons over their
// terminals). FLTK redraws a damaged child alone, which would paint over the children on top
// of it; here those are drawn again after it.
#pragma once

#include <FL/Fl_Group.H>

namespace respondo::console {

class LayeredGroup : public Fl_Group {
 public:
  using Fl_Group::Fl_Group;

 protected:
  void draw() override {
    int first_damaged = children();
    if ((damage() & ~FL_DAMAGE_CHILD) == 0) {
      for (int i = 0; i < children(); ++i) {
        if (child(i)->damage()) {
          first_damaged = i;
          break;
        }
      }
    }
    Fl_Group::draw();
    for (int i = first_damaged + 1; i < children(); ++i) draw_child(*child(i));
  }
};

}  // namespace respondo::console
