/*
 * Builds, fills and frees an argument vector of count plus three zeroed buffers, KIT_ARG_SIZE
 * bytes each, closed by a null pointer.
 */
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "zip_kit.h"

char** kit_argv_alloc(int count) {
    if (count < 0) return nullptr;
    int passed = count + 3;
    char** argv = (char**)calloc((size_t)passed + 1, sizeof(char*));
    if (!argv) return nullptr;
    for (int i = 0; i < passed; i++) {
        argv[i] = (char*)calloc(KIT_ARG_SIZE, 1);
        if (!argv[i]) {
            // Slots not yet reached are still null from calloc, and free ignores null, so a
            // half-built vector can be released.
            kit_argv_free(argv, count);
            return nullptr;
        }
    }
    return argv;
}

int kit_argv_set(char** argv, int index, const char* text) {
    size_t length = strlen(text);
    if (length >= KIT_ARG_SIZE) {
        argv[index][0] = 0;
        return ERR_BUFFER_OVERFLOW;
    }
    memcpy(argv[index], text, length + 1);
    return 0;
}

void kit_argv_free(char** argv, int count) {
    if (!argv) return;
    for (int i = 0; i < count + 3; i++) free(argv[i]);
    free(argv);
}
