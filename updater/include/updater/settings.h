// Run settings of the update program: filled once from the command line,
// then read by the rest of the update driver.
#pragma once

#include <cstddef>

struct UpdateSettings {
    static constexpr std::size_t kVolumeMax = 31;
    static constexpr std::size_t kPatchDirMax = 255;
    static constexpr std::size_t kLanguageMax = 7;
    static constexpr std::size_t kProgramPathMax = 1023;

    char volume[kVolumeMax + 1] = "/volume1";
    char patchDir[kPatchDirMax + 1] = "";
    char language[kLanguageMax + 1] = "enu";
    char programPath[kProgramPathMax + 1] = "";
    bool groupUpdate = false;
    bool emmcBoot = false;
    bool networkInstall = false; // installation environment: "/initrd" is absent
};

// The one instance of the process.
inline UpdateSettings gUpdateSettings;
