// Where in the configuration file a load message's fault is: the key or table it names.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace respondo {

// The node of the first place the message names that the document holds; null when none.
const toml::node* named_node(const toml::table& doc, std::string_view message);

// "\n  at FILE:LINE:COLUMN" for a node the reader knows the place of, else nothing.
std::string location_line(const std::string& file, const toml::source_region& where);

}  // namespace respondo
