/*
 * The patch's own checksum list, "checksum.tarq" (format: storage/cksum.h):
 * what the appliance checks of a patch without keys, and what its boot image
 * install copies lines from. Written by the one list writer
 * (storage/cksum_list.h) for tarq-patch and the patch builder alike.
 *
 *   int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
 *   std::string why;
 *   if (patchsig::WriteChecksumList(dfd, cksum, false, &why) < 0) ... why
 *   ... then the manifest (WriteManifest), which lists "checksum.tarq" too
 *
 * Conventions as in patchsig.h, except that the line writer logs its own
 * failures to the system log as the updater's does.
 */
#pragma once

#include <string>
#include <vector>

namespace patchsig {

inline constexpr const char *kChecksumListName = "checksum.tarq";

// The files a patch's list describes: every regular file below the folder
// (ListPatchFiles: byte order, no link or special file anywhere) except the
// list itself and, at the top, the manifest and its signature, which are
// written after the list. Result: the number of names, or -1 with *why.
[[nodiscard]] int ChecksumListNames(int dirFd, std::vector<std::string> *names, std::string *why);

// Writes "checksum.tarq" in the folder open at dirFd: one line per file of
// ChecksumListNames, made with `cksumPath` (a cksum that takes "-o 3"),
// closed by the "# Tarqcksum" trailer when `trailer` is set, and put in place
// by ReplaceFileAt (mode 0644; readers see the old list or the new one).
// Changes the working directory while the lines are made (single-threaded
// callers only). Result: the number of lines, or -1 with *why (the folder is
// then unchanged).
[[nodiscard]] int WriteChecksumList(int dirFd, const char *cksumPath, bool trailer, std::string *why);

} // namespace patchsig
