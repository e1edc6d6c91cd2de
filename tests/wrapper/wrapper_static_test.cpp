// The wrapper is one file shipped to hosts we never see, with any C library
// or none: it must be fully static (no program interpreter, no shared
// library asked for) and must run a whole job in a root that holds nothing
// but the wrapper, the job and a static task.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_test_support.h"

namespace {

using test_support::contains;
using test_support::read_file;

// What the program headers of an executable say about loading it.
struct LOAD_FACTS {
    std::string error;         // empty when the file could be read as ELF
    bool interpreter = false;  // a PT_INTERP header: the dynamic loader is needed
    int needed = 0;            // shared libraries named in its dynamic section
};

template <typename T>
bool read_at(const std::string& bytes, size_t offset, T& out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

template <typename EHDR, typename PHDR, typename DYN>
LOAD_FACTS load_facts_of(const std::string& bytes) {
    LOAD_FACTS facts;
    EHDR header;
    if (!read_at(bytes, 0, header)) return {"truncated ELF header"};
    for (unsigned i = 0; i < header.e_phnum; i++) {
        PHDR ph;
        if (!read_at(bytes, header.e_phoff + (size_t)i * header.e_phentsize, ph)) {
            return {"truncated program header"};
        }
        if (ph.p_type == PT_INTERP) facts.interpreter = true;
        if (ph.p_type != PT_DYNAMIC) continue;
        for (size_t at = ph.p_offset; at + sizeof(DYN) <= ph.p_offset + ph.p_filesz; at += sizeof(DYN)) {
            DYN entry;
            if (!read_at(bytes, at, entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_NEEDED) facts.needed++;
        }
    }
    return facts;
}

// Reads 32-bit and 64-bit little-endian executables (every platform the
// wrapper is built for).
LOAD_FACTS load_facts(const std::string& path) {
    std::string bytes = read_file(path);
    if (bytes.size() < EI_NIDENT || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return {"not an ELF file"};
    if (bytes[EI_DATA] != ELFDATA2LSB) return {"not little-endian"};
    if (bytes[EI_CLASS] == ELFCLASS64) return load_facts_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(bytes);
    if (bytes[EI_CLASS] == ELFCLASS32) return load_facts_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(bytes);
    return {"unknown ELF class"};
}

struct RUN {
    int status = -1;  // raw wait status; -1 when it did not end in time
    int stage = 0;    // 0: its program ran; else the step of the child that failed
    int error = 0;    // errno of that step
};

// Steps of a child before its program runs, reported through a pipe.
enum { STEP_LOGS = 1, STEP_ROOT = 2, STEP_EXEC = 3 };

void report_step(int fd, int step) {
    int what[2] = {step, errno};
    (void)!write(fd, what, sizeof what);
    _exit(127);
}

// Makes this process root of a new user namespace mapped onto its own user,
// so that it may enter a root without being the machine's root.
bool become_root_of_own_namespace() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    return test_support::write_file("/proc/self/setgroups", "deny") &&
           test_support::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           test_support::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

struct STARTED {
    pid_t pid = -1;
    int stage = 0;  // 0: its program runs; else the step that failed
    int error = 0;  // errno of that step
};

// Starts argv in dir (entered as the root directory when as_root is set),
// its output to log.
STARTED start_program(const std::string& dir, bool as_root, const std::vector<std::string>& args,
                      const std::string& log) {
    STARTED started;
    std::vector<std::string> copy(args);
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    static char env_path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {env_path, nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return started;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(in, 0) < 0) {
            report_step(fds[1], STEP_LOGS);
        }
        if (as_root) {
            if (chroot(dir.c_str()) != 0) {
                if (errno != EPERM || !become_root_of_own_namespace() || chroot(dir.c_str()) != 0) {
                    report_step(fds[1], STEP_ROOT);
                }
            }
            if (chdir("/") != 0) report_step(fds[1], STEP_ROOT);
        } else if (chdir(dir.c_str()) != 0) {
            report_step(fds[1], STEP_ROOT);
        }
        execvpe(argv[0], argv.data(), envp);
        report_step(fds[1], STEP_EXEC);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return started;
    }
    started.pid = pid;
    int what[2] = {0, 0};
    ssize_t n;
    do {
        n = read(fds[0], what, sizeof what);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == (ssize_t)sizeof what) {
        started.stage = what[0];
        started.error = what[1];
    }
    return started;
}

// start_program, then a wait of at most timeout seconds.
RUN run_program(const std::string& dir, bool as_root, const std::vector<std::string>& args,
                const std::string& log, double timeout) {
    STARTED started = start_program(dir, as_root, args, log);
    RUN run;
    run.stage = started.stage;
    run.error = started.error;
    if (started.pid > 0) run.status = test_support::wait_child(started.pid, timeout);
    return run;
}

[[maybe_unused]] bool copy_executable(const std::string& from, const std::string& to) {
    std::string bytes = read_file(from);
    return !bytes.empty() && test_support::write_file(to, bytes) && chmod(to.c_str(), 0755) == 0;
}

TEST(WrapperStatic, AsksForNoLoaderAndNoSharedLibrary) {
    // The reader must see what a dynamic program asks for, or its silence
    // about the wrapper would prove nothing: this test program is dynamic.
    LOAD_FACTS self = load_facts("/proc/self/exe");
    ASSERT_EQ(self.error, "");
    EXPECT_TRUE(self.interpreter);
    EXPECT_GT(self.needed, 0);

#ifndef NUBRA_WRAPPER_STATIC
    GTEST_SKIP() << "sanitizer and fuzzing builds link their runtimes, and so the C library, dynamically";
#endif
    std::string wrapper = test_support::wrapper_under_test();
    LOAD_FACTS facts = load_facts(wrapper);
    ASSERT_EQ(facts.error, "") << wrapper;
    EXPECT_FALSE(facts.interpreter) << wrapper << " needs the dynamic loader";
    EXPECT_EQ(facts.needed, 0) << wrapper << " names shared libraries";
}

TEST(WrapperStatic, FileCallsItStaticallyLinked) {
#ifndef NUBRA_WRAPPER_STATIC
    GTEST_SKIP() << "sanitizer and fuzzing builds link their runtimes, and so the C library, dynamically";
#endif
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    RUN run = run_program(dir.path(), false, {"/usr/bin/file", "-b", test_support::wrapper_under_test()},
                          dir / "file.txt", 60);
    if (run.stage == STEP_EXEC) GTEST_SKIP() << "the file command is not installed";
    ASSERT_TRUE(run.status >= 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    std::string text = read_file(dir / "file.txt");
    EXPECT_TRUE(contains(text, "statically linked")) << text;
}

// The example job (two tasks, a daemon, an input and an output archive) in a
// directory that becomes the root: no C library, no loader, no /proc, no
// /dev, no shell. The task is the example worker linked statically.
TEST(WrapperStatic, RunsTheExampleJobInARootWithoutACLibrary) {
#ifndef NUBRA_WRAPPER_STATIC
    GTEST_SKIP() << "sanitizer and fuzzing builds link their runtimes, and so the C library, dynamically";
#else
    if (test_support::wrapper_is_emulated()) {
        GTEST_SKIP() << "a foreign wrapper would need its emulator and the emulator's libraries in the root";
    }
    test_support::TempDir work;
    ASSERT_TRUE(work.ok());
    const std::string root = work / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(copy_executable(test_support::wrapper_under_test(), root + "/nubra_wrapper"));
    ASSERT_TRUE(copy_executable(NUBRA_STATIC_EXAMPLE_WORKER, root + "/example_worker"));
    ASSERT_TRUE(test_support::write_file(root + "/job.xml",
                                         read_file(std::string(NUBRA_SOURCE_DIR) + "/examples/job.xml")));
    ASSERT_TRUE(test_support::write_file(work / "settings.txt", "greeting=hello from the input archive\n"));
    RUN zip = run_program(work.path(), false,
                          {std::string(NUBRA_BIN_DIR) + "/example_zip", root + "/example_input.zip", "settings.txt"},
                          work / "zip.log", 60);
    ASSERT_TRUE(zip.status >= 0 && WIFEXITED(zip.status) && WEXITSTATUS(zip.status) == 0)
        << read_file(work / "zip.log");
    ASSERT_FALSE(load_facts(root + "/example_worker").interpreter);

    RUN run = run_program(root, true, {"/nubra_wrapper", "--nthreads", "2"}, work / "wrapper.log", 120);
    if (run.stage == STEP_ROOT) {
        GTEST_SKIP() << "entering a directory as the root is not permitted here (needs CAP_SYS_CHROOT or user "
                        "namespaces): "
                     << strerror(run.error);
    }
    const std::string log = read_file(work / "wrapper.log") + read_file(root + "/stderr.txt");
    ASSERT_EQ(run.stage, 0) << "step " << run.stage << ": " << strerror(run.error);
    ASSERT_GE(run.status, 0) << "the wrapper did not end in time\n" << log;
    ASSERT_TRUE(WIFEXITED(run.status)) << log;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << log;

    EXPECT_TRUE(test_support::file_exists(root + "/nubra_finish_called")) << log;
    EXPECT_TRUE(contains(read_file(root + "/prepare_result.txt"), "greeting=hello from the input archive")) << log;
    EXPECT_TRUE(contains(read_file(root + "/compute_result.txt"), "with 2 threads")) << log;
    EXPECT_NE(read_file(root + "/monitor_log.txt"), "") << "the daemon did not run\n" << log;
    std::string results = read_file(root + "/example_results.zip");
    EXPECT_TRUE(contains(results, "prepare_result.txt")) << log;
    EXPECT_TRUE(contains(results, "compute_result.txt")) << log;
    EXPECT_TRUE(contains(log, "wrapper (")) << log;
#endif
}

// A static program has no symbol table for the C library to name frames
// with; the crash report must still name the wrapper's functions, through
// the address tool.
TEST(WrapperStatic, CrashReportNamesTheWrappersFunctions) {
    if (access("/usr/bin/addr2line", X_OK) != 0 && access("/bin/addr2line", X_OK) != 0) {
        GTEST_SKIP() << "addr2line is not installed";
    }
    test_support::TempDir slot;
    ASSERT_TRUE(slot.ok());
    ASSERT_TRUE(test_support::write_file(slot / "job.xml",
                                         "<job_desc><task><application>task.sh</application></task></job_desc>\n"));
    ASSERT_TRUE(test_support::write_file(slot / "task.sh", "#!/bin/sh\necho $$ > task.pid\nexec sleep 120\n"));
    ASSERT_EQ(chmod((slot / "task.sh").c_str(), 0755), 0);
    STARTED started = start_program(slot.path(), false, test_support::wrapper_command(), slot / "wrapper.log");
    ASSERT_GT(started.pid, 0);
    ASSERT_EQ(started.stage, 0) << strerror(started.error);
    bool task_runs = test_support::wait_for([&] { return read_file(slot / "task.pid") != ""; }, 60);
    int status = -1;
    if (task_runs) {
        kill(started.pid, SIGSEGV);
        status = test_support::wait_child(started.pid, 90);
    } else {
        test_support::wait_child(started.pid, 0);
    }
    int task = atoi(read_file(slot / "task.pid").c_str());
    if (task > 0) kill(task, SIGKILL);
    const std::string log = read_file(slot / "wrapper.log") + read_file(slot / "stderr.txt");
    ASSERT_TRUE(task_runs) << log;
    ASSERT_GE(status, 0) << "the crashed wrapper did not end in time\n" << log;
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 193) << log;
    EXPECT_TRUE(contains(log, "Crashed executable name: nubra_wrapper")) << log;
    // The main thread sleeps out its tick: the driver's frame, or (where the
    // compiler inlined the tick into it and the symbol tool names the inlined
    // static function by its mapping symbol, as on 32-bit ARM) the library's
    // sleep below it, named with its signature.
    EXPECT_TRUE(contains(log, "wrapper_main(int, char**) at ") || contains(log, "nubra_sleep(double) at ")) << log;
}

}  // namespace
