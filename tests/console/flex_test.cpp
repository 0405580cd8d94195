/*
 * Checks where Flex puts its children as a row or a column, with gaps, margins, fixed sizes and
 * hidden children. A table of cases drives one parameterised test, and plain tests cover the
 * defaults, resizing and unfixing. Positions are compared as whole rectangles in window
 * coordinates, and no window is shown.
 */
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

#include <memory>
#include <vector>

#include "console/app/widgets/flex.hpp"

namespace respondo::console {
namespace {

struct Geometry {
  int x, y, w, h;
  bool operator==(const Geometry&) const = default;
};

// googletest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the namespace of Geometry.
void PrintTo(const Geometry& g, std::ostream* os) {
  *os << "(" << g.x << ", " << g.y << ", " << g.w << ", " << g.h << ")";
}

Geometry geometry(const Fl_Widget* w) {
  return {w->x(), w->y(), w->w(), w->h()};
}

struct LayoutCase {
  const char* name;
  int type;
  int gap;
  int margin;
  std::vector<int> fixed;  // -1: flexible
  std::vector<Geometry> expected;
};

class FlexLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FlexLayout, PlacesChildren) {
  const auto& c = GetParam();
  Fl_Window window(300, 200);
  // Flex and the boxes join whichever group is open, so end() must come after the last box. The
  // window is declared first and so destroyed last, when flex has already left it.
  Flex flex(10, 20, 200, 100, c.type);
  flex.gap(c.gap);
  flex.margin(c.margin);
  std::vector<Fl_Box*> boxes;
  for (int size : c.fixed) {
    boxes.push_back(new Fl_Box(0, 0, 7, 7));
    // Zero would count as a fixed size; only negative entries leave the box flexible.
    if (size >= 0) flex.fixed(boxes.back(), size);
  }
  flex.end();
  window.end();
  ASSERT_EQ(boxes.size(), c.expected.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(geometry(boxes[i]), c.expected[i]) << c.name << ", child " << i;
  }
}

// A column 100 high with gap 10 and a fixed 60 leaves 100 - 10 - 60 = 30, starting at 20 + 60 + 10
// = 90. A width of 200 over three children is 66 each with 2 left over, hence 67, 67, 66.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlexLayout,
    ::testing::Values(
        LayoutCase{"one child fills a row", Flex::ROW, 5, 0, {-1}, {{10, 20, 200, 100}}},
        LayoutCase{"row shares equally after gaps",
                   Flex::ROW,
                   10,
                   0,
                   {-1, -1},
                   {{10, 20, 95, 100}, {115, 20, 95, 100}}},
        LayoutCase{"column keeps fixed heights",
                   Flex::COLUMN,
                   10,
                   0,
                   {60, -1},
                   {{10, 20, 200, 60}, {10, 90, 200, 30}}},
        LayoutCase{"column without fixed sizes halves the height",
                   Flex::COLUMN,
                   0,
                   0,
                   {-1, -1},
                   {{10, 20, 200, 50}, {10, 70, 200, 50}}},
        LayoutCase{"margins shrink the area", Flex::ROW, 0, 5, {-1}, {{15, 25, 190, 90}}},
        LayoutCase{"remainder goes to the first flexible children",
                   Flex::ROW,
                   0,
                   0,
                   {-1, -1, -1},
                   {{10, 20, 67, 100}, {77, 20, 67, 100}, {144, 20, 66, 100}}},
        LayoutCase{"fixed sizes larger than the row leave nothing for the rest",
                   Flex::ROW,
                   0,
                   0,
                   {150, 150, -1},
                   {{10, 20, 150, 100}, {160, 20, 150, 100}, {310, 20, 0, 100}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Flex, DefaultsToAColumnWithoutGapOrMargin) {
  Fl_Window window(100, 100);
  Flex flex(0, 0, 630, 60);
  flex.end();
  window.end();
  EXPECT_EQ(flex.type(), Flex::COLUMN);
  EXPECT_FALSE(flex.horizontal());
  EXPECT_EQ(flex.gap(), 0);
  EXPECT_EQ(flex.margin(), 0);
}

TEST(Flex, RelaysOutOnResizeKeepingFixedSizes) {
  Fl_Window window(700, 500);
  Flex column(0, 0, 630, 440, Flex::COLUMN);
  column.gap(10);
  auto* row = new Fl_Box(0, 0, 1, 1);
  auto* rest = new Fl_Box(0, 0, 1, 1);
  column.fixed(row, 60);
  column.end();
  window.end();
  EXPECT_TRUE(column.fixed(row));
  EXPECT_FALSE(column.fixed(rest));

  // Of the 410, 60 stay fixed and 10 are gap, so the rest gets 340 and starts at 30 + 60 + 10 =
  // 100.
  column.resize(0, 30, 630, 410);
  EXPECT_EQ(geometry(row), (Geometry{0, 30, 630, 60}));
  EXPECT_EQ(geometry(rest), (Geometry{0, 100, 630, 340}));
}

TEST(Flex, SkipsHiddenChildrenAndForgetsUnfixed) {
  Fl_Window window(300, 200);
  Flex row(0, 0, 200, 50, Flex::ROW);
  auto* a = new Fl_Box(0, 0, 1, 1);
  auto* b = new Fl_Box(0, 0, 1, 1);
  auto* c = new Fl_Box(0, 0, 1, 1);
  row.fixed(a, 20);
  row.end();
  window.end();
  b->hide();
  // A negative size removes the fixed 20. With b hidden, two flexible children share 200, 100
  // each.
  row.fixed(a, -1);
  row.layout();
  EXPECT_FALSE(row.fixed(a));
  EXPECT_EQ(geometry(a), (Geometry{0, 0, 100, 50}));
  EXPECT_EQ(geometry(c), (Geometry{100, 0, 100, 50}));
}

}  // namespace
}  // namespace respondo::console
