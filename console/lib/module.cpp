// The Node-API entry: registration puts `napiRun` on the exports; a call returns a Promise and
// runs the console on a worker of the shared run time, settled from there through a
// thread-safe function.
#include <node_api.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "console/lib/console_run.hpp"
#include "engine/lib/app.hpp"
#include "engine/lib/runtime.hpp"
#include "engine/lib/version.hpp"

namespace respondo::console {

namespace {

// Two for the run time's own tasks while the UI thread sits in the event loop.
constexpr unsigned minimum_workers = 3;
constexpr const char* panic_message = "Panic in async function";

// Travels from the worker to the JavaScript thread through the thread-safe function's queue;
// `message` is read only when `ok` is false.
struct SettleRecord {
  bool ok = true;
  std::string message;
};

// Registrations still alive: each successful module registration adds one and each clean-up hook
// takes one away. The shared run time is stopped at zero.
std::atomic<int> environments{0};

// The text becomes the `code` of the JavaScript error, so callers may compare against it.
const char* status_name(napi_status status) {
  switch (status) {
    case napi_ok:
      return "Ok";
    case napi_invalid_arg:
      return "InvalidArg";
    case napi_object_expected:
      return "ObjectExpected";
    case napi_string_expected:
      return "StringExpected";
    case napi_name_expected:
      return "NameExpected";
    case napi_function_expected:
      return "FunctionExpected";
    case napi_number_expected:
      return "NumberExpected";
    case napi_boolean_expected:
      return "BooleanExpected";
    case napi_array_expected:
      return "ArrayExpected";
    case napi_generic_failure:
      return "GenericFailure";
    case napi_pending_exception:
      return "PendingException";
    case napi_cancelled:
      return "Cancelled";
    case napi_escape_called_twice:
      return "EscapeCalledTwice";
    case napi_handle_scope_mismatch:
      return "HandleScopeMismatch";
    case napi_callback_scope_mismatch:
      return "CallbackScopeMismatch";
    case napi_queue_full:
      return "QueueFull";
    case napi_closing:
      return "Closing";
    case napi_bigint_expected:
      return "BigintExpected";
    case napi_date_expected:
      return "DateExpected";
    case napi_arraybuffer_expected:
      return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected:
      return "DetachableArraybufferExpected";
    case napi_would_deadlock:
      return "WouldDeadlock";
    default:
      return "Unknown";
  }
}

// Raises a JavaScript exception for a failed Node-API call. A null `fallback` means Node's own
// description of the last error is wanted.
void throw_status(napi_env env, napi_status status, const char* fallback) {
  const napi_extended_error_info* info = nullptr;
  const char* message = fallback;
  // Read before any other Node-API call, since the next one may overwrite the last-error record.
  if (!fallback && napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
    message = info->error_message;
  }
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // An exception already pending is left in place, as it is closer to the cause.
  if (!pending) napi_throw_error(env, status_name(status), message ? message : "Node-API failure");
}

// On the JavaScript thread. `env` is null when the environment is going away.
void settle(napi_env env, napi_value, void* context, void* data) {
  // Ownership is taken before the check on `env`, so the record is freed even when the promise can
  // no longer be settled.
  std::unique_ptr<SettleRecord> record(static_cast<SettleRecord*>(data));
  if (!env || !record) return;
  auto deferred = static_cast<napi_deferred>(context);
  if (record->ok) {
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    napi_resolve_deferred(env, deferred, undefined);
    return;
  }
  napi_value code;
  napi_value message;
  napi_value error;
  napi_create_string_utf8(env, status_name(napi_generic_failure), NAPI_AUTO_LENGTH, &code);
  napi_create_string_utf8(env, record->message.c_str(), record->message.size(), &message);
  napi_create_error(env, code, message, &error);
  napi_reject_deferred(env, deferred, error);
}

// Catches everything, because an exception must not escape into the run time's worker. Only
// constant messages reach JavaScript: a missing display is told as it is, while a failed window
// build becomes `panic_message`, its detail having gone to standard error.
SettleRecord console_result() {
  try {
    auto fault = run_console();
    if (!fault) return {};
    return {false, fault->constant ? fault->message : panic_message};
  } catch (...) {
    return {false, panic_message};
  }
}

// Returns at once with a pending promise. A failure during set-up is thrown synchronously; a
// failure of the console itself rejects the promise.
napi_value napi_run(napi_env env, napi_callback_info info) {
  // The arguments and `this` are not used.
  napi_status status = napi_get_cb_info(env, info, nullptr, nullptr, nullptr, nullptr);
  if (status != napi_ok) {
    throw_status(env, status, nullptr);
    return nullptr;
  }

  napi_deferred deferred;
  napi_value promise;
  status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) {
    throw_status(env, status, nullptr);
    return nullptr;
  }

  napi_value resource_name;
  napi_threadsafe_function settle_function;
  status = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &resource_name);
  if (status == napi_ok) {
    // There is no JavaScript function, so `settle` does all the work and receives the deferred as
    // its context. The queue is unbounded (0), and the single initial thread count (1) belongs to
    // the task posted below, which releases it.
    status = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, nullptr,
                                             nullptr, deferred, settle, &settle_function);
  }
  if (status != napi_ok) {
    throw_status(env, status, nullptr);
    return nullptr;
  }

  // This task occupies one worker until the last window closes, which is why `minimum_workers`
  // leaves room for others. It must not touch `env`, which belongs to the JavaScript thread.
  boost::asio::post(Runtime::shared().context(), [settle_function] {
    auto record = std::make_unique<SettleRecord>(console_result());
    if (napi_call_threadsafe_function(settle_function, record.get(), napi_tsfn_blocking) ==
        napi_ok) {
      // Once queued, the record belongs to `settle`; if the call was refused, the unique_ptr still
      // frees it here.
      record.release();
    }
    napi_release_threadsafe_function(settle_function, napi_tsfn_release);
  });
  return promise;
}

// Runs once per environment. With the module loaded in the main thread and one worker thread, the
// first exit lowers the count from 2 to 1 and returns; the second reaches 0 and shuts down.
void clean_up(void*) {
  if (--environments > 0) return;
  // Only queues the request for the UI thread and does not wait for the windows to close.
  request_console_close();
  // The window's log channel lives on the shared context: the log lets go of it first.
  release_engine_log_sink();
  Runtime::shared().stop();
}

}  // namespace

}  // namespace respondo::console

// Node looks this symbol up by name, hence the C linkage and default visibility.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  using namespace respondo::console;
  napi_value function;
  // 7 is the length of "napiRun".
  napi_status status = napi_create_function(env, "napiRun", 7, napi_run, nullptr, &function);
  if (status != napi_ok) {
    throw_status(env, status, "Failed to register function `napi_run`");
    return nullptr;
  }
  status = napi_set_named_property(env, exports, "napiRun", function);
  if (status != napi_ok) {
    throw_status(env, status, "Failed to register function `napi_run`");
    return nullptr;
  }

  napi_value version;
  if (napi_create_string_utf8(env, respondo::version_text(), NAPI_AUTO_LENGTH, &version) !=
          napi_ok ||
      napi_set_named_property(env, exports, "version", version) != napi_ok) {
    throw_status(env, napi_generic_failure, "Failed to register `version`");
    return nullptr;
  }

  // Reached only with all exports in place, so a failed registration neither starts the run time
  // nor raises a count that no hook would lower.
  auto& runtime = respondo::Runtime::shared();
  runtime.start(respondo::Runtime::default_workers(minimum_workers));
  ++environments;
  napi_add_env_cleanup_hook(env, clean_up, nullptr);
  return exports;
}
