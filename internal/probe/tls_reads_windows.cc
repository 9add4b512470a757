#include "internal/probe/tls_reads.h"

namespace velquist::probe {

bool tlsReadAheadUsable() { return false; }
void tlsReadAhead(void*) {}
bool tlsBuffered(CURL*) { return false; }

}  // namespace velquist::probe
