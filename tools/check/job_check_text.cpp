// Text helpers of the job check: line numbers, the problem list and its
// lines, near names and shell-glob patterns.
#include "job_check_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Builds the index that line_at searches: the offset at which each line begins, in ascending order
// and starting with 0 even for an empty text. For "a\nb" the starts are 0 and 2.
JobText::JobText(std::string text) : text_(std::move(text)) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text_.size(); i++) {
        if (text_[i] == '\n') line_starts_.push_back(i + 1);
    }
}

int JobText::line_at(size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<int>(it - line_starts_.begin());
}

// Skips white space and XML comments in any mix and returns where the next token begins, or
// text_.size() when nothing else follows or a comment is not closed. from must not lie beyond
// text_.size(): compare throws std::out_of_range there.
size_t JobText::token_start(size_t from) const {
    size_t i = from;
    for (;;) {
        while (i < text_.size() && strchr(" \t\r\n\v\f", text_[i])) i++;
        if (text_.compare(i, 4, "<!--") != 0) return i;
        size_t end = text_.find("-->", i + 4);
        if (end == std::string::npos) return text_.size();
        i = end + 3;
    }
}

void ProblemList::add(CheckProblem::Level level, int line, const std::string& element,
                      const std::string& text, const std::string& file) {
    for (const CheckProblem& p : out_) {
        if (p.file != file || p.line != line) continue;
        // The first error of a line stands for that line, whatever later errors say. Problems
        // without a line (0) are exempt, since they need not concern the same place; they are
        // dropped only as exact repeats by the next test.
        if (level == CheckProblem::ERROR && p.level == CheckProblem::ERROR && line > 0) return;
        if (p.level == level && p.text == text) return;
    }
    CheckProblem p;
    p.level = level;
    p.file = file;
    p.line = line;
    p.element = element;
    p.text = text;
    out_.push_back(p);
}

std::string format_problem(const CheckProblem& p) {
    // Indexed by the numeric value of the level, so the order here must follow
    // CheckProblem::Level.
    static const char* const kLevels[] = {"note", "warning", "error"};
    std::string s = p.file;
    if (p.line > 0) s += ":" + std::to_string(p.line);
    s += std::string(": ") + kLevels[p.level] + ": ";
    if (!p.element.empty()) s += p.element + ": ";
    return s + p.text;
}

int JobCheck::count(CheckProblem::Level level) const {
    return static_cast<int>(std::count_if(problems.begin(), problems.end(),
                                          [level](const CheckProblem& p) { return p.level == level; }));
}

// Points descriptor 2 at /dev/null until the destructor puts the saved copy back. If either
// descriptor can't be had, stderr is left as it is.
QuietStderr::QuietStderr() {
    // Text already buffered belongs to the real stderr, so it must leave before the descriptor
    // changes; the destructor flushes for the opposite reason.
    fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ < 0 || null < 0) {
        if (null >= 0) close(null);
        return;
    }
    dup2(null, STDERR_FILENO);
    close(null);
}

QuietStderr::~QuietStderr() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
}

std::string task_element(int number, const std::string& name) {
    std::string s = "task " + std::to_string(number);
    return name.empty() ? s : s + " <" + name + ">";
}

std::string slot_relative(const std::string& name) {
    // Removes each leading "./" with the slashes that follow it: ".//./a" becomes "./a", then "a".
    // A bare "./" becomes empty, as npos makes erase take the rest.
    std::string s = name;
    while (s.compare(0, 2, "./") == 0) s.erase(0, s.find_first_not_of('/', 1));
    return s;
}

std::string excerpt(const std::string& text, size_t n) {
    if (text.size() <= n) return text;
    return text.substr(0, n) + "...";
}

namespace {

// Levenshtein distance in a single row: before round i, row[j] is the cost of turning the first i
// - 1 characters of a into the first j of b. diagonal keeps the value that the previous column has
// just overwritten.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            size_t change = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, change});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string nearest_name(const std::string& name, const std::vector<std::string>& known) {
    // Allows one edit for each three characters, but at least 1 and at most 3: a name of 7
    // characters may differ by 2. Starting best_distance at limit + 1 makes anything farther lose,
    // which leaves best empty; on a tie the earlier known name wins.
    size_t limit = std::min<size_t>(3, std::max<size_t>(1, name.size() / 3));
    std::string best;
    size_t best_distance = limit + 1;
    // A name cut short or run on ("fraction_done_file" for
    // "fraction_done_filename"): the known name it begins or that begins it,
    // when the part they share is most of both.
    for (const std::string& k : known) {
        const std::string& shorter = k.size() < name.size() ? k : name;
        const std::string& longer = k.size() < name.size() ? name : k;
        // For the example above, 18 characters against 22 pass, as 54 >= 44. Four characters
        // against seven fail, as 12 < 14.
        if (shorter.size() >= 4 && longer.compare(0, shorter.size(), shorter) == 0 &&
            shorter.size() * 3 >= longer.size() * 2 && shorter != longer) {
            return k;
        }
    }
    for (const std::string& k : known) {
        size_t d = edit_distance(name, k);
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

bool looks_like_glob(const std::string& pattern) {
    if (pattern.empty()) return false;
    // Regular-expression syntax besides * and ? says the author meant one.
    if (pattern.find_first_of("\\^$[]()|+") != std::string::npos) return false;
    if (pattern.find(".*") != std::string::npos) return false;
    // A leading * or ?, a * right in front of a dot ("out*.txt"), or a
    // trailing * after a name ("result_*").
    if (pattern[0] == '*' || pattern[0] == '?' || pattern.find("*.") != std::string::npos) return true;
    return pattern.size() > 2 && pattern.back() == '*' && pattern[pattern.size() - 2] != '.';
}

// Translates a glob into a regular expression that is searched for anywhere in a name, hence the
// anchors. "out*.txt" becomes "^out.*\.txt$", and "*.txt" shortens to "\.txt$".
std::string glob_to_regex(const std::string& glob) {
    std::string re = "^";
    for (char c : glob) {
        if (c == '*') {
            re += ".*";
        } else if (c == '?') {
            re += '.';
        } else {
            if (strchr(".\\^$[]()|+{}", c)) re += '\\';
            re += c;
        }
    }
    re += '$';
    // A match may lie anywhere in the name: leading and trailing "any
    // text" add nothing.
    if (re.compare(0, 3, "^.*") == 0) re.erase(0, 3);
    if (re.size() >= 3 && re.compare(re.size() - 3, 3, ".*$") == 0) re.erase(re.size() - 3);
    return re;
}
