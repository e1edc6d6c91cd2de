/*
 * Spawns ps, reads its rows into a table keyed by process id, links rows to their parents, then
 * sums the tree below root. Linking waits until the table is complete, since a child's row may
 * come before its parent's. If popen fails, the result keeps its defaults, with ok false.
 */
#include "ps_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace bench {

namespace {

struct PsEntry {
    int ppid = 0;
    double cpu = 0;
    std::vector<int> children;
};

// "[DD-]HH:MM:SS" to seconds.
double parse_ps_time(const char* s) {
    double days = 0;
    const char* dash = strchr(s, '-');
    // atof stops at the dash: "2-03:04:05" gives 2 days and 183845 seconds in all.
    if (dash) {
        days = atof(s);
        s = dash + 1;
    }
    int h = 0, m = 0, sec = 0;
    sscanf(s, "%d:%d:%d", &h, &m, &sec);
    return days * 86400 + h * 3600 + m * 60 + sec;
}

void walk(std::map<int, PsEntry>& table, int pid, PsTree& out, int depth) {
    auto it = table.find(pid);
    if (it == table.end() || depth > 1000) return;
    for (int child : it->second.children) {
        out.descendants.push_back(child);
        auto c = table.find(child);
        if (c != table.end()) out.cpu_seconds += c->second.cpu;
        walk(table, child, out, depth + 1);
    }
}

}  // namespace

PsTree ps_scan(int root) {
    PsTree out;
    FILE* p = popen("ps -e -o pid,ppid,time", "r");
    if (!p) return out;
    std::map<int, PsEntry> table;
    char line[256];
    bool header = true;
    while (fgets(line, sizeof line, p)) {
        if (header) {
            header = false;
            continue;
        }
        int pid, ppid;
        char time_text[64];
        if (sscanf(line, "%d %d %63s", &pid, &ppid, time_text) != 3) continue;
        PsEntry& e = table[pid];
        e.ppid = ppid;
        e.cpu = parse_ps_time(time_text);
    }
    out.ok = pclose(p) == 0;
    // The map runs in ascending pid order, so each children list does too.
    for (auto& entry : table) {
        auto parent = table.find(entry.second.ppid);
        // A row that is its own parent would send walk round until its depth limit.
        if (parent != table.end() && parent->first != entry.first) {
            parent->second.children.push_back(entry.first);
        }
    }
    auto self = table.find(root);
    if (self != table.end()) out.cpu_seconds = self->second.cpu;
    walk(table, root, out, 0);
    return out;
}

}  // namespace bench
