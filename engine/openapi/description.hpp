// An API description (OpenAPI 3.0 or 3.1) loaded for answering: its files bundled into one
// document whose references are all local, and its operations listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/jsonschema/validator.hpp"
#include "engine/lib/result.hpp"

namespace respondo::openapi {

struct Parameter {
  std::string name;   // a header's in lower case
  std::string label;  // as declared, for messages
  std::string in;  // "path", "query", "header", "cookie"
  bool required = false;
  const nlohmann::json* schema = nullptr;  // null: any value
  std::string style;                       // as declared, or the default of `in`
  bool explode = false;
};

struct Operation {
  std::string method;  // upper case: "GET"
  std::string path;    // as described: "/pets/{petId}"
  std::string id;      // operationId, or ""
  const nlohmann::json* node = nullptr;
  std::vector<Parameter> parameters;  // of the path item and the operation, the operation's win
  const nlohmann::json* request_body = nullptr;  // references followed; null: none
  // The security requirements in force (the operation's, else the document's); null or empty:
  // none.
  const nlohmann::json* security = nullptr;
};

struct Description {
  std::string file;     // as given
  std::string version;  // "3.0.3"
  bool openapi30 = true;
  nlohmann::json doc;  // every `$ref` local: other files are bundled under "x-bundled"
  std::string prefix;  // the path of the first `servers` URL ("/v1"), or ""
  std::vector<Operation> operations;
  std::vector<std::string> notes;  // what is read but not used, for one info line
  std::unique_ptr<jsonschema::Validator> validator;

  // The value after following `$ref`s (at most a few levels); the value itself otherwise, or
  // null when a reference names nothing.
  const nlohmann::json* deref(const nlohmann::json& value) const;
};

// Reads and checks the file and the files its references name (relative to the file that
// names them). A fault names the file (as `name`, and the others relative to it), the line and
// the column.
Result<std::shared_ptr<Description>> load_description(const std::string& path,
                                                      const std::string& name);

}  // namespace respondo::openapi
