// The host's policy put to work: the job's confinement narrowed, its
// required layers checked, its bound set up; all once, before the first
// task or daemon starts.
#include "host_policy.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "init_data.h"
#include "isolation.h"
#include "isolation_job.h"
#include "job_bound.h"
#include "job_file.h"
#include "wrapper_log.h"

namespace {

// Set before decide() runs, so a refusal is remembered like a success: later calls return the same
// code without reading the policy files or logging again.
bool decided = false;
int decision = 0;

// Gives "" when the path cannot be resolved, so callers must treat empty as "no such path" and not
// as a location.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : "";
}

// Matches whole path components by text: with folder "/data/a", both "/data/a" and "/data/a/b"
// match but "/data/ab" does not. Both arguments should already be resolved. An empty folder
// matches nothing, so an unknown project directory exempts no path.
bool below(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string files_text(const HOST_POLICY& p) {
    std::string text;
    for (const std::string& f : p.files) text += (text.empty() ? "" : ", ") + f;
    return text;
}

// Reads one file into policy; false when the job must not start.
bool take_file(const std::string& path, HOST_POLICY& policy) {
    if (path.empty()) return true;
    // Read into a policy of its own, so that a file ignored or found bad leaves nothing half-read
    // in the merged one.
    HOST_POLICY one;
    std::string why;
    switch (host_policy_read_file(path, one, why)) {
    case POLICY_READ:
        host_policy_merge(policy, one);
        return true;
    case POLICY_ABSENT:
        return true;
    case POLICY_IGNORED:
        fprintf(stderr, "%s host policy %s ignored: %s\n", wrapper_msg_prefix(), path.c_str(),
                why.c_str());
        return true;
    case POLICY_BAD:
        break;
    }
    fprintf(stderr, "%s job not started: the host policy %s cannot be used: %s\n",
            wrapper_msg_prefix(), path.c_str(), why.c_str());
    return false;
}

// Drops the job's paths the policy does not honour, one line each.
void narrow_paths(const HOST_POLICY& p, std::vector<std::string>& paths, const std::string& slot,
                  const std::string& project) {
    // The index moves only past a kept path; erasing shifts the next one into the same place.
    for (size_t i = 0; i < paths.size();) {
        // The resolved path is what gets judged, so a link cannot disguise its destination, while
        // the list keeps the spelling of job.xml.
        std::string r = real(paths[i]);
        // One that does not exist is logged and left out where rules are made.
        if (r.empty() || below(r, slot) || below(r, project) || host_policy_allows_job_path(p, r)) {
            i++;
            continue;
        }
        fprintf(stderr, "%s path %s of job.xml refused by the host's policy\n", wrapper_msg_prefix(),
                paths[i].c_str());
        paths.erase(paths.begin() + (long)i);
    }
}

void narrow_confinement(const HOST_POLICY& p, const std::string& slot) {
    // Either layer works by cutting off the network, so requiring one also turns off a job's
    // request for it.
    bool net_layer = p.required_layers & (LAYER_NET_NS | LAYER_LANDLOCK_NETWORK);
    // This comes before the early return below: a job that asked for no confinement must become
    // confined here for the rest to apply to it.
    if (!isolation_wanted() && (p.confine_all || p.required_layers)) {
        job_isolation.wanted = true;
        fprintf(stderr, "%s confined by the host's policy (%s)\n", wrapper_msg_prefix(),
                files_text(p).c_str());
    }
    if (!isolation_wanted()) return;
    if (job_isolation.network && (p.network_refused || net_layer)) {
        job_isolation.network = false;
        fprintf(stderr, "%s network refused by the host's policy\n", wrapper_msg_prefix());
    }
    std::string project = aid.project_dir[0] ? real(aid.project_dir) : "";
    narrow_paths(p, job_isolation.read_only_paths, slot, project);
    narrow_paths(p, job_isolation.read_write_paths, slot, project);
    // Added after the narrowing, so the host's own paths are not measured against the rules for
    // job paths.
    for (const std::string& path : p.read_only_paths) {
        if (access(path.c_str(), F_OK) != 0) {
            fprintf(stderr, "%s path %s of the host's policy not granted: %s\n",
                    wrapper_msg_prefix(), path.c_str(), strerror(errno));
            continue;
        }
        job_isolation.read_only_paths.push_back(path);
    }
}

}  // namespace

std::string host_policy_missing_layers(int required, const ISOLATION_SUPPORT& host) {
    std::string missing;
    // Walks the bits from lowest to LAYER_LAST, so names come out in bit order; a required bit
    // without a case counts as missing.
    for (int bit = 1; bit <= LAYER_LAST; bit <<= 1) {
        if (!(required & bit)) continue;
        bool has = false;
        switch (bit) {
        // Landlock gained its features by ABI version: files at 1, TCP at 4, scopes at 6. A host
        // at ABI 3 thus has LAYER_LANDLOCK but lacks LAYER_LANDLOCK_NETWORK.
        case LAYER_LANDLOCK: has = host.landlock_abi >= 1; break;
        case LAYER_LANDLOCK_NETWORK: has = host.landlock_abi >= 4; break;
        case LAYER_LANDLOCK_SCOPES: has = host.landlock_abi >= 6; break;
        case LAYER_USER_NS: has = host.namespaces & NS_USER; break;
        case LAYER_PID_NS: has = host.namespaces & NS_PID; break;
        case LAYER_MOUNT_NS: has = host.namespaces & NS_MOUNT; break;
        case LAYER_NET_NS: has = host.namespaces & NS_NET; break;
        case LAYER_IPC_NS: has = host.namespaces & NS_IPC; break;
        case LAYER_OWN_ROOT: has = host.namespaces & NS_ROOT; break;
        }
        if (!has) missing += (missing.empty() ? "" : ", ") + std::string(host_layer_name(bit));
    }
    return missing;
}

namespace {

// The job's groups are named after the slot: a restart of it finds what a
// killed instance left.
std::string bound_name(const std::string& slot) {
    unsigned long long h = 1469598103934665603ULL;
    // The cast keeps the result the same whether char is signed or not, and the product wraps
    // modulo 2^64. Changing this arithmetic would change the name and lose the groups of an
    // earlier instance.
    for (char c : slot) h = (h ^ (unsigned char)c) * 1099511628211ULL;
    char name[64];
    // At most 37 characters: 10 of prefix, 10 digits of user id, an underscore and 16 hex digits.
    snprintf(name, sizeof name, "nubra_job_%u_%016llx", (unsigned)geteuid(), h);
    return name;
}

int decide() {
    std::string slot = real(".");
    HOST_POLICY policy;
    // The system file is read first; if it is unusable, the data directory's file is not read at
    // all.
    if (!take_file(HOST_POLICY_SYSTEM_PATH, policy) ||
        !take_file(host_policy_data_dir_file(slot), policy)) {
        return ERR_FORK_FAILED;
    }
    // Must precede the probe, which is given the network setting this call may turn off.
    narrow_confinement(policy, slot);
    if (policy.required_layers) {
        ISOLATION_SUPPORT host;
        isolation_probe(job_isolation.network, host);
        std::string missing = host_policy_missing_layers(policy.required_layers, host);
        if (!missing.empty()) {
            std::string lacking = isolation_lacking_text(host, job_isolation.network);
            fprintf(stderr,
                    "%s job not started: the host's policy (%s) requires %s, which this host "
                    "lacks%s%s\n",
                    wrapper_msg_prefix(), files_text(policy).c_str(), missing.c_str(),
                    lacking.empty() ? "" : ": ", lacking.c_str());
            return ERR_FORK_FAILED;
        }
    }
    std::string text;
    // Zero processes means the policy set no limit, so the default applies; the memory figure is
    // passed on as it is, zero included.
    job_bound_setup(policy.max_processes ? policy.max_processes : JOB_BOUND_DEFAULT_PROCESSES,
                    policy.max_memory_bytes, bound_name(slot), text);
    fprintf(stderr, "%s job bound: %s\n", wrapper_msg_prefix(), text.c_str());
    return 0;
}

}  // namespace

int host_policy_decide() {
    if (!decided) {
        decided = true;
        decision = decide();
    }
    // Runs on every successful call, not just the first, and is skipped once the job has been
    // refused.
    if (decision == 0) job_bound_before_fork();
    return decision;
}

void host_policy_task_ended(const std::string& application) {
    if (!job_bound_memory_exceeded()) return;
    // The shift turns bytes into MiB: 536870912 >> 20 is 512.
    fprintf(stderr, "%s task %s: memory over the host's bound of %lld MiB: the kernel ended a "
            "process of the job\n",
            wrapper_msg_prefix(), application.c_str(), job_bound_memory_bytes() >> 20);
}
