/*
 * Turns a submitted form body into one JSON object, so that later steps can treat it like a JSON
 * request. The content type is classified first, and its media type then selects the reader: one
 * splits on "&", the other walks the parts between boundary lines. Both put their fields in
 * through the same helper, so repeated names behave alike in either format. The functions share no
 * state, and the first malformed piece ends the reading with an error instead of a partial object.
 */
#include "engine/core/form_body.hpp"

#include "engine/lib/url.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo {
namespace {

using Json = nlohmann::json;

// Maps ASCII letters alone, whatever the locale, so the bytes of a UTF-8 sequence pass through
// unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "type/subtype" in lower case, without parameters.
std::string media_type(std::string_view content_type) {
  return lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
}

// The parameters after the media type (name in lower case), quoted values unquoted.
std::optional<std::string> parameter(std::string_view header, std::string_view wanted) {
  // Each turn starts with `i` on the ";" before a parameter. `wanted` must be in lower case, since
  // the names found are lowered before the comparison; the value keeps its case, which a boundary
  // needs.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const std::size_t eq = header.find('=', i);
    const std::size_t semi = header.find(';', i);
    // A segment without its own "=" is skipped. Without this check the "=" of the next parameter
    // would be taken, and its name would include the ";".
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const std::string name = lower_ascii(trim(header.substr(i, eq - i)));
    std::string value;
    std::size_t j = eq + 1;
    while (j < header.size() && (header[j] == ' ' || header[j] == '\t')) ++j;
    if (j < header.size() && header[j] == '"') {
      for (++j; j < header.size() && header[j] != '"'; ++j) {
        // A backslash makes the next character literal, so \" doesn't end the value.
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j];
      }
      if (j < header.size()) ++j;  // the closing quote
      // The search resumes behind the closing quote, so a ";" inside the quotes doesn't split the
      // value: name="a;b" gives a;b.
      i = header.find(';', j);
    } else {
      const std::size_t end = header.find(';', j);
      value = std::string(trim(header.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (name == wanted) return value;
  }
  return std::nullopt;
}

// A name given again turns its value into an array of every value in order.
void add_field(Json& object, std::string name, Json value) {
  auto it = object.find(name);
  if (it == object.end()) {
    // A first value is stored bare, not as an array of one, so the shape of a field depends on how
    // often its name was sent. Callers pass strings or objects, so an array found here comes from
    // an earlier repeat.
    object.emplace(std::move(name), std::move(value));
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    // The second value makes the array: "a=1&a=2" turns "1" into ["1","2"]. It is built apart
    // because the old value is moved out of the slot that is then overwritten.
    Json both = Json::array({std::move(*it), std::move(value)});
    *it = std::move(both);
  }
}

// `offset` is where `text` begins in the whole body, so that an error points into the body and not
// into the single field. UTF-8 is checked after decoding, since escapes can spell out any bytes.
Result<std::string> percent_decode(std::string_view text, std::size_t offset) {
  auto out = url::percent_decode_strict(text, url::Plus::space, offset);
  if (out && !is_valid_utf8(*out)) {
    return make_error("the field at offset " + std::to_string(offset) + " is not UTF-8 text");
  }
  return out;
}

Result<Json> read_urlencoded(std::string_view body) {
  Json object = Json::object();
  std::size_t start = 0;
  // An end of input sets `end` to the size and `start` to one past it, which stops the loop. An
  // empty body runs once and gives an empty object.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are no fields.
    if (!pair.empty()) {
      // The first "=" divides the pair, so "a=b=c" is a with "b=c". A pair without "=" is a name
      // with an empty text.
      const std::size_t eq = pair.find('=');
      auto name = percent_decode(pair.substr(0, eq), start);
      if (!name) return std::move(name).take_error();
      std::string value;
      if (eq != std::string_view::npos) {
        auto decoded = percent_decode(pair.substr(eq + 1), start + eq + 1);
        if (!decoded) return std::move(decoded).take_error();
        value = std::move(*decoded);
      }
      add_field(object, std::move(*name), Json(std::move(value)));
    }
    start = end + 1;
  }
  return object;
}

Result<Json> read_multipart(std::string_view content_type, std::string_view body) {
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return make_error("multipart/form-data without a boundary");
  const std::string delimiter = "--" + *boundary;
  // The first delimiter starts the body or a line; what comes before it is ignored.
  std::size_t pos = 0;
  // A delimiter at the very start has no line break before it, so it needs its own test; the
  // search below requires one.
  if (!body.starts_with(delimiter)) {
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) return make_error("no \"" + delimiter + "\" line");
    pos += 2;
  }
  const std::string next = "\r\n" + delimiter;
  Json object = Json::object();
  for (int part = 1;; ++part) {
    // On entry `pos` is at the dashes of a delimiter already found whole, so the step over it
    // stays within the body.
    pos += delimiter.size();
    if (body.substr(pos).starts_with("--")) return object;  // the closing delimiter
    const std::string where = "part " + std::to_string(part);
    // the rest of the delimiter line (transport padding) is ignored
    const std::size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return make_error("the body ends inside " + where);
    const std::size_t head_begin = line_end + 2;
    std::string_view head;
    // Holds for a part without headers, where the blank line follows the delimiter line at once.
    std::size_t content_begin = head_begin + 2;
    if (body.substr(head_begin, 2) != "\r\n") {
      const std::size_t head_end = body.find("\r\n\r\n", head_begin);
      if (head_end == std::string_view::npos) {
        return make_error(where + " has no blank line after its headers");
      }
      head = body.substr(head_begin, head_end - head_begin);
      content_begin = head_end + 4;
    }
    // The line break before the next delimiter belongs to the delimiter, not to the content. An
    // empty part therefore has `content_end` equal to `content_begin`.
    const std::size_t content_end = body.find(next, content_begin);
    if (content_end == std::string_view::npos) {
      return make_error(where + " has no closing \"" + delimiter + "\" line");
    }
    std::optional<std::string> disposition;
    // The type reported for a file whose part names none.
    std::string type = "text/plain";
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return make_error(where + " has a header line without \":\"");
      }
      const std::string name = lower_ascii(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      // A header given twice in one part counts with its last value.
      if (name == "content-disposition") disposition = std::string(value);
      if (name == "content-type") type = std::string(value);
    }
    if (!disposition || media_type(*disposition) != "form-data") {
      return make_error(where + " has no \"Content-Disposition: form-data\" header");
    }
    const auto field = parameter(*disposition, "name");
    if (!field) return make_error(where + ": Content-Disposition without a name");
    if (!is_valid_utf8(*field)) return make_error(where + ": the field name is not UTF-8 text");
    const std::string_view content = body.substr(content_begin, content_end - content_begin);
    // The presence of a filename, even an empty one, makes this a file field. Its bytes are
    // reduced to their count, so they may be binary, while a plain field must be UTF-8 to become a
    // JSON string.
    if (const auto filename = parameter(*disposition, "filename")) {
      if (!is_valid_utf8(*filename) || !is_valid_utf8(type)) {
        return make_error(where + ": the file name or type is not UTF-8 text");
      }
      add_field(object, *field,
                Json{{"filename", *filename}, {"content_type", type}, {"size", content.size()}});
    } else {
      if (!is_valid_utf8(content)) {
        return make_error(where + " (\"" + *field + "\") is not UTF-8 text and has no filename");
      }
      add_field(object, *field, Json(std::string(content)));
    }
    // Skips the line break, which puts `pos` back on the dashes of the next delimiter.
    pos = content_end + 2;
  }
}

}  // namespace

FormKind form_kind(std::optional<std::string_view> content_type) {
  if (!content_type) return FormKind::refused;
  const std::string type = media_type(*content_type);
  // Parameters are already cut off, so "application/json; charset=utf-8" is refused too, as are
  // suffixed types such as "application/problem+json".
  if (type.empty() || type == "application/json" || type.ends_with("+json")) {
    return FormKind::refused;
  }
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") {
    return FormKind::form;
  }
  return FormKind::ignored;
}

// Anything but multipart is read as urlencoded without a check, so callers should first get
// FormKind::form from form_kind().
Result<Json> read_form_body(std::string_view content_type, std::string_view body) {
  if (media_type(content_type) == "multipart/form-data") return read_multipart(content_type, body);
  return read_urlencoded(body);
}

}  // namespace respondo
