#include <FL/Fl_Box.H>
#include <FL/Fl_Tabs.H>

#include "console/app/tabs/client_tab.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/ui.hpp"
#include "console/app/window.hpp"

namespace respondo::console {

Result<Fl_Double_Window*> build_main_window(const MainWindowInputs& inputs,
                                            const LaterPages& later_pages) {
  auto* window = new Fl_Double_Window(630, 440, "Respondesk");
  window->color(FL_WHITE);

  const Rect area = fill_current_group();
  auto* tabs = new Fl_Tabs(area.x, area.y, area.w, area.h);

  build_server_tab(inputs.log_receiver, inputs.executor);
  build_client_tab(inputs.args.port.value_or(default_client_port), inputs.executor);

  // The window is never shown then, but stays: the log reader keeps its terminal.
  auto fail = [&](Result<void> result) -> Result<Fl_Double_Window*> {
    tabs->end();
    window->end();
    return std::move(result).take_error();
  };
  const auto& args = inputs.args;
  if (args.config_path && later_pages.config) {
    if (auto built = later_pages.config(*args.config_path, inputs.restart_sender); !built) {
      return fail(std::move(built));
    }
  }
  if (args.config_path && later_pages.routing) {
    if (auto built = later_pages.routing(inputs.url_paths); !built) return fail(std::move(built));
  }
  if (args.middleware_path && later_pages.middleware) {
    if (auto built = later_pages.middleware(*args.middleware_path); !built) {
      return fail(std::move(built));
    }
  }

  tabs->end();
  for (int i = 0; i < tabs->children(); ++i) {
    tabs->child(i)->resize(tabs->x(), tabs->y() + tab_caption_height, tabs->w(),
                           tabs->h() - tab_caption_height);
  }
  window->resizable(window);
  window->end();
  window->show();
  return window;
}

Fl_Double_Window* build_error_window() {
  auto* window = new Fl_Double_Window(640, 400);
  const Rect area = fill_current_group();
  auto* message = new Fl_Box(area.x, area.y, area.w, area.h,
                             "failed to receive config url paths -\n"
                             "receiving on a closed channel");
  // A flat box, so that its colour shows.
  message->box(FL_FLAT_BOX);
  message->color(FL_YELLOW);
  window->end();
  window->show();
  return window;
}

}  // namespace respondo::console
