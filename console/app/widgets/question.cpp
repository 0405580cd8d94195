#include "console/app/widgets/question.hpp"

#include <algorithm>
#include <memory>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>

namespace respondo::console {

namespace {

struct Asking {
  int answer;
  bool done = false;
};

class QuestionWindow : public Fl_Double_Window {
 public:
  QuestionWindow(int w, int h, const char* title, Asking& asking, int safe)
      : Fl_Double_Window(w, h, title), asking_(asking), safe_(safe) {}
  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Escape || Fl::event_key() == FL_Enter ||
                                 Fl::event_key() == FL_KP_Enter)) {
      // Enter presses the focused button (the safe one unless the user moved the focus).
      if (Fl::event_key() != FL_Escape && Fl::focus() && Fl::focus()->window() == this) {
        Fl::focus()->do_callback();
        return 1;
      }
      asking_.answer = safe_;
      asking_.done = true;
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }

 private:
  Asking& asking_;
  int safe_;
};

struct Choice {
  Asking* asking;
  int index;
};

void on_choice(Fl_Widget*, void* data) {
  auto* choice = static_cast<Choice*>(data);
  choice->asking->answer = choice->index;
  choice->asking->done = true;
}

int ask_with_window(const std::string& title, const std::string& message,
                    const std::vector<std::string>& buttons, int safe) {
  Asking asking{safe};
  const int margin = 12;
  const int button_h = 30;
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
  std::vector<int> widths;
  int row = 0;
  for (const auto& label : buttons) {
    widths.push_back(std::max(90, static_cast<int>(fl_width(label.c_str())) + 24));
    row += widths.back() + margin;
  }
  const int width = std::max(420, row + margin);
  int text_w = width - 2 * margin;
  int text_h = 0;
  fl_measure(message.c_str(), text_w, text_h, 0);
  text_w = width - 2 * margin;
  const int height = margin + std::max(text_h, 20) + margin + button_h + margin;

  auto window = std::make_unique<QuestionWindow>(width, height, title.c_str(), asking, safe);
  auto* text = new Fl_Box(margin, margin, text_w, std::max(text_h, 20));
  text->copy_label(message.c_str());
  text->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  std::vector<Choice> choices(buttons.size());
  int x = width - row;
  Fl_Button* safe_button = nullptr;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    auto* button = new Fl_Button(x, height - margin - button_h, widths[i], button_h);
    button->copy_label(buttons[i].c_str());
    choices[i] = {&asking, static_cast<int>(i)};
    button->callback(on_choice, &choices[i]);
    if (static_cast<int>(i) == safe) safe_button = button;
    x += widths[i] + margin;
  }
  window->end();
  window->set_modal();
  window->callback([](Fl_Widget*, void* data) { static_cast<Asking*>(data)->done = true; },
                   &asking);
  window->show();
  if (safe_button) safe_button->take_focus();
  while (!asking.done && window->shown()) Fl::wait();
  window->hide();
  return asking.answer;
}

}  // namespace

int (*question_asker)(const std::string&, const std::string&, const std::vector<std::string>&,
                      int) = ask_with_window;

int ask_question(const std::string& title, const std::string& message,
                 const std::vector<std::string>& buttons, int safe) {
  return question_asker(title, message, buttons, safe);
}

}  // namespace respondo::console
