#include "member_path.h"

#include <cstring>

#include "error_numbers.h"

static void split_at_slashes(const char* text, size_t size, std::vector<std::string>& out) {
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || text[i] == '/') {
            if (i > start) out.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
}

int split_member_name(const char* name, size_t size, std::vector<std::string>& parts) {
    parts.clear();
    if (size > MEMBER_NAME_MAX) return ERR_BAD_FILE_NAME;
    if (memchr(name, 0, size)) return ERR_BAD_FILE_NAME;
    if (size > 0 && name[0] == '/') return ERR_BAD_FILE_NAME;
    std::vector<std::string> raw;
    split_at_slashes(name, size, raw);
    for (const std::string& part : raw) {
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

int check_link_target(const std::vector<std::string>& link_parts, const std::string& target,
                      std::vector<std::string>& passed_through) {
    passed_through.clear();
    if (target.empty() || target[0] == '/') return ERR_BAD_FILE_NAME;
    if (target.find('\0') != std::string::npos) return ERR_BAD_FILE_NAME;
    std::vector<std::string> where(link_parts.begin(), link_parts.end());
    if (!where.empty()) where.pop_back();
    std::vector<std::string> steps;
    split_at_slashes(target.data(), target.size(), steps);
    for (size_t i = 0; i < steps.size(); i++) {
        const std::string& step = steps[i];
        if (step == ".") continue;
        if (step == "..") {
            if (where.empty()) return ERR_BAD_FILE_NAME;
            where.pop_back();
            continue;
        }
        where.push_back(step);
        if (i + 1 < steps.size()) passed_through.push_back(join_parts(where));
    }
    return 0;
}
