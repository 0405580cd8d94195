// A read-only text view that understands the ANSI colour sequences of log and command output:
// SGR foreground colours (8 and 16 colour), bold and reset are drawn as styles, every other
// escape sequence is consumed, never shown. History is bounded. FLTK 1.4 has this as
// Fl_Terminal; FLTK 1.3 gets the subset of its interface that the pages use, built on
// Fl_Text_Display with a style buffer.
#pragma once

#include <FL/Enumerations.H>

#if FL_API_VERSION >= 10400

#include <FL/Fl_Terminal.H>

namespace respondo::console {
using Terminal = Fl_Terminal;
}  // namespace respondo::console

#else

#include <string>

#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

namespace respondo::console {

namespace detail {
// Standard colours 0-7, bright colours 8-15.
inline constexpr int palette_size = 16;
// Style characters: 'A' + (bold ? styles_per_weight : 0) + (colour + 1); colour -1 is the
// default foreground.
inline constexpr int styles_per_weight = palette_size + 1;
inline constexpr int style_count = 2 * styles_per_weight;

// Constructed before and destroyed after the display that points at them.
struct TerminalStorage {
  Fl_Text_Buffer text_buffer_;
  Fl_Text_Buffer style_buffer_;
  Fl_Text_Display::Style_Table_Entry styles_[style_count];
};
}  // namespace detail

class Terminal : private detail::TerminalStorage, public Fl_Text_Display {
 public:
  Terminal(int X, int Y, int W, int H, const char* label = nullptr);

  // Appends text at the cursor, interpreting line breaks, tabs, carriage returns and (when
  // ansi() is on) colour sequences. An escape sequence may be split across calls.
  void append(const char* text, int length = -1);

  bool ansi() const { return ansi_; }
  void ansi(bool on) { ansi_ = on; }

  // The size of every style's font (the terminal is all one size).
  void text_size(int size);

  // Removes every row; the colour state goes back to the default.
  void clear_text();

  // Whether appends keep the last row in view (as long as the view was at the bottom). Turning
  // it on scrolls to the bottom.
  bool follow() const { return follow_; }
  void follow(bool on);

  // Lines kept above the visible rows; older lines are dropped.
  int history_rows() const { return history_rows_; }
  void history_rows(int rows);

  // The selected text, or nullptr when nothing is selected. Allocated with malloc: free() it.
  const char* selection_text() const;
  void clear_mouse_selection();

  // The history and the rows down to the cursor's row, each without trailing blanks and ended
  // by "\n"; no escape sequences. Allocated with malloc: free() it. There are never rows below
  // the cursor, so the flag changes nothing.
  const char* text(bool lines_below_cursor = false) const;

  // For tests and drawing: the colour a style character stands for.
  Fl_Color style_color(char style) const;
  bool style_bold(char style) const;
  const Fl_Text_Buffer& style_buffer() const { return style_buffer_; }
  bool at_bottom() const;
  int top_row() const { return mTopLineNum; }

 private:
  enum class Escape { none, escape, csi, string, string_escape };

  void apply_sgr();
  char current_style() const;
  void enforce_history_bound();
  void flush_pending(std::string& text, std::string& styles);
  void erase_cursor_row();

  bool ansi_ = false;
  int history_rows_ = 100;
  int lines_ = 1;   // newlines in the buffer + 1
  int column_ = 0;  // characters on the cursor's row
  Escape escape_ = Escape::none;
  std::string csi_params_;
  int foreground_ = -1;
  bool bold_ = false;
  bool pending_cr_ = false;
  bool follow_ = true;
};

}  // namespace respondo::console

#endif
