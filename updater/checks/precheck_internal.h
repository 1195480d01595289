// Shared pieces of the compatibility check: the texts file, the template
// rule, the report file, and the two halves with the database refresh.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "vlibc/szlist.h"

namespace updt::precheck {

inline constexpr int kReportResult = 62;
inline constexpr const char *kReportPath = "/tmp/customized_reason";

// Reads one text of the texts file into buf (size bytes). A missing key or
// a value that does not fit is logged with the error record and leaves the
// text empty; the check goes on either way.
void TextGet(const char *textsPath, const char *key, char *buf, std::size_t size);

// Template rule of the texts file: each "%s" takes the next value, "%%" is
// one percent sign; anything else, a "%s" beyond the values included, is
// copied as it stands. The result is cut to size - 1 characters. Nothing is
// ever handed to printf, so a texts file cannot run a format conversion.
void TemplateFill(char *out, std::size_t size, const char *templ, std::initializer_list<const char *> values);

// "<prefix><suffix>" cut to the buffer: the "%s<br>" style fragments.
void Concat(char *out, std::size_t size, std::initializer_list<const char *> parts);

// Removes the report left by an earlier run (the next ReportSet creates a
// new one).
void ReportRemove();

// Writes one key of the report with the key/value setter. The first write
// of a run creates the file anew (O_CREAT|O_EXCL|O_NOFOLLOW after removing
// whatever was planted at the name), so the setter never follows a link.
// Failures are logged and the check goes on.
void ReportSet(const char *key, const char *value);

// Splits text at sep into list (empty pieces are dropped, as strtok does).
// The number of pieces, or -1 when the list could not grow.
int SplitToList(const char *text, char sep, SzList **list);

// The advisory half: returns the final result of the compatibility check.
int SoftCheck(const char *textsPath);

// Unpacks the patch's disk compatibility database archive and installs each
// database newer than the installed copy. True when the archive was unpacked.
bool DiskCompatibilityDBRefresh(const char *patchDir);

} // namespace updt::precheck
