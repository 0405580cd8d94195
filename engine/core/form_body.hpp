// Request bodies as browsers send forms, read into JSON objects (general.form_bodies).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/lib/result.hpp"

namespace respondo {

// How a body that is not JSON is read, by its content type.
enum class FormKind {
  refused,  // no content type, or a JSON one: the body must be JSON
  ignored,  // some other content type: the request has no body for patterns and middleware
  form,     // urlencoded or multipart/form-data
};

FormKind form_kind(std::optional<std::string_view> content_type);

// application/x-www-form-urlencoded: names to percent-decoded values ("+" is a space); a name
// given more than once gives an array in order. multipart/form-data: the same for its fields,
// a file field as {"filename", "content_type", "size"}. An error says what is malformed.
Result<nlohmann::json> read_form_body(std::string_view content_type, std::string_view body);

}  // namespace respondo
