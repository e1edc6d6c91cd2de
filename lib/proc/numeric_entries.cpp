#include "numeric_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int for_each_numeric_entry(const char* path, bool (*each)(long id, void* ctx), void* ctx) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int counted = 0;
    // getdents64 rather than readdir: readdir allocates its buffer.
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct dirent64* e = reinterpret_cast<struct dirent64*>(buf + off);
            off += e->d_reclen;
            long id = 0;
            const char* c = e->d_name;
            // Digits stop being taken before the value could pass what a
            // 32-bit long holds; a name longer than that is no id.
            for (; *c >= '0' && *c <= '9' && id <= (0x7fffffff - 9) / 10; c++) id = id * 10 + (*c - '0');
            if (*c || id <= 0) continue;
            if (each(id, ctx)) counted++;
        }
    }
    close(fd);
    return counted;
}
