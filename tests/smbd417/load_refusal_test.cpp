// Loading the 4.17 library: it registers only with the server version its
// declarations were written for, and says why it refuses any other. The
// server here is this program, which exports the few functions the library
// looks up when it is loaded.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {
std::string g_version;
std::string g_log;
int g_registered = 0;
int g_registered_version = 0;
std::string g_registered_name;
} // namespace

extern "C" {
const char *samba_version_string(void) { return g_version.c_str(); }
bool dbgtext(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_log += buf;
    return true;
}
uint32_t smb_register_vfs(int version, const char *name, const void *)
{
    ++g_registered;
    g_registered_version = version;
    g_registered_name = name;
    return 0;
}
// Looked up at load time, never called by it.
void *synthetic_smb_fname() { return nullptr; }
void *vfs_add_fsp_extension_notype() { return nullptr; }
void *vfs_fetch_fsp_extension() { return nullptr; }
void vfs_remove_fsp_extension() {}
void *_tevent_req_create() { return nullptr; }
void *_tevent_req_data() { return nullptr; }
void _tevent_req_done() {}
void *tevent_req_post() { return nullptr; }
void tevent_req_received() {}
void become_root() {}
void unbecome_root() {}
}

namespace {

TEST(Smbd417Load, RegistersOnlyWithItsServerVersion)
{
    void *lib = dlopen(TARQ417_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // The library shows the server nothing but its entry point.
    EXPECT_EQ(dlsym(lib, "smb_vfs_call_open"), nullptr);
    EXPECT_EQ(dlsym(lib, "talloc_tos"), nullptr);
    auto init = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "samba_init_module"));
    ASSERT_NE(init, nullptr);

    struct Case {
        const char *version;
        bool loads;
    } const cases[] = {
        {"4.17.12-Debian", true}, {"4.17.12", false}, {"4.17.13-Debian", false}, {"4.18.0", false}, {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        g_version = c.version;
        g_log.clear();
        g_registered = 0;
        const uint32_t status = init();
        if (c.loads) {
            EXPECT_EQ(status, 0u) << g_log;
            EXPECT_EQ(g_registered, 1);
            EXPECT_EQ(g_registered_version, 47);
            EXPECT_EQ(g_registered_name, "tarqvfs_stream");
        } else {
            EXPECT_NE(status, 0u);
            EXPECT_EQ(g_registered, 0);
            EXPECT_NE(g_log.find("written for server version \"4.17.12-Debian\", this server is \"" +
                                 std::string(c.version) + "\"; not loading"),
                      std::string::npos)
                << g_log;
        }
    }
    dlclose(lib);
}

} // namespace
