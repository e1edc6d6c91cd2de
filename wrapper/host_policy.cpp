// Reading, checking and merging the host's job policy files.
#include "host_policy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "miofile.h"
#include "xml_parser.h"

#ifndef NUBRA_HOST_POLICY_PATH
#define NUBRA_HOST_POLICY_PATH "/etc/nubra/job_policy.xml"
#endif

const char* const HOST_POLICY_SYSTEM_PATH = NUBRA_HOST_POLICY_PATH;
const char* const HOST_POLICY_FILE_NAME = "job_policy.xml";

namespace {

// A policy is a few lines; anything larger is no policy of ours.
const size_t POLICY_MAX_BYTES = 64 * 1024;
const int POLICY_VALUE_LEN = 4096;

const struct {
    int bit;
    const char* name;
} kLayers[] = {
    {LAYER_LANDLOCK, "landlock"},
    {LAYER_LANDLOCK_NETWORK, "landlock_network"},
    {LAYER_LANDLOCK_SCOPES, "landlock_scopes"},
    {LAYER_USER_NS, "user_namespace"},
    {LAYER_PID_NS, "pid_namespace"},
    {LAYER_MOUNT_NS, "mount_namespace"},
    {LAYER_NET_NS, "network_namespace"},
    {LAYER_IPC_NS, "ipc_namespace"},
    {LAYER_OWN_ROOT, "own_root"},
};

// The element whose start tag is in xp's token, as text; false (why set)
// when it is malformed.
bool read_value(XML_PARSER& xp, const char* name, std::string& value, std::string& why) {
    static char buf[POLICY_VALUE_LEN];
    if (!xp.parse_str(name, buf, (int)sizeof buf)) {
        why = std::string("<") + name + "> malformed, too long or not closed";
        return false;
    }
    value = buf;
    size_t from = value.find_first_not_of(" \t\r\n");
    size_t to = value.find_last_not_of(" \t\r\n");
    value = from == std::string::npos ? "" : value.substr(from, to - from + 1);
    return true;
}

bool read_folder(XML_PARSER& xp, const char* name, std::string& value, std::string& why) {
    if (!read_value(xp, name, value, why)) return false;
    if (value.empty() || value[0] != '/') {
        why = std::string("<") + name + "> " + value + " is not an absolute path";
        return false;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return true;
}

// A positive whole number of at most max; false (why set) otherwise.
bool read_count(XML_PARSER& xp, const char* name, long max, long& out, std::string& why) {
    std::string value;
    if (!read_value(xp, name, value, why)) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end || errno || v < 1 || v > max) {
        why = std::string("<") + name + "> " + value + " is not a number from 1 to " +
              std::to_string(max);
        return false;
    }
    out = (long)v;
    return true;
}

bool below(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

const char* host_layer_name(int layer) {
    for (const auto& l : kLayers) {
        if (l.bit == layer) return l.name;
    }
    return "";
}

int host_layer_bit(const std::string& name) {
    for (const auto& l : kLayers) {
        if (name == l.name) return l.bit;
    }
    return 0;
}

int host_policy_parse(const char* text, HOST_POLICY& out, std::string& why) {
    out = HOST_POLICY();
    MIOFILE mf;
    mf.init_buf_read(text);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_policy")) {
        // <job_policy/>: a policy that says nothing.
        MIOFILE again;
        again.init_buf_read(text);
        XML_PARSER empty(&again);
        if (empty.parse_start("job_policy/")) return 0;
        why = "does not begin with <job_policy>";
        return -1;
    }
    std::vector<std::string> under;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            why = std::string("unexpected text ") + xp.token;
            return -1;
        }
        std::string value;
        long number = 0;
        if (xp.match_tag("/job_policy")) {
            if (!under.empty()) out.job_paths_under.push_back(under);
            return 0;
        } else if (xp.match_tag("confine_all/")) {
            out.confine_all = true;
        } else if (xp.match_tag("confine_all")) {
            bool on = false;
            if (!xp.parse_bool("confine_all", on)) {
                why = "<confine_all> is not 0 or 1";
                return -1;
            }
            out.confine_all = on;
        } else if (xp.match_tag("network")) {
            if (!read_value(xp, "network", value, why)) return -1;
            if (value != "refused" && value != "allowed") {
                why = "<network> " + value + " is neither refused nor allowed";
                return -1;
            }
            out.network_refused = value == "refused";
        } else if (xp.match_tag("read_only_path")) {
            if (!read_folder(xp, "read_only_path", value, why)) return -1;
            out.read_only_paths.push_back(value);
        } else if (xp.match_tag("job_paths")) {
            if (!read_value(xp, "job_paths", value, why)) return -1;
            if (value != "yes" && value != "no") {
                why = "<job_paths> " + value + " is neither yes nor no";
                return -1;
            }
            out.job_paths_refused = value == "no";
        } else if (xp.match_tag("job_paths_under")) {
            if (!read_folder(xp, "job_paths_under", value, why)) return -1;
            under.push_back(value);
        } else if (xp.match_tag("require_layer")) {
            if (!read_value(xp, "require_layer", value, why)) return -1;
            int bit = host_layer_bit(value);
            if (!bit) {
                // A layer a newer wrapper knows: this one cannot give it.
                why = "<require_layer> " + value + " is a layer this wrapper does not know";
                return -1;
            }
            out.required_layers |= bit;
        } else if (xp.match_tag("max_processes")) {
            if (!read_count(xp, "max_processes", 1L << 22, number, why)) return -1;
            out.max_processes = number;
        } else if (xp.match_tag("max_memory_mb")) {
            if (!read_count(xp, "max_memory_mb", 1L << 30, number, why)) return -1;
            out.max_memory_bytes = (long long)number << 20;
        } else {
            // A misspelt restriction must not pass for none.
            why = std::string("unknown element <") + xp.token + ">";
            return -1;
        }
    }
    why = "cut short: no </job_policy>";
    return -1;
}

HOST_POLICY_READ host_policy_read_file(const std::string& path, HOST_POLICY& out,
                                       std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return POLICY_ABSENT;
        if (errno == ELOOP) {
            why = "it is a symbolic link";
            return POLICY_IGNORED;
        }
        why = std::string("can't open it: ") + strerror(errno);
        return POLICY_BAD;
    }
    struct stat st;
    HOST_POLICY_READ result = POLICY_READ;
    std::string text;
    if (fstat(fd, &st) != 0) {
        why = std::string("fstat() failed: ") + strerror(errno);
        result = POLICY_BAD;
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        result = POLICY_IGNORED;
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = "its owner (uid " + std::to_string(st.st_uid) + ") is neither root nor this user";
        result = POLICY_IGNORED;
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "others than its owner may write it";
        result = POLICY_IGNORED;
    } else if ((size_t)st.st_size > POLICY_MAX_BYTES) {
        why = "larger than " + std::to_string(POLICY_MAX_BYTES) + " bytes";
        result = POLICY_BAD;
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= POLICY_MAX_BYTES) {
            text.append(buf, (size_t)n);
        }
        if (n < 0) {
            why = std::string("can't read it: ") + strerror(errno);
            result = POLICY_BAD;
        } else if (text.size() > POLICY_MAX_BYTES) {
            why = "larger than " + std::to_string(POLICY_MAX_BYTES) + " bytes";
            result = POLICY_BAD;
        }
    }
    close(fd);
    if (result != POLICY_READ) return result;
    if (text.find('\0') != std::string::npos) {
        why = "it holds a NUL byte";
        return POLICY_BAD;
    }
    if (host_policy_parse(text.c_str(), out, why) != 0) return POLICY_BAD;
    out.files.push_back(path);
    return POLICY_READ;
}

void host_policy_merge(HOST_POLICY& into, const HOST_POLICY& from) {
    into.confine_all |= from.confine_all;
    into.network_refused |= from.network_refused;
    // A grant is its file's owner's to give: grants of both files apply.
    into.read_only_paths.insert(into.read_only_paths.end(), from.read_only_paths.begin(),
                                from.read_only_paths.end());
    into.job_paths_refused |= from.job_paths_refused;
    into.job_paths_under.insert(into.job_paths_under.end(), from.job_paths_under.begin(),
                                from.job_paths_under.end());
    into.required_layers |= from.required_layers;
    if (from.max_processes && (!into.max_processes || from.max_processes < into.max_processes)) {
        into.max_processes = from.max_processes;
    }
    if (from.max_memory_bytes &&
        (!into.max_memory_bytes || from.max_memory_bytes < into.max_memory_bytes)) {
        into.max_memory_bytes = from.max_memory_bytes;
    }
    into.files.insert(into.files.end(), from.files.begin(), from.files.end());
}

std::string host_policy_data_dir_file(const std::string& slot) {
    size_t last = slot.rfind('/');
    if (last == std::string::npos || last == 0 || last + 1 == slot.size()) return "";
    size_t parent = slot.rfind('/', last - 1);
    if (parent == std::string::npos) return "";
    if (slot.compare(parent + 1, last - parent - 1, "slots") != 0) return "";
    return slot.substr(0, parent + 1) + HOST_POLICY_FILE_NAME;
}

bool host_policy_allows_job_path(const HOST_POLICY& p, const std::string& path) {
    if (p.job_paths_refused) return false;
    for (const std::vector<std::string>& folders : p.job_paths_under) {
        bool inside = false;
        for (const std::string& f : folders) inside = inside || below(path, f);
        if (!inside) return false;
    }
    return true;
}
