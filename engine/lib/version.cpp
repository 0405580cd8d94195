/*
 * Hands out RESPONDO_VERSION_TEXT so that callers need not include respondo_version.h.
 */
#include "engine/lib/version.hpp"

#include "respondo_version.h"

namespace respondo {

const char* version_text() {
  return RESPONDO_VERSION_TEXT;
}

}  // namespace respondo
