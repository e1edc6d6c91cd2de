// Builders of job.xml texts for the tests that run the wrapper in a slot.
#ifndef NUBRA_TESTS_WRAPPER_JOB_TEXT_H
#define NUBRA_TESTS_WRAPPER_JOB_TEXT_H

#include <string>

namespace job_text {

// A job.xml holding the given elements.
inline std::string job(const std::string& body) { return "<job_desc>\n" + body + "</job_desc>\n"; }

// A task element for application, with extra elements inside it.
inline std::string task(const std::string& application, const std::string& extra = "") {
    return "<task><application>" + application + "</application>" + extra + "</task>\n";
}

}  // namespace job_text

#endif
