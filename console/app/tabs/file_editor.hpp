// The file-editor page shared by the Config and Middleware pages: the file's path, an editor
// holding its text, and a row with one button and a status field. Also reading such a file
// whole, and saving a text over it without ever leaving it half-written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>

#include "console/app/widgets/flex.hpp"
#include "engine/lib/result.hpp"

namespace respondo::console {

// The whole file as UTF-8 text. Fails with "Failed to open file: {path}: {cause}" or "Failed to
// read content in file: {path}: {cause}"; a NUL byte counts as unreadable, since the editor's
// buffer would silently end the text there.
Result<std::string> read_text_file(const std::string& path);

// Replaces the file's content with `text`: written whole to a temporary file beside the file
// (beside its target, for a symbolic link), which then takes the file's place with the file's
// permissions and owner. A file this process may not write is refused and left as it is; a
// missing file is created. The error says why, with the path.
Result<void> save_file_replacing(const std::string& path, std::string_view text);

struct FileEditorPage {
  Flex* page;
  Flex* column;
  Fl_Box* path_label;
  Fl_Text_Buffer* buffer;  // owned by the page
  Fl_Text_Editor* editor;
  Fl_Box* message;  // a fault in full, wrapped; hidden while there is none
  Flex* button_row;
  Fl_Button* button;
  Fl_Output* status;
};

// Builds the page inside the current Fl_Tabs, showing `text` as the content of `path`. The
// button calls `on_button` on the UI thread. A read-only page's text can be read, selected and
// copied, not changed.
FileEditorPage build_file_editor_page(const char* caption, const std::string& path,
                                      const std::string& text, const char* button_label,
                                      std::function<void(const FileEditorPage&)> on_button,
                                      bool read_only = false);

// The editor's whole text.
std::string buffer_text(const Fl_Text_Buffer& buffer);

// Whether `page` is a file-editor page whose text differs from the file's as it was read or
// saved (undoing every edit leaves none).
bool has_unsaved_edits(const Fl_Widget* page);
// After a save: the page's text is what the file holds.
void mark_saved(const FileEditorPage& parts);
// The file's text as the page last read or saved it.
std::string saved_text(const FileEditorPage& parts);
// `action` runs whenever the page comes to hold unsaved edits or no longer does; the page's
// caption carries " *" while it holds them.
void when_edits_change(Fl_Widget* page, std::function<void()> action);
// Whether `page` is a file-editor page, and its parts then.
const FileEditorPage* file_editor_parts(const Fl_Widget* page);
// Which file-editor page holds an editor (null: none).
const FileEditorPage* file_editor_of(const Fl_Widget* editor);

// Shows `message` whole above the button row; with a line (from 1), puts the cursor there
// (the column too, from 1, when known), marks that line and scrolls it into view.
void show_fault(const FileEditorPage& parts, const std::string& message, int line = 0,
                int column = 0);
// Hides the message and the mark again.
void clear_fault(const FileEditorPage& parts);
// Runs `action` when the page goes.
void when_destroyed(const FileEditorPage& parts, std::function<void()> action);

// Reads the file again into the page (kept as it was when the file cannot be read now), which
// then holds no unsaved edits.
void show_file_again(const FileEditorPage& parts, const std::string& path);

// Gutter width for the editor's line numbers: room for the largest number at the text size.
int line_number_width(int lines, int text_size);

}  // namespace respondo::console
