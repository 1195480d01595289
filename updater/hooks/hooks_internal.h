// Shared pieces of the version hooks.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "updater/hooks.h"

namespace hooks {

// The name of a built-in action for log lines ("HookSaveRemoteDiskInfo"), or
// "hook" for an action outside the tables.
const char *ActionName(HookAction action);

// Runs the program `path` with `args` (no shell) and returns everything it
// wrote to its standard output, read in 1024-byte steps. nullopt when the
// program could not be started or its output could not be read.
std::optional<std::string> ReadOutput(const char *path, std::initializer_list<const char *> args);

// The first whitespace-delimited word, or the first line without its line
// feed, of a program's output; nullopt when it printed none.
std::optional<std::string> ReadWord(const char *path, std::initializer_list<const char *> args);
std::optional<std::string> ReadLine(const char *path, std::initializer_list<const char *> args);

// Runs the program (no shell, null standard streams) and returns its exit
// status, or -1 when it did not run.
int Run(const char *path, std::initializer_list<const char *> args);

// The web API's answer to "SpectreMeltdown get": 0 with *enabled set when it
// is an object whose "data" object holds the boolean
// "enable_spectre_meltdown_mitigation", else -1 (text up to a zero byte).
int ParseKptiSetting(const std::string &output, bool *enabled);
// True only for an object whose member "success" is the boolean true.
bool WebApiSucceeded(const std::string &answer);

} // namespace hooks
