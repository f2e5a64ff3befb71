#include "services/trampoline/trampoline.h"

int main(int argc, char** argv) { return orv::trampoline::spawnhop_main(argc, argv); }
