// Entry point of the korvane executable: one program, many run modes.
#include "startup.h"

int main(int argc, char **argv) { return Core::KorvaneMain(argc, argv); }
