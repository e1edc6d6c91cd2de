// Backtrace of the calling thread: the C library's frame texts, written to
// a memory file so that no allocation is needed, with mangled symbols
// replaced by c++filt's answers and the program's own frames located by
// addr2line from its layout in memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_report_internal.h"

namespace crash_detail {

namespace {

const int kMaxFrames = 128;

// Symbol texts of the frames, one line each, as the C library gives them
// (written to a memory file so that no allocation is needed).
char g_symbol_text[kMaxFrames * 1100];

int collect_symbol_lines(void* const* frames, int count, char* lines[]) {
    int fd = static_cast<int>(syscall(SYS_memfd_create, "nubra_backtrace", MFD_CLOEXEC));
    if (fd < 0) return 0;
    backtrace_symbols_fd(frames, count, fd);
    ssize_t total = 0;
    if (lseek(fd, 0, SEEK_SET) == 0) {
        while (total < static_cast<ssize_t>(sizeof(g_symbol_text)) - 1) {
            ssize_t n = read(fd, g_symbol_text + total, sizeof(g_symbol_text) - 1 - total);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += n;
        }
    }
    close(fd);
    g_symbol_text[total] = 0;
    int found = 0;
    char* p = g_symbol_text;
    while (found < count && *p) {
        lines[found++] = p;
        char* nl = strchr(p, '\n');
        if (nl == nullptr) break;
        *nl = 0;
        p = nl + 1;
    }
    return found;
}

// Where the program itself lies in memory: its load address and its
// executable segments. dl_iterate_phdr gives it in static and dynamic
// programs alike (its first entry is the program); it is looked up ahead of
// a crash by crash_report_prepare, so that the report need not take the
// loader's lock.
const int kMaxProgramSegments = 16;
struct ProgramLayout {
    bool known = false;
    unsigned long long base = 0;
    int segments = 0;
    unsigned long long start[kMaxProgramSegments];
    unsigned long long end[kMaxProgramSegments];
};
ProgramLayout g_program;

int note_program_layout(struct dl_phdr_info* info, size_t, void*) {
    g_program.base = static_cast<unsigned long long>(info->dlpi_addr);
    g_program.segments = 0;
    for (int i = 0; i < info->dlpi_phnum && g_program.segments < kMaxProgramSegments; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        g_program.start[g_program.segments] = g_program.base + ph.p_vaddr;
        g_program.end[g_program.segments] = g_program.base + ph.p_vaddr + ph.p_memsz;
        g_program.segments++;
    }
    g_program.known = true;
    return 1;  // only the first entry, the program itself, is wanted
}

}  // namespace

void find_program_layout() {
    if (!g_program.known) dl_iterate_phdr(note_program_layout, nullptr);
}

namespace {

// Address of a frame relative to the executable's load address, as
// addr2line wants it; false for frames in shared libraries. One byte is
// taken off because a return address points after the call, possibly
// already into the next function or line.
bool executable_relative_address(void* frame, unsigned long long& address) {
    find_program_layout();
    unsigned long long pc = reinterpret_cast<unsigned long long>(frame);
    if (pc > 0) pc -= 1;
    for (int i = 0; i < g_program.segments; i++) {
        if (pc >= g_program.start[i] && pc < g_program.end[i]) {
            address = pc - g_program.base;
            return true;
        }
    }
    return false;
}

// The C library writes "object(symbol+0xoffset)[0xaddress]"; a mangled
// symbol is replaced by the demangler's answer, the rest kept as it is.
void demangle_frame(Tool& demangler, char* line, size_t line_size) {
    char* open = strchr(line, '(');
    if (open == nullptr || open[1] != '_') return;
    char* symbol = open + 1;
    size_t symbol_len = strcspn(symbol, "+)");
    char query[1024];
    char rest[1024];
    if (symbol_len + 2 > sizeof(query)) return;
    memcpy(query, symbol, symbol_len);
    query[symbol_len] = '\n';
    query[symbol_len + 1] = 0;
    copy_bounded(rest, sizeof(rest), symbol + symbol_len);
    char answer[1024];
    if (!ask_tool(demangler, query, answer, sizeof(answer)) || answer[0] == 0) return;
    *symbol = 0;
    append_bounded(line, line_size, answer);
    append_bounded(line, line_size, rest);
}

// Appends " function at file:line" from addr2line when it knows the place.
void locate_frame(Tool& locator, void* frame, char* line, size_t line_size) {
    unsigned long long address;
    if (!executable_relative_address(frame, address)) return;
    char query[64];
    snprintf(query, sizeof(query), "%#llx\n", address);
    char answer[1024];
    if (!ask_tool(locator, query, answer, sizeof(answer))) return;
    if (answer[0] == 0 || strncmp(answer, "??", 2) == 0 || strstr(answer, "0x")) return;
    append_bounded(line, line_size, " ");
    append_bounded(line, line_size, answer);
    char* nl = strchr(line, '\n');
    if (nl) *nl = 0;
}

}  // namespace

void print_backtrace(const char* exe_path) {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    if (count <= 0) return;
    char* lines[kMaxFrames];
    int line_count = collect_symbol_lines(frames, count, lines);
    if (line_count == 0) {
        // No memory file to edit the texts in: give them as they are.
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
        return;
    }

    Tool locator, demangler;
    char tool_path[1100];
    if (exe_path[0] && find_tool("addr2line", tool_path, sizeof(tool_path))) {
        char* argv[] = {tool_path, const_cast<char*>("-C"), const_cast<char*>("-f"),
                        const_cast<char*>("-p"), const_cast<char*>("-e"),
                        const_cast<char*>(exe_path), nullptr};
        start_tool(argv, locator);
    }
    if (find_tool("c++filt", tool_path, sizeof(tool_path))) {
        char* argv[] = {tool_path, const_cast<char*>("-n"), nullptr};
        start_tool(argv, demangler);
    }
    for (int i = 0; i < line_count; i++) {
        char line[1024];
        copy_bounded(line, sizeof(line), lines[i]);
        if (demangler.running()) demangle_frame(demangler, line, sizeof(line));
        if (locator.running()) locate_frame(locator, frames[i], line, sizeof(line));
        outf("%s\n", line);
    }
    stop_tool(locator);
    stop_tool(demangler);
}

}  // namespace crash_detail
