// A read-only container registry for tests: serves an OCI image layout folder (index.json and
// blobs/sha256/...) through the service double under /v2/, as the distribution API does: the
// version check, manifests by digest or tag, and blobs by digest. Unknown names answer 404.
#pragma once

#include <string>

#include "testing/double/double.h"

namespace corvella_testing {

// Registers the registry's routes on `service` for the layout at `layout_dir`.
void ServeRegistry(ServiceDouble& service, const std::string& layout_dir);

}  // namespace corvella_testing
