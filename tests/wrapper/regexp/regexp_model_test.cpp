// The matcher against a model of the engine's rules: a plain recursive
// backtracker over the same compiled program, which tries every start, every
// alternative in order and every repetition count from the longest down,
// and records a group's offsets as the match unwinds. On random expressions
// and subjects that make the search backtrack a lot (so that the matcher's
// memo of tried points comes into play), both must give the same answer and
// the same offsets for the whole match and every group.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "regexp_program.h"
#include "regexp_test_util.h"

namespace {

// Entry 0 is the whole match and entries 1 to 3 are groups. Higher-numbered groups still take part
// in matching, but the model records no offsets for them.
constexpr int kEntries = 4;

class Model {
public:
    // Only the pointers are kept, so the program and the subject must outlive the model. Use one
    // object per search: steps_ and gave_up_ are never reset.
    Model(const tag_regexp* re, const char* subject) : re_(re), start_(subject) {}

    // 1 or 0 with the entries filled as re_exec_w fills them; -1 when the
    // model gave up (its own search is exponential).
    int search(regmatch* m) {
        size_t len = strlen(start_);
        // The bound includes len, so that an empty match at the terminator is tried: "$" on "ab"
        // matches at s = 2.
        for (size_t s = 0; s <= len; ++s) {
            m_ = m;
            // -1 means "not set yet", which match() relies on when it decides whether to write a
            // group's offset.
            for (int i = 0; i < kEntries; ++i) m[i] = {-1, -1};
            const char* end = nullptr;
            if (match(re_->code + 1, start_ + s, &end)) {
                m[0] = {static_cast<int>(s), static_cast<int>(end - start_)};
                return 1;
            }
            // A false from match() means either no match here or an exhausted step budget; only
            // the flag tells them apart.
            if (gave_up_) return -1;
        }
        for (int i = 0; i < kEntries; ++i) m[i] = {-1, -1};
        return 0;
    }

private:
    static bool one(const unsigned char* node, char c) {
        // Must come first: strchr finds the terminator of the set itself, so a NUL would count as
        // a member, and a run of N_ANY would walk past the end of the subject.
        if (c == '\0') return false;
        const char* op = reinterpret_cast<const char*>(node_operand(node));
        switch (node_kind(node)) {
            case N_ANY:
                return true;
            case N_LITERAL:
                return op[0] == c;
            case N_IN_SET:
                return strchr(op, c) != nullptr;
            case N_NOT_IN_SET:
                return strchr(op, c) == nullptr;
            case N_CLASS: {
                // A negated class is stored as the complement of its number, hence negative as a
                // signed char: -3 means "not in class 2", since ~-3 is 2.
                int stored = static_cast<signed char>(op[0]);
                bool member = re_class_has(stored < 0 ? ~stored : stored, static_cast<unsigned char>(c));
                return stored < 0 ? !member : member;
            }
            default:
                return false;
        }
    }

    // Returns true only once N_END is reached, so success covers the whole rest of the expression
    // and not just the current node. Nodes with a single way forward are handled in the loop;
    // recursion is kept for choices, repetitions and groups, which have something left to do after
    // the rest has been tried.
    bool match(const unsigned char* scan, const char* pos, const char** end) {
        while (scan != nullptr) {
            if (++steps_ > 400000) {
                gave_up_ = true;
                return false;
            }
            const unsigned char* next = node_next(scan);
            unsigned char kind = node_kind(scan);
            const char* op = reinterpret_cast<const char*>(node_operand(scan));
            switch (kind) {
                case N_END:
                    *end = pos;
                    return true;
                case N_AT_START:
                    if (pos != start_) return false;
                    break;
                case N_AT_END:
                    if (*pos != '\0') return false;
                    break;
                case N_LITERAL:
                    // strncmp stops at the subject's terminator, so a literal longer than what
                    // remains fails without reading beyond it.
                    if (strncmp(op, pos, strlen(op)) != 0) return false;
                    pos += strlen(op);
                    break;
                case N_WORD_START:
                    if (!re_is_word(static_cast<unsigned char>(*pos))) return false;
                    // The test on pos keeps pos[-1] inside the subject; at its very start, a word
                    // byte alone is enough.
                    if (pos > start_ && re_is_word(static_cast<unsigned char>(pos[-1]))) return false;
                    break;
                case N_WORD_END:
                    if (re_is_word(static_cast<unsigned char>(*pos))) return false;
                    break;
                case N_EMPTY:
                case N_LOOP:
                    break;
                case N_CHOICE:
                    // A lone alternative leaves nothing to fall back on, so its operand is
                    // followed in this loop without recursing.
                    if (next == nullptr || node_kind(next) != N_CHOICE) {
                        next = node_operand(scan);
                        break;
                    }
                    // The first alternative that lets everything after it match wins. For
                    // "(a|ab)c" on "abc", "a" is tried first, "c" then fails against "b", and "ab"
                    // is taken.
                    for (; scan != nullptr && node_kind(scan) == N_CHOICE; scan = node_next(scan)) {
                        if (match(node_operand(scan), pos, end)) return true;
                        if (gave_up_) return false;
                    }
                    return false;
                case N_STAR:
                case N_PLUS: {
                    const unsigned char* operand = node_operand(scan);
                    ptrdiff_t most = 0;
                    while (one(operand, pos[most])) ++most;
                    // Longest first, giving back one byte at a time: for "a*ab" on "aaab", most is
                    // 3, which leaves only "b" and fails, then n = 2 leaves "ab". The counter is
                    // signed so that it can drop below 0 and end the loop.
                    for (ptrdiff_t n = most; n >= (kind == N_PLUS ? 1 : 0); --n) {
                        if (match(next, pos + n, end)) return true;
                        if (gave_up_) return false;
                    }
                    return false;
                }
                default:
                    if ((kind >= N_OPEN && kind <= N_OPEN_9) || (kind >= N_CLOSE && kind <= N_CLOSE_9)) {
                        bool open = kind <= N_OPEN_9;
                        int group = node_group(scan, open ? N_OPEN : N_CLOSE);
                        // The rest is matched before anything is recorded, so failed paths leave
                        // no offsets behind. The last pass through a repeated group unwinds first
                        // and the -1 test keeps its values: "(a|b)*c" on "abc" gives group 1 the
                        // offsets 1 and 2, not 0 and 1.
                        if (!match(next, pos, end)) return false;
                        if (group < kEntries) {
                            int& field = open ? m_[group].match_start : m_[group].match_end;
                            if (field == -1) field = static_cast<int>(pos - start_);
                        }
                        return true;
                    }
                    if (!one(scan, *pos)) return false;  // the single-byte kinds
                    pos++;
                    break;
            }
            scan = next;
        }
        return false;
    }

    const tag_regexp* re_;
    const char* start_;
    regmatch* m_ = nullptr;
    // Counts nodes visited over all starts and all recursion of one search.
    long long steps_ = 0;
    bool gave_up_ = false;
};

// Expressions rich in nested repetition and alternation of overlapping
// branches: the shapes whose plain backtracking explodes.
class Generator {
public:
    explicit Generator(Random& random) : random_(random) {}
    std::string make() {
        std::string text;
        expression(text, 0);
        return text;
    }

private:
    // Each returns whether what it added always consumes a byte: only such
    // an operand may take "*" or "+".
    bool expression(std::string& text, int depth) {
        bool nonempty = branch(text, depth);
        while (random_.below(100) < 30) {
            text += '|';
            // branch() is called on the left of && so that it runs even when nonempty is already
            // false; otherwise the text would end in a bare "|". An alternation surely consumes a
            // byte only if every branch does.
            nonempty = branch(text, depth) && nonempty;
        }
        return nonempty;
    }
    bool branch(std::string& text, int depth) {
        bool nonempty = false;
        for (int pieces = 1 + random_.below(3); pieces > 0; --pieces) {
            // The order matters: the first seven atoms consume a byte and the last four are
            // zero-width, which the test pick < 7 depends on.
            static const char* const kAtoms[] = {"a", "b", "ab", ".", "[ab]", "\\w", "c", "^", "$", "\\<", "\\>"};
            bool atom_nonempty;
            if (depth < 3 && random_.below(100) < 55) {
                text += '(';
                atom_nonempty = expression(text, depth + 1);
                text += ')';
            } else {
                int pick = random_.below(11);
                text += kAtoms[pick];
                atom_nonempty = pick < 7;
            }
            if (random_.below(100) < 60) {
                // A piece that can match empty gets only "?", because the test expects every
                // generated pattern to compile.
                char op = atom_nonempty ? "*+?"[random_.below(3)] : '?';
                text += op;
                // Of the three operators only "+" keeps the guarantee: "(a+)" may be repeated
                // again, "(a*)" may not.
                atom_nonempty = atom_nonempty && op == '+';
            }
            nonempty = nonempty || atom_nonempty;
        }
        return nonempty;
    }
    Random& random_;
};

std::string make_subject(Random& random) {
    std::string s;
    // Half of the subjects have 24 to 63 bytes, the others 0 to 15, including the empty one.
    int len = random.below(2) == 0 ? 24 + random.below(40) : random.below(16);
    bool plain = random.below(2) == 0;  // runs of "a" and "b" only, often ending in a near miss
    // Plain subjects draw from the first four characters, so about three in four bytes are "a";
    // the others can also get "-" and "c".
    for (int i = 0; i < len; ++i) s += "aaab-c"[random.below(plain ? 4 : 6)];
    return s;
}

TEST(RegexpModel, SameAnswersAndOffsetsAsPlainBacktracking) {
    Random random(20261224u);
    Generator generator(random);
    for (int round = 0; round < 4000; ++round) {
        std::string pattern = generator.make();
        CompiledRe re(pattern);
        ASSERT_EQ(re.status(), 0) << pattern;
        for (int k = 0; k < 6; ++k) {
            std::string subject = make_subject(random);
            regmatch want[kEntries];
            int expected = Model(re.get(), subject.c_str()).search(want);
            // Without an answer from the model there is nothing to compare, so the subject is
            // skipped.
            if (expected < 0) continue;
            SCOPED_TRACE("/" + pattern + "/ on \"" + subject + "\"");
            regmatch got[kEntries];
            ASSERT_EQ(re_exec_w(re.get(), subject.c_str(), kEntries, got), expected);
            // Entries are compared after a failed search too, where the model has set them all to
            // -1.
            for (int i = 0; i < kEntries; ++i) {
                EXPECT_EQ(got[i].match_start, want[i].match_start) << "entry " << i;
                EXPECT_EQ(got[i].match_end, want[i].match_end) << "entry " << i;
            }
        }
    }
}

}  // namespace
