// writeJournal: one line to the update journal; failures are swallowed.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "updater/report.h"
#include "vlibc/error.h"

void writeJournal(const char *message)
{
    if (!message)
        return;
    // The time field is left empty when local time cannot be had, so the
    // entry then starts with the tab.
    char stamp[64] = {0};
    const time_t now = time(nullptr);
    struct tm local;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &local))
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string entry;
    entry.reserve(strlen(message) + 24);
    entry.append(stamp).append("\t").append(message);
    // The journal is a record beside the update, never a reason to stop it.
    (void)VLIBCErrorLogSet(updt::kJournalPath, entry.c_str());
}
