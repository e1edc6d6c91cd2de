/*
 * Foretells, without running the job, what a host's policy file would do to it, as lines of text.
 * policy_effects reads the policy first and returns a single line when it is absent, ignored or
 * unusable. Otherwise read_job_isolation loads the job's own isolation request into the settings
 * that isolation_wanted and job_isolation expose, and the rest compares that request with the
 * policy and with the layers the host offers. Those settings are shared state which each such load
 * replaces, so they must be loaded before anything asks about them.
 */
#include "policy_check.h"

#include <unistd.h>

#include <cstdio>

#include "host_policy.h"
#include "isolation.h"
#include "isolation_job.h"
#include "job_bound.h"
#include "job_grammar.h"
#include "miofile.h"
#include "xml_parser.h"

namespace {

// The <isolate> element of the job, read by the wrapper's own reader.
void read_job_isolation(const std::string& job_dir) {
    // Cleared before the file is opened, so that a job.xml that can't be read counts as asking for
    // nothing instead of keeping the settings of an earlier job.
    isolation_clear_job_settings();
    FILE* f = fopen((job_dir + "/job.xml").c_str(), "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    const std::string isolate = job_element(JobElementId::isolate).name;
    // A self-closing element reaches match_tag with its slash as part of the name, so both
    // spellings are tried. The first match ends the scan.
    const std::string empty = isolate + "/";
    if (xp.parse_start(JOB_ROOT)) {
        while (!xp.get_tag()) {
            if (xp.match_tag(isolate.c_str()) || xp.match_tag(empty.c_str())) {
                parse_isolate(xp);
                break;
            }
        }
    }
    fclose(f);
}

}  // namespace

std::vector<std::string> policy_effects(const std::string& policy_path, const std::string& job_dir,
                                        const ISOLATION_SUPPORT& host) {
    std::vector<std::string> lines;
    HOST_POLICY p;
    std::string why;
    switch (host_policy_read_file(policy_path, p, why)) {
    case POLICY_ABSENT:
        return {"policy: no such file " + policy_path};
    case POLICY_IGNORED:
        return {"policy: " + policy_path + " ignored: " + why + "; the job runs as without it"};
    case POLICY_BAD:
        return {"policy: " + policy_path + " cannot be used: " + why +
                "; the job will not start (exit status 109)"};
    case POLICY_READ:
        break;
    }
    read_job_isolation(job_dir);
    // A policy that requires layers confines the job even without confine_all, since those layers
    // can't be applied to an unconfined job.
    bool confined = isolation_wanted() || p.confine_all || p.required_layers;
    if (!isolation_wanted() && confined) {
        lines.push_back("policy: the job runs confined (its job.xml does not ask for it)");
    }
    // Either network layer cuts the job off just as network_refused does, so the policy need not
    // refuse the network by name.
    bool net_layer = p.required_layers & (LAYER_NET_NS | LAYER_LANDLOCK_NETWORK);
    if (confined && job_isolation.network && (p.network_refused || net_layer)) {
        lines.push_back("policy: network refused (job.xml asks for it)");
    }
    if (confined) {
        for (const auto* list : {&job_isolation.read_only_paths, &job_isolation.read_write_paths}) {
            for (const std::string& path : *list) {
                // Relative paths lie in the slot, which is always the job's.
                if (path.empty() || path[0] != '/' || host_policy_allows_job_path(p, path)) continue;
                lines.push_back("policy: path " + path + " of job.xml will not be granted");
            }
        }
        for (const std::string& path : p.read_only_paths) {
            lines.push_back("policy: grants the read-only path " + path +
                            (access(path.c_str(), F_OK) == 0 ? "" : " (absent on this host)"));
        }
    }
    std::string missing = host_policy_missing_layers(p.required_layers, host);
    if (!missing.empty()) {
        lines.push_back("policy: requires " + missing + ", which this host lacks: the job will not start "
                        "(exit status 109)");
    }
    char bound[160];
    // Zero in the policy means that no number was set, so the default is shown. The memory bound
    // has no default and is left out when it is zero; the shift by 20 turns 1610612736 bytes into
    // 1536 MiB.
    long procs = p.max_processes ? p.max_processes : JOB_BOUND_DEFAULT_PROCESSES;
    if (p.max_memory_bytes) {
        snprintf(bound, sizeof bound, "policy: at most %ld processes and %lld MiB of memory", procs,
                 p.max_memory_bytes >> 20);
    } else {
        snprintf(bound, sizeof bound, "policy: at most %ld processes", procs);
    }
    lines.push_back(bound);
    return lines;
}
