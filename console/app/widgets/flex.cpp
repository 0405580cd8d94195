/*
 * Stands in for Fl_Flex on FLTK older than 1.4 by computing the children's positions itself.
 * Setters only record values and mark the layout as stale; end(), resize() and draw() bring it up
 * to date through layout(), which places the visible children along the main axis.
 */
#include "console/app/widgets/flex.hpp"

#if FL_API_VERSION < 10400

#include <algorithm>

#include <FL/Fl.H>

namespace respondo::console {

Flex::Flex(int X, int Y, int W, int H, const char* label) : Fl_Group(X, Y, W, H, label) {
  // The constructors that take a direction delegate here and then overwrite this type.
  type(COLUMN);
  // Children are placed by layout(), never scaled by Fl_Group.
  resizable(nullptr);
  need_layout_ = true;
}

Flex::Flex(int direction) : Flex(0, 0, 0, 0, direction) {}

Flex::Flex(int W, int H, int direction) : Flex(0, 0, W, H, direction) {}

Flex::Flex(int X, int Y, int W, int H, int direction) : Flex(X, Y, W, H) {
  type(direction);
}

void Flex::end() {
  Fl_Group::end();
  layout();
}

void Flex::resize(int X, int Y, int W, int H) {
  // Calls Fl_Widget's version, not Fl_Group's, so the children are placed once, by layout().
  Fl_Widget::resize(X, Y, W, H);
  layout();
}

void Flex::fixed(Fl_Widget* child, int size) {
  auto it = std::find_if(fixed_.begin(), fixed_.end(),
                         [child](const auto& entry) { return entry.first == child; });
  // A negative size makes the child flexible again; zero is a valid fixed size.
  if (size < 0) {
    if (it != fixed_.end()) fixed_.erase(it);
  } else if (it != fixed_.end()) {
    it->second = size;
  } else {
    fixed_.emplace_back(child, size);
  }
  need_layout_ = true;
  redraw();
}

bool Flex::fixed(Fl_Widget* child) const {
  return fixed_size(child) >= 0;
}

int Flex::fixed_size(const Fl_Widget* child) const {
  for (const auto& [widget, size] : fixed_) {
    if (widget == child) return size;
  }
  return -1;
}

void Flex::gap(int gap) {
  gap_ = std::max(0, gap);
  need_layout_ = true;
  redraw();
}

void Flex::margin(int left, int top, int right, int bottom) {
  margin_left_ = left;
  margin_top_ = top;
  margin_right_ = right;
  margin_bottom_ = bottom;
  need_layout_ = true;
  redraw();
}

void Flex::layout() {
  need_layout_ = false;
  const int inner_x = x() + Fl::box_dx(box()) + margin_left_;
  const int inner_y = y() + Fl::box_dy(box()) + margin_top_;
  const int inner_w = std::max(0, w() - Fl::box_dw(box()) - margin_left_ - margin_right_);
  const int inner_h = std::max(0, h() - Fl::box_dh(box()) - margin_top_ - margin_bottom_);

  int shown = 0;
  int flexible = 0;
  int fixed_total = 0;
  for (int i = 0; i < children(); ++i) {
    const Fl_Widget* c = child(i);
    // Hidden children take up neither space nor a gap.
    if (!c->visible()) continue;
    ++shown;
    const int size = fixed_size(c);
    if (size >= 0) {
      fixed_total += size;
    } else {
      ++flexible;
    }
  }
  if (shown == 0) return;

  const int length = horizontal() ? inner_w : inner_h;
  // With length 101, gap 5 and three children, one fixed at 20, the rest is 101 - 20 - 10 = 71.
  // Two flexible children share it as 36 and 35, the first ones getting the spare pixels. If the
  // fixed sizes exceed the length, flexible children get 0.
  const int rest = std::max(0, length - fixed_total - gap_ * (shown - 1));
  const int share = flexible > 0 ? rest / flexible : 0;
  int remainder = flexible > 0 ? rest % flexible : 0;

  int position = horizontal() ? inner_x : inner_y;
  for (int i = 0; i < children(); ++i) {
    Fl_Widget* c = child(i);
    if (!c->visible()) continue;
    int size = fixed_size(c);
    if (size < 0) {
      size = share;
      if (remainder > 0) {
        ++size;
        --remainder;
      }
    }
    if (horizontal()) {
      c->resize(position, inner_y, size, inner_h);
    } else {
      c->resize(inner_x, position, inner_w, size);
    }
    position += size + gap_;
  }
}

void Flex::draw() {
  // Catches changes made since the last layout, such as a new gap, before anything is drawn.
  if (need_layout_) layout();
  Fl_Group::draw();
}

}  // namespace respondo::console

#endif
