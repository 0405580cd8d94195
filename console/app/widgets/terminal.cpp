/*
 * Turns raw command output into two parallel buffers, one of text and one with a style character
 * for each text byte, which the display draws together. append runs the bytes through an escape
 * state that outlives the call, collects text and styles in local strings and flushes them into
 * the buffers. A change to one buffer is matched at the same offsets in the other. lines_ counts
 * pending newlines too, and both the flush and the history bound work from it. All of this is
 * compiled for FLTK before 1.4 only.
 */
#include "console/app/widgets/terminal.hpp"

#include "engine/lib/utf8.hpp"

#if FL_API_VERSION < 10400

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace respondo::console {

namespace {

using detail::palette_size;
using detail::style_count;
using detail::styles_per_weight;

constexpr Fl_Color default_foreground = 0xd0d0d000;
// Entries are 0xRRGGBB00, in the order of the index that apply_sgr stores: SGR 30-37 select 0-7
// and 90-97 select 8-15.
constexpr Fl_Color palette[palette_size] = {
    0x00000000, 0xd0000000, 0x00d00000, 0xd0d00000, 0x0000d000, 0xd000d000, 0x00d0d000, 0xd0d0d000,
    0x40404000, 0xff404000, 0x40ff4000, 0xffff2000, 0x4040ff00, 0xff40ff00, 0x40ffff00, 0xffffff00,
};
constexpr int tab_width = 8;
constexpr std::size_t max_csi_length = 64;
// Longer rows continue on the next row, as on a terminal of that width. This bounds the
// history in bytes too, and keeps the display from re-measuring megabyte-long rows.
constexpr int max_row_length = 1024;

// Replaces every byte that does not start a complete UTF-8 sequence with U+FFFD.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const char* end = in.data() + in.size();
  for (const char* p = in.data(); p < end;) {
    if (const std::size_t n = utf8_sequence_length(p, end)) {
      out.append(p, n);
      p += n;
    } else {
      // A rejected byte grows to the three bytes of U+FFFD, so the result can be longer than the
      // input and than the space reserved for it.
      out += "\xef\xbf\xbd";
      ++p;
    }
  }
  return out;
}

}  // namespace

Terminal::Terminal(int X, int Y, int W, int H, const char* label)
    : Fl_Text_Display(X, Y, W, H, label) {
  for (int weight = 0; weight < 2; ++weight) {
    for (int colour = -1; colour < palette_size; ++colour) {
      // Slot 0 of each weight is the default foreground, hence the + 1: colour -1 lands on 0 or
      // 17. current_style computes the same layout.
      auto& entry = styles_[weight * styles_per_weight + colour + 1];
      entry.color = colour < 0 ? default_foreground : palette[colour];
      entry.font = weight ? FL_COURIER_BOLD : FL_COURIER;
      entry.size = 14;
      entry.attr = 0;
    }
  }
  buffer(&text_buffer_);
  // The styles come complete from append, so no callback is given for restyling later.
  highlight_data(&style_buffer_, styles_, style_count, 'A', nullptr, nullptr);
  color(FL_BLACK);
  selection_color(FL_WHITE);
  textfont(FL_COURIER);
  textsize(14);
  textcolor(default_foreground);
  wrap_mode(WRAP_AT_BOUNDS, 0);
}

void Terminal::text_size(int size) {
  for (auto& style : styles_) style.size = size;
  textsize(size);
  // The display measures its font when it lays out: once more for the new size.
  resize(x(), y(), w(), h());
  redraw();
}

void Terminal::clear_text() {
  text_buffer_.unselect();
  text_buffer_.unhighlight();
  text_buffer_.remove(0, text_buffer_.length());
  style_buffer_.remove(0, style_buffer_.length());
  // An empty buffer still has one row, the cursor's.
  lines_ = 1;
  column_ = 0;
  escape_ = Escape::none;
  csi_params_.clear();
  foreground_ = -1;
  bold_ = false;
  pending_cr_ = false;
  scroll(0, 0);
}

void Terminal::follow(bool on) {
  follow_ = on;
  if (on) scroll(std::max(1, mNBufferLines + 2 - mNVisibleLines), mHorizOffset);
}

void Terminal::history_rows(int rows) {
  // A negative count becomes 0, which leaves just the visible rows; a smaller bound drops old rows
  // at once.
  history_rows_ = std::max(0, rows);
  enforce_history_bound();
}

const char* Terminal::selection_text() const {
  auto& buffer = const_cast<Fl_Text_Buffer&>(text_buffer_);
  if (!buffer.selected()) return nullptr;
  return buffer.selection_text();
}

void Terminal::clear_mouse_selection() {
  text_buffer_.unselect();
}

const char* Terminal::text(bool) const {
  char* all = text_buffer_.text();
  // The views point into this copy, so it is freed only after the loop.
  std::string_view rest(all);
  std::string out;
  out.reserve(rest.size() + 1);
  for (;;) {
    const auto end = rest.find('\n');
    std::string_view row = rest.substr(0, end);
    const auto last = row.find_last_not_of(' ');
    out.append(row.substr(0, last == std::string_view::npos ? 0 : last + 1));
    // The last row gets a line break too: "ok  \nrun" becomes "ok\nrun\n".
    out += '\n';
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::free(all);
  return strdup(out.c_str());
}

Fl_Color Terminal::style_color(char style) const {
  // A character outside the table takes the nearest entry instead of reading past the array.
  const int index = std::clamp(style - 'A', 0, style_count - 1);
  return styles_[index].color;
}

bool Terminal::style_bold(char style) const {
  return style - 'A' >= styles_per_weight;
}

bool Terminal::at_bottom() const {
  // Matches the row that following scrolls to: with 100 buffer lines and 20 visible ones that is
  // row 82, and 82 + 20 reaches 102.
  return mTopLineNum + mNVisibleLines >= mNBufferLines + 2;
}

char Terminal::current_style() const {
  // Regular red (foreground_ 1) is 'A' + 0 + 2 = 'C'; bold red is 'A' + 17 + 2 = 'T'.
  return static_cast<char>('A' + (bold_ ? styles_per_weight : 0) + foreground_ + 1);
}

void Terminal::apply_sgr() {
  // Parameters are separated by ';' (or ':' in sub-parameter form); an empty one means 0.
  std::vector<int> params;
  int value = 0;
  bool any = false;
  for (char c : csi_params_) {
    if (c >= '0' && c <= '9') {
      // The cap keeps a long run of digits from overflowing the int.
      value = std::min(value * 10 + (c - '0'), 10000);
      any = true;
    } else if (c == ';' || c == ':') {
      params.push_back(any ? value : 0);
      value = 0;
      any = false;
    } else {
      return;  // private-mode or malformed parameters: not an SGR we know
    }
  }
  // The last parameter has no separator after it. This also makes a bare ESC [ m the single
  // parameter 0, a reset.
  params.push_back(any ? value : 0);

  for (std::size_t i = 0; i < params.size(); ++i) {
    const int p = params[i];
    if (p == 0) {
      foreground_ = -1;
      bold_ = false;
    } else if (p == 1) {
      bold_ = true;
    } else if (p == 22) {
      bold_ = false;
    } else if (p >= 30 && p <= 37) {
      foreground_ = p - 30;
    } else if (p == 39) {
      foreground_ = -1;
    } else if (p >= 90 && p <= 97) {
      foreground_ = 8 + p - 90;
    } else if (p == 38 || p == 48) {
      // 256-colour and true-colour forms: skip their arguments.
      if (i + 1 < params.size() && params[i + 1] == 5) {
        i += 2;
      } else if (i + 1 < params.size() && params[i + 1] == 2) {
        // In "38;2;10;20;30" this lands on the 30, which the loop then steps over; read as a code
        // of its own it would select black.
        i += 4;
      }
    }
    // Backgrounds and other attributes are consumed without effect.
  }
}

// Moves the collected output into the buffers. With keep 120, lines_ 151 and 10 newlines already
// in the buffer, 31 rows must go. That is more than the buffer's 10, so the whole buffer is
// emptied and 21 newlines are cut from the text, which leaves 119 newlines, or 120 rows.
void Terminal::flush_pending(std::string& text, std::string& styles) {
  if (text.empty()) return;
  // Rows that the history bound would drop right away are never inserted: the display would
  // lay them out for nothing.
  const int keep = history_rows_ + std::max(1, mNVisibleLines);
  const int buffer_newlines =
      lines_ - 1 - static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  if (lines_ - keep > buffer_newlines) {
    std::size_t cut = 0;
    for (int rows = lines_ - keep - buffer_newlines; rows > 0; --rows) {
      // keep is at least 1, so the text holds at least as many newlines as are cut and find
      // succeeds each time.
      cut = text.find('\n', cut) + 1;
    }
    text_buffer_.remove(0, text_buffer_.length());
    style_buffer_.remove(0, style_buffer_.length());
    text.erase(0, cut);
    styles.erase(0, cut);
    lines_ = keep;
  }
  // Styles first, so the display never meets text without a style.
  style_buffer_.append(styles.c_str());
  // Passing a C string loses nothing, as append drops control characters, NUL among them, before
  // they get here.
  text_buffer_.append(text.c_str());
  text.clear();
  styles.clear();
}

// Works on the buffers alone, so pending output must be flushed first or the start of the row
// would survive. The row itself stays, which is why lines_ does not change.
void Terminal::erase_cursor_row() {
  const int start = text_buffer_.line_start(text_buffer_.length());
  if (start < text_buffer_.length()) {
    text_buffer_.remove(start, text_buffer_.length());
    style_buffer_.remove(start, style_buffer_.length());
  }
  column_ = 0;
}

void Terminal::append(const char* text, int length) {
  if (!text) return;
  const std::string input =
      valid_utf8(std::string_view(text, length < 0 ? std::strlen(text) : std::size_t(length)));
  // Asked before anything is inserted: new rows would make a view that was at the bottom look
  // scrolled up.
  const bool follow = follow_ && at_bottom();

  std::string out;
  std::string styles;
  // One style per byte, continuation bytes included, keeps the offsets of both buffers equal.
  auto put = [&](char c) {
    out += c;
    styles += current_style();
  };

  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    const auto u = static_cast<unsigned char>(c);

    // The previous call ended in a carriage return. A line feed now completes the line break; any
    // other byte means the row is being rewritten, as progress output does.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c != '\n') {
        flush_pending(out, styles);
        erase_cursor_row();
      }
    }

    // Here continue swallows the byte as part of a sequence, while break passes it on to the
    // switch below. A newline takes the second way in every state, so it still ends its row and is
    // counted.
    switch (escape_) {
      case Escape::none:
        break;
      case Escape::escape:
        if (c == '[') {
          escape_ = Escape::csi;
          csi_params_.clear();
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          escape_ = Escape::string;
        } else if (u >= 0x20 && u <= 0x2f) {
          // intermediate byte: the sequence goes on
        } else if (c == '\n') {
          escape_ = Escape::none;
          break;
        } else {
          escape_ = Escape::none;
        }
        continue;
      case Escape::csi:
        if (u >= 0x40 && u <= 0x7e) {
          if (c == 'm' && ansi_) apply_sgr();
          escape_ = Escape::none;
          continue;
        }
        if (c == '\n') {
          escape_ = Escape::none;  // broken sequence: keep the row structure
          break;
        }
        // Parameters beyond the limit are dropped, but the sequence is still consumed up to its
        // final byte.
        if (u >= 0x20 && u <= 0x3f && csi_params_.size() < max_csi_length) csi_params_ += c;
        continue;
      case Escape::string:
      case Escape::string_escape:
        // OSC and similar strings end at BEL or ESC \; a line break ends a broken one so that
        // later output is not swallowed.
        if (c == '\a' || (escape_ == Escape::string_escape && c == '\\')) {
          escape_ = Escape::none;
          continue;
        }
        if (c == '\n') {
          escape_ = Escape::none;
          break;
        }
        escape_ = c == '\x1b' ? Escape::string_escape : Escape::string;
        continue;
    }

    switch (c) {
      case '\x1b':
        escape_ = Escape::escape;
        break;
      case '\n':
        put('\n');
        ++lines_;
        column_ = 0;
        break;
      case '\r':
        if (i + 1 == input.size()) {
          pending_cr_ = true;  // decided by the next byte: CR LF is one line break
        } else if (input[i + 1] != '\n') {
          flush_pending(out, styles);
          erase_cursor_row();
        }
        break;
      case '\t':
        do {
          // Tabs are stored as spaces up to the next multiple of 8: three from column 5, eight
          // from column 8.
          put(' ');
        } while (++column_ % tab_width != 0);
        break;
      default:
        if (u < 0x20 || u == 0x7f) break;  // other control characters are not shown
        // Only a byte that starts a character is counted or may trigger the row break, so a
        // multi-byte character is never split between rows.
        if ((u & 0xc0) != 0x80) {
          if (column_ == max_row_length) {
            put('\n');
            ++lines_;
            column_ = 0;
          }
          ++column_;
        }
        put(c);
        break;
    }
  }
  flush_pending(out, styles);
  enforce_history_bound();

  if (follow) scroll(std::max(1, mNBufferLines + 2 - mNVisibleLines), mHorizOffset);
}

void Terminal::enforce_history_bound() {
  const int keep = history_rows_ + std::max(1, mNVisibleLines);
  if (lines_ <= keep) return;
  // With 100 history rows, 20 visible ones and lines_ at 130, this is the offset after the first
  // 10 rows; it is valid for the style buffer as well.
  const int cut = text_buffer_.skip_lines(0, lines_ - keep);
  lines_ = keep;
  text_buffer_.remove(0, cut);
  style_buffer_.remove(0, cut);
}

}  // namespace respondo::console

#endif
