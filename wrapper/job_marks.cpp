/*
 * Builds the environment marks of started processes and uses the slot's mark to find and end
 * leftover ones. Both sides take the value from slot_mark, which computes it on its first call and
 * keeps it, so that call must come while the working directory is the slot.
 */
#include "job_marks.h"

#include <unistd.h>

#include <cstring>

#include "containment.h"
#include "process_mark.h"

const char* slot_mark() {
    static char value[64];
    static bool read = false;
    if (!read) {
        if (slot_mark_value(".", value, sizeof value) != 0) value[0] = 0;
        read = true;
    }
    return value;
}

std::string origin_mark_of(bool daemon, int n) {
    return std::string(daemon ? "daemon " : "task ") + std::to_string(n);
}

void add_job_marks(const std::vector<std::string>& base, const std::string& origin,
                   std::vector<std::string>& env) {
    static const char* const NAMES[] = {NUBRA_SLOT_MARK_VAR "=", NUBRA_ORIGIN_MARK_VAR "="};
    // Emptied before base is read, so env and base must be different vectors.
    env.clear();
    for (const std::string& entry : base) {
        bool ours = false;
        // The compared names include the "=", so a variable such as NUBRA_SLOT_MARK2 is kept.
        for (const char* name : NAMES) ours = ours || entry.compare(0, strlen(name), name) == 0;
        // An inherited mark would give the job another slot's or task's name.
        if (!ours) env.push_back(entry);
    }
    if (*slot_mark()) env.push_back(std::string(NUBRA_SLOT_MARK_VAR "=") + slot_mark());
    if (!origin.empty()) env.push_back(std::string(NUBRA_ORIGIN_MARK_VAR "=") + origin);
}

int end_processes_of_previous_instance(double max_wait) {
    if (!*slot_mark()) return 0;
    std::vector<int> pids;
    processes_with_mark(NUBRA_SLOT_MARK_VAR, slot_mark(), pids);
    // The wrapper's own parent is never ended, whatever its environment.
    int parent = static_cast<int>(getppid());
    std::vector<int> left;
    for (int pid : pids) {
        if (pid != parent) left.push_back(pid);
    }
    if (left.empty()) return 0;
    end_processes(left, max_wait);
    return static_cast<int>(left.size());
}
