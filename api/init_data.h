// The job's start-up description that the client writes into the slot as
// init_data.xml, its in-memory record and its reader and writer.
// The record carries credentials (authenticator, proxy passwords): they are
// written only into the init-data format and never logged.
#ifndef NUBRA_INIT_DATA_H
#define NUBRA_INIT_DATA_H

#include <cstdio>

#include "host_info.h"
#include "prefs.h"
#include "proxy_info.h"

struct APP_INIT_DATA {
    int major_version;          // version of the client that wrote the file
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // Raw XML of the project preferences, with its enclosing tags; heap text
    // (malloc family) owned by the record, or null. Null and "" both mean none.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];        // plain text, not escaped
    char team_name[256];        // plain text, not escaped
    char project_dir[256];
    char nubra_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];    // credential: never logged
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];          // "" when no GPU is assigned
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;   // seconds between checkpoints at least
    int shm_key;                // System V key of the client's segment
    double wu_cpu_time;         // CPU time of earlier runs, seconds

    // project_preferences null, every other field as after clear().
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    // Deep copy; assigning a record to itself changes nothing.
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    // Releases project_preferences.
    ~APP_INIT_DATA();

    // Copies every field; project_preferences becomes a fresh duplicate of
    // other's text (null when other's is null, or when duplication fails).
    void copy(const APP_INIT_DATA& other);

    // The cleared values (numbers 0, texts "", gpu_device_num and
    // gpu_opencl_dev_index -1, preference defaults). Sets
    // project_preferences to null WITHOUT releasing it.
    void clear();
};

// Writes the whole app_init_data element to f at its current position.
// Returns 0 (stream errors are not checked).
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Reads one app_init_data element from f into aid; texts longer than their
// field are cut to the field's size minus one. Returns 0;
// ERR_UNEXPECTED_XML_TAG when the start tag is missing (aid untouched),
// when the input ends inside the element (partial record) or the project
// preferences are not closed; ERR_MALLOC_FAILED when their text cannot grow;
// or the error of the global preferences reader; ERR_UNEXPECTED_NULL_POINTER
// for a null f.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif
