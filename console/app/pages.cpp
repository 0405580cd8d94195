/*
 * Turns the console's tab builders, whose signatures differ, into one table of rows with a
 * caption, an optional condition and a build function. Each build function picks what its tab
 * needs out of MainWindowInputs. Those of Config and Middleware dereference an optional path
 * untested, so their row's condition must have returned true first.
 */
#include "console/app/pages.hpp"

#include "console/app/tabs/client_tab.hpp"
#include "console/app/tabs/config_tab.hpp"
#include "console/app/tabs/middleware_tab.hpp"
#include "console/app/tabs/requests_tab.hpp"
#include "console/app/tabs/routing_view.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/window.hpp"

namespace respondo::console {

namespace {

bool with_config(const MainWindowInputs& inputs) {
  return inputs.args.config_path.has_value();
}

bool with_middleware(const MainWindowInputs& inputs) {
  return inputs.args.middleware_path.has_value();
}

// Passes on a tab builder's error and drops the value of a success, as the table's build functions
// return Result<void>.
template <class T>
Result<void> built(Result<T> page) {
  if (!page) return std::move(page).take_error();
  return {};
}

Result<void> server_page(const MainWindowInputs& inputs) {
  build_server_tab(inputs.log_receiver, inputs.executor);
  return {};
}

Result<void> requests_page(const MainWindowInputs&) {
  build_requests_tab();
  return {};
}

Result<void> client_page(const MainWindowInputs& inputs) {
  // The port the engine listens on wins over the one in the arguments: with `port` empty and
  // `args.port` 8080, the command field gets 8080.
  build_client_tab(inputs.port.value_or(inputs.args.port.value_or(default_client_port)),
                   inputs.executor);
  return {};
}

Result<void> config_page(const MainWindowInputs& inputs) {
  return built(build_config_tab(*inputs.args.config_path, inputs.restart_sender, inputs.executor,
                                inputs.check_config));
}

Result<void> routing_page(const MainWindowInputs& inputs) {
  build_routing_view(inputs.routes);
  return {};
}

Result<void> middleware_page(const MainWindowInputs& inputs) {
  return built(build_middleware_tab(*inputs.args.middleware_path, inputs.args.watch));
}

}  // namespace

const Pages& console_pages() {
  // Built on the first call; later calls return the same table.
  static const Pages pages = {
      {"Server", nullptr, server_page},       {"Requests", nullptr, requests_page},
      {"Client", nullptr, client_page},       {"Config", with_config, config_page},
      {"Routing", with_config, routing_page}, {"Middleware", with_middleware, middleware_page},
  };
  return pages;
}

}  // namespace respondo::console
