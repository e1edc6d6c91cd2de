// What a host offers for a confined job, and the lines that say so.
#include <cstring>
#include <string>
#include <vector>

#include "isolation.h"

namespace {

// Joins as prose: three parts give "a, b and c", two give "a and b", one stands bare and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

// "user, PID and mount namespaces" for the bits of ns.
std::string namespace_names(int ns) {
    std::vector<std::string> names;
    if (ns & NS_USER) names.push_back("user");
    if (ns & NS_PID) names.push_back("PID");
    if (ns & NS_MOUNT) names.push_back("mount");
    if (ns & NS_NET) names.push_back("network");
    if (ns & NS_IPC) names.push_back("IPC");
    std::string text;
    if (!names.empty()) text = join(names) + (names.size() == 1 ? " namespace" : " namespaces");
    // NS_ROOT stays out of the counted names, so it never makes "namespace" plural; alone it gives
    // "the task's own root" without a leading comma. With no known bit set the text stays empty,
    // which isolation_applied_text relies on to skip the part.
    if (ns & NS_ROOT) text += std::string(text.empty() ? "" : ", ") + "the task's own root";
    return text;
}

}  // namespace

// The network namespace is wanted only when the job may not use the network. The probe and
// isolation_lacking_text both use this mask, so pass them the same network value, or the text
// reports gaps against a set that was not probed.
int wanted_namespaces(bool network) {
    return NS_USER | NS_PID | NS_MOUNT | NS_IPC | NS_ROOT | (network ? 0 : NS_NET);
}

void isolation_probe(bool network, ISOLATION_SUPPORT& out) {
    // Clears results left from an earlier probe before the fields are filled.
    out = ISOLATION_SUPPORT();
    out.landlock_abi = landlock_abi(out.landlock_errno);
    out.namespaces = namespace_probe(wanted_namespaces(network), out.ns_refusal);
}

std::string isolation_applied_text(const ISOLATION_SUPPORT& s, bool network) {
    std::vector<std::string> parts{"no_new_privs"};
    if (s.landlock_abi > 0) {
        std::vector<std::string> what{"file system"};  // listed with commas: the parts hold "and"
        // Within the job's own network namespace its loopback is private:
        // the TCP rule would only break programs that talk to themselves.
        if (s.landlock_abi >= 4 && !network && !(s.namespaces & NS_NET)) what.push_back("TCP bind and connect");
        if (s.landlock_abi >= 6) what.push_back("signal and abstract socket scopes");
        std::string list;
        for (size_t i = 0; i < what.size(); i++) list += (i ? ", " : "") + what[i];
        // ABI 6 with NS_NET held gives "Landlock ABI 6 (file system, signal and abstract socket
        // scopes)".
        parts.push_back("Landlock ABI " + std::to_string(s.landlock_abi) + " (" + list + ")");
    }
    std::string ns = namespace_names(s.namespaces);
    if (!ns.empty()) parts.push_back(ns);
    std::string text;
    for (size_t i = 0; i < parts.size(); i++) text += (i ? ", " : "") + parts[i];
    if (network) text += "; the job may use the network";
    return text;
}

// Returns an empty string when nothing is lacking.
std::string isolation_lacking_text(const ISOLATION_SUPPORT& s, bool network) {
    std::vector<std::string> parts;
    if (s.landlock_abi <= 0) {
        parts.push_back(std::string("Landlock (") + strerror(s.landlock_errno) + ")");
    } else {
        std::string abi = " (kernel ABI " + std::to_string(s.landlock_abi) + ")";
        // Mirrors the condition in isolation_applied_text: the TCP rules count as lacking only
        // where they would have been applied.
        if (s.landlock_abi < 4 && !network && !(s.namespaces & NS_NET))
            parts.push_back("Landlock TCP rules, ABI 4" + abi);
        if (s.landlock_abi < 6) parts.push_back("Landlock scopes, ABI 6" + abi);
    }
    // Bits wanted but not obtained; one refusal text stands for them all.
    int missing = wanted_namespaces(network) & ~s.namespaces;
    if (missing) parts.push_back(namespace_names(missing) + " (" + s.ns_refusal + ")");
    std::string text;
    for (size_t i = 0; i < parts.size(); i++) text += (i ? ", " : "") + parts[i];
    return text;
}
