// A task's program, its first line when it is a script, and its command
// line as it will reach the program.
#include "job_check_internal.h"

#include "archive_members.h"
#include "job_file.h"
#include "str_util.h"

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Searched for anywhere in the application path; what follows it is looked up in the job
// directory.
const char kProjectMacro[] = "$PROJECT_DIR";
const char* const kShells[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"};

// The file type is tested as well as X_OK because a directory also passes X_OK when it can be
// searched. stat follows symbolic links, so a link to a program counts.
bool executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program found through PATH, as env(1) looks it up; "" when none.
std::string on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        size_t colon = dirs.find(':', from);
        // An empty part of PATH, as in "/bin::/usr/bin", stands for the current directory and is
        // tried as ".". The last part has no colon after it, so the loop ends only once that part
        // has been tried.
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string::npos) return "";
        from = colon + 1;
    }
}

// Names are compared whole, so callers pass them through slot_relative first. The archives are
// listed anew at each call, and one whose members can't be listed is passed over without a problem
// here.
bool in_input_archive(const CheckSettings& settings, const std::vector<std::string>& archives,
                      const std::string& name) {
    for (const std::string& a : archives) {
        std::vector<std::string> members;
        if (archive_member_names(settings.job_dir + "/" + a, members) != 0) continue;
        for (const std::string& m : members) {
            if (m == name) return true;
        }
    }
    return false;
}

// Where the program of the task is in the job directory (which the run
// copies into the project directory); "" with a problem added when it
// cannot be there.
std::string program_in_job(const CheckSettings& settings, const CheckedTask& task, int line,
                           const std::vector<std::string>& archives, ProblemList& problems) {
    std::string where = task_element(task.number, "application");
    const std::string& app = task.application;
    size_t macro = app.find(kProjectMacro);
    if (macro != std::string::npos) {
        // "$PROJECT_DIR/bin/prog" leaves "/bin/prog", which is looked up under job_dir.
        // "$PROJECT_DIRbin/prog" leaves "bin/prog" and is refused, because the directory's name
        // and "bin" would run together.
        std::string rest = app.substr(macro + strlen(kProjectMacro));
        if (rest.empty() || rest[0] != '/') {
            problems.error(line, where, "no '/' after $PROJECT_DIR: the program path becomes \"" +
                                            settings.project_dir + rest + "\"");
            return "";
        }
        if (access((settings.job_dir + rest).c_str(), F_OK) != 0) {
            problems.error(line, where, "\"" + app + "\": there is no " + rest.substr(1) +
                                            " in the job directory");
            return "";
        }
        return settings.job_dir + rest;
    }
    // Reading app[0] relies on check_task, which calls this only for a non-empty application. An
    // absolute path is tested on the host that runs the check.
    if (app[0] == '/') {
        if (access(app.c_str(), F_OK) != 0) {
            problems.error(line, where, "\"" + app + "\" does not exist on this host");
            return "";
        }
        return app;
    }
    // "./prog" becomes "prog" and goes on to the file test below; "bin/prog" keeps its '/' and is
    // refused, even when the job directory has that file. In that case the message adds how to
    // reach it.
    std::string in_slot = slot_relative(app);
    if (in_slot.find('/') != std::string::npos) {
        std::string hint = access((settings.job_dir + "/" + app).c_str(), F_OK) == 0
                               ? "; write $PROJECT_DIR/" + app + " to run the copy in the project directory"
                               : "";
        problems.error(line, where, "\"" + app + "\" is missing in the slot: only the job "
                                    "directory's top-level files get soft-link files there" + hint);
        return "";
    }
    struct stat st;
    if (stat((settings.job_dir + "/" + in_slot).c_str(), &st) != 0) {
        // An empty result without a problem: the program is in an archive, so there is no file
        // here to open and check_task skips check_program.
        if (in_input_archive(settings, archives, in_slot)) return "";  // unpacked into the slot
        problems.error(line, where, "\"" + app + "\" is missing: no such file in the job directory "
                                    "or in its input archives");
        return "";
    }
    return settings.job_dir + "/" + in_slot;
}

// The tests run from the plainest fault to the finest, and each error returns, since the later
// tests rely on the earlier ones: the first line is worth reading only in a regular, executable
// file.
void check_program(const std::string& path, const CheckedTask& task, const SeenTask& seen,
                   ProblemList& problems) {
    int line = seen.application_line ? seen.application_line : seen.line;
    std::string where = task_element(task.number, "application");
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problems.error(line, where, "\"" + task.application + "\" is not a file");
        return;
    }
    if (access(path.c_str(), X_OK) != 0) {
        problems.error(line, where, "\"" + task.application + "\" is not executable (chmod +x " +
                                        base_name(path) + ")");
        return;
    }
    // Reads at most 511 bytes into a zeroed buffer, so a terminator always follows them and
    // strcspn below stops inside the buffer even when the file has no newline.
    char head[512] = {0};
    FILE* f = fopen(path.c_str(), "rb");
    size_t n = f ? fread(head, 1, sizeof head - 1, f) : 0;
    if (f) fclose(f);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. An ELF file has no first line to check.
    if (n >= 4 && memcmp(head, "\x7f" "ELF", 4) == 0) return;
    if (n < 2 || head[0] != '#' || head[1] != '!') {
        problems.error(line, where, "\"" + task.application + "\" is neither a program nor a script "
                                    "starting with #!: starting it fails (Exec format error)");
        return;
    }
    // The text after "#!" up to the newline: "#!/bin/sh -e" gives "/bin/sh -e", and with Windows
    // line ends a '\r' stays as its last character.
    std::string first(head + 2, strcspn(head + 2, "\n"));
    if (!first.empty() && first.back() == '\r') {
        problems.error(line, where, "the first line of " + base_name(path) + " ends in a carriage "
                                    "return (Windows line ends): the system looks for an interpreter "
                                    "whose name ends in \\r; save the file with Unix line ends");
        return;
    }
    // Splits at blanks and tabs: for " /usr/bin/env bash" the words are "/usr/bin/env" and "bash".
    // Trailing blanks end the loop through npos and add no empty word.
    std::vector<std::string> words;
    for (size_t i = 0; i < first.size();) {
        size_t b = first.find_first_not_of(" \t", i);
        if (b == std::string::npos) break;
        size_t e = first.find_first_of(" \t", b);
        words.push_back(first.substr(b, e == std::string::npos ? std::string::npos : e - b));
        i = e == std::string::npos ? first.size() : e;
    }
    if (words.empty()) {
        problems.error(line, where, "the #! line of " + base_name(path) + " names no interpreter");
        return;
    }
    std::string interpreter = words[0];
    if (!executable_file(interpreter)) {
        problems.error(line, where, "the interpreter " + interpreter + " named in the first line of " +
                                        base_name(path) + " is not there");
        return;
    }
    std::string shell = base_name(interpreter);
    // With env the program that matters is the next word, which env finds through PATH.
    // "#!/usr/bin/env bash" therefore counts as a shell script, just like "#!/bin/bash".
    if (shell == "env" && words.size() > 1) {
        shell = words[1];
        if (on_path(shell).empty()) {
            problems.error(line, where, "the interpreter " + shell + " named in the first line of " +
                                            base_name(path) + " is not on the PATH");
            return;
        }
        shell = base_name(shell);
    }
    bool is_shell = false;
    // shell is a std::string, so == compares the characters and not the pointers. The match is
    // exact: "bash" fits, "bash5" does not.
    for (const char* s : kShells) is_shell |= shell == s;
    if (is_shell && !task.daemon && !task.multi_process) {
        problems.warning(line, task_element(task.number, ""),
                         base_name(path) + " is a shell script and the task has no <multi_process/>: "
                         "a suspend stops the shell alone, its children keep running");
    }
}

// An MPI launcher's ranks are processes of their own: without
// <multi_process/> a suspend stops the launcher alone.
void check_mpi_launcher(const CheckedTask& task, const SeenTask& seen, ProblemList& problems) {
    if (task.daemon || task.multi_process) return;
    // The launcher may be the application itself or a word handed to another program, so both are
    // searched. Base names are compared, which makes "/usr/bin/mpirun" match "mpirun". The words
    // are split at white space alone, so quotes stay part of them.
    std::vector<std::string> words = {base_name(task.application)};
    std::istringstream in(task.command_line);
    for (std::string w; in >> w;) words.push_back(base_name(w));
    for (const std::string& w : words) {
        if (w != "mpirun" && w != "mpiexec") continue;
        problems.warning(seen.command_line_line ? seen.command_line_line : seen.line, task_element(task.number, ""),
                         "runs " + w + " and the task has no <multi_process/>: a suspend stops " + w +
                             " alone, its ranks keep running");
        // One warning for each task is enough, even when several words name a launcher.
        return;
    }
}

// Macro names left in a command line after substitution.
void check_macros_left(const std::string& text, int line, const std::string& where,
                       ProblemList& problems) {
    // Works on the text after substitution, so a macro that was replaced no longer shows up. In
    // "-o $OUT.txt" the name ends at the '.', and "$OUT" is reported.
    for (size_t i = text.find('$'); i != std::string::npos; i = text.find('$', i + 1)) {
        size_t e = i + 1;
        while (e < text.size() && (isalnum((unsigned char)text[e]) || text[e] == '_')) e++;
        // A '$' with no letter, digit or underscore after it names nothing and is passed over.
        if (e == i + 1) continue;
        std::string name = text.substr(i, e - i);
        // This one is a real macro that only lacks its value, so it gets its own wording instead
        // of being called unknown.
        if (name == "$GPU_DEVICE_NUM") {
            problems.warning(line, where, "$GPU_DEVICE_NUM stays as written: no GPU device is "
                                          "given (the wrapper's --device N gives one)");
        } else {
            problems.warning(line, where, name + " is not a macro; the program gets it as written "
                                                 "(the macros are $PROJECT_DIR, $NTHREADS and "
                                                 "$GPU_DEVICE_NUM; no shell expands the rest)");
        }
    }
}

// A command-line word that names a top-level file of the job directory:
// the slot holds that name as a soft-link file (one line naming the copy in
// the project directory), so a program that opens it reads that line, not
// the data. Members of an input archive replace their soft-link files.
void check_soft_link_word(const CheckSettings& settings, const std::vector<std::string>& archives,
                          const std::string& word, int line, const std::string& where,
                          ProblemList& problems) {
    // "--input=data.csv" names the file after its "=".
    size_t eq = word.find('=');
    // Only a word that starts with '-' is cut at its first '='; "a=data.csv" is looked up under
    // its whole name.
    std::string name = slot_relative(eq != std::string::npos && word[0] == '-' ? word.substr(eq + 1) : word);
    // An option that ends in '=' leaves an empty name, which would make the path below the job
    // directory itself. A name with a '/' left in it can't be a top-level file.
    if (name.empty() || name.find('/') != std::string::npos || name == "job.xml") return;
    struct stat st;
    if (stat((settings.job_dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Asked last because it has to list the archives, which is needed only for words that do name
    // a file.
    if (in_input_archive(settings, archives, name)) return;
    problems.warning(line, where, "\"" + name + "\" names a file of the job directory, which the slot holds "
                                  "as a soft-link file (a <soft_link> line naming the copy), not its contents: "
                                  "an unmodified program reads that line; write $PROJECT_DIR/" + name +
                                  " to open the copy, or ship the file in an input archive");
}

// Works on the command line after macros, with the wrapper's own arguments added where the task
// takes them, so that lengths and counts are those of the full line. Nothing is checked when that
// line is empty.
void check_command_line(const CheckSettings& settings, const CheckedTask& task,
                        const SeenTask& seen, const std::vector<std::string>& archives,
                        ProblemList& problems) {
    int line = seen.command_line_line ? seen.command_line_line : seen.line;
    std::string where = task_element(task.number, "command_line");
    std::string cmd = task.command_line;
    if (task.append_cmdline_args) {
        for (const std::string& a : settings.wrapper_args) cmd += " " + a;
    }
    if (cmd.empty()) return;
    // The note is left out when the line has no '$' and reads just as it does in job.xml, since it
    // would then tell the user nothing new.
    if (cmd.find('$') != std::string::npos || cmd != seen.command_line_raw ||
        seen.command_line_raw.find('$') != std::string::npos) {
        problems.note(line, where, "expands to: " + excerpt(cmd, 400));
    }
    check_macros_left(cmd, line, where, problems);
    const size_t kMaxLine = TASK_CMDLINE_LEN - 1;
    // parse_command_line takes a writable buffer, so it gets a copy and cmd stays whole for the
    // size test below. The pointers in pieces are used until the end of the method, so text has to
    // live as long.
    std::vector<char> text(cmd.begin(), cmd.end());
    text.push_back('\0');
    // Sized so that the words can't outnumber the slots: "a b" is 3 characters and a terminator,
    // which gives 5 slots for 2 words.
    std::vector<char*> pieces(text.size() + 1, nullptr);
    int count = parse_command_line(text.data(), pieces.data());
    for (int i = 0; i < count; i++) {
        check_soft_link_word(settings, archives, pieces[(size_t)i], line, where, problems);
    }
    // Stops at the first argument that is too long. ProblemList keeps one error per line, so a
    // second one would be dropped anyway.
    for (int i = 0; i < count; i++) {
        size_t len = strlen(pieces[(size_t)i]);
        if (len > kMaxLine) {
            problems.error(line, where, "argument " + std::to_string(i + 1) + " is " +
                                            std::to_string(len) + " characters after macros, more than " +
                                            std::to_string(kMaxLine));
            break;
        }
    }
    // After the arguments: one argument too long is the more telling line.
    if (cmd.size() > kMaxLine) {
        problems.error(line, where, "the command line is " + std::to_string(cmd.size()) +
                                        " characters after macros, more than the " +
                                        std::to_string(kMaxLine) + " a task can be given");
    }
    // Shares its line with the two length errors above, so it is seen only when neither of them
    // was added.
    if (count > TASK_MAX_ARGV - 2) {
        problems.error(line, where, std::to_string(count) + " arguments, more than the " +
                                        std::to_string(TASK_MAX_ARGV - 2) + " a task can be given");
    }
}

// A task with <setenv> entries gets those alone as its environment: PATH
// and HOME are then gone unless an entry gives them.
void check_environment(const CheckedTask& task, const SeenTask& seen, ProblemList& problems) {
    if (task.setenv_list.empty()) return;
    std::string missing;
    // Builds the text for the message as it goes: "PATH", "HOME" or "PATH and HOME".
    for (const char* name : {"PATH", "HOME"}) {
        bool given = false;
        // The '=' belongs to the prefix, so an entry such as "PATHEXT=x" isn't taken for PATH.
        const std::string prefix = std::string(name) + "=";
        for (const std::string& entry : task.setenv_list) given |= entry.compare(0, prefix.size(), prefix) == 0;
        if (!given) missing += missing.empty() ? name : std::string(" and ") + name;
    }
    if (missing.empty()) return;
    bool both = missing.find(" and ") != std::string::npos;
    // The suggested entry is the one for PATH whenever PATH is missing, also when both are; HOME
    // is suggested only when it alone is missing.
    problems.warning(seen.line, task_element(task.number, "setenv"),
                     "with <setenv> the task's environment is its <setenv> entries alone: " + missing +
                         (both ? " are" : " is") + " not set (a program or script that looks up commands "
                         "or its home fails); add <setenv>" + (missing.compare(0, 4, "PATH") == 0
                                                                  ? "PATH=/usr/bin:/bin</setenv>"
                                                                  : "HOME=...</setenv>") +
                         " and the like for what it needs");
}

}  // namespace

// The checks don't depend on each other's outcome, except that check_program needs the path found
// by program_in_job. A missing program therefore doesn't hide faults in the command line or the
// environment, and one run reports them together.
void check_task(const CheckSettings& settings, const CheckedTask& task, const SeenTask& seen,
                const std::vector<std::string>& archives, ProblemList& problems) {
    if (task.application.empty()) {
        problems.error(seen.line, task_element(task.number, ""),
                       "no <application>: the wrapper has no program to start");
    } else {
        std::string path = program_in_job(settings, task, seen.application_line ? seen.application_line : seen.line,
                                          archives, problems);
        if (!path.empty()) check_program(path, task, seen, problems);
    }
    // A command line that was read from the file but is empty in the task is taken as one that
    // didn't fit after its macros were replaced. It has to be caught here, because
    // check_command_line returns quietly on an empty line.
    if (!seen.command_line_raw.empty() && task.command_line.empty()) {
        problems.error(seen.command_line_line, task_element(task.number, "command_line"),
                       "longer than " + std::to_string(JOB_TEXT_LEN - 1) +
                           " characters after macros: the wrapper refuses the job");
    }
    check_command_line(settings, task, seen, archives, problems);
    check_environment(task, seen, problems);
    check_mpi_launcher(task, seen, problems);
    // An empty text means that no fault was found in the pattern. SeenTask keeps no line for this
    // element, so the problem points at the task's own line, as does the one for the time limit
    // below.
    if (!task.progress_pattern_fault.empty()) {
        problems.error(seen.line, task_element(task.number, "fraction_done_pattern"),
                       task.progress_pattern_fault + ": the wrapper refuses the job");
    }
    // Only values below zero are reported; a limit of 0 passes without a warning.
    if (task.time_limit < 0) {
        problems.warning(seen.line, task_element(task.number, "time_limit"),
                         "a negative time limit ends the task at once");
    }
}
