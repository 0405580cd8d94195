// A row or column group that lays out its children along one axis: children with a fixed size
// keep it, the others share the remaining space equally, every child takes the full cross size.
// FLTK 1.4 has this as Fl_Flex; FLTK 1.3 gets the subset of its interface that the pages use.
#pragma once

#include <FL/Enumerations.H>

#if FL_API_VERSION >= 10400

#include <FL/Fl_Flex.H>

namespace respondo::console {
using Flex = Fl_Flex;
}  // namespace respondo::console

#else

#include <utility>
#include <vector>

#include <FL/Fl_Group.H>

namespace respondo::console {

class Flex : public Fl_Group {
 public:
  enum { VERTICAL = 0, HORIZONTAL = 1, COLUMN = 0, ROW = 1 };

  // A column, like every Fl_Flex constructed without a direction.
  Flex(int X, int Y, int W, int H, const char* label = nullptr);
  explicit Flex(int direction);
  Flex(int W, int H, int direction);
  Flex(int X, int Y, int W, int H, int direction);

  // Ends the group and lays the children out.
  void end();
  void resize(int X, int Y, int W, int H) override;

  void fixed(Fl_Widget* child, int size);
  bool fixed(Fl_Widget* child) const;

  int gap() const { return gap_; }
  void gap(int gap);
  int margin() const { return margin_left_; }
  void margin(int m) { margin(m, m, m, m); }
  void margin(int left, int top, int right, int bottom);

  bool horizontal() const { return type() == ROW; }
  void layout();

 protected:
  void draw() override;

 private:
  int fixed_size(const Fl_Widget* child) const;

  std::vector<std::pair<Fl_Widget*, int> > fixed_;
  int gap_ = 0;
  int margin_left_ = 0, margin_top_ = 0, margin_right_ = 0, margin_bottom_ = 0;
  bool need_layout_ = false;
};

}  // namespace respondo::console

#endif
