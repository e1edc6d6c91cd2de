// Shared-memory message block between the NUBRA client and an application.
//
// The block holds eight one-way channels of 1024 bytes. Byte 0 of a channel
// is the message-present flag (0 empty, non-zero full); bytes 1..1023 hold a
// NUL-terminated text of at most 1022 characters. There is no lock: the
// writer stores the text and then the flag (release), the reader loads the
// flag (acquire) and copies the text before clearing the flag.
#ifndef NUBRA_APP_IPC_H
#define NUBRA_APP_IPC_H

#include <cstddef>
#include <sys/types.h>

#define MSG_CHANNEL_SIZE 1024
// Room a receiving buffer of get_msg must have.
#define MSG_CHANNEL_TEXT_SIZE (MSG_CHANNEL_SIZE - 1)
#define CHANNEL_BLOCK_SIZE (8 * MSG_CHANNEL_SIZE)

// File name of the memory-mapped block in the slot directory.
#define MMAPPED_FILE_NAME "nubra_mmap_file"

struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Takes the waiting message into msg (room for 1023 bytes, always
    // NUL-terminated) and empties the channel. False if the channel is empty.
    bool get_msg(char* msg);
    // Puts msg (cut to 1022 characters) into an empty channel. False, with
    // the channel unchanged, if it still holds a message.
    bool send_msg(const char* msg);
    // Puts msg into the channel whether or not it is full.
    void send_msg_overwrite(const char* msg);
    // True if a message is waiting (flag byte non-zero).
    bool has_msg() const;
};

// Layout shared with the client; do not reorder.
struct CHANNEL_BLOCK {
    MSG_CHANNEL control_request;   // client -> app: suspend, resume, quit, abort, ...
    MSG_CHANNEL spare_channel_1;
    MSG_CHANNEL spare_channel_2;
    MSG_CHANNEL graphics_info;     // app -> client: graphics addresses
    MSG_CHANNEL heartbeat;         // client -> app: heartbeat, wss, max_wss
    MSG_CHANNEL app_status;        // app -> client: CPU times, fraction done
    MSG_CHANNEL trickle_up;        // app -> client: new trickle-up / upload file
    MSG_CHANNEL trickle_down;      // client -> app: trickle-down / upload status
};

static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE, "channel size is fixed");
static_assert(sizeof(CHANNEL_BLOCK) == CHANNEL_BLOCK_SIZE, "block size is fixed");
static_assert(offsetof(CHANNEL_BLOCK, control_request) == 0, "layout is fixed");
static_assert(offsetof(CHANNEL_BLOCK, graphics_info) == 3072, "layout is fixed");
static_assert(offsetof(CHANNEL_BLOCK, heartbeat) == 4096, "layout is fixed");
static_assert(offsetof(CHANNEL_BLOCK, app_status) == 5120, "layout is fixed");
static_assert(offsetof(CHANNEL_BLOCK, trickle_up) == 6144, "layout is fixed");
static_assert(offsetof(CHANNEL_BLOCK, trickle_down) == 7168, "layout is fixed");

struct APP_CLIENT_SHM {
    CHANNEL_BLOCK* shm = nullptr;  // the attached block; null until attached

    // Sets all 8192 bytes of the block to 0 (every channel empty).
    // Does nothing when no block is attached.
    void reset_msgs();
};

// --- Memory-mapped file -----------------------------------------------------

// Maps the existing file at path (read/write, shared). *pp is null on failure.
// Returns 0, or -144 when the file is missing, cannot be opened or examined,
// is shorter than a CHANNEL_BLOCK, or cannot be mapped.
int attach_shmem_mmap(const char* path, void** pp);

// Creates the file (owner read/write only) or enlarges it to size bytes
// (zero-filled; a longer file keeps its length) and maps size bytes.
// Returns 0, or -144 when size is 0 or opening, growing or mapping fails.
int create_shmem_mmap(const char* path, size_t size, void** pp);

// Unmaps; returns the unmap call's result (0 or -1).
int detach_shmem_mmap(void* p, size_t size);

// Does nothing (the file stays); returns 0.
int destroy_shmem_mmap(int key);

// --- System V segment -------------------------------------------------------

// Attaches the existing segment with key. Returns 0 (address in *pp),
// -144 when there is no such segment (perror "shmget in attach_shmem"),
// -146 when attaching fails (perror "shmat"; *pp unchanged); -145 when its
// size cannot be read, -144 when it is smaller than a CHANNEL_BLOCK (a line
// on standard error; *pp unchanged).
int attach_shmem(int key, void** pp);

// Creates (or opens) the segment with key and size, owner and group
// read/write only, sets its group to gid when gid is not 0, and attaches it.
// Returns 0, -144 when it cannot be created or its group set, or the
// result of attach_shmem.
int create_shmem(int key, int size, gid_t gid, void** pp);

// Detaches; returns the detach call's result (0 or -1).
int detach_shmem(void* p);

// Marks the segment for removal. Returns 0 (also when there is none),
// -145 when its control data cannot be read or it cannot be removed.
int destroy_shmem(int key);

// Prints "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n" to standard
// error. Returns 0, or -144 when there is no such segment.
int print_shmem_info(int key);

#endif
