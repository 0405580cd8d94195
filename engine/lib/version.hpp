// The engine's version and the commit it was built from, such as "0.1.0 (40ebfad)"; a build
// from a tarball has the version alone.
#pragma once

namespace respondo {

const char* version_text();

}  // namespace respondo
