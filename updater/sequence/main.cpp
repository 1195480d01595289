// The updater program: run by the update environment from the unpacked patch,
// with its own path as the first word of the command line.
#include "updater/sequence.h"

int main(int argc, char **argv) { return UPDTMain(argc, argv); }
