// The power-cut sweep: what the disks of an appliance can hold when the power
// fails at any moment of an update, and whether the update run again from
// there completes.
//
// 1. Record: the normal update that succeeds runs once in the appliance
//    sandbox with boot partitions 1 and 2 and the volume behind the write
//    recorder (tarq/write_log.h), and under `strace -f` for the timeline of
//    what the updater was doing. The log holds every write the kernel sent to
//    the three disks and every cache flush, in one order.
// 2. States: a disk keeps what was written before its last flush; of what was
//    written since, it may keep any part. At each flush (of any disk) the sweep
//    takes: the state in which everything issued before it reached the disks;
//    the state in which nothing written since each disk's own last flush did;
//    the first half of those writes in issue order; and a random half (seeded
//    by the flush's index). States equal to the one before are dropped, and the
//    count is bounded (see ChooseStates).
// 3. Each state: the images are rebuilt from the log, checked as a boot would
//    (`e2fsck -p`; when it asks for more, `e2fsck -fy` so that the sweep can go
//    on, and the table says so), and booted in a fresh appliance: a script
//    records what it finds (boot partition 2 checked by the updater's own
//    list check, the loader on boot partition 1, backup folder and record,
//    staged files and their checksum line), then runs the same update again
//    and records how it ended. The boot partitions are the bootable ones
//    (tarq/boot_disk.h): each state is also started in QEMU, as the power cut
//    left it (the loader reads the partitions unrepaired) and again after
//    `e2fsck -p`, up to two starts each (the second one is the loader's
//    fallback after a start that never came up).
// 4. The rows become a Markdown table (--table); the exit status says whether
//    every retry completed.
//
//   updater_power_sweep [--all | --ci | --list | --states 3,7] [--jobs N] [--table FILE] [--svg FILE]
//
// --svg draws the sweep (writes, flushes, what each state boots) as a picture.
//
// Exit status: 0 every retry completed; 1 some did not (or the record
// failed); 77 the sandbox, strace or e2fsck is not available (a CTest skip).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>

#include "sweep_common.h"
#include "tarq/boot_disk.h"
#include "tarq/write_log.h"

namespace fs = std::filesystem;
using namespace sweep;
using tarq::sandbox::WriteLog;

namespace {

// The recorded disks: boot partitions 1 and 2 (ext2) and the volume (ext4).
const std::vector<std::string> kRecorded = {"tarqboot1", "tarqboot2", "/volume1"};
// Bound of the whole sweep (--all): the states of flushes that find boot
// partition 2 writes pending are all kept, the others thinned evenly.
constexpr size_t kMaxStates = 72;

struct CutState {
    int index = 0;               // 1-based row number
    size_t cut = 0;              // records [0, cut) were issued
    std::string how;             // how it was chosen
    std::vector<size_t> kept;    // write records the disks kept
    size_t pendingBoot = 0;      // boot partition writes after their disk's last flush
    std::vector<size_t> pending; // writes after their disk's last flush
    int group = 0;               // the flush it belongs to
};

struct Outcome {
    std::map<std::string, std::string> found, retry;
    std::string fsck;      // e2fsck results per disk
    bool fsckMore = false; // some disk needed more than -p
    std::string setupError;
    // What starts: new, old, factory or none, with "2nd" when only the
    // second start came up; empty when not booted.
    std::string bootLeft, bootFixed;
    std::string bootNote; // console tails of first starts that did not come up
};

// The boot disk the states are put on (a disk the sandbox built with GRUB);
// empty: states are not booted.
std::string gReferenceDisk;

// What the appliance starts from a disk with these partition images. A
// first start that did not come up leaves its last console lines in `note`.
std::string BootKind(const std::string &boot1, const std::string &boot2, const std::string &dir, std::string *note)
{
    const std::string disk = dir + "/boot-disk.img";
    std::string why;
    if (!tarq::sandbox::AssembleBootDisk(gReferenceDisk, boot1, boot2, disk, &why))
        return "error: " + why;
    tarq::sandbox::BootOptions opt;
    opt.untilBooted = true;
    const auto starts = tarq::sandbox::BootDisk(disk, 2, opt);
    unlink(disk.c_str());
    const auto &last = starts.back();
    if (!last.error.empty())
        return "error: " + last.error;
    if (!starts.front().booted) {
        const auto &tail = starts.front().tail;
        *note += *note == "" ? "" : " // ";
        for (size_t i = tail.size() > 3 ? tail.size() - 3 : 0; i < tail.size(); ++i)
            *note += (i + 3 > tail.size() ? " / " : "") + tail[i];
        *note += " (" + std::to_string(int(starts.front().seconds)) + " s)";
    }
    if (!last.booted)
        return "none";
    const std::string kind = last.partition == 1     ? "factory"
                             : last.build == "42218" ? "new"
                             : last.build == "25556" ? "old"
                                                     : "build " + last.build;
    return kind + (starts.size() > 1 ? " 2nd" : "");
}

std::string DiskLabel(const std::string &name)
{
    return name == "tarqboot1" ? "boot1" : name == "tarqboot2" ? "boot2" : "volume";
}

// "as left / after e2fsck -p" of the boots column.
std::string BootsCell(const Outcome &o)
{
    if (o.bootLeft.empty())
        return "-";
    return o.bootLeft == o.bootFixed ? o.bootLeft : o.bootLeft + " / " + o.bootFixed;
}

bool Boots(const std::string &kind) { return !kind.empty() && kind != "none" && kind.rfind("error", 0) != 0; }

// Every state the rules of the header comment give, in log order.
std::vector<CutState> AllStates(const WriteLog &log)
{
    std::vector<CutState> out;
    std::vector<size_t> issued, pending;
    size_t lastIssuedCount = SIZE_MAX;
    int group = 0;
    auto bootPending = [&](const std::vector<size_t> &p) {
        return size_t(std::count_if(p.begin(), p.end(),
                                    [&](size_t i) { return log.files[size_t(log.records[i].file)] != "/volume1"; }));
    };
    auto durableOnly = [&] {
        std::vector<size_t> k;
        std::set_difference(issued.begin(), issued.end(), pending.begin(), pending.end(), std::back_inserter(k));
        return k;
    };
    auto add = [&](size_t cut, const std::string &how, std::vector<size_t> kept) {
        CutState s;
        s.cut = cut;
        s.how = how;
        s.kept = std::move(kept);
        s.pendingBoot = bootPending(pending);
        s.pending = pending;
        s.group = group;
        out.push_back(std::move(s));
    };
    for (size_t i = 0; i <= log.records.size(); ++i) {
        const bool end = i == log.records.size();
        if (!end && log.records[i].kind == 'W') {
            issued.push_back(i);
            pending.push_back(i);
            continue;
        }
        if (!end && log.records[i].kind != 'F')
            continue;
        ++group;
        const std::string disk = end ? "" : DiskLabel(log.files[size_t(log.records[i].file)]);
        if (issued.size() != lastIssuedCount) {
            lastIssuedCount = issued.size();
            add(i,
                end ? "end of the update: every write reached the disks"
                    : "flush of " + disk + ": every write issued before it reached the disks",
                issued);
            if (!pending.empty() && !end) {
                const std::string n = std::to_string(pending.size());
                add(i, "before the flush of " + disk + ": none of the " + n + " writes since each disk's last flush",
                    durableOnly());
                if (pending.size() >= 2) {
                    auto k = durableOnly();
                    k.insert(k.end(), pending.begin(), pending.begin() + long(pending.size() / 2));
                    add(i,
                        "before the flush of " + disk + ": the first " + std::to_string(pending.size() / 2) +
                            " of those " + n + " writes",
                        k);
                    std::mt19937 rng(static_cast<unsigned>(group));
                    auto r = durableOnly();
                    size_t took = 0;
                    for (size_t w : pending)
                        if (rng() & 1) {
                            r.push_back(w);
                            ++took;
                        }
                    add(i,
                        "before the flush of " + disk + ": a random " + std::to_string(took) + " of those " + n +
                            " writes (seed " + std::to_string(group) + ")",
                        r);
                }
            }
        }
        if (end)
            break;
        // The flush makes its disk's writes durable.
        const int f = log.records[i].file;
        pending.erase(
            std::remove_if(pending.begin(), pending.end(), [&](size_t w) { return log.records[w].file == f; }),
            pending.end());
    }
    return out;
}

// The bound: groups (the states of one flush) with boot partition writes
// pending are kept whole (the install on partition 2 and the loader on
// partition 1, where a boot can be lost); the other groups (the volume:
// backup, staging) are thinned evenly so that the whole stays within
// kMaxStates; the final state is always kept.
std::vector<CutState> ChooseStates(const std::vector<CutState> &all, const WriteLog &log)
{
    std::set<int> bootFiles;
    for (size_t f = 0; f < log.files.size(); ++f)
        if (log.files[f] == "tarqboot1" || log.files[f] == "tarqboot2")
            bootFiles.insert(int(f));
    std::map<int, std::vector<const CutState *>> groups;
    for (const auto &s : all)
        groups[s.group].push_back(&s);
    std::vector<int> boot, other;
    for (const auto &[g, states] : groups) {
        const bool withBoot = std::any_of(states.begin(), states.end(), [&](const CutState *s) {
            return std::any_of(s->pending.begin(), s->pending.end(),
                               [&](size_t w) { return bootFiles.count(log.records[w].file) != 0; });
        });
        (withBoot ? boot : other).push_back(g);
    }
    size_t used = 0;
    for (int g : boot)
        used += groups[g].size();
    std::set<int> keep(boot.begin(), boot.end());
    if (!other.empty()) {
        keep.insert(other.back());
        size_t otherStates = 0;
        for (int g : other)
            otherStates += groups[g].size();
        const double perGroup = double(otherStates) / double(other.size());
        // At least eight groups, so that backup and staging are always sampled.
        const size_t room = std::max<size_t>(used < kMaxStates ? size_t(double(kMaxStates - used) / perGroup) : 0, 8);
        const double step = double(other.size()) / double(std::max<size_t>(room, 1));
        for (double x = 0; size_t(x) < other.size(); x += std::max(step, 1.0))
            keep.insert(other[size_t(x)]);
    }
    std::vector<CutState> out;
    for (const auto &s : all)
        if (keep.count(s.group))
            out.push_back(s);
    for (size_t i = 0; i < out.size(); ++i)
        out[i].index = int(i) + 1;
    return out;
}

// The CI subset: the states of the flush with the most boot partition 2
// writes pending during the install (none kept, a random part kept), and the
// final state.
std::vector<int> CiStates(const std::vector<CutState> &states)
{
    const CutState *most = nullptr;
    for (const auto &s : states)
        if (!most || s.pendingBoot > most->pendingBoot)
            most = &s;
    std::vector<int> pts;
    for (const auto &s : states)
        if (most && s.group == most->group &&
            (s.how.find("none of") != std::string::npos || s.how.find("a random") != std::string::npos))
            pts.push_back(s.index);
    pts.push_back(states.back().index);
    return pts;
}

int Fsck(const std::string &image, const std::string &args)
{
    const int st = std::system(("/sbin/e2fsck " + args + " '" + image + "' >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The script run in the appliance that boots a state.
std::string StateScript(const UpdateAppliance &a)
{
    const std::string cmd = ShellWords(a.Command());
    return "S=/tmp/sweep; mkdir -p $S\n/sweep/state > $S/found.state\n" + cmd +
           " >/dev/null 2>&1; echo \"retry_status=$?\" > $S/retry.state\n/sweep/state >> $S/retry.state; true\n";
}

Outcome RunState(const UpdateAppliance &a, const std::string &recordDir, const WriteLog &log, const CutState &s,
                 const std::string &dir)
{
    Outcome o;
    std::string err;
    tarq::sandbox::Fixture fx = a.fx;
    fx.files.erase(std::remove_if(fx.files.begin(), fx.files.end(),
                                  [](const tarq::sandbox::FileSpec &f) {
                                      return f.location.rfind("tarqboot1:", 0) == 0 ||
                                             f.location.rfind("tarqboot2:", 0) == 0 ||
                                             f.location.rfind("/volume1/", 0) == 0;
                                  }),
                   fx.files.end());
    for (auto &p : fx.partitions)
        p.record = false;
    for (auto &v : fx.volumes)
        v.record = false;
    std::map<std::string, std::string> images;
    for (size_t d = 0; d < log.files.size(); ++d) {
        const std::string img = dir + "/" + tarq::sandbox::RecordFileName(log.files[d]) + ".img";
        if (!tarq::sandbox::RebuildImage(recordDir, log, int(d), s.kept, img, &err)) {
            o.setupError = err;
            return o;
        }
        images[log.files[d]] = img;
    }
    if (!gReferenceDisk.empty())
        o.bootLeft = BootKind(images["tarqboot1"], images["tarqboot2"], dir, &o.bootNote);
    for (size_t d = 0; d < log.files.size(); ++d) {
        const std::string &img = images[log.files[d]];
        int rc = Fsck(img, "-p");
        o.fsck += (o.fsck.empty() ? "" : ", ") + DiskLabel(log.files[d]) + " " + std::to_string(rc);
        if (rc >= 4) {
            o.fsckMore = true;
            o.fsck += " (then -fy: " + std::to_string(Fsck(img, "-fy")) + ")";
        }
        fx.Image(log.files[d], img);
    }
    if (!gReferenceDisk.empty())
        o.bootFixed = BootKind(images["tarqboot1"], images["tarqboot2"], dir, &o.bootNote);
    const auto r = tarq::sandbox::Run(fx, {"/bin/sh", "-c", StateScript(a)});
    if (!r.SetupError().empty()) {
        o.setupError = r.SetupError();
        return o;
    }
    o.found = ParseState(r.ReadFile("/tmp/sweep/found.state").value_or(""));
    o.retry = ParseState(r.ReadFile("/tmp/sweep/retry.state").value_or(""));
    return o;
}

// Boot partition 2 as a boot finds it: the old set, the new set (each whole
// and verified by the list check) or neither.
std::string BootSet(const std::map<std::string, std::string> &st)
{
    if (Get(st, "boot2_verify") != "0x0")
        return "neither";
    std::set<std::string> kinds;
    for (const char *k : {"boot2_zImage", "boot2_rd.gz", "boot2_grub_cksum.tarq"})
        kinds.insert(Get(st, k));
    return kinds.size() == 1 && (*kinds.begin() == "old" || *kinds.begin() == "new") ? *kinds.begin() : "neither";
}

std::vector<std::string> RetryProblems(const Outcome &o)
{
    const auto &r = o.retry;
    if (!o.setupError.empty())
        return {"sandbox: " + o.setupError};
    std::vector<std::string> p;
    if (Get(r, "retry_status") != "0")
        p.push_back("retry exit " + Get(r, "retry_status"));
    if (Get(r, "progress") != "R:0")
        p.push_back("progress " + Get(r, "progress"));
    if (!BootNewAndVerified(r))
        p.push_back("boot partition 2 not the verified new set");
    if (Get(r, "backup") != "none")
        p.push_back("backup folder left");
    if (Get(r, "staged_verify") != "0x0" || Get(r, "staged").find("TarqUpgrade.tar.gz") == std::string::npos ||
        Get(r, "staged").find("TarqUpgradePackages") == std::string::npos)
        p.push_back("staged files incomplete (" + Get(r, "staged") + ", list " + Get(r, "staged_verify") + ")");
    return p;
}

std::string FoundSummary(const Outcome &o)
{
    const auto &st = o.found;
    std::ostringstream s;
    s << "boot2 **" << BootSet(st) << "** (" << BootSummary(st) << "); boot1 loader " << Get(st, "boot1_stage2");
    s << "; backup " << (Get(st, "backup") == "none" ? "none" : "{" + Get(st, "backup") + "}");
    if (!Get(st, "backup_record").empty())
        s << " record {" << Trim(Get(st, "backup_record"), 60) << "}";
    if (!Get(st, "staged").empty())
        s << "; staged {" << Get(st, "staged") << (Get(st, "staged_verify") == "0x0" ? "✓" : Get(st, "staged_verify"))
          << "}";
    if (Get(st, "patch_left") != "hda1.tgz packages indexdb.txz tarqhdpack_img.txz")
        s << "; patch keeps {" << Get(st, "patch_left") << "}";
    return s.str();
}

std::string RetrySummary(const Outcome &o, const std::vector<std::string> &problems)
{
    std::ostringstream s;
    s << (problems.empty() ? "**ok**" : "**FAILED**") << ": exit " << Get(o.retry, "retry_status") << ", "
      << Get(o.retry, "progress") << ", " << BootSummary(o.retry);
    for (const auto &p : problems)
        s << "; " << p;
    return s.str();
}

std::vector<Outcome> RunAll(const UpdateAppliance &a, const std::string &recordDir, const WriteLog &log,
                            const std::vector<CutState> &states, const std::vector<int> &points, int jobs)
{
    char tmpl[] = "/tmp/power-sweep-XXXXXX";
    if (!mkdtemp(tmpl))
        return {};
    const std::string dir = tmpl;
    std::map<pid_t, size_t> running;
    std::vector<Outcome> out(points.size());
    size_t next = 0, done = 0;
    auto resultFile = [&](size_t i) { return dir + "/" + std::to_string(i) + ".result"; };
    while (done < points.size()) {
        while (running.size() < size_t(jobs) && next < points.size()) {
            std::cout.flush();
            const pid_t pid = fork();
            if (pid == 0) {
                const std::string work = dir + "/" + std::to_string(next);
                fs::create_directories(work);
                const Outcome o = RunState(a, recordDir, log, states[size_t(points[next] - 1)], work);
                std::ofstream f(resultFile(next));
                f << "setup=" << o.setupError << "\nfsck=" << o.fsck << "\nfsckmore=" << o.fsckMore
                  << "\nbootleft=" << o.bootLeft << "\nbootfixed=" << o.bootFixed << "\nbootnote=" << o.bootNote
                  << "\n";
                for (const auto &[k, v] : o.found)
                    f << "f." << k << "=" << v << "\n";
                for (const auto &[k, v] : o.retry)
                    f << "r." << k << "=" << v << "\n";
                f.close();
                std::error_code ec;
                fs::remove_all(work, ec);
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
        Outcome &o = out[i];
        for (std::string line; std::getline(f, line);) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "setup")
                o.setupError = v;
            else if (k == "fsck")
                o.fsck = v;
            else if (k == "fsckmore")
                o.fsckMore = v == "1";
            else if (k == "bootleft")
                o.bootLeft = v;
            else if (k == "bootfixed")
                o.bootFixed = v;
            else if (k == "bootnote")
                o.bootNote = v;
            else if (k.rfind("f.", 0) == 0)
                o.found[k.substr(2)] = v;
            else if (k.rfind("r.", 0) == 0)
                o.retry[k.substr(2)] = v;
        }
        if (!f.is_open())
            o.setupError = "the worker left no result (status " + std::to_string(status) + ")";
        const CutState &s = states[size_t(points[i] - 1)];
        std::cout << "[" << done << "/" << points.size() << "] state " << s.index << " (" << Trim(s.how, 70)
                  << "): boot2 " << BootSet(o.found) << ", boots " << BootsCell(o) << ", retry "
                  << (RetryProblems(o).empty() ? "ok" : "FAILED") << std::endl;
        if (!o.bootNote.empty())
            std::cout << "    first start did not come up: " << o.bootNote << std::endl;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return out;
}

// The picture of the sweep: writes and flushes per disk along the time
// line of the recorded run, and under them every state run, at the moment of
// its cut, coloured by what boots (as left, and after e2fsck -p). States of
// the same cut stack upwards. Hovering a mark names the state.
std::string DrawSvg(const WriteLog &log, const std::vector<CutState> &states, const std::vector<int> &points,
                    const std::vector<Outcome> &outcomes, double t0)
{
    const double left = 130, width = 1100, laneH = 34;
    double tMax = 0;
    for (const auto &r : log.records)
        tMax = std::max(tMax, double(r.timeNs) / 1e9 - t0);
    tMax = std::max(tMax, 0.1);
    auto x = [&](double t) { return left + width * std::clamp(t, 0.0, tMax) / tMax; };
    auto tOfCut = [&](size_t cut) {
        return double(log.records[std::min(cut, log.records.size() - 1)].timeNs) / 1e9 - t0;
    };
    std::map<size_t, int> stackOf; // cut -> states drawn there so far
    int maxStack = 1;
    for (int p : points)
        maxStack = std::max(maxStack, ++stackOf[states[size_t(p - 1)].cut]);
    stackOf.clear();
    const double lanesTop = 50, rowsTop = lanesTop + laneH * double(log.files.size()) + 30;
    const double rowH = 10.0 * maxStack + 14, height = rowsTop + 2 * rowH + 110;
    std::ostringstream o;
    o << std::fixed << std::setprecision(1);
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 30 << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Power cut during a normal update: "
         "writes, flushes and what boots afterwards</text>\n";
    for (size_t f = 0; f < log.files.size(); ++f) {
        const double y = lanesTop + laneH * double(f);
        o << "<text x=\"10\" y=\"" << y + 21 << "\">" << DiskLabel(log.files[f]) << "</text>\n"
          << "<line x1=\"" << left << "\" y1=\"" << y + laneH - 4 << "\" x2=\"" << left + width << "\" y2=\""
          << y + laneH - 4 << "\" stroke=\"#bbb\"/>\n";
    }
    for (const auto &r : log.records) {
        if (r.kind == 'C')
            continue;
        const double y = lanesTop + laneH * double(r.file), xx = x(double(r.timeNs) / 1e9 - t0);
        if (r.kind == 'W')
            o << "<line x1=\"" << xx << "\" y1=\"" << y + 12 << "\" x2=\"" << xx << "\" y2=\"" << y + laneH - 4
              << "\" stroke=\"#7aa6d6\"/>\n";
        else
            o << "<line x1=\"" << xx << "\" y1=\"" << y + 2 << "\" x2=\"" << xx << "\" y2=\"" << y + laneH - 4
              << "\" stroke=\"black\" stroke-width=\"2\"/>\n";
    }
    const std::map<std::string, std::string> colour = {
        {"new", "#2e7d32"}, {"old", "#1565c0"}, {"factory", "#ef6c00"}, {"none", "#c62828"}};
    const char *rowName[] = {"boots as left", "after e2fsck -p"};
    for (int row = 0; row < 2; ++row) {
        const double base = rowsTop + rowH * row + rowH - 6;
        o << "<text x=\"10\" y=\"" << base - 2 << "\">" << rowName[row] << "</text>\n"
          << "<line x1=\"" << left << "\" y1=\"" << base + 4 << "\" x2=\"" << left + width << "\" y2=\"" << base + 4
          << "\" stroke=\"#ddd\"/>\n";
    }
    for (size_t i = 0; i < points.size() && i < outcomes.size(); ++i) {
        const CutState &s = states[size_t(points[i] - 1)];
        const int level = stackOf[s.cut]++;
        const double xx = x(tOfCut(s.cut));
        for (int row = 0; row < 2; ++row) {
            const std::string &kind = row == 0 ? outcomes[i].bootLeft : outcomes[i].bootFixed;
            const std::string base = kind.substr(0, kind.find(' '));
            const auto c = colour.find(base);
            const std::string fill = c == colour.end() ? "#999" : c->second;
            const bool second = kind.find("2nd") != std::string::npos;
            const double y = rowsTop + rowH * row + rowH - 6 - 10.0 * level;
            o << "<circle cx=\"" << xx << "\" cy=\"" << y << "\" r=\"4\" fill=\"" << (second ? "white" : fill)
              << "\" stroke=\"" << fill << "\" stroke-width=\"1.5\"><title>state " << s.index << " at "
              << std::setprecision(2) << tOfCut(s.cut) << std::setprecision(1) << " s: " << s.how << "; boots "
              << (kind.empty() ? "-" : kind) << "</title></circle>\n";
        }
    }
    // Time axis.
    const double axisY = rowsTop + 2 * rowH + 16;
    double step = 0.1;
    for (double c : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0})
        if (tMax / c <= 20) {
            step = c;
            break;
        }
    o << "<line x1=\"" << left << "\" y1=\"" << axisY << "\" x2=\"" << left + width << "\" y2=\"" << axisY
      << "\" stroke=\"black\"/>\n";
    for (double t = 0; t <= tMax + 1e-9; t += step)
        o << "<line x1=\"" << x(t) << "\" y1=\"" << axisY << "\" x2=\"" << x(t) << "\" y2=\"" << axisY + 5
          << "\" stroke=\"black\"/><text x=\"" << x(t) << "\" y=\"" << axisY + 18 << "\" text-anchor=\"middle\">" << t
          << " s</text>\n";
    // Legend.
    double lx = left;
    const double ly = axisY + 48;
    o << "<line x1=\"" << lx << "\" y1=\"" << ly - 10 << "\" x2=\"" << lx << "\" y2=\"" << ly + 2
      << "\" stroke=\"#7aa6d6\"/><text x=\"" << lx + 6 << "\" y=\"" << ly << "\">write</text>\n";
    lx += 60;
    o << "<line x1=\"" << lx << "\" y1=\"" << ly - 12 << "\" x2=\"" << lx << "\" y2=\"" << ly + 2
      << "\" stroke=\"black\" stroke-width=\"2\"/><text x=\"" << lx + 6 << "\" y=\"" << ly << "\">flush</text>\n";
    lx += 70;
    for (const auto &[label, name] :
         std::vector<std::pair<std::string, std::string>>{{"new (42218, partition 2)", "new"},
                                                          {"old (25556, partition 2)", "old"},
                                                          {"factory entry", "factory"},
                                                          {"nothing boots", "none"}}) {
        o << "<circle cx=\"" << lx << "\" cy=\"" << ly - 4 << "\" r=\"4\" fill=\"" << colour.at(name)
          << "\"/><text x=\"" << lx + 8 << "\" y=\"" << ly << "\">" << label << "</text>\n";
        lx += 175;
    }
    o << "<circle cx=\"" << lx << "\" cy=\"" << ly - 4 << "\" r=\"4\" fill=\"white\" stroke=\"#555\" "
      << "stroke-width=\"1.5\"/><text x=\"" << lx + 8 << "\" y=\"" << ly << "\">on the second start</text>\n";
    o << "</svg>\n";
    return o.str();
}

// A disk of the bootable appliance's boot partitions with GRUB set up: the
// loader and table every state is put on.
bool MakeReferenceDisk(const tarq::sandbox::BootKit &kit, const std::string &out, std::string *why)
{
    tarq::sandbox::Fixture fx;
    if (!tarq::sandbox::AddBootDisk(fx, kit, why))
        return false;
    const auto r = tarq::sandbox::Run(fx, {"/bin/true"});
    if (!r.SetupError().empty()) {
        *why = r.SetupError();
        return false;
    }
    return tarq::sandbox::CopyDiskImage(r.ImagePath(tarq::sandbox::kBootDiskName), out, why);
}

// The last step of the record run at or before an absolute time.
const Step *StepAt(const std::vector<Step> &steps, double t0, double t, bool journalOnly = false)
{
    const Step *found = nullptr;
    for (const auto &s : steps)
        if (t0 + s.t <= t && (!journalOnly || s.what.rfind("journal: ", 0) == 0))
            found = &s;
    return found;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "ci", table, svg;
    std::vector<int> chosen;
    int jobs = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all" || arg == "--ci" || arg == "--list") {
            mode = arg.substr(2);
        } else if (arg == "--states" && i + 1 < argc) {
            mode = "states";
            std::istringstream in(argv[++i]);
            for (std::string n; std::getline(in, n, ',');)
                chosen.push_back(std::atoi(n.c_str()));
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--table" && i + 1 < argc) {
            table = argv[++i];
        } else if (arg == "--svg" && i + 1 < argc) {
            svg = argv[++i];
        } else {
            std::cerr << "usage: updater_power_sweep [--all | --ci | --list | --states 3,7] [--jobs N] [--table FILE] "
                         "[--svg FILE]\n";
            return 2;
        }
    }
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty() || access(kStrace, X_OK) != 0 || access("/sbin/e2fsck", X_OK) != 0) {
        std::cout << "skipped: " << (why.empty() ? std::string(kStrace) + " or /sbin/e2fsck missing" : why) << "\n";
        return 77;
    }

    // 1. Record.
    UpdateAppliance a;
    std::string err, noBoot;
    tarq::sandbox::BootKit kit;
    char refTmpl[] = "/tmp/power-sweep-disk-XXXXXX";
    std::string refDir;
    if (!tarq::sandbox::PrepareBootKit(&kit, &noBoot) || !a.MakeBootable(kit, &noBoot, false) || !mkdtemp(refTmpl) ||
        !MakeReferenceDisk(kit, (refDir = refTmpl) + "/reference.img", &noBoot)) {
        std::cout << "states are not booted: " << (noBoot.empty() ? "no folder for the disk" : noBoot) << "\n";
    } else {
        gReferenceDisk = refDir + "/reference.img";
    }
    struct RemoveRef {
        std::string dir;
        ~RemoveRef()
        {
            std::error_code ec;
            if (!dir.empty())
                fs::remove_all(dir, ec);
        }
    } removeRef{refDir};
    if (!a.Build(&err)) {
        std::cerr << "patch: " << err << "\n";
        return 1;
    }
    AddReferences(a);
    for (const auto &d : kRecorded)
        a.fx.Record(d);
    const std::string recordCmd = std::string(kStrace) + " -f -y -ttt -s 200 -o /tmp/sweep.trace -e trace=" + kTraced +
                                  " " + ShellWords(a.Command()) + " >/dev/null 2>&1";
    const auto rec = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", recordCmd});
    if (!rec.SetupError().empty() || rec.ExitStatus() != 0 || rec.RecordDir().empty()) {
        std::cerr << "the recorded update did not succeed: " << rec.SetupError() << " exit " << rec.ExitStatus() << "\n"
                  << rec.LogDump();
        return 1;
    }
    for (auto &v : a.fx.volumes)
        v.record = false;
    for (auto &p : a.fx.partitions)
        p.record = false;
    WriteLog log;
    if (!tarq::sandbox::ReadWriteLog(rec.RecordDir(), &log, &err)) {
        std::cerr << err << "\n";
        return 1;
    }
    double runSeconds = 0, t0 = 0;
    const auto steps = StepsFromTrace(rec.ReadFile("/tmp/sweep.trace").value_or(""), &runSeconds, &t0);
    size_t writes = 0, flushes = 0;
    for (const auto &r : log.records) {
        writes += r.kind == 'W';
        flushes += r.kind == 'F';
    }
    const auto all = AllStates(log);
    const auto states = ChooseStates(all, log);
    std::cout << writes << " writes and " << flushes << " flushes recorded; " << all.size() << " states, "
              << states.size() << " chosen\n";
    if (mode == "list") {
        for (const auto &s : states) {
            const double t = double(log.records[std::min(s.cut, log.records.size() - 1)].timeNs) / 1e9;
            const Step *st = StepAt(steps, t0, t);
            std::cout << s.index << "\t" << s.cut << "\t" << s.pendingBoot << "\t" << (st ? st->phase : "-") << "\t"
                      << s.how << "\t" << (st ? st->what : "") << "\n";
        }
        return 0;
    }
    std::vector<int> points;
    if (mode == "all")
        for (const auto &s : states)
            points.push_back(s.index);
    else if (mode == "ci")
        points = CiStates(states);
    else
        for (int p : chosen)
            if (p >= 1 && p <= int(states.size()))
                points.push_back(p);

    // 2-3. Rebuild, check, boot, retry.
    const auto outcomes = RunAll(a, rec.RecordDir(), log, states, points, jobs);
    if (outcomes.size() != points.size()) {
        std::cerr << "the sweep could not run its workers\n";
        return 1;
    }

    // 4. Table.
    int failed = 0, fsckMore = 0, noneLeft = 0, noneFixed = 0;
    std::map<std::string, int> bootKinds;
    std::vector<size_t> neither;
    std::ostringstream md;
    for (size_t i = 0; i < points.size(); ++i) {
        const CutState &s = states[size_t(points[i] - 1)];
        const Outcome &o = outcomes[i];
        const auto problems = RetryProblems(o);
        failed += !problems.empty();
        fsckMore += o.fsckMore;
        if (BootSet(o.found) == "neither")
            neither.push_back(i);
        if (!gReferenceDisk.empty()) {
            noneLeft += !Boots(o.bootLeft);
            noneFixed += !Boots(o.bootFixed);
            ++bootKinds[o.bootFixed.substr(0, o.bootFixed.find(' '))];
        }
        const double t = double(log.records[std::min(s.cut, log.records.size() - 1)].timeNs) / 1e9;
        const Step *st = StepAt(steps, t0, t);
        const Step *journal = StepAt(steps, t0, t, true);
        md << "| " << s.index << " | " << s.cut << " (" << std::fixed << std::setprecision(2) << (t - t0) << " s) "
           << Cell(s.how) << " | " << (st ? Cell(st->phase + " " + Trim(st->what, 70)) : "-") << " | " << Cell(o.fsck)
           << " | " << Cell(FoundSummary(o)) << "; journal \"" << Cell(journal ? Trim(journal->what.substr(9), 40) : "")
           << "\" | " << Cell(BootsCell(o)) << " | " << Cell(RetrySummary(o, problems)) << " |\n";
    }

    std::ostringstream doc;
    doc << "# Power-cut sweep of a normal update\n\n"
        << "Generated by `make power-sweep` (tests/updater/power/power_sweep.cpp); do not edit by hand.\n\n"
        << "The normal update that succeeds (the story of the crash-point sweep) ran once with boot partitions 1 "
           "and 2 (ext2) and the volume (ext4) on the sandbox's write-recording disk: "
        << writes << " writes and " << flushes << " cache flushes reached the three disks in " << std::setprecision(1)
        << runSeconds
        << " s (traced). A disk keeps every write issued before its last flush; of the writes issued since, it may "
           "keep any. At each flush the sweep takes the state in which everything issued before it reached the "
           "disks, and, when some disk had writes since its own last flush, the states in which none of those "
           "writes, the first half of them (issue order) and a seeded random half of them reached the disks. "
           "States equal to the one before are dropped; the groups of flushes that find boot partition writes "
           "pending are all kept, the others (the volume) thinned evenly to about "
        << kMaxStates << " states in all.\n\n"
        << "Each state was rebuilt from the log, checked with `e2fsck -p` as a boot would (exit 0: clean, 1: "
           "fixed; 4 or more: it needs more, and `e2fsck -fy` ran so the sweep could go on), booted in a fresh "
           "appliance, looked at, and the same update was started again.\n\n"
        << "States run: " << points.size() << " (" << (mode == "all" ? "all chosen" : mode) << " of " << states.size()
        << "); retries that did not complete: " << failed << "; states that needed more than "
        << "`e2fsck -p`: " << fsckMore << "; states in which boot partition 2 holds neither the old nor the new "
        << "set: " << neither.size();
    if (!neither.empty()) {
        auto tOf = [&](size_t i) {
            const CutState &s = states[size_t(points[i] - 1)];
            return double(log.records[std::min(s.cut, log.records.size() - 1)].timeNs) / 1e9;
        };
        doc << " (from " << std::setprecision(2) << tOf(neither.front()) - t0 << " s to " << tOf(neither.back()) - t0
            << " s of the recorded run)";
    }
    doc << ".\n\n";
    if (gReferenceDisk.empty()) {
        doc << "The states were not booted: " << noBoot << ".";
    } else {
        doc << "Boots: each state's boot partitions were put on the boot disk (GRUB 0.97 in the MBR, the factory "
               "copy on partition 1) and started in QEMU, as the power cut left them and again after `e2fsck -p` "
               "(after `e2fsck -fy` where -p was not enough: \"needs repair\" above); a start that did not come up "
               "was followed by a second one, in which the loader falls back to the factory entry. After "
               "`e2fsck -p`: ";
        for (const auto &[kind, n] : bootKinds)
            doc << n << " " << (kind.empty() ? "not booted" : kind) << ", ";
        doc << "states in which nothing boots: " << noneLeft << " as left, " << noneFixed << " after e2fsck.";
    }
    doc << "\n\nThe root file system is not recorded: after a power cut \"/tmp/update.progress\" is gone (tmpfs); "
           "the journal is on the system partition and each of its lines is synced as it is written, so the last "
           "journal line before the cut is shown. Columns: state (records issued before the cut, time into the "
           "run, how it was chosen), what the updater was doing (last progress entry and last step before the "
           "cut), e2fsck exit per disk, what the appliance finds (boot partition 2: **old**, **new** or "
           "**neither**, with the kind of each image and the list check; loader on boot partition 1; backup "
           "folder and its record; staged files and their checksum line; patch files not yet moved), what "
           "boots (new: build 42218 from partition 2, old: 25556 from partition 2, factory: the factory entry, "
           "none; \"2nd\": on the second start; \"as left / after e2fsck\" when they differ) and the retry.\n\n"
        << "| # | state | doing | e2fsck -p | found | boots | retry |\n|---|---|---|---|---|---|---|\n"
        << md.str();
    if (!table.empty()) {
        std::ofstream out(table);
        out << doc.str();
        std::cout << "table written to " << table << "\n";
    } else {
        std::cout << doc.str();
    }
    if (!svg.empty()) {
        std::ofstream out(svg);
        out << DrawSvg(log, states, points, outcomes, t0);
        std::cout << "picture written to " << svg << "\n";
    }
    std::cout << failed << " of " << points.size() << " retries did not complete";
    if (!gReferenceDisk.empty())
        std::cout << "; states in which nothing boots: " << noneLeft << " as left, " << noneFixed << " after e2fsck";
    std::cout << "\n";
    return failed ? 1 : 0;
}
