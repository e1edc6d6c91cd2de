// Coprocessor records: the GPUs of the host as the client detected them
// (element coprocs inside host_info), and the OpenCL platforms that run on
// the CPU. Besides reading and writing, the records compute a device's peak
// speed when the file does not give it, and one-line descriptions for logs.
// Every record is plain data (the OpenCL device handle is an opaque value)
// and is copied by assignment.
#ifndef NUBRA_COPROC_H
#define NUBRA_COPROC_H

#include <cstdint>

class XML_PARSER;
class MIOFILE;

// Processor types.
const int PROCESSOR_CPU = 0;
const int PROCESSOR_NVIDIA = 1;
const int PROCESSOR_ATI = 2;
const int PROCESSOR_INTEL_GPU = 3;

// Instances of one coprocessor type; resources of a host, CPU included.
const int MAX_COPROC_INSTANCES = 64;
const int MAX_RSC = 8;

// OPENCL_DEVICE_PROP::is_used
const int OPENCL_USAGE_IGNORED_BY_CONFIG = 0;
const int OPENCL_USAGE_NOT_USED = 1;
const int OPENCL_USAGE_USED = 2;

// Code returned by COPROCS::add for a second entry of the same type.
const int ERR_DUPLICATE_COPROC_TYPE = -220;

// Type name used in XML ("CPU", "NVIDIA", "ATI", "intel_gpu", else "unknown").
const char* proc_type_name_xml(int type);
// Display name ("CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU", else "unknown").
const char* proc_type_name(int type);
// "CUDA"/"NVIDIA" -> 1, "ATI" -> 2, "intel_gpu" -> 3, anything else -1.
int coproc_type_name_to_num(const char* name);

// Opaque identifier of an OpenCL device; never dereferenced here.
typedef struct nubra_opencl_device* NUBRA_OPENCL_DEVICE_ID;

// PCI position of one GPU.
struct PCI_INFO {
    bool is_set;
    int bus_id;
    int device_id;
    int domain_id;

    void clear() { is_set = false; bus_id = device_id = domain_id = 0; }
    // Reads a pci_info element (start tag consumed). 0, or
    // ERR_UNEXPECTED_XML_TAG when the input ends first.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out);
};

// What the OpenCL API reported for one device.
struct OPENCL_DEVICE_PROP {
    NUBRA_OPENCL_DEVICE_ID device_handle;   // not serialized
    char name[256];
    char vendor[256];
    uint32_t vendor_id;
    uint32_t available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    uint32_t endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    uint32_t max_clock_frequency;   // MHz
    uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int opencl_device_version_int;  // computed: major*100 + minor
    int opencl_driver_revision;     // computed from "(n.m)" in the version
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;                    // OPENCL_USAGE_*
    double opencl_available_ram;
    int opencl_device_index;

    // Every field zero.
    void clear();
    // Reads elements until the tag end_tag (for example "/coproc_opencl"),
    // then computes the version number and driver revision. 0, or
    // ERR_UNEXPECTED_XML_TAG when the input ends first.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Writes the element named tag; usage fields only when include_usage.
    void write_xml(MIOFILE& out, const char* tag, bool include_usage);
    // Reads "OpenCL %d.%d" from opencl_device_version into
    // opencl_device_version_int. 0, or ERR_NOT_FOUND (field unchanged).
    int get_device_version_int();
    // Reads the number after the last "(" of opencl_device_version into
    // opencl_driver_revision (times 100, rounded), 0 when absent. Returns 0.
    int get_opencl_driver_revision();
    // One-line description, at most len-1 characters.
    void description(char* out, int len, const char* type_name);
};

// An OpenCL platform that runs on the CPU.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    void clear();
    // Reads an opencl_cpu_prop element (start tag consumed). 0;
    // ERR_UNEXPECTED_XML_TAG when the input ends first or no platform_vendor
    // was given; or the error of the nested device reader.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out);
    // One-line description, at most len-1 characters.
    void description(char* out, int len);
};

// One kind of coprocessor with all its instances.
struct COPROC {
    char type[256];
    int count;
    double peak_flops;
    double used_instances;          // client bookkeeping
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    bool config_specified;          // client bookkeeping
    double available_ram;
    double last_report_time;        // client bookkeeping
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    int device_num_index;           // client bookkeeping
    bool instance_may_show[MAX_COPROC_INSTANCES];     // starts all true
    bool instance_has_opencl[MAX_COPROC_INSTANCES];
    int opencl_device_indexes[MAX_COPROC_INSTANCES];
    int opencl_instance_count;
    PCI_INFO pci_info;
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC();
    // Everything as after construction.
    void reset();
    // Reads a coproc element (start tag consumed). 0, or
    // ERR_UNEXPECTED_XML_TAG when the input ends first or no type was given.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request);
    void write_request(MIOFILE& out);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;                  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // As constructed, type "NVIDIA", estimated_delay -1.
    void clear();
    // Reads a coproc_cuda element (start tag consumed). 0,
    // ERR_UNEXPECTED_XML_TAG, or the error of the nested OpenCL reader.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request);
    void set_peak_flops();
    void description(char* out, int len);
    // A test device.
    void fake(int driver_version, double ram, double avail_ram, int count);
};

// The attribute record of an AMD CAL device.
struct CAL_DEVICE_ATTRIBS {
    int target;
    int localRAM;                   // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;       // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;            // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
    int record_size;                // client bookkeeping, cleared and copied only
    int reserved[8];                // client bookkeeping, cleared and copied only
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;                // computed from CALVersion
    bool atirt_detected;
    bool amdrt_detected;
    CAL_DEVICE_ATTRIBS attribs;

    COPROC_ATI() { clear(); }
    // As constructed, type "ATI", estimated_delay -1.
    void clear();
    // Reads a coproc_ati element (start tag consumed). 0,
    // ERR_UNEXPECTED_XML_TAG, or the error of the nested OpenCL reader.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request);
    void set_peak_flops();
    void description(char* out, int len);
    void fake(double ram, double avail_ram, int count);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // As constructed, type "intel_gpu", estimated_delay -1.
    void clear();
    // Reads a coproc_intel_gpu element (start tag consumed). 0,
    // ERR_UNEXPECTED_XML_TAG, or the error of the nested OpenCL reader.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request);
    void set_peak_flops();
    void fake(double ram, double avail_ram, int count);
};

// All coprocessors of the host. Entry 0 is always the CPU; each vendor found
// is held in full in its vendor record and as a plain copy in entries.
struct COPROCS {
    int resource_count;
    COPROC entries[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS();
    // Only the CPU entry left, vendor records cleared.
    void clear();
    // Appends a copy of c. 0; ERR_DUPLICATE_COPROC_TYPE when an entry of
    // that type exists (full list or not); else ERR_BUFFER_OVERFLOW when
    // MAX_RSC entries are in use.
    int add(COPROC& c);
    // Reads a coprocs element (start tag consumed). 0, or
    // ERR_UNEXPECTED_XML_TAG when the input ends first.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request);
    // "[CUDA|...][CAL|...][INTEL|...]" for the vendors present, at most
    // len-1 characters.
    void summary_string(char* out, int len);
    bool have_nvidia() const { return nvidia.count != 0; }
    bool have_ati() const { return ati.count != 0; }
    bool have_intel_gpu() const { return intel_gpu.count != 0; }
};

// A request for coprocessors.
struct COPROC_REQ {
    char type[256];
    double count;

    // Reads a coproc element (start tag consumed). 0, or
    // ERR_UNEXPECTED_XML_TAG when the input ends first or no type was given.
    int parse(XML_PARSER& xp);
};

#endif
