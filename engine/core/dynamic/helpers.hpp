// The functions templates may call besides the language's built-ins: times, ids, random draws,
// counters in the state store, made-up names, and text encodings.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/script/script.hpp"

namespace respondo::state {
class Transaction;
}

namespace respondo::dynamic {

struct HelperEnv {
  std::mt19937_64* random = nullptr;  // every draw of the render comes from it
  // The store's transaction the render runs in, when it does.
  state::Transaction* transaction = nullptr;
  // Set when counter() was called outside a transaction: the render must run again inside one.
  bool needs_transaction = false;
  // collection("users"): the items of a collection as they are now, read-only; unset: none.
  std::function<Result<script::Value>(const std::string& name)> collection;
};

// They refer to `env`, which must outlive them.
std::vector<script::HostFunction> helper_functions(HelperEnv& env);

// The state store's space of counter().
inline constexpr const char* counters_space = "counters";

}  // namespace respondo::dynamic
