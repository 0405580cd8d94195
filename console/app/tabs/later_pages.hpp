// The pages after Server and Client as the console builds them: Config, Routing, Middleware.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "console/app/window.hpp"

namespace respondo::console {

// Restart requests of the Config page run as tasks on `executor`.
LaterPages console_later_pages(const boost::asio::any_io_executor& executor);

}  // namespace respondo::console
