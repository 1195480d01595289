// The per-thread error record. Plain thread_local storage: no lock, and a
// thread only ever sees its own failures.
#include "vlibc/error.h"

namespace {
struct ErrorRecord {
    uint32_t code = 0;
    const char *file = nullptr;
    int line = 0;
};
thread_local ErrorRecord t_record;
} // namespace

extern "C" void VLIBCErrSet(uint32_t code, const char *file, int line)
{
    t_record.code = code;
    t_record.file = file;
    t_record.line = line;
}

extern "C" uint32_t VLIBCErrGet(void) { return t_record.code; }
extern "C" const char *VLIBCErrorGetFile(void) { return t_record.file; }
extern "C" int VLIBCErrorGetLine(void) { return t_record.line; }
