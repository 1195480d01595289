/*
 * Decoding of what smbd 4.17 hands the adapter with each request: stream
 * names as the server passes them on (":name", ":name:type", "::$DATA"),
 * names relative to a folder handle, and whether a name the client gave
 * is the spelling a stream was stored under. Pure functions of their
 * arguments (no server, no file system), so that a fuzz target can drive
 * them with any bytes.
 */
#ifndef TARQ_REQUEST417_H
#define TARQ_REQUEST417_H

#include <string>

namespace tarq417 {

/* The file's own data stream ("::$DATA", any case). */
bool IsDefaultStream(const char *stream);

/* A stream name other than the file's own data: present, not empty, not
 * the default stream. */
bool IsNamedStream(const char *stream);

/* A named stream whose type is given and is not "$DATA" (any case). */
bool HasBadType(const char *stream);

/* The share-relative name of `name`, given relative to the folder whose
 * name is `dir` (share-relative, or absolute for the share's own folder
 * handle; nullptr for none). `cwd` is the share's path. A name that is
 * absolute already is kept. */
std::string RelPath(const char *dir, const char *name, const char *cwd);

/* True when `requested` and `stored` (stored names, without ':' and type)
 * are the same bytes: the client spelled the stream as it was stored. A
 * lookup in other letter case is answered "not found", so that the server
 * finds the stored spelling in the stream listing and reports that one. */
bool SameSpelling(const char *requested, const char *stored);

} // namespace tarq417

#endif
