/*
 * Moves a description of the computer between memory and two text forms: the host_info XML
 * element, and a small cpu_benchmarks block handled line by line through stdio. Both readers
 * overwrite just the fields they find and clear nothing beforehand, so whoever reuses a record
 * calls clear_host_info first if old values must not survive. The OpenCL CPU entries are an array
 * with a count: parse appends at the count, write goes up to it. A field added to one direction
 * needs its counterpart in the other, with the same choice of escaped or plain text.
 */
#include "host_info.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "miofile.h"
#include "util.h"
#include "xml_parser.h"
#include "xml_text.h"

HOST_INFO::HOST_INFO() {
    // clear_host_info resets just the count, so the entries themselves get their first contents
    // here.
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    clear_host_info();
}

void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    reserved_text[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    // A count of 0 is enough to retire the old entries: write stops at it and parse fills again
    // from slot 0.
    opencl_cpu_prop_count = 0;
}

namespace {

// A benchmark figure; a negative value is taken by its magnitude.
bool parse_speed(XML_PARSER& xp, const char* name, double& v) {
    if (!xp.parse_double(name, v)) return false;
    if (v < 0) v = -v;
    return true;
}

}  // namespace

// Each tag is offered to one reader after another until one accepts it. A tag that none accepts,
// such as product_name or mac_address from write, is simply passed over.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        if (parse_speed(xp, "p_fpops", p_fpops)) continue;
        if (parse_speed(xp, "p_iops", p_iops)) continue;
        if (parse_speed(xp, "p_membw", p_membw)) continue;
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // What stands above this line is read in both modes, p_vm_extensions_disabled included; a
        // reader added above it would also act in a benchmarks_only call.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_escaped_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_escaped_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_escaped_str("p_features", p_features, sizeof(p_features))) {
            // The cast matters for bytes above 127: where char is signed they are negative, and
            // tolower is undefined for negative values other than EOF.
            for (char* p = p_features; *p; p++) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_escaped_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_escaped_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_escaped_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) continue;
        if (xp.match_tag("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.match_tag("opencl_cpu_prop")) {
            if (opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) {
                // The entry is filled in place and counts only if its parse returns 0; after a
                // failure the next element gets the same slot.
                if (!opencl_cpu_prop[opencl_cpu_prop_count].parse(xp)) opencl_cpu_prop_count++;
            } else {
                // No room for another platform: pass over the whole element so
                // that its contents are not taken for host fields.
                xp.skip_unexpected("opencl_cpu_prop", false, "HOST_INFO::parse");
            }
            continue;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) {
    // Escaped whole: a text cut while escaping would not read back as stored.
    char vendor[xml_escaped_size(sizeof(p_vendor))], model[xml_escaped_size(sizeof(p_model))];
    char features[xml_escaped_size(sizeof(p_features))];
    char osn[xml_escaped_size(sizeof(os_name))], osv[xml_escaped_size(sizeof(os_version))];
    // Used for product_name and virtualbox_version in turn, which works because both fields are
    // 256 bytes long.
    char buf[xml_escaped_size(sizeof(virtualbox_version))];
    out.printf(
        "<host_info>\n"
        "    <timezone>%d</timezone>\n",
        timezone);
    // These two and host_cpid go out as they stand, and parse takes them with parse_str; the
    // escaped texts are paired with parse_escaped_str.
    if (include_net_info) {
        out.printf(
            "    <domain_name>%s</domain_name>\n"
            "    <ip_addr>%s</ip_addr>\n",
            domain_name, ip_addr);
    }
    xml_escape(p_vendor, vendor, sizeof(vendor));
    xml_escape(p_model, model, sizeof(model));
    xml_escape(p_features, features, sizeof(features));
    xml_escape(os_name, osn, sizeof(osn));
    xml_escape(os_version, osv, sizeof(osv));
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features,
        p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled ? 1 : 0,
        m_nbytes, m_cache, m_swap, d_total, d_free, osn, osv);
    // This element and the next two are left out when their text is empty, so a reader's record
    // keeps whatever virtualbox_version it already had.
    if (product_name[0]) {
        xml_escape(product_name, buf, sizeof(buf));
        out.printf("    <product_name>%s</product_name>\n", buf);
    }
    if (mac_address[0]) {
        out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    }
    if (virtualbox_version[0]) {
        xml_escape(virtualbox_version, buf, sizeof(buf));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", buf);
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    // Written whatever include_coprocs says. The second bound keeps the loop inside the array if
    // the count was set from elsewhere: with 6 it still ends after slot 3.
    for (int i = 0; i < opencl_cpu_prop_count && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        opencl_cpu_prop[i].write_xml(out);
    }
    out.printf("</host_info>\n");
    return 0;
}

int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    struct Figure { const char* tag; double* field; };
    // Ties each tag to the field it fills; a figure added to write_cpu_benchmarks needs a row here
    // to be read back.
    const Figure figures[] = {
        {"<p_fpops>", &p_fpops},
        {"<p_iops>", &p_iops},
        {"<p_membw>", &p_membw},
        {"<p_calculated>", &p_calculated},
        {"<m_cache>", &m_cache},
    };
    char line[256];
    if (!f) return 0;
    // The first line opens the block and carries no figure.
    if (!fgets(line, sizeof(line), f)) return 0;
    while (fgets(line, sizeof(line), f)) {
        // Catches an opening tag that comes after the discarded first line, for instance below an
        // XML declaration.
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (strstr(line, "</cpu_benchmarks>")) return 0;
        for (const Figure& fig : figures) {
            const char* p = strstr(line, fig.tag);
            if (!p) continue;
            p += strlen(fig.tag);
            char* end;
            double v = strtod(p, &end);
            // For "<p_iops>2000.0</p_iops>" p moves 8 characters on, strtod reads 2000 and stops
            // at the next "<". If it reads no number, end stays at p and the field is left alone.
            if (end == p || !nubra_is_finite(v)) continue;
            *fig.field = v;
            break;
        }
    }
    return 0;
}

// Keeps one figure to a line, with the opening tag on a line of its own, because the reader drops
// the first line and takes at most one figure from each of the others.
int HOST_INFO::write_cpu_benchmarks(FILE* f) {
    if (!f) return 0;
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
