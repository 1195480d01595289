// The compatibility check run mode: the update program of a new patch
// inspects the installed system before the user confirms the update and
// leaves a report for the user interface in "/tmp/customized_reason".
//
// The report is a key/value file (default pair format "%s=%s\n"):
//   can_continue  "no" (a blocking finding) or "yes" (advisory notes)
//   reason        the finding as an HTML fragment; empty when nothing was found
//   leading_note  introduction shown before advisory notes (advisory report only)
// It is removed at the start of every run and created anew by this process
// before its first key is written, so nothing planted at that name is
// written through.
//
// The texts come from the patch's language file
// "<patch dir>/texts/<language>/strings" (patch dir: the directory part of
// gUpdateSettings.programPath; language: gUpdateSettings.language).
#pragma once

// 0 when there is nothing to report (also on the passive node of a
// high-availability pair, where nothing is read or written); 62 when the
// report holds a blocking finding or advisory notes, or an internal failure
// stopped the check.
[[nodiscard]] int UPDTPreCheck();
