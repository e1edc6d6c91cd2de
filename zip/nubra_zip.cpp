/*
 * The nubra_zip overloads all lead to the four-argument one. It settles the archive's place on
 * disk first, then builds an argument vector in the style of a command line and hands it to the
 * kit's zip or unzip entry point, whose status it returns unchanged.
 */
#include "nubra_zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zip_kit.h"

// Missing archive on extraction: the layer's own status, the kit is not called.
static const int MISSING_ARCHIVE = 2;

// Callers read the limit in nubra_zip.h while the kit clamps to its own constant, so the build
// stops if the two drift apart.
static_assert(ARCHIVE_MAX_THREADS == KIT_ZIP_MAX_THREADS, "one thread limit for the layer and its kit");

// Slots 0 to 2 hold the program word, the options and the archive; inputs start at slot 3. A word
// that cannot be set ends the filling with the bad-options status of the operation in hand.
int kit_argv_fill(char** argv, int op, const std::string& zipfile,
                     const std::vector<std::string>& files) {
    bool creating = op == ARCHIVE_ZIP;
    int bad_options = creating ? KIT_ZIP_BAD_OPTIONS : KIT_UNZIP_BAD_OPTIONS;
    bool ok = kit_argv_set(argv, 0, creating ? "zip" : "unzip") == 0 &&
              kit_argv_set(argv, 1, creating ? "-j9q" : "-oq") == 0 &&
              kit_argv_set(argv, 2, zipfile.c_str()) == 0;
    if (!ok) return bad_options;
    if (creating) {
        for (size_t i = 0; i < files.size(); i++) {
            if (kit_argv_set(argv, (int)i + 3, files[i].c_str())) return bad_options;
        }
    } else if (files.size() == 1) {
        // Option and directory travel as one word, "out" becoming "-dout", so the prefix takes up
        // two bytes of the argument's length.
        std::string destination = "-d" + files[0];
        if (kit_argv_set(argv, 3, destination.c_str())) return bad_options;
    }
    return 0;
}

int nubra_zip(int op, const std::string& zipfile, const std::vector<std::string>* files) {
    return nubra_zip(op, zipfile, files, 1);
}

int nubra_zip(int op, const std::string& zipfile, const std::vector<std::string>* files, int threads) {
    static const std::vector<std::string> no_files;
    const std::vector<std::string>& list = files ? *files : no_files;
    int count = (int)list.size();
    struct stat archive_status;
    // Creating looks at the entry itself: a (dangling) link at the name
    // goes too, so the new archive is never written through it.
    bool archive_exists = (op == ARCHIVE_ZIP ? lstat(zipfile.c_str(), &archive_status)
                                             : stat(zipfile.c_str(), &archive_status)) == 0;
    if (op == ARCHIVE_ZIP) {
        // The archive must hold exactly the given files, and a failed
        // creation must leave none behind.
        if (archive_exists && unlink(zipfile.c_str()) != 0 && errno != ENOENT) {
            return KIT_ZIP_CANT_CREATE;
        }
    } else if (!archive_exists) {
        return MISSING_ARCHIVE;
    }
    // When creating, an old archive is already deleted by now, so a failure from here on, even a
    // lack of memory for argv, does not bring it back.
    char** argv = kit_argv_alloc(count);
    if (!argv) return op == ARCHIVE_ZIP ? KIT_ZIP_NO_MEMORY : KIT_UNZIP_NO_MEMORY;
    int status = kit_argv_fill(argv, op, zipfile, list);
    if (status == 0) {
        KIT_ZIP_SETTINGS settings;
        settings.threads = threads;
        // The count passed includes the three fixed words: extracting into one directory gives 4.
        status = op == ARCHIVE_ZIP ? nubra_kit_zip_with(count + 3, argv, settings) : nubra_kit_unzip(count + 3, argv);
    }
    // Also reached when filling failed, so the vector is released on both paths.
    kit_argv_free(argv, count);
    return status;
}

int nubra_zip(int op, const std::string& zipfile, const std::string& file) {
    std::vector<std::string> files(1, file);
    return nubra_zip(op, zipfile, &files);
}

int nubra_zip(int op, const char* zipfile, const char* file) {
    // Tested before the conversions below, because building a std::string from a null pointer is
    // undefined.
    if (!zipfile) return op == ARCHIVE_ZIP ? KIT_ZIP_BAD_OPTIONS : KIT_UNZIP_BAD_OPTIONS;
    if (!file) return nubra_zip(op, std::string(zipfile), static_cast<const std::vector<std::string>*>(nullptr));
    return nubra_zip(op, std::string(zipfile), std::string(file));
}
