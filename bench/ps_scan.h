// The peer of the descendant scan: run `ps -e -o pid,ppid,time`, parse its
// table, and walk a process's tree in it, as a script would.
#ifndef NUBRA_BENCH_PS_SCAN_H
#define NUBRA_BENCH_PS_SCAN_H

#include <vector>

namespace bench {

struct PsTree {
    double cpu_seconds = 0;        // CPU of root and its descendants
    std::vector<int> descendants;  // depth first, ascending ids
    bool ok = false;               // ps ran and its table was read
};

// One spawn of ps and its parse; root is the tree asked about.
PsTree ps_scan(int root);

}  // namespace bench

#endif
