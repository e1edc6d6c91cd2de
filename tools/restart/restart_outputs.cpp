// Collecting and comparing a run's outputs.
#include "restart_outputs.h"

#include "archive_members.h"
#include "regexp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Whether text holds a match of pattern in the wrapper's own engine, the
// one its output patterns are read with; a pattern that does not compile
// matches nothing (the check refuses such a pattern before it starts).
bool matches(const std::string& pattern, const std::string& text) {
    // Compiled anew at each call, which suits short lists of names; without_lines compiles once
    // for its whole loop instead.
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, pattern.c_str()) != 0) return false;
    bool hit = re_exec_w(re, text.c_str(), 0, nullptr) == 1;
    re_free(re);
    return hit;
}

// An empty list matches nothing, so having no ignore patterns leaves every name in.
bool matches_any(const std::string& name, const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
        if (matches(p, name)) return true;
    }
    return false;
}

// The bytes without the lines (each with its line break) that match
// line_pattern.
std::string without_lines(const std::string& bytes, const std::string& line_pattern) {
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, line_pattern.c_str()) != 0) return bytes;
    std::string out;
    for (size_t from = 0; from < bytes.size();) {
        size_t nl = bytes.find('\n', from);
        // end lies past the line break while line excludes it, so the engine sees bare text but a
        // dropped line takes its break along. For "a\nb", the first turn has line "a" and end 2,
        // the second line "b" and end 3; dropping "a" leaves "b".
        size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        std::string line = bytes.substr(from, (nl == std::string::npos ? bytes.size() : nl) - from);
        // A NUL inside a binary line ends the text the engine sees: such a
        // line is kept unless what comes before the NUL matches.
        if (re_exec_w(re, line.c_str(), 0, nullptr) != 1) out.append(bytes, from, end - from);
        from = end;
    }
    re_free(re);
    return out;
}

// The whole regular file, read without following a link at its name.
bool read_regular(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Asked of the open descriptor, not the path, so the file checked is the very file read even
    // if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            // 0 is the end of the file, the one good way out. After a read error out holds only
            // part of the file, so callers must not use it on false.
            return n == 0;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Writes bytes to a new file at path (an existing one is replaced, never
// followed). False on any failure.
bool write_new(const std::string& path, const std::string& bytes) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered; done moves by what was taken and the loop sends
        // the rest. Empty bytes skip the loop and leave an empty file.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // writing.
    return close(fd) == 0;
}

// A name usable as one path part: slashes and colons become '_'.
std::string flat_name(const std::string& name) {
    // "out.zip:sub/a.txt" becomes "out.zip_sub_a.txt", and ".log" becomes "_.log". Different names
    // can flatten to the same one, so the result is no key.
    std::string out = name;
    for (char& c : out) {
        if (c == '/' || c == ':') c = '_';
    }
    return out.empty() || out[0] == '.' ? "_" + out : out;
}

}  // namespace

bool parse_ignore_lines(const std::string& text, LineIgnore& out) {
    size_t colon = text.find(':');
    // The first colon splits, so a line pattern may hold colons and a file pattern may not:
    // "log:^at: " gives "log" and "^at: ". An empty part on either side is refused, and out is
    // left untouched.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    out.file_pattern = text.substr(0, colon);
    out.line_pattern = text.substr(colon + 1);
    return true;
}

std::string pattern_fault(const std::string& pattern) {
    tag_regexp* re = nullptr;
    int rc = re_comp_w(&re, pattern.c_str());
    re_free(re);
    if (rc == 0) return "";
    char reason[64];
    // The words come from the code rc alone, as the compiled pattern has already been freed.
    re_error(rc, nullptr, reason, sizeof reason);
    return "the pattern \"" + pattern + "\" does not compile in the wrapper's engine: " + reason;
}

void drop_ignored_lines(OutputSet& outputs, const std::vector<LineIgnore>& ignore_lines) {
    for (auto& entry : outputs) {
        if (entry.first.back() == ':') continue;  // an archive's own state, not a file
        // For a member only the part after the colon is matched: "out.zip:log.txt" is tried as
        // "log.txt", so a pattern anchored with ^ works on member names.
        size_t colon = entry.first.find(':');
        std::string name = colon == std::string::npos ? entry.first : entry.first.substr(colon + 1);
        for (const LineIgnore& li : ignore_lines) {
            // Each pattern works on what the ones before it left, so several can thin out the same
            // output.
            if (matches(li.file_pattern, name)) entry.second = without_lines(entry.second, li.line_pattern);
        }
    }
}

// Builds the set in two passes, slot files first and archive members after. The colon in a
// member's key keeps it apart from a slot file of the same name. Reference and run must be
// collected with the same job and ignore list, or left-out names would show up as differences.
OutputSet collect_outputs(const std::string& slot_dir, const std::vector<std::string>& new_files,
                          const JobCheck& job, const std::vector<std::string>& ignore) {
    OutputSet out;
    bool archive = !job.zip_filename.empty();
    for (const std::string& name : new_files) {
        // The archive's raw bytes are not compared, since a zip stores times beside its members;
        // the members are entered one by one below.
        if (name == job.zip_filename || matches_any(name, ignore)) continue;
        if (archive && !matches_any(name, job.zip_patterns)) continue;
        std::string bytes;
        // A link, a directory or a file that cannot be read gets no entry, and so shows as missing
        // if the reference has it.
        if (read_regular(slot_dir + "/" + name, bytes)) out[name] = bytes;
    }
    if (archive) {
        std::vector<std::pair<std::string, std::string>> members;
        std::string path = slot_dir + "/" + job.zip_filename;
        struct stat st;
        // lstat sets an absent archive apart from an unreadable one. Both leave a key that ends in
        // a colon with the reason as its value, the mark the comparing functions test for.
        if (lstat(path.c_str(), &st) != 0) {
            out[job.zip_filename + ":"] = "no output archive";
        } else if (archive_member_contents(path, members) != 0) {
            out[job.zip_filename + ":"] = "an output archive that cannot be read";
        }
        for (const auto& m : members) {
            // If the archive holds two members of one name, the later one's bytes stay.
            if (!matches_any(m.first, ignore)) out[job.zip_filename + ":" + m.first] = m.second;
        }
    }
    return out;
}

namespace {

// Words for an entry's name: "member compute_result.txt of example_results.zip".
std::string entry_words(const std::string& key) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) return key;
    if (colon + 1 == key.size()) return "the output archive " + key.substr(0, colon);
    return "member " + key.substr(colon + 1) + " of " + key.substr(0, colon);
}

// Looks at names and archive states, not at the bytes of ordinary entries. An empty result means
// that both sets have the same keys, which compare_by_command relies on when it fetches the run's
// entry.
std::string missing_or_extra(const OutputSet& reference, const OutputSet& run) {
    for (const auto& r : reference) {
        auto it = run.find(r.first);
        if (it == run.end()) return entry_words(r.first) + " is missing";
        if (r.first.back() == ':' && it->second != r.second) return it->second;  // unreadable archive
    }
    for (const auto& r : run) {
        if (!reference.count(r.first)) {
            return r.first.back() == ':' ? r.second : entry_words(r.first) + " is not in the reference";
        }
    }
    return "";
}

}  // namespace

std::vector<std::string> all_differences(const OutputSet& reference, const OutputSet& run) {
    std::vector<std::string> out;
    for (const auto& r : reference) {
        auto it = run.find(r.first);
        if (it == run.end()) {
            out.push_back(entry_words(r.first) + " is missing");
            continue;
        }
        if (r.first.back() == ':') {
            // The value is itself a sentence about the archive, so the run's own reason is
            // reported and no byte position.
            if (it->second != r.second) out.push_back(it->second);  // unreadable archive
            continue;
        }
        const std::string& a = r.second;
        const std::string& b = it->second;
        if (a == b) continue;
        // Counted from 0: "abc" against "abd" gives 2. If one is the start of the other, as "abc"
        // in the reference and "abcd" in the run, the count stops at 3, the shorter length, and
        // both sizes are added because no byte there differs.
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
        std::ostringstream words;
        words << entry_words(r.first) << " differs at byte " << at;
        if (at == a.size() || at == b.size()) words << " (" << b.size() << " bytes, " << a.size() << " in the reference)";
        out.push_back(words.str());
    }
    for (const auto& r : run) {
        if (reference.count(r.first)) continue;
        out.push_back(r.first.back() == ':' ? r.second : entry_words(r.first) + " is not in the reference");
    }
    return out;
}

std::string first_difference(const OutputSet& reference, const OutputSet& run) {
    // Missing and extra names come before differing bytes: if a.txt differs and b.txt is missing,
    // this reports b.txt, though all_differences would list a.txt first.
    std::string names = missing_or_extra(reference, run);
    if (!names.empty()) return names;
    std::vector<std::string> all = all_differences(reference, run);
    return all.empty() ? "" : all.front();
}

std::vector<std::string> differing_names(const OutputSet& a, const OutputSet& b) {
    std::vector<std::string> out;
    // This pass covers the keys of a, shared ones included; the second adds only those a lacks, so
    // no key appears twice.
    for (const auto& e : a) {
        auto it = b.find(e.first);
        if (it == b.end() || it->second != e.second) out.push_back(e.first);
    }
    for (const auto& e : b) {
        if (!a.count(e.first)) out.push_back(e.first);
    }
    return out;
}

std::string output_words(const std::string& key) { return entry_words(key); }

std::string compare_by_command(const std::vector<std::string>& command, const OutputSet& reference,
                               const OutputSet& run, const std::string& dir) {
    // Settled before the command is looked at, as a missing output has no pair to hand over.
    std::string names = missing_or_extra(reference, run);
    if (!names.empty()) return names;
    if (command.empty()) return "no compare command";
    // The directory sits beside the job's slot: a link the job put at its
    // name is not followed.
    struct stat st;
    if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
        return "can't make the directory " + dir + " for the compare command";
    }
    for (const auto& r : reference) {
        if (r.first.back() == ':') continue;
        std::string ref_path = dir + "/reference_" + flat_name(r.first);
        std::string run_path = dir + "/run_" + flat_name(r.first);
        // run.at cannot throw here: the name check above found equal key sets. Two keys that
        // flatten to one file name do not clash, because write_new replaces the file and each
        // command has ended before the next pair is written.
        if (!write_new(ref_path, r.second) || !write_new(run_path, run.at(r.first))) {
            return "can't write the files to compare under " + dir;
        }
        // The words and the paths go to the command as they are: no shell
        // reads them, so a file name cannot change what runs.
        std::vector<char*> argv;
        // execvp wants pointers to non-const char but does not change the words. The strings
        // belong to command, ref_path and run_path, which all outlive the call.
        for (const std::string& w : command) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(const_cast<char*>(ref_path.c_str()));
        argv.push_back(const_cast<char*>(run_path.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) return std::string("can't start the compare command: ") + strerror(errno);
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                // Input and output go to /dev/null, so the command cannot wait on the terminal or
                // mix its output into the report. Stderr stays open for its error messages.
                dup2(devnull, 0);
                dup2(devnull, 1);
            }
            execvp(argv[0], argv.data());
            // Reached only if execvp failed. _exit leaves the stdio buffers copied from the parent
            // unflushed; exit would print them a second time.
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return std::string("waitpid for the compare command: ") + strerror(errno);
        }
        // 127 is the child's own mark for a failed exec, so a command that itself exits with 127
        // is reported this way too.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "the compare command " + command[0] + " cannot be run";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status));
            // The first refused pair ends the comparison, and its two files stay in dir to be
            // looked at.
            return entry_words(r.first) + " differs by the compare command (" + how + ")";
        }
    }
    return "";
}
