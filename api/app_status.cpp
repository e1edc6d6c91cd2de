// The status message to the client, in the timer thread's form and in the
// form the application sends itself.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "runtime_state.h"
#include "timer_thread.h"

using namespace nubra_runtime;

namespace {

// Appends formatted text to buf (capacity size), cut to fit.
__attribute__((format(printf, 3, 4))) void append(char* buf, size_t size, const char* format, ...) {
    // The length search stops at size, so a buffer without a terminator is not read past its end.
    // With size 1024, a text of 1023 characters has room only for its terminator and stays as it
    // is.
    size_t len = strnlen(buf, size);
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + len, size - len, format, ap);
    va_end(ap);
}

}  // namespace

// Takes the two times from the caller and the rest from shared runtime state. A null buf or a zero
// size is handed straight back.
char* format_timer_status(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    snprintf(buf, size, "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu_time, checkpoint_cpu_time);
    if (want_network) append(buf, size, "<want_network>1</want_network>\n");
    // One read serves both the test and the sum, so they agree even if fraction_done changes in
    // between. A negative value leaves the element out.
    double fd = fraction_done;
    if (fd >= 0) {
        // Maps the application's own 0..1 progress onto its share of the whole job: with a range
        // of 0.25 to 0.75, a value of 0.5 is sent as 0.25 + 0.5 * 0.5 = 0.5, and 1 as 0.75.
        double range_start = aid.fraction_done_start;
        append(buf, size, "<fraction_done>%e</fraction_done>\n",
               range_start + fd * (aid.fraction_done_end - range_start));
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0) append(buf, size, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(buf, size, "<bytes_received>%f</bytes_received>\n", received);
    return buf;
}

// Unlike format_timer_status, this writes the fraction exactly as given, negative or not, without
// mapping it onto the range in aid.
char* format_report_status(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time,
                           double fraction_done_value, int other_pid, double sent, double received) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    snprintf(buf, size,
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done_value);
    if (other_pid) append(buf, size, "<other_pid>%d</other_pid>\n", other_pid);
    if (sent != 0) append(buf, size, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(buf, size, "<bytes_received>%f</bytes_received>\n", received);
    return buf;
}

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !attached()) return;
    char buf[MSG_CHANNEL_SIZE];
    format_timer_status(buf, sizeof(buf), cpu_time, checkpoint_cpu_time);
    app_client_shm->shm->app_status.send_msg(buf);  // a full channel drops this one
}

int nubra_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done_value) {
    return nubra_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done_value, 0, 0, 0);
}

// Returns 0 without sending when standalone or unattached. ERR_WRITE_FAILED means the previous
// status is still unread and this one was not stored.
int nubra_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done_value,
                                int other_pid, double sent, double received) {
    if (standalone || !attached()) return 0;
    char buf[MSG_CHANNEL_SIZE];
    format_report_status(buf, sizeof(buf), cpu_time, checkpoint_cpu_time, fraction_done_value, other_pid, sent,
                         received);
    return app_client_shm->shm->app_status.send_msg(buf) ? 0 : ERR_WRITE_FAILED;
}

// A count of 25 gives 2.5.
double nubra_elapsed_time() { return running_interrupt_count * 0.1; }
