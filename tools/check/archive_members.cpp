// Member names and contents through the archive layer's lister.
#include "archive_members.h"

#include "member_list.h"

int archive_member_names(const std::string& path, std::vector<std::string>& names) {
    return list_archive_members(path, [&names](const std::string& name) {
        names.push_back(name);
        return true;
    });
}

int archive_member_contents(const std::string& path,
                            std::vector<std::pair<std::string, std::string>>& members) {
    return read_archive_members(path, [&members](const std::string& name, const std::string& bytes) {
        members.emplace_back(name, bytes);
        return true;
    });
}
