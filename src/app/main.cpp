#include "app/kelvra_main.h"

int main(int argc, char** argv) { return kvr::KelvraMain(argc, argv); }
