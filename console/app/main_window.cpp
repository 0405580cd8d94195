#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include "console/app/tabs/client_tab.hpp"
#include "console/app/tabs/file_editor.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/ui.hpp"
#include "console/app/widgets/question.hpp"
#include "console/app/widgets/terminal.hpp"
#include "console/app/window.hpp"

namespace respondo::console {

namespace {

// "/srv/app/a.conf" gives "a.conf"; a path without a slash comes back whole.
std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

UnsavedEditsChoice ask_before_discarding() {
  switch (ask_question("Respondesk: unsaved edits",
                       "The configuration has edits that are not saved.",
                       {"Close without saving", "Save and close", "Cancel"}, 2)) {
    case 0:
      return UnsavedEditsChoice::close_without_saving;
    case 1:
      return UnsavedEditsChoice::save_and_close;
    default:
      return UnsavedEditsChoice::cancel;
  }
}

bool ask_before_stopping(int running) {
  const std::string message = (running == 1 ? std::string("A command still runs")
                                            : std::to_string(running) + " commands still run") +
                              " on the Client page. Closing the window stops " +
                              (running == 1 ? "it." : "them.");
  return ask_question("Respondesk: commands still run", message, {"Stop and close", "Cancel"}, 1) ==
         0;
}

bool any_unsaved_edits(Fl_Group* tabs) {
  for (int i = 0; i < tabs->children(); ++i) {
    if (has_unsaved_edits(tabs->child(i))) return true;
  }
  return false;
}

// Escape does not close it (an editor's edits would go with it); Ctrl+Q and the window
// manager's close do, asking first when there are unsaved edits.
class MainWindow : public Fl_Double_Window {
 public:
  using Fl_Double_Window::Fl_Double_Window;

  int handle(int event) override {
    // Before the editors, which would take Ctrl+PgUp/PgDn for moves of their own.
    if (event == FL_KEYBOARD && Fl::event_state(FL_CTRL) && tabs_ &&
        (Fl::event_key() == FL_Page_Up || Fl::event_key() == FL_Page_Down)) {
      return switch_page(Fl::event_key()) ? 1 : 0;
    }
    if (event == FL_SHORTCUT && Fl::event_state(FL_CTRL)) {
      const int key = Fl::event_key();
      if (key == 'q') {
        do_callback();
        return 1;
      }
      if (tabs_ && switch_page(key)) return 1;
      // Ctrl+plus (also Ctrl+= and the keypad's +), Ctrl+minus, Ctrl+0 for the default.
      int size = text_size_;
      if (key == '=' || key == '+' || key == FL_KP + '+') size += 2;
      if (key == '-' || key == FL_KP + '-') size -= 2;
      if (key == '0' || key == FL_KP + '0') size = default_text_size_;
      if (size != text_size_) {
        set_text_size(std::clamp(size, min_text_size, max_text_size));
        return 1;
      }
    }
    const int handled = Fl_Double_Window::handle(event);
    // The focus mark follows the focus.
    if (Fl::focus() != marked_) {
      marked_ = Fl::focus();
      redraw();
    }
    return handled;
  }

  // A frame around the widget that has the keyboard focus, so that Tab shows where keys go.
  void draw() override {
    Fl_Double_Window::draw();
    Fl_Widget* focus = Fl::focus();
    if (!focus || focus->window() != this || !focus->visible_r()) return;
    fl_color(fl_rgb_color(40, 90, 170));
    fl_rect(focus->x(), focus->y(), focus->w(), focus->h());
    fl_rect(focus->x() + 1, focus->y() + 1, focus->w() - 2, focus->h() - 2);
  }

  // Ctrl+1 ... Ctrl+9 show that page, Ctrl+PgUp/PgDn the one before or after (round), Ctrl+F
  // the Server page with the focus in its search field.
  bool switch_page(int key) {
    const int pages = tabs_->children();
    if (pages == 0) return false;
    int current = 0;
    for (int i = 0; i < pages; ++i) {
      if (tabs_->child(i) == tabs_->value()) current = i;
    }
    int next = -1;
    if (key >= '1' && key <= '9') next = key - '1';
    if (key >= FL_KP + '1' && key <= FL_KP + '9') next = key - FL_KP - '1';
    if (key == FL_Page_Up) next = (current + pages - 1) % pages;
    if (key == FL_Page_Down) next = (current + 1) % pages;
    Fl_Input* search = nullptr;
    if (key == 'f') {
      for (int i = 0; i < pages && !search; ++i) {
        if ((search = server_search_field(tabs_->child(i)))) next = i;
      }
    }
    if (next < 0 || next >= pages) return false;
    tabs_->value(tabs_->child(next));
    tabs_->redraw();
    if (search) {
      search->take_focus();
      search->position(search->size(), 0);
    }
    return true;
  }

  // The logs' and editors' text, everywhere in the window.
  void set_text_size(int size) {
    text_size_ = size;
    apply_text_size(this, size);
  }

  // The title names the file and the engine's state, after "* " while a page holds unsaved
  // edits.
  void show_title(const EngineEvent& event) {
    shown_event_ = event;
    refresh_title();
  }
  void refresh_title() {
    const bool unsaved = tabs_ && any_unsaved_edits(tabs_);
    copy_label(((unsaved ? "* " : "") + window_title(config_path_, shown_event_)).c_str());
  }

  // Under --watch a configuration or script that appears after the start (the default files)
  // gets its pages, in their place among the others, and the title.
  void adopt_new_files(const EngineEvent& event) {
    if (!pages_ || !tabs_) return;
    EngineArgs now = args_;
    if (!now.config_path && ::access(default_config_file, F_OK) == 0) {
      now.config_path = default_config_file;
    }
    if (!now.middleware_path && ::access(default_middleware_file, F_OK) == 0) {
      now.middleware_path = default_middleware_file;
    }
    if (now.config_path == args_.config_path && now.middleware_path == args_.middleware_path)
      return;
    const MainWindowInputs before{args_,     log_,       restart_, event.routes,
                                  executor_, event.port, check_};
    const MainWindowInputs after{now, log_, restart_, event.routes, executor_, event.port, check_};
    int index = 0;
    tabs_->begin();
    for (const Page& page : *pages_) {
      if (!page.applies || page.applies(before)) {
        ++index;
        continue;
      }
      if (!page.applies(after)) continue;
      const int count = tabs_->children();
      if (auto built = page.build(after); !built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        continue;
      }
      if (tabs_->children() == count) continue;
      Fl_Widget* added = tabs_->child(count);
      added->copy_label((std::string(page.caption) + "\t\t").c_str());
      tabs_->insert(*added, index++);
      added->resize(tabs_->x(), tabs_->y() + scaled(tab_caption_height), tabs_->w(),
                    tabs_->h() - scaled(tab_caption_height));
      when_edits_change(added, [this] {
        refresh_title();
        tabs_->redraw();
      });
    }
    tabs_->end();
    Fl_Group::current(nullptr);
    args_ = now;
    config_path_ = now.config_path;
    set_text_size(text_size_);
    size_range(minimum_window_width(tabs_), scaled(minimum_window_height));
    refresh_title();
    redraw();
  }

  ~MainWindow() override {
    if (status_listener_) EngineStatus::shared().forget(status_listener_);
  }

  Fl_Tabs* tabs_ = nullptr;
  Fl_Widget* marked_ = nullptr;
  int minimum_width_ = 320;
  // What later pages are built from.
  const Pages* pages_ = nullptr;
  EngineArgs args_;
  std::shared_ptr<LogChannel> log_;
  std::shared_ptr<RestartSender> restart_;
  boost::asio::any_io_executor executor_;
  ConfigChecker check_;
  int status_listener_ = 0;
  std::optional<std::string> config_path_;
  EngineEvent shown_event_;
  int text_size_ = base_text_size;
  int default_text_size_ = base_text_size;

 private:
  // Goes down through all nested groups. An Fl_Text_Editor is itself an Fl_Group, so it must be
  // recognised before the as_group() branch, which would only descend into its scrollbars.
  static void apply_text_size(Fl_Group* group, int size) {
    for (int i = 0; i < group->children(); ++i) {
      Fl_Widget* child = group->child(i);
      if (auto* terminal = dynamic_cast<Terminal*>(child)) {
        terminal->text_size(size);
      } else if (auto* editor = dynamic_cast<Fl_Text_Editor*>(child)) {
        editor->textsize(size);
        // Only an editor that already shows line numbers gets a new gutter width. count_lines()
        // counts newlines, hence the 1 added: "a\nb" has one newline but two lines.
        if (editor->linenumber_width() > 0 && editor->buffer()) {
          const auto* buffer = editor->buffer();
          editor->linenumber_width(
              line_number_width(buffer->count_lines(0, buffer->length()) + 1, size));
        }
        // The rectangle stays the same; the call makes the editor lay out its lines again for the
        // new font size and gutter.
        editor->resize(editor->x(), editor->y(), editor->w(), editor->h());
        editor->redraw();
      } else if (auto* inner = child->as_group()) {
        apply_text_size(inner, size);
      }
    }
  }
};

// "width height text-size", as the window last closed.
void remember_window(const MainWindow& window) {
  write_remembered("window", std::to_string(window.w()) + " " + std::to_string(window.h()) + " " +
                                 std::to_string(window.text_size_) + "\n");
}

void restore_window(MainWindow& window) {
  const auto text = read_remembered("window");
  if (!text) return;
  std::istringstream in(*text);
  int width = 0;
  int height = 0;
  int size = 0;
  if (!(in >> width >> height >> size)) return;
  // Not smaller than the window may be, nor absurdly large.
  width = std::clamp(width, window.minimum_width_, 16384);
  height = std::clamp(height, scaled(minimum_window_height), 16384);
  window.size(width, height);
  if (size >= min_text_size && size <= max_text_size && size != window.text_size_) {
    window.set_text_size(size);
  }
}

void on_close(Fl_Widget* widget, void*) {
  auto* window = static_cast<MainWindow*>(widget);
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  if (window->tabs_ && any_unsaved_edits(window->tabs_)) {
    switch (ask_about_unsaved_edits()) {
      case UnsavedEditsChoice::cancel:
        return;
      case UnsavedEditsChoice::save_and_close:
        // Each page saves as its button does; a save that fails (and says why) keeps the window.
        for (int i = 0; i < window->tabs_->children(); ++i) {
          Fl_Widget* page = window->tabs_->child(i);
          const FileEditorPage* parts = file_editor_parts(page);
          if (parts && has_unsaved_edits(page)) {
            parts->button->do_callback();
            if (has_unsaved_edits(page)) {
              window->tabs_->value(page);
              return;
            }
          }
        }
        break;
      case UnsavedEditsChoice::close_without_saving:
        break;
    }
  }
  if (window->tabs_) {
    int running = 0;
    for (int i = 0; i < window->tabs_->children(); ++i) {
      running += running_commands(window->tabs_->child(i));
    }
    if (running > 0) {
      if (!confirm_stopping_commands(running)) return;
      for (int i = 0; i < window->tabs_->children(); ++i) {
        stop_commands(window->tabs_->child(i), 0.5);
      }
    }
  }
  remember_window(*window);
  window->hide();
}

// Its label, whole when it fits in `width`, else cut with an ellipsis and whole in the tooltip.
void fit_label(Fl_Widget* widget, const std::string& text, int width, std::string& shown,
               std::string& tip) {
  fl_font(widget->labelfont(), widget->labelsize());
  const int room = width - 8;
  shown = text;
  tip.clear();
  if (static_cast<int>(fl_width(text.c_str())) > room) {
    tip = text;
    const char* ellipsis = "\xE2\x80\xA6";
    std::size_t keep = text.size();
    while (keep > 0) {
      --keep;
      // Cut at the start of a character.
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
      shown = text.substr(0, keep) + ellipsis;
      if (static_cast<int>(fl_width(shown.c_str())) <= room) break;
    }
  }
  widget->label(shown.c_str());
  widget->tooltip(tip.empty() ? nullptr : tip.c_str());
}

int label_width(Fl_Widget* widget, const std::string& text) {
  fl_font(widget->labelfont(), widget->labelsize());
  return static_cast<int>(fl_width(text.c_str())) + 10;
}

class StatusBar : public Fl_Group {
 public:
  StatusBar(int X, int Y, int W, int H, std::optional<std::string> config_path)
      : Fl_Group(X, Y, W, H), config_path_(std::move(config_path)) {
    box(FL_FLAT_BOX);
    color(fl_rgb_color(236, 236, 236));
    state_ = new Fl_Box(X + 4, Y, 250, H);
    state_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    state_->labelsize(scaled(12));
    url_ = new Fl_Button(X + 258, Y + 2, 220, H - 4);
    url_->box(FL_FLAT_BOX);
    url_->down_box(FL_FLAT_BOX);
    url_->color(color());
    url_->labelcolor(FL_BLUE);
    url_->labelsize(scaled(12));
    url_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    url_->callback(on_url, this);
    served_ = new Fl_Box(X + W - 150, Y, 146, H);
    served_->align(FL_ALIGN_RIGHT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    served_->labelsize(scaled(12));
    resizable(nullptr);
    end();
    Fl::add_timeout(0.5, on_tick, this);
    auto& status = EngineStatus::shared();
    show_event(status.current());
    show_served();
    listener_ = status.listen([this](const EngineEvent& event) { show_event(event); });
  }
  ~StatusBar() override {
    Fl::remove_timeout(on_tick, this);
    EngineStatus::shared().forget(listener_);
  }

  void resize(int X, int Y, int W, int H) override {
    Fl_Widget::resize(X, Y, W, H);
    lay_out();
  }

  // The counter and the address whole, the state in the room left; what does not fit is cut
  // with an ellipsis, whole on hovering. The address gives way only when the state has none.
  void lay_out() {
    const int served_w = std::min(w() - 8, label_width(served_, served_text_));
    const int url_full = label_width(url_, url_label_);
    const int left = w() - 8 - served_w - 8;
    const int state_full = label_width(state_, state_text_);
    int url_w = std::min(url_full, std::max(0, left - 60));
    int state_w = std::max(0, std::min(state_full, left - url_w));
    if (state_w + url_w < left) url_w = std::min(url_full, left - state_w);
    state_->resize(x() + 4, y(), state_w, h());
    url_->resize(x() + 4 + state_w + 4, y() + 2, url_w, h() - 4);
    served_->resize(x() + w() - 4 - served_w, y(), served_w, h());
    fit_label(state_, state_text_, state_w, state_shown_, state_tip_);
    // The whole reason of a stop or a failed reload on hovering, cut or not.
    if (!reason_.empty()) state_->tooltip(reason_.c_str());
    fit_label(url_, url_label_, url_w, url_shown_, url_tip_);
    if (url_tip_.empty()) url_->tooltip("Click to copy the address");
    fit_label(served_, served_text_, served_w, served_shown_, served_tip_);
    redraw();
  }

  void show_event(const EngineEvent& event) {
    std::string state;
    Fl_Color colour = FL_BLACK;
    switch (event.state) {
      case EngineState::starting:
        state = "Starting...";
        break;
      case EngineState::listening:
        state = "Listening";
        colour = fl_rgb_color(0, 120, 0);
        if (event.reload_failed) {
          state = "Reload failed at " + event.reload_time + ": " + first_line(event.reason);
          colour = FL_RED;
        } else if (!event.reload_time.empty()) {
          state = "Listening, reloaded at " + event.reload_time;
        }
        break;
      case EngineState::restarting:
        state = "Restarting...";
        break;
      case EngineState::stopped:
        state = "Stopped: " + first_line(event.reason);
        colour = FL_RED;
        break;
    }
    state_text_ = state;
    state_->labelcolor(colour);
    reason_.clear();
    if (event.state == EngineState::stopped || event.reload_failed) reason_ = event.reason;
    // The address stays shown while a restart is under way: it is where the engine comes back.
    if (event.state == EngineState::listening) url_text_ = event.url;
    if (event.state == EngineState::stopped) url_text_.clear();
    url_label_ = url_text_;
    if (auto* top = dynamic_cast<MainWindow*>(window())) top->show_title(event);
    lay_out();
  }

  void show_served() {
    const auto served = EngineStatus::shared().requests_served();
    if (served == shown_served_ && !served_text_.empty()) return;
    shown_served_ = served;
    served_text_ = with_separators(served) + (served == 1 ? " request served" : " requests served");
    lay_out();
  }

  Fl_Box* state_;
  Fl_Button* url_;
  Fl_Box* served_;

 private:
  static std::string first_line(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end) + " ...";
  }
  static std::string with_separators(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
    return digits;
  }
  static void on_url(Fl_Widget*, void* self) {
    auto* bar = static_cast<StatusBar*>(self);
    if (bar->url_text_.empty()) return;
    const std::string& url = bar->url_text_;
    Fl::copy(url.c_str(), static_cast<int>(url.size()), 1, Fl::clipboard_plain_text);
    Fl::copy(url.c_str(), static_cast<int>(url.size()), 0, Fl::clipboard_plain_text);
    bar->url_label_ = url + "  (copied)";
    bar->lay_out();
  }
  static void on_tick(void* self) {
    static_cast<StatusBar*>(self)->show_served();
    Fl::repeat_timeout(0.5, on_tick, self);
  }

  std::optional<std::string> config_path_;
  int listener_ = 0;
  std::string url_text_;
  std::string reason_;
  // Whole texts, and the labels and tooltips shown for them.
  std::string state_text_, url_label_, served_text_;
  std::string state_shown_, state_tip_, url_shown_, url_tip_, served_shown_, served_tip_;
  std::uint64_t shown_served_ = 0;
};

}  // namespace

// Needs the final captions, as it measures them. Five captions 70 pixels wide give 2 + 5 * 80 =
// 402, and 412 is returned; two of them give 172, raised to 320.
int minimum_window_width(Fl_Tabs* tabs) {
  // As the tab frame lays captions out: each one's label and 10 pixels, after a 2-pixel border.
  int width = 2;
  for (int i = 0; i < tabs->children(); ++i) {
    int w = 0;
    int h = 0;
    tabs->child(i)->measure_label(w, h);
    width += w + 10;
  }
  return std::max(width + 10, 320);
}

UnsavedEditsChoice (*ask_about_unsaved_edits)() = ask_before_discarding;
bool (*confirm_stopping_commands)(int running) = ask_before_stopping;

// With "/srv/a.conf" and port 3000 the title starts with "a.conf - port 3000"; without a
// configuration file it starts with the port. The port is read only while listening.
std::string window_title(const std::optional<std::string>& config_path, const EngineEvent& event) {
  std::string title;
  if (config_path) title = file_name(*config_path) + " - ";
  switch (event.state) {
    case EngineState::listening:
      title += "port " + std::to_string(event.port);
      break;
    case EngineState::stopped:
      title += "stopped";
      break;
    case EngineState::starting:
      title += "starting";
      break;
    case EngineState::restarting:
      title += "restarting";
      break;
  }
  return title + " - Respondesk";
}

Result<Fl_Double_Window*> build_main_window(const MainWindowInputs& inputs, const Pages& pages) {
  // The first size grows with the display's dots per inch, as everything in it does.
  const int width = scaled(630);
  const int height = scaled(440);
  const int bar_height = scaled(status_bar_height);
  auto* window = new MainWindow(width, height + bar_height, "Respondesk");
  window->color(FL_WHITE);

  auto* tabs = new Fl_Tabs(0, 0, width, height);
  window->tabs_ = tabs;
  window->config_path_ = inputs.args.config_path;

  // The window is never shown then, but stays: the log reader keeps its terminal.
  auto fail = [&](Result<void> result) -> Result<Fl_Double_Window*> {
    tabs->end();
    window->end();
    return std::move(result).take_error();
  };
  for (const Page& page : pages) {
    if (page.applies && !page.applies(inputs)) continue;
    const int before = tabs->children();
    if (auto built = page.build(inputs); !built) return fail(std::move(built));
    // The tabs leave room around a caption.
    if (tabs->children() > before) {
      tabs->child(before)->copy_label((std::string(page.caption) + "\t\t").c_str());
    }
  }
  const auto& args = inputs.args;

  tabs->end();
  for (int i = 0; i < tabs->children(); ++i) {
    tabs->child(i)->resize(tabs->x(), tabs->y() + scaled(tab_caption_height), tabs->w(),
                           tabs->h() - scaled(tab_caption_height));
  }
  // The shown page's caption stands out: filled, in white.
  tabs->selection_color(fl_rgb_color(40, 90, 170));
  tabs->labelcolor(FL_WHITE);

  for (int i = 0; i < tabs->children(); ++i) {
    when_edits_change(tabs->child(i), [window, tabs] {
      window->refresh_title();
      tabs->redraw();
    });
  }
  window->pages_ = &pages;
  window->args_ = args;
  window->log_ = inputs.log_receiver;
  window->restart_ = inputs.restart_sender;
  window->executor_ = inputs.executor;
  window->check_ = inputs.check_config;
  if (args.watch) {
    window->status_listener_ = EngineStatus::shared().listen([window](const EngineEvent& event) {
      if (event.state == EngineState::listening && !event.reload_time.empty() &&
          !event.reload_failed) {
        window->adopt_new_files(event);
      }
    });
  }
  auto* bar = new StatusBar(0, height, width, bar_height, args.config_path);
  window->show_title(EngineStatus::shared().current());
  (void)bar;

  window->default_text_size_ = text_size_for_dpi(display_dpi());
  if (window->default_text_size_ != base_text_size) {
    window->set_text_size(window->default_text_size_);
  }
  window->text_size_ = window->default_text_size_;
  window->callback(on_close);
  window->resizable(tabs);
  // Smaller, the captions would overlap and some pages could not be reached.
  window->minimum_width_ = minimum_window_width(tabs);
  // Wide enough at first for every caption.
  if (window->w() < window->minimum_width_) window->size(window->minimum_width_, window->h());
  window->size_range(window->minimum_width_, scaled(minimum_window_height));
  restore_window(*window);
  window->end();
  window->show();
  return window;
}

namespace {

std::string start_error_text(const std::string& reason) {
  return "The server could not start:\n\n" +
         (reason.empty() ? std::string("(no reason given)") : reason);
}

// A file as a save leaves it: its identity, size and time of change.
std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

class StartErrorWindow : public Fl_Double_Window {
 public:
  StartErrorWindow(StartErrorActions actions)
      : Fl_Double_Window(scaled(640), scaled(400), "Respondesk: the server could not start"),
        actions_(std::move(actions)) {
    for (const auto& path : actions_.watched) stamps_.push_back(file_stamp(path));
    if (!actions_.watched.empty()) Fl::add_timeout(0.5, on_tick, this);
  }
  ~StartErrorWindow() override { Fl::remove_timeout(on_tick, this); }

  static void on_tick(void* self) {
    auto* window = static_cast<StartErrorWindow*>(self);
    bool changed = false;
    for (std::size_t i = 0; i < window->actions_.watched.size(); ++i) {
      std::string now = file_stamp(window->actions_.watched[i]);
      if (now != window->stamps_[i]) {
        window->stamps_[i] = std::move(now);
        changed = true;
      }
    }
    if (changed && window->shown() && window->actions_.retry) window->actions_.retry();
    Fl::repeat_timeout(0.5, on_tick, self);
  }

  StartErrorActions actions_;
  std::vector<std::string> stamps_;
  Fl_Box* message_ = nullptr;
  std::string text_;
};

}  // namespace

Fl_Double_Window* build_error_window(const std::string& reason, StartErrorActions actions) {
  auto* window = new StartErrorWindow(std::move(actions));
  const int width = window->w();
  const int height = window->h();
  const int bar = scaled(44);
  auto* message = new Fl_Box(0, 0, width, height - bar);
  message->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  // A flat box, so that its colour shows.
  message->box(FL_FLAT_BOX);
  message->color(FL_YELLOW);
  window->message_ = message;
  show_start_error(window, reason);

  auto* row = new Flex(0, height - bar, width, bar);
  row->type(Flex::ROW);
  row->gap(scaled(10));
  row->margin(scaled(10), scaled(7), scaled(10), scaled(7));
  new Fl_Box(0, 0, 10, 10);  // the room left of the buttons
  auto button = [&](const char* label, Fl_Callback* callback) {
    auto* b = new Fl_Button(0, 0, scaled(90), scaled(30), label);
    b->callback(callback, window);
    row->fixed(b, scaled(90));
    return b;
  };
  if (window->actions_.edit) {
    button("Edit", [](Fl_Widget*, void* w) {
      static_cast<StartErrorWindow*>(w)->actions_.edit();
    })->tooltip("Open the configuration at the error");
  }
  if (window->actions_.retry) {
    auto* retry = button(
        "Retry", [](Fl_Widget*, void* w) { static_cast<StartErrorWindow*>(w)->actions_.retry(); });
    retry->tooltip(window->actions_.watched.empty() ? "Start the server again"
                                                    : "Start the server again (each save of the "
                                                      "file does, too)");
  }
  button("Quit", [](Fl_Widget*, void* w) { static_cast<Fl_Window*>(w)->hide(); });
  row->end();
  window->resizable(message);
  window->end();
  window->show();
  return window;
}

void show_start_error(Fl_Double_Window* window, const std::string& reason) {
  auto* error_window = dynamic_cast<StartErrorWindow*>(window);
  if (!error_window) return;
  error_window->text_ = start_error_text(reason);
  error_window->message_->label(error_window->text_.c_str());
  error_window->message_->redraw();
}

}  // namespace respondo::console
