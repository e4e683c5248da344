/* Phase marks for a callgrind run started with --instr-atstart=no: instrument()
 * switches instrumentation on; a thread started after it measures each phase
 * between phase_start() and phase_end(name), which dumps the phase to a file of
 * its own under `name`. Outside valgrind they do nothing. */
#include <valgrind/callgrind.h>

__attribute__((visibility("default"))) void instrument(void) { CALLGRIND_START_INSTRUMENTATION; }

__attribute__((visibility("default"))) void phase_start(void) { CALLGRIND_ZERO_STATS; }

__attribute__((visibility("default"))) void phase_end(const char *name) { CALLGRIND_DUMP_STATS_AT(name); }
