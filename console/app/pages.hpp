// The console's pages, in the order of their tabs. A page is its own files under tabs/ and one
// line of console_pages(): its caption, when the window has it, and how to build it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "console/app/channels.hpp"
#include "console/app/tabs/config_tab.hpp"
#include "engine/lib/options.hpp"
#include "engine/lib/result.hpp"
#include "engine/lib/routes.hpp"

namespace respondo::console {

// What the pages are built from. `executor` runs the pages' tasks. `port` is the one the engine
// listens on, when known.
struct MainWindowInputs {
  const EngineArgs& args;
  std::shared_ptr<LogChannel> log_receiver;
  std::shared_ptr<RestartSender> restart_sender;
  const Routes& routes;
  boost::asio::any_io_executor executor;
  std::optional<std::uint16_t> port = std::nullopt;
  // What the Config page loads an edited text with before it saves; none: no check.
  ConfigChecker check_config = {};
};

struct Page {
  const char* caption;
  // Whether the window has the page; null: always.
  bool (*applies)(const MainWindowInputs& inputs) = nullptr;
  // Builds the page while the tab frame is the current group; an error ends the console run.
  std::function<Result<void>(const MainWindowInputs& inputs)> build;
};

using Pages = std::vector<Page>;

const Pages& console_pages();

}  // namespace respondo::console
