// Channels of the client message block and the calls that map or attach it.
#include "app_ipc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"

namespace {

// The flag byte is shared with another process and thread: the text is
// complete before a release store of the flag, and an acquire load of the
// flag comes before the text is read.
char load_flag(const char* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void store_flag(char* flag, char value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void copy_text(char* dst, const char* src) {
    size_t n = strnlen(src, MSG_CHANNEL_TEXT_SIZE - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

bool MSG_CHANNEL::has_msg() const { return load_flag(buf) != 0; }

bool MSG_CHANNEL::get_msg(char* msg) {
    if (load_flag(buf) == 0) return false;
    copy_text(msg, buf + 1);
    store_flag(buf, 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (load_flag(buf) != 0) return false;
    send_msg_overwrite(msg);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    copy_text(buf + 1, msg);
    store_flag(buf, 1);
}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(static_cast<void*>(shm), 0, sizeof(CHANNEL_BLOCK));
}

// --- Memory-mapped file -----------------------------------------------------

namespace {

// The block is opened without following a link at its name and must be a
// regular file of ours: a job (or an archive member) that put a link or
// another user's file there would have the status text written into
// whatever it names. Close-on-exec: a task has no use for the descriptor.
int open_block(const char* path, int flags, struct stat& sbuf) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (fstat(fd, &sbuf) != 0 || !S_ISREG(sbuf.st_mode) || sbuf.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    struct stat sbuf;
    int fd = open_block(path, O_RDWR, sbuf);
    if (fd < 0) return ERR_SHMGET_FAILED;
    // A shorter file cannot hold the channel block; mapping it would let the
    // channels run past its end.
    if (sbuf.st_size < static_cast<off_t>(sizeof(CHANNEL_BLOCK))) {
        close(fd);
        return ERR_SHMGET_FAILED;
    }
    void* p = mmap(nullptr, static_cast<size_t>(sbuf.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET_FAILED;
    *pp = p;
    return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET_FAILED;
    // Owner read/write only: the block carries control messages for this
    // user's job and nobody else may write them.
    struct stat sbuf;
    int fd = open_block(path, O_RDWR | O_CREAT, sbuf);
    if (fd < 0) return ERR_SHMGET_FAILED;
    if (sbuf.st_size < static_cast<off_t>(size)) {
        char zero = 0;
        if (lseek(fd, static_cast<off_t>(size) - 1, SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
            close(fd);
            return ERR_SHMGET_FAILED;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET_FAILED;
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, size_t size) { return munmap(p, size); }

int destroy_shmem_mmap(int /*key*/) { return 0; }

// --- System V segment -------------------------------------------------------

int attach_shmem(int key, void** pp) {
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET_FAILED;
    }
    // As with the mapped file: a segment shorter than the channel block
    // would let the channels write past its end.
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) {
        perror("shmctl STAT in attach_shmem");
        return ERR_SHMCTL_FAILED;
    }
    if (info.shm_segsz < sizeof(CHANNEL_BLOCK)) {
        fprintf(stderr, "attach_shmem: segment of %zu bytes is smaller than the block (%zu)\n",
                static_cast<size_t>(info.shm_segsz), sizeof(CHANNEL_BLOCK));
        return ERR_SHMGET_FAILED;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT_FAILED;
    }
    *pp = p;
    return 0;
}

int create_shmem(int key, int size, gid_t gid, void** pp) {
    // Owner and group only (the group is the one gid names); the fallback
    // is owner only.
    int id = shmget(static_cast<key_t>(key), static_cast<size_t>(size), IPC_CREAT | 0660);
    if (id < 0) id = shmget(static_cast<key_t>(key), static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET_FAILED;
    }
    if (gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET_FAILED;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET_FAILED;
        }
    }
    return attach_shmem(key, pp);
}

int detach_shmem(void* p) { return shmdt(p); }

int destroy_shmem(int key) {
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL_FAILED;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL_FAILED;
    }
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return ERR_SHMGET_FAILED;
    struct shmid_ds buf;
    memset(&buf, 0, sizeof(buf));
    shmctl(id, IPC_STAT, &buf);  // a failed read prints zeros
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key), id,
            static_cast<int>(buf.shm_segsz), static_cast<int>(buf.shm_nattch));
    return 0;
}
