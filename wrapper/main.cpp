// Entry point of the job wrapper; the driver lives in the core library.
#include "driver.h"

int main(int argc, char** argv) { return wrapper_main(argc, argv); }
