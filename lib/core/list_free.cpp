// VLIBCSzListFree: the whole list is one block.
#include <cstdlib>

#include "vlibc/szlist.h"

extern "C" void VLIBCSzListFree(SzList *list) { std::free(list); }
