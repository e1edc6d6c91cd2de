// What the host's job policy does to one job, for --check --policy: the
// confinement it imposes, the network and paths the job will not get, the
// layers it needs that this host lacks, the bound.
#ifndef NUBRA_TOOLS_CHECK_POLICY_CHECK_H
#define NUBRA_TOOLS_CHECK_POLICY_CHECK_H

#include <string>
#include <vector>

struct ISOLATION_SUPPORT;

// One line per effect of the policy file policy_path on the job of
// job_dir/job.xml on a host offering host; every line begins "policy: ".
std::vector<std::string> policy_effects(const std::string& policy_path, const std::string& job_dir,
                                        const ISOLATION_SUPPORT& host);

#endif
