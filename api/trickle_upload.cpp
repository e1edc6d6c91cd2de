// Trickle-up and trickle-down messages and upload-file requests: files in
// the slot directory, announced or answered on the message channels.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filename_resolve.h"
#include "filesys.h"
#include "runtime_state.h"
#include "timer_thread.h"

using namespace nubra_runtime;

namespace {

const char* const TRICKLE_UP_FILE = "trickle_up.xml";
const char* const UPLOAD_REQUEST_PREFIX = "nubra_ufr_";
const char* const UPLOAD_STATUS_PREFIX = "nubra_ufs_";
// Both prefixes above are 10 characters long. The scan, the name cut and the request buffer rely
// on this, so a changed prefix needs a changed length.
const size_t UPLOAD_PREFIX_LEN = 10;
const size_t MAX_LOGICAL_NAME = 255;

// Reads the status number from the first line of a status file. False when
// the line lacks "<status>" or the number does not convert without error.
bool parse_upload_status_line(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x10" gives 16 and "010" gives 8.
    long value = strtol(p + strlen("<status>"), nullptr, 0);
    // long can be wider than int, so a value that would not survive the cast below is refused.
    if (errno || value < INT_MIN || value > INT_MAX) return false;
    status = static_cast<int>(value);
    return true;
}

}  // namespace

// Writes the variety line and then the text as given; an empty text is allowed.
// have_new_trickle_up is raised only after the file is closed without error, so the timer thread
// does not announce a file that is still being written.
int nubra_send_trickle_up(const char* variety, const char* text) {
    if (!variety || !text) return ERR_UNEXPECTED_NULL_POINTER;
    FILE* f = nubra_fcreate_fresh(TRICKLE_UP_FILE, "wb");
    if (!f) return ERR_FOPEN_FAILED;
    fprintf(f, "<variety>%s</variety>\n", variety);
    size_t len = strlen(text);
    bool written = len == 0 || fwrite(text, 1, len, f) == len;
    // A buffered write can still fail when the stream is flushed.
    if (fclose(f) != 0) written = false;
    if (!written) return ERR_WRITE_FAILED;
    have_new_trickle_up = true;
    return 0;
}

// timer_tick calls this only while handle_trickle_downs is set, which nubra_receive_trickle_down
// and nubra_upload_file do. Until one of them has run, messages stay unread in the channel.
void handle_trickle_down_msg() {
    if (!attached()) return;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    if (!app_client_shm->shm->trickle_down.get_msg(buf)) return;
    if (strstr(buf, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

void handle_upload_file_status() {
    char prefix[256];
    char path[1024];
    if (relative_to_absolute("", path)) return;
    DirScanner dirscan(path);
    std::string filename;
    while (dirscan.scan(filename)) {
        if (strncmp(filename.c_str(), UPLOAD_STATUS_PREFIX, UPLOAD_PREFIX_LEN) != 0) continue;
        // The logical name is what follows the prefix: "nubra_ufs_out.dat" gives "out.dat".
        std::string name = filename.substr(UPLOAD_PREFIX_LEN, MAX_LOGICAL_NAME);
        FILE* f = nubra_fopen_regular(filename.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n", nubra_msg_prefix(prefix, sizeof(prefix)),
                    filename.c_str());
            continue;
        }
        char line[256];
        char* got = fgets(line, sizeof(line), f);
        fclose(f);
        int status;
        if (!got || !parse_upload_status_line(line, status)) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n", nubra_msg_prefix(prefix, sizeof(prefix)),
                    got ? line : filename.c_str());
            continue;
        }
        // Taken per entry and only for the append, so nubra_upload_status does not wait while
        // files are read.
        std::lock_guard<std::mutex> lock(upload_file_status_mutex);
        upload_file_status.push_back(UPLOAD_FILE_STATUS{name, status});
    }
}

// Returns 1 with one matching file name, cut to len, or 0 when no notice is pending or the scan
// finds nothing.
int nubra_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    // Cleared before the scan, so a notice that arrives during it is kept.
    if (!have_trickle_down.exchange(false)) return 0;
    char path[1024];
    if (relative_to_absolute("", path) == 0) {
        DirScanner dirscan(path);
        std::string filename;
        while (dirscan.scan(filename)) {
            if (filename.find("trickle_down") == std::string::npos) continue;
            if (buf && len > 0) snprintf(buf, static_cast<size_t>(len), "%s", filename.c_str());
            // Raised again because more files may be waiting: the next call scans once more, and
            // only a scan without a match leaves the flag down. A caller that leaves the file in
            // place can be given it again.
            have_trickle_down = true;
            return 1;
        }
    }
    return 0;
}

int nubra_upload_file(const std::string& name) {
    std::string physical;
    // Resolving comes first, so a name that does not resolve returns its error without leaving a
    // request file.
    int retval = nubra_resolve_filename_s(name.c_str(), physical);
    if (retval) return retval;
    // A longer name would be cut into a request for a different file.
    if (name.size() > MAX_LOGICAL_NAME) return ERR_INVALID_PARAMETER;
    // 10 for the prefix, 255 for the longest name and 1 for the terminator make 266 bytes, so an
    // accepted name is not cut.
    char request[UPLOAD_PREFIX_LEN + MAX_LOGICAL_NAME + 1];
    snprintf(request, sizeof(request), "%s%s", UPLOAD_REQUEST_PREFIX, name.c_str());
    FILE* f = nubra_fcreate_fresh(request, "w");
    if (!f) return ERR_FOPEN_FAILED;
    // The request file stays empty, since its name is the whole request. The flag goes up only
    // once the file exists.
    have_new_upload_file = true;
    fclose(f);
    handle_trickle_downs = true;
    return 0;
}

// Reads only the list filled by handle_upload_file_status, so ERR_NOT_FOUND also covers an upload
// whose status has not been scanned yet.
int nubra_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> lock(upload_file_status_mutex);
    for (const UPLOAD_FILE_STATUS& entry : upload_file_status) {
        if (entry.name == name) return entry.status;
    }
    return ERR_NOT_FOUND;
}
