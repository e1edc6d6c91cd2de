// parse_init_data_file on arbitrary bytes, with every nested record (host,
// coprocessors, preferences, proxy); what it read is written back out and
// read once more, and the record is copied, as the runtime does.
#include <stdint.h>

#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "init_data.h"

namespace {

void check_terminated(const char* field, size_t size) {
    if (strnlen(field, size) >= size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fuzz_support::stream_of(data, size);
    if (!f) return 0;
    APP_INIT_DATA aid;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    check_terminated(aid.app_name, sizeof aid.app_name);
    check_terminated(aid.project_dir, sizeof aid.project_dir);
    check_terminated(aid.authenticator, sizeof aid.authenticator);
    check_terminated(aid.gpu_type, sizeof aid.gpu_type);
    check_terminated(aid.proxy_info.http_user_passwd, sizeof aid.proxy_info.http_user_passwd);

    APP_INIT_DATA copy;
    copy = aid;
    APP_INIT_DATA& same = copy;
    copy = same;  // self-assignment changes nothing

    // What was read writes out and reads back without fault.
    FILE* out = tmpfile();
    if (!out) return 0;
    write_init_data_file(out, copy);
    rewind(out);
    APP_INIT_DATA again;
    int second = parse_init_data_file(out, again);
    fclose(out);
    (void)retval;
    (void)second;
    return 0;
}
