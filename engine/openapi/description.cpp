/*
 * Loads an API description and the files it refers to, and turns them into one Description.
 * Bundler reads the first file, walks each loaded file for "$ref" strings, loads what they name
 * and rewrites them as pointers within a single JSON document. load_description then checks the
 * version, builds the validator over that document, resolves the recorded references and lists the
 * operations. The order matters: deref goes through the validator, and operations and parameters
 * hold plain pointers into Description::doc, so the document must be in its final place before
 * they are read and stay unchanged afterwards.
 */
#include "engine/openapi/description.hpp"

#include <deque>
#include <filesystem>
#include <map>

#include "engine/lib/fd_io.hpp"
#include "engine/openapi/document.hpp"

namespace respondo::openapi {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// run stores the other files under this key and localize spells it into references, so both must
// agree on it and on the file's index.
constexpr const char* bundle_key = "x-bundled";
// Counted from 0: level 512 is accepted, 513 refused. parse_document already stops YAML at 256
// levels, so this bound matters for JSON.
constexpr int max_walk_depth = 512;

struct LoadedFile {
  std::string name;  // as messages name it
  fs::path path;
  // Kept after parsing so that place can search it for a reference.
  std::string text;
  Document document;
};

// Loads the description's files and makes every reference local to one document.
class Bundler {
 public:
  Result<json> run(const std::string& path, const std::string& name) {
    name_dir_ = fs::path(name).parent_path();
    auto first = add_file(path, name);
    if (!first) return std::move(first).take_error();
    // Files named by references join the queue as they are found.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      std::string pointer;
      if (auto r = walk(files_[i].document.value, i, pointer, 0); !r) {
        return std::move(r).take_error();
      }
    }
    // Only the values are moved out. Names, texts and ref_places stay behind, because
    // load_description calls place after run has returned.
    json root = std::move(files_[0].document.value);
    if (files_.size() > 1) {
      json& bundle = root[bundle_key];
      // Starts at 1 since file 0 is the root itself; the third file loaded lands at
      // "#/x-bundled/2".
      for (std::size_t i = 1; i < files_.size(); ++i) {
        bundle[std::to_string(i)] = std::move(files_[i].document.value);
      }
    }
    return root;
  }

  // Where a reference of a file stands, for messages: "api.yaml:12:9".
  std::string place(std::size_t file, const std::string& pointer, const std::string& ref) const {
    const LoadedFile& f = files_[file];
    std::string at;
    // Filled for YAML only. For JSON the text is searched instead, which finds the first reference
    // with that value, perhaps an earlier one than the one at this pointer. With no place found,
    // the message has just the file and the pointer.
    if (auto it = f.document.ref_places.find(pointer); it != f.document.ref_places.end()) {
      at = it->second;
    } else {
      at = json_ref_place(f.text, ref);
    }
    return f.name + (at.empty() ? "" : ":" + at) + " (" + (pointer.empty() ? "/" : pointer) + ")";
  }

  // A reference noted by walk and resolved later by load_description, once the whole bundle
  // exists. It keeps the spelling from the file for messages, since the document itself holds only
  // the rewritten one.
  struct Pending {
    std::size_t file;
    std::string pointer;
    std::string ref;       // as written
    std::string resolved;  // local to the bundle
  };
  std::vector<Pending> refs;

 private:
  // Returns the index of the file, loading it on first sight. Files that refer to each other
  // therefore end up loaded once each, and the loop in run comes to an end.
  Result<std::size_t> add_file(const fs::path& path, const std::string& name) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec) canonical = path;
    // Compared by canonical path, so "a.yaml" and "./a.yaml" are one file; the name from the first
    // mention stays in messages.
    if (auto it = by_path_.find(canonical.string()); it != by_path_.end()) return it->second;
    auto text = read_regular_file(path.string());
    if (!text) return make_error(name + ": " + text.error());
    auto document = parse_document(name, *text);
    if (!document) return std::move(document).take_error();
    const std::size_t index = files_.size();
    files_.push_back({name, canonical, std::move(*text), std::move(*document)});
    by_path_.emplace(canonical.string(), index);
    return index;
  }

  // Depth-first over one file. `pointer` is a single buffer that grows by one segment per level
  // and is cut back after each call, also on failure. It names the object that holds the "$ref",
  // the same key the YAML reader uses for ref_places.
  Result<void> walk(json& value, std::size_t file, std::string& pointer, int depth) {
    if (depth > max_walk_depth) {
      return make_error(files_[file].name + ": " + pointer + ": nests too deep");
    }
    if (value.is_object()) {
      // A "$ref" that is not a string, such as a property of that name described by an object, is
      // no reference and is walked like other members. String ones count wherever they stand, even
      // inside an example.
      if (auto ref = value.find("$ref"); ref != value.end() && ref->is_string()) {
        auto local = localize(ref->get<std::string>(), file, pointer);
        if (!local) return std::move(local).take_error();
        refs.push_back({file, pointer, ref->get<std::string>(), *local});
        *ref = std::move(*local);
      }
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_structured()) continue;
        const std::size_t length = pointer.size();
        pointer += "/" + jsonschema::pointer_segment(it.key());
        auto r = walk(it.value(), file, pointer, depth + 1);
        pointer.resize(length);
        if (!r) return r;
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_structured()) continue;
        const std::size_t length = pointer.size();
        pointer += "/" + std::to_string(i);
        auto r = walk(value[i], file, pointer, depth + 1);
        pointer.resize(length);
        if (!r) return r;
      }
    }
    return {};
  }

  // "#/a" of file N becomes "#/x-bundled/N/a"; "other.yaml#/a" loads the file first.
  Result<std::string> localize(const std::string& ref, std::size_t file,
                               const std::string& pointer) {
    // "pets.yaml#/Pet" splits into target "pets.yaml" and fragment "/Pet"; loaded as file 2 it
    // becomes "#/x-bundled/2/Pet". Without a "#" the whole text is the target and the reference
    // means the whole file.
    const auto hash = ref.find('#');
    const std::string target = ref.substr(0, hash);
    std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
    std::size_t in_file = file;
    if (!target.empty()) {
      if (target.find("://") != std::string::npos) {
        return make_error("unresolved $ref \"" + ref + "\" at " + place(file, pointer, ref) +
                          ": only files beside the description are read");
      }
      const fs::path path = target.front() == '/'
                                ? fs::path(target)
                                : files_[file].path.parent_path() / fs::path(target);
      // Used for the name in messages only. If "/w/api/main.yaml" was given as "api/main.yaml",
      // then "../common.yaml" in "/w/api/schemas/pet.yaml" gives "common.yaml" relative to the
      // first file, and is reported as "api/common.yaml".
      const fs::path relative = (files_[file].path.parent_path() / target)
                                    .lexically_normal()
                                    .lexically_relative(files_[0].path.parent_path());
      auto added = add_file(path, (name_dir_ / relative).lexically_normal().string());
      if (!added) {
        return make_error("unresolved $ref \"" + ref + "\" at " + place(file, pointer, ref) + ": " +
                          added.error());
      }
      in_file = *added;
    }
    // The first file is the root of the bundle, so its own pointers hold as written.
    if (in_file == 0) return "#" + fragment;
    return std::string("#/") + bundle_key + "/" + std::to_string(in_file) + fragment;
  }

  fs::path name_dir_;
  // A deque because walk holds references into one file's value while add_file appends others:
  // push_back leaves a deque's elements where they are, whereas a vector could move them.
  std::deque<LoadedFile> files_;
  std::map<std::string, std::size_t> by_path_;
};

// Lower case as the path item's keys are; also the order in which one path's operations are
// listed.
const char* const methods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The path of a server URL: "https://h/api/v3/" and "/api/v3" give "/api/v3"; variables take
// their defaults.
std::string server_prefix(const json& server) {
  if (!server.is_object() || !server.contains("url") || !server["url"].is_string()) return "";
  std::string url = server["url"];
  // Replaced before the URL is cut up, because a variable may stand for the scheme, the host or
  // part of the path. One without a string default becomes empty text.
  if (auto vars = server.find("variables"); vars != server.end() && vars->is_object()) {
    for (auto it = vars->begin(); it != vars->end(); ++it) {
      const std::string name = "{" + it.key() + "}";
      std::string value;
      if (it->is_object() && it->contains("default") && (*it)["default"].is_string()) {
        value = (*it)["default"];
      }
      for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at)) {
        url.replace(at, name.size(), value);
        // Steps over the inserted text, so a default that contains its own "{name}" cannot loop
        // forever.
        at += value.size();
      }
    }
  }
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    // The search starts behind "://", so the slash found is the one that begins the path; a URL
    // with a host alone has the prefix "".
    const auto slash = url.find('/', scheme + 3);
    url = slash == std::string::npos ? "" : url.substr(slash);
  }
  if (const auto q = url.find_first_of("?#"); q != std::string::npos) url.resize(q);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty() && url.front() != '/') url = "/" + url;  // a relative URL: from the root
  return url;
}

// Adds the list to `out`, replacing an entry with the same name and place. Called first for the
// path item and then for the operation on a copy of that result, which is how the operation's
// parameters win. Entries without a string name and `in` are skipped.
void read_parameters(const Description& d, const json* list, std::vector<Parameter>& out) {
  if (!list || !list->is_array()) return;
  for (const auto& item : *list) {
    const json* p = d.deref(item);
    if (!p || !p->is_object() || !p->contains("name") || !p->contains("in")) continue;
    if (!(*p)["name"].is_string() || !(*p)["in"].is_string()) continue;
    Parameter parameter;
    parameter.name = (*p)["name"];
    parameter.label = parameter.name;
    parameter.in = (*p)["in"];
    // Header names ignore case, so "X-Id" and "x-id" must count as the same parameter; `label`
    // keeps the declared spelling.
    if (parameter.in == "header") {
      for (char& c : parameter.name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    const auto flag = [&](const char* key, bool otherwise) {
      auto it = p->find(key);
      return it != p->end() && it->is_boolean() ? it->get<bool>() : otherwise;
    };
    const auto text = [&](const char* key, std::string otherwise) {
      auto it = p->find(key);
      return it != p->end() && it->is_string() ? it->get<std::string>() : otherwise;
    };
    // A path parameter is required whatever the description says.
    parameter.required = parameter.in == "path" || flag("required", false);
    if (auto s = p->find("schema"); s != p->end()) parameter.schema = &*s;
    // A parameter described by `content` holds a serialized value: its schema is not checked.
    parameter.style =
        text("style", parameter.in == "query" || parameter.in == "cookie" ? "form" : "simple");
    // The default depends on the style just read: true for "form", false for the others.
    parameter.explode = flag("explode", parameter.style == "form");
    bool replaced = false;
    for (auto& existing : out) {
      if (existing.name == parameter.name && existing.in == parameter.in) {
        existing = parameter;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(std::move(parameter));
  }
}

// Runs once the operations are listed. The flags keep each word to one note however many
// operations use the feature.
void note_unused(Description& d) {
  bool callbacks = false, links = false;
  for (const auto& op : d.operations) {
    if (op.node->contains("callbacks")) callbacks = true;
    if (auto r = op.node->find("responses"); r != op.node->end() && r->is_object()) {
      for (const auto& response : *r) {
        const json* resolved = d.deref(response);
        if (resolved && resolved->is_object() && resolved->contains("links")) links = true;
      }
    }
  }
  if (callbacks) d.notes.push_back("callbacks");
  if (links) d.notes.push_back("links");
  if (d.doc.contains("webhooks")) d.notes.push_back("webhooks");
}

}  // namespace

// Follows at most 16 references. A chain that loops, or is longer, still holds a "$ref" at the end
// and gives null, so callers must test the result. Members beside a "$ref" are not merged in.
const json* Description::deref(const json& value) const {
  const json* at = &value;
  for (int i = 0; i < 16 && at; ++i) {
    if (!at->is_object()) return at;
    auto ref = at->find("$ref");
    if (ref == at->end() || !ref->is_string()) return at;
    at = validator->resolve(ref->get_ref<const std::string&>());
  }
  return at && at->is_object() && at->contains("$ref") ? nullptr : at;
}

Result<std::shared_ptr<Description>> load_description(const std::string& path,
                                                      const std::string& name) {
  Bundler bundler;
  auto bundled = bundler.run(path, name);
  if (!bundled) return std::move(bundled).take_error();
  auto d = std::make_shared<Description>();
  d->file = name;
  d->doc = std::move(*bundled);
  const json& doc = d->doc;
  if (!doc.is_object()) return make_error(name + ": not an OpenAPI description (no object)");
  const auto version = doc.find("openapi");
  if (version == doc.end() || !version->is_string()) {
    return make_error(name + ": not an OpenAPI 3 description (no `openapi` version)" +
                      std::string(doc.contains("swagger") ? ": Swagger 2.0 is not read" : ""));
  }
  d->version = *version;
  if (!d->version.starts_with("3.0") && !d->version.starts_with("3.1")) {
    return make_error(name + ": OpenAPI " + d->version + " is not read (3.0 and 3.1 are)");
  }
  d->openapi30 = d->version.starts_with("3.0");
  d->validator = std::make_unique<jsonschema::Validator>(
      d->doc, jsonschema::Options{.openapi30 = d->openapi30});
  // Done here because a reference may point into a file that was loaded later. The first one that
  // fails, in walking order, is reported with its original text.
  for (const auto& ref : bundler.refs) {
    if (!d->validator->resolve(ref.resolved)) {
      return make_error("unresolved $ref \"" + ref.ref + "\" at " +
                        bundler.place(ref.file, ref.pointer, ref.ref));
    }
  }
  if (auto servers = doc.find("servers");
      servers != doc.end() && servers->is_array() && !servers->empty()) {
    d->prefix = server_prefix((*servers)[0]);
  }
  const json* root_security = doc.contains("security") ? &doc["security"] : nullptr;
  if (auto paths = doc.find("paths"); paths != doc.end() && paths->is_object()) {
    for (auto it = paths->begin(); it != paths->end(); ++it) {
      const json* item = d->deref(it.value());
      // Skips keys that are not paths, such as "x-" extensions.
      if (!item || !item->is_object() || !it.key().starts_with('/')) continue;
      std::vector<Parameter> shared;
      if (auto p = item->find("parameters"); p != item->end()) read_parameters(*d, &*p, shared);
      for (const char* method : methods) {
        auto op = item->find(method);
        if (op == item->end() || !op->is_object()) continue;
        Operation operation;
        operation.method = upper(method);
        operation.path = it.key();
        operation.node = &*op;
        if (auto id = op->find("operationId"); id != op->end() && id->is_string()) {
          operation.id = *id;
        }
        operation.parameters = shared;
        if (auto p = op->find("parameters"); p != op->end()) {
          read_parameters(*d, &*p, operation.parameters);
        }
        if (auto body = op->find("requestBody"); body != op->end()) {
          operation.request_body = d->deref(*body);
        }
        // An operation's own empty list also counts, and so lifts the document's requirements for
        // it.
        operation.security = op->contains("security") ? &(*op)["security"] : root_security;
        d->operations.push_back(std::move(operation));
      }
    }
  }
  note_unused(*d);
  return d;
}

}  // namespace respondo::openapi
