// The manual page and the bash completion, both made from the --help text so that they list the
// same options and keys: the build runs `respondo --manpage` and `respondo --bash-completion`.
#pragma once

#include <string>
#include <string_view>

namespace respondo::cli {

// roff for man(1): the usage line as the synopsis, each option and key as a tagged paragraph.
std::string manual_page(std::string_view usage, std::string_view version);

// A bash completion script for respondo and respondesk: the options, and file names after the
// options that take a FILE.
std::string bash_completion(std::string_view usage);

}  // namespace respondo::cli
