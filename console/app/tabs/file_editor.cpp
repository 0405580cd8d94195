#include "console/app/tabs/file_editor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include "console/app/ui.hpp"
#include "engine/lib/atomic_file.hpp"
#include "engine/lib/fd_io.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::console {

namespace {

std::string error_text(int error) {
  return std::strerror(error);
}

// Why a text cannot be taken as the editor's text, or nothing when it can: the first fault, a
// NUL byte before the first invalid sequence or that sequence.
std::optional<std::string> not_text_because(std::string_view text) {
  const std::size_t valid = valid_utf8_prefix(text);
  if (const std::size_t nul = text.substr(0, valid).find('\0'); nul != std::string_view::npos) {
    return "NUL byte at byte " + std::to_string(nul);
  }
  if (valid != text.size()) return "invalid utf-8 sequence at byte " + std::to_string(valid);
  return std::nullopt;
}

// The file a path names in the end: symbolic links followed, so that saving replaces the
// file and keeps the link. Nothing when there is no such file yet.
Result<std::optional<std::string>> final_target(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string target(real);
    std::free(real);
    return std::optional<std::string>(std::move(target));
  }
  const int error = errno;
  struct stat link_status;
  if (error == ENOENT && ::lstat(path.c_str(), &link_status) != 0) {
    return std::optional<std::string>();
  }
  // A dangling link, or a path that cannot be followed.
  return make_error(error_text(error));
}

// A fault in full: wrapped, with a margin inside its tinted box.
class FaultMessage : public Fl_Box {
 public:
  using Fl_Box::Fl_Box;
  static constexpr int margin = 6;

 protected:
  void draw() override {
    draw_box();
    draw_label(x() + margin, y() + margin / 2, w() - 2 * margin, h() - margin);
  }
};

class EditorPage : public Flex {
 public:
  EditorPage(const Rect& area, const char* caption)
      : Flex(area.x, area.y, area.w, area.h, caption) {}
  // The editor detaches from its buffer when it goes, so the buffer goes after the children.
  ~EditorPage() override {
    if (on_destroy_) on_destroy_();
    if (parts_.buffer) parts_.buffer->remove_modify_callback(on_modified, this);
    clear();
    delete parts_.buffer;
  }

  // Ctrl+S does what the button does, wherever the focus is on the page.
  int handle(int event) override {
    if ((event == FL_SHORTCUT || event == FL_KEYBOARD) && visible_r() && Fl::event_state(FL_CTRL) &&
        Fl::event_key() == 's' && parts_.button && parts_.button->active()) {
      parts_.button->do_callback();
      return 1;
    }
    return Flex::handle(event);
  }

  // A wrapped message needs the more lines the narrower the page.
  void resize(int X, int Y, int W, int H) override {
    if (parts_.message && parts_.message->visible()) fit_message(W);
    Flex::resize(X, Y, W, H);
  }

  void fit_message(int page_width) {
    int w = page_width - 2 * FaultMessage::margin;
    int h = 0;
    fl_font(parts_.message->labelfont(), parts_.message->labelsize());
    fl_measure(parts_.message->label(), w, h, 0);
    parts_.column->fixed(parts_.message, h + FaultMessage::margin + 4);
  }

  static void on_modified(int, int inserted, int deleted, int, const char*, void* self) {
    auto* page = static_cast<EditorPage*>(self);
    if (inserted == 0 && deleted == 0) return;
    page->compare_with_saved();
    // The gutter grows with the line count (9 to 10 lines, 99 to 100, ...).
    auto* editor = page->parts_.editor;
    const int width = line_number_width(
        page->parts_.buffer->count_lines(0, page->parts_.buffer->length()) + 1, editor->textsize());
    if (width != editor->linenumber_width()) {
      editor->linenumber_width(width);
      editor->redraw();
    }
  }

  void compare_with_saved() {
    const auto* buffer = parts_.buffer;
    const bool unsaved = static_cast<std::size_t>(buffer->length()) != saved_.size() ||
                         buffer_text(*buffer) != saved_;
    if (unsaved == unsaved_) return;
    unsaved_ = unsaved;
    std::string caption = label() ? label() : "";
    std::string tabs;
    while (!caption.empty() && caption.back() == '\t') {
      tabs += '\t';
      caption.pop_back();
    }
    if (caption.size() >= 2 && caption.compare(caption.size() - 2, 2, " *") == 0) {
      caption.resize(caption.size() - 2);
    }
    copy_label((caption + (unsaved_ ? " *" : "") + tabs).c_str());
    if (parent()) parent()->redraw();
    for (const auto& action : on_edits_change_) action();
  }

  FileEditorPage parts_{};
  std::function<void(const FileEditorPage&)> on_button_;
  std::string saved_;
  bool unsaved_ = false;
  std::function<void()> on_destroy_;
  std::vector<std::function<void()>> on_edits_change_;
};

// Shows the text, lets it be selected, copied and scrolled, and takes no edit.
class ReadOnlyEditor : public Fl_Text_Editor {
 public:
  using Fl_Text_Editor::Fl_Text_Editor;

  int handle(int event) override {
    switch (event) {
      case FL_KEYBOARD:
      case FL_SHORTCUT:
        if (!takes_key()) return 0;
        break;
      case FL_PASTE:
      case FL_DND_ENTER:
      case FL_DND_DRAG:
      case FL_DND_RELEASE:
        return 0;
      default:
        break;
    }
    return Fl_Text_Editor::handle(event);
  }

 private:
  static bool takes_key() {
    const int key = Fl::event_key();
    switch (key) {
      case FL_Left:
      case FL_Right:
      case FL_Up:
      case FL_Down:
      case FL_Home:
      case FL_End:
      case FL_Page_Up:
      case FL_Page_Down:
        return true;
      default:
        // Copy and select-all only.
        return Fl::event_state(FL_CTRL) && (key == 'c' || key == 'a');
    }
  }
};

void on_button(Fl_Widget*, void* page) {
  auto* editor_page = static_cast<EditorPage*>(page);
  if (editor_page->on_button_) editor_page->on_button_(editor_page->parts_);
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  // A FIFO must not hold the window up: the open does not wait, and the read refuses it.
  auto fd = open_to_read(path);
  if (!fd) return make_error("Failed to open file: " + path + ": " + fd.error());
  auto content = read_open_regular_file(*fd);
  ::close(*fd);
  auto unreadable = [&](const std::string& cause) -> Result<std::string> {
    return make_error("Failed to read content in file: " + path + ": " + cause);
  };
  if (!content) return unreadable(content.error());
  if (auto cause = not_text_because(*content)) return unreadable(*cause);
  return content;
}

Result<void> save_file_replacing(const std::string& path, std::string_view text) {
  auto failed = [&](const std::string& cause) -> Result<void> {
    return make_error("Failed to save file: " + path + ": " + cause);
  };
  auto found = final_target(path);
  if (!found) return failed(found.error());
  const std::optional<std::string>& existing = *found;
  const std::string target = existing.value_or(path);

  struct stat status {};
  if (existing) {
    if (::stat(target.c_str(), &status) != 0) return failed(error_text(errno));
    if (!S_ISREG(status.st_mode)) return failed("not a regular file");
    // The rename below would replace even a read-only file wherever its directory is
    // writable: ask the system whether this process may write the file itself.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) return failed(error_text(errno));
    ::close(probe);
  }

  // Beside it, synced and renamed over it, with its mode and owner; a new file gets 0644.
  if (auto written = write_file_atomically(target, text); !written) {
    return failed(written.error());
  }
  return {};
}

bool has_unsaved_edits(const Fl_Widget* page) {
  const auto* editor_page = dynamic_cast<const EditorPage*>(page);
  return editor_page && editor_page->unsaved_;
}

std::string saved_text(const FileEditorPage& parts) {
  const auto* page = dynamic_cast<const EditorPage*>(parts.page);
  return page ? page->saved_ : std::string();
}

void when_edits_change(Fl_Widget* page, std::function<void()> action) {
  if (auto* editor_page = dynamic_cast<EditorPage*>(page)) {
    editor_page->on_edits_change_.push_back(std::move(action));
  }
}

const FileEditorPage* file_editor_parts(const Fl_Widget* page) {
  const auto* editor_page = dynamic_cast<const EditorPage*>(page);
  return editor_page ? &editor_page->parts_ : nullptr;
}

const FileEditorPage* file_editor_of(const Fl_Widget* editor) {
  for (const Fl_Widget* w = editor; w; w = w->parent()) {
    if (const auto* parts = file_editor_parts(w)) return parts->editor == editor ? parts : nullptr;
  }
  return nullptr;
}

void show_fault(const FileEditorPage& parts, const std::string& message, int line, int column) {
  auto* page = dynamic_cast<EditorPage*>(parts.page);
  parts.message->copy_label(message.c_str());
  parts.message->show();
  if (page) page->fit_message(parts.page->w());
  parts.column->layout();
  parts.buffer->unhighlight();
  if (line > 0) {
    auto* buffer = parts.buffer;
    int start = 0;
    // Past the last line: its end.
    for (int n = 1; n < line && start < buffer->length(); ++n) {
      const int end = buffer->line_end(start);
      start = end < buffer->length() ? end + 1 : end;
    }
    const int end = buffer->line_end(start);
    int at = start;
    if (column > 1) at = std::min(buffer->skip_displayed_characters(start, column - 1), end);
    // The whole line, its newline too, so that an empty line shows its mark as well.
    buffer->highlight(start, std::min(end + 1, buffer->length()));
    parts.editor->insert_position(at);
    parts.editor->show_insert_position();
    parts.editor->take_focus();
  }
  parts.page->redraw();
}

void clear_fault(const FileEditorPage& parts) {
  parts.buffer->unhighlight();
  if (!parts.message->visible()) return;
  parts.message->hide();
  parts.message->copy_label("");
  parts.column->layout();
  parts.page->redraw();
}

void when_destroyed(const FileEditorPage& parts, std::function<void()> action) {
  if (auto* page = dynamic_cast<EditorPage*>(parts.page)) page->on_destroy_ = std::move(action);
}

void show_file_again(const FileEditorPage& parts, const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return;
  if (buffer_text(*parts.buffer) != *text) {
    // Where the reader was stays in view, as far as the new text reaches.
    const int top = parts.editor->insert_position();
    parts.buffer->text(text->c_str());
    parts.editor->insert_position(std::min(top, parts.buffer->length()));
  }
  mark_saved(parts);
}

void mark_saved(const FileEditorPage& parts) {
  if (auto* page = dynamic_cast<EditorPage*>(parts.page)) {
    page->saved_ = buffer_text(*parts.buffer);
    page->compare_with_saved();
  }
}

int line_number_width(int lines, int text_size) {
  int digits = 1;
  for (int n = std::max(lines, 1); n >= 10; n /= 10) ++digits;
  fl_font(FL_COURIER, text_size);
  // Two digits at least, and a margin on each side.
  return static_cast<int>(fl_width("0")) * std::max(digits, 2) + 12;
}

std::string buffer_text(const Fl_Text_Buffer& buffer) {
  char* text = buffer.text();
  std::string copy(text ? text : "");
  std::free(text);
  return copy;
}

FileEditorPage build_file_editor_page(const char* caption, const std::string& path,
                                      const std::string& text, const char* button_label,
                                      std::function<void(const FileEditorPage&)> on_button_press,
                                      bool read_only) {
  auto* page = new EditorPage(fill_current_group(), caption);
  page->type(Flex::ROW);
  page->gap(5);

  const Rect inner = fill_current_group();
  auto* column = new Flex(inner.x, inner.y, inner.w, inner.h);
  column->type(Flex::COLUMN);
  column->gap(10);

  auto* path_label = new Fl_Box(0, 0, 630, 20);
  path_label->copy_label(path.c_str());
  column->fixed(path_label, scaled(20));

  auto* buffer = new Fl_Text_Buffer();
  buffer->text(text.c_str());
  auto* editor =
      read_only ? new ReadOnlyEditor(0, 0, 630, 300) : new Fl_Text_Editor(0, 0, 630, 300);
  editor->color(fl_rgb_color(255, 238, 204));
  // Configuration and scripts line up in columns.
  editor->textfont(FL_COURIER);
  editor->linenumber_font(FL_COURIER);
  editor->linenumber_width(
      line_number_width(buffer->count_lines(0, buffer->length()) + 1, editor->textsize()));
  // Ignored by FLTK 1.3 builds with the 1.3.0 ABI (Debian's): the numbers take the text size.
  editor->linenumber_size(10);
  editor->buffer(buffer);

  auto* message = new FaultMessage(0, 0, 630, 30);
  message->box(FL_FLAT_BOX);
  message->color(fl_rgb_color(255, 228, 225));
  message->labelcolor(fl_rgb_color(160, 0, 0));
  message->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  message->hide();
  column->fixed(message, scaled(30));

  auto* button_row = new Flex(0, 0, 630, 40);
  button_row->type(Flex::ROW);
  button_row->gap(10);
  auto* button = new Fl_Button(0, 0, 140, 30, button_label);
  button->callback(on_button, page);
  auto* status = new Fl_Output(0, 0, 420, 30);
  status->color(FL_BLUE);
  status->textcolor(FL_WHITE);
  button_row->end();
  column->fixed(button_row, scaled(30));

  column->end();
  page->end();

  page->parts_ = {page, column, path_label, buffer, editor, message, button_row, button, status};
  page->on_button_ = std::move(on_button_press);
  page->saved_ = text;
  buffer->add_modify_callback(EditorPage::on_modified, page);
  return page->parts_;
}

}  // namespace respondo::console
