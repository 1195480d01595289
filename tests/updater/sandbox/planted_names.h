// An unprivileged user of the appliance (uid 65534) plants things at the
// update program's fixed names in "/tmp" before, or while, the routines run
// as root. Shell text for the sandbox scripts and the checks afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_run.h"

namespace updt::test {

// A root-only file that the plants point at: it must never change.
inline constexpr const char *kVictim = "/etc/victim";
inline constexpr const char *kVictimText = "root only";
// Where dangling links point: root must never create it.
inline constexpr const char *kNotToCreate = "/etc/made-by-root";

enum class Plant { Link, Dangling, Fifo };

struct PlantKind {
    Plant kind;
    const char *what;
};
inline constexpr PlantKind kPlantKinds[] = {
    {Plant::Link, "link to a root-only file"},
    {Plant::Dangling, "dangling link"},
    {Plant::Fifo, "FIFO"},
};

inline std::string AsOtherUser(const std::string &script)
{
    return "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" + script + "'";
}

inline std::string Words(const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names)
        out += " " + n;
    return out;
}

// The victim, then one plant of the kind at every name.
inline std::string PlantAt(const std::vector<std::string> &names, Plant kind)
{
    std::string plant;
    switch (kind) {
    case Plant::Link:
        plant = std::string("ln -s ") + kVictim + " \"$n\"";
        break;
    case Plant::Dangling:
        plant = std::string("ln -s ") + kNotToCreate + " \"$n\"";
        break;
    case Plant::Fifo:
        plant = "mkfifo -m 666 \"$n\"";
        break;
    }
    return std::string("printf '") + kVictimText + "' > " + kVictim + " && chmod 600 " + kVictim + " && " +
           AsOtherUser("for n in" + Words(names) + "; do " + plant + " || exit 1; done") + " && ";
}

// The victim, then a background loop of the other user that keeps putting a
// link or a FIFO back at every name (it can only remove its own plants: the
// sticky bit of "/tmp" protects root's files). StopReplanter() ends it.
inline std::string StartReplanter(const std::vector<std::string> &names)
{
    return std::string("printf '") + kVictimText + "' > " + kVictim + " && chmod 600 " + kVictim + " && { " +
           AsOtherUser("while :; do for n in" + Words(names) + "; do ln -s " + kVictim +
                       " \"$n\"; rm -f \"$n\"; mkfifo \"$n\"; ln -s " + kVictim + " \"$n\"; done; done 2>/dev/null") +
           " & } ; RP=$!; sleep 0.2; ";
}

inline std::string StopReplanter() { return "kill $RP; wait $RP 2>/dev/null; "; }

// Runs probe steps with a time limit: a routine blocked on a FIFO fails the
// test instead of hanging it.
inline std::string Probe(const std::string &steps) { return "/usr/bin/timeout 60 /probe " + steps + "; "; }

// Prints, for the checks below, what is at every name and the victim.
inline std::string Report(const std::vector<std::string> &names)
{
    return "for n in" + Words(names) +
           "; do printf 'planted:%s\\t%s\\n' \"$n\" \"$(stat -c %F:%u:%h \"$n\" 2>/dev/null || echo none)\"; done; "
           "printf 'victim\\t%s\\n' \"$(cat " +
           kVictim + ")\"; printf 'made\\t%s\\n' \"$(ls " + kNotToCreate + " 2>/dev/null)\"";
}

// Nothing was written through a plant: the victim is as it was, nothing was
// created at a link's target, and every name holds either a regular file of
// root with one link or (after a race) a plant of the other user.
inline void ExpectNothingWrittenThrough(const ProbeRun &run, const std::vector<std::string> &names,
                                        bool replantedAllowed)
{
    EXPECT_EQ(run.Step("victim"), kVictimText);
    EXPECT_EQ(run.Step("made"), "");
    for (const auto &n : names) {
        const std::string at = run.Step("planted:" + n);
        const bool ours = at.rfind("regular", 0) == 0 && at.size() > 4 && at.substr(at.size() - 4) == ":0:1";
        const bool theirs = at.find(":65534:") != std::string::npos;
        EXPECT_TRUE(ours || (replantedAllowed && theirs)) << n << " holds " << at;
    }
}

} // namespace updt::test
