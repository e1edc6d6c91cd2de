// The report's last two sections: the threads of the process, read from
// /proc/self/task with system calls only, and the loaded images, read from
// /proc/self/maps a line at a time into a fixed buffer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_report_internal.h"
#include "numeric_entries.h"

namespace crash_detail {

namespace {

// Copies the value of "Key:\t..." from /proc status text.
void status_value(const char* text, const char* key, char* value, size_t value_size) {
    value[0] = 0;
    const size_t key_len = strlen(key);
    for (const char* p = text; *p;) {
        if (strncmp(p, key, key_len) == 0 && p[key_len] == ':') {
            const char* v = p + key_len + 1;
            while (*v == ' ' || *v == '\t') v++;
            size_t len = strcspn(v, "\n");
            if (len >= value_size) len = value_size - 1;
            memcpy(value, v, len);
            value[len] = 0;
            return;
        }
        const char* nl = strchr(p, '\n');
        if (nl == nullptr) return;
        p = nl + 1;
    }
}

// One line for the thread: its id, name and state.
bool print_thread(long tid, void* self) {
    char path[128];
    snprintf(path, sizeof(path), "/proc/self/task/%ld/status", tid);
    char status[2048];
    char name[64] = "", state[64] = "";
    if (read_small_file(path, status, sizeof(status))) {
        status_value(status, "Name", name, sizeof(name));
        status_value(status, "State", state, sizeof(state));
    }
    outf("  Thread %ld \"%s\" state %s%s\n", tid, name, state,
         tid == *static_cast<const long*>(self) ? " (this thread)" : "");
    return true;
}

}  // namespace

void print_threads() {
    outf("\nThreads of process %d:\n", static_cast<int>(getpid()));
    long self = syscall(SYS_gettid);
    for_each_numeric_entry("/proc/self/task", print_thread, &self);
}

namespace {

// One line of /proc/self/maps: range, permissions and path (may be empty).
struct MapLine {
    char range_start[32];
    char range_end[32];
    bool executable;
    const char* path;
};

bool parse_map_line(char* line, MapLine& m) {
    char* dash = strchr(line, '-');
    char* space = strchr(line, ' ');
    if (dash == nullptr || space == nullptr || dash > space) return false;
    *dash = 0;
    *space = 0;
    copy_bounded(m.range_start, sizeof(m.range_start), line);
    copy_bounded(m.range_end, sizeof(m.range_end), dash + 1);
    char* perms = space + 1;
    m.executable = strlen(perms) > 3 && perms[2] == 'x';
    // Fields after the permissions: offset, device, inode, then the path.
    char* p = perms;
    for (int field = 0; field < 4 && p; field++) {
        p = strchr(p, ' ');
        if (p) while (*p == ' ') p++;
    }
    m.path = p ? p : "";
    return true;
}

// Images are files mapped into the process; consecutive mappings of one
// file are shown as one range, and only files with executable code count.
struct ImageRange {
    char path[1024];
    char start[32];
    char end[32];
    bool executable;
};

void flush_image(ImageRange& image) {
    if (image.path[0] && image.executable) {
        outf("  0x%s - 0x%s  %s\n", image.start, image.end, image.path);
    }
    image.path[0] = 0;
    image.executable = false;
}

// Feeds one line of /proc/self/maps into the current image range.
void add_map_line(char* line, ImageRange& image) {
    MapLine m;
    if (!parse_map_line(line, m) || m.path[0] != '/') return;
    if (strcmp(m.path, image.path) == 0) {
        copy_bounded(image.end, sizeof(image.end), m.range_end);
        image.executable = image.executable || m.executable;
        return;
    }
    flush_image(image);
    copy_bounded(image.path, sizeof(image.path), m.path);
    copy_bounded(image.start, sizeof(image.start), m.range_start);
    copy_bounded(image.end, sizeof(image.end), m.range_end);
    image.executable = m.executable;
}

}  // namespace

void print_images() {
    out("\nLoaded images:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char buf[8192];
    static ImageRange image;
    image.path[0] = 0;
    image.executable = false;
    size_t used = 0;
    bool eof = false;
    for (;;) {
        char* nl = static_cast<char*>(memchr(buf, '\n', used));
        if (nl == nullptr && !eof && used + 1 < sizeof(buf)) {
            ssize_t n = read(fd, buf + used, sizeof(buf) - 1 - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) eof = true;
            else used += static_cast<size_t>(n);
            continue;
        }
        if (nl == nullptr && used == 0) break;
        // Without a line break this is the last line or an overlong one.
        const size_t line_len = nl ? static_cast<size_t>(nl - buf) : used;
        buf[line_len] = 0;
        add_map_line(buf, image);
        const size_t consumed = nl ? line_len + 1 : used;
        memmove(buf, buf + consumed, used - consumed);
        used -= consumed;
    }
    flush_image(image);
    close(fd);
}

}  // namespace crash_detail
