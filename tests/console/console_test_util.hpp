// Helpers for the console's widget tests: a small run time, pumping the event loop, reading
// terminals and the clipboard, temporary folders and files.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "console/app/widgets/terminal.hpp"

namespace respondo::console::testing {

// A fresh folder for one test, named after it and this process.
inline std::filesystem::path temp_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("respondesk-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An io_context run by `workers` threads, standing in for the shared run time.
class TestRuntime {
 public:
  explicit TestRuntime(int workers = 2) : work_(boost::asio::make_work_guard(context_)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // Waits until the workers have run out of work. The toolkit lock is released meanwhile, so
  // that tasks still appending to widgets can finish.
  ~TestRuntime() {
    work_.reset();
    Fl::unlock();
    for (auto& t : threads_) t.join();
    Fl::lock();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs the event loop (which lets other threads take the toolkit lock) until `done` holds.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Fl::wait(0.02);
  }
  return true;
}

inline std::string terminal_text(const Terminal& terminal) {
  const char* text = terminal.text();
  std::string copy = text ? text : "";
  std::free(const_cast<char*>(text));
  return copy;
}

// The clipboard's text as this process sees it.
std::string clipboard_text();

}  // namespace respondo::console::testing

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Tabs.H>

#include "console/app/ui.hpp"

namespace respondo::console::testing {

// The main window's frame around one page, laid out as the window does it.
template <class BuildPage>
auto build_in_frame(Fl_Double_Window& window, BuildPage build) {
  window.begin();
  auto* tabs = new Fl_Tabs(0, 0, window.w(), window.h());
  auto page = build();
  tabs->end();
  for (int i = 0; i < tabs->children(); ++i) {
    tabs->child(i)->resize(tabs->x(), tabs->y() + tab_caption_height, tabs->w(),
                           tabs->h() - tab_caption_height);
  }
  window.end();
  return page;
}

struct Geometry {
  int x, y, w, h;
  bool operator==(const Geometry&) const = default;
  friend void PrintTo(const Geometry& g, std::ostream* os) {
    *os << "(" << g.x << ", " << g.y << ", " << g.w << ", " << g.h << ")";
  }
};

inline Geometry geometry(const Fl_Widget* w) {
  return {w->x(), w->y(), w->w(), w->h()};
}

}  // namespace respondo::console::testing
