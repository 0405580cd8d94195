/*
 * Supplies the callbacks that build the Config, Routing and Middleware pages, each reducing its
 * builder's outcome to a Result<void>: the two file pages pass on a read error and drop the widget
 * pointers on success, while routing reports success in every case.
 */
#include "console/app/tabs/later_pages.hpp"

#include "console/app/tabs/config_tab.hpp"
#include "console/app/tabs/middleware_tab.hpp"
#include "console/app/tabs/routing_view.hpp"

namespace respondo::console {

LaterPages console_later_pages(const boost::asio::any_io_executor& executor) {
  LaterPages pages;
  // The executor is captured by value, so the callback does not depend on this function's
  // argument.
  pages.config = [executor](const std::string& config_path,
                            std::shared_ptr<RestartSender> restart_sender) -> Result<void> {
    auto built = build_config_tab(config_path, std::move(restart_sender), executor);
    if (!built) return std::move(built).take_error();
    return {};
  };
  pages.routing = [](const Routes& routes) -> Result<void> {
    build_routing_view(routes);
    return {};
  };
  pages.middleware = [](const std::string& middleware_path) -> Result<void> {
    auto built = build_middleware_tab(middleware_path);
    if (!built) return std::move(built).take_error();
    return {};
  };
  return pages;
}

}  // namespace respondo::console
