// Fixtures of cabled expansion units for the enclosure probe: the sysfs
// folders of enclosures and expanders, their generic devices (regular files
// answered by the emulated expander), the sg_vpd double and the firmware
// folder of a patch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarq/sandbox.h"

namespace enc::test {

using tarq::sandbox::Fixture;

inline std::string Hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

struct Expander {
    std::string name; // "expander-0:0"
    uint64_t addr;
    uint64_t enclosure;
    std::string product; // product_id, e.g. "EU2410A"
    std::string rev;     // product_rev, e.g. "0208"
    std::string sg;      // "sg1"
    uint64_t upstream;   // 0: input port not cabled
};

constexpr uint64_t kHost = 0x500605b000000001ULL;

inline void AddEnclosure(Fixture &fx, const std::string &name, uint64_t id, const std::string &model)
{
    const std::string d = "/sys/class/enclosure/" + name;
    fx.File(d + "/id", "0x" + Hex(id) + "\n");
    // SCSI identification fields come padded with blanks.
    fx.File(d + "/device/vendor", "TARQ    \n");
    fx.File(d + "/device/model", model + std::string(16 - model.size(), ' ') + "\n");
}

inline void AddExpander(Fixture &fx, const Expander &e)
{
    const std::string d = "/sys/class/sas_expander/" + e.name;
    fx.File(d + "/vendor_id", "TARQ\n");
    fx.File(d + "/product_id", e.product + "\n");
    fx.File(d + "/product_rev", e.rev + "\n");
    fx.File(d + "/sas_address", "0x" + Hex(e.addr) + "\n");
    fx.File(d + "/enclosure_identifier", "0x" + Hex(e.enclosure) + "\n");
    if (e.upstream)
        fx.File(d + "/upstream_sas_address", "0x" + Hex(e.upstream) + "\n");
    fx.Dir(d + "/scsi_generic/" + e.sg);
    fx.File("/dev/" + e.sg, "");
    fx.Dir("/emu");
}

// The VPD tool double: prints "/emu/<dev>.sn" after failing as often as
// "/emu/<dev>.vpdfail" says; counts its runs in "/emu/<dev>.vpdcount".
inline void AddVpdTool(Fixture &fx)
{
    fx.File("/usr/tarq/sbin/sg_vpd",
            "#!/bin/sh\n"
            "[ \"$1\" = --page ] && [ \"$2\" = sn ] || exit 2\n"
            "dev=${3##*/}\n"
            "n=$(cat /emu/$dev.vpdcount 2>/dev/null || echo 0); n=$((n+1)); echo $n > /emu/$dev.vpdcount\n"
            "fail=$(cat /emu/$dev.vpdfail 2>/dev/null || echo 0)\n"
            "if [ $n -le $fail ]; then echo 'inquiry failed' >&2; exit 97; fi\n"
            "echo 'VPD INQUIRY: Unit serial number page'\n"
            "echo \"  Unit serial number: $(cat /emu/$dev.sn)\"\n",
            0755);
    fx.Dir("/usr/tarq/etc");
}

// A generic configuration image: placeholder address at 0x100 (checksum
// byte 0xF9), placeholder serial number at 0x200 (checksum byte 0x1F5).
inline std::string GenericConfig(char fill)
{
    std::string img(0x300, fill);
    const unsigned char addr[8] = {0x2f, 0x13, 0x01, 0x50, 0xff, 0x37, 0x10, 0x00};
    img.replace(0x100, 8, reinterpret_cast<const char *>(addr), 8);
    img.replace(0x200, 13, "P7N0123765489");
    img[0xF9] = 0x40;
    img[0x1F5] = 0x40;
    return img;
}

// The image an expander must receive: the generic one with its address and
// serial number, and both checksum bytes moved by the change of byte sums.
inline std::string Personalised(const std::string &generic, uint64_t addr, const std::string &sn)
{
    std::string img = generic;
    auto sum = [](const std::string &s, size_t at, size_t n) {
        unsigned v = 0;
        for (size_t i = 0; i < n; ++i)
            v += static_cast<unsigned char>(s[at + i]);
        return v;
    };
    const unsigned oldAddr = sum(img, 0x100, 8), oldSn = sum(img, 0x200, 13);
    const uint32_t hi = static_cast<uint32_t>(addr >> 32), lo = static_cast<uint32_t>(addr);
    for (int i = 0; i < 4; ++i) {
        img[0x100 + i] = static_cast<char>(hi >> (8 * i));
        img[0x104 + i] = static_cast<char>(lo >> (8 * i));
    }
    img.replace(0x200, 13, sn);
    img[0xF9] = static_cast<char>(static_cast<unsigned char>(img[0xF9]) + (sum(img, 0x100, 8) - oldAddr));
    img[0x1F5] = static_cast<char>(static_cast<unsigned char>(img[0x1F5]) + (sum(img, 0x200, 13) - oldSn));
    return img;
}

struct ProbeRun {
    tarq::sandbox::Result result;
    std::vector<std::pair<std::string, std::string>> steps;

    std::string Step(const std::string &name, int nth = 0) const
    {
        for (const auto &[step, value] : steps)
            if (step == name && nth-- == 0)
                return value;
        return "<not run>";
    }
};

inline ProbeRun RunProbe(Fixture fx, const std::vector<std::string> &steps)
{
    fx.FileFromHost("/probe", ENC_PROBE, 0755);
    std::vector<std::string> argv = {"/probe"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ProbeRun run{tarq::sandbox::Run(fx, argv), {}};
    EXPECT_EQ(run.result.SetupError(), "");
    EXPECT_EQ(run.result.TeardownError(), "");
    std::istringstream out(run.result.Stdout());
    for (std::string line; std::getline(out, line);) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            run.steps.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return run;
}

class EncSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = tarq::sandbox::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << "appliance sandbox unavailable: " << why;
    }
};

} // namespace enc::test
