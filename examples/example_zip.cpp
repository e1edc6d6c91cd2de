// Packs files into a ZIP archive with the wrapper's own archive layer, so
// that the example job can ship an input archive without other tools.
//
//   example_zip ARCHIVE FILE...
#include <cstdio>
#include <string>
#include <vector>

#include "nubra_zip.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: example_zip ARCHIVE FILE...\n");
        return 2;
    }
    std::vector<std::string> files(argv + 2, argv + argc);
    int retval = nubra_zip(ARCHIVE_ZIP, std::string(argv[1]), &files);
    if (retval) {
        fprintf(stderr, "example_zip: creating %s failed: %d\n", argv[1], retval);
        return 1;
    }
    return 0;
}
