// Pieces shared by the crash-point sweep and the power-cut sweep: the steps
// of a recorded update (from `strace -f -y -ttt`), the reference copies of the
// old and new images with the script that records what an appliance holds,
// and the summaries of that state for the tables.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace sweep {

using tarq::test::UpdateAppliance;

// Turns an strace record of an update into numbered steps and describes the state of an appliance
// after a cut, for the sweep tables. StepsFromTrace reads each line through ParseTraceLine. It
// treats the first pid it sees as the updater and keeps only the calls it recognises as Steps.
// Children forked by the updater are tied back to their clone step once they exec. AddReferences
// must run before the /sweep/state script it installs is used; that script prints key=value lines,
// which ParseState turns into the map that BootSetAndVerified, BootSummary and StateSummary read.
inline constexpr const char *kStrace = "/usr/bin/strace";
// System calls whose entries are steps (when made by the updater process).
inline constexpr const char *kTraced =
    "clone,clone3,fork,vfork,execve,mount,umount2,rename,renameat,renameat2,pwrite64,write,semop,semtimedop,"
    "unlink,unlinkat";

struct Step {
    // Filled in only after parsing ends, from the position in the final vector.
    int index = 0;     // 1-based row number
    std::string call;  // system call name
    // Counted over every non-resumed updater line of that call name, including ones later dropped
    // as uninteresting, so the ordinal follows all traced calls of that name and not just the kept
    // rows.
    int nth = 0;       // ordinal of this call in the updater process (1-based)
    double t = 0;      // seconds since the updater started (record run, under strace)
    std::string what;  // what the program was doing
    std::string phase; // last progress entry written before the step
    std::string args;  // raw arguments, to check the kill run hit the same call
};

// The result is exactly max characters when cut, e.g. a 100-character string with max 90 becomes
// 87 characters plus "...".
inline std::string Trim(std::string s, size_t max = 90)
{
    if (s.size() > max)
        s = s.substr(0, max - 3) + "...";
    return s;
}

// strace prints strings with C escapes; the table wants them readable.
inline std::string Unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? ' ' : c == 't' ? ' ' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first double-quoted string of an argument text.
inline std::string FirstString(const std::string &args, size_t from = 0)
{
    // `from` lets callers skip earlier strings; a quote preceded by a backslash does not end the
    // string, and with no closing quote the text runs to the end.
    const size_t a = args.find('"', from);
    if (a == std::string::npos)
        return "";
    size_t b = a + 1;
    while (b < args.size() && !(args[b] == '"' && args[b - 1] != '\\'))
        ++b;
    return args.substr(a + 1, b - a - 1);
}

// The Markdown table must not see pipes.
inline std::string Cell(std::string s)
{
    for (char &c : s)
        if (c == '|')
            c = '/';
    return s;
}

// Each word is wrapped in single quotes and separated by a space, e.g. {"a", "b c"} gives 'a' 'b
// c'.
inline std::string ShellWords(const std::vector<std::string> &argv)
{
    std::string out;
    for (const auto &w : argv)
        out += (out.empty() ? "'" : " '") + w + "'";
    return out;
}

// ---------------------------------------------------------------- record

struct TraceLine {
    int pid = 0;
    double t = 0;
    std::string call, args, ret;
    // Set for "<... call resumed>" lines, which finish a call printed earlier as unfinished; those
    // carry no args.
    bool resumed = false;
};

inline std::optional<TraceLine> ParseTraceLine(const std::string &line)
{
    // Needs the pid prefix of -f and the seconds.fraction stamp of -ttt; any other line is not a
    // trace line.
    static const std::regex head(R"(^(\d+)\s+(\d+\.\d+)\s+(.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, head))
        return std::nullopt;
    TraceLine tl;
    tl.pid = std::stoi(m[1]);
    tl.t = std::stod(m[2]);
    std::string rest = m[3];
    // Signal ("---") and exit ("+++") notices are not calls.
    if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
        return std::nullopt;
    if (rest.rfind("<... ", 0) == 0) {
        tl.resumed = true;
        // "<... " is five characters, so the call name runs from offset 5 to the next space, e.g.
        // "<... clone3 resumed>" gives "clone3".
        const size_t sp = rest.find(' ', 5);
        tl.call = rest.substr(5, sp - 5);
    } else {
        const size_t paren = rest.find('(');
        if (paren == std::string::npos)
            return std::nullopt;
        tl.call = rest.substr(0, paren);
        tl.args = rest.substr(paren + 1);
    }
    // The last " = " is taken, so ret is e.g. "4321" or "-1 EINVAL (Invalid argument)"; an
    // unfinished line has none and leaves ret empty.
    const size_t eq = rest.rfind(" = ");
    if (eq != std::string::npos)
        tl.ret = rest.substr(eq + 3);
    return tl;
}

// Steps of the updater process from an `strace -f -y -ttt` output.
// `startTime` (when given) gets the absolute time of the first traced line.
inline std::vector<Step> StepsFromTrace(const std::string &trace, double *runSeconds, double *startTime = nullptr)
{
    std::vector<Step> steps;
    std::map<std::string, int> counts;
    std::map<int, size_t> childOf; // child pid -> step index waiting for its command
    long pendingClone = -1;        // step whose clone has not returned yet
    // Pids other than the updater that have printed at least one line.
    std::set<int> seen;
    std::string phase = "-";
    int updater = 0;
    double t0 = 0, tEnd = 0;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        auto tl = ParseTraceLine(line);
        if (!tl)
            continue;
        // The first parsed line fixes both the updater pid and the zero of time.
        if (!updater) {
            updater = tl->pid;
            t0 = tl->t;
        }
        // Any pid moves the end time, so the run length covers children's last lines too.
        tEnd = tl->t;
        if (tl->pid != updater) {
            // A vfork-style clone3 returns only after its child has run exec:
            // the first line of a new pid belongs to the pending clone.
            if (seen.insert(tl->pid).second && pendingClone >= 0 && !childOf.count(tl->pid)) {
                childOf[tl->pid] = static_cast<size_t>(pendingClone);
                pendingClone = -1;
            }
            auto it = childOf.find(tl->pid);
            if (it != childOf.end() && tl->call == "execve" && !tl->resumed) {
                // ["sh", "-c", "cmd"]: the command line; otherwise the argv.
                const size_t lb = tl->args.find('[');
                std::vector<std::string> argv;
                size_t at = lb;
                // At most eight argv words are read, stopping at the first quote past the closing
                // bracket.
                while (at != std::string::npos && argv.size() < 8) {
                    const size_t q = tl->args.find('"', at);
                    const size_t rb = tl->args.find(']', lb);
                    if (q == std::string::npos || q > rb)
                        break;
                    argv.push_back(FirstString(tl->args, q));
                    // Jumps past the closing quote: for ["sh", ... q is 1, "sh" has size 2, so at
                    // becomes 5.
                    at = q + argv.back().size() + 2;
                }
                std::string what;
                // ["sh","-c","sync"] gives "run: sync", while ["/bin/cp","a","b"] gives "run:
                // /bin/cp a b".
                if (argv.size() >= 3 && argv[1] == "-c")
                    what = argv[2];
                else
                    for (const auto &w : argv)
                        what += (what.empty() ? "" : " ") + w;
                steps[it->second].what = "run: " + Unescape(what);
                // Erased so that later execs by the same child do not rename the step.
                childOf.erase(it);
            }
            continue;
        }
        if (tl->resumed) {
            if (pendingClone >= 0 &&
                (tl->call == "clone" || tl->call == "clone3" || tl->call == "vfork" || tl->call == "fork")) {
                // A resumed clone's return value is the child pid; if that child already printed,
                // the first-line rule above claimed it and it is not mapped again.
                const int child = std::atoi(tl->ret.c_str());
                if (!seen.count(child))
                    childOf[child] = static_cast<size_t>(pendingClone);
                pendingClone = -1;
            }
            continue;
        }
        const int nth = ++counts[tl->call];
        Step s{0, tl->call, nth, tl->t - t0, "", phase, tl->args};
        const std::string &a = tl->args;
        if (tl->call == "clone" || tl->call == "clone3" || tl->call == "fork" || tl->call == "vfork") {
            s.what = "run: (a child)";
            steps.push_back(s);
            // An empty ret means the clone was printed unfinished, so the child is matched later
            // by the resume or by its first line.
            if (tl->ret.empty())
                pendingClone = static_cast<long>(steps.size() - 1);
            else
                childOf[std::atoi(tl->ret.c_str())] = steps.size() - 1;
            continue;
        } else if (tl->call == "mount") {
            // The target is the first string after the first comma: mount("src", "/x", ...) gives
            // "mount src on /x".
            s.what = "mount " + FirstString(a) + " on " + FirstString(a, a.find(',') + 1);
        } else if (tl->call == "umount2") {
            s.what = "unmount " + FirstString(a);
            if (tl->ret.rfind("-1 EINVAL", 0) == 0)
                s.what += " (nothing mounted there)";
        } else if (tl->call.rfind("rename", 0) == 0) {
            const std::string from = FirstString(a);
            // The second path is searched from just past the first one's closing quote:
            // rename("/a", "/b") gives "rename /a to /b".
            s.what = "rename " + from + " to " + FirstString(a, a.find(from) + from.size() + 1);
        } else if (tl->call == "pwrite64" && a.find("</tmp/update.progress>") != std::string::npos) {
            std::string entry = FirstString(a);
            // Keeps text up to the second colon, e.g. "3:40:copy" gives "3:40"; with fewer colons
            // the entry is kept whole.
            entry = entry.substr(0, entry.find(':', entry.find(':') + 1));
            s.what = "progress " + entry;
            phase = entry;
        } else if (tl->call == "write" && a.find("</var/log/tarqupdate.log>") != std::string::npos) {
            // "<date> <time>\t<message>\n": the message only.
            std::string raw = FirstString(a);
            // strace prints the tab as the two characters \t, hence the offset of 2.
            const size_t tab = raw.find("\\t");
            s.what = "journal: " + Unescape(tab == std::string::npos ? raw : raw.substr(tab + 2));
        } else if (tl->call == "write" && a.find("tarq_install_flag>") != std::string::npos) {
            s.what = FirstString(a) == "1" ? "install flag raised" : "install flag lowered";
        } else if (tl->call == "semop" || tl->call == "semtimedop") {
            // Any sem_op=-1 in the arguments counts as taking the lock; every other semop counts
            // as releasing it.
            s.what = a.find("sem_op=-1") != std::string::npos ? "boot lock taken" : "boot lock released";
        } else if (tl->call == "unlinkat") {
            // The directory comes from the first <path> annotation, normally the dirfd's; without
            // one it shows "?".
            const size_t lt = a.find('<'), gt = a.find('>');
            const std::string dir = lt < gt && gt != std::string::npos ? a.substr(lt + 1, gt - lt - 1) : "?";
            s.what = "remove " + dir + "/" + FirstString(a);
        } else if (tl->call == "unlink") {
            s.what = "remove " + FirstString(a);
        } else {
            // Dropped here after the ordinal was already counted.
            continue; // other writes and calls only count
        }
        steps.push_back(s);
    }
    for (size_t i = 0; i < steps.size(); ++i)
        steps[i].index = static_cast<int>(i) + 1;
    *runSeconds = tEnd - t0;
    if (startTime)
        *startTime = t0;
    return steps;
}

// ---------------------------------------------------------------- one point

// Reference copies of the old and the new images, for telling them apart.
inline void AddReferences(UpdateAppliance &a)
{
    using namespace tarq::test;
    a.fx.File("/sweep/old/zImage", a.OldKernel()).File("/sweep/old/rd.gz", a.OldRamdisk());
    // A bootable appliance starts with the loader the patch carries too.
    std::string oldStage2 = "old legacy loader\n";
    // When several stage2 entries exist, the last one wins.
    for (const auto &[name, content] : a.patch.files)
        if (name == "stage2" && a.Bootable())
            oldStage2 = content;
    a.fx.File("/sweep/old/grub_cksum.tarq", kOldGrubCksum).File("/sweep/old/stage2", oldStage2);
    a.fx.File("/sweep/old/checksum.tarq", a.OldBootList());
    // The patch's image fields are dereferenced, so they must be set before this is called.
    a.fx.File("/sweep/new/zImage", *a.patch.zImage).File("/sweep/new/rd.gz", *a.patch.rdGz);
    a.fx.File("/sweep/new/grub_cksum.tarq", *a.patch.grubCksum);
    for (const auto &[name, content] : a.patch.files)
        if (name == "stage2")
            a.fx.File("/sweep/new/stage2", content);
    a.fx.FileFromHost("/sweep/probe", CRASH_PROBE, 0755);
    // The script classifies each file against the reference copies, checking old first, so a file
    // equal to both reads "old". The keys and the exact value strings it prints are the ones
    // ParseState and the summaries below look for.
    a.fx.File("/sweep/state", R"sh(#!/bin/sh
# key=value lines: the state of the appliance as a boot or a retry finds it.
p=/sweep/probe
cls() { # file reference-name -> old | new | other | absent
  [ -e "$1" ] || { echo absent; return; }
  if cmp -s "$1" /sweep/old/$2; then echo old; elif cmp -s "$1" /sweep/new/$2; then echo new; else echo other; fi
}
echo "mounts=$(awk '$2=="/tmp/bootmnt"||$2=="/tmpRoot"{printf "%s@%s ", $1, $2}' /proc/mounts)"
echo "semval=$($p semval)"
echo "install_flag=$(cat /proc/sys/kernel/tarq_install_flag 2>/dev/null)"
mkdir -p /sweep/b2 /sweep/b1
sync
if mount -t ext2 /dev/tarqboot2 /sweep/b2 2>/dev/null; then
  echo "boot2_verify=$($p verify /sweep/b2)"
  for n in zImage rd.gz grub_cksum.tarq checksum.tarq; do echo "boot2_$n=$(cls /sweep/b2/$n $n)"; done
  umount /sweep/b2
else echo "boot2_verify=unmountable"; fi
if mount -t ext2 /dev/tarqboot1 /sweep/b1 2>/dev/null; then
  echo "boot1_verify=$($p verify /sweep/b1/boot/grub)"
  echo "boot1_stage2=$(cls /sweep/b1/boot/grub/stage2 stage2)"
  umount /sweep/b1
else echo "boot1_verify=unmountable"; fi
b=/volume1/tarqb@ckup
if [ -d $b ]; then
  printf 'backup='; for f in $b/*; do [ -e "$f" ] && printf '%s:%s ' "${f##*/}" "$(cls "$f" "${f##*/}")"; done; echo
  [ -e $b/.backup-record ] && echo "backup_record=$(tr '\n' ' ' < $b/.backup-record)"
else echo "backup=none"; fi
printf 'staged='; for n in TarqUpgrade.tar TarqUpgrade.tar.gz TarqUpgradePackages TarqUpgradeIndexdb.txz TarqUpgradeTarqhdpackImg.txz checksum.tarq; do
  [ -e /volume1/$n ] && printf '%s ' $n; done; echo
[ -e /volume1/checksum.tarq ] && echo "staged_verify=$($p verify /volume1)"
printf 'patch_left='; for n in hda1.tgz packages indexdb.txz tarqhdpack_img.txz; do
  [ -e "/volume1/upd@te/$n" ] && printf '%s ' $n; done; echo
printf 'tmp_left='; for n in /tmp/checksum.tarq.tmp /tmp/checksum.tarq.boot1 /tmp/checksum.tarq.recover /tmp/.@DDPGDUMP.sh; do
  [ -e $n ] && printf '%s ' ${n##*/}; done; echo
echo "progress=$(head -c 12 /tmp/update.progress 2>/dev/null | cut -d: -f1,2)"
echo "journal=$(tail -n 1 /var/log/tarqupdate.log 2>/dev/null | cut -f2-)"
)sh",
              0755);
}

// Splits at the first '=', so values may hold '='. Lines without one are skipped, a repeated key
// keeps its last value, and trailing spaces from the script's printf loops are removed.
inline std::map<std::string, std::string> ParseState(const std::string &text)
{
    std::map<std::string, std::string> kv;
    for (const auto &line : tarq::test::SplitLines(text)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

// ---------------------------------------------------------------- judging

// Boot partition 2 verifies and holds one whole image set ("old" or "new").
inline bool BootSetAndVerified(const std::map<std::string, std::string> &st, const std::string &set)
{
    // A missing key yields an empty string, which never equals "0x0" or a set name.
    auto get = [&](const char *k) {
        auto it = st.find(k);
        return it == st.end() ? std::string() : it->second;
    };
    // Only the kernel, ramdisk and checksum file are compared; checksum.tarq's class is not
    // checked.
    return get("boot2_verify") == "0x0" && get("boot2_zImage") == set && get("boot2_rd.gz") == set &&
           get("boot2_grub_cksum.tarq") == set;
}

inline bool BootNewAndVerified(const std::map<std::string, std::string> &st) { return BootSetAndVerified(st, "new"); }

inline std::string Get(const std::map<std::string, std::string> &st, const std::string &k)
{
    auto it = st.find(k);
    return it == st.end() ? std::string() : it->second;
}

// All three "new" with verify 0x0 gives "boot2 new ✓". If the partition will not mount, the file
// keys are absent and kinds is {""}, giving "boot2  ✗ unmountable".
inline std::string BootSummary(const std::map<std::string, std::string> &st)
{
    const std::string v = Get(st, "boot2_verify");
    std::set<std::string> kinds;
    for (const char *k : {"boot2_zImage", "boot2_rd.gz", "boot2_grub_cksum.tarq"})
        kinds.insert(Get(st, k));
    std::string set = kinds.size() == 1 ? *kinds.begin() : "mixed";
    return "boot2 " + set + (v == "0x0" ? " ✓" : " ✗ " + v);
}

// Only fields that depart from the expected resting state are appended, except the boot, loader,
// lock, flag, progress and journal parts, which always appear.
inline std::string StateSummary(const std::map<std::string, std::string> &st)
{
    std::ostringstream o;
    o << BootSummary(st) << "; boot1 loader " << Get(st, "boot1_stage2") << "; sem " << Get(st, "semval") << ", flag "
      << Get(st, "install_flag");
    if (!Get(st, "mounts").empty())
        o << "; mounted " << Get(st, "mounts");
    if (Get(st, "backup") != "none")
        o << "; backup {" << Get(st, "backup") << "}";
    if (!Get(st, "staged").empty())
        o << "; staged {" << Get(st, "staged") << (Get(st, "staged_verify") == "0x0" ? "✓" : Get(st, "staged_verify"))
          << "}";
    // The untouched case is matched as one exact string, which relies on the script's loop order
    // and on ParseState trimming the trailing space.
    if (Get(st, "patch_left") != "hda1.tgz packages indexdb.txz tarqhdpack_img.txz")
        o << "; patch keeps {" << Get(st, "patch_left") << "}";
    if (!Get(st, "tmp_left").empty())
        o << "; /tmp {" << Get(st, "tmp_left") << "}";
    o << "; progress " << (Get(st, "progress").empty() ? "none" : Get(st, "progress"));
    o << "; journal \"" << Trim(Get(st, "journal"), 40) << "\"";
    return o.str();
}

} // namespace sweep
