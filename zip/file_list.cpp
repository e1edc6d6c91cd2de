#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <utility>

#include "filesys.h"
#include "nubra_zip.h"

unsigned char g_ucSort = 0;

namespace {

const size_t FILTER_PARTS_MAX = 3;
const size_t FILTER_PART_MAX = 31;

time_t modification_time(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mtime : 0;
}

// The ordering behind StringVectorSort, on names and already-read times.
// Kept a strict weak ordering for every flag combination: name order wins
// when asked for (ascending over descending), time order applies otherwise.
bool goes_before(unsigned char flags, const std::string& a, time_t a_time, const std::string& b,
                 time_t b_time) {
    if (flags & LIST_BY_NAME) {
        if (flags & LIST_ASCENDING) return a < b;
        if (flags & LIST_DESCENDING) return a > b;
    }
    if (!(flags & LIST_BY_TIME)) return false;
    return (flags & LIST_ASCENDING) ? a_time < b_time : a_time > b_time;
}

// Splits the filter at "|". False when it has more parts or longer parts
// than the matcher holds: such a filter is refused rather than cut, since a
// cut filter would list names the caller did not ask for.
bool split_filter(const std::string& filter, std::vector<std::string>& parts) {
    size_t start = 0;
    for (;;) {
        size_t bar = filter.find('|', start);
        std::string part = filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (part.size() > FILTER_PART_MAX || parts.size() == FILTER_PARTS_MAX) return false;
        parts.push_back(part);
        if (bar == std::string::npos) return true;
        start = bar + 1;
    }
}

// Each part must occur at or after one past where the previous one was found.
bool name_matches(const std::string& name, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        size_t found = name.find(part, from);
        if (found == std::string::npos) return false;
        from = found + 1;
    }
    return true;
}

void sort_list(std::vector<std::string>& list, unsigned char flags) {
    // Times are read once, so the order cannot change while sorting.
    std::vector<std::pair<std::string, time_t>> keyed;
    keyed.reserve(list.size());
    bool by_time = (flags & LIST_BY_TIME) != 0;
    for (std::string& path : list) {
        time_t when = by_time ? modification_time(path) : 0;
        keyed.emplace_back(std::move(path), when);
    }
    std::sort(keyed.begin(), keyed.end(),
              [flags](const std::pair<std::string, time_t>& a, const std::pair<std::string, time_t>& b) {
                  return goes_before(flags, a.first, a.second, b.first, b.second);
              });
    for (size_t i = 0; i < list.size(); i++) list[i] = std::move(keyed[i].first);
}

bool list_files(const std::string& directory, const std::string& pattern, std::vector<std::string>& list,
                unsigned char sort_flags, bool clear) {
    std::string filter = (pattern == "*" || pattern == "*.*") ? std::string() : pattern;
    if (clear) list.clear();
    std::string prefix = directory;
    if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) {
        prefix += directory.find('\\') != std::string::npos ? '\\' : '/';
    }
    std::string scan_path = directory;
    std::replace(scan_path.begin(), scan_path.end(), '\\', '/');
    if (scan_path.size() > 1 && scan_path.back() == '/') scan_path.pop_back();
    std::vector<std::string> parts;
    if (split_filter(filter, parts)) {
        DirScanner scanner(scan_path);
        std::string name;
        while (scanner.scan(name)) {
            if (!name_matches(name, parts)) continue;
            std::string path = prefix + name;
            if (is_file(path.c_str())) list.push_back(path);
        }
    }
    if (list.size() > 1) sort_list(list, sort_flags);
    return true;
}

}  // namespace

bool StringVectorSort(const std::string& a, const std::string& b) {
    bool by_time = (g_ucSort & LIST_BY_TIME) != 0;
    return goes_before(g_ucSort, a, by_time ? modification_time(a) : 0, b,
                       by_time ? modification_time(b) : 0);
}

bool nubra_filelist(std::string directory, std::string pattern, std::vector<std::string>* list,
                    unsigned char sort_flags, bool clear) {
    g_ucSort = sort_flags;
    if (!list) return false;
    try {
        return list_files(directory, pattern, *list, sort_flags, clear);
    } catch (const std::bad_alloc&) {
        return true;  // the list holds what fitted; the result only reports a null list
    }
}
