/*
 * Turns a stored name into checked components by a plain split followed by a test of each piece,
 * and joins components back into a relative path. A ".." is refused and not resolved, so the
 * resulting list holds no step upwards.
 */
#include "member_path.h"

#include <cstring>

#include "error_numbers.h"

static bool is_separator(char c, bool backslash_separates) {
    return c == '/' || (backslash_separates && c == '\\');
}

static void split_at_separators(const char* text, size_t size, bool backslash_separates,
                                std::vector<std::string>& out) {
    size_t start = 0;
    // Runs one step past the last byte so that the end closes the final piece; i == size is tested
    // first, so text[size] is not read. In "a//b" the second slash finds i equal to start and adds
    // nothing.
    for (size_t i = 0; i <= size; i++) {
        if (i == size || is_separator(text[i], backslash_separates)) {
            if (i > start) out.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
}

int split_member_name(const char* name, size_t size, std::vector<std::string>& parts,
                      bool backslash_separates) {
    // Cleared here and again on a failure inside the loop, so an error never leaves a partial path
    // behind.
    parts.clear();
    if (memchr(name, 0, size)) return ERR_BAD_FILE_NAME;
    if (size > 0 && is_separator(name[0], backslash_separates)) return ERR_BAD_FILE_NAME;
    if (size > MEMBER_PATH_MAX) return ERR_BUFFER_OVERFLOW;
    std::vector<std::string> raw;
    split_at_separators(name, size, backslash_separates, raw);
    for (const std::string& part : raw) {
        if (part.size() > MEMBER_COMPONENT_MAX) {
            parts.clear();
            return ERR_BUFFER_OVERFLOW;
        }
        if (part == ".") continue;
        if (part == "..") {
            parts.clear();
            return ERR_BAD_FILE_NAME;
        }
        parts.push_back(part);
    }
    return 0;
}

std::string join_parts(const std::vector<std::string>& parts, size_t count) {
    std::string joined;
    for (size_t i = 0; i < parts.size() && i < count; i++) {
        if (i) joined += '/';
        joined += parts[i];
    }
    return joined;
}
