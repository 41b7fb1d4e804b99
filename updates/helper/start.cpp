/*
 * Runs DriverStart::Main and returns its result as the exit status.
 */
#include "updates/helper/DriverStart.h"

int main(int argc, char** argv) { return DriverStart::Main(argc, argv); }
