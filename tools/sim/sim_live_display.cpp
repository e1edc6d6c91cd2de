// The live progress line of nubra_client_sim and the keys read beside it.
#include "sim_live_display.h"

#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Keeps one progress display for the whole process, with its state in g_display.
// live_display_start settles quiet, terminal and key reading, so it must come before the first
// live_display_show. Each show call passes on the keys typed, prints new timeline events, then
// redraws the live line or, without a terminal, prints a plain line when one is due.
// live_display_end undoes the terminal change.
struct Display {
    bool tty = false;
    bool quiet = false;
    double last_print = -10;
    std::string last_state;
    size_t events_shown = 0;
    struct termios saved;
    bool raw = false;
};

Display g_display;

// The raw flag makes a repeated call harmless: live_display_end calls this, and atexit runs it
// again.
void restore_terminal() {
    if (g_display.raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_display.saved);
        g_display.raw = false;
    }
}

void set_raw_terminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_display.saved) != 0) return;
    struct termios t = g_display.saved;
    // Without ICANON a key arrives before Enter is pressed; with VMIN and VTIME at 0 a read
    // returns at once when no key waits, which ends the loop in live_display_show.
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) g_display.raw = true;
    atexit(restore_terminal);
}

std::string bar(double f) {
    const int width = 24;
    // n must stay within 0 to width, because width - n becomes an unsigned length. For example
    // 0.37 gives 8.88 + 0.5, cut to 9 marks.
    if (f < 0) f = 0;
    if (f > 1) f = 1;
    int n = static_cast<int>(f * width + 0.5);
    return "[" + std::string(n, '#') + std::string(width - n, '.') + "]";
}

}  // namespace

void live_display_show(ClientSim& sim, double t) {
    if (g_display.quiet) return;
    if (g_display.raw) {
        char c;
        while (read(STDIN_FILENO, &c, 1) == 1) {
            if (c == 's') sim.request_control("<suspend/>");
            if (c == 'r') sim.request_control("<resume/>");
            if (c == 'q') sim.request_control("<quit/>");
            if (c == 'a') sim.request_control("<abort/>");
        }
    }
    // Restarts and trickle-ups get a line of their own.
    const std::vector<SimEvent>& events = sim.partial_result().timeline;
    // events_shown lasts across calls and also counts the events passed over, so the timeline must
    // only grow. A start at index 0 is the first launch, not a restart, and is not printed.
    for (; g_display.events_shown < events.size(); g_display.events_shown++) {
        const SimEvent& e = events[g_display.events_shown];
        if (e.type != SimEventType::kill && e.type != SimEventType::trickle_up && e.type != SimEventType::upload &&
            !(e.type == SimEventType::start && g_display.events_shown > 0))
            continue;
        std::string note = e.type == SimEventType::kill ? "killed the wrapper's process group; restarting"
                           : e.type == SimEventType::start ? e.text
                           : e.type == SimEventType::upload ? "upload request for " + e.text + " answered"
                                                : "trickle-up received";
        // On a terminal the live line is erased first; the event takes its place and the live line
        // is drawn again below it.
        printf("%s%7.1fs %s\n", g_display.tty ? "\r\033[K" : "", e.t, note.c_str());
    }
    const SimEvent* s = sim.last_status();
    double f = s ? s->fraction_done : 0;
    double cpu = s ? s->cpu : 0;
    double ck = s ? s->checkpoint_cpu : 0;
    char line[256];
    int h = static_cast<int>(t) / 3600, m = static_cast<int>(t) / 60 % 60, sec = static_cast<int>(t) % 60;
    if (g_display.tty) {
        // The line has no newline, so the next one overwrites it and the flush is needed to show
        // it. Padding the state to 9 columns covers a longer word left from before.
        snprintf(line, sizeof(line), "\r%02d:%02d:%02d %s %5.1f%%  cpu %.1fs  checkpoint %.1fs  %-9s",
                 h, m, sec, bar(f).c_str(), f * 100, cpu, ck, sim.state().c_str());
        fputs(line, stdout);
        fflush(stdout);
        return;
    }
    // last_print starts at -10, so the first call prints even at t = 0.
    if (t - g_display.last_print >= 5 || sim.state() != g_display.last_state) {
        snprintf(line, sizeof(line), "%02d:%02d:%02d fraction %.3f cpu %.1fs checkpoint %.1fs %s\n",
                 h, m, sec, f, cpu, ck, sim.state().c_str());
        fputs(line, stdout);
        fflush(stdout);
        g_display.last_print = t;
        g_display.last_state = sim.state();
    }
}

void live_display_start(bool quiet) {
    g_display.quiet = quiet;
    g_display.tty = isatty(STDOUT_FILENO);
    if (g_display.tty && !g_display.quiet) set_raw_terminal();
}

void live_display_end() {
    restore_terminal();
    // Moves the cursor off the live line, so that later output starts on a fresh one.
    if (g_display.tty && !g_display.quiet) fputs("\n", stdout);
}
