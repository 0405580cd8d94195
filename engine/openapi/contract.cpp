/*
 * Checks requests and responses against the described operation and reports each mismatch as an
 * Issue with a place, a pointer and a message. check_request looks at credentials first and stops
 * with 401 if they are missing; then it gathers parameter issues and body issues and answers 400
 * or 422. Raw text from the query, cookies, headers and path is split into name and value pairs,
 * then read as the type its schema declares, so that the JSON Schema validator sees numbers and
 * arrays. Header names must arrive in lower case, because they are compared as they are.
 */
#include "engine/openapi/contract.hpp"

#include <charconv>

#include "engine/openapi/answer.hpp"

namespace respondo::openapi {
namespace {

using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The value 0 to 15, or -1 for a character that is no hex digit, which decode relies on to leave
// bad escapes alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A broken escape stays as it was sent: "100%" and "%zz" come out unchanged, while "%41"
    // becomes A.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at the separators first and decodes afterwards, so an encoded & stays in its value:
// "tag=a%26b&tag=c" gives tag twice, with a&b and c. Repeated names are kept in order, which
// exploded arrays need.
Fields query_fields(std::string_view query) {
  if (const auto hash = query.find('#'); hash != std::string_view::npos)
    query = query.substr(0, hash);
  Fields fields;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // Without an equals sign eq is npos, so the whole item is the name and the value is empty:
    // "?debug" counts as present.
    fields.emplace_back(decode(item.substr(0, eq), true),
                        eq == std::string_view::npos ? "" : decode(item.substr(eq + 1), true));
  }
  return fields;
}

// Values are taken as sent, without decoding. The first equals sign splits, so "a=b=c" gives a
// with the value b=c; an item without one is skipped.
Fields cookie_fields(const Fields& headers) {
  Fields fields;
  for (const auto& [name, value] : headers) {
    if (name != "cookie") continue;
    std::size_t start = 0;
    while (start < value.size()) {
      auto end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string item = value.substr(start, end - start);
      start = end + 1;
      const auto first = item.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      item = item.substr(first);
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      fields.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  return fields;
}

// An absent key and a value that is no string both read as "", so callers need no check of their
// own.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first field of that name, compared exactly, or null. The pointer leads into fields and is
// good as long as that list is unchanged.
const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The declared type of a schema, "" when none or several.
std::string type_of(const Description& d, const json* schema) {
  const json* s = schema ? d.deref(*schema) : nullptr;
  if (!s || !s->is_object()) return "";
  auto t = s->find("type");
  if (t == s->end()) return "";
  if (t->is_string()) return *t;
  // A list gives its first name that is not null, so ["null", "integer"] is read as integer.
  if (t->is_array()) {
    for (const auto& name : *t) {
      if (name.is_string() && name != "null") return name;
    }
  }
  return "";
}

// A text as the schema's type reads it; left a string when it does not read, so that the
// schema says what is wrong.
json typed_value(const std::string& type, const std::string& text) {
  if (type == "integer") {
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    // The whole text must be consumed: "12abc" stops at the a and stays a string, and so do "5.0"
    // and a number too large for 64 bits. The validator then reports the wrong type.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return i;
  } else if (type == "number") {
    double x = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return x;
  } else if (type == "boolean") {
    if (text == "true") return true;
    if (text == "false") return false;
  }
  return text;
}

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(by, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The values of a parameter as its schema sees them: arrays by style and explode.
std::optional<json> parameter_value(const Description& d, const Parameter& p, const Fields& fields,
                                    const Fields* headers, const Fields* captures) {
  // Both pointers must be set for the places that read them; check_request passes an empty list
  // when there are no captures. The pointers collected here lead into the source list.
  std::vector<const std::string*> found;
  const Fields& source = p.in == "path" ? *captures : p.in == "header" ? *headers : fields;
  for (const auto& [name, value] : source) {
    if (name == p.name) found.push_back(&value);
  }
  // Absent is told apart from empty: no value here means the name was not sent, which the caller
  // reports if the parameter is required.
  if (found.empty()) return std::nullopt;
  const std::string type = type_of(d, p.schema);
  // A repeated name counts once here: the first value is used.
  if (type != "array") return typed_value(type, *found.front());
  // p.schema is set here, since type_of gives "" for a null schema and the line above has
  // returned.
  const json* schema = d.deref(*p.schema);
  std::string item_type;
  if (schema && schema->contains("items")) item_type = type_of(d, &(*schema)["items"]);
  json array = json::array();
  std::vector<std::string> parts;
  // With explode, "id=1&id=2" gives one element per field; without it, "id=1,2" is one field that
  // is split. Both become [1, 2] when the items are integers.
  if (p.in == "query" && p.style == "form" && p.explode) {
    for (const auto* value : found) parts.push_back(*value);
  } else {
    const char by = p.style == "spaceDelimited" ? ' ' : p.style == "pipeDelimited" ? '|' : ',';
    // An empty text means an empty array; split would give it one empty element.
    if (!found.front()->empty()) parts = split(*found.front(), by);
  }
  for (const auto& part : parts) array.push_back(typed_value(item_type, part));
  return array;
}

// Looks at presence, not at the value: a mock has no list of valid keys. Unknown kinds of scheme
// count as met.
bool has_credentials(const json& scheme, const Fields& headers, const Fields& query,
                     const Fields& cookies) {
  const std::string type = text_of(scheme, "type");
  if (type == "apiKey") {
    const std::string in = text_of(scheme, "in");
    std::string name = text_of(scheme, "name");
    // Header names arrive in lower case, so the declared name is lowered to match. Query and
    // cookie names are compared as written.
    if (in == "header") {
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return field(headers, name) != nullptr;
    }
    if (in == "query") return field(query, name) != nullptr;
    if (in == "cookie") return field(cookies, name) != nullptr;
    return true;
  }
  if (type == "http") {
    const std::string* auth = field(headers, "authorization");
    if (!auth) return false;
    std::string want = text_of(scheme, "scheme");
    // The word before the first space: "Bearer abc" gives bearer, which matches a declared scheme
    // of bearer in any case.
    std::string have = auth->substr(0, auth->find(' '));
    for (auto* t : {&want, &have}) {
      for (char& c : *t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return want.empty() || want == have;
  }
  return true;  // oauth2, openIdConnect, mutualTLS: nothing a mock can check
}

// The issues of the first alternative closest to being met, when none is met.
std::vector<Issue> security_issues(const Description& d, const Operation& op, const Fields& headers,
                                   const Fields& query, const Fields& cookies) {
  // The list holds alternatives, of which one is enough; within an alternative each named scheme
  // is needed. No list or an empty one asks for nothing.
  if (!op.security || !op.security->is_array() || op.security->empty()) return {};
  const json* schemes = nullptr;
  if (auto c = d.doc.find("components"); c != d.doc.end() && c->is_object()) {
    if (auto s = c->find("securitySchemes"); s != c->end() && s->is_object()) schemes = &*s;
  }
  std::vector<Issue> best;
  bool first = true;
  for (const auto& requirement : *op.security) {
    if (!requirement.is_object()) continue;
    std::vector<Issue> missing;
    for (auto it = requirement.begin(); it != requirement.end(); ++it) {
      const json* scheme = nullptr;
      if (schemes && schemes->contains(it.key())) scheme = d.deref((*schemes)[it.key()]);
      if (!scheme || !scheme->is_object()) continue;
      if (has_credentials(*scheme, headers, query, cookies)) continue;
      const std::string type = text_of(*scheme, "type");
      std::string in = type == "http" ? "header"
                                      : (text_of(*scheme, "in").empty() ? std::string("header")
                                                                        : text_of(*scheme, "in"));
      std::string name = type == "http" ? "Authorization" : text_of(*scheme, "name");
      std::string message = type == "http" ? "is required (" + text_of(*scheme, "scheme") +
                                                 " credentials of " + it.key() + ")"
                                           : "is required (the API key of " + it.key() + ")";
      missing.push_back({in, "/" + jsonschema::pointer_segment(name), std::move(message)});
    }
    // An alternative with nothing missing settles it. An empty requirement object ends here too,
    // which is how a description makes credentials optional.
    if (missing.empty()) return {};
    // The fewest missing wins and a tie keeps the earlier one: with 2, 1 and 1 missing, the second
    // is reported. The flag is needed because best starts empty, and no count is less than 0.
    if (first || missing.size() < best.size()) best = std::move(missing);
    first = false;
  }
  return best;
}

// The type without parameters, in lower case, ready to compare: "Text/HTML ; charset=utf-8" gives
// text/html.
std::string media_base(std::string_view type) {
  std::string t(type.substr(0, type.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

// The content entry for a media type: exact, "type/*", "*/*".
const json* media_for(const json& content, const std::string& type) {
  // type must already have passed through media_base. The exact names are tried over the whole
  // content first, so that a wildcard key met earlier cannot hide a precise one.
  if (!content.is_object()) return nullptr;
  for (auto it = content.begin(); it != content.end(); ++it) {
    if (media_base(it.key()) == type) return &*it;
  }
  const std::string range = type.substr(0, type.find('/')) + "/*";
  for (auto it = content.begin(); it != content.end(); ++it) {
    if (media_base(it.key()) == range || media_base(it.key()) == "*/*") return &*it;
  }
  return nullptr;
}

void body_issues(const Description& d, const Operation& op, const RequestFacts& request,
                 const Fields& headers, std::vector<Issue>& issues) {
  const json* body = op.request_body;
  if (!body || !body->is_object()) return;
  const bool required = body->contains("required") && (*body)["required"].is_boolean() &&
                        (*body)["required"].get<bool>();
  const std::string* content_type = field(headers, "content-type");
  // No bytes and no Content-Type mean that no body was sent, which is wrong only if one is
  // required. An empty body with a Content-Type goes on and is checked like any other.
  if (request.body.empty() && !content_type) {
    if (required) issues.push_back({"body", "", "is required"});
    return;
  }
  auto content = body->find("content");
  if (content == body->end() || !content->is_object() || content->empty()) return;
  const std::string type = content_type ? media_base(*content_type) : "";
  const json* media = type.empty() ? nullptr : media_for(*content, type);
  if (!media) {
    std::string names;
    // The names offered are listed in the message, so the client sees what would be accepted.
    for (auto it = content->begin(); it != content->end(); ++it) {
      names += (names.empty() ? "" : ", ") + it.key();
    }
    issues.push_back({"header", "/content-type",
                      (content_type ? "is " + *content_type : std::string("is missing")) +
                          ", expected " + names});
    return;
  }
  auto schema = media->is_object() ? media->find("schema") : media->end();
  // For other media types the check ends with the type itself, as a schema can be applied here
  // only to parsed JSON.
  if (schema == media->end() || !is_json_media_type(type)) return;
  json parsed;
  // A body the caller has already parsed is used again. Otherwise it is parsed into the local
  // value, which is declared out here so that the pointer stays good for the validator.
  const json* value = request.parsed_body;
  if (!value) {
    // The false turns exceptions off; bad input comes back as a discarded value and is reported as
    // an issue.
    parsed = json::parse(request.body, nullptr, false);
    if (parsed.is_discarded()) {
      issues.push_back({"body", "", "is not valid JSON"});
      return;
    }
    value = &parsed;
  }
  // The direction tells the validator that this is a request; check_response passes the other one.
  // An empty path makes the pointers start at the root of the body.
  for (auto& f : d.validator->validate(*schema, *value, "", jsonschema::Direction::request)) {
    issues.push_back({"body", std::move(f.pointer), std::move(f.message)});
  }
}

}  // namespace

std::optional<Refusal> check_request(const Description& d, const Operation& op,
                                     const RequestFacts& request) {
  // Static, so that references and pointers to it stay good; it stands in for headers or captures
  // that are null.
  static const Fields none;
  const Fields& headers = request.headers ? *request.headers : none;
  const Fields query = query_fields(request.query);
  const Fields cookies = cookie_fields(headers);
  // Comes before the other checks and returns at once, so a request without credentials hears
  // nothing about its parameters.
  if (auto missing = security_issues(d, op, headers, query, cookies); !missing.empty()) {
    return Refusal{401, "Credentials are missing", std::move(missing)};
  }
  std::vector<Issue> issues;
  for (const Parameter& p : op.parameters) {
    // These three are described by other parts of the description, and set by every client.
    if (p.in == "header" &&
        (p.name == "accept" || p.name == "content-type" || p.name == "authorization")) {
      continue;
    }
    // Chosen for cookie and query parameters; parameter_value turns to the headers or captures
    // itself for the other two places.
    const Fields& source = p.in == "cookie" ? cookies : query;
    auto value =
        parameter_value(d, p, source, &headers, request.captures ? request.captures : &none);
    const std::string at = "/" + jsonschema::pointer_segment(p.label);
    if (!value) {
      if (p.required) issues.push_back({p.in, at, "is required"});
      continue;
    }
    // Without a schema, being present is enough.
    if (!p.schema) continue;
    // The parameter's own pointer is passed as the start, so a fault in the second element of ids
    // is reported under /ids.
    for (auto& f : d.validator->validate(*p.schema, *value, at)) {
      issues.push_back({p.in, std::move(f.pointer), std::move(f.message)});
    }
  }
  // Taken before the body is checked, to tell the two kinds apart. A bad parameter and a bad body
  // together give 400 with both listed; a bad body alone gives 422. A wrong Content-Type is found
  // by body_issues and so counts as the body's.
  const std::size_t parameter_issues = issues.size();
  body_issues(d, op, request, headers, issues);
  if (issues.empty()) return std::nullopt;
  if (parameter_issues > 0) {
    return Refusal{400, "The request does not match the API description", std::move(issues)};
  }
  return Refusal{422, "The request body does not match the API description", std::move(issues)};
}

std::string problem_text(const Refusal& refusal) {
  json errors = json::array();
  for (const auto& issue : refusal.issues) {
    // nlohmann::json makes an object from a list whose elements are all pairs starting with a
    // string, so each entry here must keep that form.
    errors.push_back({{"in", issue.in}, {"pointer", issue.pointer}, {"message", issue.message}});
  }
  // Invalid UTF-8 the client sent (a name, a value) goes out as U+FFFD.
  return json{{"title", refusal.title}, {"status", refusal.status}, {"errors", std::move(errors)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

// An empty result means that the response matches. Each early return holds one issue, since the
// later checks need what the earlier ones found.
std::vector<Issue> check_response(const Description& d, const Operation& op, unsigned status,
                                  std::string_view content_type, std::string_view body) {
  const json* response = declared_response(d, op, status);
  if (!response) {
    return {{"response", "", "status " + std::to_string(status) + " is not declared"}};
  }
  auto content = response->find("content");
  // A response declared without content sets no rule for the body, so nothing more is checked.
  if (content == response->end() || !content->is_object() || content->empty()) return {};
  const std::string type = media_base(content_type);
  const json* media = type.empty() ? nullptr : media_for(*content, type);
  if (!media) {
    return {{"response", "/content-type",
             "is " + (type.empty() ? std::string("missing") : type) + ", not declared for " +
                 std::to_string(status)}};
  }
  auto schema = media->is_object() ? media->find("schema") : media->end();
  if (schema == media->end() || !is_json_media_type(type)) return {};
  // Told apart from bad JSON before parsing, because empty text would fail to parse with a less
  // helpful message.
  if (body.empty()) return {{"response", "", "is empty, expected " + type}};
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return {{"response", "", "is not valid JSON"}};
  std::vector<Issue> issues;
  for (auto& f : d.validator->validate(*schema, value, "", jsonschema::Direction::response)) {
    issues.push_back({"response", std::move(f.pointer), std::move(f.message)});
  }
  return issues;
}

}  // namespace respondo::openapi
