#include "filename_resolve.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "url_util.h"
#include "xml_text.h"

namespace {

// Only the first line of a soft-link file is read, at most 511 characters.
const int SOFT_LINK_LINE = 512;

// Reads the first line of path into line; false when the path is a symbolic
// link (the link itself is opened), cannot be opened, or is empty.
bool read_first_line(const char* path, char* line, int size) {
    if (is_symlink(path)) return false;
    FILE* f = nubra_fopen_regular(path, "r");
    if (!f) return false;
    char* got = fgets(line, size, f);
    fclose(f);
    return got != nullptr;
}

}  // namespace

int nubra_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name) return ERR_UNEXPECTED_NULL_POINTER;
    if (!physical_name || len < 1) return ERR_INVALID_PARAMETER;
    snprintf(physical_name, (size_t)len, "%s", virtual_name);
    char line[SOFT_LINK_LINE];
    if (!read_first_line(virtual_name, line, (int)sizeof(line))) return 0;
    // Leaves physical_name alone when the line holds no complete element.
    parse_str(line, "<soft_link>", physical_name, len);
    return 0;
}

int nubra_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_UNEXPECTED_NULL_POINTER;
    physical_name = virtual_name;
    char line[SOFT_LINK_LINE];
    if (!read_first_line(virtual_name, line, (int)sizeof(line))) return 0;
    parse_str(line, "<soft_link>", physical_name);
    return 0;
}

int url_to_project_dir(const char* url, char* dir, int dir_len) {
    if (!dir || dir_len < 1) return ERR_INVALID_PARAMETER;
    if (!url) url = "";
    // The escaped name is never longer than the URL, so a buffer of the
    // URL's size always holds it (a fixed 256 bytes would not).
    std::vector<char> name(strlen(url) + 1);
    escape_project_url(url, name.data());
    int n = snprintf(dir, (size_t)dir_len, "%s/%s", "projects", name.data());
    if (n < 0 || n >= dir_len) return ERR_BUFFER_OVERFLOW;
    return 0;
}
