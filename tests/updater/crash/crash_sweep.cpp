// The crash-point sweep: what an update leaves behind when the updater is
// killed at any one of its external steps, and whether the next attempt
// repairs it.
//
// 1. Record: the normal update that succeeds runs once in the appliance
//    sandbox under `strace -f`; every external step of the updater process
//    (a child started, a mount, an unmount, a rename, a progress or journal
//    entry, the boot lock and install flag, a file removal) becomes one row,
//    keyed by its system call and that call's ordinal in the updater process.
// 2. For each chosen row, a fresh appliance runs the same update under
//    `strace -e inject=<call>:signal=KILL:when=<ordinal>` (the updater only,
//    children untraced), so SIGKILL arrives as the updater enters that call:
//    the step itself is not done, everything before it is.
// 3. A shell script in the appliance records the state left behind (boot
//    partitions checked by the updater's own checksum routine, semaphore,
//    install flag, mounts, backup folder, staged files, progress, journal),
//    then retries the updater exactly as it was started and records the same
//    state again, plus what the retry saved in the backup folder.
// 4. The rows become a Markdown table (--table), and the exit status says
//    whether every retry completed.
//
//   updater_crash_sweep [--all | --ci | --points 3,7,12] [--jobs N] [--table FILE]
//
// Exit status: 0 every chosen point recovered; 1 some did not (or the record
// failed); 77 the sandbox or strace is not available here (a CTest skip).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sweep_common.h"

namespace fs = std::filesystem;

namespace {

using namespace sweep;

struct Outcome {
    std::map<std::string, std::string> kill, retry; // key=value states
    std::string killedCall;                         // last traced line of the kill run
    bool hit = false;                               // the updater died of SIGKILL
    bool matched = true;                            // ... at the recorded call
    std::string setupError;
    double seconds = 0;
};

// The script of one kill point: killed run, state, retry, state.
std::string PointScript(const UpdateAppliance &a, const Step &s)
{
    const std::string cmd = ShellWords(a.Command());
    std::ostringstream sh;
    sh << "S=/tmp/sweep; mkdir -p $S\n"
       << kStrace << " -y -ttt -o $S/kill.trace -e trace=" << s.call << " -e inject=" << s.call
       << ":signal=KILL:when=" << s.nth << " " << cmd << " >/dev/null 2>&1\n"
       << "/sweep/state > $S/kill.state\n"
       // What the retry saves in the backup folder: looked at once the retry
       // has written its own progress (newer than the mark) and is past P 30.
       << "touch $S/mark; sleep 0.01\n"
       << "( while [ ! -e $S/retry.done ]; do\n"
       << "    if [ -n \"$(find /tmp/update.progress -newer $S/mark 2>/dev/null)\" ]; then\n"
       << "      case $(head -c 7 /tmp/update.progress) in\n"
       << "        P:40:*|P:60:*|P:70:*|P:80:*|P:90:*|P:100:*|C:*)\n"
       << "          b=/volume1/tarqb@ckup; printf 'backup_taken=' > $S/retry.backup\n"
       << "          for f in $b/*; do [ -e \"$f\" ] && printf '%s:%s ' \"${f##*/}\" \"$(cmp -s \"$f\" "
          "/sweep/old/${f##*/} && echo old || { cmp -s \"$f\" /sweep/new/${f##*/} && echo new || echo other; })\" "
          ">> $S/retry.backup; done; echo >> $S/retry.backup; exit 0;;\n"
       << "      esac\n"
       << "    fi; sleep 0.02; done ) &\n"
       << cmd << " >/dev/null 2>&1; echo \"retry_status=$?\" > $S/retry.state; touch $S/retry.done; wait\n"
       << "/sweep/state >> $S/retry.state; cat $S/retry.backup >> $S/retry.state 2>/dev/null; true\n";
    return sh.str();
}

Outcome RunPoint(const Step &s)
{
    Outcome o;
    UpdateAppliance a;
    std::string why;
    if (!a.Build(&why)) {
        o.setupError = why;
        return o;
    }
    AddReferences(a);
    const auto r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", PointScript(a, s)});
    if (!r.SetupError().empty()) {
        o.setupError = r.SetupError();
        return o;
    }
    o.kill = ParseState(r.ReadFile("/tmp/sweep/kill.state").value_or(""));
    o.retry = ParseState(r.ReadFile("/tmp/sweep/retry.state").value_or(""));
    const std::string trace = r.ReadFile("/tmp/sweep/kill.trace").value_or("");
    o.hit = trace.find("+++ killed by SIGKILL") != std::string::npos;
    // The last call of that name before the kill is the one the signal met.
    std::string last;
    for (const auto &line : tarq::test::SplitLines(trace)) {
        const size_t sp = line.find(' ');
        const std::string rest = sp == std::string::npos ? line : line.substr(sp + 1);
        if (rest.rfind(s.call + "(", 0) == 0)
            last = rest.substr(s.call.size() + 1);
    }
    o.killedCall = last;
    // Calls whose arguments do not carry addresses or times must repeat exactly.
    if (s.call == "mount" || s.call == "umount2" || s.call.rfind("rename", 0) == 0 || s.call == "pwrite64" ||
        s.call == "unlink")
        o.matched = last.rfind(s.args.substr(0, s.args.find(')')), 0) == 0 ||
                    last.substr(0, last.find(')')) == s.args.substr(0, s.args.find(')'));
    return o;
}

// Problems of a retry: empty when the retry completed and left the appliance
// as a successful update leaves it.
std::vector<std::string> RetryProblems(const Outcome &o)
{
    std::vector<std::string> p;
    const auto &r = o.retry;
    if (!o.setupError.empty())
        return {"sandbox: " + o.setupError};
    if (!o.hit)
        p.push_back("the kill did not happen");
    if (Get(r, "retry_status") != "0")
        p.push_back("retry exit " + Get(r, "retry_status"));
    if (Get(r, "progress") != "R:0")
        p.push_back("progress " + Get(r, "progress"));
    if (!BootNewAndVerified(r))
        p.push_back("boot partition 2 not the verified new set");
    if (Get(r, "semval") != "1")
        p.push_back("boot lock semaphore " + Get(r, "semval"));
    if (Get(r, "backup") != "none")
        p.push_back("backup folder left");
    if (Get(r, "staged_verify") != "0x0" || Get(r, "staged").find("TarqUpgrade.tar.gz") == std::string::npos ||
        Get(r, "staged").find("TarqUpgradePackages") == std::string::npos)
        p.push_back("staged files incomplete (" + Get(r, "staged") + ", list " + Get(r, "staged_verify") + ")");
    // What a retry keeps of the backup (the rule of TARQBootBackupPatch and
    // TARQBootBackupRemove): while the killed run's record is there, the
    // update never got past its end, and the retry must keep the whole old
    // set it finds. Once the record is gone (the first removal of the
    // clean-up after a finished update), that backup is void: the retry
    // saves the partition as the kill left it (a kill before the record was
    // written left the same state: the old set, untouched).
    const std::string left = Get(o.kill, "backup");
    const std::string taken = Get(r, "backup_taken");
    const bool recordLeft = !Get(o.kill, "backup_record").empty();
    const bool wholeOldBackup =
        left.find("zImage:old") != std::string::npos && left.find("rd.gz:old") != std::string::npos &&
        left.find("grub_cksum.tarq:old") != std::string::npos && left.find("checksum.tarq:old") != std::string::npos;
    if (recordLeft && wholeOldBackup &&
        (taken.find(":new") != std::string::npos || taken.find(":other") != std::string::npos))
        p.push_back("retry did not keep the old set it found with its record (" + taken + ")");
    if (!recordLeft && BootNewAndVerified(o.kill) && taken.find(":old") != std::string::npos)
        p.push_back("retry saved old images over the finished update's partition (" + taken + ")");
    if (!recordLeft && BootSetAndVerified(o.kill, "old") &&
        (taken.find(":new") != std::string::npos || taken.find(":other") != std::string::npos))
        p.push_back("retry did not save the old set the partition held (" + taken + ")");
    return p;
}

std::string RetrySummary(const Outcome &o, const std::vector<std::string> &problems)
{
    std::ostringstream s;
    const auto &r = o.retry;
    s << (problems.empty() ? "**ok**" : "**FAILED**") << ": exit " << Get(r, "retry_status") << ", "
      << Get(r, "progress") << ", " << BootSummary(r) << ", flag " << Get(r, "install_flag");
    if (!Get(r, "mounts").empty())
        s << ", still mounted " << Get(r, "mounts");
    if (!Get(r, "backup_taken").empty())
        s << ", backed up {" << Get(r, "backup_taken") << "}";
    for (const auto &p : problems)
        s << "; " << p;
    return s.str();
}

// ---------------------------------------------------------------- driver

std::vector<int> CiPoints(const std::vector<Step> &steps)
{
    // One point for each phase (progress entry) the update passes, plus every
    // step while boot partition 2 is being rewritten (P 40: the install), plus
    // the first two removals of the finished update's backup (its record,
    // then the first copy: the two sides of the retry rule).
    std::vector<int> pts;
    std::set<std::string> phases;
    int backupRemovals = 0;
    for (const auto &s : steps) {
        const bool first = phases.insert(s.phase).second;
        const bool install = s.phase == "P:40" && (s.what.find("/tmp/bootmnt") != std::string::npos);
        bool cleanup = false;
        if (s.call == "unlinkat" && s.what.find("/tarqb@ckup/") != std::string::npos && backupRemovals < 2) {
            cleanup = true;
            backupRemovals++;
        }
        if (first || install || cleanup)
            pts.push_back(s.index);
    }
    return pts;
}

std::vector<Outcome> RunAll(const std::vector<Step> &steps, const std::vector<int> &points, int jobs)
{
    char tmpl[] = "/tmp/crash-sweep-XXXXXX";
    if (!mkdtemp(tmpl))
        return {};
    const std::string dir = tmpl;
    std::map<pid_t, size_t> running;
    std::vector<Outcome> out(points.size());
    size_t next = 0, done = 0;
    auto resultFile = [&](size_t i) { return dir + "/" + std::to_string(i); };
    while (done < points.size()) {
        while (running.size() < static_cast<size_t>(jobs) && next < points.size()) {
            std::cout.flush();
            const pid_t pid = fork();
            if (pid == 0) {
                const Outcome o = RunPoint(steps[points[next] - 1]);
                std::ofstream f(resultFile(next));
                f << "hit=" << o.hit << "\nmatched=" << o.matched << "\nsetup=" << o.setupError << "\n";
                f << "killed=" << o.killedCall << "\n";
                for (const auto &[k, v] : o.kill)
                    f << "k." << k << "=" << v << "\n";
                for (const auto &[k, v] : o.retry)
                    f << "r." << k << "=" << v << "\n";
                f.close();
                _exit(0);
            }
            running[pid] = next++;
        }
        int status = 0;
        const pid_t pid = wait(&status);
        if (pid < 0)
            break;
        auto it = running.find(pid);
        if (it == running.end())
            continue;
        const size_t i = it->second;
        running.erase(it);
        ++done;
        std::ifstream f(resultFile(i));
        std::string line;
        Outcome &o = out[i];
        while (std::getline(f, line)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "hit")
                o.hit = v == "1";
            else if (k == "matched")
                o.matched = v == "1";
            else if (k == "setup")
                o.setupError = v;
            else if (k == "killed")
                o.killedCall = v;
            else if (k.rfind("k.", 0) == 0)
                o.kill[k.substr(2)] = v;
            else if (k.rfind("r.", 0) == 0)
                o.retry[k.substr(2)] = v;
        }
        if (!f.is_open())
            o.setupError = "the worker left no result (status " + std::to_string(status) + ")";
        const Step &s = steps[points[i] - 1];
        const auto problems = RetryProblems(o);
        std::cout << "[" << done << "/" << points.size() << "] step " << s.index << " " << s.call << "#" << s.nth << " "
                  << Trim(s.what, 60) << ": " << (problems.empty() ? "ok" : "FAILED") << std::endl;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "ci", table;
    std::vector<int> chosen;
    int jobs = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all" || arg == "--ci" || arg == "--list") {
            mode = arg.substr(2);
        } else if (arg == "--points" && i + 1 < argc) {
            mode = "points";
            std::istringstream in(argv[++i]);
            std::string n;
            while (std::getline(in, n, ','))
                chosen.push_back(std::atoi(n.c_str()));
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--table" && i + 1 < argc) {
            table = argv[++i];
        } else {
            std::cerr
                << "usage: updater_crash_sweep [--all | --ci | --list | --points 3,7] [--jobs N] [--table FILE]\n";
            return 2;
        }
    }
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty() || access(kStrace, X_OK) != 0) {
        std::cout << "skipped: " << (why.empty() ? std::string(kStrace) + " missing" : why) << "\n";
        return 77;
    }

    // 1. Record.
    UpdateAppliance a;
    std::string err;
    if (!a.Build(&err)) {
        std::cerr << "patch: " << err << "\n";
        return 1;
    }
    const std::string recordCmd = std::string(kStrace) + " -f -y -ttt -s 200 -o /tmp/sweep.trace -e trace=" + kTraced +
                                  " " + ShellWords(a.Command()) + " >/dev/null 2>&1";
    const auto rec = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", recordCmd});
    if (!rec.SetupError().empty() || rec.ExitStatus() != 0) {
        std::cerr << "the recorded update did not succeed: " << rec.SetupError() << " exit " << rec.ExitStatus() << "\n"
                  << rec.LogDump();
        return 1;
    }
    double runSeconds = 0;
    const auto steps = StepsFromTrace(rec.ReadFile("/tmp/sweep.trace").value_or(""), &runSeconds);
    if (steps.empty()) {
        std::cerr << "no steps recorded\n";
        return 1;
    }
    std::cout << steps.size() << " steps recorded in " << runSeconds << " s\n";

    if (mode == "list") {
        for (const auto &s : steps)
            std::cout << s.index << "\t" << s.call << "#" << s.nth << "\t" << std::fixed << std::setprecision(3) << s.t
                      << "\t" << s.phase << "\t" << s.what << "\n";
        return 0;
    }
    std::vector<int> points;
    if (mode == "all")
        for (const auto &s : steps)
            points.push_back(s.index);
    else if (mode == "ci")
        points = CiPoints(steps);
    else
        for (int p : chosen)
            if (p >= 1 && p <= static_cast<int>(steps.size()))
                points.push_back(p);

    // 2-4. Kill, look, retry, look.
    const auto outcomes = RunAll(steps, points, jobs);
    if (outcomes.size() != points.size()) {
        std::cerr << "the sweep could not run its workers\n";
        return 1;
    }

    // 5. Table.
    int failed = 0, flagLeft = 0;
    std::vector<int> window; // points after which boot partition 2 does not verify
    std::ostringstream md;
    for (size_t i = 0; i < points.size(); ++i) {
        const Step &s = steps[points[i] - 1];
        const Outcome &o = outcomes[i];
        const auto problems = RetryProblems(o);
        failed += !problems.empty();
        if (Get(o.kill, "boot2_verify") != "0x0")
            window.push_back(s.index);
        flagLeft += Get(o.retry, "install_flag") != "0";
        md << "| " << s.index << " | `" << s.call << "#" << s.nth << "` " << s.phase << " | " << Cell(Trim(s.what))
           << (o.matched ? "" : " (kill met a different call)") << " | " << Cell(StateSummary(o.kill)) << " | "
           << Cell(RetrySummary(o, problems)) << " |\n";
    }

    std::ostringstream doc;
    doc << "# Crash-point sweep of a normal update\n\n"
        << "Generated by `make crash-sweep` (tests/updater/crash/crash_sweep.cpp); do not edit by hand.\n\n"
        << "The normal update that succeeds (installed system, patch for the same model, boot partitions 1 and 2,\n"
        << "staging by move) was recorded under `strace -f`: " << steps.size()
        << " external steps of the updater process in " << std::fixed << std::setprecision(1) << runSeconds
        << " s (traced). For each row below, a fresh appliance ran the same update and the updater was killed "
           "with SIGKILL as it entered that step (the step itself not done), the state was recorded, and the "
           "updater was started again exactly as before.\n\n"
        << "Points run: " << points.size() << " (" << (mode == "all" ? "all" : mode) << "); retries that did not "
        << "complete: " << failed << ".\n\n";
    if (!window.empty()) {
        const Step &first = steps[window.front() - 1], &last = steps[window.back() - 1];
        const double end = window.back() < static_cast<int>(steps.size()) ? steps[window.back()].t : last.t;
        doc << "Boot partition 2 does not verify after a kill at steps " << window.front() << " to " << window.back()
            << " (" << window.size() << " of the points run); in the recorded run these steps span "
            << std::setprecision(1) << (end - first.t) * 1000.0 << " ms (from step " << first.index
            << " to the next step after step " << last.index
            << "). The new images are written beside the old ones under temporary names and "
               "renamed into place with the list last, so the partition verifies as neither set only between "
               "the first rename and the rename of the list (new images under the old list); a retry installs the "
               "whole set again. On a partition too small for both sets the images are copied in place, and the "
               "window spans the writing of every image.\n\n";
    }
    if (flagLeft)
        doc << "After " << flagLeft << " of the points run the retry completed but the install-flag count stayed "
            << "raised: the killed updater held the boot lock, SEM_UNDO gave the semaphore back, and nothing gives "
               "back the kernel's writer count (it cannot be told from another writer's). Only a restart clears "
               "it.\n\n";
    doc << "What a retry keeps of the backup folder: the backup is written with its record last and removed "
           "with its record first, every other entry after it in name order, so each point names the same state "
           "in every run. While the record is there the update had not finished, and the retry keeps the old set "
           "it finds (a rollback then puts back the partition as it was before the update). Once the record is "
           "gone the backup is void, and the retry saves the partition as the kill left it: the old set before "
           "the install, the new set after a finished update (a rollback of the retry then keeps the finished "
           "update's images). The retry column fails a point that breaks this rule.\n\n";
    doc << "Columns: step (`call#n` is the n-th call of that name by the updater; then the progress entry in force), "
           "what the program was doing, the state left by the kill (boot partition 2: which image set and whether "
           "its `checksum.tarq` verifies; the loader on boot partition 1; boot lock semaphore value and install "
           "flag count; mounts; backup folder with the kind of each copy; staged files on the volume and whether "
           "their list verifies; patch files not yet moved; temporary lists left in /tmp; progress entry; last "
           "journal message) and the outcome of the retry.\n\n"
        << "| # | step | doing | state left | retry |\n|---|---|---|---|---|\n"
        << md.str();
    if (!table.empty()) {
        std::ofstream out(table);
        out << doc.str();
        std::cout << "table written to " << table << "\n";
    } else {
        std::cout << doc.str();
    }
    std::cout << failed << " of " << points.size() << " retries did not complete\n";
    return failed ? 1 : 0;
}
