// The run as a picture: a hand-written SVG document with one path per
// series (fraction done, CPU time) against wall time and a vertical mark for
// each suspend, resume, checkpoint, kill and restart.
#include "run_reports.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The plot area is what the margins leave: 900 - 60 - 70 = 770 units wide and 420 - 40 - 50 = 330
// high. The margins hold the title, the scale labels and the axis names, so a larger font needs
// wider ones.
const double kWidth = 900, kHeight = 420;
const double kLeft = 60, kRight = 70, kTop = 40, kBottom = 50;

// Coordinates and labels alike get one decimal, so 137.04 becomes "137.0"; a tenth of a unit is
// fine enough for drawing.
std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again.
// Apostrophes pass unchanged: the result fits element text and double-quoted attributes, not
// single-quoted ones.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A vertical line to draw at time t. kind is not owned: it points to a string literal, and must
// equal the kind of a kMarkStyles row to get its own colour.
struct Mark {
    double t;
    const char* kind;
};

// An empty dash means a solid line: the dash attribute is then left out.
struct MarkStyle {
    const char* kind;
    const char* colour;
    const char* dash;
};

// The row order is also the order of the marks in the legend, and the first row is the fallback of
// style_of.
const MarkStyle kMarkStyles[] = {
    {"suspend", "#d62728", "6 3"}, {"resume", "#2ca02c", "6 3"}, {"checkpoint", "#9467bd", "2 3"},
    {"kill", "#000000", ""},       {"restart", "#ff7f0e", "4 2"},
};

// kind is a std::string, so the comparison is by characters and not by pointer. The reference
// returned points into the static table and stays valid.
const MarkStyle& style_of(const std::string& kind) {
    for (const MarkStyle& s : kMarkStyles) {
        if (kind == s.kind) return s;
    }
    return kMarkStyles[0];
}

}  // namespace

// Goes over the timeline twice: first for the scales and the marks, then for the two paths,
// because no coordinate can be computed before t_end and cpu_max are final.
std::string plot_svg(const SimResult& r) {
    // Starting t_end at 1 keeps the division in x_of away from zero; a run shorter than a second
    // is drawn on a one-second axis.
    double t_end = 1, cpu_max = 0;
    std::vector<Mark> marks;
    double last_checkpoint = 0;
    bool first_start = true;
    for (const SimEvent& e : r.timeline) {
        // Events of every type stretch the time axis, so marks after the last status still fall
        // inside the plot.
        t_end = std::max(t_end, e.t);
        if (e.type == SimEventType::status) {
            cpu_max = std::max(cpu_max, e.cpu);
            // Status messages repeat the last checkpoint's CPU time, so only a rise counts: values
            // 0, 5, 5, 9 give marks at the second and the fourth message.
            if (e.checkpoint_cpu > last_checkpoint + 1e-9) marks.push_back({e.t, "checkpoint"});
            // Keeping the maximum means that a lower value, as after a restart, does not make old
            // checkpoints count again.
            last_checkpoint = std::max(last_checkpoint, e.checkpoint_cpu);
        } else if (e.type == SimEventType::sent && e.text == "<suspend/>") {
            marks.push_back({e.t, "suspend"});
        } else if (e.type == SimEventType::sent && e.text == "<resume/>") {
            marks.push_back({e.t, "resume"});
        } else if (e.type == SimEventType::kill) {
            marks.push_back({e.t, "kill"});
        } else if (e.type == SimEventType::start) {
            // The first start is the beginning of the run; only later ones are restarts.
            if (!first_start) marks.push_back({e.t, "restart"});
            first_start = false;
        }
    }
    // With no CPU time reported the scale becomes 0 to 1, which avoids dividing by zero in y_of.
    if (cpu_max <= 0) cpu_max = 1;
    double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
    // Time 0 falls on x = 60 and t_end on x = 830; half of t_end gives 60 + 0.5 * 770 = 445.
    auto x_of = [&](double t) { return kLeft + t / t_end * plot_w; };
    // SVG's y grows downwards, hence the subtraction: 0 lies at y = 370, half of max at 205 and
    // max at 40. Values outside 0 to max are clamped to the frame.
    auto y_of = [&](double v, double max) { return kTop + plot_h - std::min(std::max(v / max, 0.0), 1.0) * plot_h; };

    std::string fraction_d, cpu_d;
    for (const SimEvent& e : r.timeline) {
        if (e.type != SimEventType::status) continue;
        // A negative fraction means none was reported. The point is skipped, and the line runs
        // straight between its neighbours.
        if (e.fraction_done >= 0) {
            fraction_d += (fraction_d.empty() ? "M" : " L") + num(x_of(e.t)) + " " + num(y_of(e.fraction_done, 1));
        }
        cpu_d += (cpu_d.empty() ? "M" : " L") + num(x_of(e.t)) + " " + num(y_of(e.cpu, cpu_max));
    }
    // A series without points becomes a lone move to the lower left corner: it draws nothing, but
    // both path elements keep valid data.
    std::string origin = "M" + num(kLeft) + " " + num(kTop + plot_h);
    if (fraction_d.empty()) fraction_d = origin;
    if (cpu_d.empty()) cpu_d = origin;

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(kHeight) +
         "\" viewBox=\"0 0 " + num(kWidth) + " " + num(kHeight) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s += "<title>" + escape("nubra_client_sim run: " + r.meaning) + "</title>\n";
    s += "<rect x=\"0\" y=\"0\" width=\"" + num(kWidth) + "\" height=\"" + num(kHeight) + "\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"20\" font-size=\"14\">" + escape(r.meaning) + "</text>\n";
    // Axes with their scales: fraction on the left, CPU seconds on the right.
    s += "<g stroke=\"#444444\" fill=\"none\">\n";
    s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(plot_w) + "\" height=\"" +
         num(plot_h) + "\"/>\n</g>\n";
    s += "<g fill=\"#444444\">\n";
    for (int i = 0; i <= 4; i++) {
        // i = 0 is the bottom of the frame and i = 4 the top. The 4 units added to y below push
        // the text baseline down, so that the label is centred on its level.
        double y = kTop + plot_h - i / 4.0 * plot_h;
        s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" + num(i / 4.0) +
             "</text>\n";
        s += "<text x=\"" + num(kLeft + plot_w + 6) + "\" y=\"" + num(y + 4) + "\">" + num(cpu_max * i / 4.0) +
             "</text>\n";
        double t = t_end * i / 4.0;
        s += "<text x=\"" + num(x_of(t)) + "\" y=\"" + num(kTop + plot_h + 16) + "\" text-anchor=\"middle\">" +
             num(t) + "</text>\n";
    }
    s += "<text x=\"" + num(kLeft + plot_w / 2) + "\" y=\"" + num(kHeight - 10) +
         "\" text-anchor=\"middle\">wall time (s)</text>\n";
    // Each side label is rotated about its own anchor point, so it turns in place: the left one
    // reads upwards, the right one downwards.
    s += "<text x=\"14\" y=\"" + num(kTop + plot_h / 2) + "\" transform=\"rotate(-90 14 " + num(kTop + plot_h / 2) +
         ")\" text-anchor=\"middle\">fraction done</text>\n";
    s += "<text x=\"" + num(kWidth - 14) + "\" y=\"" + num(kTop + plot_h / 2) + "\" transform=\"rotate(90 " +
         num(kWidth - 14) + " " + num(kTop + plot_h / 2) + ")\" text-anchor=\"middle\">CPU time (s)</text>\n";
    s += "</g>\n";
    s += "<g stroke-width=\"1\">\n";
    // SVG paints in document order: the marks come before the two paths so that the curves lie on
    // top of them.
    for (const Mark& m : marks) {
        const MarkStyle& st = style_of(m.kind);
        // The title inside the line is what viewers show as a tooltip. The kind needs no escaping,
        // being one of the fixed literals above.
        s += "<line x1=\"" + num(x_of(m.t)) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(x_of(m.t)) + "\" y2=\"" +
             num(kTop + plot_h) + "\" stroke=\"" + st.colour + "\"" +
             (st.dash[0] ? std::string(" stroke-dasharray=\"") + st.dash + "\"" : "") + "><title>" + m.kind +
             " at " + num(m.t) + " s</title></line>\n";
    }
    s += "</g>\n";
    s += "<path id=\"fraction_done\" d=\"" + fraction_d + "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\"/>\n";
    s += "<path id=\"cpu_time\" d=\"" + cpu_d + "\" fill=\"none\" stroke=\"#8c564b\" stroke-width=\"2\"/>\n";
    // Legend: the two series, then the marks.
    struct Entry {
        const char* label;
        const char* colour;
        const char* dash;
    };
    std::vector<Entry> legend = {{"fraction done", "#1f77b4", ""}, {"CPU time", "#8c564b", ""}};
    for (const MarkStyle& st : kMarkStyles) legend.push_back({st.kind, st.colour, st.dash});
    double lx = kLeft + 8;
    s += "<g>\n";
    for (const Entry& e : legend) {
        s += "<line x1=\"" + num(lx) + "\" y1=\"" + num(kTop + 12) + "\" x2=\"" + num(lx + 18) + "\" y2=\"" +
             num(kTop + 12) + "\" stroke=\"" + e.colour + "\" stroke-width=\"2\"" +
             (e.dash[0] ? std::string(" stroke-dasharray=\"") + e.dash + "\"" : "") + "/>\n";
        s += "<text x=\"" + num(lx + 22) + "\" y=\"" + num(kTop + 16) + "\">" + e.label + "</text>\n";
        // There is no text measuring here, so a label's width is estimated at 7 units a character:
        // "fraction done" has 13, which moves lx by 30 + 91 = 121, from 68 to 189. The seven
        // entries end at 663, inside the frame's right edge at 830.
        lx += 30 + 7.0 * strlen(e.label);
    }
    s += "</g>\n</svg>\n";
    return s;
}
