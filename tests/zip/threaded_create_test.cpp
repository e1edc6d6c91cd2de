// Archives compressed on several threads: the same bytes for every thread
// count, readable by our reader, unzip and Python's zipfile, no larger than
// one deflate stream by more than 0.5 %, and failures of a member's read or
// of the archive's write that fail the whole archive, leave none behind and
// leave no thread running.
#include <dirent.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "nubra_zip.h"
#include "test_support.h"
#include "zip_kit.h"

using namespace ziptest;

namespace {

const int THREAD_COUNTS[] = {1, 2, 4, 8};

// Threads of this process now.
int thread_count() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count;
}

// The thread count to compare with after an archive: taken once one thread
// has been started and joined, so that a runtime that starts a thread of its
// own with the first one (the thread checker's) has done so already.
int settled_thread_count() {
    std::thread([] {}).join();
    return thread_count();
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = (char)(random() & 0xFF);
    return bytes;
}

// Text-like data whose words repeat at all distances, so that blocks do
// refer back into the block before them.
std::string wordy_text(size_t size, unsigned seed) {
    static const char* const WORDS[] = {"energy", "lattice", "step", "0.000123", "converged",
                                        "residual", "worker", "-17.5", "iteration", "boundary"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += WORDS[random() % 10];
        text += random() % 7 ? ' ' : '\n';
    }
    text.resize(size);
    return text;
}

// The size of data as one raw deflate stream at level 9.
size_t one_stream_size(const std::string& data) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&stream, data.size()));
    stream.next_in = (Bytef*)data.data();
    stream.avail_in = (uInt)data.size();
    stream.next_out = out.data();
    stream.avail_out = (uInt)out.size();
    deflate(&stream, Z_FINISH);
    size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// The compressed size of the one member of an archive.
unsigned long long compressed_size(const std::string& archive) {
    unzFile file = unzOpen64(archive.c_str());
    if (!file) return 0;
    unz_file_info64 info;
    unsigned long long size = 0;
    if (unzGoToFirstFile(file) == UNZ_OK &&
        unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) {
        size = info.compressed_size;
    }
    unzClose(file);
    return size;
}

// Runs the kit's zip entry point with the option word and files.
int kit_zip(const std::string& options, const std::string& archive, const std::vector<std::string>& files,
            const KIT_ZIP_SETTINGS& settings) {
    std::vector<std::string> args = {"zip", options, archive};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return nubra_kit_zip_with((int)args.size(), argv.data(), settings);
}

// A slot of outputs a job could leave: small, empty, incompressible and
// multi-block members (and a member whose second half repeats its first
// across a block boundary).
class ThreadedCreate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        add("small.txt", "result 42\n");
        add("empty.dat", "");
        add("noise.bin", random_bytes(300 * 1024, 7));
        add("big.log", wordy_text(1024 * 1024 + 4321, 11));
        std::string half = random_bytes(100 * 1000, 3);
        add("twice.bin", half + half);
        add("exact_block.txt", wordy_text(KIT_ZIP_BLOCK_SIZE, 5));
    }
    void add(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(write_file(dir / name, bytes));
        files.push_back(dir / name);
        contents[name] = bytes;
    }
    // Extracts with our reader and checks every member's bytes.
    void expect_round_trip(const std::string& archive) {
        std::string out = dir / ("out_" + std::to_string(++extractions));
        ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, archive, out));
        for (const auto& entry : contents) {
            EXPECT_TRUE(read_file(out + "/" + entry.first) == entry.second) << entry.first << " in " << archive;
        }
    }
    TempDir dir;
    std::vector<std::string> files;
    std::map<std::string, std::string> contents;
    int extractions = 0;
};

TEST_F(ThreadedCreate, SameBytesForEveryThreadCountAndReadableEverywhere) {
    std::string first;
    for (int threads : THREAD_COUNTS) {
        std::string archive = dir / ("t" + std::to_string(threads) + ".zip");
        ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, archive, &files, threads)) << threads << " threads";
        std::string bytes = read_file(archive);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << threads << " threads give other bytes than 1";
        expect_round_trip(archive);
    }
    std::string archive = dir / "t1.zip";
    if (have_command("unzip")) {
        EXPECT_EQ(0, run_command({"unzip", "-tq", archive}, dir.path()));
    }
    if (have_command("python3")) {
        EXPECT_EQ(0, run_command({"python3", "-c",
                                  "import sys, zipfile\n"
                                  "z = zipfile.ZipFile(sys.argv[1])\n"
                                  "sys.exit(1 if z.testzip() is not None or len(z.namelist()) != 6 else 0)\n",
                                  archive},
                                 dir.path()));
    }
}

// Thread counts out of range are brought into it; the bytes stay the same.
TEST_F(ThreadedCreate, ThreadCountsOutOfRangeGiveTheSameBytes) {
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "one.zip", &files, 1));
    for (int threads : {0, -3, 1000}) {
        std::string archive = dir / "other.zip";
        ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, archive, &files, threads)) << threads;
        EXPECT_TRUE(read_file(archive) == read_file(dir / "one.zip")) << threads << " threads";
    }
}

// Small blocks: many blocks per member and many members in flight at once,
// directories among them (kept without j), at the stored level too.
TEST_F(ThreadedCreate, SmallBlocksAndDirectoriesRoundTripAtEveryLevel) {
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    ASSERT_TRUE(write_file(dir / "sub/inner.txt", wordy_text(70000, 2)));
    for (const char* options : {"-9q", "-1q", "-0q"}) {
        std::string first;
        for (int threads : THREAD_COUNTS) {
            KIT_ZIP_SETTINGS settings;
            settings.threads = threads;
            settings.block_size = 4096;
            std::string archive = dir / "small_blocks.zip";
            std::vector<std::string> names = {"sub", "sub/inner.txt", "small.txt", "empty.dat", "big.log",
                                              "twice.bin"};
            // Stored names keep the relative paths: run from the directory.
            char cwd[4096];
            ASSERT_TRUE(getcwd(cwd, sizeof cwd));
            ASSERT_EQ(0, chdir(dir.path().c_str()));
            int status = kit_zip(options, archive, names, settings);
            ASSERT_EQ(0, chdir(cwd));
            ASSERT_EQ(0, status) << options << " " << threads;
            std::string bytes = read_file(archive);
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << options << ": " << threads << " threads give other bytes";
            std::string out = dir / "out_small";
            TempDir::remove_tree(out);
            ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, archive, out));
            EXPECT_TRUE(read_file(out + "/sub/inner.txt") == read_file(dir / "sub/inner.txt")) << options;
            EXPECT_TRUE(read_file(out + "/big.log") == contents["big.log"]) << options;
            EXPECT_TRUE(read_file(out + "/twice.bin") == contents["twice.bin"]) << options;
            EXPECT_TRUE(exists(out + "/empty.dat")) << options;
        }
    }
}

// The block boundaries cost little: a multi-block member is within 0.5 % of
// one deflate stream, and a block that repeats the data before it is
// compressed against it (primed with the previous 32 KiB), not afresh.
TEST_F(ThreadedCreate, BlocksCostUnderHalfAPercentAndReachBack) {
    std::string archive = dir / "big.zip";
    std::vector<std::string> big = {files[3]};
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, archive, &big, 4));
    double one_stream = (double)one_stream_size(contents["big.log"]);
    EXPECT_LE((double)compressed_size(archive), one_stream * 1.005);

    // 20 KiB of noise, repeated, in 24 KiB blocks: the second block holds
    // the last 16 KiB of the copy, which costs almost nothing only when that
    // block sees the one before it.
    std::string noise = random_bytes(20 * 1024, 9);
    ASSERT_TRUE(write_file(dir / "repeat.bin", noise + noise));
    KIT_ZIP_SETTINGS settings;
    settings.threads = 4;
    settings.block_size = 24 * 1024;
    ASSERT_EQ(0, kit_zip("-j9q", dir / "repeat.zip", {dir / "repeat.bin"}, settings));
    EXPECT_LT(compressed_size(dir / "repeat.zip"), noise.size() + noise.size() / 10);
}

// A read that fails half-way through a multi-block member (an I/O error
// after two blocks of it) while other members are in flight.
std::atomic<long long> bytes_until_failure;
ssize_t read_failing_midway(int fd, void* buffer, size_t size) {
    ssize_t got = read(fd, buffer, size);
    if (got > 0 && (bytes_until_failure -= got) < 0) {
        errno = EIO;
        return -1;
    }
    return got;
}

TEST_F(ThreadedCreate, MemberFailingToReadHalfWayFailsTheArchive) {
    int threads_before = settled_thread_count();
    for (int threads : THREAD_COUNTS) {
        // small, empty and noise read whole; big.log fails after 2.5 blocks.
        bytes_until_failure = 10 + 300 * 1024 + 5 * KIT_ZIP_BLOCK_SIZE / 2;
        KIT_ZIP_SETTINGS settings;
        settings.threads = threads;
        settings.read = read_failing_midway;
        std::string archive = dir / "fails.zip";
        EXPECT_EQ(KIT_ZIP_CANT_READ_INPUT, kit_zip("-j9q", archive, files, settings)) << threads;
        EXPECT_FALSE(exists(archive)) << threads << " threads left a partial archive";
        EXPECT_EQ(threads_before, thread_count()) << threads << " threads: some still run";
    }
}

// A member that is no longer a regular file when its turn comes (a FIFO
// put in its place) fails the archive without blocking on it.
TEST_F(ThreadedCreate, MemberReplacedByAFifoFailsTheArchive) {
    std::string fifo = dir / "swapped.dat";
    ASSERT_TRUE(write_file(fifo, "was a file"));
    std::vector<std::string> list = {files[3], fifo};
    int calls = 0;
    static std::string* swap_path;
    static int* swap_calls;
    swap_path = &fifo;
    swap_calls = &calls;
    // Once the first member is being read, the second becomes a FIFO.
    KIT_ZIP_SETTINGS settings;
    settings.threads = 4;
    settings.read = [](int fd, void* buffer, size_t size) -> ssize_t {
        if ((*swap_calls)++ == 0) {
            unlink(swap_path->c_str());
            mkfifo(swap_path->c_str(), 0644);
        }
        return read(fd, buffer, size);
    };
    EXPECT_EQ(KIT_ZIP_CANT_READ_INPUT, kit_zip("-j9q", dir / "fifo.zip", list, settings));
    EXPECT_FALSE(exists(dir / "fifo.zip"));
}

// The archive's file system refuses more bytes part-way (a file size limit,
// as a full disk would): the archive step fails, nothing is left, and no
// compression thread outlives it. Run in a child, which the limit binds.
TEST_F(ThreadedCreate, ArchiveWriteFailingPartWayFailsTheArchive) {
    for (int threads : {1, 4}) {
        std::string archive = dir / "limited.zip";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {256 * 1024, 256 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
            int before = settled_thread_count();
            int status = nubra_zip(ARCHIVE_ZIP, archive, &files, threads);
            if (status == 0) _exit(91);
            if (exists(archive)) _exit(92);
            if (thread_count() != before) _exit(93);
            _exit(status == KIT_ZIP_WRITE_FAILED ? 0 : 94);
        }
        int status = test_support::wait_child(pid, 60);
        ASSERT_TRUE(WIFEXITED(status)) << threads;
        EXPECT_EQ(0, WEXITSTATUS(status)) << threads << " threads (90 limit, 91 success, 92 archive left, "
                                          << "93 threads left, 94 other status)";
    }
}

// The signals a process gets from outside (the runtime's 0.1 s SIGALRM, a
// terminate request) stay with the threads that handle them: each
// compression worker blocks them. Looked at from the read hook, which runs
// while the workers are there.
std::atomic<int> workers_seen, workers_taking_signals;
ssize_t read_and_look_at_workers(int fd, void* buffer, size_t size) {
    DIR* dir = opendir("/proc/self/task");
    if (dir) {
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == getpid()) continue;
            std::string status = read_file(std::string("/proc/self/task/") + entry->d_name + "/status");
            size_t at = status.find("SigBlk:");
            if (at == std::string::npos) continue;
            unsigned long long blocked = strtoull(status.c_str() + at + 7, nullptr, 16);
            workers_seen++;
            for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGCHLD}) {
                if (!(blocked & (1ULL << (sig - 1)))) workers_taking_signals++;
            }
        }
        closedir(dir);
    }
    return read(fd, buffer, size);
}

TEST_F(ThreadedCreate, WorkersTakeNoSignalsFromOutside) {
    workers_seen = workers_taking_signals = 0;
    KIT_ZIP_SETTINGS settings;
    settings.threads = 4;
    settings.read = read_and_look_at_workers;
    ASSERT_EQ(0, kit_zip("-j9q", dir / "signals.zip", files, settings));
    EXPECT_GT(workers_seen, 0);
    EXPECT_EQ(0, workers_taking_signals);
    // The caller's own mask is as it was.
    sigset_t now;
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, nullptr, &now));
    EXPECT_FALSE(sigismember(&now, SIGALRM));
}

}  // namespace
