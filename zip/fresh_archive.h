// Opening a new archive for the ZIP library without following a link.
#ifndef NUBRA_ZIP_FRESH_ARCHIVE_H
#define NUBRA_ZIP_FRESH_ARCHIVE_H

#include <zip.h>

// zipOpen64(path, APPEND_STATUS_CREATE), except that the file is made as
// nubra_create_fresh makes it: whatever entry stands at path (a link
// itself, never its target) is removed and a new file created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so that the archive is written at that name
// and nowhere else. Null when it cannot be created.
zipFile open_fresh_archive(const char* path);

#endif
