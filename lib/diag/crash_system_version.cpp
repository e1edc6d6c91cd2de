// The report's "System version" header line, from the os-release file and
// the kernel's name and release.
#include <cstring>
#include <sys/utsname.h>

#include "crash_report_internal.h"

namespace crash_detail {

namespace {

// Value of KEY=value in os-release text, quotes removed; false if absent.
bool os_release_value(const char* text, const char* key, char* value, size_t value_size) {
    const size_t key_len = strlen(key);
    const char* p = text;
    while (*p) {
        if (strncmp(p, key, key_len) == 0 && p[key_len] == '=') {
            const char* v = p + key_len + 1;
            size_t len = strcspn(v, "\n");
            if (len > 0 && (v[0] == '"' || v[0] == '\'')) {
                v++;
                len--;
                if (len > 0 && (v[len - 1] == '"' || v[len - 1] == '\'')) len--;
            }
            if (len >= value_size) len = value_size - 1;
            memcpy(value, v, len);
            value[len] = 0;
            return true;
        }
        const char* nl = strchr(p, '\n');
        if (nl == nullptr) break;
        p = nl + 1;
    }
    return false;
}

}  // namespace

// "System version: <distribution> (Linux <kernel release>)[ build <id>]".
void print_system_version(const struct utsname* uts) {
    static char text[4096];
    if (!read_small_file("/etc/os-release", text, sizeof(text)) &&
        !read_small_file("/usr/lib/os-release", text, sizeof(text))) {
        return;
    }
    char name[256];
    if (!os_release_value(text, "PRETTY_NAME", name, sizeof(name)) &&
        !os_release_value(text, "NAME", name, sizeof(name))) {
        copy_bounded(name, sizeof(name), "Linux");
    }
    outf("System version: %s", name);
    if (uts) outf(" (%s %s)", uts->sysname, uts->release);
    char build[256];
    if (os_release_value(text, "BUILD_ID", build, sizeof(build))) outf(" build %s", build);
    out("\n");
}

}  // namespace crash_detail
