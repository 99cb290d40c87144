/*
 * Hands the command line to entry and exits with its result.
 */
#include "zorvik/entry/entry.h"

int main(int argc, char** argv) { return zorvik::entry::entry(argc, argv); }
