// The structure of job.xml: the document element the wrapper looks for, tags
// that open and close in order, tags closed with '>', nothing cut off.
#include "job_check_internal.h"

#include "job_grammar.h"
#include "miofile.h"
#include "xml_parser.h"

#include <cstring>
#include <vector>

namespace {

// The largest value the wrapper's readers take (parse_string).
const int kTokenBuffer = XML_STRING_VALUE_LEN;

// One entry of the stack of elements still open; the last entry is the innermost. The line is that
// of the open tag, so an error found much later can still point at it.
struct OpenElement {
    std::string name;
    int line;
    bool reported;  // a close tag that did not fit it was reported already
};

}  // namespace

// Parses the same buffer twice: a first parser only tests for the document element, then a second
// one starts again at the top and keeps a stack of open tags.
int check_structure(const JobText& job, ProblemList& problems) {
    int first_mismatch = 0;
    MIOFILE first;
    first.init_buf_read(job.base());
    XML_PARSER start(&first);
    if (!start.parse_start(JOB_ROOT)) {
        problems.error(job.line_at(job.token_start(0)), "<job_desc>",
                       "the document element must be <job_desc> (only an <?xml ...?> "
                       "declaration may come before it); the wrapper reads nothing");
    }

    MIOFILE mf;
    mf.init_buf_read(job.base());
    XML_PARSER xp(&mf);
    std::vector<char> buf(kTokenBuffer);
    char attrs[1024];
    std::vector<OpenElement> open;
    bool root_seen = false, root_closed = false, after_root_reported = false;
    for (;;) {
        // Taken before the parser's get(), which moves read_pos. Skipping blanks and comments
        // first makes the line that of the token itself, not of the end of the one before it.
        size_t start_offset = job.token_start(static_cast<size_t>(mf.read_pos - job.base()));
        int line = job.line_at(start_offset);
        bool is_tag = false;
        attrs[0] = 0;
        if (xp.get(buf.data(), kTokenBuffer, is_tag, attrs, sizeof attrs)) {
            // Bytes left at this point mean that the parser gave up inside something; with nothing
            // left, this is the ordinary end of the file.
            if (start_offset < job.text().size()) {
                problems.error(line, "", "the reader stops here: a '<' without its '>', or text "
                                         "that no tag follows, runs to the end of the file");
            }
            break;
        }
        std::string token = buf.data();
        if (root_closed && !after_root_reported) {
            problems.warning(line, "", "after </job_desc>: the wrapper reads no further");
            after_root_reported = true;
        }
        if (!is_tag) {
            if (open.empty() && !root_closed) {
                problems.error(line, "", "text outside <job_desc>: \"" + excerpt(token) + "\"");
            }
            continue;
        }
        if (token.empty() || token[0] == '?' || token[0] == '!') continue;
        // A '<' among the attributes shows that the parser ran over the start of another tag while
        // looking for '>'.
        if (strchr(attrs, '<')) {
            problems.error(line, "<" + token + ">",
                           "the tag is not closed with '>' before the next '<'");
        }
        // A self-closing tag such as <multi_process/> arrives with its '/' at the end of the
        // token, so nothing is pushed and no close tag is awaited.
        if (token.back() == '/') {
            if (!root_seen) root_seen = true;
            continue;
        }
        if (token[0] != '/') {
            if (open.empty()) root_seen = true;
            open.push_back({token, line, false});
            continue;
        }
        std::string name = token.substr(1);
        // Searches from the innermost element outwards; match ends one above the index found, and
        // 0 means that no open element has this name.
        size_t match = open.size();
        while (match > 0 && open[match - 1].name != name) match--;
        if (match == 0) {
            if (open.empty()) {
                problems.error(line, "</" + name + ">", "closes nothing that is open");
            } else {
                problems.error(line, "</" + name + ">",
                               "does not close <" + open.back().name + "> of line " +
                                   std::to_string(open.back().line));
                // The innermost element has now been named in an error, so the loops below stay
                // silent about it if it is never closed.
                open.back().reported = true;
            }
            if (!first_mismatch) first_mismatch = line;
            continue;
        }
        // With a, b and c open, </a> gives match 1: c and b are reported as not closed, then the
        // resize to 0 drops all three.
        for (size_t i = open.size(); i > match; i--) {
            const OpenElement& e = open[i - 1];
            if (!e.reported) {
                problems.error(e.line, "<" + e.name + ">",
                               "not closed (</" + name + "> of line " + std::to_string(line) +
                                   " comes first)");
            }
        }
        open.resize(match - 1);
        if (open.empty()) root_closed = true;
    }
    for (const OpenElement& e : open) {
        if (!e.reported) problems.error(e.line, "<" + e.name + ">", "never closed: the file ends first");
    }
    return first_mismatch;
}
