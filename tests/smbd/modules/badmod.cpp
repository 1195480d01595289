// Modules that a server must refuse to load, one per BADMOD_* definition.
#include "smbd/includes.h"

namespace {
const struct vfs_fn_pointers fns = {};
}

#if defined(BADMOD_BADVERSION)
// Built against an older interface.
extern "C" NTSTATUS samba_init_module(void) { return smb_register_vfs(33, "badversion", &fns); }
#elif defined(BADMOD_WRONGNAME)
// Registers, but not under the name it was loaded by.
extern "C" NTSTATUS samba_init_module(void)
{
    return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "someothername", &fns);
}
#elif defined(BADMOD_NOINIT)
// No entry point.
extern "C" int not_an_init_function(void) { return 0; }
#elif defined(BADMOD_FAILINIT)
// Entry point reports a failure without registering.
extern "C" NTSTATUS samba_init_module(void) { return NT_STATUS_NO_MEMORY; }
#else
#error one BADMOD_* mode must be defined
#endif
