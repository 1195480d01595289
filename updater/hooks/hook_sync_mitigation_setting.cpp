// Hook: gives the peer node this node's speculative-execution mitigation
// setting, through a cluster message and the answer file of its handler.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "ha/ha.h"
#include "ha_handler.h"
#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/fd.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/trusted_path.h"

namespace {

struct Commands {
    const char *tarqha;
    const char *crmNode;
};
constexpr Commands kPackage = {"/usr/local/bin/tarqha", "/usr/local/bin/crm_node"};
constexpr Commands kBuiltin = {"/usr/tarq/tarqha/sbin/tarqha", "/usr/bin/crm_node"};

// The cluster services' folder. It is never created or written here, and is
// used only through VLIBCTrustedOpen (root's folder, reached without links):
// see RemoveAnswer and ReadAnswer.
constexpr const char *kHaFolder = "/tmp/ha";
constexpr int kAnswerTests = 42;
constexpr auto kAnswerPause = std::chrono::milliseconds(250);

// The local setting: 0 with *enabled set, -1 logged.
int LocalSetting(bool *enabled)
{
    FILE *in = VLIBCPopenl("/usr/tarq/bin/tarqwebapi", "r", "--exec", "api=TARQ.Core.Hardware.SpectreMeltdown",
                           "method=get", "version=1", static_cast<const char *>(nullptr));
    if (in == nullptr) {
        VLIBC_LOG_ERR("Failed to get KPTI setting");
        return -1;
    }
    std::string out;
    char chunk[1024];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
        out.append(chunk, n);
    const bool readFailed = ferror(in) != 0;
    // The answer is judged by its text below, not by the exit status.
    (void)VLIBCPclose(in);
    if (readFailed) {
        VLIBC_LOG_ERR("Failed to read process output");
        return -1;
    }
    if (hooks::ParseKptiSetting(out, enabled) != 0) {
        VLIBC_LOG_ERR("Failed to check KPTI resposne");
        return -1;
    }
    return 0;
}

// The answer is believed only as root's file in root's "/tmp/ha": another
// user could otherwise answer for the peer.
std::optional<std::string> ReadAnswer(const std::string &path)
{
    const vlibc::Fd fd(VLIBCTrustedOpen(path.c_str(), VLIBC_TRUSTED_FILE));
    if (fd.get() < 0)
        return std::nullopt;
    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t n = vlibc::ReadAll(fd.get(), chunk, sizeof chunk);
        if (n < 0)
            return std::nullopt;
        text.append(chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof chunk)
            return text;
    }
}

// Removes the answer file `name` from "/tmp/ha" only when that is root's
// folder: through a folder planted by another user (or a link in its place)
// the removal could reach elsewhere.
void RemoveAnswer(const std::string &name)
{
    const vlibc::Fd dfd(VLIBCTrustedOpen(kHaFolder, VLIBC_TRUSTED_DIR));
    if (dfd.ok())
        unlinkat(dfd.get(), name.c_str(), 0);
}

// Runs the web API call on the peer through a cluster message and waits for
// the answer file its handler writes. 0 or -1 (logged).
int SetRemote(const Commands &cmd, bool enabled)
{
    const auto name = hooks::ReadLine(cmd.tarqha, {"--remote-name"});
    if (!name) {
        VLIBC_LOG_ERR("Failed to get remote host name");
        VLIBC_LOG_ERR("Failed to get remote hostname");
        return -1;
    }
    const int pid = static_cast<int>(getpid());
    char request[512];
    const int len = snprintf(request, sizeof request,
                             "API_REQ %8d--exec api=TARQ.Core.Hardware.SpectreMeltdown method=set version=1 "
                             "enable_spectre_meltdown_mitigation=%s",
                             pid, enabled ? "true" : "false");
    if (len < 0 || len >= static_cast<int>(sizeof request)) {
        VLIBC_LOG_ERR("Buffer too small");
        return -1;
    }
    const std::string answerName = "ha.webapi.return." + std::to_string(pid);
    const std::string answer = std::string(kHaFolder) + "/" + answerName;
    // An answer left from an earlier process with the same id would be
    // taken for the peer's answer to this request.
    RemoveAnswer(answerName);
    if (hooks::Run(cmd.crmNode, {"--node", name->c_str(), "--mesg", request}) != 0) {
        VLIBC_LOG_ERR("Command failure");
        return -1;
    }
    bool found = false;
    for (int test = 0; test < kAnswerTests; ++test) {
        if (test > 0)
            std::this_thread::sleep_for(kAnswerPause);
        if (access(answer.c_str(), F_OK) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        VLIBC_LOG_ERR("No response: %s", answer.c_str());
        return -1;
    }
    const auto text = ReadAnswer(answer);
    RemoveAnswer(answerName);
    if (!text) {
        VLIBC_LOG_ERR("Can't open remote response file: %s", answer.c_str());
        return -1;
    }
    if (text->empty()) {
        VLIBC_LOG_ERR("Can't read remote response: %s", answer.c_str());
        return -1;
    }
    if (!hooks::WebApiSucceeded(*text)) {
        VLIBC_LOG_ERR("WebAPI failure: %s", text->c_str());
        return -1;
    }
    return 0;
}

} // namespace

int32_t HookSyncMitigationSetting()
{
    if (!HAIsRunning() || !HAIsActiveNode())
        return 0;
    VLIBC_LOG_ERR("Start synchronizing KPTI setting");
    if (HAHasPassiveServer() == 0) {
        VLIBC_LOG_ERR("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (VLIBCFileCheckKeyValue("/etc.defaults/tarqinfo.conf", "support_spectre_meltdown_mitigation", "yes", 0) != 1) {
        VLIBC_LOG_ERR("Do not support KPTI");
        return 0;
    }
    VLIBC_LOG_ERR("Retrieving KPTI setting");
    bool enabled = false;
    if (LocalSetting(&enabled) != 0) {
        VLIBC_LOG_ERR("Failed to get local KPTI setting");
        return -1;
    }
    VLIBC_LOG_ERR("KPTI setting: %s", enabled ? "enabled" : "disabled");
    VLIBC_LOG_ERR("Setting remote KPTI");
    if (SetRemote(hooks::HAPackageInstalled() ? kPackage : kBuiltin, enabled) != 0) {
        VLIBC_LOG_ERR("Failed to set remote KPTI");
        return -1;
    }
    VLIBC_LOG_ERR("Succeeded in synchronizing KPTI setting");
    return 0;
}
