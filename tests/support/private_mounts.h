// Private mount namespace for unit tests of code that works on absolute
// system paths ("/usr/tarq/...", "/run/...").
//
// EnterPrivateMountNamespace() moves the whole test process into a new mount
// namespace (must be called while the process has one thread, e.g. from
// SetUpTestSuite) with every mount private, so nothing mounted afterwards is
// seen by the host and everything disappears when the process exits.
// MakeScratch() then gives a writable, empty tmpfs at an absolute path,
// creating the mount point through an overlay of its existing parent when the
// point does not exist on the host (the host is never written).
#pragma once

#include <string>

namespace tarq::test {

// False with a reason when the namespace cannot be had (not root, threads).
bool EnterPrivateMountNamespace(std::string *why);

// Mounts an empty tmpfs at `path` (an absolute folder). When `path` does not
// exist, its nearest existing ancestor is first overlaid by a tmpfs upper
// layer so the folder can be created. False with a reason on failure.
bool MakeScratch(const std::string &path, std::string *why);

// Unmounts what MakeScratch mounted at `path` (lazy, ignores "not mounted").
void DropScratch(const std::string &path);

} // namespace tarq::test
