// Network requests, graphics addresses, the timer callback and the
// application's fraction done.
#include <cstdio>

#include "runtime_state.h"

using namespace nubra_runtime;

// Clearing have_network makes nubra_network_poll return 1 until the flag is set again; it starts
// out true, so a poll without any request returns 0.
void nubra_need_network() {
    want_network = true;
    have_network = false;
}

int nubra_network_poll() { return have_network ? 0 : 1; }

// Withdraws only the request; have_network keeps its last value.
void nubra_network_done() { want_network = false; }

void nubra_web_graphics_url(const char* url) {
    if (standalone || !url) return;
    {
        std::lock_guard<std::mutex> lock(graphics_mutex);
        snprintf(web_graphics_url, sizeof(web_graphics_url), "%s", url);
    }
    // Raised only after the text is complete and the mutex released, so whoever sees the flag
    // finds the new address.
    send_web_graphics_url = true;
}

void nubra_remote_desktop_addr(const char* addr) {
    if (standalone || !addr) return;
    {
        std::lock_guard<std::mutex> lock(graphics_mutex);
        snprintf(remote_desktop_addr, sizeof(remote_desktop_addr), "%s", addr);
    }
    send_remote_desktop_addr = true;
}

void nubra_register_timer_callback(void (*fn)()) { timer_callback = fn; }

// Stored without a range check; nubra_finish later overwrites it with 1.0.
int nubra_fraction_done(double fraction) {
    fraction_done = fraction;
    return 0;
}

double nubra_get_fraction_done() { return fraction_done; }
