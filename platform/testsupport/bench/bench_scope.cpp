// Linked into every benchmark (see the top-level CMakeLists.txt). A benchmark gives its
// programs a namespace of its own (WOX_NAMESPACE, set in its main); when it ends, the
// named objects of that namespace and of the namespaces below it go, so that a run of
// the benchmarks leaves no shared-memory object or queue behind. A namespace the
// benchmark was started in (a device's, a test's) is never touched.
#include <stdlib.h>

#include <string>

#include "platform/testsupport/scope_tidy.h"

namespace {

struct BenchScope {
  std::string given;  // WOX_NAMESPACE when the benchmark started
  BenchScope() {
    const char* ns = getenv("WOX_NAMESPACE");
    given = ns ? ns : "";
  }
  ~BenchScope() {
    const char* ns = getenv("WOX_NAMESPACE");
    if (ns && *ns && given != ns) woxTidyScope(ns, woxDefaultChannels);
  }
};

const BenchScope benchScope;

}  // namespace
