// A confined task without capabilities: with a user namespace the task is
// root there (and, for a wrapper run as root, uid 0 is root's too), which
// would let it trace its init, take the init's descriptors or remount.
#include <errno.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "isolation.h"

int drop_capabilities() {
    // The bounding set first (it needs CAP_SETPCAP, which goes last): what
    // an exec may give back, even to uid 0, is then nothing.
    for (int cap = 0; cap < 64; cap++) {
        if (prctl(PR_CAPBSET_DROP, cap, 0L, 0L, 0L) != 0 && errno != EINVAL && errno != EPERM) return -1;
    }
    // Without CAP_SETPCAP (an unprivileged task outside a user namespace)
    // there was nothing to drop; uid 0 must not keep a bounding set.
    if (geteuid() == 0 && prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0L, 0L, 0L) == 1) {
        errno = EPERM;
        return -1;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L) != 0 && errno != EINVAL) return -1;
    // uid 0 gains nothing at exec, and no set-uid fix-up brings them back.
    const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                               SECBIT_NO_SETUID_FIXUP_LOCKED;
    if (prctl(PR_SET_SECUREBITS, bits, 0L, 0L, 0L) != 0 && errno != EPERM) return -1;
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0) return -1;
    return 0;
}
