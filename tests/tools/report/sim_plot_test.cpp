// The run's picture: a well-formed SVG document with one path per series
// and a mark for each suspend, resume, checkpoint, kill and restart.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// True when every tag of the document is closed in order, every attribute
// value is quoted and no text holds a bare '<' or '&' outside an entity.
bool well_formed(const std::string& doc, std::string& why) {
    // The names of the elements still open, innermost last; a closing tag has to match the last
    // one.
    std::vector<std::string> open;
    size_t i = 0;
    while ((i = doc.find('<', i)) != std::string::npos) {
        // Takes the first '>' as the end of the tag. One inside an attribute value would cut the
        // tag short, and the odd number of quotes then gives it away.
        size_t end = doc.find('>', i);
        if (end == std::string::npos) {
            why = "unclosed tag at " + std::to_string(i);
            return false;
        }
        std::string tag = doc.substr(i + 1, end - i - 1);
        if (tag.find('<') != std::string::npos) {
            why = "'<' inside a tag: " + tag;
            return false;
        }
        // Counts double quotes only, so an attribute in single quotes is not checked.
        size_t quotes = 0;
        for (char c : tag) quotes += c == '"';
        if (quotes % 2) {
            why = "unbalanced quotes: " + tag;
            return false;
        }
        // The XML declaration, comments and a doctype open no element, so they leave the stack
        // alone.
        if (tag[0] == '?' || tag[0] == '!') {
        } else if (tag[0] == '/') {
            // For "<g><text></g>" the last open name is "text", and the reason reads "</g> closes
            // text".
            if (open.empty() || open.back() != tag.substr(1)) {
                why = "</" + tag.substr(1) + "> closes " + (open.empty() ? "nothing" : open.back());
                return false;
            }
            open.pop_back();
        } else if (tag.back() != '/') {
            // A tag that ends in '/' closes itself and is not kept. Otherwise the name runs to the
            // first blank or newline: "svg width=..." is kept as "svg".
            open.push_back(tag.substr(0, tag.find_first_of(" \n")));
        }
        i = end + 1;
    }
    for (size_t a = doc.find('&'); a != std::string::npos; a = doc.find('&', a + 1)) {
        // compare gives 0 on a match, so the condition holds only when none of the four entities
        // starts here. Others, such as "&#39;", are refused too.
        if (doc.compare(a, 5, "&amp;") && doc.compare(a, 4, "&lt;") && doc.compare(a, 4, "&gt;") &&
            doc.compare(a, 6, "&quot;")) {
            why = "bare & at " + std::to_string(a);
            return false;
        }
    }
    if (!open.empty()) why = "<" + open.back() + "> never closed";
    return open.empty();
}

// Moves on by one character after each hit, so overlapping hits would count separately.
size_t count(const std::string& doc, const std::string& what) {
    size_t n = 0;
    for (size_t p = doc.find(what); p != std::string::npos; p = doc.find(what, p + 1)) n++;
    return n;
}

using sim_test::event;

SimEvent status(double t, double cpu, double checkpoint, double fraction) {
    return sim_test::status_event(t, cpu, checkpoint, fraction);
}

TEST(SimPlot, OnePathPerSeriesAndAMarkPerEvent) {
    SimResult r;
    // The three special characters check the escaping; left bare, they would also break
    // well_formed.
    r.meaning = "finished: every task ended well <&>";
    r.timeline = {event(0, SimEventType::start),          status(1, 0.5, 0, 0.1),
                  status(2, 1.5, 1.5, 0.2),    event(2.5, SimEventType::sent, "<suspend/>"),
                  status(3, 1.6, 1.5, 0.2),    event(4, SimEventType::sent, "<resume/>"),
                  status(5, 2.5, 1.5, 0.4),    event(6, SimEventType::kill),
                  event(6.1, SimEventType::start),         status(7, 3.5, 3.5, 0.6),
                  status(8, 4.5, 3.5, 1.0),    event(8.2, SimEventType::exit)};
    std::string svg = plot_svg(r);
    std::string why;
    EXPECT_TRUE(well_formed(svg, why)) << why << "\n" << svg;
    EXPECT_EQ(svg.compare(0, 5, "<?xml"), 0);
    EXPECT_EQ(count(svg, "<svg "), 1u);
    EXPECT_EQ(count(svg, "<path "), 2u);
    EXPECT_EQ(count(svg, "<path id=\"fraction_done\""), 1u);
    EXPECT_EQ(count(svg, "<path id=\"cpu_time\""), 1u);
    // Each series is one line through its six status points.
    size_t d = svg.find(" d=\"", svg.find("id=\"fraction_done\"")) + 4;
    std::string path = svg.substr(d, svg.find('"', d) - d);
    EXPECT_EQ(count(path, "M"), 1u) << path;
    // Six status points are one M and five L. The kill and restart between the fourth and the
    // fifth must not break the line in two.
    EXPECT_EQ(count(path, " L"), 5u) << path;
    EXPECT_EQ(count(svg, "<title>suspend at 2.5 s</title>"), 1u);
    EXPECT_EQ(count(svg, "<title>resume at 4.0 s</title>"), 1u);
    EXPECT_EQ(count(svg, "<title>kill at 6.0 s</title>"), 1u);
    EXPECT_EQ(count(svg, "<title>restart at 6.1 s</title>"), 1u);
    // A checkpoint shows as a rise in the checkpoint time: 0 to 1.5 at 2 s, and 1.5 to 3.5 at 7 s.
    // Reports that repeat the value add no mark.
    EXPECT_EQ(count(svg, "<title>checkpoint at "), 2u);
    EXPECT_NE(svg.find("&lt;&amp;&gt;"), std::string::npos);
}

TEST(SimPlot, RunWithoutStatusIsStillADocument) {
    SimResult r;
    r.meaning = "killed by signal 9";
    r.timeline = {event(0, SimEventType::start), event(0.2, SimEventType::exit)};
    std::string svg = plot_svg(r);
    std::string why;
    EXPECT_TRUE(well_formed(svg, why)) << why;
    // Both paths are expected even with no status point to draw.
    EXPECT_EQ(count(svg, "<path "), 2u);
}

}  // namespace
