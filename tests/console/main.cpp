// Console tests need the toolkit set up as the console run does: display open, lock taken by
// this thread (released while the event loop waits).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <gtest/gtest.h>

#include "console/app/widgets/question.hpp"
#include "console_test_util.hpp"

// Last: Xlib's macros (None, Bool) collide with names in the headers above.
#include <FL/x.H>

namespace respondo::console::testing {

namespace {
class PasteReceiver : public Fl_Widget {
 public:
  PasteReceiver() : Fl_Widget(0, 0, 1, 1) {}
  int handle(int event) override {
    if (event != FL_PASTE) return Fl_Widget::handle(event);
    text_.assign(Fl::event_text(), Fl::event_length());
    received_ = true;
    return 1;
  }
  void draw() override {}
  std::string text_;
  bool received_ = false;
};
}  // namespace

std::string clipboard_text() {
  PasteReceiver receiver;
  Fl::paste(receiver, 1, Fl::clipboard_plain_text);
  pump_until([&] { return receiver.received_; }, std::chrono::seconds(5));
  return receiver.text_;
}

}  // namespace respondo::console::testing

namespace {

// What a window remembers goes to a folder of this run, emptied after every test, so that no
// test sees what another one left and the user's own settings stay as they are.
class ForgetRemembered : public ::testing::EmptyTestEventListener {
 public:
  explicit ForgetRemembered(std::string dir) : dir_(std::move(dir)) {}
  void OnTestEnd(const ::testing::TestInfo&) override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string remembered =
      (std::filesystem::temp_directory_path() / ("respondesk-config-" + std::to_string(::getpid())))
          .string();
  ::setenv("XDG_CONFIG_HOME", remembered.c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetRemembered(remembered));
  fl_open_display();
  Fl::lock();
  Fl::scheme("gtk+");
  // A question nobody answers would hold the test up for ever: tests that expect one answer it.
  respondo::console::question_asker = [](const std::string& title, const std::string&,
                                         const std::vector<std::string>&, int safe) {
    ADD_FAILURE() << "unexpected question: " << title;
    return safe;
  };
  return RUN_ALL_TESTS();
}
