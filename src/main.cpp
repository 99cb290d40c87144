#include "zorvik/app/entry.h"

int main(int argc, char** argv) { return zorvik::app::entry(argc, argv); }
