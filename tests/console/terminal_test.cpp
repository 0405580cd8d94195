/*
 * Checks a terminal widget that takes raw program output: escape sequences become colour and
 * weight, control characters become layout, and the amount of text kept is limited. Tests feed
 * bytes through Fixture::append and read back either the plain text or, through styled(), the text
 * paired with its parallel style buffer. Some sequences and line endings are split over two
 * appends, because the widget has to carry its parser state from one call to the next. Scrolling
 * and selection are checked on the same widget at the end.
 */
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <string>
#include <vector>

#include "console/app/widgets/terminal.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

using testing::terminal_text;

// FLTK packs an RGB colour as 0xRRGGBB00. The low byte is the colour map index and has to stay
// zero for the RGB part to count.
constexpr Fl_Color default_fg = 0xd0d0d000;
constexpr Fl_Color green = 0x00d00000, yellow = 0xd0d00000, magenta = 0xd000d000, cyan = 0x00d0d000,
                   bright_red = 0xff404000;

struct Fixture {
  Fl_Double_Window window{640, 480};
  Terminal* terminal;
  Fixture() {
    // An Fl_Group is the current group from its constructor until end(), so the terminal becomes a
    // child of the window here and is deleted with it. That is why the fixture holds a plain
    // pointer and has no destructor.
    terminal = new Terminal(0, 0, 640, 480);
    window.end();
  }
  void append(const std::string& s) { terminal->append(s.data(), static_cast<int>(s.size())); }
  // Colour and weight of every character of the buffer, as (char, colour, bold).
  struct Styled {
    char c;
    Fl_Color color;
    bool bold;
  };
  std::vector<Styled> styled() const {
    std::vector<Styled> out;
    const auto* text = terminal->buffer();
    const auto& styles = terminal->style_buffer();
    // The style buffer holds one style byte per text byte. If the lengths differed, the loop below
    // would pair characters with the wrong styles.
    EXPECT_EQ(text->length(), styles.length());
    for (int i = 0; i < text->length(); ++i) {
      const char s = styles.byte_at(i);
      out.push_back({text->byte_at(i), terminal->style_color(s), terminal->style_bold(s)});
    }
    return out;
  }
};

struct ColourCase {
  const char* input;
  const char* plain;
  // One colour per character of `plain`; bold marks below.
  std::vector<Fl_Color> colours;
  std::vector<bool> bold;
};

TEST(Terminal, RendersColourCodesAsStyles) {
  // Unsupported colour forms must be skipped together with their parameters. In 32;48;2;1;2;3 the
  // 32 still gives green, while the 1 that belongs to the 48;2 form must not be taken as bold.
  // Code 22 ends bold but keeps the colour, 39 resets the colour, and an empty m resets both.
  const std::vector<ColourCase> cases = {
      {"\x1b[32mg\x1b[0m.", "g.", {green, default_fg}, {false, false}},
      {"\x1b[33my\x1b[35mm\x1b[36mc", "ymc", {yellow, magenta, cyan}, {false, false, false}},
      {"\x1b[1;33mB\x1b[22mn\x1b[mr", "Bnr", {yellow, yellow, default_fg}, {true, false, false}},
      {"\x1b[91mR\x1b[39md", "Rd", {bright_red, default_fg}, {false, false}},
      {"\x1b[38;5;196mx\x1b[32;48;2;1;2;3my", "xy", {default_fg, green}, {false, false}},
      {"\x1b[1mb\x1b[0mn", "bn", {default_fg, default_fg}, {true, false}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.terminal->ansi(true);
    f.append(c.input);
    const auto styled = f.styled();
    // Fatal on purpose: the loop below indexes plain, colours and bold by the size of styled.
    ASSERT_EQ(styled.size(), std::string(c.plain).size()) << c.input;
    for (std::size_t i = 0; i < styled.size(); ++i) {
      EXPECT_EQ(styled[i].c, c.plain[i]) << c.input;
      EXPECT_EQ(styled[i].color, c.colours[i]) << c.input << " at " << i;
      EXPECT_EQ(styled[i].bold, c.bold[i]) << c.input << " at " << i;
    }
  }
}

TEST(Terminal, ColourCarriesOverAppendsUntilReset) {
  Fixture f;
  f.terminal->ansi(true);
  f.append("\x1b[32mone\n");
  f.append("two\x1b[0m\n");
  f.append("three\n");
  const auto styled = f.styled();
  // Positions count visible characters and line feeds, not escape bytes. "one" and its line feed
  // fill 0 to 3, so 4 starts "two" and 8 starts "three".
  EXPECT_EQ(styled[0].color, green);       // o
  EXPECT_EQ(styled[4].color, green);       // t
  EXPECT_EQ(styled[8].color, default_fg);  // t of three
}

TEST(Terminal, NeverShowsEscapeSequencesAsText) {
  struct Case {
    std::vector<std::string> appends;
    const char* text;
  };
  // Literals such as "\x07" "after" are split because a hex escape would otherwise swallow the a
  // and f as more digits. The NUL case passes a length of 2, since a C string would end at the
  // NUL. An unterminated title sequence ends at the line feed, so the next line still appears.
  const std::vector<Case> cases = {
      {{"\x1b[2Kclear\x1b[1;1Hhome"}, "clearhome\n"},
      {{"\x1b]0;window title\x07"
        "after"},
       "after\n"},
      {{"\x1b]8;;http://x\x1b\\link"}, "link\n"},
      {{"a\x1b(Bb\x1b"
        "7c"},
       "abc\n"},
      {{"split \x1b[3", "2mcolour"}, "split colour\n"},
      {{"split \x1b", "[0mreset"}, "split reset\n"},
      {{"\x1b[?25lhidden cursor"}, "hidden cursor\n"},
      {{"broken \x1b]no end\nnext line"}, "broken\nnext line\n"},
      {{"bell\x07 nul", std::string("\0x", 2)}, "bell nulx\n"},
  };
  // Sequences must vanish from the text whether or not colours are being interpreted.
  for (bool ansi : {true, false}) {
    for (const auto& c : cases) {
      Fixture f;
      f.terminal->ansi(ansi);
      for (const auto& part : c.appends) f.append(part);
      const std::string text = terminal_text(*f.terminal);
      EXPECT_EQ(text, c.text) << "ansi " << ansi << ": " << c.appends[0];
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
  }
}

TEST(Terminal, HandlesLineBreaksTabsAndCarriageReturns) {
  struct Case {
    std::vector<std::string> appends;
    const char* text;
  };
  // Text after a lone carriage return replaces the whole row: "done" leaves nothing of the longer
  // "progress 99%". A return at the end of one append must wait for the next, which may begin with
  // the line feed. Tabs advance to multiples of 8, so "a" is followed by 7 blanks and "12345678"
  // by 8. Invalid UTF-8 becomes U+FFFD, also when the sequence is cut off at the end.
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\nvary: origin\r\n\r\nbody"}, "HTTP/1.1 200 OK\nvary: origin\n\nbody\n"},
      {{"crlf split\r", "\nnext"}, "crlf split\nnext\n"},
      {{"progress 10%\rprogress 99%\rdone"}, "done\n"},
      {{"keep\nprogress\r", "over"}, "keep\nover\n"},
      {{"a\tb\n12345678\tc"}, "a       b\n12345678        c\n"},
      {{"trailing   \n  \nx"}, "trailing\n\nx\n"},
      {{"line\n"}, "line\n\n"},
      {{""}, "\n"},
      {{"bad \xff utf-8 \xc3"}, "bad \xef\xbf\xbd utf-8 \xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.terminal->ansi(true);
    for (const auto& part : c.appends) f.append(part);
    EXPECT_EQ(terminal_text(*f.terminal), c.text) << c.appends[0];
  }
}

TEST(Terminal, HistoryIsBounded) {
  Fixture f;
  f.window.show();
  f.terminal->history_rows(10);
  for (int i = 0; i < 1000; ++i) f.append("line " + std::to_string(i) + "\n");
  const std::string text = terminal_text(*f.terminal);
  const int rows = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  // The rows that fit the view, plus the history.
  EXPECT_LE(rows, 10 + 40);
  // Ten rows of history plus at least one row in view.
  EXPECT_GE(rows, 11);
  EXPECT_EQ(text.find("line 0\n"), std::string::npos);
  EXPECT_NE(text.find("line 999\n"), std::string::npos);
  EXPECT_EQ(f.terminal->style_buffer().length(), f.terminal->buffer()->length());
}

TEST(Terminal, LongRowsContinueOnTheNextRow) {
  Fixture f;
  // 2500 characters wrap as 1024 + 1024 + 452. The last line feed then opens an empty row, hence
  // the double line feed at the end.
  f.append(std::string(2500, 'x') + "\n");
  EXPECT_EQ(terminal_text(*f.terminal), std::string(1024, 'x') + "\n" + std::string(1024, 'x') +
                                            "\n" + std::string(452, 'x') + "\n\n");

  // So a long output stays bounded in bytes as well.
  const std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 4; ++i) f.append(chunk);
  // 4 MiB without a single line feed must shrink to at most 140 rows of 1024 characters plus a
  // line feed each, 143500 bytes.
  EXPECT_LE(f.terminal->buffer()->length(), (100 + 40) * 1025);
  EXPECT_EQ(f.terminal->style_buffer().length(), f.terminal->buffer()->length());
}

TEST(Terminal, FollowsTheEndOnlyWhenTheViewIsAtTheBottom) {
  Fixture f;
  f.window.show();
  Fl::flush();
  for (int i = 0; i < 80; ++i) f.append("row " + std::to_string(i) + "\n");
  EXPECT_TRUE(f.terminal->at_bottom());
  EXPECT_GT(f.terminal->top_row(), 1);

  f.terminal->scroll(5, 0);
  ASSERT_FALSE(f.terminal->at_bottom());
  // While the view is scrolled up, new rows must not move it: the top row stays 5 after five more
  // rows.
  for (int i = 0; i < 5; ++i) f.append("more\n");
  EXPECT_EQ(f.terminal->top_row(), 5);
  EXPECT_FALSE(f.terminal->at_bottom());

  // A target far past the last row is clamped to the bottom, which turns following on again.
  f.terminal->scroll(100000, 0);
  ASSERT_TRUE(f.terminal->at_bottom());
  f.append("last\n");
  EXPECT_TRUE(f.terminal->at_bottom());
}

TEST(Terminal, SelectionTextAndClearing) {
  Fixture f;
  f.append("hello world\n");
  EXPECT_EQ(f.terminal->selection_text(), nullptr);
  // The end position is exclusive: 6 to 11 covers the five letters of "world".
  f.terminal->buffer()->select(6, 11);
  const char* selected = f.terminal->selection_text();
  ASSERT_NE(selected, nullptr);
  EXPECT_STREQ(selected, "world");
  // The caller owns the returned text and releases it with free, not delete.
  std::free(const_cast<char*>(selected));
  f.terminal->clear_mouse_selection();
  EXPECT_EQ(f.terminal->selection_text(), nullptr);
}

}  // namespace
}  // namespace respondo::console
