// Description of the computer a job runs on (element host_info): time zone,
// network identity, processor, memory, disk, operating system, coprocessors
// and OpenCL CPU platforms. Plain data, copied by assignment.
#ifndef NUBRA_HOST_INFO_H
#define NUBRA_HOST_INFO_H

#include <cstdio>

#include "coproc.h"

class XML_PARSER;
class MIOFILE;

const int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char reserved_text[256];   // only cleared and copied here
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];     // lower case, space separated
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;       // when the benchmark figures were measured
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];    // written, never read
    char mac_address[256];     // written, never read
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // Clears the OpenCL CPU entries, then clear_host_info().
    HOST_INFO();

    // Numbers 0, texts "", flags false, opencl_cpu_prop_count 0; leaves
    // coprocs and the contents of opencl_cpu_prop untouched.
    void clear_host_info();

    // Reads the inside of a host_info element (start tag consumed) up to and
    // including </host_info>. With benchmarks_only, only the benchmark
    // figures and host_cpid are taken. 0, or ERR_UNEXPECTED_XML_TAG when the
    // input ends first (fields read so far keep their values).
    int parse(XML_PARSER& xp, bool benchmarks_only = false);

    // Writes the whole element; domain_name/ip_addr only with
    // include_net_info, the coprocessors only with include_coprocs. Returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs);

    // Reads the block written by write_cpu_benchmarks, line by line (the
    // first line is always discarded). Unreadable figures stay. Returns 0.
    int parse_cpu_benchmarks(FILE* f);
    // Writes the cpu_benchmarks block. Returns 0.
    int write_cpu_benchmarks(FILE* f);
};

#endif
